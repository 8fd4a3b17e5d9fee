#include "quorin/workbook_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "cells/cell_text.h"
#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `width` digits at text[at].
int Digits(std::string_view text, std::size_t at, std::size_t width) {
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Matches `text` against a pattern of d (digit) and literal characters.
bool Shaped(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !IsDigit(text[i]) : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

bool ValidDate(const LocalDateTime& at) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (at.year < 1900 || at.month < 1 || at.month > 12 || at.day < 1 ||
      at.day > kDays[at.month - 1]) {
    return false;
  }
  const bool leap = (at.year % 4 == 0 && at.year % 100 != 0) || at.year % 400 == 0;
  return !(at.month == 2 && at.day == 29 && !leap);
}

bool ValidTime(const LocalDateTime& at) {
  return at.hour < 24 && at.minute < 60 && at.second < 60;
}

double SerialTime(const LocalDateTime& at) {
  return (at.hour * 3600.0 + at.minute * 60.0 + at.second) / 86400.0;
}

std::filesystem::path Beside(const std::filesystem::path& file, std::string_view suffix) {
  return WithSuffix(file, suffix);
}

// Removes what an interrupted append may have left beside `file`, and only
// names this store makes: its ".tmp" file, the ".tmp.text" scratch file of
// an .ods append and the ".tmp." + six letters or digits that the zip
// library writes before its rename. Called with the lock held, so nobody
// else writes them.
void RemoveLeftovers(FileSystem& files, const std::filesystem::path& file) {
  constexpr std::size_t kZipScratchLetters = 6;
  std::error_code ignored;
  const std::string prefix = file.filename().string() + ".tmp";
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const auto ours = [&](const std::string& name) {
    if (name == prefix || name == prefix + ".text") {
      return true;
    }
    if (!name.starts_with(prefix + ".")) {
      return false;
    }
    const std::string tail = name.substr(prefix.size() + 1);
    return tail.size() == kZipScratchLetters && std::all_of(tail.begin(), tail.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  };
  for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (ours(it->path().filename().string())) {
      try {
        files.Remove(it->path());
      } catch (const FileError&) {
        // In the way of nothing: the next append tries again.
      }
    }
  }
}

}  // namespace

double ParseDecimal(std::string_view text) {
  const std::string_view trimmed = TrimView(text);
  std::string normal;
  bool digits = false, separator = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (IsDigit(c)) {
      digits = true;
      normal += c;
    } else if ((c == ',' || c == '.') && !separator) {
      separator = true;
      normal += '.';
    } else if ((c == '-' || c == '+') && i == 0) {
      if (c == '-') {
        normal += c;
      }
    } else {
      digits = false;
      break;
    }
  }
  double value = 0;
  if (digits) {
    const auto result = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    // A number beyond the double range (309 digits and more) is no number a
    // cell can hold.
    if (result.ec == std::errc() && result.ptr == normal.data() + normal.size() &&
        std::isfinite(value)) {
      return value;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljavno število");
}

LocalDateTime ParseDateText(std::string_view text) {
  LocalDateTime at;
  if (Shaped(text, "dd.dd.dddd")) {
    at.day = Digits(text, 0, 2);
    at.month = Digits(text, 3, 2);
    at.year = Digits(text, 6, 4);
    if (ValidDate(at)) {
      return at;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven datum");
}

LocalDateTime ParseTimeText(std::string_view text) {
  LocalDateTime at;
  if (Shaped(text, "dd:dd:dd")) {
    at.hour = Digits(text, 0, 2);
    at.minute = Digits(text, 3, 2);
    at.second = Digits(text, 6, 2);
    if (ValidTime(at)) {
      return at;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven čas");
}

LocalDateTime ParseDateTimeText(std::string_view text) {
  if (Shaped(text, "dd.dd.dddd dd:dd:dd")) {
    LocalDateTime at = ParseDateText(text.substr(0, 10));
    const LocalDateTime time = ParseTimeText(text.substr(11));
    at.hour = time.hour;
    at.minute = time.minute;
    at.second = time.second;
    return at;
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven datum in čas");
}

std::optional<WorkbookCell> WriteFieldCell(std::string_view kind, std::string_view valueText,
                                           int column) {
  std::optional<WorkbookCell> cell;
  const auto make = [&](CellType type, double number, std::string_view text) {
    cell = WorkbookCell{column, type, number, std::string(text)};
  };
  if (Contains(kind, "Stevilo")) {
    make(CellType::Number, ParseDecimal(valueText.empty() ? "-999" : valueText), {});
  } else if (Contains(kind, "Tekst")) {
    make(CellType::Text, 0, valueText);
  } else if (Contains(kind, "Datum in ura")) {
    make(CellType::DateTime, ToSerialDate(ParseDateTimeText(valueText)), {});
  } else if (Contains(kind, "Datum")) {
    make(CellType::Date, ToSerialDate(ParseDateText(valueText)), {});
  }
  if (Contains(kind, "Ura")) {
    make(CellType::Time, SerialTime(ParseTimeText(valueText)), {});
  }
  if (kind == "Poljubno") {
    make(CellType::Text, 0, valueText);
  }
  if (cell && cell->type == CellType::Text && cell->text.empty()) {
    cell.reset();  // an empty text leaves the cell empty
  }
  return cell;
}

bool CutToCellText(std::string& text) {
  return workbook::CutToUtf16Units(text, kMaxCellText);
}

HeaderRow MakeHeaderRow(const FieldArray& kinds, const FieldArray& names) {
  const int named = CountNamedFields(names);
  std::array<std::optional<HeaderCell>, kFieldSlots + 1> cells;
  const auto at = [&](int column) -> HeaderCell& {
    if (!cells[column]) {
      cells[column] = HeaderCell{column, {}, false, false};
    }
    return *cells[column];
  };
  HeaderRow header;
  for (int column = 1; column <= named; ++column) {
    at(column).styled = true;
  }
  if (named >= 1) {
    for (int i = 1; i <= kFieldSlots; ++i) {
      const std::string& kind = kinds[i];
      if (kind == "Datum in ura") {
        header.wideColumns.push_back(i);
        at(i).rightAligned = true;
      } else if (kind == "Datum" || kind == "Ura" || Contains(kind, "Stevilo")) {
        at(i).rightAligned = true;
      }
    }
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (!names[i].empty()) {
      at(i).text = names[i];
    }
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (cells[i]) {
      header.cells.push_back(*cells[i]);
    }
  }
  return header;
}

// The state of a file as a queued record's note keeps it: "-" when the file
// is missing, else its size and time of last change (nanoseconds where the
// file system keeps them). A replacement keeps its state through the rename.
std::string FileStateText(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    return "-";
  }
  const auto changed = std::filesystem::last_write_time(file, ec);
  if (ec) {
    return "-";
  }
  return std::to_string(size) + ":" + std::to_string(changed.time_since_epoch().count());
}

// Tells the events when an in-place append creates its journal (before
// the file is touched) and when it flushes the file under that journal
// (every byte of the change, or of its rollback, is written by then): from
// the journal's creation on, the change may stand (a later append completes
// a change found whole), so the queue's note must come before it; and from
// the last byte written on, a kill leaves a change that stands, so the note
// of the state after it must come before the flush, not only before the
// journal's removal (which a kill during the flush never reaches).
class JournalWatch final : public FileSystem {
 public:
  // `hold`: the journal's removal after the flushed change is left to the
  // caller (Deferred tells whether it was), and so is the folder flush
  // that would follow it; `flushing` may then be empty.
  JournalWatch(FileSystem& inner, std::filesystem::path file, std::filesystem::path journal,
               std::function<void()> creating, std::function<void()> flushing, bool hold = false)
      : inner_(inner),
        file_(std::move(file)),
        journal_(std::move(journal)),
        creating_(std::move(creating)),
        flushing_(std::move(flushing)),
        hold_(hold) {}
  bool Deferred() const { return deferred_; }
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    std::unique_ptr<PatchFile> opened = inner_.OpenExisting(file);
    if (file == file_) {
      return std::make_unique<Watched>(*this, std::move(opened));
    }
    return opened;
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    if (file == journal_) {
      creating_();
      journaled_ = true;
      flushed_ = false;
    }
    return inner_.Create(file);
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_.OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override {
    if (file == journal_ && hold_ && journaled_ && flushed_) {
      // The change is flushed whole: its journal tells that it stands
      // until the caller has recorded it.
      deferred_ = true;
      skipFolderFlush_ = true;
      journaled_ = false;
      return;
    }
    inner_.Remove(file);
    if (file == journal_) {
      journaled_ = false;
    }
  }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    inner_.Replace(replacement, destination);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_.Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_.CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override {
    if (skipFolderFlush_) {
      skipFolderFlush_ = false;  // the flush of a removal left undone
      return;
    }
    inner_.SyncFolder(folder);
  }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_.Lock(lockFile, timeout, like);
  }

 private:
  // The file itself: its flush under the journal is told first.
  class Watched final : public PatchFile {
   public:
    Watched(JournalWatch& watch, std::unique_ptr<PatchFile> inner)
        : watch_(watch), inner_(std::move(inner)) {}
    std::uint64_t Size() override { return inner_->Size(); }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      return inner_->ReadAt(offset, data, size);
    }
    FileIdentity Identity() override { return inner_->Identity(); }
    void WriteAt(std::uint64_t offset, std::string_view bytes) override {
      inner_->WriteAt(offset, bytes);
    }
    void Truncate(std::uint64_t size) override { inner_->Truncate(size); }
    void Sync() override {
      if (watch_.journaled_ && watch_.flushing_) {
        watch_.flushing_();
      }
      inner_->Sync();
      if (watch_.journaled_) {
        watch_.flushed_ = true;
      }
    }

   private:
    JournalWatch& watch_;
    std::unique_ptr<PatchFile> inner_;
  };

  FileSystem& inner_;
  std::filesystem::path file_;
  std::filesystem::path journal_;
  std::function<void()> creating_;
  std::function<void()> flushing_;
  bool hold_ = false;
  bool journaled_ = false;
  bool flushed_ = false;  // the file was flushed under the journal
  bool deferred_ = false;
  bool skipFolderFlush_ = false;
};

// The log line of a journal found beside the file, when it is worth one.
std::optional<std::string> SettlementLine(const JournalSettlement& settled,
                                          const std::filesystem::path& file,
                                          const std::filesystem::path& target) {
  switch (settled.outcome) {
    case JournalRecovery::None:
    case JournalRecovery::Kept:
      return std::nullopt;
    case JournalRecovery::RolledBack:
      return "Nedokončano dodajanje vrstice razveljavljeno: " + PathText(file);
    case JournalRecovery::Discarded:
      return "Poškodovan dnevnik sprememb zavržen: " + PathText(JournalPathOf(target));
    case JournalRecovery::SetAside:
      switch (settled.reason) {
        case SetAsideReason::ForeignFile:
          return "Datoteko je medtem spremenil drug program, dnevnik sprememb odložen: " +
                 PathText(settled.setAsideAs);
        case SetAsideReason::FileGone:
          return "Datoteke dnevnika sprememb ni več, dnevnik odložen: " +
                 PathText(settled.setAsideAs);
        case SetAsideReason::UnknownJournal:
          return "Neznan dnevnik sprememb odložen: " + PathText(settled.setAsideAs);
      }
  }
  return std::nullopt;
}

AppendOptions WithOwner(AppendOptions options, const JournalOwner& owner) {
  options.owner = owner;
  return options;
}

// A name of its own for an AppendRow call outside the queue, for the
// journals it writes: unique among the calls of every program on the file.
// Always of one length, so that its journals are too.
std::string CallName() {
  std::random_device random;
  std::string name = "klic:";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t part = random();
    for (int shift = 28; shift >= 0; shift -= 4) {
      name += "0123456789abcdef"[(part >> shift) & 0xf];
    }
  }
  return name;
}

AppendResult AppendRow(FileSystem& files, const std::filesystem::path& file,
                       const WorkbookFormat& format, const HeaderRow& headerIfCreated,
                       AppendEvents& events, const AppendOptions& options) {
  std::string lastError = "ni bilo poskusa";
  bool opened = false;
  std::vector<std::vector<WorkbookCell>> rows;
  JournalOwner owner = options.owner;
  if (owner == JournalOwner{}) {
    owner.queueId = CallName();
  }
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(options.retryWait);
    }
    std::filesystem::path target;
    try {
      if (!opened) {
        // Told before anything can fail, so that a file that cannot even be
        // locked is reported as missing or there, like any other.
        opened = true;
        bool exists = false;
        try {
          exists = !file.empty() && files.Exists(file);
        } catch (const FileError&) {
          // Told as missing; the attempt fails on it below.
        }
        events.Opening(file, exists);
        rows = events.Rows();
        for (auto& cells : rows) {
          for (WorkbookCell& cell : cells) {
            if (cell.type == CellType::Text && CutToCellText(cell.text)) {
              events.TextCut(cell.column);
            }
          }
        }
      }
      if (file.empty()) {
        throw FileError("ime datoteke je prazno");
      }
      // A symbolic link stays a link: the file it points to is the one changed.
      target = WriteTarget(file);
      std::shared_ptr<HeldLock> lock = files.Lock(LockFileFor(target), options.lockTimeout, target);
      const JournalSettlement settled = RecoverFromJournal(files, target);
      if (const auto line = SettlementLine(settled, file, target)) {
        events.Note(*line);
      }
      const std::uint64_t firstEntry = options.ownerFirst != 0 ? options.ownerFirst : owner.number;
      if (settled.outcome == JournalRecovery::Kept && settled.owner &&
          settled.owner->queueId == owner.queueId && settled.owner->number >= firstEntry &&
          settled.owner->number <= owner.number) {
        // These very rows (of a group, those through the journal's owner),
        // written whole by an attempt that then failed (its journal's
        // removal, or the note before it): they stand.
        events.Saved(file, attempt);
        AppendResult standing{AppendStatus::Stored, {}};
        standing.standing = settled.owner;
        return standing;
      }
      RemoveLeftovers(files, target);
      const std::filesystem::path editing = EditorLockOf(files, target);
      if (!editing.empty()) {
        throw FileError("datoteko ima odprto drug program (" + PathText(editing) + ")");
      }
      const bool exists = files.Exists(target);
      const std::filesystem::path temp = Beside(target, ".tmp");
      if (exists) {
        if (!files.MayWrite(target)) {
          throw FileError("datoteke ni dovoljeno spreminjati: " + PathText(file));
        }
        try {
          // A change that went through is told from one that was rolled
          // back by the size: a row always adds bytes.
          const std::string before = FileStateText(target);
          const std::string kept = "K " + std::to_string(owner.number) + " " + before;
          JournalWatch watch(
              files, target, JournalPathOf(target),
              [&] { events.Committing(options.holdJournal ? kept : "J - " + before); },
              options.holdJournal
                  ? std::function<void()>()
                  : [&] { events.Committing("J " + FileStateText(target) + " " + before); },
              options.holdJournal);
          const InPlaceAppend inPlace{watch, target, owner,
                                      [&](const std::string& text) { events.Note(text); }};
          if (options.inPlace && format.AppendRowsInPlace(inPlace, rows)) {
            events.Saved(file, attempt);
            AppendResult stored{AppendStatus::Stored, {}};
            stored.rows = rows.size();
            if (watch.Deferred()) {
              stored.held = std::move(lock);
              stored.journal = JournalPathOf(target);
            }
            return stored;
          }
          format.Append(files, target, temp, rows.front());
        } catch (const WorkbookReadError& e) {
          RemoveLeftovers(files, target);
          return {AppendStatus::ReadFailed, e.what()};
        }
      } else {
        format.Create(files, temp, headerIfCreated, rows.front());
      }
      events.Committing("R " + FileStateText(temp) + " " + FileStateText(target));
      // Flushed, renamed over the old file, its folder flushed: the new row
      // counts from here on.
      files.Replace(temp, target);
      events.Saved(file, attempt);
      AppendResult stored{AppendStatus::Stored, {}};
      stored.rows = 1;
      return stored;
    } catch (const std::exception& e) {
      lastError = e.what();
      if (!target.empty()) {
        try {
          files.Remove(Beside(target, ".tmp"));
        } catch (const std::exception&) {
          // Removed as a leftover by the next append.
        }
      }
    }
  }
  return {AppendStatus::SaveFailed, lastError};
}

WorkbookStore::WorkbookStore(FileSystem& files, const Settings& settings, LogSink& log,
                             const Clock& clock, AppendOptions options)
    : files_(files), settings_(settings), log_(log), clock_(clock), options_(options) {}

bool WorkbookStore::StoreRecord(const OutputRecord& record) {
  return AppendRecordToWorkbook(settings_.workbookPath, record);
}

StoreOutcome WorkbookStore::StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                                        CommitNotes& notes) {
  return AppendRecordToWorkbook(settings_.workbookPath, record, &notes,
                                JournalOwner{entry.queueId, entry.number})
             ? StoreOutcome::Stored
             : StoreOutcome::Failed;
}

// The note "R|J after before" tells the file's state before the change and
// after it ("-" while not known yet): R for a new file renamed over the old
// one (noted right before the rename), J for an in-place append (noted as
// its journal is created, and again right before the changed file is
// flushed). A
// journal still beside the file is settled first, as the next append would.
// When it is the entry's own, its settlement answers: a change kept whole
// stood, one rolled back or never begun did not; a journal set aside (the
// file was saved by another program since) leaves the change standing only
// when it is still whole in the file (another program appended after
// it); otherwise it cannot be told whether that program saved the row. A journal of another entry
// (one whose removal a crash lost) tells nothing about this one. Then the file's state: the after
// state means the change stood; the before state, a rollback, or the new
// file of a rename still waiting beside the old one, that it did not. Any
// other state means another program changed the file since: not to be told.
Delivery WorkbookStore::FindDelivery(const OutputRecord&, const QueuedEntry& entry,
                                     const std::optional<std::string>& note) {
  if (!note) {
    return Delivery::NotStored;
  }
  const std::size_t first = note->find(' ');
  const std::size_t second = first == std::string::npos ? first : note->find(' ', first + 1);
  if (second == std::string::npos || first != 1) {
    return Delivery::Unknown;
  }
  const char kind = (*note)[0];
  const std::string after = note->substr(first + 1, second - first - 1);
  const std::string before = note->substr(second + 1);
  std::filesystem::path target;
  JournalSettlement settled;
  try {
    target = WriteTarget(PathFromText(settings_.workbookPath));
    if (files_.Exists(JournalPathOf(target))) {
      const auto lock = files_.Lock(LockFileFor(target), options_.lockTimeout, target);
      settled = RecoverFromJournal(files_, target);
    }
  } catch (const std::exception&) {
    return Delivery::TryLater;
  }
  if (const auto line = SettlementLine(settled, PathFromText(settings_.workbookPath), target)) {
    Log(*line);
  }
  if (kind == 'J' && settled.owner == JournalOwner{entry.queueId, entry.number}) {
    switch (settled.outcome) {
      case JournalRecovery::Kept:
        return Delivery::Stored;
      case JournalRecovery::RolledBack:
      case JournalRecovery::Discarded:
        return Delivery::NotStored;
      case JournalRecovery::SetAside:
        return settled.changeWhole ? Delivery::Stored : Delivery::Unknown;
      case JournalRecovery::None:
        break;
    }
  }
  const std::string now = FileStateText(target);
  const auto size = [](const std::string& state) { return state.substr(0, state.find(':')); };
  if (after != "-" && now == after) {
    // A change rolled back by a failed attempt left the old size (its journal
    // went after the rollback).
    return kind == 'J' && size(after) == size(before) ? Delivery::NotStored : Delivery::Stored;
  }
  if (now == before || (kind == 'R' && FileStateText(Beside(target, ".tmp")) == after)) {
    return Delivery::NotStored;
  }
  // An in-place change with no journal now and the old length (a row always
  // adds bytes): it was rolled back, here or by an earlier look whose answer
  // a kill kept from the queue, or lost with a power cut before its flush.
  // The rollback put back the old bytes, but the time of change is new.
  if (kind == 'J' && now != "-" && size(now) == size(before)) {
    return Delivery::NotStored;
  }
  return Delivery::Unknown;
}

namespace {

// What AppendRow tells the workbook store, turned into its log lines.
class StoreEvents final : public AppendEvents {
 public:
  using LogLine = std::function<void(const std::string&)>;
  StoreEvents(LogLine log, const Clock& clock, const std::string& name,
              const std::vector<const OutputRecord*>& records, CommitNotes* notes)
      : log_(std::move(log)), clock_(clock), name_(name), records_(records), notes_(notes) {}
  void Committing(const std::string& fingerprint) override {
    if (notes_ != nullptr) {
      notes_->Note(fingerprint);
    }
  }
  void Opening(const std::filesystem::path&, bool exists) override {
    log_((exists ? "Datoteka obstaja, odpiram: " : "Datoteka ne obstaja, ustvarjam: ") + name_);
  }
  std::vector<WorkbookCell> Cells() override { return CellsOf(*records_.front(), 0); }
  std::vector<std::vector<WorkbookCell>> Rows() override {
    std::vector<std::vector<WorkbookCell>> rows;
    rows.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      rows.push_back(CellsOf(*records_[i], i));
    }
    return rows;
  }
  void TextCut(int column) override {
    // Rows() cuts the rows in order: the line goes with the row being cut.
    lines_[cutting_].push_back("Besedilo skrajšano na " + std::to_string(kMaxCellText) +
                               " znakov, stolpec: " + workbook::ColumnName(column));
  }
  void Note(const std::string& text) override { log_(text); }
  void Saved(const std::filesystem::path&, int attempt) override { attempt_ = attempt; }
  // The lines of the first `rows` rows, each row's cell lines and its
  // saving line; the cell lines come after the file was read: a file that
  // cannot be read gets no row, and so no lines of one.
  void LogStored(std::size_t rows) {
    for (std::size_t i = 0; i < rows && i < lines_.size(); ++i) {
      LogCellLines(i);
      if (attempt_ == 1) {
        log_("Shranjeno: " + name_);
      } else if (attempt_ == 2) {
        log_("Shranjeno2: " + name_);
      }
    }
  }
  void LogCellLines(std::size_t row) {
    if (row < lines_.size()) {
      for (const std::string& line : lines_[row]) {
        log_(line);
      }
      lines_[row].clear();
    }
  }

 private:
  std::vector<WorkbookCell> CellsOf(const OutputRecord& record, std::size_t row) {
    if (lines_.size() <= row) {
      lines_.resize(row + 1);
    }
    cutting_ = row;
    std::vector<std::string>& lines = lines_[row];
    std::vector<WorkbookCell> cells;
    for (int i = 1; i <= kFieldSlots; ++i) {
      const FieldSlot& slot = record.field[i];
      if (slot.kind.empty()) {
        continue;
      }
      try {
        if (Contains(slot.kind, "Datum in ura") && !Contains(slot.kind, "Stevilo") &&
            !Contains(slot.kind, "Tekst")) {
          lines.push_back("Datum in ura: " + slot.valueText);
          lines.push_back("Datum in ura: " + FormatDateTime(clock_.Now(), "dd.mm.yyyy hh:nn:ss"));
        }
        if (auto cell = WriteFieldCell(slot.kind, slot.valueText, i)) {
          cells.push_back(std::move(*cell));
        }
      } catch (const std::exception& e) {
        lines.push_back(std::string("Napaka: ") + e.what());
      }
    }
    return cells;
  }

  LogLine log_;
  const Clock& clock_;
  const std::string& name_;
  const std::vector<const OutputRecord*>& records_;
  CommitNotes* notes_;
  std::vector<std::vector<std::string>> lines_;  // per row
  std::size_t cutting_ = 0;
  int attempt_ = 0;
};

}  // namespace

AppendResult WorkbookStore::AppendRecords(const std::string& file,
                                          const std::vector<const OutputRecord*>& records,
                                          CommitNotes* notes, const AppendOptions& options) {
  const OutputRecord& record = *records.front();
  FieldArray kinds, names;
  for (int i = 1; i <= kFieldSlots; ++i) {
    kinds[i] = record.field[i].kind;
    names[i] = record.field[i].name;
  }
  const auto format = MakeWorkbookFormat(FormatFromExtension(PathFromText(file)));
  StoreEvents events([this](const std::string& line) { Log(line); }, clock_, file, records, notes);
  AppendResult result =
      AppendRow(files_, PathFromText(file), *format, MakeHeaderRow(kinds, names), events, options);
  switch (result.status) {
    case AppendStatus::Stored:
      events.LogStored(result.standing ? records.size() : result.rows);
      break;
    case AppendStatus::ReadFailed:
      Log("Napaka pri odpiranju, odpiram: " + file);
      Log(result.message);
      break;
    case AppendStatus::SaveFailed:
      events.LogCellLines(0);
      Log("Napaka pri shranjevanju: " + result.message);
      break;
  }
  return result;
}

bool WorkbookStore::AppendRecordToWorkbook(const std::string& file, const OutputRecord& record,
                                           CommitNotes* notes, const JournalOwner& owner) {
  ReleaseHeld();
  return AppendRecords(file, {&record}, notes, WithOwner(options_, owner)).status ==
         AppendStatus::Stored;
}

WorkbookStore::~WorkbookStore() = default;

GroupOutcome WorkbookStore::StoreQueuedGroup(const std::vector<QueuedItem>& group,
                                             CommitNotes& notes) {
  ReleaseHeld();
  std::vector<const OutputRecord*> records;
  records.reserve(group.size());
  for (const QueuedItem& item : group) {
    records.push_back(item.record);
  }
  AppendOptions options =
      WithOwner(options_, JournalOwner{group.front().entry.queueId, group.back().entry.number});
  options.ownerFirst = group.front().entry.number;
  options.holdJournal = true;
  AppendResult result = AppendRecords(settings_.workbookPath, records, &notes, options);
  if (result.status != AppendStatus::Stored) {
    return {0, StoreOutcome::Failed};
  }
  std::size_t stored = result.rows;
  if (result.standing) {
    stored = 0;
    while (stored < group.size() && group[stored].entry.number <= result.standing->number) {
      ++stored;
    }
  }
  held_ = std::move(result.held);
  heldJournal_ = result.journal;
  return {std::min(stored, group.size()), StoreOutcome::Failed};
}

// The queue knows the group is stored: its journal goes, flushed with its
// folder, so that a power cut never brings it back to stand for a later
// change of the file.
void WorkbookStore::Delivered() {
  if (held_) {
    try {
      files_.Remove(heldJournal_);
      files_.SyncFolder(FolderOf(heldJournal_));
    } catch (const FileError&) {
      // Still there: the next append settles it (its change is whole).
    }
  }
  held_.reset();
}

GroupDelivery WorkbookStore::FindGroupDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                               const std::optional<std::string>& note) {
  ReleaseHeld();
  if (!note || note->size() < 2 || (*note)[0] != 'K' || (*note)[1] != ' ') {
    return {FindDelivery(record, entry, note), entry.number};
  }
  // "K last before": a group's in-place append through entry `last`, its
  // journal kept until the queue's delivery; no after state is noted.
  const std::size_t gap = note->find(' ', 2);
  std::uint64_t last = 0;
  const auto parsed =
      std::from_chars(note->data() + 2, note->data() + std::min(gap, note->size()), last);
  if (gap == std::string::npos || parsed.ec != std::errc() || last < entry.number) {
    return {Delivery::Unknown, entry.number};
  }
  const std::string before = note->substr(gap + 1);
  const GroupDelivery none{Delivery::NotStored, entry.number};
  const GroupDelivery unknown{Delivery::Unknown, last};
  std::filesystem::path target;
  JournalSettlement settled;
  try {
    target = WriteTarget(PathFromText(settings_.workbookPath));
    if (files_.Exists(JournalPathOf(target))) {
      const auto lock = files_.Lock(LockFileFor(target), options_.lockTimeout, target);
      settled = RecoverFromJournal(files_, target);
    }
  } catch (const std::exception&) {
    return {Delivery::TryLater, entry.number};
  }
  if (const auto line = SettlementLine(settled, PathFromText(settings_.workbookPath), target)) {
    Log(*line);
  }
  if (settled.owner && settled.owner->queueId == entry.queueId &&
      settled.owner->number >= entry.number && settled.owner->number <= last) {
    switch (settled.outcome) {
      case JournalRecovery::Kept:
        return {Delivery::Stored, settled.owner->number};
      case JournalRecovery::RolledBack:
      case JournalRecovery::Discarded:
        return none;
      case JournalRecovery::SetAside:
        return settled.changeWhole ? GroupDelivery{Delivery::Stored, settled.owner->number}
                                   : unknown;
      case JournalRecovery::None:
        break;
    }
  }
  // No journal of the group: it was never made whole on the disk (a power
  // cut took it before the file was touched, or a failed attempt rolled
  // back), when the file is as it was; another program settled it after a
  // crash, when the file has changed since: not to be told.
  const std::string now = FileStateText(target);
  const auto size = [](const std::string& state) { return state.substr(0, state.find(':')); };
  if (now == before || (now != "-" && size(now) == size(before))) {
    return none;
  }
  return unknown;
}

}  // namespace quorin
