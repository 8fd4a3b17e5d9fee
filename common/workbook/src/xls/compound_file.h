// CompoundFile: the storages and streams of an OLE2 compound document (the
// container of .xls workbooks), held in memory.
//
// ReadCompoundFile checks the whole container before it hands anything out:
// sector numbers inside the file, no chain that loops or runs through a sector
// that another chain already owns, sizes that fit the file. So a damaged or
// hostile file is refused with CompoundFileError and never makes the reader
// take more memory than the file's own size. WriteCompoundFile writes the tree
// as a version 3 file (512-byte sectors): streams of 4,096 bytes and more in
// sectors of their own, smaller ones in the mini stream, as every reader
// expects. Plain values; no state outside the objects; any one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"
#include "xls/compound_file_error.h"

namespace quorin {

struct CompoundEntry {
  std::string name;  // UTF-8, as stored (may hold control characters such as "\x05")
  bool storage = false;
  std::array<std::uint8_t, 16> classId{};
  std::string data;                     // a stream's content
  std::vector<CompoundEntry> children;  // a storage's content
};

struct CompoundFile {
  std::array<std::uint8_t, 16> rootClassId{};
  std::vector<CompoundEntry> entries;  // the root storage's content

  // The stream of that name in the root storage (names compared without
  // regard to ASCII letter case), or nullptr.
  CompoundEntry* FindStream(std::string_view name);
};

// Throws CompoundFileError with the reason when `bytes` is not a sound
// compound file.
CompoundFile ReadCompoundFile(std::string_view bytes);

// The same, read from `file` a sector at a time (it is never held whole).
CompoundFile ReadCompoundFileFrom(const std::filesystem::path& file);

// Writes `file` as a compound file; throws CompoundFileError (a name that is
// empty or longer than 31 UTF-16 units, a stream of 4 GiB or more, disk
// errors). Times and state bits of the entries are not kept.
void WriteCompoundFile(FileSystem& files, const std::filesystem::path& file,
                       const CompoundFile& content);

}  // namespace quorin
