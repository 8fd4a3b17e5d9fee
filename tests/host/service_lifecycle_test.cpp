// The quorinservice binary's life cycle, run as a real process from a test
// folder: start and stop, the command line, and installing under systemd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool SystemdRunsHere() {
  return std::filesystem::is_directory("/run/systemd/system");
}

// A loopback TCP port with nobody listening (bound once, then released).
int ClosedLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

struct QuietStartCase {
  const char* name;
  std::optional<std::string> ini;  // no vaga.ini when empty
  const char* scaleType;
};

class QuietStartStop : public ::testing::TestWithParam<QuietStartCase> {};

// With the log switch off a start and a stop leave exactly the four start
// lines and "Stop", whichever link was chosen, and the process ends cleanly.
TEST_P(QuietStartStop, LeavesExactlyTheFiveLines) {
  const auto& param = GetParam();
  TestFolder folder;
  if (param.ini) {
    WriteWholeFile(folder / "vaga.ini", *param.ini);
  }
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run.Running());
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  EXPECT_THAT(run.LogTexts(),
              ElementsAre("Start", "ini: " + (folder / "vaga.ini").string(),
                          std::string("tipvage: ") + param.scaleType, "pisilog: False", "Stop"));
  EXPECT_EQ(run.Output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Links, QuietStartStop,
    ::testing::Values(
        QuietStartCase{"NoIniFile", std::nullopt, ""},
        QuietStartCase{"SerialAbandoned",
                       "[Vaga]\r\ntip=Kern\r\n[Nastavitve]\r\nPisiLog=0\r\n[Povezava]\r\n"
                       "comname=\r\n",
                       "Kern"},
        QuietStartCase{"TcpNobodyListening",
                       "[Povezava]\r\nip=127.0.0.1\r\nport=" +
                           std::to_string(ClosedLoopbackPort()) + "\r\n[Cilj]\r\ntip=datoteka\r\n",
                       ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// SIGINT (Ctrl+C in a terminal) stops like SIGTERM.
TEST(ServiceLifecycle, InterruptStopsLikeTerminate) {
  TestFolder folder;
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  EXPECT_EQ(run.Stop(SIGINT), 0);
  const auto texts = run.LogTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Stop");
}

// A log folder that cannot be created fails the start: no readiness, exit 1,
// the reason on standard error.
TEST(ServiceLifecycle, StartFailsWhenTheLogCannotBeWritten) {
  TestFolder folder;
  WriteWholeFile(folder / "log", "a file where the log folder should be");
  ServiceRun run(folder.Path());
  run.Start();
  EXPECT_FALSE(run.WaitReady(5s));
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_THAT(run.Output(), HasSubstr("quorinservice: "));
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> arguments;
};

class UnknownCommandLine : public ::testing::TestWithParam<BadCommandLine> {};

// Anything but one known option prints the usage, exits 2 and touches nothing.
TEST_P(UnknownCommandLine, PrintsUsageAndExitsTwo) {
  TestFolder folder;
  ServiceRun run(folder.Path());
  run.Start(GetParam().arguments);
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_THAT(run.Output(), HasSubstr("Uporaba: quorinservice"));
  EXPECT_FALSE(std::filesystem::exists(folder / "log"));
}

INSTANTIATE_TEST_SUITE_P(Words, UnknownCommandLine,
                         ::testing::Values(BadCommandLine{"None", {}},
                                           BadCommandLine{"Unknown", {"--start"}},
                                           BadCommandLine{"WithoutDashes", {"run"}},
                                           BadCommandLine{"ShortUpperCase", {"-R"}},
                                           BadCommandLine{"ExtraWord", {"--run", "now"}},
                                           BadCommandLine{"TwoOptions", {"-i", "-u"}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Without systemd (a container) --install and --uninstall say so and change
// nothing: no unit, no log folder.
TEST(ServiceInstall, WithoutSystemdFailsClearlyAndChangesNothing) {
  if (SystemdRunsHere()) {
    GTEST_SKIP() << "systemd runs here; --install would really install";
  }
  const std::filesystem::path unit = "/etc/systemd/system/quorinservice.service";
  const bool unitBefore = std::filesystem::exists(unit);
  for (const char* option : {"--install", "-i", "--uninstall", "-u"}) {
    SCOPED_TRACE(option);
    TestFolder folder;
    ServiceRun run(folder.Path());
    run.Start({option}, {{"QUORIN_SYSTEMD_UNIT_DIR", ""}});
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_THAT(run.Output(), HasSubstr("systemd ne teče"));
    EXPECT_THAT(run.Output(), HasSubstr("nič ni spremenjeno"));
    EXPECT_FALSE(std::filesystem::exists(folder / "log"));
    EXPECT_EQ(std::filesystem::exists(unit), unitBefore);
  }
}

// With the unit folder given, --install writes the unit there, naming the
// executable's full path (quoted: the folder has a space), and logs
// "install konec"; --uninstall removes it and logs "uninstall konec"; a
// second --uninstall finds nothing to remove and logs nothing.
TEST(ServiceInstall, WritesAndRemovesTheUnitInTheGivenFolder) {
  TestFolder top;
  const auto programFolder = top / "mapa s presledkom";
  const auto unitFolder = top / "units";
  std::filesystem::create_directories(programFolder);
  std::filesystem::create_directories(unitFolder);
  const std::map<std::string, std::string> env{{"QUORIN_SYSTEMD_UNIT_DIR", unitFolder.string()}};
  const auto unit = unitFolder / "quorinservice.service";

  ServiceRun install(programFolder);
  install.Start({"--install"}, env);
  ASSERT_EQ(install.Wait(), 0) << install.Output();
  const std::string text = ReadWholeFile(unit);
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"" + install.Executable().string() + "\" --run\n"));
  for (const char* line :
       {"Description=Quorin Service\n", "Type=notify\n", "Restart=on-failure\n",
        "AmbientCapabilities=CAP_NET_RAW\n", "EnvironmentFile=-/etc/quorin/quorinservice.env\n",
        "WantedBy=multi-user.target\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(install.LogTexts(), ElementsAre("install konec"));

  // systemd's own reader accepts the unit, when it is at hand.
  if (std::filesystem::exists("/usr/bin/systemd-analyze")) {
    const auto verify = RunCommand("/usr/bin/systemd-analyze verify " + ShellQuote(unit.string()));
    EXPECT_EQ(verify.status, 0) << verify.output;
  }

  ServiceRun uninstall(programFolder);
  uninstall.Start({"-u"}, env);
  ASSERT_EQ(uninstall.Wait(), 0) << uninstall.Output();
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_THAT(uninstall.LogTexts(), ElementsAre("install konec", "uninstall konec"));

  ServiceRun again(programFolder);
  again.Start({"--uninstall"}, env);
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_THAT(again.Output(), HasSubstr("ni nameščena"));
  EXPECT_THAT(again.LogTexts(), ElementsAre("install konec", "uninstall konec"));
}

// The unit --install writes from a vaga.ini whose workbook lies outside the
// program's folder lets the service write there, and systemd's own
// assessment rates its exposure 2.0 or lower (it was 9.7 before the
// confinement); a serial configuration changes neither.
TEST(ServiceInstall, WrittenUnitIsConfinedToItsFolders) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  for (const char* link : {"ip=127.0.0.1\r\nport=4001", "ip=\r\ncomname=/dev/ttyUSB0"}) {
    SCOPED_TRACE(link);
    TestFolder top;
    const auto programFolder = top / "quorin";
    const auto unitFolder = top / "units";
    std::filesystem::create_directories(programFolder);
    std::filesystem::create_directories(unitFolder);
    WriteWholeFile(programFolder / "vaga.ini",
                   std::string("[Povezava]\r\n") + link +
                       "\r\n[Cilj]\r\ntip=datoteka\r\n[Shranjevanje]\r\ndatoteka=" +
                       (top / "tehtanja" / "t.xlsx").string() + "\r\n");
    ServiceRun install(programFolder);
    install.Start({"--install"}, {{"QUORIN_SYSTEMD_UNIT_DIR", unitFolder.string()}});
    ASSERT_EQ(install.Wait(), 0) << install.Output();
    const auto unit = unitFolder / "quorinservice.service";
    const std::string text = ReadWholeFile(unit);
    EXPECT_THAT(text, HasSubstr("\nReadWritePaths=" + programFolder.string() + " -" +
                                (top / "tehtanja").string() + "\n"));
    EXPECT_THAT(text, HasSubstr("\nWorkingDirectory=" + programFolder.string() + "\n"));

    const auto security = RunCommand(
        "/usr/bin/systemd-analyze security --offline=true --no-pager " + ShellQuote(unit.string()));
    const std::string overall = "Overall exposure level for quorinservice.service: ";
    const auto at = security.output.find(overall);
    ASSERT_NE(at, std::string::npos) << security.output;
    const double exposure = std::stod(security.output.substr(at + overall.size()));
    EXPECT_LE(exposure, 2.0) << security.output;
  }
}

}  // namespace
}  // namespace quorin::test
