#include "quorin/message_decoder.h"

#include <string>

#include "quorin/text_util.h"

namespace quorin {
namespace {

constexpr int kServiceListSlots = 10;
constexpr int kStableReadingSlots = 6;
constexpr int kEditorListSlots = 6;
// The pieces of one list traced with "noter: " lines. Each such line shows
// the rest of the message, so tracing every piece of a long line of empty
// pieces ("ST,,,,...") would log the square of its length; past this many
// pieces, which is more than any scale's message holds, one line says how
// many were not traced.
constexpr int kTracedPieces = 16;

std::string UntracedPieces(int pieces) {
  return "noter: še " + std::to_string(pieces - kTracedPieces) + " kosov ni izpisanih";
}

std::string Joined(std::string_view head, std::string_view tail) {
  std::string line;
  line.reserve(head.size() + tail.size());
  line.append(head).append(tail);
  return line;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Reads a scale's list the way the scales' messages are laid out: while the
// message holds `separator`, the text before the first one is the next piece
// and goes, with its separator; once the rest holds no separator but is not
// empty, one separator is appended, so the rest becomes the last piece.
// `onPiece(k, piece, rest)` gets the piece number k (from 1), the piece, and
// the message as it then stands. Returns the number of pieces.
template <typename OnPiece>
int CutList(std::string& message, char separator, OnPiece onPiece) {
  std::size_t pos = 0;
  int k = 0;
  for (;;) {
    const std::size_t end = message.find(separator, pos);
    if (end == std::string::npos) {
      return k;
    }
    ++k;
    std::string piece = message.substr(pos, end - pos);
    pos = end + 1;
    if (pos < message.size() && message.find(separator, pos) == std::string::npos) {
      message += separator;
    }
    onPiece(k, piece, std::string_view(message).substr(pos));
  }
}

// The `count` characters of `text` from the 1-based position `start`, as far
// as the text reaches; empty when count is 0 or less.
std::string_view CopyFrom(std::string_view text, long start, long count) {
  if (count <= 0) {
    return {};
  }
  if (start < 1) {
    start = 1;
  }
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= text.size()) {
    return {};
  }
  return text.substr(from, static_cast<std::size_t>(count));
}

// 1-based position of the first `part`, 0 when absent.
long PositionOf(std::string_view text, std::string_view part) {
  const std::size_t at = text.find(part);
  return at == std::string_view::npos ? 0 : static_cast<long>(at) + 1;
}

// writingRecord is true exactly while the guard lives, whichever way the
// store call ends.
class WritingRecordGuard {
 public:
  explicit WritingRecordGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~WritingRecordGuard() { flag_.store(false); }
  WritingRecordGuard(const WritingRecordGuard&) = delete;
  WritingRecordGuard& operator=(const WritingRecordGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// --- service -----------------------------------------------------------------

ServiceDecoder::ServiceDecoder(const Settings& settings, OutputRecord& record, LogSink& log,
                               const Clock& clock, std::atomic<bool>& writingRecord,
                               RecordStore* store)
    : settings_(settings),
      record_(record),
      log_(log),
      clock_(clock),
      writingRecord_(writingRecord),
      store_(store) {}

void ServiceDecoder::StoreSlotValue(int n, std::string_view text) {
  quorin::StoreSlotValue(slots_, n, text);
  quorin::StoreSlotValue(record_, n, text, Log());
}

DecodeOutcome ServiceDecoder::DecodeMessage(std::string_view received) {
  slots_.Clear();
  PrepareRecord(record_, clock_, Log());
  Log().Write(Joined("Pretvarjam: ", received));

  std::string message = Trim(received);
  bool recognised = false;
  if (settings_.scaleType.empty()) {
    if (!message.empty() && message.front() == ';') {
      message.erase(0, 1);
    }
    if (Contains(message, ";")) {
      recognised = DecodeSemicolonList(message);
    } else {
      Log().Write("Nisem našel ;, iščem ST, US, GS, NT ");
      recognised = DecodeStableReading(message);
    }
  }
  if (LowerAscii(settings_.scaleType) == "kern") {
    recognised = DecodeKern(message);
  }

  if (recognised) {
    return StoreRecord();
  }
  Log().Write("Ne zapisujem, ker ni ; niti ST ");
  return DecodeOutcome::NotRecognised;
}

bool ServiceDecoder::DecodeSemicolonList(std::string& message) {
  const int pieces = CutList(message, ';', [&](int k, const std::string& piece, std::string_view) {
    if (k <= kServiceListSlots) {
      StoreSlotValue(k, piece);
    }
  });
  return pieces > 0;
}

bool ServiceDecoder::DecodeStableReading(std::string& message) {
  const std::size_t header = message.find(',');
  if (!Contains(message, "ST") || header == std::string::npos) {
    return false;
  }
  Log().Write("Našel ST in , ");
  message.erase(0, header + 1);
  const int pieces =
      CutList(message, ',', [&](int k, const std::string& piece, std::string_view rest) {
        if (k <= kTracedPieces) {
          Log().Write(Joined("c: ", std::to_string(k)));
        }
        if (k <= kStableReadingSlots) {
          StoreSlotValue(k, piece);
        }
        if (k <= kTracedPieces) {
          Log().Write(Joined("noter: ", rest));
        }
      });
  if (pieces > kTracedPieces) {
    Log().Write(UntracedPieces(pieces));
  }
  return true;
}

bool ServiceDecoder::DecodeKern(std::string_view message) {
  if (!Contains(message, "kg")) {
    Log().Write(Joined(Joined("tipvage= ", settings_.scaleType), ", ne najdem kg"));
    return false;
  }
  Log().Write(Joined(Joined("tipvage= ", settings_.scaleType), ", OK"));
  StoreSlotValue(1, Trim(TextBetween(message, "S S", "kg")));
  return true;
}

DecodeOutcome ServiceDecoder::StoreRecord() {
  const WritingRecordGuard writing(writingRecord_);
  Log().Write(Joined("Vrednosti: ", record_.valueList));
  Log().Write(Joined("Cilj: ", settings_.target));
  if (store_ == nullptr) {
    return DecodeOutcome::NoStore;
  }
  return store_->StoreRecord(record_) ? DecodeOutcome::Kept : DecodeOutcome::NotKept;
}

// --- editor ------------------------------------------------------------------

EditorDecoder::EditorDecoder(const Settings& settings, LogSink& log)
    : settings_(settings), log_(log) {}

void EditorDecoder::DecodeMessage(std::string_view received) {
  slots_.Clear();
  Log().Write(Joined("Pretvarjam: ", received));
  std::string message = Trim(received);
  Log().Write(Joined("Začetek - tip vage: ", settings_.scaleType));

  const std::string type = LowerAscii(settings_.scaleType);
  if (settings_.scaleType.empty() && Contains(message, "[") && Contains(message, "]")) {
    DecodeBracketedList(message);
  }
  if (type == "kern") {
    DecodeKern(message);
  }
  if (type == "thb") {
    DecodeThb(message);
  }
}

void EditorDecoder::DecodeBracketedList(std::string& message) {
  if (!message.empty() && message.front() == ';') {
    message.erase(0, 1);
  }
  if (!Contains(message, ";")) {
    return;
  }
  Log().Write("Našel ; ");
  const int pieces =
      CutList(message, ';', [&](int k, const std::string& piece, std::string_view rest) {
        if (k <= kEditorListSlots) {
          StoreSlotValue(slots_, k, piece);
        }
        if (k <= kTracedPieces) {
          Log().Write(Joined("noter: ", rest));
        }
      });
  if (pieces > kTracedPieces) {
    Log().Write(UntracedPieces(pieces));
  }
}

void EditorDecoder::DecodeKern(std::string_view message) {
  const std::string head = Joined("tipvage= ", settings_.scaleType);
  if (!Contains(message, "kg")) {
    Log().Write(Joined(head, ", ne najdem kg"));
    return;
  }
  Log().Write(Joined(head, ", OK"));
  StoreSlotValue(slots_, 1, Trim(TextBetween(message, "S S", "kg")));
  Log().Write(Joined(Joined(head, ", data: "), slots_.Text(1)));
}

void EditorDecoder::DecodeThb(std::string_view message) {
  const std::string head = Joined("tipvage= ", settings_.scaleType);
  const long a = PositionOf(message, "NO:");
  if (a == 0) {
    Log().Write(Joined(head, ", ne najdem podatkov"));
    return;
  }
  Log().Write(Joined(head, ", OK"));
  const long g = PositionOf(message, "GS");
  const long c = PositionOf(message, "g");
  StoreSlotValue(slots_, 1, Trim(CopyFrom(message, a + 3, g - a - 3)));
  StoreSlotValue(slots_, 2, Trim(CopyFrom(message, g + 2, c - g - 2)));
  Log().Write(
      Joined(Joined(Joined(head, ", data: "), slots_.Text(1)), Joined(" ", slots_.Text(2))));
}

}  // namespace quorin
