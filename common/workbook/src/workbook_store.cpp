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

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "G last after before": a group's full rewrite through entry `last`; its
// one rename stored every row or none, as the "R after before" of a
// single row tells.
struct GroupRewriteNote {
  std::uint64_t last = 0;
  std::string note;  // "R after before"
};
std::optional<GroupRewriteNote> GroupRewrite(std::string_view note) {
  if (!note.starts_with("G ")) {
    return std::nullopt;
  }
  const std::size_t gap = note.find(' ', 2);
  GroupRewriteNote parsed;
  const auto end = note.data() + std::min(gap, note.size());
  const auto read = std::from_chars(note.data() + 2, end, parsed.last);
  if (gap == std::string_view::npos || read.ec != std::errc() || read.ptr != end) {
    return std::nullopt;
  }
  parsed.note = "R " + std::string(note.substr(gap + 1));
  return parsed;
}

}  // namespace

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

// The journal beside the workbook, if any, settled under the file's lock
// as the next append would, and its settlement logged. False when that
// cannot be done now: the question is asked again later.
bool WorkbookStore::SettleJournalBeside(std::filesystem::path& target, JournalSettlement& settled) {
  try {
    target = WriteTarget(PathFromText(settings_.workbookPath));
    if (files_.Exists(JournalPathOf(target))) {
      const auto lock = files_.Lock(LockFileFor(target), options_.lockTimeout, target);
      settled = RecoverFromJournal(files_, target);
    }
  } catch (const std::exception&) {
    return false;
  }
  if (const auto line = SettlementLine(settled, PathFromText(settings_.workbookPath), target)) {
    Log(*line);
  }
  return true;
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
Delivery WorkbookStore::FindDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                     const std::optional<std::string>& note) {
  if (!note) {
    return Delivery::NotStored;
  }
  if (const auto rewrite = GroupRewrite(*note)) {
    return FindDelivery(record, entry, rewrite->note);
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
  if (!SettleJournalBeside(target, settled)) {
    return Delivery::TryLater;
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
  AppendOptions looking = options;
  looking.removeLeftovers = options.removeLeftovers && file != cleanFile_;
  AppendResult result =
      AppendRow(files_, PathFromText(file), *format, MakeHeaderRow(kinds, names), events, looking);
  // A failed append may leave its scratch files; the next one looks.
  cleanFile_ = result.status == AppendStatus::Stored ? file : std::string();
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
  return AppendRecords(file, {&record}, notes, WithOwner(options_, owner)).status ==
         AppendStatus::Stored;
}

WorkbookStore::~WorkbookStore() = default;

GroupOutcome WorkbookStore::StoreQueuedGroup(const std::vector<QueuedItem>& group,
                                             CommitNotes& notes) {
  std::vector<const OutputRecord*> records;
  records.reserve(group.size());
  for (const QueuedItem& item : group) {
    records.push_back(item.record);
  }
  AppendOptions options =
      WithOwner(options_, JournalOwner{group.front().entry.queueId, group.back().entry.number});
  options.ownerFirst = group.front().entry.number;
  for (const QueuedItem& item : group) {
    options.rowEntries.push_back(item.entry.number);
  }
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
  GroupOutcome outcome{std::min(stored, group.size()), StoreOutcome::Failed};
  outcome.markMayWait = result.journalled;
  return outcome;
}

void WorkbookStore::Delivered() {}

GroupDelivery WorkbookStore::FindGroupDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                               const std::optional<std::string>& note) {
  if (!note) {
    return FromJournal(entry);
  }
  if (const auto rewrite = GroupRewrite(*note)) {
    // What may have stored the group may have stored all of it.
    const Delivery found = FindDelivery(record, entry, rewrite->note);
    const bool covers = found == Delivery::Stored || found == Delivery::Unknown;
    return {found, covers ? std::max(rewrite->last, entry.number) : entry.number};
  }
  if (note->size() < 2 || (*note)[0] != 'K' || (*note)[1] != ' ') {
    return {FindDelivery(record, entry, note), entry.number};
  }
  // "K last before" (left by releases whose journal did not tell alone): a
  // group's in-place append through entry `last`, its journal kept until
  // the queue's delivery; no after state is noted.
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
  if (!SettleJournalBeside(target, settled)) {
    return {Delivery::TryLater, entry.number};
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

// No note: the head was never tried, or tried in place under a journal
// that tells alone. The journal beside the file tells when it is one of
// this queue's from the head on; else the settlement it carries of this
// queue (another program wrote its journal over the group's). One of this
// queue before the head, or none, means that the head's journal never
// reached the disk, so the file was not touched for it.
GroupDelivery WorkbookStore::FromJournal(const QueuedEntry& entry) {
  std::filesystem::path target;
  JournalSettlement settled;
  if (!SettleJournalBeside(target, settled)) {
    return {Delivery::TryLater, entry.number};
  }
  const GroupDelivery none{Delivery::NotStored, entry.number};
  const auto judge = [&](JournalRecovery outcome, bool whole,
                         std::uint64_t through) -> GroupDelivery {
    switch (outcome) {
      case JournalRecovery::Kept:
        return {Delivery::Stored, through};
      case JournalRecovery::RolledBack:
      case JournalRecovery::Discarded:
        return none;
      case JournalRecovery::SetAside:
        return {whole ? Delivery::Stored : Delivery::Unknown, through};
      case JournalRecovery::None:
        break;
    }
    return {Delivery::Unknown, through};  // carried before it was settled
  };
  if (settled.owner && settled.owner->queueId == entry.queueId) {
    return settled.owner->number >= entry.number
               ? judge(settled.outcome, settled.changeWhole, settled.owner->number)
               : none;
  }
  for (const CarriedSettlement& carried : settled.carried) {
    if (carried.owner.queueId == entry.queueId) {
      return carried.owner.number >= entry.number
                 ? judge(carried.outcome, carried.changeWhole, carried.owner.number)
                 : none;
    }
  }
  // This queue's may have been dropped from a long line of other queues'.
  return settled.carriedOverflow ? GroupDelivery{Delivery::Unknown, entry.number} : none;
}

}  // namespace quorin
