// End-to-end: the built service against a scale that waits for its answer
// before it sends the next weighing, as a scale that takes "OK" as the
// receipt does. The service is killed right after an answer arrives; after
// the last run every answered weighing is stored once, in order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ServiceRun;
using test::Status;
using test::TestFolder;
using test::WriteWholeFile;

// A TCP scale on 127.0.0.1 that sends one line and reads until its answer
// (a line ended by LF) has come. One test thread.
class AnsweringScale {
 public:
  AnsweringScale() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t size = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }
  ~AnsweringScale() {
    Drop();
    ::close(listener_);
  }
  AnsweringScale(const AnsweringScale&) = delete;
  AnsweringScale& operator=(const AnsweringScale&) = delete;

  int Port() const { return port_; }

  bool Accept(std::chrono::milliseconds timeout) {
    Drop();
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
      return false;
    }
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client_ >= 0;
  }
  void Drop() {
    if (client_ >= 0) {
      ::close(client_);
      client_ = -1;
    }
  }

  // Sends `line` with CR LF; the answer's line, or nothing when none came
  // within `timeout` (or the connection ended).
  std::optional<std::string> Exchange(const std::string& line, std::chrono::milliseconds timeout) {
    const std::string bytes = line + "\r\n";
    if (::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      return std::nullopt;
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{client_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char byte = 0;
      if (::recv(client_, &byte, 1, 0) != 1) {
        return std::nullopt;
      }
      answer += byte;
    }
    return answer;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

class AnsweredWeighingKills : public ::testing::TestWithParam<const char*> {};

// Each round sends a few weighings, each only after the answer of the one
// before, and kills the service the moment the last answer arrives (its
// store worker may be anywhere in storing the records before). No answered
// weighing may be lost: the scale will not send it again.
TEST_P(AnsweredWeighingKills, AKillRightAfterTheAnswerNeverLosesTheAnsweredWeighing) {
  const std::string extension = GetParam();
  TestFolder folder;
  const auto workbook = folder / ("tehtanja" + extension);
  AnsweringScale scale;
  const std::string link = test::OutageLinkIni(scale.Port());
  WriteWholeFile(folder / "vaga.ini",
                 link + "odgovor=OK\r\n" +
                     test::OutageWorkbookIni(scale.Port(), workbook).substr(link.size()));
  std::mt19937 random(std::random_device{}());
  std::vector<int> answered;
  std::set<int> sent;
  int next = 1;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    ServiceRun run(folder.Path());
    run.Start();
    ASSERT_TRUE(run.WaitReady()) << run.Output();
    ASSERT_TRUE(scale.Accept(20s)) << run.Output();
    const int lines = 3 + static_cast<int>(random() % 25);
    for (int i = 0; i < lines; ++i) {
      const int n = next++;
      sent.insert(n);
      const auto answer = scale.Exchange(std::to_string(n) + ".5;kg;A" + std::to_string(n), 10s);
      ASSERT_TRUE(answer.has_value()) << "no answer to " << n << "\n" << run.Output();
      ASSERT_EQ(*answer, "OK\r\n");
      answered.push_back(n);
    }
    run.Signal(SIGKILL);  // right after the last answer came
    EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    scale.Drop();
  }
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(test::Drained(run, 60s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::vector<int> stored = test::StoredMarks(workbook);
  ASSERT_FALSE(stored.empty());
  // Every weighing sent was answered, so all of them must be there, once.
  EXPECT_EQ(stored, answered);
}

INSTANTIATE_TEST_SUITE_P(Formats, AnsweredWeighingKills, ::testing::Values(".csv", ".xlsx"));

}  // namespace
}  // namespace quorin
