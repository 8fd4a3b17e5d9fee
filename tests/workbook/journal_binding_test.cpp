// The journal of an in-place append belongs to one file in one state and
// to one queue entry. A program killed during the append leaves it beside
// the file; when another program saves the file before the next record (a
// user opens it in LibreOffice and saves it, a script rewrites it, a line is
// appended by hand), the journal is set aside and the file left as that
// program saved it: nothing of it is rolled back, every reader opens it,
// and the next record is added once. And a journal that another entry left
// (its removal lost) never answers for the entry after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/output_record.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::NativeFiles;
using test::ReadWholeFile;
using test::TestFolder;

constexpr std::string_view kQueue = "q1";

// The queue's note as the disk keeps it: what the last Note wrote.
class KeptNote final : public CommitNotes {
 public:
  void Note(std::string_view note) override { note_ = std::string(note); }
  std::optional<std::string> note_;
};

class KeptLog final : public LogSink {
 public:
  void WriteLog(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Weighing n: its number in A, its tag "t<n>" in B.
OutputRecord Weighing(const Settings& settings, const Clock& clock, int n) {
  OutputRecord record;
  ConfigureRecord(record, settings);
  PrepareRecord(record, clock, SwitchedLog());
  StoreSlotValue(record, 1, std::to_string(n), SwitchedLog());
  StoreSlotValue(record, 2, "t" + std::to_string(n), SwitchedLog());
  return record;
}

std::multiset<std::string> TagsOf(const std::string& extension, const std::filesystem::path& file) {
  return test::Tags(extension.substr(1), file);
}

// LibreOffice headless converts `file` into a folder of its own; the
// conversion then takes the file's place.
std::filesystem::path LibreOfficeResave(const TestFolder& folder,
                                        const std::filesystem::path& file) {
  const auto out = folder / "lo-resave";
  std::filesystem::create_directories(out);
  const std::string to = file.extension().string().substr(1);
  const auto result =
      test::RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                       " --headless --convert-to " + to + " --outdir " +
                       test::ShellQuote(out.string()) + " " + test::ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return out / file.filename();
}

// The rows LibreOffice reads from `file`, as `;`-separated text (a text
// file read as such).
std::vector<std::string> LibreOfficeRows(const TestFolder& folder,
                                         const std::filesystem::path& file) {
  if (file.extension() != ".csv") {
    return test::LibreOfficeCsv(folder, file);
  }
  const auto out = folder / "lo-rows";
  std::filesystem::create_directories(out);
  const auto result =
      test::RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                       " --headless --infilter=CSV:59,34,76,1 --convert-to 'csv:Text - txt - csv "
                       "(StarCalc):59,34,76,1'"
                       " --outdir " +
                       test::ShellQuote(out.string()) + " " + test::ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return test::Lines(ReadWholeFile(out / file.filename()));
}

struct Resave {
  const char* name;
  const char* extension;
  // The program adds after the row of the killed append and leaves it as
  // it was (so the row can be seen whole); the others save the workbook
  // anew, and whether they kept the row cannot be told from the journal.
  bool appendsAfter;
  // Saves the file as another program would, with the journal beside it.
  std::function<void(const TestFolder&, const std::filesystem::path&)> save;
};

const Resave kResaves[] = {
    // openpyxl and odfpy write the new content into the old file (it keeps
    // its identity): only its bytes tell that it is another program's.
    {"openpyxl", ".xlsx", false,
     [](const TestFolder& folder, const std::filesystem::path& file) {
       test::Python(folder,
                    "import sys, openpyxl\nb = openpyxl.load_workbook(sys.argv[1])\n"
                    "b.active.append([99, 'tuj'])\nb.save(sys.argv[1])\n",
                    file);
     }},
    {"LibreOffice copied over", ".xlsx", false,
     [](const TestFolder& folder, const std::filesystem::path& file) {
       std::filesystem::copy_file(LibreOfficeResave(folder, file), file,
                                  std::filesystem::copy_options::overwrite_existing);
     }},
    {"odfpy", ".ods", false,
     [](const TestFolder& folder, const std::filesystem::path& file) {
       test::Python(folder,
                    "import sys\nfrom odf.opendocument import load\n"
                    "d = load(sys.argv[1])\nd.save(sys.argv[1])\n",
                    file);
     }},
    {"LibreOffice renamed over", ".ods", false,
     [](const TestFolder& folder, const std::filesystem::path& file) {
       std::filesystem::rename(LibreOfficeResave(folder, file), file);
     }},
    {"a line appended", ".csv", true,
     [](const TestFolder&, const std::filesystem::path& file) {
       test::WriteWholeFile(file, ReadWholeFile(file) + "99;\"tuj\"\r\n");
     }},
};

class ForeignSaveAfterKill : public ::testing::TestWithParam<Resave> {};

// Killed right before the file changes (the journal whole on the disk) and
// right before the journal goes (the file whole with the row): the other
// program saves what it found. The head's own journal is set aside with a
// line in the log; the entry counts as stored when its change is still
// whole in the file, and cannot be told otherwise (the operator gets it,
// never a second copy); the next record lands once in the other program's
// file, which every reader opens.
TEST_P(ForeignSaveAfterKill, JournalIsSetAsideAndTheNextRecordStoredOnce) {
  const Resave& c = GetParam();
  const struct {
    const char* name;
    bool whole;  // killed after the file was flushed with the row
  } kills[] = {{"before the file changes", false}, {"before the journal is settled", true}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(std::string(c.name) + ", killed " + kill.name);
    TestFolder folder;
    const auto file = folder / (std::string("tehtanja") + c.extension);
    Settings settings =
        test::MakeSettings(file, test::Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}});
    const FixedClock clock({2024, 3, 5, 14, 7, 9});
    KeptLog log;
    WorkbookStore store(NativeFiles(), settings, log, clock);
    for (int n = 1; n <= 2; ++n) {
      KeptNote note;
      ASSERT_EQ(store.StoreQueued(Weighing(settings, clock, n),
                                  {std::string(kQueue), static_cast<std::uint64_t>(n)}, note),
                StoreOutcome::Stored);
    }

    // Where the append of weighing 3 starts its calls: the journal's write
    // (over weighing 2's) and flush, then the file's writes and flush, and
    // last the journal's settlement.
    std::vector<std::uint64_t> starts;
    const std::string before = ReadWholeFile(file);
    {
      FaultFileSystem counting;
      WorkbookStore countingStore(counting, settings, log, clock);
      KeptNote note;
      ASSERT_EQ(
          countingStore.StoreQueued(Weighing(settings, clock, 3), {std::string(kQueue), 3}, note),
          StoreOutcome::Stored);
      starts = counting.Starts();
      test::WriteWholeFile(file, before);
    }
    ASSERT_GE(starts.size(), 5u);
    FaultFileSystem dying;
    dying.SetStepLimit(kill.whole ? starts.back() : starts[2]);
    AppendOptions options;
    options.attempts = 1;
    WorkbookStore killed(dying, settings, log, clock, options);
    KeptNote left;
    ASSERT_NE(killed.StoreQueued(Weighing(settings, clock, 3), {std::string(kQueue), 3}, left),
              StoreOutcome::Stored);
    ASSERT_TRUE(std::filesystem::exists(JournalPathOf(file)));
    const std::string journal = ReadWholeFile(JournalPathOf(file));
    EXPECT_EQ(ReadWholeFile(file) == before, !kill.whole);

    c.save(folder, file);
    const std::string saved = ReadWholeFile(file);
    const auto savedTags = TagsOf(c.extension, file);
    EXPECT_EQ(savedTags.count("t3"), kill.whole ? 1u : 0u);

    // The restart asks about the head, weighing 3, with the note it left.
    log.lines.clear();
    WorkbookStore restarted(NativeFiles(), settings, log, clock);
    EXPECT_EQ(
        restarted.FindDelivery(Weighing(settings, clock, 3), {std::string(kQueue), 3}, left.note_),
        kill.whole && c.appendsAfter ? Delivery::Stored : Delivery::Unknown)
        << left.note_.value_or("no note");
    const auto aside = std::filesystem::path(JournalPathOf(file).string() + ".odlozen-1");
    EXPECT_EQ(
        log.lines,
        (std::vector<std::string>{"Datoteko je medtem spremenil drug program, dnevnik sprememb "
                                  "odložen: " +
                                  aside.string()}));
    EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(ReadWholeFile(aside), journal);
    EXPECT_EQ(ReadWholeFile(file), saved);  // nothing of it rolled back

    KeptNote next;
    ASSERT_EQ(restarted.StoreQueued(Weighing(settings, clock, 4), {std::string(kQueue), 4}, next),
              StoreOutcome::Stored);
    auto expected = savedTags;
    expected.insert("t4");
    EXPECT_EQ(TagsOf(c.extension, file), expected);
    const auto rows = LibreOfficeRows(folder, file);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "4;\"t4\""), 1) << test::Joined(rows);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "3;\"t3\""), kill.whole ? 1 : 0)
        << test::Joined(rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ForeignSaveAfterKill, ::testing::ValuesIn(kResaves),
                         [](const ::testing::TestParamInfo<Resave>& param) {
                           std::string name;
                           for (const char ch : std::string(param.param.extension).substr(1) + "_" +
                                                    param.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Files of the machine, except that the removal of a journal is lost (as a
// power cut loses an unlink not yet flushed) and, when asked, a new journal
// never reaches the disk (the cut came right after the queue's note).
class LosingFiles final : public test::ForwardingFileSystem {
 public:
  explicit LosingFiles(bool noNewJournal)
      : ForwardingFileSystem(NativeFiles()), noNewJournal_(noNewJournal) {}
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    if (noNewJournal_ && IsJournal(file)) {
      throw test::SimulatedCrash();
    }
    return ForwardingFileSystem::Create(file);
  }
  // The journal is written over the one before it: that write is lost.
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    auto opened = ForwardingFileSystem::OpenExisting(file);
    if (noNewJournal_ && IsJournal(file)) {
      return std::make_unique<Unwritten>(std::move(opened));
    }
    return opened;
  }
  void Remove(const std::filesystem::path& file) override {
    if (!IsJournal(file)) {
      ForwardingFileSystem::Remove(file);
    }
  }

 private:
  static bool IsJournal(const std::filesystem::path& file) {
    return file.extension() == ".journal";
  }
  class Unwritten final : public PatchFile {
   public:
    explicit Unwritten(std::unique_ptr<PatchFile> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() override { return inner_->Size(); }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      return inner_->ReadAt(offset, data, size);
    }
    FileIdentity Identity() override { return inner_->Identity(); }
    void WriteAt(std::uint64_t, std::string_view) override { throw test::SimulatedCrash(); }
    void Truncate(std::uint64_t) override { throw test::SimulatedCrash(); }
    void Sync() override { throw test::SimulatedCrash(); }

   private:
    std::unique_ptr<PatchFile> inner_;
  };
  bool noNewJournal_;
};

// Entry 2's journal stays (its removal lost); entry 3 notes its append and
// then the power goes before its own journal is on the disk. Asked about
// entry 3, the store must not take entry 2's journal, found whole, for
// entry 3's: entry 3 is not stored, and is stored once when tried again.
TEST(StaleJournalTest, AJournalOfAnEarlierEntryDoesNotAnswerForTheHead) {
  for (const char* extension : {".xlsx", ".ods", ".csv"}) {
    SCOPED_TRACE(extension);
    TestFolder folder;
    const auto file = folder / (std::string("tehtanja") + extension);
    Settings settings =
        test::MakeSettings(file, test::Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}});
    const FixedClock clock({2024, 3, 5, 14, 7, 9});
    KeptLog log;
    {
      WorkbookStore store(NativeFiles(), settings, log, clock);
      KeptNote note;
      ASSERT_EQ(store.StoreQueued(Weighing(settings, clock, 1), {std::string(kQueue), 1}, note),
                StoreOutcome::Stored);
    }
    {
      LosingFiles lost(false);
      WorkbookStore store(lost, settings, log, clock);
      KeptNote note;
      ASSERT_EQ(store.StoreQueued(Weighing(settings, clock, 2), {std::string(kQueue), 2}, note),
                StoreOutcome::Stored);
      ASSERT_TRUE(std::filesystem::exists(JournalPathOf(file)));
    }
    KeptNote third;
    {
      LosingFiles cut(true);
      AppendOptions options;
      options.attempts = 1;
      WorkbookStore store(cut, settings, log, clock, options);
      ASSERT_EQ(store.StoreQueued(Weighing(settings, clock, 3), {std::string(kQueue), 3}, third),
                StoreOutcome::Failed);
      ASSERT_TRUE(third.note_);
      ASSERT_EQ(third.note_->substr(0, 4), "J - ") << *third.note_;
    }
    ASSERT_TRUE(std::filesystem::exists(JournalPathOf(file)));  // entry 2's

    WorkbookStore restarted(NativeFiles(), settings, log, clock);
    EXPECT_EQ(
        restarted.FindDelivery(Weighing(settings, clock, 3), {std::string(kQueue), 3}, third.note_),
        Delivery::NotStored);
    EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
    KeptNote again;
    ASSERT_EQ(restarted.StoreQueued(Weighing(settings, clock, 3), {std::string(kQueue), 3}, again),
              StoreOutcome::Stored);
    EXPECT_EQ(TagsOf(extension, file), (std::multiset<std::string>{"t1", "t2", "t3"}));
  }
}

}  // namespace
}  // namespace quorin
