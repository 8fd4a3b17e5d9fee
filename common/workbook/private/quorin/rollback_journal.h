// RollbackJournal: makes an in-place change of a file undoable across a
// crash. Before the change, the bytes it will overwrite and the file's old
// length go into a journal file beside it, flushed; after the change is
// flushed, the journal is removed. Whoever opens the file next and finds a
// journal puts those bytes back first (RecoverFromJournal), so a change cut
// short at any byte leaves the old file, never a mix.
//
// Journal layout (little-endian): "QRNJRNL1", u64 old length, u32 region
// count, per region u64 offset + u64 length + the bytes, then a CRC-32 of
// all that. A journal that is short or fails its CRC was cut while being
// written, before the file was touched; it is discarded.
//
// One call at a time per file (the caller holds the inter-program lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorin/patch_file.h"

namespace quorin {

// The journal beside `file`.
std::filesystem::path JournalPathOf(const std::filesystem::path& file);

enum class JournalRecovery {
  None,        // no journal
  RolledBack,  // an interrupted change was undone
  Discarded,   // a damaged journal was removed; the file was left as it is
};

// Rolls back an interrupted change of `file` when a journal lies beside it.
// FileError when the journal is whole but cannot be applied (it stays for
// the next try).
JournalRecovery RecoverFromJournal(PatchFiles& files, const std::filesystem::path& file);

class RollbackJournal {
 public:
  struct Region {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // what lies past the end of the file is not saved
  };

  // Saves `regions` of `target` (the file `file` opened for writing) and its
  // length to the journal, flushed together with its folder entry.
  RollbackJournal(PatchFiles& files, const std::filesystem::path& file, PatchFile& target,
                  const std::vector<Region>& regions);
  // Not committed: puts the saved bytes back at once (a failed write leaves
  // the old file); when even that fails, the journal stays for next time.
  ~RollbackJournal();
  RollbackJournal(const RollbackJournal&) = delete;
  RollbackJournal& operator=(const RollbackJournal&) = delete;

  // The change is written: flushes `target`, then removes the journal
  // durably. From here on the change stands.
  void Commit();

 private:
  PatchFiles& files_;
  std::filesystem::path file_, journal_;
  PatchFile& target_;
  std::uint64_t oldSize_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> saved_;
  bool done_ = false;
};

}  // namespace quorin
