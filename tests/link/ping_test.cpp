/*
 * Checks the ICMP echo used to tell whether a scale can be reached, and how its outcome turns into
 * a yes or no and log lines. The first tests send real requests, so they skip where the machine's
 * permissions do not allow the case to be shown. The last one hands PingReachability a fake echo
 * function and runs through the results without any network.
 */
#include "quorin/ping.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "support/scale_sim.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

TEST(PingTest, LoopbackAnswers) {
  const PingResult result = SendEchoRequest("127.0.0.1", kServicePingWait);
  if (result == PingResult::NoPermission) {
    GTEST_SKIP() << "no ICMP socket may be opened here";
  }
  EXPECT_EQ(result, PingResult::Reply);
}

TEST(PingTest, UnresolvableOrEmptyHostIsFalseWithoutALogLine) {
  // The `.invalid` top-level domain is reserved and never resolves. Logging is switched on in both
  // checks, so an empty log means that nothing was reported, not that it was suppressed.
  for (const std::string host : {"scale.invalid", ""}) {
    SCOPED_TRACE(host);
    test::CapturedLog log;
    EXPECT_EQ(PingScale(host, kServicePingWait, SwitchedLog(log, true)), PingResult::Failed);
    EXPECT_TRUE(log.Texts().empty());
    PingReachability check(kServicePingWait, SwitchedLog(log, true));
    EXPECT_FALSE(check.IsReachable(host));
    EXPECT_TRUE(log.Texts().empty());
  }
}

TEST(PingTest, WithoutIcmpPermissionTheResultSaysSo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become an unprivileged user";
  }
  // Root rights given up with setuid cannot be regained, so a child process gives them up and the
  // test runner keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. Exit code 100 marks
    // a failed switch, so no PingResult may have that value.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(100);
    }
    ::_exit(static_cast<int>(SendEchoRequest("127.0.0.1", kServicePingWait)));
  }
  // The child's result travels as its exit status, which carries only 8 bits; PingResult values
  // must stay below 256.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int result = WEXITSTATUS(status);
  ASSERT_NE(result, 100);
  if (result == static_cast<int>(PingResult::Reply)) {
    GTEST_SKIP() << "this kernel allows datagram ICMP sockets to every user";
  }
  EXPECT_EQ(result, static_cast<int>(PingResult::NoPermission));
}

TEST(PingTest, ReachabilityByEchoResult) {
  struct Case {
    PingResult echo;
    bool logOn;
    bool reachable;
    std::vector<std::string> log;  // after three checks
  };
  const std::string offline = "10.1.2.3 izgleda Offline";
  const std::string noPermission =
      "Ping ni mogoč (ni dovoljenja za ICMP), tehtnico štejem za dosegljivo";
  // Missing permission counts as reachable, because no echo could be tried, whereas Failed counts
  // as unreachable and logs nothing. An offline scale is logged at each check, the permission
  // notice once per PingReachability object.
  const std::vector<Case> cases = {
      {PingResult::Reply, true, true, {}},
      {PingResult::NoReply, true, false, {offline, offline, offline}},
      {PingResult::NoReply, false, false, {}},
      {PingResult::Failed, true, false, {}},
      {PingResult::NoPermission, true, true, {noPermission}},  // said once
      {PingResult::NoPermission, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.echo));
    test::CapturedLog log;
    std::vector<std::chrono::milliseconds> waits;
    PingReachability check(kServicePingWait, SwitchedLog(log, c.logOn),
                           [&](const std::string& host, std::chrono::milliseconds wait) {
                             EXPECT_EQ(host, "10.1.2.3");
                             waits.push_back(wait);
                             return c.echo;
                           });
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(check.IsReachable("10.1.2.3"), c.reachable);
    }
    EXPECT_EQ(log.Texts(), c.log);
    // Three checks must cause exactly three echoes, each with the 200 ms wait given to the
    // constructor; a result, even NoPermission, is not cached.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, 200ms));
  }
}

}  // namespace
}  // namespace quorin
