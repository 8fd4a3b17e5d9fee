// The service's serial link against a pseudo-terminal playing the scale.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <asio/post.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_unit1.h"
#include "support/captured_log.h"
#include "support/pseudo_terminal.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::PseudoTerminal;
using test::TestFolder;
using test::VagaIni;
using Lines = std::vector<std::string>;
using Keys = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// A complete 9600 8N1 link to `device` with `povezava` set over it, and the
// log switch on.
VagaIni SerialIni(const std::string& device, const Keys& povezava = {}) {
  VagaIni ini;
  ini.LogOn().SerialLink(device);
  for (const auto& [key, value] : povezava) {
    ini.Set("Povezava", key, value);
  }
  return ini;
}

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The link's own line for a message and the decoder's first line for it: a
// message handed on shows as this pair, with the text exactly as passed.
Lines HandedOn(std::initializer_list<std::string> messages) {
  Lines lines;
  for (const std::string& m : messages) {
    lines.push_back("RS232: " + m);
    lines.push_back("Pretvarjam: " + m);
  }
  return lines;
}
Lines LinkLines(const Lines& lines) {
  Lines picked;
  for (const std::string& line : lines) {
    if (line.rfind("RS232: ", 0) == 0 || line.rfind("Pretvarjam: ", 0) == 0) {
      picked.push_back(line);
    }
  }
  return picked;
}

class SerialServiceTest : public ::testing::Test {
 protected:
  // The link to the pty with `povezava` over it. The target stores nothing:
  // these tests look at what the link hands on.
  void WriteIni(const Keys& povezava, bool logOn = true) {
    SerialIni(scale_.SlavePath(), povezava)
        .LogOn(logOn)
        .Set("Vaga", "tip", "Kern")
        .Set("Cilj", "tip", "nikamor")
        .WriteTo(folder_ / "vaga.ini");
  }
  void Start(const Keys& povezava = {}, bool logOn = true) {
    WriteIni(povezava, logOn);
    daemon_ = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_);
    daemon_->DataModuleStart();
    started_ = log_.Size();
  }
  // Lines logged since the start handler returned.
  Lines SinceStart() const { return log_.From(started_); }

  // Ticks as tserial would until a new line is logged or a second has
  // passed; returns the lines that the last tick logged.
  Lines TickUntilLogged() {
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      const std::size_t before = log_.Size();
      daemon_->tserialTimer();
      if (log_.Size() > before || std::chrono::steady_clock::now() >= until) {
        return log_.From(before);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // `n` ticks 10 ms apart; returns what they logged.
  Lines Ticks(int n) {
    const std::size_t before = log_.Size();
    for (int i = 0; i < n; ++i) {
      daemon_->tserialTimer();
      std::this_thread::sleep_for(10ms);
    }
    return log_.From(before);
  }

  TestFolder folder_;
  PseudoTerminal scale_;
  FixedClock clock_{LocalDateTime{2024, 3, 7, 14, 5, 9, 0}};
  test::CapturedLog log_;
  std::unique_ptr<TDaemon1> daemon_;
  std::size_t started_ = 0;
};

// What each settings text does to the opening: its log line, and the port
// parameter as the pty shows it.
TEST_F(SerialServiceTest, SettingsTextsGiveTheirLogLinesAndParameters) {
  struct Case {
    const char* name;
    Keys povezava;
    Lines expectedLines;  // the lines between "RS232 izbran: " and " odprt"
    unsigned speed;
    bool twoStop;
  };
  const Case cases[] = {
      {"complete",
       {{"baudrate", "14400"}, {"stopbits", "2"}},
       {"RS232 BaudRate: 14400", "RS232 DataBits: 8", "RS232 FlowControl: None",
        "RS232 Parity: None", "RS232 StopBits: 2"},
       14400,
       true},
      {"unknown speed passed over",
       {{"baudrate", "9601"}},
       {"RS232 DataBits: 8", "RS232 FlowControl: None", "RS232 Parity: None", "RS232 StopBits: 1"},
       110,
       false},
      {"editor's 57600",
       {{"baudrate", "57600"}},
       {"RS232 BaudRate: 57600", "RS232 DataBits: 8", "RS232 FlowControl: None",
        "RS232 Parity: None", "RS232 StopBits: 1"},
       57600,
       false},
      {"lower-case parity not matched",
       {{"parity", "none"}, {"flowcontrol", "Hardware"}},
       {"RS232 BaudRate: 9600", "RS232 DataBits: 8", "RS232 FlowControl: Hardware",
        "RS232 StopBits: 1"},
       9600,
       false},
      {"1,5 stop bits",
       {{"stopbits", "1,5"}},
       {"RS232 BaudRate: 9600", "RS232 DataBits: 8", "RS232 FlowControl: None",
        "RS232 Parity: None", "RS232 StopBits: 1,5", "RS232 StopBits: 1,5 ni na voljo, ostane 1"},
       9600,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal scale;
    TestFolder folder;
    test::CapturedLog log;
    SerialIni(scale.SlavePath(), c.povezava).WriteTo(folder / "vaga.ini");
    TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock_);
    daemon.DataModuleStart();
    ASSERT_TRUE(daemon.SerialPortOpen());

    Lines expected = {"RS232 izbran: " + scale.SlavePath()};
    expected.insert(expected.end(), c.expectedLines.begin(), c.expectedLines.end());
    expected.push_back(scale.SlavePath() + " odprt");  // from the opening
    expected.push_back(scale.SlavePath() + " odprt");  // from the start handler
    const Lines all = log.Texts();
    const auto first = std::find(all.begin(), all.end(), expected.front());
    ASSERT_NE(first, all.end());
    EXPECT_EQ(Lines(first, all.end()), expected);

    termios t{};
    ASSERT_EQ(::tcgetattr(scale.MasterFd(), &t), 0);
    EXPECT_EQ(test::TerminalSpeed(scale.MasterFd()), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
  }
}

TEST_F(SerialServiceTest, PortThatDoesNotExistLogsTwoLinesAndPausesASecond) {
  for (const bool logOn : {true, false}) {
    SCOPED_TRACE(logOn ? "log switch on" : "log switch off");
    test::CapturedLog log;
    VagaIni()
        .LogOn(logOn)
        .Set("Povezava", "comname", "/dev/quorin-no-such-port")
        .WriteTo(folder_ / "vaga.ini");
    TDaemon1 daemon(test::NativeFiles(), folder_.Path(), log, clock_);
    const auto began = std::chrono::steady_clock::now();
    daemon.DataModuleStart();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1000ms);
    EXPECT_FALSE(daemon.SerialPortOpen());
    EXPECT_NE(daemon.LastActivity().time_since_epoch().count(), 0);  // set before the opening

    const Lines all = log.Texts();
    const auto failed = std::find(all.begin(), all.end(), "Napaka pri odpiranju COMa, 1s pavze");
    if (!logOn) {
      EXPECT_EQ(failed, all.end());
      EXPECT_EQ(all.size(), 4u);  // the start lines written regardless
      continue;
    }
    ASSERT_NE(failed, all.end());
    ASSERT_EQ(all.end() - failed, 2);  // the reason follows and nothing else
    EXPECT_NE(failed[1].find("/dev/quorin-no-such-port"), std::string::npos) << failed[1];
    EXPECT_NE(failed[1].find("No such file or directory"), std::string::npos) << failed[1];
    EXPECT_FALSE(Contains(all, "/dev/quorin-no-such-port odprt"));
  }
}

// Opening again without verbose logging (as the supervision does) logs only
// the opening itself, replaces the port and goes on reading.
TEST_F(SerialServiceTest, QuietReopenLogsOnlyTheOpening) {
  Start();
  ASSERT_TRUE(daemon_->OpenSerialLink(false));
  EXPECT_EQ(SinceStart(), Lines{scale_.SlavePath() + " odprt"});
  scale_.Send("4;kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"4;kg"}));
}

TEST_F(SerialServiceTest, LineInTwoPartsIsHandedOnOnceWhole) {
  Start();
  scale_.Send("12.5 ");
  EXPECT_EQ(Ticks(5), Lines{});
  scale_.Send("kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"12.5 kg"}));
  EXPECT_EQ(Ticks(3), Lines{});
}

// A scale that sends without pause outruns one line per tick: every whole
// line waiting is taken in one tick; an unfinished one waits for its CR LF.
TEST_F(SerialServiceTest, EveryWholeLineWaitingIsHandedOnInOneTick) {
  Start({{"odgovor", "ACK"}});
  scale_.Send("ST,GS,+12.5kg\r\nST,GS,+13.0kg\r\n \r\nST,GS,+14.0kg\r\nST,GS,+1");
  std::this_thread::sleep_for(50ms);  // all of it has reached the port
  EXPECT_EQ(LinkLines(TickUntilLogged()),
            HandedOn({"ST,GS,+12.5kg", "ST,GS,+13.0kg", "ST,GS,+14.0kg"}));
  EXPECT_EQ(scale_.Receive(), "ACKACKACK");
  EXPECT_EQ(Ticks(2), Lines{});
  scale_.Send("5.0kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"ST,GS,+15.0kg"}));
}

// The weighings of a tick are answered only after their records are in the
// queue (one flush for the tick); a weighing the queue refuses is not
// answered, so the scale may send it again.
TEST_F(SerialServiceTest, ATicksWeighingsAreAnsweredOnlyOnceTheirRecordsAreQueued) {
  const auto workbook = folder_ / "tehtanja.csv";
  SerialIni(scale_.SlavePath(), {{"odgovor", "ACK"}})
      .LogOn()
      .Set("Vaga", "tip", "")
      .Set("Cilj", "tip", "datoteka")
      .Set("Shranjevanje", "datoteka", workbook.string())
      .Set("Podatek", "tip01", "P01Tekst")
      .Set("Podatek", "polje01", "teza")
      .WriteTo(folder_ / "vaga.ini");
  std::vector<int> answeredAtDecode;
  log_.OnEntry([&](std::string_view text) {
    if (text.starts_with("Vrednosti: ")) {
      pollfd waitFor{scale_.MasterFd(), POLLIN, 0};
      answeredAtDecode.push_back(::poll(&waitFor, 1, 50));
    }
  });
  daemon_ = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_);
  daemon_->DataModuleStart();
  ASSERT_TRUE(daemon_->SerialPortOpen());
  scale_.Send("1;kg\r\n2;kg\r\nnic\r\n");
  std::this_thread::sleep_for(50ms);
  TickUntilLogged();
  EXPECT_EQ(answeredAtDecode, (std::vector<int>{0, 0}));
  // Both records went into the queue before the answers (their entries stay
  // in the file until it is written again).
  const std::string queued = test::ReadWholeFile(folder_ / "vrsta" / "vrsta.dat");
  EXPECT_NE(queued.find("'1'"), std::string::npos);
  EXPECT_NE(queued.find("'2'"), std::string::npos);
  EXPECT_EQ(scale_.Receive(), "ACKACKACK");  // the line that is no weighing too
}

TEST_F(SerialServiceTest, ReplyFollowsEveryNonBlankLineAndBlankLinesGiveNothing) {
  Start({{"odgovor", "ACK"}});
  scale_.Send("1;kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"1;kg"}));
  EXPECT_EQ(scale_.Receive(), "ACK");

  // The blank line is taken in the tick before "2;kg" and leaves no trace.
  scale_.Send(" \t  \r\n2;kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"2;kg"}));
  EXPECT_EQ(scale_.Receive(), "ACK");
  EXPECT_EQ(LinkLines(SinceStart()), HandedOn({"1;kg", "2;kg"}));

  // The line goes on as read: inner and outer blanks and a lone CR stay.
  scale_.Send(" 3 ;\rkg \r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({" 3 ;\rkg "}));
  EXPECT_EQ(scale_.Receive(), "ACK");
}

TEST_F(SerialServiceTest, WithoutReplyNothingIsWrittenToTheScale) {
  Start();
  scale_.Send("1;kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"1;kg"}));
  EXPECT_EQ(scale_.Receive(), "");
}

TEST_F(SerialServiceTest, EveryTickWithAnOpenPortRefreshesLastActivity) {
  Start();
  auto previous = daemon_->LastActivity();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(2ms);
    daemon_->tserialTimer();  // no data: still a heartbeat
    EXPECT_GT(daemon_->LastActivity(), previous);
    previous = daemon_->LastActivity();
  }
}

TEST_F(SerialServiceTest, LostDeviceIsLoggedOnceClosedAndNoLongerBeats) {
  Start({{"odgovor", "ACK"}});
  scale_.Send("9;kg\r\n");
  EXPECT_EQ(LinkLines(TickUntilLogged()), HandedOn({"9;kg"}));
  scale_.CloseMaster();

  const Lines lost = TickUntilLogged();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], "Serial.ReadData napaka");
  EXPECT_NE(lost[1].find(scale_.SlavePath()), std::string::npos) << lost[1];
  EXPECT_FALSE(daemon_->SerialPortOpen());

  const auto heartbeat = daemon_->LastActivity();
  EXPECT_EQ(Ticks(5), Lines{});
  EXPECT_EQ(daemon_->LastActivity(), heartbeat);
}

TEST_F(SerialServiceTest, BytesWithoutCrLfAreBoundedAndTheDropIsLogged) {
  Start();
  const std::size_t flood = 70000;
  std::thread scale([&] {
    // The pty holds only a few KiB: this blocks while the ticks drain it.
    scale_.Send(std::string(flood, 'x') + "\r\nafter\r\n");
  });
  std::size_t dropped = 0;
  Lines handedOn;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!Contains(handedOn, "RS232: after") && std::chrono::steady_clock::now() < until) {
    const std::size_t before = log_.Size();
    daemon_->tserialTimer();
    for (const std::string& line : log_.From(before)) {
      const std::string mark = "RS232 brez CR LF: zavrženih ";
      if (line.rfind(mark, 0) == 0) {
        EXPECT_NE(line.find(" najstarejših bajtov"), std::string::npos) << line;
        dropped += std::stoul(line.substr(mark.size()));
      } else if (line.rfind("RS232: ", 0) == 0) {
        handedOn.push_back(line);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  scale.join();
  EXPECT_EQ(dropped, flood - 65536);
  ASSERT_EQ(handedOn.size(), 2u);
  // Compared without printing 64 KiB on a failure.
  EXPECT_EQ(handedOn[0].size(), 7u + 65536u);
  EXPECT_TRUE(handedOn[0] == "RS232: " + std::string(65536, 'x'));
  EXPECT_EQ(handedOn[1], "RS232: after");
}

// The poll as the service runs it: ticks on the service loop, ended by stop.
TEST_F(SerialServiceTest, PollRunsOnTheServiceLoopUntilStop) {
  WriteIni({});
  daemon_ = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_);
  asio::io_context& loop = daemon_->Loop();
  asio::post(loop, [&] { daemon_->DataModuleStart(); });
  loop.run_for(100ms);
  ASSERT_TRUE(daemon_->SerialPortOpen());

  scale_.Send("5;kg\r\n6;kg\r\n");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!Contains(log_.Texts(), "RS232: 6;kg") && std::chrono::steady_clock::now() < until) {
    loop.run_for(20ms);
  }
  EXPECT_EQ(LinkLines(log_.Texts()), HandedOn({"5;kg", "6;kg"}));

  asio::post(loop, [&] { daemon_->DataModuleStop(); });
  loop.run_for(50ms);
  scale_.Send("7;kg\r\n");
  loop.run_for(300ms);
  EXPECT_FALSE(Contains(log_.Texts(), "RS232: 7;kg"));
  EXPECT_EQ(log_.Texts().back(), "Stop");
  EXPECT_TRUE(daemon_->SerialPortOpen());  // stop leaves the port open
}

// Lines read from the scale end up as rows of the ";" text workbook, read
// back by Python's csv module.
TEST_F(SerialServiceTest, DecodedLinesLandInTheWorkbook) {
  const auto workbook = folder_ / "tehtanja.csv";
  SerialIni(scale_.SlavePath(), {{"odgovor", "ACK"}})
      .Set("Vaga", "tip", "")
      .Set("Cilj", "tip", "datoteka")
      .Set("Shranjevanje", "datoteka", workbook.string())
      .Set("Podatek", "tip01", "Datum in ura")
      .Set("Podatek", "polje01", "datum")
      .Set("Podatek", "tip02", "P01Stevilo")
      .Set("Podatek", "polje02", "teza")
      .Set("Podatek", "tip03", "P02Tekst")
      .Set("Podatek", "polje03", "enota")
      .WriteTo(folder_ / "vaga.ini");
  daemon_ = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_);
  daemon_->DataModuleStart();
  ASSERT_TRUE(daemon_->SerialPortOpen());

  scale_.Send("12.5;kg\r\n   \r\n0013,75;t\r\n");
  const auto until = std::chrono::steady_clock::now() + 20s;
  const auto stored = [&] {
    const Lines all = log_.Texts();
    return std::count(all.begin(), all.end(), "Shranjeno: " + workbook.string());
  };
  while (stored() < 2 && std::chrono::steady_clock::now() < until) {
    daemon_->tserialTimer();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(scale_.Receive(), "ACKACK");

  const Lines rows = test::Dump("csv", workbook);
  EXPECT_EQ(rows, (Lines{"1: datum|teza|enota", "2: 07.03.2024 14:05:09|12,5|kg",
                         "3: 07.03.2024 14:05:09|13,75|t", "crlf-only: True"}))
      << test::Joined(log_.Texts());
}

}  // namespace
}  // namespace quorin
