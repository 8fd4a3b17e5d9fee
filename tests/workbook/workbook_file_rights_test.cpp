// What an append does to the file as a thing on disk: a symbolic link stays
// a link, the owner, group and permissions stay, the lock file is hidden and
// usable by the workbook's owner, the clean-up spares the user's own files,
// and a file that a desktop office program has open is not overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "quorin/file_system.h"
#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::Fields;
using test::Joined;
using test::ReadWholeFile;
using test::Service;
using test::Tags;
using test::TestFolder;
using test::WriteWholeFile;

const Fields kTagged{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}};

// The operator: another user than the service's (root here).
constexpr uid_t kOperator = 65534;
constexpr gid_t kOperatorGroup = 65534;

struct stat Stat(const std::filesystem::path& file) {
  struct stat found {};
  EXPECT_EQ(::lstat(file.c_str(), &found), 0) << file;
  return found;
}

// Runs `work` in a child process as the operator; true when it returned true.
bool AsOperator(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOperatorGroup) != 0 || ::setuid(kOperator) != 0) {
      ::_exit(2);
    }
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Format {
  const char* extension;
  const char* reader;
};

class WorkbookFileRightsTest : public ::testing::TestWithParam<Format> {
 protected:
  std::filesystem::path File(const TestFolder& folder, const std::string& stem) const {
    return folder / (stem + GetParam().extension);
  }
};

TEST_P(WorkbookFileRightsTest, SymbolicLinksAreWrittenThroughToTheirTarget) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "pravi");
  const auto target = folder / "pravi" / (std::string("podatki") + GetParam().extension);
  {
    Service first(target, kTagged);
    ASSERT_TRUE(first.Append("1", "prvi"));
  }
  // A relative link to a relative link: the chain ends at the real file.
  const auto middle = folder / (std::string("vmes") + GetParam().extension);
  const auto link = File(folder, "povezava");
  std::filesystem::create_symlink(std::filesystem::path("pravi") / target.filename(), middle);
  std::filesystem::create_symlink(middle.filename(), link);

  Service service(link, kTagged);
  ASSERT_TRUE(service.Append("2", "drugi")) << Joined(service.log.Texts());
  EXPECT_EQ(service.log.Texts().front(), "Datoteka obstaja, odpiram: " + link.string());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(middle));
  EXPECT_EQ(Tags(GetParam().reader, target), (std::multiset<std::string>{"drugi", "prvi"}));
  // Lock and scratch files live beside the target, not beside the link.
  EXPECT_TRUE(std::filesystem::exists(LockFileFor(target)));
  EXPECT_FALSE(std::filesystem::exists(LockFileFor(link)));

  // A link whose target is missing: the target is created, the link stays.
  const auto dangling = File(folder, "nova");
  std::filesystem::create_symlink(
      std::filesystem::path("pravi") / ("nova" + std::string(GetParam().extension)), dangling);
  Service creator(dangling, kTagged);
  ASSERT_TRUE(creator.Append("3", "tretji")) << Joined(creator.log.Texts());
  EXPECT_EQ(creator.log.Texts().front(), "Datoteka ne obstaja, ustvarjam: " + dangling.string());
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(Tags(GetParam().reader, dangling), (std::multiset<std::string>{"tretji"}));
}

TEST_P(WorkbookFileRightsTest, AnotherUsersPrivateFileKeepsItsOwnerAndTheOperatorAppendsAfter) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the file belongs to another user than the one appending";
  }
  TestFolder folder;
  std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
  const auto target = File(folder, "operater");
  const auto link = File(folder, "povezava");
  // The operator makes the workbook, private to them (mode 600).
  ASSERT_TRUE(AsOperator([&] {
    ::umask(077);
    Service own(target, kTagged);
    return own.Append("1", "operater-1");
  }));
  ASSERT_EQ(Stat(target).st_mode & 07777, 0600u);
  std::filesystem::create_symlink(target.filename(), link);
  std::filesystem::remove(LockFileFor(target));  // the service makes it this time

  // The service (root) appends through the link.
  Service service(link, kTagged);
  ASSERT_TRUE(service.Append("2", "servis")) << Joined(service.log.Texts());
  const struct stat after = Stat(target);
  EXPECT_EQ(after.st_uid, kOperator);
  EXPECT_EQ(after.st_gid, kOperatorGroup);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The lock file the service made serves the operator as well.
  const struct stat lock = Stat(LockFileFor(target));
  EXPECT_EQ(lock.st_uid, kOperator);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);

  // The operator's own program still reads and appends to it.
  EXPECT_TRUE(AsOperator([&] {
    Service own(link, kTagged);
    return own.Append("3", "operater-2");
  }));
  EXPECT_EQ(Tags(GetParam().reader, target),
            (std::multiset<std::string>{"operater-1", "operater-2", "servis"}));
}

TEST_P(WorkbookFileRightsTest, ARootMadeLockFileDoesNotShutTheOperatorOut) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the lock file belongs to another user than the workbook";
  }
  TestFolder folder;
  std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
  const auto file = File(folder, "skupna");
  {
    Service service(file, kTagged);
    ASSERT_TRUE(service.Append("1", "servis"));
  }
  ASSERT_EQ(::chown(file.c_str(), kOperator, kOperatorGroup), 0);
  // A lock file as an earlier version left it: root's, readable by all only.
  const auto lock = LockFileFor(file);
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.Path().c_str(), 01777), 0);  // the operator may not replace it
  EXPECT_TRUE(AsOperator([&] {
    Service own(file, kTagged);
    return own.Append("2", "operater");
  }));
  EXPECT_EQ(Tags(GetParam().reader, file), (std::multiset<std::string>{"operater", "servis"}));
}

TEST_P(WorkbookFileRightsTest, LibreOfficeHoldingTheFileOpenFailsTheAttemptsAndLeavesIt) {
  TestFolder folder;
  const auto file = File(folder, "odprta");
  Service service(file, kTagged);
  ASSERT_TRUE(service.Append("1", "prvi"));
  const std::string before = ReadWholeFile(file);
  const auto officeLock = folder / (".~lock." + file.filename().string() + "#");
  WriteWholeFile(officeLock,
                 ",Operater,racunalnik,20.12.2026 09:00,file:///home/operater/.config;");
  service.log.Clear();
  EXPECT_FALSE(service.Append("2", "drugi"));
  ASSERT_EQ(service.log.Size(), 2u) << Joined(service.log.Texts());
  EXPECT_EQ(service.log.Texts()[1], "Napaka pri shranjevanju: datoteko ima odprto drug program (" +
                                        officeLock.string() + ")");
  EXPECT_EQ(ReadWholeFile(file), before);

  // Closed in the office program: the next record is stored.
  std::filesystem::remove(officeLock);
  EXPECT_TRUE(service.Append("3", "tretji"));
  EXPECT_EQ(Tags(GetParam().reader, file), (std::multiset<std::string>{"prvi", "tretji"}));
}

TEST_P(WorkbookFileRightsTest, OnlyTheStoresOwnLeftoversAreCleanedUp) {
  TestFolder folder;
  const auto file = File(folder, "ostanki");
  const std::string name = file.filename().string();
  const std::set<std::string> users = {name + ".tmp.bak", name + ".tmp.backup1",
                                       name + ".tmp.",    name + ".tmp.x",
                                       name + ".tmp.txt", "x" + name + ".tmp"};
  const std::set<std::string> ours = {name + ".tmp", name + ".tmp.text", name + ".tmp.Ab12Cd"};
  for (const auto& leftover : users) {
    WriteWholeFile(folder / leftover, "uporabnikova");
  }
  for (const auto& leftover : ours) {
    WriteWholeFile(folder / leftover, "ostanek");
  }
  Service service(file, kTagged);
  ASSERT_TRUE(service.Append("1", "prvi"));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    left.insert(entry.path().filename().string());
  }
  std::set<std::string> expected = users;
  expected.insert(name);
  expected.insert(LockFileFor(file).filename().string());
  EXPECT_EQ(left, expected);
  for (const auto& leftover : users) {
    EXPECT_EQ(ReadWholeFile(folder / leftover), "uporabnikova") << leftover;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WorkbookFileRightsTest,
                         ::testing::Values(Format{".xlsx", "xlsx"}, Format{".ods", "ods"},
                                           Format{".xls", "xls"}, Format{".csv", "csv"}),
                         [](const auto& param) { return std::string(param.param.reader); });

TEST(WorkbookLockFileTest, IsHiddenBesideTheWorkbook) {
  EXPECT_EQ(LockFileFor("/srv/tehtanja/vaga.xlsx"), "/srv/tehtanja/.vaga.xlsx.lock");
  EXPECT_EQ(LockFileFor("vaga.ods"), ".vaga.ods.lock");
}

// The order on a file that cannot be read: what was being opened, that
// it failed and why, and nothing of the row that was never made.
TEST(WorkbookLogOrderTest, DamagedFileLogsNoLinesOfTheRow) {
  TestFolder folder;
  const auto file = folder / "pokvarjena.xlsx";
  WriteWholeFile(file, "to ni zip");
  Service service(file, test::kMixed);
  EXPECT_FALSE(service.Append("1", "x"));
  ASSERT_EQ(service.log.Size(), 3u) << Joined(service.log.Texts());
  EXPECT_EQ(service.log.Texts()[0], "Datoteka obstaja, odpiram: " + file.string());
  EXPECT_EQ(service.log.Texts()[1], "Napaka pri odpiranju, odpiram: " + file.string());
  EXPECT_EQ(ReadWholeFile(file), "to ni zip");
}

}  // namespace
}  // namespace quorin
