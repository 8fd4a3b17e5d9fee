// The file-system layer: the machine's own files (any folder name, appends
// kept open, replace, locks) and its flushing rules, tried against the
// power-cut model of the fault-injecting layer: what a rule makes durable
// is on every disk a power cut may leave, and what it leaves out is not.
#include "quorin/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#ifndef _WIN32
#include <unistd.h>

#include "support/fault_file_system.h"
#endif

namespace quorin {
namespace {

using test::NativeFiles;
using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

// A folder name with letters outside ASCII: every path goes to the system
// whole (on Windows as UTF-16).
std::filesystem::path Unusual(const TestFolder& folder) {
  return folder.Path() / std::filesystem::path(u8"čistilna-Žalec ß");
}

TEST(NativeFileSystem, EveryOperationWorksInAFolderOfAnyName) {
  TestFolder folder;
  FileSystem& files = NativeFiles();
  const auto dir = Unusual(folder) / u8"vrsta";
  files.CreateFolder(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  const auto file = dir / u8"tehtanje-š.txt";
  {
    const auto out = files.OpenWritable(file, WriteMode::Append);
    out->Append("ena\n");
    out->Sync();
    out->Close();
  }
  {
    // Appends go after what is there; the handle stays open between them.
    const auto out = files.OpenWritable(file, WriteMode::Append);
    EXPECT_EQ(out->Size(), 4u);
    out->Append("dva\n");
    out->Append("tri\n");
    out->Sync();
    EXPECT_EQ(out->Size(), 12u);
  }
  EXPECT_EQ(ReadWholeFile(files, file), "ena\ndva\ntri\n");
  {
    const auto patch = files.OpenExisting(file);
    patch->WriteAt(4, "DVA");
    patch->Truncate(8);
    patch->Sync();
    EXPECT_EQ(patch->Read(0, 100), "ena\nDVA\n");
  }
  WriteFileDurably(files, file, "novo");
  EXPECT_EQ(ReadWholeFile(files, file), "novo");
  EXPECT_FALSE(files.Exists(dir / u8"tehtanje-š.txt.tmp"));
  {
    const auto lock = files.Lock(LockFileFor(file), std::chrono::milliseconds(0), file);
    // A second holder, also in this process, waits and gives up.
    EXPECT_THROW(files.Lock(LockFileFor(file), std::chrono::milliseconds(20), file), FileError);
  }
  EXPECT_NO_THROW(files.Lock(LockFileFor(file), std::chrono::milliseconds(0), file));
  EXPECT_TRUE(files.MayWrite(file));
  RemoveDurably(files, file);
  EXPECT_FALSE(files.Exists(file));
  EXPECT_NO_THROW(files.Remove(file));  // a missing file is no error
}

#if defined(__linux__)
// Who holds a lock, looked at without taking it: nobody, this process (any
// of its openings), another process; and free again once let go, also when
// the holder dies.
TEST(NativeFileSystem, TellsWhoHoldsALockWithoutTakingIt) {
  FileSystem& files = NativeFiles();
  TestFolder folder;
  const auto lockFile = folder / "vrsta.lock";
  const auto holder = [&] { return files.LockHolderOf(lockFile); };
  const long self = static_cast<long>(::getpid());

  EXPECT_EQ(holder().state, LockHolder::State::Free) << "no lock file";
  {
    const auto lock = files.Lock(lockFile, std::chrono::milliseconds(0));
    EXPECT_EQ(holder().state, LockHolder::State::Held);
    EXPECT_EQ(holder().processId, self);
    // A look takes nothing: the holder's own second try still fails, and
    // after many looks the lock is still this process's alone.
    EXPECT_THROW(files.Lock(lockFile, std::chrono::milliseconds(0)), FileError);
  }
  EXPECT_EQ(holder().state, LockHolder::State::Free) << "let go";
  {
    const test::LockHeldElsewhere other(lockFile);
    EXPECT_EQ(holder().state, LockHolder::State::Held);
    EXPECT_EQ(holder().processId, other.ProcessId());
    EXPECT_THROW(files.Lock(lockFile, std::chrono::milliseconds(0)), FileError);
  }
  EXPECT_EQ(holder().state, LockHolder::State::Free) << "its holder ended";
  // Another file's lock (a lock file beside it) is not this one's.
  const auto beside = files.Lock(folder / "drugo.lock", std::chrono::milliseconds(0));
  EXPECT_EQ(holder().state, LockHolder::State::Free);
  EXPECT_NO_THROW(files.Lock(lockFile, std::chrono::milliseconds(0)));
}
#endif

TEST(NativeFileSystem, FailuresCarryThePathAndTheSystemsText) {
  TestFolder folder;
  const auto missing = Unusual(folder) / "ni.txt";
  try {
    NativeFiles().OpenForReading(missing);
    FAIL() << "opened a missing file";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(PathText(missing)), std::string::npos) << e.what();
    EXPECT_FALSE(e.SystemText().empty());
    EXPECT_NE(std::string(e.what()).find(e.SystemText()), std::string::npos) << e.what();
  }
  EXPECT_THROW(NativeFiles().OpenWritable(missing, WriteMode::Truncate), FileError);
  // Where a file is in the way, no folder can be made.
  WriteWholeFile(folder / "datoteka", "x");
  EXPECT_THROW(NativeFiles().CreateFolder(folder / "datoteka" / "mapa"), FileError);
}

TEST(WriteFileDurablyTest, ReplacesTheWholeContentAndLeavesNoScratchFile) {
  TestFolder folder;
  const auto file = folder / "f.ini";
  WriteWholeFile(file, "old content that is longer");
  WriteFileDurably(NativeFiles(), file, "new");
  EXPECT_EQ(ReadWholeFile(file), "new");
  EXPECT_FALSE(std::filesystem::exists(folder / "f.ini.tmp"));
  EXPECT_THROW(WriteFileDurably(NativeFiles(), folder / "no" / "f.ini", "x"), FileError);
}

#ifndef _WIN32  // symbolic links need a privilege on Windows and do not exist under wine
TEST(WriteTargetTest, FollowsEveryLinkAndStopsAtALoop) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "a");
  WriteWholeFile(folder / "a" / "real.txt", "x");
  std::filesystem::create_symlink("real.txt", folder / "a" / "near");  // relative to its folder
  std::filesystem::create_symlink(folder / "a" / "near", folder / "far");
  EXPECT_EQ(WriteTarget(folder / "far"), folder / "a" / "real.txt");
  EXPECT_EQ(WriteTarget(folder / "a" / "real.txt"), folder / "a" / "real.txt");
  EXPECT_EQ(WriteTarget(folder / "missing"), folder / "missing");

  std::filesystem::create_symlink("loop2", folder / "loop1");
  std::filesystem::create_symlink("loop1", folder / "loop2");
  EXPECT_THROW(WriteTarget(folder / "loop1"), FileError);
}

using test::CutPoint;
using test::DiskState;
using test::FaultFileSystem;

// The disks a power cut may leave right now.
std::vector<DiskState> CutNow(FaultFileSystem& files) {
  std::mt19937 random(7);
  return test::PowerCutStates(files.Now(0), random, 16);
}

std::optional<std::string> Content(const DiskState& disk, const std::filesystem::path& name) {
  const auto found = disk.entries.find(name);
  if (found == disk.entries.end() || found->second.folder) {
    return std::nullopt;
  }
  return found->second.bytes;
}

struct RuleCase {
  const char* name;
  std::string before;  // content of "f" before the steps (none when empty)
  std::function<void(FileSystem&, const std::filesystem::path& root)> steps;
  // What "f" may be on a disk after the steps (nullopt: absent).
  std::vector<std::optional<std::string>> allowed;
  // Whether every allowed content appears on some disk (the model shows
  // what the rule left open).
  bool allSeen;
};

void WriteNew(FileSystem& files, const std::filesystem::path& file, const std::string& text,
              bool sync) {
  const auto out = files.OpenWritable(file, WriteMode::Truncate);
  out->Append(text);
  if (sync) {
    out->Sync();
  }
  out->Close();
}

class FlushRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FlushRules, APowerCutLeavesOnlyWhatTheRulesAllow) {
  const RuleCase& c = GetParam();
  TestFolder folder;
  const auto root = folder / "disk";
  std::filesystem::create_directory(root);
  if (!c.before.empty()) {
    WriteWholeFile(root / "f", c.before);
  }
  FaultFileSystem files(root);
  c.steps(files, root);
  std::vector<bool> seen(c.allowed.size(), false);
  for (const DiskState& disk : CutNow(files)) {
    const auto content = Content(disk, "f");
    const auto it = std::find(c.allowed.begin(), c.allowed.end(), content);
    ASSERT_NE(it, c.allowed.end())
        << disk.description << ": f = " << (content ? "\"" + content->substr(0, 40) + "\"" : "ni");
    seen[static_cast<std::size_t>(it - c.allowed.begin())] = true;
  }
  if (c.allSeen) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i]) << "no disk shows allowed state " << i;
    }
  }
}

const std::string kLong(1500, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, FlushRules,
    ::testing::Values(
        // A new file counts once its folder is flushed.
        RuleCase{"created_with_folder_flush",
                 "",
                 [](FileSystem& f, const std::filesystem::path& r) {
                   WriteNew(f, r / "f", "data", true);
                   f.SyncFolder(r);
                 },
                 {std::string("data")},
                 true},
        RuleCase{"created_without_folder_flush",
                 "",
                 [](FileSystem& f, const std::filesystem::path& r) {
                   WriteNew(f, r / "f", "data", true);
                 },
                 {std::nullopt, std::string("data")},
                 true},
        // A removal counts once its folder is flushed.
        RuleCase{"removed_with_folder_flush",
                 "old",
                 [](FileSystem& f, const std::filesystem::path& r) { RemoveDurably(f, r / "f"); },
                 {std::nullopt},
                 true},
        RuleCase{"removed_without_folder_flush",
                 "old",
                 [](FileSystem& f, const std::filesystem::path& r) { f.Remove(r / "f"); },
                 {std::nullopt, std::string("old")},
                 true},
        // A replace is whole at once: it flushes the new bytes and then
        // the folder.
        RuleCase{"replaced_after_flush",
                 "old",
                 [](FileSystem& f, const std::filesystem::path& r) {
                   WriteFileDurably(f, r / "f", "new");
                 },
                 {std::string("new")},
                 true},
        RuleCase{"replaced_without_flush",
                 "old",
                 [](FileSystem& f, const std::filesystem::path& r) {
                   WriteNew(f, r / "f.tmp", "new", false);
                   f.Replace(r / "f.tmp", r / "f");
                 },
                 {std::string("new")},
                 true},
        // Growth counts once flushed; before, any part of it, torn at a
        // block boundary.
        RuleCase{"growth_flushed",
                 "old",
                 [](FileSystem& f, const std::filesystem::path& r) {
                   const auto out = f.OpenWritable(r / "f", WriteMode::Append);
                   out->Append(kLong);
                   out->Sync();
                 },
                 {std::string("old") + kLong},
                 true},
        RuleCase{
            "growth_not_flushed",
            "old",
            [](FileSystem& f, const std::filesystem::path& r) {
              const auto out = f.OpenWritable(r / "f", WriteMode::Append);
              out->Append(kLong);
            },
            {std::string("old"), std::string("old") + kLong,
             std::string("old") + kLong.substr(0, 509), std::string("old") + kLong.substr(0, 1021)},
            true}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

TEST(FlushRules, AFolderMadeDurablyKeepsItsFlushedFilesOnEveryDisk) {
  TestFolder folder;
  const auto root = folder / "disk";
  std::filesystem::create_directory(root);
  FaultFileSystem files(root);
  files.CreateFolder(root / "a" / "b");
  WriteNew(files, root / "a" / "b" / "g", "data", true);
  files.SyncFolder(root / "a" / "b");
  for (const DiskState& disk : CutNow(files)) {
    EXPECT_EQ(Content(disk, std::filesystem::path("a") / "b" / "g"), "data") << disk.description;
  }
}

TEST(FaultFileSystem, MaterialisedDiskIsWhatTheModelSays) {
  TestFolder folder;
  const auto root = folder / "disk";
  std::filesystem::create_directory(root);
  WriteWholeFile(root / "old", "staro");
  FaultFileSystem files(root);
  files.CreateFolder(root / "mapa");
  WriteNew(files, root / "mapa" / "nova", "novo", true);
  files.SyncFolder(root / "mapa");
  files.Remove(root / "old");
  const auto disks = CutNow(files);
  ASSERT_GE(disks.size(), 2u);
  for (const DiskState& disk : disks) {
    test::Materialise(disk, root);
    EXPECT_EQ(ReadWholeFile(root / "mapa" / "nova"), "novo");
    EXPECT_EQ(std::filesystem::exists(root / "old"), Content(disk, "old").has_value());
  }
}

TEST(FaultFileSystem, AProcessDiesAtAnExactStep) {
  TestFolder folder;
  FaultFileSystem counting;
  WriteNew(counting, folder / "a", "abcdef", true);
  const std::uint64_t steps = counting.Steps();
  EXPECT_EQ(steps, 1u + 6u + 1u);  // open, six bytes, flush
  FaultFileSystem dying;
  dying.SetStepLimit(4);
  EXPECT_THROW(WriteNew(dying, folder / "b", "abcdef", true), test::SimulatedCrash);
  EXPECT_TRUE(dying.Crashed());
  EXPECT_EQ(ReadWholeFile(folder / "b"), "abc");  // the write stopped at the limit
  EXPECT_THROW(dying.Exists(folder / "b"), test::SimulatedCrash);
}

#endif

}  // namespace
}  // namespace quorin
