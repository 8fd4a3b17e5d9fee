// TDaemon1 over TCP: the acquisition wired to the decoder and the store
// (the acquisition itself is tried in tests/link/tcp_acquisition_test.cpp),
// with a reachability check the test controls and shortened waits.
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
#include "support/vaga_ini.h"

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
    return true;
  }
  std::string LastHost() const {
    const std::lock_guard lock(mutex_);
    return lastHost_;
  }

 private:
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

class DaemonTcpTest : public ::testing::Test {
 protected:
  void Start(long port, const std::string& reply = "OK",
             std::chrono::milliseconds heartbeatAge = 300ms) {
    test::VagaIni()
        .Set("Vaga", "tip", "")
        .LogOn()
        .Set("Povezava", "ip", "127.0.0.1")
        .Set("Povezava", "port", std::to_string(port))
        .Set("Povezava", "odgovor", reply)
        .Set("Cilj", "tip", "datoteka")
        .Set("Podatek", "tip01", "P01Tekst")
        .Set("Podatek", "polje01", "teza")
        .WriteTo(folder_ / "vaga.ini");
    DaemonSeams seams;
    auto check = std::make_unique<FakeReachability>();
    check_ = check.get();
    seams.reachability = std::move(check);
    seams.timings.heartbeatAge = heartbeatAge;
    seams.timings.idleSupervisionWait = 10ms;
    seams.timings.failedPassInterval = 50ms;
    seams.timings.supervisionBackoff = 300ms;
    daemon_ = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_,
                                         std::move(seams));
    daemon_->DataModuleStart();
  }

  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return log_.WaitFor([&](const Texts& texts) { return Has(texts, text); }, timeout);
  }

  test::TestFolder folder_;
  test::CapturedLog log_;
  SystemClock clock_;
  FakeReachability* check_ = nullptr;
  std::unique_ptr<TDaemon1> daemon_;  // last: its threads end first
};

TEST_F(DaemonTcpTest, LinesAreAnsweredLoggedAndDecodedUntilTheStop) {
  test::ScaleSim sim(
      {"--interval-ms", "50", "--count", "3", "--replies", (folder_ / "replies").string()});
  // Only the low 16 bits of the port count. The heartbeat outlasts a silent
  // read (3 s): otherwise the supervision, which the stop leaves running,
  // may start the reader again while the test waits for it to end.
  Start(65536L + sim.Port(), "OK", 5s);
  ASSERT_TRUE(WaitForLine("T TCP: 3;kg;A")) << ::testing::PrintToString(log_.Texts());
  const Texts texts = log_.Texts();
  EXPECT_TRUE(Has(texts, "T TCP status: Connected."));
  const auto first = IndexOf(texts, "T TCP: 1;kg;A");
  ASSERT_GE(first, 0);
  EXPECT_GT(IndexOf(texts, "Pretvarjam: 1;kg;A"), first);  // the decoder comes after
  EXPECT_EQ(check_->LastHost(), "127.0.0.1");
  EXPECT_TRUE(WaitUntil(
      [&] { return test::ReadWholeFile(folder_ / "replies") == "OK\r\nOK\r\nOK\r\n"; }, 2s));
  ASSERT_NE(daemon_->Acquisition(), nullptr);
  EXPECT_TRUE(daemon_->Acquisition()->Nit02().Active());
  EXPECT_EQ(daemon_->LastActivity(), daemon_->Acquisition()->LastActivity());

  daemon_->DataModuleStop();
  EXPECT_TRUE(Has(log_.Texts(), "Stop"));
  EXPECT_FALSE(daemon_->Acquisition()->Nit01().Active());
  daemon_->Acquisition()->Nit01().Join();  // ends within the read time-out
  EXPECT_TRUE(daemon_->Acquisition()->Nit02().Active());
}

// A weighing is answered only once its record is in the queue: a scale
// that got its answer does not send it again.
TEST_F(DaemonTcpTest, ReplyReachesTheScaleOnlyAfterTheRecordIsQueued) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  std::atomic<int> replyBytesAtStore{-1};
  log_.OnEntry([&](std::string_view text) {
    // Logged by the decoder as it hands the record to the queue.
    if (text.substr(0, 11) == "Vrednosti: ") {
      pollfd waitFor{peer.native_handle(), POLLIN, 0};
      replyBytesAtStore = ::poll(&waitFor, 1, 100) == 1 ? 1 : 0;
    }
  });
  // The heartbeat outlasts a loaded machine's pauses: otherwise the
  // supervision may find the link silent and connect again, and the one
  // connection this test accepts would end before the answer.
  Start(acceptor.local_endpoint().port(), "OK", 5s);
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(std::string(" \t\r\n12.5;kg;A17\r\n")));
  ASSERT_TRUE(WaitUntil([&] { return replyBytesAtStore != -1; }, 5s))
      << ::testing::PrintToString(log_.Texts());
  EXPECT_EQ(replyBytesAtStore.load(), 0);
  std::string reply(4, '\0');
  asio::read(peer, asio::buffer(reply));
  EXPECT_EQ(reply, "OK\r\n");  // once: the blank line got no answer
  // The queue took it before the answer (its entry stays in the file until
  // the file is rewritten).
  EXPECT_NE(test::ReadWholeFile(folder_ / "vrsta" / "vrsta.dat").find("12.5"), std::string::npos);
  const Texts texts = log_.Texts();
  EXPECT_EQ(log_.CountStartingWith("T TCP: "), 1u);
  EXPECT_LT(IndexOf(texts, "T TCP: 12.5;kg;A17"), IndexOf(texts, "Pretvarjam: 12.5;kg;A17"))
      << ::testing::PrintToString(texts);
}

// The service starts its supervision with the link, so a first connect that
// fails is retried.
TEST_F(DaemonTcpTest, FirstConnectFailingIsRetriedByTheSupervision) {
  // Bound, not listening until the reader's first connect has been refused.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  Start(acceptor.local_endpoint().port());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return daemon_->Acquisition() != nullptr && daemon_->Acquisition()->Nit01().Passes() > 0 &&
               !daemon_->Acquisition()->Nit01().Active();
      },
      5s));
  acceptor.listen();
  asio::ip::tcp::socket peer(io);
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(std::string("1;kg;A\r\n")));
  ASSERT_TRUE(WaitForLine("Pretvarjam: 1;kg;A")) << ::testing::PrintToString(log_.Texts());
  EXPECT_TRUE(Has(log_.Texts(), "TCP povezava OK"));
  EXPECT_TRUE(daemon_->Acquisition()->Nit01().Active());
}

}  // namespace
}  // namespace quorin
