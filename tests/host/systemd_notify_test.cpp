// The STATUS= and STOPPING=1 notifications to systemd: delivered to the
// notify socket in order, never waiting on a socket that nobody reads.
#include "systemd_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorin {
namespace {

// The manager's end: a datagram socket bound at `name` (a path, or "@"
// and an abstract name), as NOTIFY_SOCKET gives it.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++size;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0) << strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~ManagerSocket() {
    ::close(fd_);
    ::unsetenv("NOTIFY_SOCKET");
  }

  // Every message waiting on the socket, oldest first.
  std::vector<std::string> Drain() {
    std::vector<std::string> messages;
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 0) <= 0) {
        return messages;
      }
      char buffer[1024];
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got < 0) {
        return messages;
      }
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
};

class StatusNotifierTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string SocketName() {
    return GetParam() ? "@quorin-notify-test-" + std::to_string(::getpid())
                      : (folder_ / "notify.sock").string();
  }
  test::TestFolder folder_;
};

// A manager that does not read: every Send returns at once (a blocking
// send would hang here once the socket's queue is full), the statuses that
// fit are delivered in order, and once the socket is read again the newest
// status is delivered.
TEST_P(StatusNotifierTest, NeverWaitsOnASocketNobodyReads) {
  ManagerSocket manager(SocketName());
  StatusNotifier notifier;
  int delivered = 0;
  for (int i = 0; i < 300; ++i) {
    delivered += notifier.Send("v vrsti " + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, 300);
  EXPECT_FALSE(notifier.Stopping());  // the stop does not wait either
  const std::vector<std::string> first = manager.Drain();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(delivered));
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i], "STATUS=v vrsti " + std::to_string(i));
  }
  EXPECT_TRUE(notifier.Send("v vrsti 300"));
  EXPECT_TRUE(notifier.Stopping());
  EXPECT_EQ(manager.Drain(), (std::vector<std::string>{"STATUS=v vrsti 300", "STOPPING=1"}));
}

// The same status again is not sent again; a changed one is.
TEST_P(StatusNotifierTest, SendsAStatusOnlyWhenItChanged) {
  ManagerSocket manager(SocketName());
  StatusNotifier notifier;
  EXPECT_TRUE(notifier.Send("shranjenih 1"));
  EXPECT_TRUE(notifier.Send("shranjenih 1"));
  EXPECT_TRUE(notifier.Send("shranjenih 2"));
  EXPECT_EQ(manager.Drain(), (std::vector<std::string>{"STATUS=shranjenih 1", "STATUS=shranjenih 2"}));
}

INSTANTIATE_TEST_SUITE_P(Addresses, StatusNotifierTest, ::testing::Values(false, true),
                         [](const auto& address) { return address.param ? "abstract" : "path"; });

TEST(StatusNotifierWithoutManager, DoesNothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  StatusNotifier notifier;
  EXPECT_TRUE(notifier.Send("anything"));
}

}  // namespace
}  // namespace quorin
