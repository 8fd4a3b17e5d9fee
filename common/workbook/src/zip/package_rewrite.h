// The full rewrite of a zip package in one pass over its big entry: every
// entry the call did not change is copied byte for byte from the source,
// the changed and added ones are written from their new data, and one entry
// (the sheet of an .xlsx) goes last, from pieces deflated while its data
// streamed by and runs of the source's own deflate blocks, with its flush
// point and slot recorded (zip_tail.h), so that the next append can be made
// in place without reading the entry again.
//
// Plain functions over the one call's scratch files; the caller holds the
// inter-program lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorin/file_system.h"
#include "zip/deflate_blocks.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"

namespace quorin::workbook {

// One piece of the last entry's data: deflated already, blocks of the
// source's own deflated data kept as they are, or bytes kept in a stored
// block of their own (a slot that an append can change in place).
struct EntryPiece {
  const DeflatedPart* deflated = nullptr;
  std::string stored;  // when `deflated` is null and no `run`: at most 65,535 bytes
  // Blocks of the source entry, moved to start on a byte boundary: the piece
  // before ends on one, the next (a DeflatedPart that Continue()s them)
  // takes their leftover bits, and the 32 KiB before them are as they were
  // before them in the source (deflate_blocks.h).
  std::optional<BlockRun> run;
};

// The entry that goes last: its pieces, one after the other. Every deflated
// piece but the last ends on a byte boundary with an empty stored block
// (DeflatedPart::Finish(false)) and is a deflate stream of its own, so the
// end of any piece can be the flush point.
struct LastEntry {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::string name;  // as the source's directory spells it
  std::vector<EntryPiece> pieces;
  std::size_t slotPiece = kNone;   // the stored piece an append may change
  std::size_t flushAfter = kNone;  // the flush point is at this piece's end
  std::string note;                // recorded beside the flush point
  // Puts written after it instead of in their places (parts that an
  // in-place append writes again with the entry's end: zip_tail.h).
  std::vector<std::string> trailing;
};

// Whether `source` is a zip that WritePackage can write from (no zip64, a
// consistent directory, entry `name` stored or deflated and not encrypted).
bool CanWritePackage(FileSystem& files, const std::filesystem::path& source,
                     const std::string& name);

// Writes `target` as `source` with `puts` (replacing the entries of their
// names, or added) and `last` moved to the end, followed only by the puts
// it names as trailing. Throws ZipError (Read)
// when the source is not such a zip, ZipError (Write) when the result
// would need zip64 or a piece is not as described, FileError when writing
// fails.
void WritePackage(FileSystem& files, const std::filesystem::path& source,
                  const std::filesystem::path& target, const std::vector<ZipPut>& puts,
                  const LastEntry& last);

}  // namespace quorin::workbook
