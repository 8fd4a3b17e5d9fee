#include "quorin/tcp_link.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stop_token>
#include <thread>

#include "support/scale_sim.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A link connected to an in-process peer on loopback.
class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.SetHost("127.0.0.1");
    link_.SetPort(acceptor_.local_endpoint().port());
    link_.SetReadTimeout(200ms);
    link_.SetStatusHandler([this](std::string_view s) { statuses_.emplace_back(s); });
    link_.Connect();
    peer_ = acceptor_.accept();
  }

  void Send(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  std::string Received(std::size_t size) {
    std::string data(size, '\0');
    asio::read(peer_, asio::buffer(data));
    return data;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TcpLink link_;
  tcp::socket peer_{io_};
  std::vector<std::string> statuses_;
};

struct FramingCase {
  const char* name;
  std::string sent;
  std::vector<std::string> reads;  // "" also stands for a read that timed out
};

TEST_F(TcpLinkTest, FramesLinesAtLineFeed) {
  const std::vector<FramingCase> cases = {
      {"cr_lf_removed", "12.5 kg\r\n", {"12.5 kg"}},
      {"lf_alone", "12.5 kg\n", {"12.5 kg"}},
      {"cr_alone_is_incomplete", "12.5 kg\r", {""}},
      {"blanks_and_controls_kept", " \t7;kg\x01 \r\n", {" \t7;kg\x01 "}},
      {"only_the_cr_before_lf_removed", "a\rb\r\r\n", {"a\rb\r"}},
      {"two_lines_in_one_segment", "a\r\nb\n", {"a", "b"}},
      {"longest_line_accepted", std::string(1024, 'x') + "\r\n", {std::string(1024, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.sent);
    for (const auto& expected : c.reads) {
      EXPECT_EQ(link_.ReadLine(), expected);
    }
    link_.DropConnection();  // forget what a case left behind
    link_.Connect();
    peer_ = acceptor_.accept();
  }
}

TEST_F(TcpLinkTest, IncompleteLineWaitsForItsRest) {
  Send("12.5");
  EXPECT_EQ(link_.ReadLine(), "");  // time-out, the bytes stay
  Send(" kg\r\n");
  EXPECT_EQ(link_.ReadLine(), "12.5 kg");
}

TEST_F(TcpLinkTest, ReadWaitsWhileDataKeepsArriving) {
  // Each byte comes within the read time-out, the whole line takes longer.
  std::thread scale([this] {
    for (char c : std::string("12.5;kg\n")) {
      std::this_thread::sleep_for(60ms);
      Send(std::string(1, c));
    }
  });
  link_.SetReadTimeout(300ms);
  EXPECT_EQ(link_.ReadLine(), "12.5;kg");
  scale.join();
}

TEST_F(TcpLinkTest, OverlongLineIsAnErrorAndTheNextLineIsReadAgain) {
  const std::vector<std::string> overlong = {
      std::string(1025, 'x'),           // no LF yet
      std::string(1100, 'y') + "\r\n",  // complete but too long
  };
  for (const auto& sent : overlong) {
    SCOPED_TRACE(sent.size());
    Send(sent);
    try {
      link_.ReadLine();
      ADD_FAILURE() << "no error";
    } catch (const TcpLinkError& e) {
      EXPECT_STREQ(e.what(), "Max line length exceeded.");
    }
    Send("zzz\n12.5;kg\r\n");
    std::string line = link_.ReadLine();
    if (sent.back() == '\n') {
      EXPECT_EQ(line, "zzz");
      line = link_.ReadLine();
    }  // else "zzz" ended the overlong line and was skipped with it
    EXPECT_EQ(line, "12.5;kg");
    EXPECT_TRUE(link_.Connected());
  }
}

TEST_F(TcpLinkTest, PeerClosingEndsTheConnectionAfterItsLastLine) {
  Send("last\r\npartial");
  peer_.close();
  EXPECT_EQ(link_.ReadLine(), "last");
  EXPECT_TRUE(link_.Connected());  // "partial" was not taken yet
  EXPECT_THROW(link_.ReadLine(), TcpLinkError);
  EXPECT_FALSE(link_.Connected());
  EXPECT_THROW(link_.ReadLine(), TcpLinkError);
}

TEST_F(TcpLinkTest, ConnectedWhileThePeerIsSilentAndNotAfterItCloses) {
  EXPECT_TRUE(link_.Connected());
  EXPECT_EQ(link_.ReadLine(), "");
  EXPECT_TRUE(link_.Connected());
  peer_.close();
  EXPECT_TRUE(test::WaitUntil([this] { return !link_.Connected(); }, 2000ms));
}

TEST_F(TcpLinkTest, WriteLineEndsWithCrLf) {
  link_.WriteLine("OK");
  link_.WriteLine("");
  EXPECT_EQ(Received(6), "OK\r\n\r\n");
}

TEST_F(TcpLinkTest, DropConnectionClosesAndForgetsReceivedData) {
  Send("half of a li");
  EXPECT_EQ(link_.ReadLine(), "");
  link_.DropConnection();
  EXPECT_FALSE(link_.Connected());
  char byte = 0;
  std::error_code ec;
  peer_.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the peer was told
  link_.DropConnection();           // harmless when not connected

  link_.Connect();
  peer_ = acceptor_.accept();
  Send("12.5\r\n");
  EXPECT_EQ(link_.ReadLine(), "12.5");
  EXPECT_EQ(statuses_,
            (std::vector<std::string>{"Resolving hostname 127.0.0.1.", "Connecting to 127.0.0.1.",
                                      "Connected.", "Disconnecting.", "Disconnected.",
                                      "Resolving hostname 127.0.0.1.", "Connecting to 127.0.0.1.",
                                      "Connected."}));
}

TEST_F(TcpLinkTest, ConnectErrors) {
  EXPECT_THROW(link_.Connect(), TcpLinkError);  // already connected
  EXPECT_TRUE(link_.Connected());
  link_.DropConnection();
  acceptor_.close();  // the port now refuses
  try {
    link_.Connect();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const TcpLinkError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_FALSE(link_.Connected());
  link_.SetHost("scale.invalid");
  EXPECT_THROW(link_.Connect(), TcpLinkError);
}

TEST_F(TcpLinkTest, OperationsFromTwoThreadsDoNotOverlap) {
  std::atomic<bool> readStarting{false};
  link_.SetReadTimeout(1000ms);
  std::thread reader([&] {
    readStarting = true;
    EXPECT_EQ(link_.ReadLine(), "");  // the whole time-out: the drop did not cut it short
  });
  // Let the read take the link's lock first, also on a busy machine.
  while (!readStarting) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(250ms);
  const auto dropCalled = std::chrono::steady_clock::now();
  link_.DropConnection();  // waits for the read to end
  const auto dropWaited = std::chrono::steady_clock::now() - dropCalled;
  reader.join();
  // The read had about 750 ms of its time-out left when the drop was called.
  EXPECT_GE(dropWaited, 500ms);
  EXPECT_FALSE(link_.Connected());
}

// The connected state for a status display comes without the link's lock:
// it answers while a read holds the link, and follows connect, drop and the
// peer's close as the operations see them.
TEST_F(TcpLinkTest, ConnectedStateDoesNotWaitForTheReadInProgress) {
  EXPECT_TRUE(link_.ConnectedState());
  link_.SetReadTimeout(30s);
  std::atomic<bool> readDone{false};
  std::stop_source stop;
  std::thread reader([&] {
    EXPECT_EQ(link_.ReadLine(stop.get_token()), "");
    readDone = true;
  });
  std::this_thread::sleep_for(200ms);  // the read has the lock by now
  EXPECT_TRUE(link_.ConnectedState());
  EXPECT_FALSE(readDone.load()) << "the state waited for the read";
  stop.request_stop();
  reader.join();

  link_.SetReadTimeout(200ms);
  peer_.close();
  EXPECT_THROW(link_.ReadLine(), TcpLinkError);  // the read sees the close
  EXPECT_FALSE(link_.ConnectedState());
  link_.Connect();
  peer_ = acceptor_.accept();
  EXPECT_TRUE(link_.ConnectedState());
  link_.DropConnection();
  EXPECT_FALSE(link_.ConnectedState());
}

// A stop requested on the read's token ends its wait at once, from another
// thread or before the read begins; the bytes of an incomplete line stay,
// and the link goes on reading and writing as before.
TEST_F(TcpLinkTest, AStopEndsTheReadAtOnceAndTheLinkGoesOn) {
  link_.SetReadTimeout(30s);
  Send("12.");
  std::stop_source stop;
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    EXPECT_EQ(link_.ReadLine(stop.get_token()), "");
    readDone = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(readDone.load());
  stop.request_stop();
  reader.join();  // long before the 30 s
  EXPECT_TRUE(link_.Connected());

  // A token stopped already: no wait at all.
  EXPECT_EQ(link_.ReadLine(stop.get_token()), "");
  // The next operations are not cut short by the stop before them.
  Send("5\r\n");
  EXPECT_EQ(link_.ReadLine(), "12.5");
  link_.WriteLine("OK");
  EXPECT_EQ(Received(4), "OK\r\n");
  link_.SetReadTimeout(200ms);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(link_.ReadLine(), "");  // a time-out again, not an interruption
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
}

TEST_F(TcpLinkTest, AStoppedConnectIsRefusedAndTheNextOneWorks) {
  link_.DropConnection();
  std::stop_source stop;
  stop.request_stop();
  try {
    link_.Connect(stop.get_token());
    ADD_FAILURE() << "connected though stopped";
  } catch (const TcpLinkError& e) {
    EXPECT_STREQ(e.what(), "Connect interrupted.");
  }
  EXPECT_FALSE(link_.Connected());
  EXPECT_FALSE(link_.ConnectedState());
  link_.Connect();
  peer_ = acceptor_.accept();
  Send("7\r\n");
  EXPECT_EQ(link_.ReadLine(), "7");
}

// The link against the scale simulator.
// A scale that restarts while its reset is lost looks, to the link, like a
// peer whose packets stop: reads time out, which is no sign of life. In a
// private network namespace the scale's address (127.0.0.2) is blackholed
// after a first line; the keep-alive probes go unanswered and the link
// must find the connection lost, with its default times, within about 30 s.
TEST(TcpLinkKeepAliveTest, ScaleWhosePacketsAreDroppedIsFoundLost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the scale's packets are dropped in a private network namespace";
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&](const std::string& text, int code) {
      [[maybe_unused]] const auto written = ::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNET) != 0) {
      say(std::string("unshare: ") + std::strerror(errno), 77);
    }
    if (std::system("ip link set lo up") != 0) {
      say("ip link set lo up failed", 77);
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.2"), 0});
    TcpLink link;
    std::vector<std::string> statuses;
    link.SetHost("127.0.0.2");
    link.SetPort(acceptor.local_endpoint().port());
    link.SetStatusHandler([&](std::string_view s) { statuses.emplace_back(s); });
    link.Connect();
    tcp::socket scale = acceptor.accept();
    asio::write(scale, asio::buffer(std::string("12.5 kg\r\n")));
    if (link.ReadLine() != "12.5 kg") {
      say("the first line did not arrive", 1);
    }
    // Local routes looked up after a rule that drops what goes to the scale.
    if (std::system("ip rule add pref 100 table local && ip rule del pref 0 && "
                    "ip rule add pref 10 to 127.0.0.2 blackhole") != 0) {
      say("ip rule failed", 77);
    }
    const auto dropped = std::chrono::steady_clock::now();
    std::string error;
    while (error.empty() && std::chrono::steady_clock::now() - dropped < 60s) {
      try {
        if (!link.ReadLine().empty()) {
          say("a line came through the blackhole", 1);
        }
      } catch (const TcpLinkError& e) {
        error = e.what();
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - dropped);
    std::string out = std::to_string(took.count()) + "\n" + error + "\n" +
                      (link.Connected() ? "connected" : "not connected") + "\n";
    for (const auto& status : statuses) {
      out += status + "\n";
    }
    say(out, 0);
  }
  ::close(report[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private network namespace here: " << out;
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  std::istringstream lines(out);
  std::string tookMs, error, connected;
  std::getline(lines, tookMs);
  std::getline(lines, error);
  std::getline(lines, connected);
  EXPECT_EQ(error, "Connection timed out") << out;
  EXPECT_EQ(connected, "not connected") << out;
  EXPECT_NE(out.find("\nConnection lost: Connection timed out.\nDisconnected.\n"),
            std::string::npos)
      << out;
  // Idle 10 s, then three probes 5 s apart; a read of 3 s may end after it.
  EXPECT_GE(std::stoi(tookMs), 20000) << out;
  EXPECT_LE(std::stoi(tookMs), 32000) << out;
  RecordProperty("lost_after_ms", tookMs);
}

TEST(TcpLinkSimulatorTest, SplitLinesRefusalAndReplies) {
  test::TestFolder folder;
  test::ScaleSim sim({"--listen-delay-ms", "700", "--line", "12.5;kg;{n}", "--split", "4",
                      "--split-pause-ms", "400", "--interval-ms", "0", "--count", "2", "--replies",
                      (folder / "replies").string()});
  TcpLink link;
  link.SetHost("127.0.0.1");
  link.SetPort(sim.Port());
  link.SetReadTimeout(250ms);
  EXPECT_THROW(link.Connect(), TcpLinkError);  // not listening yet
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        try {
          link.Connect();
          return true;
        } catch (const TcpLinkError&) {
          return false;
        }
      },
      5000ms));
  // "12.5" arrives, then the rest after a pause longer than the read time-out.
  EXPECT_EQ(link.ReadLine(), "");
  std::string line = link.ReadLine();
  EXPECT_EQ(line, "12.5;kg;1");
  link.WriteLine("OK");
  link.SetReadTimeout(1000ms);
  EXPECT_EQ(link.ReadLine(), "12.5;kg;2");
  EXPECT_EQ(link.ReadLine(), "");  // fallen silent, still connected
  EXPECT_TRUE(link.Connected());
  EXPECT_TRUE(
      test::WaitUntil([&] { return test::ReadWholeFile(folder / "replies") == "OK\r\n"; }, 5000ms));
}

}  // namespace
}  // namespace quorin
