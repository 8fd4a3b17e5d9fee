/*
 * Cuts a stream of serial bytes into scale messages and tracks silence on the line. Add appends
 * the bytes to chunk_, scans it once while LineMarks notes what the gathered text contains, and
 * asks Take at each line end whether that text is complete. Taken text and blank lines move start
 * forward, and the bytes before start are erased at the end; the rest waits in chunk_ for the next
 * call. SerialWatchdog is separate and shares no state with the assembly.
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
  if (scaleType.empty()) {
    return ScaleKind::Generic;
  }
  // Only the exactly empty type is generic; a type made of blanks gets this far and ends as
  // Unread.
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
  // With a bound of 10, 8 bytes held and 5 added make 13, so the 3 oldest go.
  const std::size_t dropped = chunk_.size() - maxChunk_;
  chunk_.erase(0, dropped);
  return dropped;
}

// Gathered while the text of one message is scanned, byte by byte, so that
// finding the line ends and judging each candidate stays linear in the chunk.
struct LineMarks {
  bool notBlank = false;
  bool open = false;   // "["
  bool close = false;  // "]"
  bool capitalN = false;
  bool kg = false;
  bool gs = false;
  bool g = false;
  // Lets "kg" and "GS" be recognised from single bytes; it is reset with the other marks, so a
  // pair cannot span two messages.
  char previous = 0;

  void See(char c) {
    // Without the cast, bytes from 128 up would be negative where char is signed and would count
    // as blank.
    notBlank = notBlank || static_cast<unsigned char>(c) > 32;
    open = open || c == '[';
    close = close || c == ']';
    capitalN = capitalN || c == 'N';
    kg = kg || (previous == 'k' && c == 'g');
    gs = gs || (previous == 'G' && c == 'S');
    g = g || c == 'g';
    previous = c;
  }
};

bool SerialAssembly::Take(ScaleKind kind, std::string_view text, const LineMarks& marks,
                          AssemblyStep& step) {
  if (kind == ScaleKind::Thb) {
    // The 10 bytes include the line end: "NO:12345" with CR LF fits. True without a message in
    // step means the line is held in message_ and its bytes are used up.
    if (text.size() == 10 && Contains(text, "NO:")) {
      message_ = WithoutLineEnds(text);
      return true;
    }
    if (!(marks.gs && marks.g)) {
      return false;
    }
    AssembledMessage message;
    message.text = std::move(message_);
    message.text += ' ';
    message.text.append(text);
    // A moved-from string has no specified content; clearing it keeps an old "NO:" line out of the
    // next message.
    message_.clear();
    // The joining blank counts too: "GSg" with nothing held gives 4 bytes and so no view line.
    if (message.text.size() > 5) {
      message.viewLine = Trim(message.text);
    }
    step.messages.push_back(std::move(message));
    return true;
  }
  const bool complete = marks.notBlank && (kind == ScaleKind::Generic ? marks.open && marks.close
                                                                      : marks.capitalN && marks.kg);
  if (!complete) {
    return false;
  }
  message_ = WithoutLineEnds(text);
  step.messages.push_back(AssembledMessage{std::string(text), message_, true});
  return true;
}

AssemblyStep SerialAssembly::Add(ScaleKind kind, std::string_view bytes) {
  AssemblyStep step;
  if (kind == ScaleKind::Unread) {
    return step;
  }
  step.droppedBytes = Append(bytes);
  // Taken before the scan, because the bytes are erased before step.blank is set.
  const bool blankChunk = TrimView(chunk_).empty();

  std::size_t start = 0;  // where the message being gathered begins
  LineMarks marks;
  for (std::size_t i = 0; i < chunk_.size(); ++i) {
    const char c = chunk_[i];
    marks.See(c);
    // A CR that ends the chunk may be the first half of CR LF: the next
    // event tells.
    const bool lineEnd = c == '\n' || (c == '\r' && i + 1 < chunk_.size() && chunk_[i + 1] != '\n');
    if (!lineEnd) {
      continue;
    }
    const std::string_view text(chunk_.data() + start, i + 1 - start);
    // An incomplete line that is not blank keeps start and marks, so the next line joins it:
    // "[12", CR LF, "34]" becomes one message with the view line "[1234]".
    if (Take(kind, text, marks, step) || !marks.notBlank) {
      start = i + 1;
      marks = LineMarks{};
    }
  }
  // A generic "[5]" followed by a lone CR is handed on here; if the LF comes with the next event,
  // it is dropped as a blank line.
  if (start < chunk_.size() && Take(kind, std::string_view(chunk_).substr(start), marks, step)) {
    start = chunk_.size();
  }
  // Erased once, after the scan: the views passed to Take point into chunk_, and erasing per
  // message would move the remaining bytes each time.
  chunk_.erase(0, start);
  step.blank = kind == ScaleKind::Thb ? blankChunk : step.messages.empty();
  return step;
}

bool SerialWatchdog::DataEvent() {
  // After a first event returns true, further events return false until a Tick has cleared the
  // flag.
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
