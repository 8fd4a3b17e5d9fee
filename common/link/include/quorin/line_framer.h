// LineFramer: cuts a byte stream into messages ended by CR LF.
//
// A message is the text before a CR LF; a lone CR or a lone LF is part of
// the text. Bytes not yet followed by CR LF wait for later feeds. Complete
// lines wait without a limit on their number (the reader takes them one at a
// time), but no line grows beyond `maxLine` bytes: once the text since the
// last CR LF is longer, its oldest bytes are dropped, the same however the
// bytes were split into feeds, and Feed says how many, so the owner can log
// it. Owned by one reader (a serial port object); not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

class LineFramer {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineFramer(std::size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}

  // Appends received bytes. Returns how many bytes were dropped to keep every
  // line within the bound (0 almost always).
  std::size_t Feed(std::string_view bytes);

  // The text before the first CR LF, removed together with the CR LF; empty
  // optional (and nothing removed) when no complete line is waiting.
  std::optional<std::string> TakeLine();

  // Everything waiting, complete lines and tail alike, as received.
  std::string TakeAll();

  bool HasLine() const { return head_ < tailStart_; }
  std::size_t Waiting() const { return buffer_.size() - head_; }
  void Clear();

 private:
  void Compact();

  std::size_t maxLine_;
  std::string buffer_;
  std::size_t head_ = 0;       // first byte not yet taken
  std::size_t tailStart_ = 0;  // first byte after the last CR LF seen
  std::size_t scanned_ = 0;    // bytes searched for CR LF so far
};

}  // namespace quorin
