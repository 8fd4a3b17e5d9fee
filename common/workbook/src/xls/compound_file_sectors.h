// The numbers of an OLE2 compound file that its reader and its writer share:
// the marks in a sector chain, the size of a directory entry and of a mini
// sector, and the size below which a stream lives in the mini stream.
// Constants only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorin::ole2 {

inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
inline constexpr std::size_t kEntrySize = 128;
inline constexpr std::size_t kMiniSectorSize = 64;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;

}  // namespace quorin::ole2
