/*
 * Gathers the entries of a folder's daily log files into one list, file after file.
 */
#include "support/log_folder.h"

#include <algorithm>

#include "support/test_support.h"

namespace quorin::test {

std::vector<std::string> LogTextsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  // With an error code, a missing folder yields an empty iteration instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Log_") && name.ends_with(".txt")) {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order; sorting by path makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& file : files) {
    const auto more = LogTexts(file);
    texts.insert(texts.end(), more.begin(), more.end());
  }
  return texts;
}

}  // namespace quorin::test
