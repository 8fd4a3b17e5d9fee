// The editor's live test over TCP against the scale simulator on loopback,
// with the window thread played by the test (QueuedWindowThread): what
// reaches the view, the labels, the per-message steps on the window thread,
// and closing while a reader waits for the window.
#include "core/tcp_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/scale_sim.h"
#include "support/test_support.h"
#include "view_recorder.h"

namespace quorin::editor {
namespace {

using namespace std::chrono_literals;
using test::ViewRecorder;

// Stands in for the real reachability check and ignores the address. The flag is atomic because
// the test flips it while the panel's threads are running.
class SwitchableReach final : public ReachabilityCheck {
 public:
  bool IsReachable(const std::string&) override { return reachable.load(); }
  std::atomic<bool> reachable{true};
};

// Short times keep the tests quick, but their relation matters: the read timeout (100 ms) lies
// well below the heartbeat age (300 ms), so an idle reader can refresh its heartbeat several times
// before it counts as stale.
TcpPanel::Timings Fast() {
  TcpPanel::Timings t;
  t.acquisition.heartbeatAge = 300ms;
  t.acquisition.idleSupervisionWait = 20ms;
  t.acquisition.failedPassInterval = 50ms;
  t.acquisition.supervisionBackoff = 200ms;
  t.readTimeout = 100ms;
  t.connectTimeout = 1000ms;
  t.blinkHalf = 40ms;
  return t;
}

// Wires a TcpPanel to a real link and a recorded view. The thread that constructs it plays the
// window thread, so queued work runs only while the test pumps.
struct Live {
  explicit Live(TcpPanel::Timings timings = Fast()) : timings_(timings) {
    link.SetStatusHandler([this](std::string_view status) {
      // The handler is installed before the panel exists, and a status arriving in between has
      // nobody to go to.
      if (test) {
        test->TCPClientStatus(status);
      }
    });
    test = std::make_unique<TcpPanel>(
        window, view, link, settings, log,
        TcpPanel::Hooks{[this](const std::string& line) {
                          // The && makes the result stick: one line handed over on another thread
                          // leaves it false for the rest of the test.
                          onWindowThread = onWindowThread && std::this_thread::get_id() == windowId;
                          handed.push_back(line);
                        },
                        [this] { return pictures; }},
        timings_, &reach);
  }
  // The order matters. Closing the window first releases a reader waiting for it, so that
  // test->Close() need not wait for a hand-over nobody will run. The status handler is removed
  // before the panel goes, because it calls into the panel.
  ~Live() {
    window.Close();
    test->Close();
    link.SetStatusHandler({});
    test.reset();
  }

  // Runs queued window work for up to 10 ms a turn and then asks `done` on the same thread, so
  // `done` may read the view and `handed` directly. Returns false on timeout.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      window.RunPendingFor(10ms);
      if (done()) {
        return true;
      }
    }
    return false;
  }
  bool HasLine(const std::string& text) const {
    return std::find(view.lines.begin(), view.lines.end(), text) != view.lines.end();
  }

  TcpPanel::Timings timings_;
  QueuedWindowThread window;
  std::thread::id windowId = std::this_thread::get_id();
  ViewRecorder view;
  TcpLink link;
  SwitchableReach reach;
  Settings settings;
  quorin::test::CapturedLog log;
  bool pictures = false;
  bool onWindowThread = true;
  std::vector<std::string> handed;
  // Declared after everything it is built from; the destructor also resets it explicitly while
  // those members still exist.
  std::unique_ptr<TcpPanel> test;
};

TEST(TcpPanel, MessagesReachTheViewAndTheWindowThreadAndAreAnswered) {
  quorin::test::TestFolder folder;
  quorin::test::ScaleSim scale(
      {"--line", " [{n};kg] ", "--interval-ms", "30", "--replies", (folder / "replies").string()});
  Live live;
  live.settings.ip = "127.0.0.1";
  // For example, port 5000 becomes 70536, and 70536 - 65536 gives 5000 again.
  live.settings.port = scale.Port() + 65536;  // the low 16 bits count
  live.settings.reply = "OK";
  live.settings.logOn = true;
  live.pictures = true;
  live.test->Connect();
  // No window work has been pumped yet, so this state and the labels below are set by Connect()
  // itself on the calling thread.
  EXPECT_TRUE(live.test->TcpLinkOn());
  EXPECT_EQ(live.view.labels[EditorLabel::TcpStatus], "Povezan");
  EXPECT_EQ(live.view.colours[EditorLabel::TcpStatus], kGreen);
  EXPECT_EQ(live.view.buttons[EditorButton::TcpConnect], "Prekini");
  EXPECT_EQ(live.view.pictures, std::vector<int>{1});
  ASSERT_TRUE(live.PumpUntil([&] { return live.handed.size() >= 3; }));
  EXPECT_TRUE(live.onWindowThread);
  EXPECT_EQ(live.handed[0], " [1;kg] ");  // as read
  EXPECT_TRUE(live.HasLine("[1;kg]"));    // trimmed in the view
  EXPECT_TRUE(live.HasLine("Connected."));
  EXPECT_TRUE(std::any_of(live.view.lines.begin(), live.view.lines.end(),
                          [](const std::string& l) { return l.starts_with("Connecting to "); }));
  EXPECT_GE(live.log.Count("TCP status: Connected."), 1u);
  EXPECT_GE(live.log.CountStartingWith("T TCP: "), 1u);
  EXPECT_EQ(live.view.labels[EditorLabel::Nit01], "Nit01 RUN");
  // the blink after a message: 0 then 1
  ASSERT_TRUE(live.PumpUntil([&] { return live.view.pictures.size() >= 3; }));
  EXPECT_EQ(live.view.pictures[1], 0);
  EXPECT_EQ(live.view.pictures[2], 1);
  // The replies are written by the simulator and need no window work, so plain polling is enough
  // here.
  EXPECT_TRUE(quorin::test::WaitUntil(
      [&] { return quorin::test::ReadWholeFile(folder / "replies").starts_with("OK\r\nOK\r\n"); },
      2000ms));

  // The label, button, message and picture change within this call. The stopped reader's label and
  // the "prekinjeno" line are waited for by pumping.
  live.test->Disconnect();
  EXPECT_FALSE(live.test->TcpLinkOn());
  EXPECT_EQ(live.view.labels[EditorLabel::TcpStatus], "Prekinjeno");
  EXPECT_EQ(live.view.colours[EditorLabel::TcpStatus], kRed);
  EXPECT_EQ(live.view.buttons[EditorButton::TcpConnect], "Poveži");
  ASSERT_FALSE(live.view.messages.empty());
  EXPECT_EQ(live.view.messages.back().text, "Povezava prekinjena");
  EXPECT_EQ(live.view.pictures.back(), 2);
  ASSERT_TRUE(live.PumpUntil([&] { return live.view.labels[EditorLabel::Nit01] == "Nit01 STOP"; }));
  EXPECT_TRUE(live.PumpUntil([&] { return live.HasLine("prekinjeno"); }));
}

TEST(TcpPanel, RefusedConnectIsShownAndNothingStarts) {
  Live live;
  live.settings.ip = "127.0.0.1";
  live.settings.port = 1;  // nothing listens there
  live.settings.logOn = true;
  live.test->Connect();
  EXPECT_FALSE(live.test->TcpLinkOn());
  // A null reader shows that the refused connect created none, which is stronger than finding it
  // stopped.
  EXPECT_EQ(live.test->Nit01(), nullptr);
  // Uses find() because operator[] would insert an empty label and so change the map being
  // checked.
  EXPECT_TRUE(live.view.labels.find(EditorLabel::TcpStatus) == live.view.labels.end());
  ASSERT_FALSE(live.view.lines.empty());
  EXPECT_TRUE(live.view.lines.back().starts_with("TCP povezava napaka: "))
      << live.view.lines.back();
  EXPECT_EQ(live.log.CountStartingWith("TCP povezava napaka: "), 1u);
}

// The simulator is listening, so only the failed reachability check can keep the link closed.
// Connect() then gives up without a label or a line in the view.
TEST(TcpPanel, UnreachableScaleAtConnectChangesNothing) {
  quorin::test::ScaleSim scale({"--interval-ms", "50"});
  Live live;
  live.settings.ip = "127.0.0.1";
  live.settings.port = scale.Port();
  live.reach.reachable = false;
  live.test->Connect();
  EXPECT_FALSE(live.test->TcpLinkOn());
  EXPECT_FALSE(live.link.Connected());
  EXPECT_TRUE(live.view.labels.empty());
  EXPECT_TRUE(live.view.lines.empty());
}

TEST(TcpPanel, SilentScaleIsSupervisedAndALostOneReported) {
  quorin::test::ScaleSim scale({"--silent"});
  Live live;
  live.settings.ip = "127.0.0.1";
  live.settings.port = scale.Port();
  live.pictures = true;
  live.test->Connect();
  ASSERT_TRUE(live.test->TcpLinkOn());
  // nit01 starts nit02 after its first connected pass; the idle reader keeps
  // the heartbeat fresh, so the supervision stays idle
  ASSERT_TRUE(live.PumpUntil([&] { return live.view.labels[EditorLabel::Nit02] == "Nit02 RUN"; }));
  // The condition is never met, so this is a fixed wait that still runs window work. 500 ms
  // exceeds the heartbeat age of 300 ms, so a heartbeat that was not refreshed would have had time
  // to show.
  live.PumpUntil([] { return false; }, 500ms);
  EXPECT_FALSE(live.HasLine("TCP ni podatkov"));
  // the scale stops answering: the supervision says so, the window shows it
  live.reach.reachable = false;
  ASSERT_TRUE(live.PumpUntil([&] { return live.HasLine("TCP ne morem pingat 127.0.0.1"); }));
  ASSERT_TRUE(
      live.PumpUntil([&] { return live.view.labels[EditorLabel::TcpStatus] == "Prekinjeno"; }));
  // Picture 2 marks a lost connection, the same one as after a deliberate Disconnect().
  EXPECT_EQ(live.view.pictures.back(), 2);
  // it answers again: reconnected, nit01 restarted
  live.reach.reachable = true;
  EXPECT_TRUE(live.PumpUntil([&] { return live.HasLine("TCP povezava OK"); }));
  EXPECT_TRUE(live.HasLine("TCP ping ok, čakam podatke"));
}

TEST(TcpPanel, StatusLabelIsGreenAgainWhenLinesFlowAfterALoss) {
  quorin::test::ScaleSim scale({"--line", "[{n}]", "--interval-ms", "50"});
  Live live;
  live.settings.ip = "127.0.0.1";
  live.settings.port = scale.Port();
  live.pictures = true;
  live.test->Connect();
  ASSERT_TRUE(live.test->TcpLinkOn());
  ASSERT_TRUE(live.PumpUntil([&] { return live.handed.size() >= 2; }));
  live.reach.reachable = false;
  ASSERT_TRUE(
      live.PumpUntil([&] { return live.view.labels[EditorLabel::TcpStatus] == "Prekinjeno"; }));
  EXPECT_EQ(live.view.colours[EditorLabel::TcpStatus], kRed);
  live.reach.reachable = true;
  // Counts the lines handed over so far, so the wait below ends only with a further one; the label
  // must be green by the time that line has been handed over.
  const std::size_t before = live.handed.size();
  ASSERT_TRUE(live.PumpUntil([&] { return live.handed.size() >= before + 1; }));
  EXPECT_EQ(live.view.labels[EditorLabel::TcpStatus], "Povezan");
  EXPECT_EQ(live.view.colours[EditorLabel::TcpStatus], kGreen);
}

// The window queue is not pumped in any round, so a reader with a line has to wait until Close()
// releases it.
TEST(TcpPanel, CloseWhileAReaderWaitsForTheWindowEndsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    quorin::test::ScaleSim scale({"--interval-ms", "5"});
    Live live;
    live.settings.ip = "127.0.0.1";
    live.settings.port = scale.Port();
    live.test->Connect();
    ASSERT_TRUE(live.test->TcpLinkOn());
    // the window thread is busy elsewhere: nit01 waits with its first line
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    const auto started = std::chrono::steady_clock::now();
    live.window.Close();  // the window closes its hand-over, then the links
    live.test->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "round " << round;
    // Close() stops the threads but leaves both objects in place, so they can still be asked. The
    // destructor of Live closes the window and the panel a second time, so both calls must bear
    // repetition.
    EXPECT_FALSE(live.test->Nit01()->Active());
    EXPECT_FALSE(live.test->Nit02()->Active());
    // The waiting line is discarded, not delivered late: after the window has closed the hook must
    // not run.
    EXPECT_TRUE(live.handed.empty());
  }
}

}  // namespace
}  // namespace quorin::editor
