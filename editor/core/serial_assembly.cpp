/*
 * Collects serial bytes in one buffer until the rule of the scale type finds a complete message,
 * then hands it on and empties the buffer. Each call reports its outcome in an AssemblyStep:
 * blank, bytes dropped, a message, or none of these. The watchdog beside it is a single flag, set
 * by data and cleared by ticks.
 */
#include "core/serial_assembly.h"

#include <algorithm>

#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string WithoutLineEnds(std::string_view text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

}  // namespace

ScaleKind ScaleKindOf(std::string_view scaleType) {
  // The text is not trimmed, so a scale type of blanks is Unread, not Generic.
  if (scaleType.empty()) {
    return ScaleKind::Generic;
  }
  const std::string lower = LowerAscii(scaleType);
  if (lower == "kern") {
    return ScaleKind::Kern;
  }
  if (lower == "thb") {
    return ScaleKind::Thb;
  }
  return ScaleKind::Unread;
}

std::size_t SerialAssembly::Append(std::string_view bytes) {
  chunk_.append(bytes);
  if (chunk_.size() <= maxChunk_) {
    return 0;
  }
  // With a bound of 10, a chunk of 8 bytes and 5 more arriving make 13, so the 3 oldest are
  // dropped.
  const std::size_t dropped = chunk_.size() - maxChunk_;
  chunk_.erase(0, dropped);
  return dropped;
}

AssemblyStep SerialAssembly::Add(ScaleKind kind, std::string_view bytes) {
  AssemblyStep step;
  if (kind == ScaleKind::Unread) {
    return step;
  }
  step.droppedBytes = Append(bytes);
  if (kind == ScaleKind::Thb) {
    return AddThb(step);
  }
  const bool complete =
      !TrimView(chunk_).empty() &&
      (kind == ScaleKind::Generic ? Contains(chunk_, "[") && Contains(chunk_, "]")
                                  : Contains(chunk_, "N") && Contains(chunk_, "kg"));
  if (!complete) {
    step.blank = true;
    return step;
  }
  // The stripped copy must be taken before the chunk is moved away. The clear afterwards is needed
  // because a moved-from string has no guaranteed content.
  message_ = WithoutLineEnds(chunk_);
  step.message = AssembledMessage{std::move(chunk_), message_, true};
  chunk_.clear();
  return step;
}

AssemblyStep SerialAssembly::AddThb(AssemblyStep step) {
  if (TrimView(chunk_).empty()) {
    step.blank = true;
    return step;
  }
  // The 10 bytes include any CR and LF. Once the line is held the chunk is empty, so the test
  // below fails and the step returns neither blank nor a message.
  if (Contains(chunk_, "NO:") && chunk_.size() == 10) {
    message_ = WithoutLineEnds(chunk_);
    chunk_.clear();
  }
  if (Contains(chunk_, "GS") && Contains(chunk_, "g")) {
    message_ += ' ';
    message_ += chunk_;
    chunk_.clear();
    AssembledMessage message;
    message.text = std::move(message_);
    message_.clear();
    // A joined text of 5 bytes or fewer is still handed on, just without a view line.
    if (message.text.size() > 5) {
      message.viewLine = Trim(message.text);
    }
    step.message = std::move(message);
  }
  return step;
}

bool SerialWatchdog::DataEvent() {
  // Two events in a row give true, then false. The next tick clears the flag and stays quiet, and
  // a second tick without data returns true.
  const bool enable = !dataSeen_;
  dataSeen_ = true;
  return enable;
}

bool SerialWatchdog::Tick() {
  if (dataSeen_) {
    dataSeen_ = false;
    return false;
  }
  return true;
}

}  // namespace quorin::editor
