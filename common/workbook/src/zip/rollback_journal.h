// In-place changes of a file that a crash at any byte cannot tear: before
// the change, the bytes it will overwrite, the file's old length and each
// new piece go into a journal file beside it, flushed with its folder
// entry; then the file is changed and flushed, and the journal removed.
// Whoever opens the file next and finds a journal (under the same
// inter-program lock) calls RecoverFromJournal first.
//
// A journal is bound to what it protects: the file's identity (device and
// file number), its length and checksums of bytes the change leaves alone
// (the start of the file and the run just before the first byte changed),
// and the queue entry it belongs to (JournalOwner). Recovery touches the
// file only when it is that same file in that state plus some part of the
// change (every changed byte old, new, or a hole the change had not yet
// written); a change complete in the file stands (the removal of the
// journal may be what a crash lost), one in part is undone byte for byte.
// A file that is anything else has been saved by another program since (a
// desktop office program opening it after a crash, say): the journal is
// set aside beside it under a name of its own, never removed, and the file
// is left as it is.
//
// The removal is flushed with its folder before PatchUnderJournal returns,
// so a journal found beside the file belongs to a change that did not
// finish committing, or to a file that another program changed since.
//
// Journal layout (little-endian): "QRNJRNL4", u64 device, u64 file number,
// u64 old length, u64 new length, u32 count of guards, each u64 offset +
// u64 length + u32 CRC-32 of those old bytes, u32 length of the owner's
// queue id + its bytes, u64 the owner's entry number, u32 count of saved
// regions, each u64 offset + u64 length + the old bytes, u32 count of pieces
// written, each u64 offset + u64 length + the new bytes, then a CRC-32 of
// all that. The earlier "QRNJRNL3" layout (the same without identity,
// guards and owner) is still settled when the file's changed bytes fit it;
// otherwise it is set aside too. A journal of ours that is short or fails
// its CRC was cut while being written, before the file was touched: it is
// discarded. Anything else in the journal's place is set aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorin/file_system.h"
#include "quorin/workbook_format.h"

namespace quorin {

// The journal beside `file`.
std::filesystem::path JournalPathOf(const std::filesystem::path& file);

enum class JournalRecovery {
  None,        // no journal
  Kept,        // its change is complete in the file: kept, the journal removed
  RolledBack,  // an interrupted change was undone
  Discarded,   // a journal cut while being written was removed; the file is as it was
  SetAside,    // not a journal for this file as it is: renamed beside it, file untouched
};

enum class SetAsideReason {
  ForeignFile,     // the file is not the one, or not in the state, the journal was made for
  FileGone,        // the file the journal was made for is not there
  UnknownJournal,  // not a journal this program reads
};

struct JournalSettlement {
  JournalRecovery outcome = JournalRecovery::None;
  // The entry the journal belongs to, when it names one (the earlier
  // layout does not).
  std::optional<JournalOwner> owner;
  // SetAside: why, and the journal's new name.
  SetAsideReason reason = SetAsideReason::ForeignFile;
  std::filesystem::path setAsideAs;
  // SetAside: the journal's change is whole in the file, which has grown
  // since (another program appended after it).
  bool changeWhole = false;
};

// Settles an interrupted change of `file` when a journal lies beside it.
// FileError when the journal cannot be read, applied or set aside (it stays
// for the next try).
JournalSettlement RecoverFromJournal(FileSystem& files, const std::filesystem::path& file);

struct FilePatch {
  std::uint64_t offset = 0;
  std::string bytes;
};

// Writes `patches` into `target` (the file `file`, open for writing) and
// sets its length to `newSize`, under a journal bound to `target` as it is
// now and to `owner`; flushed and committed when it returns. When a write
// fails the old bytes are put back at once; when even that fails the
// journal stays for the next opening.
void PatchUnderJournal(FileSystem& files, const std::filesystem::path& file, PatchFile& target,
                       const std::vector<FilePatch>& patches, std::uint64_t newSize,
                       const JournalOwner& owner);

}  // namespace quorin
