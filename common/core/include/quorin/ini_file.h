// IniFile: access to an INI file such as vaga.ini.
//
// Open() reads the whole file into memory (a missing file gives an empty
// content, an unreadable one throws IniFileError). Lookups of sections and
// keys ignore ASCII letter case (a section's name is exactly the text between
// its brackets, blanks included); the first occurrence of a section or of a key
// within its section wins. Keys and values are trimmed (every character of code
// 32 or less at either end), and a value enclosed in a matching pair of double
// or single quotes is read without them. A UTF-8 byte-order mark is skipped.
// A line ends at CR LF, at LF or at a lone CR.
//
// Each Write* updates the held copy and rewrites the whole file: sections in
// order of first appearance, "key=value" lines, one empty line between
// sections, CR LF line ends, no byte-order mark. Existing keys keep their
// place, a new key goes to the end of its section, a new section to the end
// of the file; comments and lines we do not interpret are kept as they were.
// The rewrite goes through a symbolic link to its target and keeps the
// file's owner, group and permissions; a failure throws IniFileError with
// the system's own message, the file then left as it was.
//
// One IniFile belongs to one caller; it is not safe to share between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"

namespace quorin {

class IniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One key to write: see IniFile::WriteTexts.
struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
};

class IniFile {
 public:
  // The file is read and later rewritten through `files`, which must
  // outlive the IniFile.
  static IniFile Open(FileSystem& files, const std::filesystem::path& path);
  // An empty content on `path`, as Open gives for a missing file (for a
  // caller that goes on with the defaults after a file it cannot read).
  static IniFile Empty(FileSystem& files, const std::filesystem::path& path) {
    return IniFile(files, path);
  }

  std::string ReadText(std::string_view section, std::string_view key,
                       std::string_view defaultValue) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t defaultValue) const;
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  void WriteText(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Writes every entry, in order, by the rules of WriteText, and rewrites the
  // file once at the end: either all of them reach the file or none.
  void WriteTexts(const std::vector<IniEntry>& entries);

  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Line {
    std::string raw;    // the line as found (without its line end)
    std::string key;    // trimmed key, empty for a line that yields no value
    std::string value;  // trimmed value, quotes not yet removed
  };
  struct Section {
    std::string name;    // as written between the brackets
    std::string header;  // the header line as found
    std::vector<Line> lines;
  };

  IniFile(FileSystem& files, std::filesystem::path path) : files_(&files), path_(std::move(path)) {}
  const Line* FindKey(std::string_view section, std::string_view key) const;
  void Put(std::string_view section, std::string_view key, std::string_view value);
  void Save() const;

  FileSystem* files_;
  std::filesystem::path path_;
  std::vector<std::string> preamble_;  // lines before the first section
  std::vector<Section> sections_;
};

}  // namespace quorin
