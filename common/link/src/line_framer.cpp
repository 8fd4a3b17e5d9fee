#include "quorin/line_framer.h"

namespace quorin {

std::size_t LineFramer::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t dropped = 0;
  // Search the new bytes for CR LF, starting one back so that a CR at the end
  // of the previous feed pairs with an LF at the start of this one.
  std::size_t from = scanned_ > tailStart_ ? scanned_ - 1 : tailStart_;
  for (;;) {
    std::size_t at = buffer_.find("\r\n", from);
    // The text of the line being bounded; a CR at the very end may still
    // become its line end, so it is not counted.
    std::size_t end = at;
    if (at == std::string::npos) {
      end = buffer_.size();
      if (end > tailStart_ && buffer_[end - 1] == '\r') {
        --end;
      }
    }
    if (end - tailStart_ > maxLine_) {
      // The byte before the line is the LF of a CR LF (or nothing), so
      // cutting off the line's start cannot make a new line end.
      const std::size_t drop = end - tailStart_ - maxLine_;
      buffer_.erase(tailStart_, drop);
      dropped += drop;
      if (at != std::string::npos) {
        at -= drop;
      }
    }
    if (at == std::string::npos) {
      break;
    }
    tailStart_ = at + 2;
    from = tailStart_;
  }
  scanned_ = buffer_.size();
  return dropped;
}

std::optional<std::string> LineFramer::TakeLine() {
  if (!HasLine()) {
    return std::nullopt;
  }
  const std::size_t end = buffer_.find("\r\n", head_);  // found: head_ < tailStart_
  std::string line = buffer_.substr(head_, end - head_);
  head_ = end + 2;
  Compact();
  return line;
}

std::string LineFramer::TakeAll() {
  std::string all = buffer_.substr(head_);
  Clear();
  return all;
}

void LineFramer::Clear() {
  buffer_.clear();
  head_ = tailStart_ = scanned_ = 0;
}

void LineFramer::Compact() {
  if (head_ == buffer_.size()) {
    Clear();
    return;
  }
  // Taken lines are removed in bulk, so taking n lines stays linear.
  if (head_ >= 4096 && head_ * 2 >= buffer_.size()) {
    buffer_.erase(0, head_);
    tailStart_ -= head_;
    scanned_ -= head_;
    head_ = 0;
  }
}

}  // namespace quorin
