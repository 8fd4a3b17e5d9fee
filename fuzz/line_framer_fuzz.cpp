// The serial line framer on any byte stream, fed in pieces the input itself
// chooses: the lines and the dropped bytes are the same however the stream
// is split, and no line is longer than the bound.
#include "fuzz_support.h"
#include "quorin/line_framer.h"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::size_t dropped = 0;
  std::string rest;
};

Outcome Frame(std::string_view stream, std::string_view cuts, std::size_t maxLine) {
  quorin::LineFramer framer(maxLine);
  Outcome outcome;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < stream.size()) {
    const std::size_t piece = cuts.empty()
                                  ? stream.size()
                                  : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 97;
    const std::string_view bytes = stream.substr(at, piece);
    at += bytes.size();
    outcome.dropped += framer.Feed(bytes);
    // Take lines now and then, as the serial poll does.
    if (!cuts.empty() && (cuts[cut % cuts.size()] & 1) != 0) {
      while (auto line = framer.TakeLine()) {
        outcome.lines.push_back(std::move(*line));
      }
    }
  }
  while (auto line = framer.TakeLine()) {
    outcome.lines.push_back(std::move(*line));
  }
  outcome.rest = framer.TakeAll();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t maxLine = 1 + data[0] % 64;
  const std::size_t cutBytes = data[1] % 16;
  if (size < 2 + cutBytes) {
    return 0;
  }
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 2, cutBytes);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + cutBytes,
                                size - 2 - cutBytes);
  const Outcome whole = Frame(stream, {}, maxLine);
  const Outcome pieces = Frame(stream, cuts, maxLine);
  QUORIN_FUZZ_CHECK(whole.lines == pieces.lines, "lines depend on the split");
  QUORIN_FUZZ_CHECK(whole.dropped == pieces.dropped,
                    std::to_string(whole.dropped) + " != " + std::to_string(pieces.dropped));
  QUORIN_FUZZ_CHECK(whole.rest == pieces.rest, "the tail depends on the split");
  for (const auto& line : whole.lines) {
    QUORIN_FUZZ_CHECK(line.size() <= maxLine, std::to_string(line.size()));
    QUORIN_FUZZ_CHECK(line.find("\r\n") == std::string::npos, line);
  }
  // Nothing is made up: lines, their CR LF and the dropped bytes add up.
  std::size_t total = whole.dropped + whole.rest.size();
  for (const auto& line : whole.lines) {
    total += line.size() + 2;
  }
  QUORIN_FUZZ_CHECK(total == stream.size(), std::to_string(total));
  return 0;
}
