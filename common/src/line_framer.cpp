#include "quorin/line_framer.h"

namespace quorin {

std::size_t LineFramer::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  // Search the new bytes for CR LF, starting one back so that a CR at the end
  // of the previous feed pairs with an LF at the start of this one.
  std::size_t from = scanned_ > tailStart_ ? scanned_ - 1 : tailStart_;
  for (std::size_t at = buffer_.find("\r\n", from); at != std::string::npos;
       at = buffer_.find("\r\n", at + 2)) {
    tailStart_ = at + 2;
  }
  scanned_ = buffer_.size();

  const std::size_t tail = buffer_.size() - tailStart_;
  if (tail <= maxTail_) {
    return 0;
  }
  // The tail holds no CR LF and the byte before it is the LF of a CR LF (or
  // nothing), so cutting inside it cannot make a new line end.
  const std::size_t drop = tail - maxTail_;
  buffer_.erase(tailStart_, drop);
  scanned_ = buffer_.size();
  return drop;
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
