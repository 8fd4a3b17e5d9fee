// In-place changes of a file that a crash at any byte cannot tear: before
// the change, the bytes it will overwrite, the file's old length and each
// new piece go into a journal file beside it, flushed with its folder
// entry; then the file is changed and flushed, and the journal removed. Whoever opens the file next
// and finds a journal (under the same inter-program lock) calls RecoverFromJournal first: a change
// that is complete in the file stands (the removal of the journal may be what a power cut lost),
// any other is undone byte for byte.
//
// The removal is flushed with its folder before PatchUnderJournal returns,
// so a journal found beside the file always belongs to a change that did
// not finish committing.
//
// Journal layout (little-endian): "QRNJRNL3", u64 old length, u64 new
// length, u32 count of saved regions, each u64 offset + u64 length + the old
// bytes, u32 count of pieces written, each u64 offset + u64 length + the new
// bytes, then a CRC-32 of all that. A journal that is short or fails its
// CRC was cut while being written, before the file was touched: it is
// discarded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorin/file_system.h"

namespace quorin {

// The journal beside `file`.
std::filesystem::path JournalPathOf(const std::filesystem::path& file);

enum class JournalRecovery {
  None,        // no journal, or one whose change is complete in the file
  RolledBack,  // an interrupted change was undone
  Discarded,   // a damaged journal was removed; the file was left as it is
};

// Settles an interrupted change of `file` when a journal lies beside it.
// FileError when the journal is whole but cannot be applied (it stays for
// the next try).
JournalRecovery RecoverFromJournal(FileSystem& files, const std::filesystem::path& file);

struct FilePatch {
  std::uint64_t offset = 0;
  std::string bytes;
};

// Writes `patches` into `target` (the file `file`, open for writing) and
// sets its length to `newSize`, under a journal; flushed and committed when
// it returns. When a write fails the old bytes are put back at once; when
// even that fails the journal stays for the next opening.
void PatchUnderJournal(FileSystem& files, const std::filesystem::path& file, PatchFile& target,
                       const std::vector<FilePatch>& patches, std::uint64_t newSize);

}  // namespace quorin
