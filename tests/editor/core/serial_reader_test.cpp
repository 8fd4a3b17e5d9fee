// The editor's serial reading against a pseudo-terminal playing the scale.
#include "core/serial_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "live_support.h"
#include "support/captured_log.h"
#include "support/pseudo_terminal.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin::editor {
namespace {

using namespace std::chrono_literals;
using quorin::test::Joined;
using quorin::test::PseudoTerminal;
using quorin::test::WaitUntil;

// Drives an EditorSerialReader by hand: bytes go into a pseudo-terminal, Poll() fetches them, and
// the recorded view lines, hook calls, log entries and replies show what became of them. The usual
// order is settings, ApplySerialSettings(), Open(), Send() and then NextEvent(), since nothing is
// read unless a test polls. One message may take several data events, so the tests check the state
// after each piece. The watchdog tick is called directly and the clock is set by hand, which keeps
// the warning's text exact.
struct Reader {
  Reader()
      : clock(LocalDateTime{2026, 12, 20, 10, 0, 0}), reader(settings, view, hooks, log, clock) {
    settings.logOn = true;
  }
  // Polls until a data event came (the bytes the scale sent have arrived).
  bool NextEvent() {
    // Bytes take a moment to cross the pseudo-terminal, so one Poll() right after Send() could
    // still find nothing. False means that no data came within two seconds.
    return WaitUntil([&] { return reader.Poll(); }, 2000ms);
  }
  Settings settings;
  test::RecordingView view;
  test::RecordingHooks hooks;
  quorin::test::CapturedLog log;
  FixedClock clock;
  // Last, so that all it was given is built before it and outlives it. Changes that a test makes
  // to settings or clock later still count, so both must stay in place as long as the reader
  // lives.
  EditorSerialReader reader;
};

TEST(EditorSerialReader, ApplySerialSettingsRefusesAnEmptyPortBox) {
  Reader r;
  // A box with only blanks and tabs counts as empty too.
  for (const char* box : {"", " \t"}) {
    EXPECT_FALSE(r.reader.ApplySerialSettings(box));
  }
  EXPECT_EQ(r.view.messages,
            (std::vector<std::string>{"Ni izbranega porta.", "Ni izbranega porta."}));
  EXPECT_EQ(r.hooks.focused, 2);
  EXPECT_TRUE(r.log.Texts().empty());
  // The refusal comes before any mapping: the port still has the device it started with.
  EXPECT_EQ(r.reader.Port().Parameters().device, "COM1");
}

TEST(EditorSerialReader, ApplySerialSettingsMapsAndLogsLikeTheService) {
  Reader r;
  r.settings.baudRate = "19200";
  r.settings.dataBits = "7";
  r.settings.flowControl = "XonXoff";
  r.settings.parity = "Even";
  r.settings.stopBits = "2";
  // The leading blank is deliberate. It passes the empty check and then goes unchanged into both
  // the device and the log, which is why two blanks follow "izbran:" there.
  ASSERT_TRUE(r.reader.ApplySerialSettings(" /dev/ttyS7"));
  EXPECT_EQ(r.log.Take(),
            (std::vector<std::string>{"RS232 izbran:  /dev/ttyS7", "RS232 BaudRate: 19200",
                                      "RS232 DataBits: 7", "RS232 FlowControl: XonXoff",
                                      "RS232 Parity: Even", "RS232 StopBits: 2"}));
  SerialParameters expected;
  expected.device = " /dev/ttyS7";  // not trimmed
  expected.baudRate = 19200;
  expected.dataBits = 7;
  expected.flowControl = FlowControl::Software;
  expected.parity = Parity::Even;
  expected.stopBits = StopBits::Two;
  EXPECT_EQ(r.reader.Port().Parameters(), expected);

  // Unmatched texts keep the values of the earlier mapping, silently.
  r.settings.baudRate = "57601";
  // None of these texts matches, not even "Space " with its trailing blank, so 19200, 7, Software,
  // Even and Two stay from the first call and only the device changes.
  r.settings.dataBits = "9";
  r.settings.flowControl = "none";
  r.settings.parity = "Space ";
  r.settings.stopBits = "1.5";
  ASSERT_TRUE(r.reader.ApplySerialSettings("/dev/ttyS8"));
  // Only a setting that was matched gets a log line; here that leaves the port alone.
  EXPECT_EQ(r.log.Take(), (std::vector<std::string>{"RS232 izbran: /dev/ttyS8"}));
  expected.device = "/dev/ttyS8";
  EXPECT_EQ(r.reader.Port().Parameters(), expected);
}

TEST(EditorSerialReader, GenericMessageInTwoPiecesIsAnsweredShownAndHandedOn) {
  PseudoTerminal scale;
  Reader r;
  r.settings.reply = "ACK";
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  EXPECT_EQ(r.view.SerialStatus(),
            (std::vector<std::string>{"Port " + scale.SlavePath() + " connected"}));
  // Take() empties the log, so the comparisons below see only what the data events add.
  r.log.Take();

  scale.Send("[12");
  ASSERT_TRUE(r.NextEvent());
  // The piece has no closing bracket yet. It counts as an arrival and starts the timer, but it is
  // logged as "prazna" and nothing is handed on.
  EXPECT_EQ(r.log.Take(), (std::vector<std::string>{"RS232: prazna"}));
  EXPECT_TRUE(r.hooks.messages.empty());
  EXPECT_EQ(r.hooks.enabled, 1);

  scale.Send(".5]\r\n");
  ASSERT_TRUE(r.NextEvent());
  // The message handed on and logged keeps its line end; the view line loses it.
  EXPECT_EQ(r.hooks.messages, (std::vector<std::string>{"[12.5]\r\n"}));
  EXPECT_EQ(r.view.lines, (std::vector<std::string>{"[12.5]"}));
  EXPECT_EQ(r.log.Take(), (std::vector<std::string>{"RS232: [12.5]\r\n"}));
  // One ACK for two data events: the unfinished piece was not answered.
  EXPECT_EQ(scale.Receive(), "ACK");
  EXPECT_EQ(r.hooks.enabled, 1);  // data was seen: the running timer is left alone
  // Counts data events, not messages: two pieces made one message.
  EXPECT_EQ(r.hooks.arrivals, 2);

  r.reader.Close();
  EXPECT_EQ(r.view.SerialStatus().back(), "Port " + scale.SlavePath() + " closed");
}

TEST(EditorSerialReader, ThbPairIsJoinedAndNotAnswered) {
  PseudoTerminal scale;
  Reader r;
  r.settings.scaleType = "THB";
  r.settings.reply = "ACK";
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  scale.Send("NO: 1234\r\n");
  ASSERT_TRUE(r.NextEvent());
  // The NO line is complete in itself but is held back until its GS line comes.
  EXPECT_TRUE(r.hooks.messages.empty());
  scale.Send("GS   12.5kg\r\n");
  ASSERT_TRUE(r.NextEvent());
  // One blank replaces the line end between the two lines; the line end after the second stays.
  EXPECT_EQ(r.hooks.messages, (std::vector<std::string>{"NO: 1234 GS   12.5kg\r\n"}));
  EXPECT_EQ(r.view.lines, (std::vector<std::string>{"NO: 1234 GS   12.5kg"}));
  // Two data events leave two disable calls and no enable call, where the generic format starts
  // the timer with its first piece.
  EXPECT_EQ(r.hooks.disabled, 2);
  EXPECT_EQ(r.hooks.enabled, 0);
  EXPECT_EQ(scale.Receive(), "");
}

TEST(EditorSerialReader, OtherScaleTypeLeavesTheBytesInThePort) {
  PseudoTerminal scale;
  Reader r;
  r.settings.scaleType = "Mettler";
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  scale.Send("[1]");
  // Gives the bytes time to arrive. Without the wait, a false from Poll() could just mean that
  // nothing was there yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.reader.Poll());
  EXPECT_EQ(r.hooks.arrivals, 0);
  // The bytes waited: with a scale type the editor reads, they come.
  r.settings.scaleType = "";
  // The port was neither reopened nor set up again: the scale type is looked at when polling, so a
  // change takes effect on an open port.
  ASSERT_TRUE(r.NextEvent());
  EXPECT_EQ(r.hooks.messages, (std::vector<std::string>{"[1]"}));
}

TEST(EditorSerialReader, KernWithoutCapitalNKeepsOnlyTheNewest64KiB) {
  PseudoTerminal scale;
  Reader r;
  r.settings.scaleType = "Kern";
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  r.log.Take();
  const std::string line = "S S      12.345 kg\r\n";
  std::string burst;
  // Each line has 20 bytes and no capital N. With a limit of 65536 the loop ends at 3327 lines,
  // 66540 bytes, which is 1004 more than may be kept.
  while (burst.size() < SerialAssembly::kMaxChunk + 1000) {
    burst += line;
  }
  // Atomic, because the sender thread writes it while this thread reads it.
  std::atomic<bool> sent{false};
  std::jthread sender([&] {  // more than the line holds: it waits for the reader
    scale.Send(burst);
    sent = true;
  });
  // Polling is what lets the sender finish: each read makes room for more of the burst.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.reader.Poll();
        return sent.load();
      },
      5000ms));
  // Send() may return while the last bytes are still under way, so this drains the port until two
  // polls in a row bring nothing.
  WaitUntil([&] { return !r.reader.Poll() && !r.reader.Poll(); }, 1000ms);
  EXPECT_EQ(r.reader.Assembly().Chunk().size(), SerialAssembly::kMaxChunk);
  const auto log = r.log.Take();
  // How often something is dropped depends on how the bytes are split into events, so the count
  // has only a lower bound. Every other entry must be "prazna".
  int dropped = 0;
  for (const auto& entry : log) {
    if (entry.starts_with("RS232: sporočilo brez konca, zavrženih ")) {
      ++dropped;
    } else {
      EXPECT_EQ(entry, "RS232: prazna");
    }
  }
  EXPECT_GE(dropped, 1) << Joined(log);
  EXPECT_TRUE(r.hooks.messages.empty());
}

TEST(EditorSerialReader, WatchdogWarnsWithTheTimeAfterATickWithoutData) {
  PseudoTerminal scale;
  Reader r;
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  scale.Send("[1]");
  ASSERT_TRUE(r.NextEvent());
  r.log.Take();
  r.view.lines.clear();
  // The first tick uses up the mark left by "[1]"; the warning needs a whole interval without
  // data.
  r.reader.Timer1Timer();  // data since the last tick: only cleared
  EXPECT_TRUE(r.view.lines.empty());
  r.clock.Set(LocalDateTime{2026, 12, 20, 10, 0, 20});
  r.reader.Timer1Timer();
  // The time stands directly before the text, with no blank between them, and only in the view;
  // the log entry has the text alone.
  EXPECT_EQ(r.view.lines,
            (std::vector<std::string>{"20.12.2026 10:00:20RS232: ne vem če je vse ok...."}));
  EXPECT_EQ(r.log.Take(), (std::vector<std::string>{"RS232: ne vem če je vse ok...."}));
  // Turning the log off silences the log entry only; the view still gets its second warning.
  r.settings.logOn = false;
  r.reader.Timer1Timer();
  EXPECT_EQ(r.view.lines.size(), 2u);
  EXPECT_TRUE(r.log.Take().empty());
}

TEST(EditorSerialReader, ScaleThatGoesAwayClosesThePort) {
  PseudoTerminal scale;
  Reader r;
  ASSERT_TRUE(r.reader.ApplySerialSettings(scale.SlavePath()));
  r.reader.Open();
  scale.Send("[7]\r\n");
  ASSERT_TRUE(r.NextEvent());
  scale.CloseMaster();
  // Poll() itself notices the loss and closes the port, so it has to be called until IsOpen()
  // turns false.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.reader.Poll();
        return !r.reader.IsOpen();
      },
      2000ms));
  // The message read before the loss stays the only one; closing hands on nothing more.
  EXPECT_EQ(r.hooks.messages, (std::vector<std::string>{"[7]\r\n"}));
  EXPECT_EQ(r.view.SerialStatus().back(), "Port " + scale.SlavePath() + " closed");
  EXPECT_TRUE(r.log.Texts().back().size() > 0);
}

TEST(EditorSerialReader, OpenFailureKeepsThePortClosed) {
  Reader r;
  // Applying only stores the name, so a missing device is accepted here and fails in Open().
  ASSERT_TRUE(r.reader.ApplySerialSettings("/dev/quorin-no-such-port"));
  EXPECT_THROW(r.reader.Open(), SerialPortError);
  EXPECT_FALSE(r.reader.IsOpen());
  // A failed open throws without reporting any status to the view.
  EXPECT_TRUE(r.view.SerialStatus().empty());
}

TEST(SerialStatusText, Reasons) {
  EXPECT_EQ(SerialStatusText(SerialStatus::Closed, "/dev/ttyS0"), "Port /dev/ttyS0 closed");
  EXPECT_EQ(SerialStatusText(SerialStatus::Connected, "COM3"), "Port COM3 connected");
  EXPECT_EQ(SerialStatusText(SerialStatus::Wait, "/dev/ttyUSB0"), "Wait : /dev/ttyUSB0");
}

}  // namespace
}  // namespace quorin::editor
