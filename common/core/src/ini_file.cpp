#include "quorin/ini_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "quorin/text_util.h"

namespace quorin {
namespace {

// Removes one pair of equal quotes: "a b" gives a b, while a lone quote or an unequal pair stays.
// Done only on reading, so the stored line keeps its quotes.
std::string UnquoteValue(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

}  // namespace

IniFile IniFile::Open(FileSystem& files, const std::filesystem::path& path) {
  IniFile file(files, path);
  if (!files.Exists(path)) {
    return file;
  }
  std::string text;
  std::unique_ptr<ReadableFile> in;
  try {
    in = files.OpenForReading(path);
  } catch (const FileError& e) {
    throw IniFileError("Ne morem odpreti datoteke " + PathText(path) + ": " +
                       (e.SystemText().empty() ? e.what() : e.SystemText()));
  }
  try {
    text = in->ReadAll();
  } catch (const FileError& e) {
    throw IniFileError("Napaka pri branju datoteke " + PathText(path) + ": " +
                       (e.SystemText().empty() ? e.what() : e.SystemText()));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.erase(0, 3);
  }

  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // A line ends at CR LF, LF or a lone CR (a file saved by an old Mac
    // editor).
    std::size_t end = text.find_first_of("\r\n", pos);
    const bool last = end == std::string::npos;
    if (last) {
      end = text.size();
    }
    std::string raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!last && text[end] == '\r' && pos < text.size() && text[pos] == '\n') {
      ++pos;
    }
    if (last && raw.empty()) {
      break;
    }
    const std::string_view line = TrimView(raw);
    if (line.empty()) {
      continue;  // empty lines are not kept; the rewrite puts its own between sections
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The name is exactly the text between the brackets, blanks included.
      file.sections_.push_back(Section{std::string(line.substr(1, line.size() - 2)), raw, {}});
      current = &file.sections_.back();
      continue;
    }
    Line entry{raw, {}, {}};
    const std::size_t eq = line.find('=');
    if (current != nullptr && line.front() != ';' && eq != std::string_view::npos) {
      entry.key = Trim(line.substr(0, eq));
      entry.value = Trim(line.substr(eq + 1));
    }
    if (current != nullptr) {
      current->lines.push_back(std::move(entry));
    } else {
      file.preamble_.push_back(std::move(entry.raw));
    }
    if (last) {
      break;
    }
  }
  return file;
}

// An empty key marks a line that is no entry, so it never matches. The pointer holds only until
// lines or sections are added.
const IniFile::Line* IniFile::FindKey(std::string_view section, std::string_view key) const {
  for (const Section& s : sections_) {
    if (!EqualsNoCase(s.name, section)) {
      continue;
    }
    for (const Line& line : s.lines) {
      if (!line.key.empty() && EqualsNoCase(line.key, key)) {
        return &line;
      }
    }
    return nullptr;  // only the first section of that name counts
  }
  return nullptr;
}

std::string IniFile::ReadText(std::string_view section, std::string_view key,
                              std::string_view defaultValue) const {
  const Line* line = FindKey(section, key);
  if (line == nullptr) {
    return std::string(defaultValue);
  }
  return UnquoteValue(line->value);
}

// The whole value must be a number that fits 32 bits, or the default comes back: "12x", an empty
// value and 2147483648 all give the default.
std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t defaultValue) const {
  const Line* line = FindKey(section, key);
  if (line == nullptr) {
    return defaultValue;
  }
  const std::string value = UnquoteValue(line->value);
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this check "--5" would be read as 5.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
    return defaultValue;
  }
  std::int64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return defaultValue;
  }
  // Worked out in 64 bits, so that -2147483648 passes although 2147483648 alone does not fit 32
  // bits.
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    return defaultValue;
  }
  return static_cast<std::int32_t>(number);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  const Line* line = FindKey(section, key);
  if (line == nullptr) {
    return defaultValue;
  }
  const std::string value = UnquoteValue(line->value);
  if (value.empty()) {
    return defaultValue;
  }
  // Only the first character counts: "1" and "10" are true, "true" is false.
  return value.front() == '1';
}

void IniFile::WriteText(std::string_view section, std::string_view key, std::string_view value) {
  Put(section, key, value);
  Save();
}

// Puts all entries in memory before a single Save, so the file is rewritten once. If Save throws,
// the changes stay in memory.
void IniFile::WriteTexts(const std::vector<IniEntry>& entries) {
  for (const IniEntry& entry : entries) {
    Put(entry.section, entry.key, entry.value);
  }
  Save();
}

// Picks the first matching section and key, just as FindKey does, so a later read sees the new
// value. What is missing is added at the end.
void IniFile::Put(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = nullptr;
  for (Section& s : sections_) {
    if (EqualsNoCase(s.name, section)) {
      target = &s;
      break;
    }
  }
  if (target == nullptr) {
    const std::string name(section);
    sections_.push_back(Section{name, "[" + name + "]", {}});
    target = &sections_.back();
  }
  Line* existing = nullptr;
  for (Line& line : target->lines) {
    if (!line.key.empty() && EqualsNoCase(line.key, key)) {
      existing = &line;
      break;
    }
  }
  if (existing != nullptr) {
    // Keeps the key's spelling from the file but drops blanks around '='. The value in memory is
    // trimmed as Open would trim it, so both agree.
    existing->raw = existing->key + "=" + std::string(value);
    existing->value = Trim(value);
  } else {
    const std::string name(key);
    target->lines.push_back(Line{name + "=" + std::string(value), name, Trim(value)});
  }
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteText(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteText(section, key, value ? "1" : "0");
}

void IniFile::Save() const {
  std::string out;
  for (const std::string& line : preamble_) {
    out += line;
    out += "\r\n";
  }
  bool first = preamble_.empty();
  for (const Section& s : sections_) {
    if (!first) {
      out += "\r\n";
    }
    first = false;
    out += s.header;
    out += "\r\n";
    for (const Line& line : s.lines) {
      out += line.raw;
      out += "\r\n";
    }
  }
  // Written beside the file and put in its place in one step, so a failed
  // write never leaves a half-written configuration behind; a link stays a
  // link and the file keeps its owner and permissions.
  try {
    WriteFileDurably(*files_, path_, out);
  } catch (const FileError& error) {
    throw IniFileError("Ne morem pisati datoteke " + PathText(path_) + ": " +
                       (error.SystemText().empty() ? error.what() : error.SystemText()));
  }
}

}  // namespace quorin
