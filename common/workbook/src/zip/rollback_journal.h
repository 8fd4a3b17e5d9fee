// In-place changes of a file that a crash at any byte cannot tear: before
// the change, the bytes it will overwrite, the file's old length and each
// new piece go into a journal file beside it, flushed (its folder entry
// too, when the journal file is new); then the file is changed and flushed,
// and the journal marked settled. Whoever opens the file next (under the
// same inter-program lock) calls RecoverFromJournal first.
//
// A journal is bound to what it protects: the file's identity (device and
// file number), its length and checksums of bytes the change leaves alone
// (the start of the file and the run just before the first byte changed),
// and the queue entry it belongs to (JournalOwner). Recovery touches the
// file only when it is that same file in that state plus some part of the
// change (every changed byte old, new, or a hole the change had not yet
// written); a change complete in the file stands, one in part is undone
// byte for byte. A file that is anything else has been saved by another
// program since (a desktop office program opening it after a crash, say):
// the journal is copied aside beside it under a name of its own and the
// file is left as it is.
//
// The journal file is never removed: it stays beside the file, settled,
// and tells whoever comes later what became of the last change (and of
// the last change of every queue before it, see below). The service's
// queue learns from it after a restart whether the group it was storing
// stands, also when another program settled the journal meanwhile.
//
// Layout (little-endian). The first 512 bytes are the header block,
// written whole in one write, so that a power cut keeps the old header or
// the new one: "QRNJRNL5", u32 length of the fields, the fields, their
// CRC-32, zeros. Fields: u8 state (0 not settled, else the JournalRecovery
// it was settled to), u8 whether a change set aside was whole in the file,
// u32 CRC-32 and u64 length of the body, u32 length of the owner's queue
// id + its bytes, u64 the owner's entry number, u8 whether carried
// settlements were dropped, u8 their count, each: u32 id length + id, u64
// entry number, u8 state, u8 whole. The body follows at offset 512:
// "QRNJRNL4", u64 device, u64 file number, u64 old length, u64 new length,
// u32 count of guards, each u64 offset + u64 length + u32 CRC-32 of those
// old bytes, u32 length of the owner's queue id + its bytes, u64 the
// owner's entry number, u32 count of saved regions, each u64 offset + u64
// length + the old bytes, u32 count of pieces written, each u64 offset +
// u64 length + the new bytes, then a CRC-32 of all that. A body that fails
// the header's checksum was cut while being written, before the file was
// touched: the journal is settled as discarded. Bytes after the body are
// left from a longer journal before it and mean nothing.
//
// The rules that keep the queue's answer exact:
//  - a new journal is written over the one before (never emptied first)
//    only after that one is settled; it carries that one's settlement when
//    its owner is a queue entry, and the settlements that one carried (one
//    per queue, newest first, at most four; when more, the header says some
//    were dropped);
//  - the settlement is a rewrite of the header block alone, not flushed: a
//    power cut that takes it leaves a journal that the next look settles
//    again, to the same outcome (the file it protects was flushed before);
//  - the service writes the journal of its next group only once the
//    queue's delivery of the group before is on the disk (record_queue.h).
//
// Earlier layouts, still settled as they were: "QRNJRNL4" alone (the body
// above as the whole file) and "QRNJRNL3" (the same without identity,
// guards and owner) are settled and then removed with their folder
// flushed, or set aside by a rename. A journal of ours that is short or
// fails its CRC was cut while being written, before the file was touched:
// it is discarded. Anything else in the journal's place is set aside.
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

// The last settlement of a queue's journal, carried on by the journals
// written over it.
struct CarriedSettlement {
  JournalOwner owner;
  JournalRecovery outcome = JournalRecovery::None;  // None: it was never settled
  bool changeWhole = false;
};

struct JournalSettlement {
  JournalRecovery outcome = JournalRecovery::None;
  // Settled by an earlier look (or the change's own writer): nothing was
  // done now, and nothing is worth a log line.
  bool earlier = false;
  // The entry the journal belongs to, when it names one (the earlier
  // layout does not).
  std::optional<JournalOwner> owner;
  // SetAside: why, and the journal's new name.
  SetAsideReason reason = SetAsideReason::ForeignFile;
  std::filesystem::path setAsideAs;
  // SetAside: the journal's change is whole in the file, which has grown
  // since (another program appended after it).
  bool changeWhole = false;
  // What the journal carries of the queues that wrote before its owner.
  std::vector<CarriedSettlement> carried;
  bool carriedOverflow = false;  // some queue's settlement was dropped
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
// now and to `owner`; flushed and settled when it returns (the journal
// settled before, by RecoverFromJournal). When a write fails the old bytes
// are put back at once; when even that fails the journal stays unsettled
// for the next opening.
void PatchUnderJournal(FileSystem& files, const std::filesystem::path& file, PatchFile& target,
                       const std::vector<FilePatch>& patches, std::uint64_t newSize,
                       const JournalOwner& owner);

}  // namespace quorin
