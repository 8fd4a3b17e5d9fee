// The TCP acquisition (nit01 reading, nit02 supervising) against the scale
// simulator and an in-process peer, with a reachability check the test
// controls, an events object that records what it is told, and waits
// shortened to milliseconds.
#include "quorin/tcp_acquisition.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/scale_sim.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using Texts = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

class FakeReachability final : public ReachabilityCheck {
 public:
  bool IsReachable(const std::string& host) override {
    const std::lock_guard lock(mutex_);
    lastHost_ = host;
    return reachable.load();
  }
  std::string LastHost() const {
    const std::lock_guard lock(mutex_);
    return lastHost_;
  }
  std::atomic<bool> reachable{true};

 private:
  mutable std::mutex mutex_;
  std::string lastHost_;
};

const char* Name(AcquisitionReport report) {
  switch (report) {
    case AcquisitionReport::Dropped:
      return "Dropped";
    case AcquisitionReport::CannotPing:
      return "CannotPing";
    case AcquisitionReport::PingOk:
      return "PingOk";
    case AcquisitionReport::NoData:
      return "NoData";
    case AcquisitionReport::DropFailed:
      return "DropFailed";
    case AcquisitionReport::ConnectFailed:
      return "ConnectFailed";
    case AcquisitionReport::ConnectionOk:
      return "ConnectionOk";
    case AcquisitionReport::CannotConnect:
      return "CannotConnect";
    case AcquisitionReport::ThreadFailed:
      return "ThreadFailed";
  }
  return "?";
}

// Writes what it is told into the same in-memory log as the acquisition's
// lines, so one sequence shows the order of both: "line: ...",
// "report: Name detail", "unreachable", "ended: nit01".
class RecordingEvents final : public TcpAcquisitionEvents {
 public:
  explicit RecordingEvents(test::CapturedLog& log) : log_(log) {}

  void LineReceived(const std::string& line) override {
    if (onLine) {
      onLine(line);
    }
    log_.WriteLog("line: " + line);
  }
  bool KeepLine(const std::string& line) override {
    LineReceived(line);
    return keep.load();
  }
  void Report(AcquisitionReport report, std::string_view detail) override {
    log_.WriteLog(std::string("report: ") + Name(report) +
                  (detail.empty() ? "" : " " + std::string(detail)));
    if (throwOn && *throwOn == report) {
      throwOn.reset();
      throw std::runtime_error("disk full");
    }
  }
  void PassStarted(AcquisitionThread thread) override {
    (thread == AcquisitionThread::Reader ? readerPasses : supervisorPasses)++;
    if (thread == AcquisitionThread::Supervisor) {
      const std::lock_guard lock(mutex_);
      supervisorPassTimes_.push_back(SteadyClock::now());
    }
  }
  void ThreadEnded(AcquisitionThread thread) override {
    log_.WriteLog(thread == AcquisitionThread::Reader ? "ended: nit01" : "ended: nit02");
  }
  void ScaleUnreachable() override { log_.WriteLog("unreachable"); }
  bool MaySupervise() override { return maySupervise.load(); }

  std::vector<SteadyClock::time_point> SupervisorPassTimes() const {
    const std::lock_guard lock(mutex_);
    return supervisorPassTimes_;
  }

  std::function<void(const std::string&)> onLine;  // set before the start
  std::optional<AcquisitionReport> throwOn;        // set before the start; thrown once
  std::atomic<bool> maySupervise{true};
  std::atomic<bool> keep{true};  // what KeepLine answers
  std::atomic<int> readerPasses{0};
  std::atomic<int> supervisorPasses{0};

 private:
  test::CapturedLog& log_;
  mutable std::mutex mutex_;
  std::vector<SteadyClock::time_point> supervisorPassTimes_;
};

std::ptrdiff_t IndexOf(const Texts& texts, const std::string& text) {
  const auto at = std::find(texts.begin(), texts.end(), text);
  return at == texts.end() ? -1 : at - texts.begin();
}

// Everything the supervision says; a healthy link has none of it.
std::size_t SupervisionLines(const test::CapturedLog& log) {
  return log.CountStartingWith("TCP ") + log.Count("spim 10s") + log.Count("nit02 napaka") +
         log.CountStartingWith("report: ");
}

// A scale whose port refuses connections until the test opens it (bound,
// not listening), so that a first connect fails however slow the machine.
// Once open, it sends `line` + CR LF to every connection it accepts.
class LateScale {
 public:
  LateScale() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  ~LateScale() {
    server_.request_stop();
    if (server_.joinable()) {
      server_.join();
    }
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Open(const std::string& line) {
    acceptor_.listen();
    server_ = std::jthread([this, line](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 20) != 1) {
          continue;
        }
        clients_.emplace_back(io_);
        acceptor_.accept(clients_.back());
        std::error_code ignored;
        asio::write(clients_.back(), asio::buffer(line + "\r\n"), ignored);
      }
    });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> clients_;  // the server thread's
  std::jthread server_;
};

class TcpAcquisitionTest : public ::testing::Test {
 protected:
  TcpAcquisitionTest() {
    timings_.heartbeatAge = 300ms;
    timings_.idleSupervisionWait = 10ms;
    timings_.failedPassInterval = 50ms;
    timings_.connectTimeout = 500ms;
    timings_.supervisionBackoff = 300ms;
  }

  // As the service starts it: the reader, and the supervision at once.
  void Start(std::uint16_t port, const std::string& reply = "OK", bool supervise = true,
             ReplyOrder order = ReplyOrder::OnReceipt) {
    link_.SetHost("127.0.0.1");
    link_.SetPort(port);
    link_.SetConnectTimeout(timings_.connectTimeout);
    link_.SetReadTimeout(200ms);
    acquisition_ =
        std::make_unique<TcpAcquisition>(link_, check_, events_, SwitchedLog(log_, true), timings_);
    acquisition_->Configure("127.0.0.1", reply, order);
    acquisition_->Nit01().Activate();
    if (supervise) {
      acquisition_->TouchLastActivity();
      acquisition_->Nit02().Activate();
    }
  }

  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return log_.WaitFor([&](const Texts& texts) { return IndexOf(texts, text) >= 0; }, timeout);
  }
  std::string Dump() const { return ::testing::PrintToString(log_.Texts()); }

  AcquisitionTimings timings_;
  test::TestFolder folder_;
  test::CapturedLog log_;
  FakeReachability check_;
  RecordingEvents events_{log_};
  TcpLink link_;
  std::unique_ptr<TcpAcquisition> acquisition_;  // last: its threads end first
};

TEST_F(TcpAcquisitionTest, LinesAreAnsweredLoggedAndHandedOnWhileSupervisionIdles) {
  test::ScaleSim sim(
      {"--interval-ms", "50", "--count", "3", "--replies", (folder_ / "replies").string()});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("line: 3;kg;A")) << Dump();
  const Texts texts = log_.Texts();
  for (const std::string n : {"1", "2", "3"}) {
    const auto logged = IndexOf(texts, "T TCP: " + n + ";kg;A");
    ASSERT_GE(logged, 0) << n;
    EXPECT_EQ(IndexOf(texts, "line: " + n + ";kg;A"), logged + 1) << n;
  }
  EXPECT_LT(IndexOf(texts, "line: 1;kg;A"), IndexOf(texts, "T TCP: 2;kg;A"));
  EXPECT_EQ(check_.LastHost(), "127.0.0.1");
  EXPECT_TRUE(WaitUntil(
      [&] { return test::ReadWholeFile(folder_ / "replies") == "OK\r\nOK\r\nOK\r\n"; }, 2s));
  EXPECT_EQ(SupervisionLines(log_), 0u) << Dump();
  EXPECT_TRUE(acquisition_->Nit02().Active());

  // Deactivating the reader ends it within the read time-out; the supervision
  // goes on.
  acquisition_->Nit01().Deactivate();
  const auto before = SteadyClock::now();
  acquisition_->Nit01().Join();
  EXPECT_LT(SteadyClock::now() - before, 1s);
  EXPECT_TRUE(WaitForLine("ended: nit01"));
  EXPECT_TRUE(acquisition_->Nit02().Active());
}

TEST_F(TcpAcquisitionTest, ReplyReachesTheScaleBeforeTheLineIsHandedOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  std::atomic<int> replyBytesAtHandOver{-1};
  events_.onLine = [&](const std::string&) {
    pollfd waitFor{peer.native_handle(), POLLIN, 0};
    std::array<char, 16> bytes{};
    replyBytesAtHandOver = ::poll(&waitFor, 1, 300) == 1
                               ? static_cast<int>(::recv(peer.native_handle(), bytes.data(),
                                                         bytes.size(), MSG_PEEK | MSG_DONTWAIT))
                               : 0;
  };
  Start(acceptor.local_endpoint().port());
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(std::string(" \t\r\n12.5;kg;A17\r\n")));
  ASSERT_TRUE(WaitForLine("line: 12.5;kg;A17")) << Dump();
  EXPECT_EQ(replyBytesAtHandOver.load(), 4);
  std::string reply(4, '\0');
  asio::read(peer, asio::buffer(reply));
  EXPECT_EQ(reply, "OK\r\n");  // once: the blank line got no answer
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 1u);
  EXPECT_EQ(log_.CountStartingWith("line: "), 1u);
}

// The service's order: a line is kept first and answered after; a line
// that could not be kept gets no answer, and the scale may send it again.
TEST_F(TcpAcquisitionTest, AfterKeepingTheReplyFollowsTheKeptLineAndALineNotKeptGetsNone) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  std::atomic<int> replyBytesAtHandOver{-1};
  const auto pending = [&](int waitMs) {
    pollfd waitFor{peer.native_handle(), POLLIN, 0};
    return ::poll(&waitFor, 1, waitMs) == 1;
  };
  events_.onLine = [&](const std::string&) {
    // What a reply sent on receipt would have put on the socket by now.
    replyBytesAtHandOver = pending(100) ? 1 : 0;
  };
  Start(acceptor.local_endpoint().port(), "OK", true, ReplyOrder::AfterKeeping);
  acceptor.accept(peer);
  std::string reply(4, '\0');

  asio::write(peer, asio::buffer(std::string("1;kg\r\n")));
  ASSERT_TRUE(WaitForLine("line: 1;kg")) << Dump();
  asio::read(peer, asio::buffer(reply));
  EXPECT_EQ(reply, "OK\r\n");
  EXPECT_EQ(replyBytesAtHandOver.load(), 0);

  events_.keep = false;
  asio::write(peer, asio::buffer(std::string("2;kg\r\n")));
  ASSERT_TRUE(WaitForLine("line: 2;kg")) << Dump();
  EXPECT_FALSE(pending(200)) << "a line not kept was answered";

  events_.keep = true;
  asio::write(peer, asio::buffer(std::string("3;kg\r\n")));
  ASSERT_TRUE(WaitForLine("line: 3;kg")) << Dump();
  asio::read(peer, asio::buffer(reply));
  EXPECT_EQ(reply, "OK\r\n");
  EXPECT_FALSE(pending(200));
  const Texts texts = log_.Texts();
  EXPECT_LT(IndexOf(texts, "T TCP: 1;kg"), IndexOf(texts, "line: 1;kg"));
}

TEST_F(TcpAcquisitionTest, SilentScaleGivesPacedPassesWithoutMessages) {
  test::ScaleSim sim({"--silent"});
  Start(sim.Port());
  ASSERT_TRUE(WaitUntil([&] { return link_.Connected(); }, 2s));
  std::this_thread::sleep_for(50ms);  // the first read is under way
  const int readerBefore = events_.readerPasses;
  const int supervisorBefore = events_.supervisorPasses;
  std::this_thread::sleep_for(1000ms);
  // One reader pass per read time-out (200 ms); idle supervision passes
  // about every 10 ms, not spinning.
  EXPECT_GE(events_.readerPasses - readerBefore, 3);
  EXPECT_LE(events_.readerPasses - readerBefore, 7);
  EXPECT_GE(events_.supervisorPasses - supervisorBefore, 20);
  EXPECT_LE(events_.supervisorPasses - supervisorBefore, 120);
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 0u);
  EXPECT_EQ(SupervisionLines(log_), 0u) << Dump();
}

TEST_F(TcpAcquisitionTest, ConnectionDroppedByTheScaleIsMadeAgainAndLinesGoOn) {
  test::ScaleSim sim({"--drop-after", "2", "--interval-ms", "50", "--count", "6"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("line: 6;kg;A")) << Dump();
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(log_.Count("line: " + std::to_string(n) + ";kg;A"), 1u) << n;
  }
  EXPECT_EQ(SupervisionLines(log_), 0u) << Dump();
}

TEST_F(TcpAcquisitionTest, FirstConnectFailingIsRetriedByTheSupervision) {
  LateScale scale;
  Start(scale.Port());
  ASSERT_TRUE(WaitForLine("ended: nit01")) << Dump();  // its connect was refused
  scale.Open("1;kg;A");
  ASSERT_TRUE(WaitForLine("line: 1;kg;A")) << Dump();
  const Texts texts = log_.Texts();
  const auto readerEnded = IndexOf(texts, "ended: nit01");  // its connect was refused
  const auto pingOk = IndexOf(texts, "TCP ping ok, čakam podatke");
  const auto connected = IndexOf(texts, "TCP povezava OK");
  ASSERT_GE(readerEnded, 0) << Dump();
  EXPECT_GT(pingOk, readerEnded);
  EXPECT_EQ(IndexOf(texts, "report: PingOk"), pingOk + 1);
  EXPECT_GT(connected, pingOk);
  EXPECT_GT(IndexOf(texts, "line: 1;kg;A"), connected);
  EXPECT_TRUE(acquisition_->Nit01().Active());
}

// The editor starts only the reader, and lets it start the supervision only
// while the operator's connection is on.
TEST_F(TcpAcquisitionTest, ReaderStartsTheSupervisionOnlyWhenAllowed) {
  test::ScaleSim sim({"--interval-ms", "50"});
  events_.maySupervise = false;
  Start(sim.Port(), "", false);
  ASSERT_TRUE(WaitForLine("line: 2;kg;A")) << Dump();
  EXPECT_FALSE(acquisition_->Nit02().Active());
  EXPECT_EQ(events_.supervisorPasses, 0);
  events_.maySupervise = true;
  EXPECT_TRUE(WaitUntil([&] { return acquisition_->Nit02().Active(); }, 2s));
}

TEST_F(TcpAcquisitionTest, OverlongLineGivesAPassWithoutAMessage) {
  test::WriteWholeFile(folder_ / "lines", std::string(1100, 'x') + "\r\n12.5;kg;A\r\n");
  test::ScaleSim sim({"--lines", (folder_ / "lines").string(), "--interval-ms", "50"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("line: 12.5;kg;A")) << Dump();
  EXPECT_EQ(log_.CountStartingWith("line: x"), 0u);
  EXPECT_EQ(log_.CountStartingWith("T TCP: x"), 0u);
  EXPECT_TRUE(acquisition_->Nit01().Active());
}

TEST_F(TcpAcquisitionTest, ScaleSwitchedOffAndBackOn) {
  test::ScaleSim sim({"--interval-ms", "50"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("line: 2;kg;A")) << Dump();

  check_.reachable = false;
  ASSERT_TRUE(WaitForLine("T TCP: prekinjeno"));
  // Failed checks come at most once per failedPassInterval (50 ms).
  const int readerBefore = events_.readerPasses;
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(events_.readerPasses - readerBefore, 7);
  EXPECT_EQ(log_.Count("T TCP: prekinjeno"), 1u);
  EXPECT_EQ(log_.Count("report: Dropped"), 1u);

  // Once the heartbeat is older than 300 ms the supervision stops the reader.
  ASSERT_TRUE(WaitForLine("TCP ne morem pingat 127.0.0.1", 2s)) << Dump();
  EXPECT_TRUE(WaitForLine("report: CannotPing 127.0.0.1"));
  EXPECT_TRUE(WaitForLine("unreachable"));
  EXPECT_TRUE(WaitUntil([&] { return !acquisition_->Nit01().Active(); }, 1s));
  const auto unreachableBefore = log_.Count("unreachable");
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(log_.Count("unreachable") - unreachableBefore, 7u);  // paced too

  const std::size_t linesBefore = log_.CountStartingWith("line: ");
  check_.reachable = true;
  ASSERT_TRUE(WaitForLine("TCP povezava OK", 2s)) << Dump();
  EXPECT_TRUE(WaitForLine("TCP ping ok, čakam podatke"));
  EXPECT_TRUE(WaitUntil([&] { return log_.CountStartingWith("line: ") >= linesBefore + 2; }, 2s));
  EXPECT_TRUE(acquisition_->Nit01().Active());
}

// A reader that stopped making passes on a live connection: the supervision
// drops that connection, makes it again and starts the reader.
TEST_F(TcpAcquisitionTest, StaleConnectionIsDroppedAndMadeAgain) {
  test::ScaleSim sim({"--interval-ms", "50"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("line: 1;kg;A")) << Dump();
  acquisition_->Nit01().Deactivate();
  acquisition_->Nit01().Join();
  ASSERT_TRUE(link_.Connected());
  ASSERT_TRUE(WaitForLine("TCP povezava OK", 2s)) << Dump();
  const Texts texts = log_.Texts();
  const auto noData = IndexOf(texts, "TCP ni podatkov");
  ASSERT_GE(noData, 0) << Dump();
  EXPECT_LT(IndexOf(texts, "TCP ping ok, čakam podatke"), noData);
  EXPECT_LT(noData, IndexOf(texts, "TCP povezava OK"));
  const std::size_t lines = log_.CountStartingWith("line: ");
  EXPECT_TRUE(WaitUntil([&] { return log_.CountStartingWith("line: ") > lines; }, 2s));
  EXPECT_TRUE(acquisition_->Nit01().Active());
}

TEST_F(TcpAcquisitionTest, ErrorEscapingTheConnectionStepsBacksOff) {
  // The reader's connect is refused; the scale opens later, so the
  // supervision's connect succeeds and its report throws.
  LateScale scale;
  events_.throwOn = AcquisitionReport::ConnectionOk;
  Start(scale.Port());
  ASSERT_TRUE(WaitForLine("ended: nit01")) << Dump();
  scale.Open("1;kg;A");
  ASSERT_TRUE(WaitForLine("report: CannotConnect disk full", 2s)) << Dump();
  const Texts texts = log_.Texts();
  const auto cannot = IndexOf(texts, "TCP Ne morem se povezat");
  ASSERT_GE(cannot, 0);
  ASSERT_GT(texts.size(), static_cast<std::size_t>(cannot + 3));
  EXPECT_EQ(texts[static_cast<std::size_t>(cannot + 1)], "disk full");
  EXPECT_EQ(texts[static_cast<std::size_t>(cannot + 2)], "spim 10s");
  EXPECT_EQ(texts[static_cast<std::size_t>(cannot + 3)], "report: CannotConnect disk full");
  const auto backoffBegan = SteadyClock::now();
  // The next supervision pass comes only after the back-off (300 ms).
  const auto nextPass = [&]() -> std::optional<SteadyClock::time_point> {
    const auto times = events_.SupervisorPassTimes();
    const auto at =
        std::find_if(times.begin(), times.end(), [&](auto t) { return t > backoffBegan; });
    return at == times.end() ? std::nullopt : std::optional(*at);
  };
  ASSERT_TRUE(WaitUntil([&] { return nextPass().has_value(); }, 2s));
  EXPECT_GE(*nextPass() - backoffBegan, 250ms);
  // It connects again and starts the reader.
  EXPECT_TRUE(WaitForLine("line: 1;kg;A", 2s)) << Dump();
  EXPECT_TRUE(acquisition_->Nit02().Active());
}

// An error that escapes a supervision pass (here from an observer, as a
// failing log once did) ends that pass only: nothing else would start the
// supervision again while the reader makes no connected pass.
TEST_F(TcpAcquisitionTest, ErrorEscapingASupervisionPassIsLoggedAndTheSupervisionGoesOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor refusing(io);
  refusing.open(asio::ip::tcp::v4());
  refusing.bind({asio::ip::make_address("127.0.0.1"), 0});
  events_.throwOn = AcquisitionReport::PingOk;
  Start(refusing.local_endpoint().port());
  ASSERT_TRUE(WaitForLine("report: ThreadFailed disk full", 2s)) << Dump();
  const Texts texts = log_.Texts();
  const auto failed = IndexOf(texts, "nit02 napaka");
  ASSERT_GE(failed, 0);
  ASSERT_GT(texts.size(), static_cast<std::size_t>(failed + 2));
  EXPECT_EQ(texts[static_cast<std::size_t>(failed + 1)], "disk full");
  EXPECT_EQ(texts[static_cast<std::size_t>(failed + 2)], "report: ThreadFailed disk full");
  // The next passes try again; once the scale listens they connect and
  // start the reader, which reads.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("report: PingOk") >= 2; }, 2s)) << Dump();
  refusing.listen();
  asio::ip::tcp::socket peer(io);
  refusing.accept(peer);
  EXPECT_TRUE(acquisition_->Nit02().Active());
  EXPECT_EQ(log_.Count("ended: nit02"), 0u) << Dump();
}

// The log unwritable for a while (its folder gone, a full disk): every line
// is still answered and handed on, no thread ends, and the failure and the
// recovery are each reported once to the sink's observer.
TEST_F(TcpAcquisitionTest, LogThatFailsForAWhileLosesNoLineAndEndsNoThread) {
  struct Health final : LogHealthObserver {
    void LogFailing(std::string_view) override { ++failing; }
    void LogRecovered() override { ++recovered; }
    std::atomic<int> failing{0};
    std::atomic<int> recovered{0};
  } health;
  log_.SetHealthObserver(&health);
  std::atomic<int> logged{0};
  log_.OnEntry([&](std::string_view entry) {
    if (entry.starts_with("T TCP: ")) {
      const int n = ++logged;
      if (n >= 5 && n < 25) {
        throw LogError("Ne morem odpreti datoteke: No space left on device");
      }
    }
  });
  std::atomic<int> handedOn{0};
  events_.onLine = [&](const std::string&) { ++handedOn; };
  test::ScaleSim sim(
      {"--interval-ms", "10", "--count", "40", "--replies", (folder_ / "replies").string()});
  Start(sim.Port());
  ASSERT_TRUE(WaitUntil([&] { return handedOn.load() == 40; }, 10s)) << handedOn.load();
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 20u);  // 20 of the 40 entries were lost
  EXPECT_EQ(health.failing.load(), 1);
  EXPECT_EQ(health.recovered.load(), 1);
  EXPECT_TRUE(acquisition_->Nit01().Active());
  EXPECT_TRUE(acquisition_->Nit02().Active());
  EXPECT_TRUE(
      WaitUntil([&] { return test::ReadWholeFile(folder_ / "replies").size() == 40 * 4; }, 2s));
}

// A weighing whose reply cannot be written (the scale does not read) is
// still handed on, and the failed reply is logged.
TEST_F(TcpAcquisitionTest, ReplyThatCannotBeWrittenIsLoggedAndTheLineStillHandedOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  // More than the kernel buffers of both ends hold, to a peer that never
  // reads: the write cannot end within the link's time-out (200 ms).
  const std::string reply(64 << 20, 'R');
  Start(acceptor.local_endpoint().port(), reply);
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(std::string("12.5;kg;A17\r\n")));
  // Filling the kernel's buffers with the reply takes seconds under the
  // sanitizers (the pages of 64 MiB and their shadow) before the time-out
  // can start.
  ASSERT_TRUE(WaitForLine("line: 12.5;kg;A17", 60s)) << Dump();
  const Texts texts = log_.Texts();
  const auto failed = IndexOf(texts, "T TCP: napaka pri pošiljanju odgovora: Connection timed out");
  ASSERT_GE(failed, 0) << Dump();
  // In this order (a slow machine's supervision may log between them).
  EXPECT_GT(IndexOf(texts, "T TCP: 12.5;kg;A17"), failed) << Dump();
  EXPECT_GT(IndexOf(texts, "line: 12.5;kg;A17"), IndexOf(texts, "T TCP: 12.5;kg;A17")) << Dump();
  EXPECT_EQ(log_.Count("ended: nit01"), 0u) << Dump();
}

// Every wait of a pass ends when its thread is told to stop: closing during
// a long back-off does not wait for it.
TEST_F(TcpAcquisitionTest, CloseEndsALongBackOffAtOnce) {
  timings_.supervisionBackoff = 30s;
  LateScale scale;
  events_.throwOn = AcquisitionReport::ConnectionOk;
  Start(scale.Port());
  ASSERT_TRUE(WaitForLine("ended: nit01")) << Dump();
  scale.Open("1;kg;A");
  ASSERT_TRUE(WaitForLine("spim 10s", 2s)) << Dump();
  const auto before = SteadyClock::now();
  acquisition_->Close();
  EXPECT_LT(SteadyClock::now() - before, 1s);
}

// A scale whose connections hang: it listens, but its queue of connections
// not yet accepted is full, so a connect's SYN goes unanswered (as behind a
// firewall that drops it) until the connect time-out.
class HangingScale {
 public:
  HangingScale() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind the hanging scale");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HangingScale() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  HangingScale(const HangingScale&) = delete;
  HangingScale& operator=(const HangingScale&) = delete;

  std::uint16_t Port() const { return port_; }
  // Until now connections are refused; from now on they hang.
  void Listen() {
    ::listen(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < 2; ++i) {  // fill the queue
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A connect that hangs (the reader's, or the supervision's after the
// reader ended) ends at once when the acquisition is closed, and neither
// thread waits for the other's hold on the link; nothing is logged as a
// failure of the scale.
TEST_F(TcpAcquisitionTest, CloseEndsAConnectThatHangsAtOnce) {
  timings_.connectTimeout = 30s;
  for (const bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "the reader's connect" : "the supervision's connect");
    log_.Clear();
    HangingScale scale;
    if (reader) {
      scale.Listen();
    }
    Start(scale.Port());
    if (!reader) {
      ASSERT_TRUE(WaitForLine("ended: nit01")) << Dump();  // refused: the reader ends
      scale.Listen();
      ASSERT_TRUE(WaitForLine("TCP ping ok, čakam podatke")) << Dump();
    }
    std::this_thread::sleep_for(600ms);  // into the connect, and past the heartbeat age
    const auto before = SteadyClock::now();
    acquisition_->Close();
    EXPECT_LT(SteadyClock::now() - before, 1s) << Dump();
    EXPECT_EQ(log_.CountStartingWith("TCP povezava napaka"), 0u) << Dump();
    acquisition_.reset();
    link_.DropConnection();
  }
}

}  // namespace
}  // namespace quorin
