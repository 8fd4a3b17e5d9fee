#include "quorin/workbook_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "cells/cell_text.h"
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
// the file is touched) and right before it removes it: from the journal's
// creation on, the change may stand (a later append completes a change
// found whole), so the queue's note must come before it.
class JournalWatch final : public FileSystem {
 public:
  JournalWatch(FileSystem& inner, std::filesystem::path journal, std::function<void()> creating,
               std::function<void()> removing)
      : inner_(inner),
        journal_(std::move(journal)),
        creating_(std::move(creating)),
        removing_(std::move(removing)) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return inner_.OpenExisting(file);
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    if (file == journal_) {
      creating_();
    }
    return inner_.Create(file);
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_.OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override {
    if (file == journal_) {
      removing_();
    }
    inner_.Remove(file);
  }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    inner_.Replace(replacement, destination);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_.Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_.CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override { inner_.SyncFolder(folder); }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_.Lock(lockFile, timeout, like);
  }

 private:
  FileSystem& inner_;
  std::filesystem::path journal_;
  std::function<void()> creating_;
  std::function<void()> removing_;
};

AppendResult AppendRow(FileSystem& files, const std::filesystem::path& file,
                       const WorkbookFormat& format, const HeaderRow& headerIfCreated,
                       AppendEvents& events, const AppendOptions& options) {
  std::string lastError = "ni bilo poskusa";
  bool opened = false;
  std::vector<WorkbookCell> cells;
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
        cells = events.Cells();
        for (WorkbookCell& cell : cells) {
          if (cell.type == CellType::Text && CutToCellText(cell.text)) {
            events.TextCut(cell.column);
          }
        }
      }
      if (file.empty()) {
        throw FileError("ime datoteke je prazno");
      }
      // A symbolic link stays a link: the file it points to is the one changed.
      target = WriteTarget(file);
      const auto lock = files.Lock(LockFileFor(target), options.lockTimeout, target);
      switch (RecoverFromJournal(files, target)) {
        case JournalRecovery::None:
          break;
        case JournalRecovery::RolledBack:
          events.Note("Nedokončano dodajanje vrstice razveljavljeno: " + PathText(file));
          break;
        case JournalRecovery::Discarded:
          events.Note("Poškodovan dnevnik sprememb zavržen: " + PathText(JournalPathOf(target)));
          break;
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
          JournalWatch watch(
              files, JournalPathOf(target), [&] { events.Committing("J - " + before); },
              [&] { events.Committing("J " + FileStateText(target) + " " + before); });
          const InPlaceAppend inPlace{watch, target,
                                      [&](const std::string& text) { events.Note(text); }};
          if (options.inPlace && format.AppendInPlace(inPlace, cells)) {
            events.Saved(file, attempt);
            return {AppendStatus::Stored, {}};
          }
          format.Append(files, target, temp, cells);
        } catch (const WorkbookReadError& e) {
          RemoveLeftovers(files, target);
          return {AppendStatus::ReadFailed, e.what()};
        }
      } else {
        format.Create(files, temp, headerIfCreated, cells);
      }
      events.Committing("R " + FileStateText(temp) + " " + FileStateText(target));
      // Flushed, renamed over the old file, its folder flushed: the new row
      // counts from here on.
      files.Replace(temp, target);
      events.Saved(file, attempt);
      return {AppendStatus::Stored, {}};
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

StoreOutcome WorkbookStore::StoreQueued(const OutputRecord& record, const QueuedEntry&,
                                        CommitNotes& notes) {
  return AppendRecordToWorkbook(settings_.workbookPath, record, &notes) ? StoreOutcome::Stored
                                                                        : StoreOutcome::Failed;
}

// The note "R|J after before" tells the file's state before the change and
// after it ("-" while not known yet): R for a new file renamed over the old
// one (noted right before the rename), J for an in-place append (noted as
// its journal is created, and again right before the journal goes). A
// journal still beside the file is settled first, as the next append would
// (a change found whole is kept, another one rolled back). Then: the after
// state means the change stood; the before state, a rollback, or the new
// file of a rename still waiting beside the old one, that it did not. Any
// other state means another program changed the file since: not to be told.
Delivery WorkbookStore::FindDelivery(const OutputRecord&, const QueuedEntry&,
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
  JournalRecovery recovery = JournalRecovery::None;
  bool hadJournal = false;
  try {
    target = WriteTarget(PathFromText(settings_.workbookPath));
    if (files_.Exists(JournalPathOf(target))) {
      hadJournal = true;
      const auto lock = files_.Lock(LockFileFor(target), options_.lockTimeout, target);
      recovery = RecoverFromJournal(files_, target);
    }
  } catch (const std::exception&) {
    return Delivery::TryLater;
  }
  const std::string now = FileStateText(target);
  const auto size = [](const std::string& state) { return state.substr(0, state.find(':')); };
  if (after != "-" && now == after) {
    // A change rolled back by a failed attempt left the old size (its journal
    // went after the rollback).
    return kind == 'J' && size(after) == size(before) ? Delivery::NotStored : Delivery::Stored;
  }
  if (kind == 'J' && hadJournal) {
    // Kept whole (None), or undone: rolled back, or a journal cut short
    // before the file was touched (Discarded).
    return recovery == JournalRecovery::None ? Delivery::Stored : Delivery::NotStored;
  }
  if (now == before || (kind == 'R' && FileStateText(Beside(target, ".tmp")) == after)) {
    return Delivery::NotStored;
  }
  return Delivery::Unknown;
}

bool WorkbookStore::AppendRecordToWorkbook(const std::string& file, const OutputRecord& record,
                                           CommitNotes* notes) {
  class Events final : public AppendEvents {
   public:
    Events(WorkbookStore& store, const std::string& name, const OutputRecord& record,
           CommitNotes* notes)
        : store_(store), name_(name), record_(record), notes_(notes) {}
    void Committing(const std::string& fingerprint) override {
      if (notes_ != nullptr) {
        notes_->Note(fingerprint);
      }
    }
    void Opening(const std::filesystem::path&, bool exists) override {
      store_.Log((exists ? "Datoteka obstaja, odpiram: " : "Datoteka ne obstaja, ustvarjam: ") +
                 name_);
    }
    std::vector<WorkbookCell> Cells() override {
      std::vector<WorkbookCell> cells;
      for (int i = 1; i <= kFieldSlots; ++i) {
        const FieldSlot& slot = record_.field[i];
        if (slot.kind.empty()) {
          continue;
        }
        try {
          if (Contains(slot.kind, "Datum in ura") && !Contains(slot.kind, "Stevilo") &&
              !Contains(slot.kind, "Tekst")) {
            cellLines_.push_back("Datum in ura: " + slot.valueText);
            cellLines_.push_back("Datum in ura: " +
                                 FormatDateTime(store_.clock_.Now(), "dd.mm.yyyy hh:nn:ss"));
          }
          if (auto cell = WriteFieldCell(slot.kind, slot.valueText, i)) {
            cells.push_back(std::move(*cell));
          }
        } catch (const std::exception& e) {
          cellLines_.push_back(std::string("Napaka: ") + e.what());
        }
      }
      return cells;
    }
    void TextCut(int column) override {
      cellLines_.push_back("Besedilo skrajšano na " + std::to_string(kMaxCellText) +
                           " znakov, stolpec: " + workbook::ColumnName(column));
    }
    void Note(const std::string& text) override { store_.Log(text); }
    // The lines of the new row's cells come after the file was read: a file
    // that cannot be read gets no row, and so no lines of one.
    void LogCellLines() {
      for (const std::string& line : cellLines_) {
        store_.Log(line);
      }
      cellLines_.clear();
    }
    void Saved(const std::filesystem::path&, int attempt) override {
      LogCellLines();
      if (attempt == 1) {
        store_.Log("Shranjeno: " + name_);
      } else if (attempt == 2) {
        store_.Log("Shranjeno2: " + name_);
      }
    }

   private:
    WorkbookStore& store_;
    const std::string& name_;
    const OutputRecord& record_;
    std::vector<std::string> cellLines_;
    CommitNotes* notes_;
  };

  FieldArray kinds, names;
  for (int i = 1; i <= kFieldSlots; ++i) {
    kinds[i] = record.field[i].kind;
    names[i] = record.field[i].name;
  }
  const auto format = MakeWorkbookFormat(FormatFromExtension(PathFromText(file)));
  Events events(*this, file, record, notes);
  const AppendResult result =
      AppendRow(files_, PathFromText(file), *format, MakeHeaderRow(kinds, names), events, options_);
  switch (result.status) {
    case AppendStatus::Stored:
      return true;
    case AppendStatus::ReadFailed:
      Log("Napaka pri odpiranju, odpiram: " + file);
      Log(result.message);
      return false;
    case AppendStatus::SaveFailed:
      events.LogCellLines();
      Log("Napaka pri shranjevanju: " + result.message);
      return false;
  }
  return false;
}

}  // namespace quorin
