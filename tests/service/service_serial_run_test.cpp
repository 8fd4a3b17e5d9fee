// quorinservice over a serial link, run as a real process: a port that does
// not exist, and a pseudo-terminal standing in for the scale.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/service_run.h"
#include "support/test_support.h"

namespace quorin::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A pseudo-terminal pair: the service opens the slave side as its serial
// port; the test is the scale on the master side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    slaveName_ = ::ttyname(slave_);
  }
  ~PseudoTerminal() {
    ::close(master_);
    ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlaveName() const { return slaveName_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What arrives from the service within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{master_, POLLIN, 0};
      if (::poll(&wait, 1, 20) > 0) {
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof(buffer));
        if (n > 0) {
          got.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

// The rows of a ;-separated text file, read with Python's csv module.
std::vector<std::vector<std::string>> DelimitedRows(const std::filesystem::path& file) {
  return PythonRows(
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    for row in csv.reader(f, delimiter=';'):\n"
      "        print('|'.join(row))\n",
      file);
}

std::string SerialIni(const std::string& port, bool logOn, const std::string& more = {},
                      const std::string& reply = {}) {
  return "[Povezava]\r\ncomname=" + port + "\r\nodgovor=" + reply +
         "\r\nbaudrate=9600\r\ndatabits=8\r\nflowcontrol=None\r\nparity=None\r\nstopbits=1\r\n"
         "[Nastavitve]\r\nPisiLog=" +
         (logOn ? "1" : "0") + "\r\n" + more;
}

// A port that does not exist: the failed opening is logged, the start takes
// about a second longer, and the service runs on until it is stopped.
TEST(ServiceSerialRun, MissingPortDelaysTheStartAndKeepsRunning) {
  TestFolder folder;
  const std::string port = (folder / "ttyNowhere").string();
  WriteWholeFile(folder / "vaga.ini", SerialIni(port, true));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  EXPECT_GE(run.StartDuration(), 950ms);
  EXPECT_LT(run.StartDuration(), 5000ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  const auto texts = run.LogTexts();
  EXPECT_THAT(texts, Contains("Napaka pri odpiranju COMa, 1s pavze"));
  EXPECT_THAT(texts, ::testing::Not(Contains(port + " odprt")));
  EXPECT_EQ(texts.back(), "Stop");
}

// A port that appears after the start (a USB adapter plugged in late) is
// opened by the supervision, and its messages are stored from then on.
TEST(ServiceSerialRun, PortThatAppearsLaterIsOpenedAndRead) {
  TestFolder folder;
  PseudoTerminal scale;
  const auto port = folder / "ttyScale";
  const auto output = folder / "tehtanja.txt";
  WriteWholeFile(folder / "vaga.ini",
                 SerialIni(port.string(), true,
                           "[Cilj]\r\ntip=datoteka\r\n[Podatek]\r\ntip01=P03Tekst\r\n"
                           "polje01=Oznaka\r\n[Shranjevanje]\r\ndatoteka=" +
                               output.string() + "\r\n"));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::filesystem::create_symlink(scale.SlaveName(), port);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto texts = run.LogTexts();
        return std::find(texts.begin(), texts.end(), port.string() + " odprt") != texts.end();
      },
      30s))
      << "the port was not opened after it appeared";
  scale.Send("12.5;kg;A17\r\n");
  ASSERT_TRUE(WaitUntil([&] { return DelimitedRows(output).size() == 2; }, 10s));
  EXPECT_EQ(DelimitedRows(output)[1], (std::vector<std::string>{"A17"}));
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
}

constexpr const char* kTextFields =
    "[Cilj]\r\ntip=datoteka\r\n[Podatek]\r\ntip01=P03Tekst\r\npolje01=Oznaka\r\n"
    "tip02=P02Tekst\r\npolje02=Enota\r\ntip03=Poljubno\r\npolje03=Vir\r\ndata03=tehtnica 1\r\n";

// Over a pseudo-terminal into ;-separated text: every CR LF-ended message is
// answered with the reply and stored as one row under the header.
TEST(ServiceSerialRun, PseudoTerminalMessagesBecomeRowsOfDelimitedText) {
  TestFolder folder;
  PseudoTerminal scale;
  const auto output = folder / "tehtanja.txt";
  WriteWholeFile(
      folder / "vaga.ini",
      SerialIni(scale.SlaveName(), true,
                std::string(kTextFields) + "[Shranjevanje]\r\ndatoteka=" + output.string() + "\r\n",
                "OK"));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();

  scale.Send("12.5;kg;A17\r\n");
  EXPECT_EQ(scale.Receive(1000ms), "OK");  // over serial the reply has no line end
  scale.Send("7;g;B");
  scale.Send("2\r\n");                     // one message in two pieces
  EXPECT_EQ(scale.Receive(1000ms), "OK");  // over serial the reply has no line end
  ASSERT_TRUE(WaitUntil([&] { return DelimitedRows(output).size() == 3; }, 10s)) << run.Output();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const auto rows = DelimitedRows(output);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Oznaka", "Enota", "Vir"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"A17", "kg", "tehtnica 1"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"B2", "g", "tehtnica 1"}));
  const auto texts = run.LogTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), scale.SlaveName() + " odprt"), 2);
  EXPECT_EQ(texts.back(), "Stop");
}

}  // namespace
}  // namespace quorin::test
