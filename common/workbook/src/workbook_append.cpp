// AppendRow: one record's rows into a workbook file under its lock, after
// settling a journal found beside it, in place or through a new file renamed
// over it (quorin/workbook_store.h).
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
#include "workbook_store_files.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

// Removes what an interrupted append may have left beside `file`, and only
// names this store makes: its ".tmp" file, the ".tmp.text" scratch file of
// an .ods append, the ".tmp.journal" and ".tmp.next" of a group's rows put
// into the new file after the first (rows_after_rewrite.h) and the
// ".tmp." + six letters or digits that the zip library writes before its
// rename. Called with the lock held, so nobody else writes them.
void RemoveLeftovers(FileSystem& files, const std::filesystem::path& file) {
  constexpr std::size_t kZipScratchLetters = 6;
  std::error_code ignored;
  const std::string prefix = file.filename().string() + ".tmp";
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const auto ours = [&](const std::string& name) {
    if (name == prefix || name == prefix + ".text" || name == prefix + ".journal" ||
        name == prefix + ".next") {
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

std::filesystem::path Beside(const std::filesystem::path& file, std::string_view suffix) {
  return WithSuffix(file, suffix);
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

// Tells the events when an in-place append opens its journal to write it
// (before the file is touched) and when it flushes the file under that
// journal (every byte of the change, or of its rollback, is written by
// then): from the journal's writing on, the change may stand (a later
// append completes a change found whole), so the queue's note must come
// before it; and from the last byte written on, a kill leaves a change that
// stands, so the note of the state after it must come before the flush.
// Either may be empty (no note: the journal itself tells).
class JournalWatch final : public FileSystem {
 public:
  JournalWatch(FileSystem& inner, std::filesystem::path file, std::filesystem::path journal,
               std::function<void()> writing, std::function<void()> flushing)
      : inner_(inner),
        file_(std::move(file)),
        journal_(std::move(journal)),
        writing_(std::move(writing)),
        flushing_(std::move(flushing)) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    if (file == journal_) {
      Journaling();
    }
    std::unique_ptr<PatchFile> opened = inner_.OpenExisting(file);
    if (file == file_) {
      return std::make_unique<Watched>(*this, std::move(opened));
    }
    return opened;
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    if (file == journal_) {
      Journaling();
    }
    return inner_.Create(file);
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_.OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override { inner_.Remove(file); }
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
  void Journaling() {
    if (!journaled_ && writing_) {
      writing_();
    }
    journaled_ = true;
  }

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
    }

   private:
    JournalWatch& watch_;
    std::unique_ptr<PatchFile> inner_;
  };

  FileSystem& inner_;
  std::filesystem::path file_;
  std::filesystem::path journal_;
  std::function<void()> writing_;
  std::function<void()> flushing_;
  bool journaled_ = false;
};

// The log line of a journal found beside the file, when it is worth one.
std::optional<std::string> SettlementLine(const JournalSettlement& settled,
                                          const std::filesystem::path& file,
                                          const std::filesystem::path& target) {
  if (settled.earlier) {
    return std::nullopt;  // told when it was settled
  }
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

namespace {

// Tells the file's state, then takes the rows from the events, each text
// cut to a cell's room.
void OpenRows(FileSystem& files, const std::filesystem::path& file, AppendEvents& events,
              std::vector<std::vector<WorkbookCell>>& rows) {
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

// Whether the journal found beside the file was kept whole for these very
// rows (of a group, those from `firstEntry` through the journal's owner).
bool OwnRowsStand(const JournalSettlement& settled, const JournalOwner& owner,
                  std::uint64_t firstEntry) {
  // One settled before this call was told then: its rows were reported
  // stored (the writer settles its own journal last), or asked about.
  return settled.outcome == JournalRecovery::Kept && !settled.earlier && settled.owner &&
         settled.owner->queueId == owner.queueId && settled.owner->number >= firstEntry &&
         settled.owner->number <= owner.number;
}

// The head of the note before a full rewrite's rename: "R " for one row;
// for more of a group's `total`, "G last " with the entry of the last row
// it takes, so that the rename is known to have stored them all.
std::string RewriteNote(const AppendOptions& options, const JournalOwner& owner,
                        std::size_t written, std::size_t total) {
  if (written <= 1) {
    return "R ";
  }
  const std::uint64_t last = written < total && written <= options.rowEntries.size()
                                 ? options.rowEntries[written - 1]
                                 : owner.number;
  return "G " + std::to_string(last) + " ";
}

// One attempt's writing, with the file's lock held and its journal settled:
// in place when the format can, else a new file renamed over the old one.
// Throws on failure, for the next attempt.
AppendResult WriteRows(FileSystem& files, const std::filesystem::path& file,
                       const std::filesystem::path& target, const WorkbookFormat& format,
                       const HeaderRow& headerIfCreated, AppendEvents& events,
                       const AppendOptions& options, const JournalOwner& owner,
                       const std::vector<std::vector<WorkbookCell>>& rows, int attempt) {
  if (options.removeLeftovers || attempt > 1) {
    RemoveLeftovers(files, target);
  }
  const std::filesystem::path editing = EditorLockOf(files, target);
  if (!editing.empty()) {
    throw FileError("datoteko ima odprto drug program (" + PathText(editing) + ")");
  }
  const bool exists = files.Exists(target);
  const std::filesystem::path temp = Beside(target, ".tmp");
  std::size_t written = rows.size();
  if (exists) {
    if (!files.MayWrite(target)) {
      throw FileError("datoteke ni dovoljeno spreminjati: " + PathText(file));
    }
    try {
      // A change that went through is told from one that was rolled
      // back by the size: a row always adds bytes. Held, the journal
      // tells alone: no note.
      const std::string before = options.holdJournal ? std::string() : FileStateText(target);
      JournalWatch watch(
          files, target, JournalPathOf(target),
          options.holdJournal ? std::function<void()>()
                              : [&] { events.Committing("J - " + before); },
          options.holdJournal
              ? std::function<void()>()
              : [&] { events.Committing("J " + FileStateText(target) + " " + before); });
      const InPlaceAppend inPlace{watch, target, owner,
                                  [&](const std::string& text) { events.Note(text); }};
      if (options.inPlace && format.AppendRowsInPlace(inPlace, rows)) {
        events.Saved(file, attempt);
        AppendResult stored{AppendStatus::Stored, {}};
        stored.rows = rows.size();
        stored.journalled = true;
        return stored;
      }
      written = format.AppendNoted(files, target, temp, rows, inPlace.note);
    } catch (const WorkbookReadError& e) {
      RemoveLeftovers(files, target);
      return {AppendStatus::ReadFailed, e.what()};
    }
  } else {
    format.Create(files, temp, headerIfCreated, rows);
  }
  const std::string after = FileStateText(temp);
  events.Committing(RewriteNote(options, owner, written, rows.size()) + after + " " +
                    FileStateText(target));
  // Flushed, renamed over the old file, its folder flushed: the new rows
  // count from here on, all of them at once.
  try {
    files.Replace(temp, target);
  } catch (const FileError&) {
    // Renamed, and only the flush of the folder failed: the rows are in
    // the file (a power cut that takes the rename back is told by the
    // note), and another attempt would write them twice.
    if (after == "-" || FileStateText(target) != after || files.Exists(temp)) {
      throw;
    }
  }
  events.Saved(file, attempt);
  AppendResult stored{AppendStatus::Stored, {}};
  stored.rows = written;
  return stored;
}

}  // namespace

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
        OpenRows(files, file, events, rows);
      }
      if (file.empty()) {
        throw FileError("ime datoteke je prazno");
      }
      // A symbolic link stays a link: the file it points to is the one changed.
      target = WriteTarget(file);
      const std::unique_ptr<HeldLock> lock =
          files.Lock(LockFileFor(target), options.lockTimeout, target);
      const JournalSettlement settled = RecoverFromJournal(files, target);
      if (const auto line = SettlementLine(settled, file, target)) {
        events.Note(*line);
      }
      const std::uint64_t firstEntry = options.ownerFirst != 0 ? options.ownerFirst : owner.number;
      if (OwnRowsStand(settled, owner, firstEntry)) {
        // These very rows (of a group, those through the journal's owner),
        // written whole by an attempt that then failed (its journal's
        // removal, or the note before it): they stand.
        events.Saved(file, attempt);
        AppendResult standing{AppendStatus::Stored, {}};
        standing.standing = settled.owner;
        standing.journalled = true;
        return standing;
      }
      return WriteRows(files, file, target, format, headerIfCreated, events, options, owner, rows,
                       attempt);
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

}  // namespace quorin
