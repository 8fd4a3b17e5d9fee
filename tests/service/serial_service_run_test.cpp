// The built quorinservice on a serial link, with a pseudo-terminal as the scale.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/log_folder.h"
#include "support/pseudo_terminal.h"
#include "support/test_support.h"

extern char** environ;

namespace quorin {
namespace {

using test::PseudoTerminal;
using test::TestFolder;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class RunningService {
 public:
  explicit RunningService(const TestFolder& folder) : folder_(folder) {
    const auto exe = folder / "quorinservice";
    std::filesystem::copy_file(QUORIN_SERVICE_EXE, exe);
    const std::string path = exe.string();
    char arg0[] = "quorinservice";
    char arg1[] = "--run";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = 0;
    }
  }
  ~RunningService() { Stop(); }

  // Sends SIGTERM and returns the exit status.
  int Stop() {
    if (pid_ == 0) {
      return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Lines Log() const { return test::LogTextsIn(folder_ / "log"); }
  std::size_t CountInLog(const std::string& line) const {
    const Lines log = Log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }
  // Waits up to 5 s until `line` is in the log `times` times.
  bool WaitForLog(const std::string& line, std::size_t times = 1) const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (CountInLog(line) < times) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  const TestFolder& folder_;
  pid_t pid_ = 0;
};

TEST(SerialServiceRunTest, OpensThePortAnswersLinesAndNoticesTheScaleGoing) {
  TestFolder folder;
  PseudoTerminal scale;
  test::WriteWholeFile(folder / "vaga.ini",
                       "[Vaga]\r\ntip=Kern\r\n[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\ncomname=" +
                           scale.SlavePath() +
                           "\r\nbaudrate=19200\r\ndatabits=8\r\nflowcontrol=None\r\n"
                           "parity=None\r\nstopbits=1\r\nodgovor=ACK\r\n");
  RunningService service(folder);
  ASSERT_TRUE(service.WaitForLog(scale.SlavePath() + " odprt", 2));

  scale.Send("12.5 kg\r\n");
  ASSERT_TRUE(service.WaitForLog("RS232: 12.5 kg"));
  EXPECT_EQ(scale.Receive(500ms), "ACK");

  scale.CloseMaster();
  ASSERT_TRUE(service.WaitForLog("Serial.ReadData napaka"));
  std::this_thread::sleep_for(300ms);  // a few more ticks: logged once only
  EXPECT_EQ(service.Stop(), 0);

  const Lines log = service.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Serial.ReadData napaka"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "RS232 BaudRate: 19200"), 1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Stop");
}

}  // namespace
}  // namespace quorin
