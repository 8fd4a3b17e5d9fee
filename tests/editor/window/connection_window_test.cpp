// The connection panel through the real window: the scale simulator over
// TCP and a pseudo-terminal over serial, the log, the view, the grid, the
// value boxes and the workbook (read back by openpyxl), and closing the
// window with both links up.
#include <Qsci/qsciscintilla.h>

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QTableView>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/pseudo_terminal.h"
#include "support/scale_sim.h"
#include "window_fixture.h"

namespace quorin::editor::test {
namespace {

using namespace std::chrono_literals;

// Drives the real window by mouse clicks against a simulated scale and checks what the operator
// would see, the log and the saved files. Each test starts its scale first, because the port or
// device path goes into the ini, and writes the ini before opening the window. What worker threads
// deliver shows up only while the window thread handles events, so PumpUntil alternates event
// handling with testing the condition. It returns false once the time is up, without a last test;
// checks made straight after a click therefore cover what the click handler itself did.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 8000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) {
      return true;
    }
    QTest::qWait(10);
  }
  return false;
}

std::string ViewText(Tfedit& w) {
  return w.Memo1->text().toStdString();
}

// Settings for a scale with a blank type at 127.0.0.1. Row 1 shows the message's first part as a
// number, row 2 its second part as text and row 3 the date. PisiLog=1 is there for the tests that
// count log lines.
std::string TcpIni(int port, const std::string& workbook) {
  return "[Vaga]\r\ntip=\r\n[Povezava]\r\nip=127.0.0.1\r\nport=" + std::to_string(port) +
         "\r\nodgovor=OK\r\n[Shranjevanje]\r\ndatoteka=" + workbook +
         "\r\n[Podatek]\r\ntip01=P01Stevilo\r\npolje01=Teza\r\ntip02=P02Tekst\r\npolje02=Enota\r\n"
         "tip03=Datum\r\npolje03=Datum\r\n[Nastavitve]\r\nPisiLog=1\r\nskrij_com_nastavitve=1\r\n";
}

TEST_F(WindowTest, TcpPanelFromConnectToDisconnect) {
  // The semicolon before the bracket closes the second part: "[1.5;kg;]" yields "kg", where
  // "[1.5;kg]" would yield "kg]".
  quorin::test::ScaleSim scale({"--line", "[{n}.5;kg;]", "--interval-ms", "100", "--replies",
                                (folder_ / "replies").string()});
  const auto workbook = folder_ / "t.xlsx";
  WriteIni(TcpIni(scale.Port(), workbook.string()));
  Tfedit& w = Open();
  QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);
  // Nothing is pumped between the click and these checks, so the connection has to be up when the
  // click handler returns.
  EXPECT_EQ(w.lstatus1->text(), "Povezan");
  EXPECT_EQ(w.lstatus1->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_EQ(Text(w.btIpPovezi), "Prekini");
  EXPECT_TRUE(w.TcpLive().TcpLinkOn());
  EXPECT_EQ(w.StatusPictureIndex(), 1);
  ASSERT_TRUE(PumpUntil([&] { return w.sg->model()->rowCount() >= 3; })) << ViewText(w);
  const std::string view = ViewText(w);
  EXPECT_NE(view.find("Connecting to 127.0.0.1"), std::string::npos) << view;
  EXPECT_NE(view.find("Connected."), std::string::npos);
  EXPECT_NE(view.find("[1.5;kg;]"), std::string::npos);
  EXPECT_EQ(w.Label19->text(), "Nit01 RUN");
  EXPECT_EQ(Text(w.edata[2]), "kg");
  // Several messages have arrived by now and more may follow, so the number before the decimal
  // comma is not fixed; only the ",5" that every line shares is checked.
  EXPECT_NE(Text(w.edata[1]).find(",5"), std::string::npos);
  EXPECT_EQ(Text(w.edata[3]), "05.03.2024");
  EXPECT_EQ(w.sg->model()->headerData(0, Qt::Horizontal).toString(), "Teza");
  EXPECT_GT(log_.Count("TCP status: Connected."), 0u);
  EXPECT_GT(log_.Count("T TCP: [1.5;kg;]"), 0u);

  QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);  // disconnect
  EXPECT_EQ(w.lstatus1->text(), "Prekinjeno");
  EXPECT_EQ(w.lstatus1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(Text(w.btIpPovezi), "Poveži");
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back().text, "Povezava prekinjena");
  EXPECT_EQ(w.StatusPictureIndex(), 2);
  // The thread's stop and its last view line arrive after the click has returned, so both are
  // waited for. The leading newline in the search ties "prekinjeno" to the start of a line.
  EXPECT_TRUE(PumpUntil([&] { return w.Label19->text() == "Nit01 STOP"; }));
  EXPECT_TRUE(PumpUntil([&] { return ViewText(w).find("\nprekinjeno") != std::string::npos; }));
  // Counted after the thread has stopped, so no further row can slip in between this number and
  // the workbook.
  const int rows = w.sg->model()->rowCount();
  Close();

  // every grid row is a workbook row (header row first), read independently
  const quorin::test::CommandResult dump = quorin::test::RunCommand(
      "/usr/bin/python3 " + std::string(QUORIN_SOURCE_DIR) +
      "/tests/support/dump_workbook.py xlsx " + quorin::test::ShellQuote(workbook.string()));
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_NE(dump.output.find("vaga!A1 s Teza"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("vaga!B2 s kg"), std::string::npos) << dump.output;
  // The header takes row 1, so the last record sits one row below the count: with 3 grid rows it
  // is B4.
  EXPECT_NE(dump.output.find("vaga!B" + std::to_string(rows + 1) + " s kg"), std::string::npos)
      << dump.output;
  // How many replies were sent depends on timing, so only the first is compared.
  EXPECT_TRUE(quorin::test::ReadWholeFile(folder_ / "replies").starts_with("OK\r\n"));
}

// Gives the same answer for every host, from a flag the test flips while the window is running.
// The flag is atomic because the supervision may ask from another thread.
class SwitchableReach final : public ReachabilityCheck {
 public:
  bool IsReachable(const std::string&) override { return reachable.load(); }
  std::atomic<bool> reachable{true};
};

// The scale stops answering the echo requests: the supervision turns the
// label red with the picture; once it answers again and lines flow, the
// label is green "Povezan" again beside "Prekini".
TEST_F(WindowTest, TcpLabelFollowsTheLinkWhenItRecoversByItself) {
  quorin::test::ScaleSim scale({"--line", "[{n}.5;kg;]", "--interval-ms", "50"});
  SwitchableReach reach;
  // Only the address is handed over, so reach has to outlive the window's use of it; the Close at
  // the end of the test sees to that.
  reachability_ = &reach;
  // Short timings let the loss and the recovery both happen well within PumpUntil's default of
  // eight seconds. They are set before Open so that the window starts with them.
  tcpTimings_.acquisition.heartbeatAge = 300ms;
  tcpTimings_.acquisition.idleSupervisionWait = 20ms;
  tcpTimings_.acquisition.failedPassInterval = 50ms;
  tcpTimings_.acquisition.supervisionBackoff = 200ms;
  tcpTimings_.readTimeout = 100ms;
  tcpTimings_.blinkHalf = 20ms;
  WriteIni(TcpIni(scale.Port(), (folder_ / "t.csv").string()));
  Tfedit& w = Open();
  QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return w.sg->model()->rowCount() >= 2; })) << ViewText(w);

  reach.reachable = false;
  ASSERT_TRUE(PumpUntil([&] { return w.lstatus1->text() == "Prekinjeno"; })) << ViewText(w);
  EXPECT_EQ(w.lstatus1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(w.StatusPictureIndex(), 2);
  // The link was lost without the operator asking for it, so the button still offers to disconnect
  // although the label is red.
  EXPECT_EQ(Text(w.btIpPovezi), "Prekini");

  reach.reachable = true;
  // Counted afresh after the outage, so that the two further rows awaited below prove that lines
  // are flowing again.
  const int rows = w.sg->model()->rowCount();
  ASSERT_TRUE(PumpUntil([&] { return w.sg->model()->rowCount() >= rows + 2; })) << ViewText(w);
  EXPECT_EQ(w.lstatus1->text(), "Povezan");
  EXPECT_EQ(w.lstatus1->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_EQ(Text(w.btIpPovezi), "Prekini");
  EXPECT_TRUE(PumpUntil([&] { return w.StatusPictureIndex() == 1; }));

  // The operator's disconnect stays red whatever the threads still deliver.
  QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);
  // A condition that never holds turns PumpUntil into 300 ms of event handling. Anything the
  // threads still deliver gets its chance to turn the label green, and the false result is
  // expected.
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(w.lstatus1->text(), "Prekinjeno");
  Close();
}

TEST_F(WindowTest, TcpConnectToAPortWhereNothingListensShowsTheError) {
  // Port 1 on the loopback address normally has no listener, so the attempt is refused at once
  // instead of running into a timeout.
  WriteIni(TcpIni(1, (folder_ / "t.xlsx").string()));
  Tfedit& w = Open();
  QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);
  EXPECT_EQ(w.lstatus1->text(), "Prekinjeno");
  EXPECT_EQ(Text(w.btIpPovezi), "Poveži");
  EXPECT_FALSE(w.TcpLive().TcpLinkOn());
  EXPECT_NE(ViewText(w).find("TCP povezava napaka: "), std::string::npos) << ViewText(w);
  EXPECT_GT(log_.CountStartingWith("TCP povezava napaka: "), 0u);
}

TEST_F(WindowTest, SerialOpenReadAndCloseOverAPseudoTerminal) {
  quorin::test::PseudoTerminal scale;
  WriteIni("[Vaga]\r\ntip=Kern\r\n[Povezava]\r\ncomname=" + scale.SlavePath() +
           "\r\n[Shranjevanje]\r\ndatoteka=" + (folder_ / "k.csv").string() +
           "\r\n[Podatek]\r\ntip01=P01Stevilo\r\npolje01=Teza\r\n");
  Tfedit& w = Open();
  QTest::mouseClick(w.btPoveziCom, Qt::LeftButton);
  EXPECT_EQ(w.windowTitle().toStdString(), "Povezan Kern (" + scale.SlavePath() + ")");
  EXPECT_EQ(w.lstatus->text(), "Povezan");
  EXPECT_EQ(w.lstatus->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_EQ(Text(w.btPoveziCom), "Zapri");
  // A single Kern line is sent, so the value box can be compared exactly: 12.5 is shown with a
  // decimal comma as "12,5".
  scale.Send("N    S S     12.5 kg\r\n");
  ASSERT_TRUE(PumpUntil([&] { return w.sg->model()->rowCount() >= 1; })) << ViewText(w);
  EXPECT_EQ(Text(w.edata[1]), "12,5");
  QTest::mouseClick(w.btPoveziCom, Qt::LeftButton);
  EXPECT_EQ(w.windowTitle().toStdString(), "Prekinjeno Kern (" + scale.SlavePath() + ")");
  EXPECT_EQ(w.lstatus->text(), "Prekinjeno");
  EXPECT_EQ(w.lstatus->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(Text(w.btPoveziCom), "Odpri");
  EXPECT_FALSE(w.SerialConnection().Connected());
}

// The RS232 box keeps its text and says on a second line why the port
// would not open, with the system's reason; the log line says the same.
TEST_F(WindowTest, SerialPortThatCannotBeOpenedGivesTheRs232BoxWithTheReason) {
  std::filesystem::create_directory(folder_ / "mapa");
  quorin::test::WriteWholeFile(folder_ / "datoteka", "");
  struct Case {
    std::string port;
    std::string reason;  // the system's reason at the end of the second line
  };
  // Each port fails in its own way: a missing path and a folder cannot be opened, while a plain
  // file opens but refuses terminal settings. Taking the expected text from strerror avoids fixing
  // the system's wording here.
  const Case cases[] = {
      {"/dev/quorin-missing", std::strerror(ENOENT)},
      {(folder_ / "mapa").string(), std::strerror(EISDIR)},
      {(folder_ / "datoteka").string(), std::strerror(ENOTTY)},  // not a terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Close();  // the closing save of the last round first
    // Emptied each round so that the last message and the count of exactly one log line below
    // belong to this port alone.
    messages_.clear();
    log_.Clear();
    WriteIni("[Povezava]\r\ncomname=" + c.port + "\r\n[Nastavitve]\r\nPisiLog=1\r\n");
    Tfedit& w = Open();
    QTest::mouseClick(w.btPoveziCom, Qt::LeftButton);
    ASSERT_FALSE(messages_.empty());
    EXPECT_EQ(messages_.back().caption, "RS232 Napaka");
    const std::string lead = "Napaka pri odpiranju serijske povezave. (" + c.port + ")\n";
    const std::string& text = messages_.back().text;
    EXPECT_TRUE(text.starts_with(lead)) << text;
    EXPECT_TRUE(text.ends_with(": " + c.reason)) << text;
    EXPECT_EQ(messages_.back().icon, MessageIcon::Error);
    EXPECT_EQ(log_.CountStartingWith("Napaka Avtomatsko odpri com: " + c.port + " - "), 1u)
        << log_.Texts().size();
    EXPECT_EQ(Text(w.btPoveziCom), "Odpri");
    // A failed opening leaves the title as it was, with neither "Povezan" nor "Prekinjeno" in it.
    EXPECT_EQ(w.windowTitle(), "ini editor");
  }
}

// Closes while nit01 may be blocked handing a line to the window thread. That same thread is busy
// inside close, so a close that merely waited for nit01 would leave the two waiting for each
// other.
TEST_F(WindowTest, ClosingWithBothLinksUpEndsEverythingAtOnce) {
  for (int round = 0; round < 3; ++round) {
    quorin::test::ScaleSim tcp({"--line", "[{n};kg]", "--interval-ms", "5"});
    quorin::test::PseudoTerminal serial;
    WriteIni("[Povezava]\r\nip=127.0.0.1\r\nport=" + std::to_string(tcp.Port()) + "\r\ncomname=" +
             serial.SlavePath() + "\r\n[Shranjevanje]\r\ndatoteka=" + (folder_ / "b.csv").string() +
             "\r\n[Podatek]\r\ntip01=P01Tekst\r\npolje01=A\r\n");
    Tfedit& w = Open();
    QTest::mouseClick(w.btPoveziCom, Qt::LeftButton);
    QTest::mouseClick(w.btIpPovezi, Qt::LeftButton);
    ASSERT_TRUE(w.SerialConnection().Connected());
    ASSERT_TRUE(w.TcpLive().TcpLinkOn());
    serial.Send("[7;kg]");
    // let lines pile up: nit01 waits for the window thread with one
    PumpUntil([&] { return w.sg->model()->rowCount() >= 2; });
    // Unlike qWait, qSleep handles no events, so lines collect unread. The rounds sleep 0, 30 and
    // 60 ms; at one line every 5 ms that is roughly none, 6 and 12 lines, which varies the moment
    // at which close strikes.
    QTest::qSleep(30 * round);
    // Both pointers are used after close but before the window is destroyed at the end of the
    // round.
    ThreadComponent* nit01 = w.TcpLive().Nit01();
    ThreadComponent* nit02 = w.TcpLive().Nit02();
    QElapsedTimer timer;
    timer.start();
    w.close();
    EXPECT_LT(timer.elapsed(), 1000) << "round " << round;
    EXPECT_FALSE(nit01->Active());
    EXPECT_FALSE(nit02->Active());
    EXPECT_FALSE(w.TcpLive().Nit03().Active());
    EXPECT_FALSE(w.TCPClient().Connected());
    EXPECT_FALSE(w.SerialReader().IsOpen());
    EXPECT_NE(ReadIni().find("[Forma]"), std::string::npos);  // saved first
    // Destroys the window while this round's scales still exist, and before the next round writes
    // its ini.
    window_.reset();
  }
}

}  // namespace
}  // namespace quorin::editor::test
