// How the editor's serial reading turns the bytes of data events into scale
// messages, by scale type, and when its 10 s watchdog warns.
//
// SerialAssembly keeps serialChunk (bytes received and not yet handed on) and
// serialMessage (the text last assembled; for a THB scale the held "NO:"
// line) across events, also across a close and reopen of the port.
//
// A data event may carry several messages, or a message and the start of
// the next: the chunk is looked at line by line (a line ends at LF, at CR
// LF, or at a CR followed by anything else). The lines from the last handed
// message on are gathered until they make a complete message, which is
// handed on with the line end that completed it; a blank line on its own is
// dropped. What is left after the last line end is handed on too when it is
// complete already (a scale that sends no line end), else it waits for the
// next event. Complete means, per scale type:
//  - empty scale type: not blank and holds "[" and "]"; Kern (any letter
//    case): not blank and holds a capital "N" and "kg". The message is the
//    text as received; the view line is the same without CR and LF; the
//    reply is sent.
//  - THB (any letter case): a line of exactly 10 bytes holding "NO:" is
//    held; lines holding "GS" and "g" are joined to it with a blank and
//    handed on. No reply.
//  - any other scale type: nothing is read (the bytes stay in the port).
// The chunk never grows beyond kMaxChunk bytes: a scale that never completes
// a message loses its oldest bytes, and the event says how many.
//
// SerialWatchdog is the state of Timer1 and dataSeen: a data event of an
// empty or Kern scale type enables the timer when no data was seen since the
// last tick; a tick after data only clears dataSeen, a tick without data
// warns. So after the scale falls silent the first warning comes one to two
// intervals later and then one every interval.
//
// Both are owned by the window and used on the window thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::editor {

enum class ScaleKind {
  Generic,  // the empty scale type (exactly)
  Kern,
  Thb,
  Unread,  // any other text: the port is not read
};

ScaleKind ScaleKindOf(std::string_view scaleType);

// One message the assembly handed on.
struct AssembledMessage {
  std::string text;                     // for DecodeMessage and after "RS232: "
  std::optional<std::string> viewLine;  // the line for the message view, if one is added
  bool reply = false;                   // the scale is answered with odgovor
};

struct AssemblyStep {
  bool blank = false;            // "RS232: prazna": nothing complete (THB: a blank chunk)
  std::size_t droppedBytes = 0;  // oldest bytes dropped by the bound
  std::vector<AssembledMessage> messages;  // in the order received
};

// What the text gathered for one message holds so far (serial_assembly.cpp).
struct LineMarks;

class SerialAssembly {
 public:
  static constexpr std::size_t kMaxChunk = 64 * 1024;

  explicit SerialAssembly(std::size_t maxChunk = kMaxChunk) : maxChunk_(maxChunk) {}

  // The bytes of one data event for a readable scale kind (not Unread).
  AssemblyStep Add(ScaleKind kind, std::string_view bytes);

  const std::string& Chunk() const { return chunk_; }
  const std::string& Message() const { return message_; }

 private:
  std::size_t Append(std::string_view bytes);
  // Hands on (or, THB, holds) `text` when it is complete; false otherwise.
  bool Take(ScaleKind kind, std::string_view text, const LineMarks& marks, AssemblyStep& step);

  std::size_t maxChunk_;
  std::string chunk_;    // serialChunk
  std::string message_;  // serialMessage
};

class SerialWatchdog {
 public:
  // A data event of an empty or Kern scale type. True when the timer must be
  // enabled now (an enabled timer keeps running; it is not restarted).
  bool DataEvent();
  // A tick of the timer. True when the warning is due.
  bool Tick();
  bool DataSeen() const { return dataSeen_; }
  // The window opened: no data seen.
  void Reset() { dataSeen_ = false; }

 private:
  bool dataSeen_ = false;
};

// The warning line of a tick without data: the date and time of `now`
// followed directly by the warning text.
inline constexpr std::string_view kSilenceWarning = "RS232: ne vem če je vse ok....";

}  // namespace quorin::editor
