// quorinservice over a serial link, run as a real process: a port that does
// not exist, and a pseudo-terminal standing in for the scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/pseudo_terminal.h"
#include "support/service/service_run.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The rows of a ;-separated text file, read with Python's csv module.
std::vector<std::vector<std::string>> DelimitedRows(const std::filesystem::path& file) {
  return PythonRows(
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    for row in csv.reader(f, delimiter=';'):\n"
      "        print('|'.join(row))\n",
      file);
}

// A 9600 8N1 link to `port` with the log switch on, storing the message's
// third value (Oznaka) in the ;-separated text file `output`.
test::VagaIni SerialIni(const std::string& port, const std::filesystem::path& output) {
  test::VagaIni ini;
  ini.SerialLink(port)
      .LogOn()
      .Set("Cilj", "tip", "datoteka")
      .Set("Shranjevanje", "datoteka", output.string())
      .Set("Podatek", "tip01", "P03Tekst")
      .Set("Podatek", "polje01", "Oznaka");
  return ini;
}

// A port that does not exist: the failed opening is logged, the start takes
// about a second longer, and the service runs on until it is stopped.
TEST(ServiceSerialRun, MissingPortDelaysTheStartAndKeepsRunning) {
  TestFolder folder;
  const std::string port = (folder / "ttyNowhere").string();
  test::VagaIni().SerialLink(port).LogOn().WriteTo(folder / "vaga.ini");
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
  SerialIni(port.string(), output).WriteTo(folder / "vaga.ini");
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::filesystem::create_symlink(scale.SlavePath(), port);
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

// SerialIni's fields and two more: the unit and a fixed text.
test::VagaIni TextFieldsIni(const std::string& port, const std::filesystem::path& output) {
  test::VagaIni ini = SerialIni(port, output);
  ini.Set("Podatek", "tip02", "P02Tekst")
      .Set("Podatek", "polje02", "Enota")
      .Set("Podatek", "tip03", "Poljubno")
      .Set("Podatek", "polje03", "Vir")
      .Set("Podatek", "data03", "tehtnica 1");
  return ini;
}

// Over a pseudo-terminal into ;-separated text: every CR LF-ended message is
// answered with the reply and stored as one row under the header.
TEST(ServiceSerialRun, PseudoTerminalMessagesBecomeRowsOfDelimitedText) {
  TestFolder folder;
  PseudoTerminal scale;
  const auto output = folder / "tehtanja.txt";
  TextFieldsIni(scale.SlavePath(), output)
      .Set("Povezava", "odgovor", "OK")
      .WriteTo(folder / "vaga.ini");
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();

  scale.Send("12.5;kg;A17\r\n");
  EXPECT_EQ(scale.Receive(1000ms), "OK");  // over serial the reply has no line end
  scale.Send("7;g;B");
  scale.Send("2\r\n");                     // one message in two pieces
  EXPECT_EQ(scale.Receive(1000ms), "OK");  // over serial the reply has no line end
  // The store logs each row after writing it: stop once both are logged, so
  // that "Stop" is the last line.
  const auto stored = [&] {
    const auto texts = run.LogTexts();
    return std::count(texts.begin(), texts.end(), "Shranjeno: " + output.string());
  };
  ASSERT_TRUE(WaitUntil([&] { return stored() == 2; }, 10s)) << run.Output();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const auto rows = DelimitedRows(output);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Oznaka", "Enota", "Vir"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"A17", "kg", "tehtnica 1"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"B2", "g", "tehtnica 1"}));
  const auto texts = run.LogTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), scale.SlavePath() + " odprt"), 2);
  EXPECT_EQ(texts.back(), "Stop");
}

}  // namespace
}  // namespace quorin::test
