// The queue file's entries: the framing (magic "QVR1", type, payload
// length, entry number, payload, CRC-32), the entry types, the little-endian
// integers and texts of the payloads, and the search for a whole entry that
// the opening uses to read past damage (record_queue.h tells the layout).
//
// Plain functions over bytes the caller owns: no state, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_queue.h"

namespace quorin {

namespace queue_format {

inline constexpr std::array<char, 4> kMagic{'Q', 'V', 'R', '1'};
inline constexpr std::size_t kHeaderSize = 4 + 1 + 4 + 8;
inline constexpr std::size_t kTrailerSize = 4;

enum EntryType : std::uint8_t {
  kBase = 1,
  kRecord = 2,
  kNote = 3,
  kDelivered = 4,
  kSetAside = 5,
  kNoteCleared = 6,  // the head's last attempt failed for certain
  kGap = 7,          // the numbers before this one were lost to damage
  // The head and every record after it through the number in the payload
  // delivered, in one entry: a torn write keeps all of the group's marks or
  // none, so the head's note still tells about the rest.
  kDeliveredThrough = 8,
};

void PutU32(std::string& out, std::uint32_t value);
void PutU64(std::string& out, std::uint64_t value);
std::uint64_t GetLittle(const char* bytes, int count);
void PutText(std::string& out, std::string_view text);

// Reads a payload's numbers and texts in turn; QueueError when it runs short.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Number(int width) {
    Need(static_cast<std::size_t>(width));
    const std::uint64_t value = GetLittle(bytes_.data() + at_, width);
    at_ += static_cast<std::size_t>(width);
    return value;
  }
  std::string Text() {
    const auto size = static_cast<std::size_t>(Number(4));
    Need(size);
    std::string text(bytes_.substr(at_, size));
    at_ += size;
    return text;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  void Need(std::size_t size) const {
    if (bytes_.size() - at_ < size) {
      throw QueueError("zapis v vrsti je okrnjen");
    }
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Over type, length, number and payload: everything after the magic.
std::uint32_t Checksum(std::string_view framed);
// One whole entry, framed and checksummed.
std::string Frame(std::uint8_t type, std::uint64_t number, std::string_view payload);

}  // namespace queue_format

// One whole entry of the file as read at the opening.
struct RecordQueue::Entry {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  std::uint64_t number = 0;
  std::string_view payload;
};

namespace queue_format {

// The entry at `at` when it is whole: its magic, a length that fits the
// file and a checksum that holds.
std::optional<RecordQueue::Entry> WholeEntryAt(std::string_view bytes, std::uint64_t at);
// Where the next whole entry after `from` starts; npos when none does.
std::uint64_t NextWholeEntry(std::string_view bytes, std::uint64_t from);

}  // namespace queue_format

}  // namespace quorin
