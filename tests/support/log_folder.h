// Reading back every entry a DailyLog wrote into one log folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorin::test {

// The entry texts (time stamps removed) of every Log_*.txt file in `folder`,
// the files in name (= date) order; empty when the folder or files are absent.
std::vector<std::string> LogTextsIn(const std::filesystem::path& folder);

}  // namespace quorin::test
