// The service's TCP acquisition: nit01 and nit02 against the scale
// simulator (and an in-process peer), with a reachability check the test
// controls.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <thread>

#include "daemon_unit1.h"
#include "support/scale_sim.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using Texts = std::vector<std::string>;

class FakeReachability final : public ReachabilityCheck {
 public:
  bool IsReachable(const std::string& host) override {
    const std::lock_guard lock(mutex_);
    lastHost_ = host;
    if (++calls_ == throwOnCall) {
      throw std::runtime_error("disk full");
    }
    return reachable.load();
  }
  std::string LastHost() const {
    const std::lock_guard lock(mutex_);
    return lastHost_;
  }
  std::atomic<bool> reachable{true};
  int throwOnCall = 0;  // set before the start; 0: never

 private:
  int calls_ = 0;
  mutable std::mutex mutex_;
  std::string lastHost_;
};

bool Has(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::ptrdiff_t IndexOf(const Texts& texts, const std::string& text) {
  const auto at = std::find(texts.begin(), texts.end(), text);
  return at == texts.end() ? -1 : at - texts.begin();
}

// Lines of the supervision thread; a healthy link has none.
std::size_t SupervisionLines(const test::CapturedLog& log) {
  return log.CountStartingWith("TCP ") + log.Count("spim 10s") + log.Count("nit02 napaka");
}

class DaemonTcpTest : public ::testing::Test {
 protected:
  void Start(long port, const std::string& reply = "OK", int throwOnCall = 0) {
    test::WriteWholeFile(folder_ / "vaga.ini",
                         "[Vaga]\r\ntip=\r\n[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\n"
                         "ip=127.0.0.1\r\nport=" +
                             std::to_string(port) + "\r\nodgovor=" + reply +
                             "\r\n[Cilj]\r\ntip=datoteka\r\n[Podatek]\r\ntip01=P01Tekst\r\n"
                             "polje01=teza\r\n");
    daemon_ = std::make_unique<TDaemon1>(folder_.Path(), log_, clock_);
    auto check = std::make_unique<FakeReachability>();
    check_ = check.get();
    check_->throwOnCall = throwOnCall;
    daemon_->SetReachabilityCheck(std::move(check));
    daemon_->DataModuleStart();
  }

  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    return log_.WaitFor([&](const Texts& texts) { return Has(texts, text); }, timeout);
  }

  test::TestFolder folder_;
  test::CapturedLog log_;
  SystemClock clock_;
  FakeReachability* check_ = nullptr;
  std::unique_ptr<TDaemon1> daemon_;  // last: its threads end first
};

TEST_F(DaemonTcpTest, LinesAreAnsweredLoggedAndDecodedWhileSupervisionIdles) {
  test::ScaleSim sim(
      {"--interval-ms", "200", "--count", "3", "--replies", (folder_ / "replies").string()});
  // Only the low 16 bits of the port count.
  Start(65536L + sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP: 3;kg;A", 10s)) << ::testing::PrintToString(log_.Texts());
  const Texts texts = log_.Texts();
  EXPECT_TRUE(Has(texts, "T TCP status: Connected."));
  const auto first = IndexOf(texts, "T TCP: 1;kg;A");
  const auto second = IndexOf(texts, "T TCP: 2;kg;A");
  ASSERT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GT(IndexOf(texts, "Pretvarjam: 1;kg;A"), first);  // the decoder comes after
  EXPECT_EQ(check_->LastHost(), "127.0.0.1");
  EXPECT_TRUE(WaitUntil(
      [&] { return test::ReadWholeFile(folder_ / "replies") == "OK\r\nOK\r\nOK\r\n"; }, 5s));
  EXPECT_EQ(SupervisionLines(log_), 0u);
  EXPECT_TRUE(daemon_->Nit02().Active());

  daemon_->DataModuleStop();
  EXPECT_TRUE(Has(log_.Texts(), "Stop"));
  EXPECT_FALSE(daemon_->Nit01().Active());
  daemon_->Nit01().Join();  // ends within the read time-out
  EXPECT_TRUE(daemon_->Nit02().Active());
}

TEST_F(DaemonTcpTest, ReplyReachesTheScaleBeforeTheRecordIsStored) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  std::atomic<int> replyBytesAtStore{-1};
  log_.OnEntry([&](std::string_view text) {
    // Logged by the decoder as it hands the record to the store.
    if (text.substr(0, 11) == "Vrednosti: ") {
      pollfd waitFor{peer.native_handle(), POLLIN, 0};
      std::array<char, 16> bytes{};
      replyBytesAtStore = ::poll(&waitFor, 1, 300) == 1
                              ? static_cast<int>(::recv(peer.native_handle(), bytes.data(),
                                                        bytes.size(), MSG_PEEK | MSG_DONTWAIT))
                              : 0;
    }
  });
  Start(acceptor.local_endpoint().port());
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(std::string(" \t\r\n12.5;kg;A17\r\n")));
  ASSERT_TRUE(WaitUntil([&] { return replyBytesAtStore != -1; }, 10s))
      << ::testing::PrintToString(log_.Texts());
  EXPECT_EQ(replyBytesAtStore.load(), 4);
  std::string reply(4, '\0');
  asio::read(peer, asio::buffer(reply));
  EXPECT_EQ(reply, "OK\r\n");  // once: the blank line got no answer
  const Texts texts = log_.Texts();
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 1u);
  EXPECT_LT(IndexOf(texts, "T TCP: 12.5;kg;A17"), IndexOf(texts, "Pretvarjam: 12.5;kg;A17"))
      << ::testing::PrintToString(texts);
}

TEST_F(DaemonTcpTest, SilentScaleGivesPassesWithoutMessagesAndNoSpinning) {
  test::ScaleSim sim({"--silent"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP status: Connected.", 10s));
  std::this_thread::sleep_for(200ms);  // the first read is under way
  const auto readerBefore = daemon_->Nit01().Passes();
  const auto supervisorBefore = daemon_->Nit02().Passes();
  std::this_thread::sleep_for(3500ms);
  const auto readerPasses = daemon_->Nit01().Passes() - readerBefore;
  const auto supervisorPasses = daemon_->Nit02().Passes() - supervisorBefore;
  // One pass per read time-out; idle supervision passes about every 100 ms.
  EXPECT_GE(readerPasses, 1u);
  EXPECT_LE(readerPasses, 2u);
  EXPECT_GE(supervisorPasses, 5u);
  EXPECT_LE(supervisorPasses, 100u);
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 0u);
  EXPECT_EQ(SupervisionLines(log_), 0u);
}

TEST_F(DaemonTcpTest, DroppedConnectionIsMadeAgainAndLinesGoOn) {
  test::ScaleSim sim({"--drop-after", "2", "--interval-ms", "100", "--count", "6"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP: 6;kg;A", 15s)) << ::testing::PrintToString(log_.Texts());
  for (const char* line : {"T TCP: 1;kg;A", "T TCP: 3;kg;A", "T TCP: 5;kg;A"}) {
    EXPECT_EQ(log_.Count(line), 1u) << line;
  }
  EXPECT_GE(log_.Count("T TCP status: Connected."), 3u);
  EXPECT_EQ(SupervisionLines(log_), 0u);
}

TEST_F(DaemonTcpTest, FirstConnectFailingIsRetriedByTheSupervision) {
  test::ScaleSim sim({"--listen-delay-ms", "1500", "--interval-ms", "200"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP: 1;kg;A", 25s)) << ::testing::PrintToString(log_.Texts());
  const Texts texts = log_.Texts();
  const auto pingOk = IndexOf(texts, "TCP ping ok, čakam podatke");
  const auto connected = IndexOf(texts, "TCP povezava OK");
  ASSERT_GE(pingOk, 0);
  EXPECT_GT(connected, pingOk);
  EXPECT_GT(IndexOf(texts, "T TCP: 1;kg;A"), connected);
  // One refused attempt by the reader, one successful by the supervision.
  EXPECT_LE(log_.Count("T TCP status: Connecting to 127.0.0.1."), 3u);
  EXPECT_TRUE(daemon_->Nit01().Active());
}

TEST_F(DaemonTcpTest, OverlongLineGivesAPassWithoutAMessage) {
  test::WriteWholeFile(folder_ / "lines", std::string(1100, 'x') + "\r\n12.5;kg;A\r\n");
  test::ScaleSim sim({"--lines", (folder_ / "lines").string(), "--interval-ms", "300"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP: 12.5;kg;A", 10s)) << ::testing::PrintToString(log_.Texts());
  EXPECT_EQ(log_.CountStartingWith("T TCP: x"), 0u);
  EXPECT_EQ(log_.CountStartingWith("Pretvarjam: x"), 0u);
  EXPECT_TRUE(daemon_->Nit01().Active());
}

TEST_F(DaemonTcpTest, ScaleSwitchedOffAndBackOn) {
  test::ScaleSim sim({"--interval-ms", "300"});
  Start(sim.Port());
  ASSERT_TRUE(WaitForLine("T TCP: 2;kg;A", 10s)) << ::testing::PrintToString(log_.Texts());
  check_->reachable = false;
  ASSERT_TRUE(WaitForLine("T TCP: prekinjeno", 5s));
  // Failed checks come at most once a second.
  const auto readerBefore = daemon_->Nit01().Passes();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(daemon_->Nit01().Passes() - readerBefore, 4u);
  EXPECT_EQ(log_.Count("T TCP: prekinjeno"), 1u);

  ASSERT_TRUE(WaitForLine("TCP ne morem pingat 127.0.0.1", 15s));
  EXPECT_TRUE(WaitUntil([&] { return !daemon_->Nit01().Active(); }, 3s));
  const auto unreachableBefore = log_.Count("TCP ne morem pingat 127.0.0.1");
  std::this_thread::sleep_for(2s);
  EXPECT_LE(log_.Count("TCP ne morem pingat 127.0.0.1") - unreachableBefore, 4u);

  const std::size_t linesBefore = log_.CountStartingWith("T TCP: ");
  check_->reachable = true;
  ASSERT_TRUE(WaitForLine("TCP povezava OK", 5s));
  EXPECT_TRUE(WaitForLine("TCP ping ok, čakam podatke", 1s));
  EXPECT_TRUE(log_.WaitFor(
      [&](const Texts& texts) {
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                 return t.rfind("T TCP: ", 0) == 0;
               }) >= static_cast<std::ptrdiff_t>(linesBefore + 2);
      },
      5s));
  EXPECT_TRUE(daemon_->Nit01().Active());
}

TEST_F(DaemonTcpTest, ErrorEscapingASupervisionPassEndsItWithItsLogLines) {
  // Bound but not listening for the whole test: connects are refused and
  // no other test can take the port meanwhile.
  asio::io_context io;
  asio::ip::tcp::acceptor refusing(io);
  refusing.open(asio::ip::tcp::v4());
  refusing.bind({asio::ip::make_address("127.0.0.1"), 0});
  const long closedPort = refusing.local_endpoint().port();
  // The reader's check comes first and its connect is refused; the second
  // check is the supervision's, and it throws.
  Start(closedPort, "OK", 2);
  // "nit02 napaka" and the error's text, as lines of their own.
  ASSERT_TRUE(log_.WaitFor(
      [](const Texts& texts) {
        const auto at = IndexOf(texts, "nit02 napaka");
        return at >= 0 && at + 1 < static_cast<std::ptrdiff_t>(texts.size());
      },
      20s))
      << ::testing::PrintToString(log_.Texts());
  const Texts texts = log_.Texts();
  EXPECT_EQ(texts[static_cast<std::size_t>(IndexOf(texts, "nit02 napaka") + 1)], "disk full");
  EXPECT_TRUE(WaitUntil([&] { return !daemon_->Nit02().Active(); }, 2s));
  EXPECT_FALSE(daemon_->Nit01().Active());  // its connect was refused
}

}  // namespace
}  // namespace quorin
