// Power cuts at every change of the service's append path: records handed
// to the queue, the store worker storing them into each workbook format (or
// a store that keeps its mark beside the data, as a database does), the
// queue's first start in a fresh folder and its restart with records
// waiting. After every disk a power cut may leave, the queue is opened
// again and drained: every record the queue had answered is stored exactly
// once, in order, and an independent reader opens every workbook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/workbook_store.h"
#include "record_queue.h"
#include "store_worker.h"
#include "support/captured_log.h"
#include "support/fault_file_system.h"
#include "support/numbered_record.h"
#include "support/power_cut.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::CapturedLog;
using test::FaultFileSystem;
using test::NativeFiles;
using test::TestFolder;

const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

OutputRecord Weighing(int n) {
  return test::NumberedRecord(n);
}

// A store that keeps its mark beside the data, as a database does in one
// transaction: each record is one line "<queue> <entry> <value>" of a
// ledger file, flushed (and on its creation its folder too) before the
// store reports it stored. A torn last line is cut before the next one.
class LedgerStore final : public RecordStore {
 public:
  LedgerStore(FileSystem& files, std::filesystem::path file)
      : files_(files), file_(std::move(file)) {}

  bool StoreRecord(const OutputRecord&) override { return false; }

  StoreOutcome StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                           CommitNotes&) override {
    const bool fresh = !files_.Exists(file_);
    if (!fresh) {
      const std::string text = ReadWholeFile(files_, file_);
      const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
      if (whole != text.size()) {
        const auto patch = files_.OpenExisting(file_);
        patch->Truncate(whole);
        patch->Sync();
      }
    }
    const auto out = files_.OpenWritable(file_, WriteMode::Append);
    out->Append(entry.queueId + " " + std::to_string(entry.number) + " " +
                record.field[1].valueText + "\n");
    out->Sync();
    out->Close();
    if (fresh) {
      files_.SyncFolder(FolderOf(file_));
    }
    return StoreOutcome::Stored;
  }

  Delivery FindDelivery(const OutputRecord&, const QueuedEntry& entry,
                        const std::optional<std::string>&) override {
    const std::string mark = entry.queueId + " " + std::to_string(entry.number) + " ";
    for (const auto& line : Lines()) {
      if (line.starts_with(mark)) {
        return Delivery::Stored;
      }
    }
    return Delivery::NotStored;
  }

  // The values of the whole lines, in order.
  std::vector<std::int64_t> Values() {
    std::vector<std::int64_t> values;
    for (const auto& line : Lines()) {
      values.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    }
    return values;
  }

 private:
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    if (!files_.Exists(file_)) {
      return lines;
    }
    const std::string text = ReadWholeFile(files_, file_);
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         at = end + 1, end = text.find('\n', at)) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  FileSystem& files_;
  std::filesystem::path file_;
};

StoreRetryTiming Quick() {
  StoreRetryTiming timing;
  timing.first = std::chrono::milliseconds(5);
  timing.longest = std::chrono::milliseconds(20);
  return timing;
}

// XlsxRanges: an .xlsx made by openpyxl with a table and a defined name
// over column A, which every record grows (their parts follow the sheet).
enum class Target { Ledger, Xlsx, XlsxRanges, Ods, Xls, Text };

struct StoreCase {
  const char* name;
  Target target;
  int waitingBefore;  // records queued (not stored) by an earlier run
  bool waitEach;      // each record stored before the next one comes
  int group = 1;      // records handed to the queue together (one flush: AddAll)
  // Another program (the editor, on the same core) appends a row of its
  // own after the power cut and before the restart: it settles whatever
  // journal it finds and writes its own over it.
  bool otherAppends = false;
};

// The other program's rows: one in the file before the run (so that the
// service's every append is the in-place one, which its journal tells),
// one after the power cut.
constexpr int kForeignBefore = 98;
constexpr int kForeignRow = 99;

// Appends the other program's row `n` to `file`; false when it cannot.
bool OtherProgramAppends(const std::filesystem::path& file, int n) {
  const FixedClock clock(kAt);
  CapturedLog log;
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = file.string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  WorkbookStore editor(NativeFiles(), settings, log, clock);
  return editor.AppendRecordToWorkbook(settings.workbookPath, Weighing(n));
}

std::filesystem::path StoreFile(const std::filesystem::path& root, Target target) {
  switch (target) {
    case Target::Ledger:
      return root / "zapisi.txt";
    case Target::Xlsx:
    case Target::XlsxRanges:
      return root / "tehtanja.xlsx";
    case Target::Ods:
      return root / "tehtanja.ods";
    case Target::Xls:
      return root / "tehtanja.xls";
    case Target::Text:
      break;
  }
  return root / "tehtanja.csv";
}

const char* ReaderKind(Target target) {
  switch (target) {
    case Target::Xlsx:
      return "xlsx";
    case Target::XlsxRanges:
      return "xlsx-ranges";
    case Target::Ods:
      return "ods";
    case Target::Xls:
      return "xls";
    case Target::Ledger:
    case Target::Text:
      break;
  }
  return "csv";
}

// The store of the case on `files`; `settings` must outlive it.
std::unique_ptr<RecordStore> MakeStore(Target target, FileSystem& files,
                                       const std::filesystem::path& root, Settings& settings,
                                       LogSink& log, const Clock& clock) {
  if (target == Target::Ledger) {
    return std::make_unique<LedgerStore>(files, StoreFile(root, target));
  }
  settings.target = "datoteka";
  settings.workbookPath = StoreFile(root, target).string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  AppendOptions options;
  options.retryWait = std::chrono::milliseconds(1);
  return std::make_unique<WorkbookStore>(files, settings, log, clock, options);
}

// The service's path: the decoder adds each record to the queue (answered
// once Add returns), the worker stores the head and marks it delivered.
void RunService(FileSystem& files, const std::filesystem::path& root, Target target, int first,
                int last, std::atomic<std::int64_t>& answered, bool waitEach, int group) {
  const FixedClock clock(kAt);
  CapturedLog log;
  RecordQueue queue(files, root / "vrsta", clock);
  Settings settings;
  const auto store = MakeStore(target, files, root, settings, log, clock);
  std::atomic<bool> writing{false};
  StoreWorker worker(queue, *store, log, false, clock, writing, Quick());
  worker.Start();
  for (int n = first; n <= last; n += group) {
    // A group (a serial tick's lines) is answered once AddAll returns.
    const int end = std::min(n + group - 1, last);
    std::vector<OutputRecord> records;
    for (int k = n; k <= end; ++k) {
      records.push_back(Weighing(k));
    }
    std::vector<RecordQueue::Addition> additions(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      additions[i].record = &records[i];
      additions[i].queuedAt = kAt;
    }
    queue.AddAll(additions);
    for (const auto& addition : additions) {
      ASSERT_EQ(addition.result, RecordQueue::AddResult::Added) << addition.why;
    }
    answered = end;
    worker.RecordAdded();
    // Both orders: the next record while the head is stored, and after it.
    if (waitEach || n % 2 == 0) {
      ASSERT_TRUE(worker.WaitSettled(std::chrono::seconds(10)));
    }
  }
  ASSERT_TRUE(worker.WaitSettled(std::chrono::seconds(10)));
  worker.Stop();
}

// The restart: open the queue on the disk left behind and drain it. Empty
// when it drains; the fault otherwise.
std::string Restart(const std::filesystem::path& root, Target target) {
  const FixedClock clock(kAt);
  CapturedLog log;
  try {
    RecordQueue queue(NativeFiles(), root / "vrsta", clock);
    Settings settings;
    const auto store = MakeStore(target, NativeFiles(), root, settings, log, clock);
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, *store, log, false, clock, writing, Quick());
    worker.Start();
    const bool drained = worker.WaitSettled(std::chrono::seconds(10));
    worker.Stop();
    if (!drained) {
      std::string lines;
      for (const auto& line : log.Texts()) {
        lines += " | " + line;
      }
      return "vrsta se ne izprazni: " + std::to_string(queue.Size()) + lines;
    }
  } catch (const std::exception& e) {
    return std::string("ponovni zagon ne uspe: ") + e.what();
  }
  return {};
}

// A workbook after a restart, read later by the independent reader.
struct Kept {
  std::filesystem::path copy;
  std::int64_t answered;
  std::string what;
};

class ServicePowerCut : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ServicePowerCut, EveryAnsweredRecordIsStoredOnceInOrder) {
  const StoreCase& c = GetParam();
  TestFolder folder;
  const auto root = folder / "servis";
  const auto kept = folder / "po-zagonu";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(kept);
  constexpr int kRecords = 4;
  if (c.waitingBefore > 0) {
    // An earlier run answered these and stopped before storing them.
    const FixedClock clock(kAt);
    RecordQueue queue(NativeFiles(), root / "vrsta", clock);
    for (int n = 1; n <= c.waitingBefore; ++n) {
      std::string why;
      ASSERT_EQ(queue.Add(Weighing(n), kAt, why), RecordQueue::AddResult::Added) << why;
    }
  }
  const int first = c.waitingBefore + 1;
  const int last = c.waitingBefore + kRecords;
  const auto file = StoreFile(root, c.target);
  if (c.target == Target::XlsxRanges) {
    test::Python(folder,
                 "import sys, openpyxl\n"
                 "from openpyxl.worksheet.table import Table\n"
                 "from openpyxl.workbook.defined_name import DefinedName\n"
                 "wb = openpyxl.Workbook()\n"
                 "wb.active.title = 'meritve'\n"
                 "wb.active.append(['n'])\n"
                 "wb.active.add_table(Table(displayName='Tehtanja', ref='A1:A1'))\n"
                 "wb.defined_names.append(DefinedName('teze', attr_text='meritve!$A$1:$A$1'))\n"
                 "wb.save(sys.argv[1])\n",
                 file);
  }
  if (c.otherAppends) {
    ASSERT_TRUE(OtherProgramAppends(file, kForeignBefore));
  }
  std::vector<Kept> workbooks;
  const auto figures = test::RunPowerCutCheck(
      c.name, root,
      [&](FaultFileSystem& files, std::atomic<std::int64_t>& answered) {
        answered = c.waitingBefore;
        RunService(files, root, c.target, first, last, answered, c.waitEach, c.group);
      },
      [&](std::int64_t answered, const std::string& disk) {
        // A record answered before the run was answered at every cut point.
        answered = std::max<std::int64_t>(answered, c.waitingBefore);
        if (c.otherAppends && !OtherProgramAppends(file, kForeignRow)) {
          return std::string("drug program ne doda vrstice");
        }
        const std::string wrong = Restart(root, c.target);
        if (!wrong.empty()) {
          return wrong;
        }
        if (c.target == Target::Ledger) {
          LedgerStore ledger(NativeFiles(), file);
          return test::ExactlyOnceInOrder(ledger.Values(), answered, last);
        }
        if (!std::filesystem::exists(file)) {
          return answered == 0 ? std::string() : "zvezka ni";
        }
        const auto copy = kept / (std::to_string(workbooks.size()) + file.extension().string());
        std::filesystem::copy_file(file, copy);
        workbooks.push_back({copy, answered, disk});
        return std::string();
      });
  EXPECT_EQ(figures.failures, 0u);
  EXPECT_GT(figures.states, figures.cutPoints);
  if (workbooks.empty()) {
    return;
  }
  // One run of the independent reader over every workbook left.
  std::string command =
      "/usr/bin/python3 " +
      test::ShellQuote(std::string(QUORIN_SOURCE_DIR) + "/tests/support/column_a.py") + " " +
      ReaderKind(c.target);
  for (const Kept& k : workbooks) {
    command += " " + test::ShellQuote(k.copy.string());
  }
  const auto read = test::RunCommand(command);
  ASSERT_EQ(read.status, 0) << read.output;
  std::istringstream lines(read.output);
  std::size_t checked = 0, wrong = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    const auto second = line.find('\t', tab + 1);
    ASSERT_NE(second, std::string::npos) << line;
    const std::filesystem::path path = line.substr(0, tab);
    const auto it = std::find_if(workbooks.begin(), workbooks.end(),
                                 [&](const Kept& k) { return k.copy == path; });
    ASSERT_NE(it, workbooks.end()) << line;
    ++checked;
    std::string fault;
    if (line.substr(tab + 1, second - tab - 1) != "ok") {
      fault = "bralnik zavrne zvezek: " + line.substr(second + 1);
    } else {
      std::vector<std::int64_t> values;
      std::istringstream list(line.substr(second + 1));
      std::int64_t before = 0, after = 0;
      for (std::string value; std::getline(list, value, ',');) {
        const std::int64_t n = std::stoll(value);
        // The other program's rows have places of their own.
        if (c.otherAppends && (n == kForeignBefore || n == kForeignRow)) {
          ++(n == kForeignBefore ? before : after);
        } else {
          values.push_back(n);
        }
      }
      fault = test::ExactlyOnceInOrder(values, it->answered, last);
      if (fault.empty() && c.otherAppends && (before != 1 || after != 1)) {
        fault = "vrstici drugega programa " + std::to_string(before) + "- in " +
                std::to_string(after) + "-krat";
      }
    }
    if (!fault.empty() && ++wrong <= 5) {
      ADD_FAILURE() << c.name << ": disk " << it->what << ": " << fault;
    }
  }
  EXPECT_EQ(checked, workbooks.size());
  EXPECT_EQ(wrong, 0u);
  std::cout << "[ power cut ] " << c.name << ": " << checked << " workbooks read by "
            << ReaderKind(c.target) << ", " << wrong << " wrong\n";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ServicePowerCut,
    ::testing::Values(StoreCase{"queue_first_start", Target::Ledger, 0, false},
                      StoreCase{"queue_first_start_each", Target::Ledger, 0, true},
                      StoreCase{"queue_restart_with_waiting", Target::Ledger, 3, false},
                      StoreCase{"queue_grouped_adds", Target::Ledger, 0, false, 3},
                      StoreCase{"queue_grouped_adds_with_waiting", Target::Ledger, 2, false, 2},
                      StoreCase{"text_grouped_adds", Target::Text, 0, false, 2},
                      StoreCase{"xlsx", Target::Xlsx, 0, false},
                      StoreCase{"xlsx_ranges", Target::XlsxRanges, 0, false},
                      StoreCase{"ods", Target::Ods, 0, false},
                      StoreCase{"xls", Target::Xls, 0, false},
                      StoreCase{"text", Target::Text, 0, false},
                      // Records waiting at the start go to the store as a
                      // group: one append for them all (a new file is
                      // created with them; an .xls takes them in one
                      // rewrite).
                      StoreCase{"xlsx_group", Target::Xlsx, 3, false, 2},
                      StoreCase{"ods_group", Target::Ods, 3, false, 2},
                      StoreCase{"xls_group", Target::Xls, 3, false, 2},
                      StoreCase{"text_group", Target::Text, 3, false, 2},
                      // A file made elsewhere: its first append, of the
                      // waiting group, is the full rewrite.
                      StoreCase{"xlsx_ranges_group", Target::XlsxRanges, 3, false, 2},
                      // The journal the service leaves tells its restart
                      // what stands also after another program settled it
                      // and wrote its own over it.
                      StoreCase{"xlsx_other_program", Target::Xlsx, 0, false, 1, true},
                      StoreCase{"ods_group_other_program", Target::Ods, 3, false, 2, true},
                      StoreCase{"text_other_program", Target::Text, 0, true, 1, true},
                      StoreCase{"text_group_other_program", Target::Text, 3, false, 2, true}),
    [](const ::testing::TestParamInfo<StoreCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
