/*
 * Feeds SerialAssembly the bytes of successive data events and checks what each event hands on and
 * what stays behind, then drives SerialWatchdog with data events and ticks. The message cases are
 * rows of a table: each row gets a new assembly, its pieces go in one after the other, and the
 * leftover chunk and message are read only after the last piece. Two more tests push the chunk
 * over its size limit. The watchdog tests replay times counted in intervals, so nothing waits for
 * a real clock or port.
 */
#include "core/serial_assembly.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorin::editor {
namespace {

// Letter case is ignored but blanks are not trimmed, so a trailing blank is enough to make a known
// name Unread.
TEST(SerialAssembly, ScaleKinds) {
  EXPECT_EQ(ScaleKindOf(""), ScaleKind::Generic);
  EXPECT_EQ(ScaleKindOf("Kern"), ScaleKind::Kern);
  EXPECT_EQ(ScaleKindOf("KERN"), ScaleKind::Kern);
  EXPECT_EQ(ScaleKindOf("thb"), ScaleKind::Thb);
  EXPECT_EQ(ScaleKindOf("THB"), ScaleKind::Thb);
  EXPECT_EQ(ScaleKindOf(" "), ScaleKind::Unread);  // only the empty text is generic
  EXPECT_EQ(ScaleKindOf("Kern "), ScaleKind::Unread);
  EXPECT_EQ(ScaleKindOf("Mettler"), ScaleKind::Unread);
}

// One message handed on.
struct Handed {
  // Keeps the line ends as received, and for THB also the joining blank, so it can differ from
  // viewLine: "[1;2]\r\n" here, "[1;2]" there.
  std::string text;                     // for the decoder
  // No value means the message is handed on without a view line, which is not the same as an empty
  // line.
  std::optional<std::string> viewLine;  // its view line
  bool reply = false;
};

// What one data event gave.
struct Expected {
  // Also true when a generic or Kern event merely completes no message, as "[12" does. A THB event
  // that leaves a line pending has neither this flag nor a message.
  bool blank = false;
  std::vector<Handed> messages;
};

// scaleType goes through ScaleKindOf, so the rows cover its spellings too. For generic and Kern,
// messageAfter is the last message without line ends; for THB it is the held number line, empty
// again once the weight has come.
struct Case {
  const char* name;
  const char* scaleType;
  std::vector<std::string> pieces;
  std::vector<Expected> events;  // one per piece
  std::string chunkAfter;
  std::string messageAfter;
};

Expected Blank() {
  return {true, {}};
}
// Differs from Blank() only in the flag, and the test compares that flag for every event.
Expected Nothing() {
  return {};
}
// view is optional so that a row can pass std::nullopt for a message that must have no view line.
Expected Message(std::string text, std::optional<std::string> view, bool reply) {
  return {false, {{std::move(text), std::move(view), reply}}};
}
Expected Messages(std::vector<Handed> messages) {
  return {false, std::move(messages)};
}

TEST(SerialAssembly, MessagesByScaleType) {
  // THB rows depend on lengths. "NO: 1234\r\n" is 8 + 2 = 10 bytes and is held without its line
  // end, then joined by a blank to the weight. "NO:  12345\r\n" is 12 bytes and is not held, so
  // the blank follows an empty held line and the text starts with it. " GS g" is 1 + 4 = 5 bytes
  // and gets no view line. In the CR row "[2]\r" is handed on at once, and the LF opening the next
  // piece does not end up in front of "[3]".
  const std::vector<Case> cases = {
      {"generic in two pieces",
       "",
       {"[12", ".5]"},
       {Blank(), Message("[12.5]", "[12.5]", true)},
       "",
       "[12.5]"},
      {"generic keeps its line end for the decoder",
       "",
       {"[1;2]\r\n"},
       {Message("[1;2]\r\n", "[1;2]", true)},
       "",
       "[1;2]"},
      {"generic brackets in any order",
       "",
       {"]", "x["},
       {Blank(), Message("]x[", "]x[", true)},
       "",
       "]x["},
      {"generic blank line is dropped",
       "",
       {"\r\n", "[5]"},
       {Blank(), Message("[5]", "[5]", true)},
       "",
       "[5]"},
      {"generic without brackets accumulates",
       "",
       {"12.5;kg\r\n", "13;kg\r\n"},
       {Blank(), Blank()},
       "12.5;kg\r\n13;kg\r\n",
       ""},
      {"two messages in one event are two messages",
       "",
       {"[1;a]\r\n[2;b]\r\n"},
       {Messages({{"[1;a]\r\n", "[1;a]", true}, {"[2;b]\r\n", "[2;b]", true}})},
       "",
       "[2;b]"},
      {"a message and the start of the next",
       "",
       {"[1;a]\r\n[2;", "b]\r\n"},
       {Message("[1;a]\r\n", "[1;a]", true), Message("[2;b]\r\n", "[2;b]", true)},
       "",
       "[2;b]"},
      {"four messages and blank lines in one event",
       "",
       {"[73]\r\n\r\n[74]\n[75]\r[76]\r\n"},
       {Messages({{"[73]\r\n", "[73]", true},
                  {"[74]\n", "[74]", true},
                  {"[75]\r", "[75]", true},
                  {"[76]\r\n", "[76]", true}})},
       "",
       "[76]"},
      {"a CR at the end waits for its LF",
       "",
       {"[1]\r\n[2", "]\r", "\n[3]\r\n"},
       {Message("[1]\r\n", "[1]", true), Message("[2]\r", "[2]", true),
        Message("[3]\r\n", "[3]", true)},
       "",
       "[3]"},
      {"a message spread over lines ends at the line that completes it",
       "",
       {"[1;\r\n", "a]\r\n[2]\r\n"},
       {Blank(), Messages({{"[1;\r\na]\r\n", "[1;a]", true}, {"[2]\r\n", "[2]", true}})},
       "",
       "[2]"},
      {"kern needs a capital N and kg",
       "Kern",
       {"S S    12.5 kg\r\n", "N\r\n"},
       {Blank(), Message("S S    12.5 kg\r\nN\r\n", "S S    12.5 kgN", true)},
       "",
       "S S    12.5 kgN"},
      {"kern in pieces",
       "KERN",
       {"N    1", "2.5 k", "g\r\n"},
       {Blank(), Blank(), Message("N    12.5 kg\r\n", "N    12.5 kg", true)},
       "",
       "N    12.5 kg"},
      {"kern two lines in one event",
       "Kern",
       {"N  S S  1.5 kg\r\nN  S S  2.5 kg\r\nN  S S"},
       {Messages({{"N  S S  1.5 kg\r\n", "N  S S  1.5 kg", true},
                  {"N  S S  2.5 kg\r\n", "N  S S  2.5 kg", true}})},
       "N  S S",
       "N  S S  2.5 kg"},
      {"kern lower-case n is not enough",
       "kern",
       {"n 12.5 kg\r\n"},
       {Blank()},
       "n 12.5 kg\r\n",
       ""},
      {"kern ignores brackets", "Kern", {"[12.5]"}, {Blank()}, "[12.5]", ""},
      {"thb pair joined with a blank",
       "THB",
       {"NO: 1234\r\n", "GS   12.5kg\r\n"},
       {Nothing(), Message("NO: 1234 GS   12.5kg\r\n", "NO: 1234 GS   12.5kg", false)},
       "",
       ""},
      {"thb two printouts in one event",
       "THB",
       {"NO: 1234\r\nGS   12.5kg\r\nNO: 1235\r\nGS   13.5kg\r\n"},
       {Messages({{"NO: 1234 GS   12.5kg\r\n", "NO: 1234 GS   12.5kg", false},
                  {"NO: 1235 GS   13.5kg\r\n", "NO: 1235 GS   13.5kg", false}})},
       "",
       ""},
      {"thb number line not 10 bytes long stays in the chunk",
       "thb",
       {"NO:  12345\r\n", "GS 1 g\r\n"},
       {Nothing(), Message(" NO:  12345\r\nGS 1 g\r\n", "NO:  12345\r\nGS 1 g", false)},
       "",
       ""},
      {"thb weight without a number line",
       "THB",
       {"GS 5 g"},
       {Message(" GS 5 g", "GS 5 g", false)},
       "",
       ""},
      {"thb message of five bytes is handed on without a view line",
       "THB",
       {"GS g"},
       {Message(" GS g", std::nullopt, false)},
       "",
       ""},
      {"thb blank event", "THB", {"\r\n"}, {Blank()}, "", ""},
      {"thb held line waits for its weight",
       "THB",
       {"NO: 1234\r\n", "x"},
       {Nothing(), Nothing()},
       "x",
       "NO: 1234"},
      {"other scale type reads nothing", "Mettler", {"[12.5]"}, {Nothing()}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialAssembly assembly;
    // The loop indexes events by the piece number, so a row with too few events would read past
    // the end.
    ASSERT_EQ(c.pieces.size(), c.events.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE(i);
      const AssemblyStep step = assembly.Add(ScaleKindOf(c.scaleType), c.pieces[i]);
      const Expected& want = c.events[i];
      EXPECT_EQ(step.blank, want.blank);
      // The rows are far shorter than the default limit, so any dropped byte is an error.
      EXPECT_EQ(step.droppedBytes, 0u);
      // Must be an ASSERT, because the loop below indexes want.messages by the count in
      // step.messages. It ends the whole test, so later rows do not run after a mismatch.
      ASSERT_EQ(step.messages.size(), want.messages.size());
      for (std::size_t m = 0; m < step.messages.size(); ++m) {
        EXPECT_EQ(step.messages[m].text, want.messages[m].text);
        EXPECT_EQ(step.messages[m].viewLine, want.messages[m].viewLine);
        EXPECT_EQ(step.messages[m].reply, want.messages[m].reply);
      }
    }
    EXPECT_EQ(assembly.Chunk(), c.chunkAfter);
    EXPECT_EQ(assembly.Message(), c.messageAfter);
  }
}

// A scale that never completes a message: the chunk keeps its newest 64 KiB,
// each event says how many of the oldest bytes went, and a message that then
// completes is still handed on.
TEST(SerialAssembly, ChunkIsBounded) {
  for (const char* scaleType : {"", "Kern", "THB"}) {
    SCOPED_TRACE(scaleType);
    SerialAssembly assembly;
    const ScaleKind kind = ScaleKindOf(scaleType);
    std::size_t dropped = 0;
    // The filler contains no bracket, capital N, kg or GS, so it completes no message for any of
    // the three kinds.
    const std::string piece(1000, 'x');
    for (int i = 0; i < 70; ++i) {
      const AssemblyStep step = assembly.Add(kind, piece);
      EXPECT_TRUE(step.messages.empty());
      dropped += step.droppedBytes;
      EXPECT_LE(assembly.Chunk().size(), SerialAssembly::kMaxChunk);
    }
    // 70000 - 65536 = 4464 bytes: 65 pieces fit, the 66th pushes out 464, and the last four push
    // out 1000 each.
    EXPECT_EQ(dropped, 70u * 1000u - SerialAssembly::kMaxChunk);
    EXPECT_EQ(assembly.Chunk().size(), SerialAssembly::kMaxChunk);

    // "N [1] kg" completes a message for both generic (the brackets) and Kern (the N and the kg),
    // so one tail serves two kinds.
    const std::string tail = kind == ScaleKind::Thb ? "GS 1 g" : "N [1] kg";
    const AssemblyStep step = assembly.Add(kind, tail);
    // The chunk is already full, so each new byte pushes out one old byte: 8 for the generic and
    // Kern tail, 6 for the THB one.
    EXPECT_EQ(step.droppedBytes, tail.size());
    ASSERT_EQ(step.messages.size(), 1u);
    // The comparison counts as 1 for THB, whose text is one byte longer than the chunk because of
    // the joining blank after an empty held line.
    EXPECT_EQ(step.messages[0].text.size(), SerialAssembly::kMaxChunk + (kind == ScaleKind::Thb));
    EXPECT_TRUE(step.messages[0].text.ends_with(tail));
  }
}

// 20 bytes against a limit of 16: the oldest four, "0123", go even though they arrived in the same
// event as the rest.
TEST(SerialAssembly, OneEventLargerThanTheBound) {
  SerialAssembly assembly(16);
  const AssemblyStep step = assembly.Add(ScaleKind::Generic, "0123456789abcdefghij");
  EXPECT_EQ(step.droppedBytes, 4u);
  EXPECT_EQ(assembly.Chunk(), "456789abcdefghij");
}

// Timer1 ticks every interval from the first data event on; `data` are the
// times of data events (in intervals, fractions allowed). Returns the tick
// times that warned.
std::vector<double> Warnings(const std::vector<double>& data, int ticks) {
  SerialWatchdog watchdog;
  std::optional<double> started;
  std::vector<double> warned;
  std::size_t next = 0;
  // Delivers each time once and in order, so `data` must be ascending. The comparison is strict:
  // data at exactly a tick's time comes after that tick.
  const auto deliver = [&](double until) {
    for (; next < data.size() && data[next] < until; ++next) {
      if (watchdog.DataEvent()) {
        // Only the first enabling event sets the phase of the ticks. DataEvent() returns true
        // again after each tick that cleared the mark, and that must not move the start.
        if (!started) {
          started = data[next];
        }
      }
    }
  };
  // The small addition gets the first event past the strict comparison. With no data nothing is
  // delivered and the result is empty.
  deliver(data.empty() ? 0 : data.front() + 1e-9);
  if (!started) {
    return warned;
  }
  for (int k = 1; k <= ticks; ++k) {
    // Computed from the start instead of summed up, so rounding does not build up; the tests
    // compare these times exactly.
    const double tick = *started + k;
    deliver(tick);
    if (watchdog.Tick()) {
      warned.push_back(tick);
    }
  }
  return warned;
}

TEST(SerialWatchdog, WarnsOneToTwoIntervalsAfterSilenceThenEveryInterval) {
  // Data at 0.3, silence until 2.8 (25 s of 10 s ticks): ticks at 1.3 clears,
  // 2.3 warns (2.0 intervals after the data).
  EXPECT_EQ(Warnings({0.3}, 2), (std::vector<double>{2.3}));
  // The same silence, continuing: one warning every interval.
  EXPECT_EQ(Warnings({0.3}, 5), (std::vector<double>{2.3, 3.3, 4.3, 5.3}));
  // Data just before a tick: the warning comes 1.1 intervals later.
  EXPECT_EQ(Warnings({0.0, 0.9}, 2), (std::vector<double>{2.0}));
  // Data in every interval: never a warning.
  EXPECT_TRUE(Warnings({0.0, 0.5, 1.5, 2.5, 3.5}, 4).empty());
}

TEST(SerialWatchdog, EnablesOnlyWhenNoDataWasSeen) {
  SerialWatchdog watchdog;
  EXPECT_TRUE(watchdog.DataEvent());
  EXPECT_FALSE(watchdog.DataEvent());
  EXPECT_FALSE(watchdog.Tick());
  EXPECT_FALSE(watchdog.DataSeen());
  EXPECT_TRUE(watchdog.DataEvent());
  // The event just before would make the next tick return false; Reset() forgets it, so the tick
  // warns at once.
  watchdog.Reset();
  EXPECT_TRUE(watchdog.Tick());
}

}  // namespace
}  // namespace quorin::editor
