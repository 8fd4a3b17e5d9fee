// The INI reader and rewriter on any file: reading never fails on content,
// and a rewrite changes the one key written and nothing else a reader sees.
#include <set>
#include <utility>

#include "fuzz_support.h"
#include "quorin/file_system.h"
#include "quorin/ini_file.h"
#include "quorin/text_util.h"

namespace {

using quorin::IniFile;

// The section and key names the file may hold, found the simple way: every
// bracketed line and every text before an "=". Lines end at LF, CR LF or a
// lone CR, as the reader takes them.
std::set<std::pair<std::string, std::string>> Candidates(std::string_view text) {
  std::set<std::pair<std::string, std::string>> names;
  std::string section;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = quorin::TrimView(text.substr(pos, end - pos));
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
    } else if (const auto eq = line.find('=');
               eq != std::string_view::npos && !line.starts_with(";")) {
      names.emplace(section, quorin::Trim(line.substr(0, eq)));
    }
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') {
      ++pos;
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = quorin::fuzz::FreshFolder() / "vaga.ini";
  quorin::fuzz::WriteAll(file, text);
  const auto files = quorin::MakeNativeFileSystem();

  IniFile before = IniFile::Open(*files, file);
  const auto names = Candidates(text);
  std::vector<std::string> values;
  for (const auto& [section, key] : names) {
    values.push_back(before.ReadText(section, key,
                                     "\x01"
                                     "absent"));
    before.ReadInteger(section, key, 7);
    before.ReadBool(section, key, true);
  }

  // The editor's kind of write: an existing key or a new one.
  const std::string section = names.empty() ? "Vaga" : names.begin()->first;
  const std::string key = names.empty() ? "tip" : names.begin()->second;
  if (key.empty() || key.find('=') != std::string::npos || section.find(']') != std::string::npos) {
    return 0;  // a name no program writes
  }
  before.WriteText(section, key, "Fuzz vrednost");

  const IniFile after = IniFile::Open(*files, file);
  QUORIN_FUZZ_CHECK(after.ReadText(section, key, "") == "Fuzz vrednost", section + "/" + key);
  std::size_t i = 0;
  for (const auto& [s, k] : names) {
    const bool written = quorin::EqualsNoCase(s, section) && quorin::EqualsNoCase(k, key);
    if (!written) {
      QUORIN_FUZZ_CHECK(after.ReadText(s, k,
                                       "\x01"
                                       "absent") == values[i],
                        s + "/" + k);
    }
    ++i;
  }
  return 0;
}
