// The built quorinservice on a serial link, with a pseudo-terminal as the scale.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/pseudo_terminal.h"
#include "support/service/service_run.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin {
namespace {

using test::PseudoTerminal;
using test::TestFolder;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The built service run with --run from `folder`, with waits on its log.
class RunningService {
 public:
  explicit RunningService(const TestFolder& folder) : run_(folder.Path()) { run_.Start(); }

  // Sends SIGTERM and returns the exit status.
  int Stop() { return run_.Stop(SIGTERM); }

  Lines Log() const { return run_.LogTexts(); }
  std::size_t CountInLog(const std::string& line) const {
    const Lines log = Log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }
  // Waits up to 5 s until `line` is in the log `times` times.
  bool WaitForLog(const std::string& line, std::size_t times = 1) const {
    return test::WaitUntil([&] { return CountInLog(line) >= times; }, 5s);
  }

 private:
  test::ServiceRun run_;
};

TEST(SerialServiceRunTest, OpensThePortAnswersLinesAndNoticesTheScaleGoing) {
  TestFolder folder;
  PseudoTerminal scale;
  test::VagaIni()
      .Set("Vaga", "tip", "Kern")
      .LogOn()
      .SerialLink(scale.SlavePath())
      .Set("Povezava", "baudrate", "19200")
      .Set("Povezava", "odgovor", "ACK")
      .WriteTo(folder / "vaga.ini");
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
