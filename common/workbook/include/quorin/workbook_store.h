// The workbook store: appends one row to a spreadsheet file, creating the
// file with a sheet "vaga" and its header row when it does not exist yet.
//
// Layers, so that the editor's record writer can reuse all but the top one:
//  - WriteFieldCell / MakeHeaderRow: the cells of a record's field slots and
//    the header row of a new file, by the service's rules;
//  - AppendRow: one append to one file with the inter-program lock held
//    across read-modify-write, the new content written beside the file,
//    flushed and renamed over it, up to three attempts 100 ms apart;
//  - WorkbookStore: the service's AppendRecordToWorkbook with its log lines,
//    a RecordStore for the decoder.
// Every call is complete in itself; nothing stays open between records. One
// call at a time per object; different programs coordinate through the lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/clock.h"
#include "quorin/format_choice.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"

namespace quorin {

struct JournalSettlement;  // zip/rollback_journal.h

// Fixed-pattern conversions of a record's value texts (never the locale).
// Each throws std::invalid_argument with the system's message.
double ParseDecimal(std::string_view text);              // "0012,50" -> 12.5; "12.5" too
LocalDateTime ParseDateText(std::string_view text);      // "dd.mm.yyyy"
LocalDateTime ParseTimeText(std::string_view text);      // "hh:nn:ss"
LocalDateTime ParseDateTimeText(std::string_view text);  // "dd.mm.yyyy hh:nn:ss"

// The cell the service writes for a field slot of kind `kind` holding
// `valueText`, in `column`: a number for a kind containing "Stevilo" ("-999"
// when the text is empty), text for "Tekst" and "Poljubno", date-time, date
// or time for "Datum in ura", "Datum", "Ura". Nothing for other kinds and
// for an empty text. Throws std::invalid_argument when the text does not
// convert (the caller logs it and leaves the cell empty).
std::optional<WorkbookCell> WriteFieldCell(std::string_view kind, std::string_view valueText,
                                           int column);

// The header row of a new file from the ten kinds and names (index 1..10):
// the first n cells (n named fields) bold with borders on silver, the names
// in their slots' columns, right alignment and width by kind when n >= 1.
HeaderRow MakeHeaderRow(const FieldArray& kinds, const FieldArray& names);

// The longest text a cell holds in every spreadsheet program, in characters
// (UTF-16 units, as the programs count them). AppendRow cuts longer texts.
inline constexpr std::size_t kMaxCellText = 32767;

// Cuts `text` (UTF-8; a byte that is not UTF-8 counts as one character) to
// at most kMaxCellText characters, never inside a character. True when it
// was longer.
bool CutToCellText(std::string& text);

struct AppendOptions {
  std::chrono::milliseconds lockTimeout{2000};  // a lock not had by then fails the attempt
  std::chrono::milliseconds retryWait{100};
  int attempts = 3;
  // Off: every append is the full rewrite beside the file (benchmarks).
  bool inPlace = true;
  // Look for what an interrupted append left beside the file (a folder
  // scan) before the first attempt; later attempts always look. Off for a
  // store whose last append went through: nothing of its own can be left.
  bool removeLeftovers = true;
  // Whom the journal of an in-place append is for (the queue entry being
  // stored; of a group, its last entry); when empty, each AppendRow call
  // names itself.
  JournalOwner owner;
  // Of a group: its first entry's number (owner.number is the last), so
  // that a journal an earlier attempt of the group left whole is known.
  // 0: owner.number.
  std::uint64_t ownerFirst = 0;
  // Of a group: each row's entry, in order, for the note of a full rewrite
  // that takes only the first rows (the rest do not fit the sheet).
  std::vector<std::uint64_t> rowEntries;
  // The journal of an in-place append tells alone whether the change
  // stands (it stays beside the file, settled, and carries the queue's
  // settlement on to the journals after it, zip/rollback_journal.h): no
  // note is asked for. The caller must record the change elsewhere (the
  // queue's delivery, on the disk) before its next call writes a journal
  // over this one.
  bool holdJournal = false;
};

// What AppendRow tells its caller while it works.
class AppendEvents {
 public:
  virtual ~AppendEvents() = default;
  // Once, as the first attempt begins: whether the file exists.
  virtual void Opening(const std::filesystem::path& /*file*/, bool /*exists*/) {}
  // Once, right after Opening: the cells of the new row.
  virtual std::vector<WorkbookCell> Cells() = 0;
  // Instead of Cells: the rows to append, in order (a full rewrite takes
  // only the first ones when the sheet has no room for the rest).
  virtual std::vector<std::vector<WorkbookCell>> Rows() { return {Cells()}; }
  // For each text cell of the row that was cut to kMaxCellText characters.
  virtual void TextCut(int /*column*/) {}
  // A log line about the append: a rolled back interrupted append, a
  // damaged journal, a journal set aside because the file is not the one it
  // was made for, characters the file's code page lacks.
  virtual void Note(const std::string& /*text*/) {}
  // Under the lock, right before the change of an attempt may stand (the
  // new file renamed over the old one; in place, the journal created, and
  // the changed file flushed): `fingerprint` tells the file's state before
  // and after, for WorkbookStore::FindDelivery. An error thrown here fails
  // the attempt.
  virtual void Committing(const std::string& /*fingerprint*/) {}
  // After the attempt (1-based) that stored the row (the first `rows`
  // rows of Rows).
  virtual void Saved(const std::filesystem::path& /*file*/, int /*attempt*/) {}
};

enum class AppendStatus { Stored, ReadFailed, SaveFailed };

struct AppendResult {
  AppendResult(AppendStatus status_ = AppendStatus::SaveFailed, std::string message_ = {})
      : status(status_), message(std::move(message_)) {}
  AppendStatus status = AppendStatus::SaveFailed;
  std::string message;  // the failure's message
  // Stored: how many rows, from the first, this call wrote (all of them,
  // unless a full rewrite found room for fewer).
  std::size_t rows = 0;
  // Stored by an earlier attempt of the same group: the owner of its
  // journal found whole (its rows through that entry stand; rows is 0).
  std::optional<JournalOwner> standing;
  // Stored in place (or found standing) under a journal naming the owner:
  // the journal beside the file tells that the rows stand.
  bool journalled = false;
};

// Appends the row below the last occupied row of the active sheet of `file`,
// or creates `file` with `headerIfCreated` in row 1 and the row in row 2.
// Texts longer than a cell holds are cut first (TextCut). A file that cannot
// be read is left untouched (ReadFailed, no retry). A
// symbolic link is written through to its target, which keeps its owner,
// group and permissions. Lock file: LockFileFor(target); the new content is
// written to target + ".tmp". A file that a desktop office program has open
// for editing (its lock file beside it) fails the attempt, as a held lock does.
// Every file is touched through `files`.
AppendResult AppendRow(FileSystem& files, const std::filesystem::path& file,
                       const WorkbookFormat& format, const HeaderRow& headerIfCreated,
                       AppendEvents& events, const AppendOptions& options = {});

// Whether a journal of an in-place append lies beside `file` unsettled: a
// change that a crash interrupted, for the next append (or the queue's
// question) to settle. The journal of a change that finished stays beside
// the file, settled.
bool JournalUnsettled(FileSystem& files, const std::filesystem::path& file);

// The service's store for target "datoteka": AppendRecordToWorkbook for the
// file of key datoteka, section Shranjevanje. Logs only with the log switch.
class WorkbookStore final : public RecordStore {
 public:
  // The files, settings, log and clock must outlive the store.
  WorkbookStore(FileSystem& files, const Settings& settings, LogSink& log, const Clock& clock,
                AppendOptions options = {});

  bool StoreRecord(const OutputRecord& record) override;
  // With `notes`, the state of the new file (size and time of change) and of
  // the old one is noted right before the new takes the old one's place, so
  // that FindDelivery can tell after a crash which of the two the workbook is.
  // `owner`: the queue entry the record is, for the journal of an in-place
  // append.
  bool AppendRecordToWorkbook(const std::string& file, const OutputRecord& record,
                              CommitNotes* notes = nullptr, const JournalOwner& owner = {});

  StoreOutcome StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                           CommitNotes& notes) override;
  Delivery FindDelivery(const OutputRecord& record, const QueuedEntry& entry,
                        const std::optional<std::string>& note) override;

  // The group in one in-place append under one journal, where the format
  // has one, else in one full rewrite (its note "G last after before"
  // covers every row the rename stored). No note for the in-place append:
  // the journal stays beside the file and tells after a crash whether the
  // group stands, also when another program settled it and wrote its own
  // over it (which carries the group's settlement on); the queue's delivery
  // may then wait for its next flush (GroupOutcome::markMayWait), as long as
  // it is on the disk before the next call.
  GroupOutcome StoreQueuedGroup(const std::vector<QueuedItem>& group, CommitNotes& notes) override;
  void Delivered() override;
  GroupDelivery FindGroupDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                  const std::optional<std::string>& note) override;
  ~WorkbookStore() override;

 private:
  // The appends of AppendRecordToWorkbook and StoreQueuedGroup.
  AppendResult AppendRecords(const std::string& file,
                             const std::vector<const OutputRecord*>& records, CommitNotes* notes,
                             const AppendOptions& options);
  // FindGroupDelivery of a head without a note: what the journal tells.
  GroupDelivery FromJournal(const QueuedEntry& entry);
  // The journal beside the workbook settled (the target's path set); false
  // when it cannot be done now.
  bool SettleJournalBeside(std::filesystem::path& target, JournalSettlement& settled);
  // Lines of a store never throw: a log that cannot be written must not
  // cost the record.
  void Log(const std::string& text) const { SwitchedLog(log_, settings_.logOn).Write(text); }

  FileSystem& files_;
  const Settings& settings_;
  LogSink& log_;
  const Clock& clock_;
  AppendOptions options_;
  // The file this store's last append went through to: nothing of its
  // own can be left beside it.
  std::string cleanFile_;
};

}  // namespace quorin
