/*
 * Checks how the real file behind symbolic links is found and how a file's content is replaced as
 * a whole. Both raise FileError when they cannot succeed.
 */
#include "quorin/durable_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorin {
namespace {

using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

#ifndef _WIN32  // symbolic links need a privilege on Windows and do not exist under wine
TEST(WriteTargetTest, FollowsEveryLinkAndStopsAtALoop) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "a");
  WriteWholeFile(folder / "a" / "real.txt", "x");
  std::filesystem::create_symlink("real.txt", folder / "a" / "near");  // relative to its folder
  std::filesystem::create_symlink(folder / "a" / "near", folder / "far");
  // Two links are followed: "far" holds a full path, while "near" holds a bare name that must be
  // resolved from folder "a", not from the folder of "far".
  EXPECT_EQ(WriteTarget(folder / "far"), folder / "a" / "real.txt");
  EXPECT_EQ(WriteTarget(folder / "a" / "real.txt"), folder / "a" / "real.txt");
  // A path that does not exist comes back unchanged, so a new file can be written there.
  EXPECT_EQ(WriteTarget(folder / "missing"), folder / "missing");

  std::filesystem::create_symlink("loop2", folder / "loop1");
  std::filesystem::create_symlink("loop1", folder / "loop2");
  EXPECT_THROW(WriteTarget(folder / "loop1"), FileError);
}
#endif

TEST(WriteFileDurablyTest, ReplacesTheWholeContentAndLeavesNoScratchFile) {
  TestFolder folder;
  const auto file = folder / "f.ini";
  // Longer than the new content, so a leftover tail would show.
  WriteWholeFile(file, "old content that is longer");
  WriteFileDurably(file, "new");
  EXPECT_EQ(ReadWholeFile(file), "new");
  EXPECT_FALSE(std::filesystem::exists(folder / "f.ini.tmp"));
  EXPECT_THROW(WriteFileDurably(folder / "no" / "f.ini", "x"), FileError);
}

}  // namespace
}  // namespace quorin
