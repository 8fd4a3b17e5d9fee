#include "quorin/serial_link.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pseudo_terminal.h"

namespace quorin {
namespace {

using test::PseudoTerminal;

// Every row of the tables, the editor's extra speeds, and texts that must not
// match (letter case, blanks, the editor's "Space " with its trailing blank).
TEST(SerialMappingTest, TextsMapExactlyOrNotAtAll) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> baud;
    std::optional<int> dataBits;
    std::optional<FlowControl> flow;
    std::optional<Parity> parity;
    std::optional<StopBits> stopBits;
  };
  const Case cases[] = {
      {"1200", 1200, {}, {}, {}, {}},
      {"2400", 2400, {}, {}, {}, {}},
      {"4800", 4800, {}, {}, {}, {}},
      {"9600", 9600, {}, {}, {}, {}},
      {"14400", 14400, {}, {}, {}, {}},
      {"19200", 19200, {}, {}, {}, {}},
      {"38400", 38400, {}, {}, {}, {}},
      {"56000", 56000, {}, {}, {}, {}},
      {"57600", 57600, {}, {}, {}, {}},
      {"115200", 115200, {}, {}, {}, {}},
      {"9601", {}, {}, {}, {}, {}},
      {"110", {}, {}, {}, {}, {}},
      {" 9600", {}, {}, {}, {}, {}},
      {"5", {}, 5, {}, {}, {}},
      {"6", {}, 6, {}, {}, {}},
      {"7", {}, 7, {}, {}, {}},
      {"8", {}, 8, {}, {}, {}},
      {"9", {}, {}, {}, {}, {}},
      {"1", {}, {}, {}, {}, StopBits::One},
      {"1,5", {}, {}, {}, {}, StopBits::OnePointFive},
      {"1.5", {}, {}, {}, {}, {}},
      {"2", {}, {}, {}, {}, StopBits::Two},
      {"None", {}, {}, FlowControl::None, Parity::None, {}},
      {"none", {}, {}, {}, {}, {}},
      {"Hardware", {}, {}, FlowControl::Hardware, {}, {}},
      {"XonXoff", {}, {}, FlowControl::Software, {}, {}},
      {"Xonxoff", {}, {}, {}, {}, {}},
      {"Odd", {}, {}, {}, Parity::Odd, {}},
      {"Even", {}, {}, {}, Parity::Even, {}},
      {"Mark", {}, {}, {}, Parity::Mark, {}},
      {"Space", {}, {}, {}, Parity::Space, {}},
      {"Space ", {}, {}, {}, {}, {}},
      {"", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + std::string(c.text) + "\"");
    EXPECT_EQ(MapBaudRate(c.text), c.baud);
    EXPECT_EQ(MapDataBits(c.text), c.dataBits);
    EXPECT_EQ(MapFlowControl(c.text), c.flow);
    EXPECT_EQ(MapParity(c.text), c.parity);
    EXPECT_EQ(MapStopBits(c.text), c.stopBits);
  }
}

TEST(SerialPortTest, NewPortIsClosedWithTheDefaults) {
  SerialPort port;
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.LineMode());
  const SerialParameters& p = port.Parameters();
  EXPECT_EQ(p.device, "COM1");
  EXPECT_EQ(p.baudRate, 110u);
  EXPECT_EQ(p.dataBits, 8);
  EXPECT_EQ(p.parity, Parity::None);
  EXPECT_EQ(p.stopBits, StopBits::One);
  EXPECT_EQ(p.flowControl, FlowControl::None);
  EXPECT_THROW(port.Read(), SerialPortError);
  EXPECT_FALSE(port.Write("x"));
  port.Close();  // closing a closed port is allowed
}

// What the terminal behind the port is set to, read from the master side
// (which shows the slave's settings) by the C library, not by the port.
struct Applied {
  unsigned speed;
  tcflag_t cflag;
  tcflag_t iflag;
};
Applied ReadBack(const PseudoTerminal& pty) {
  termios t{};
  EXPECT_EQ(::tcgetattr(pty.MasterFd(), &t), 0);
  return {test::TerminalSpeed(pty.MasterFd()), t.c_cflag, t.c_iflag};
}

// A pseudo-terminal keeps what a terminal is set to, except that the kernel
// holds it at 8 data bits and clears PARENB; PARODD, CMSPAR and the input
// parity check (INPCK) still show which parity was asked for.
TEST(SerialPortTest, OpenAppliesEveryParameter) {
  struct Case {
    const char* name;
    SerialParameters p;
    tcflag_t parityBits;  // of PARODD | CMSPAR
    bool parityChecked;   // INPCK
    bool twoStop;
    bool rtscts;
    bool xonxoff;
  };
  const Case cases[] = {
      {"defaults",
       {"", 110, 8, Parity::None, StopBits::One, FlowControl::None},
       0,
       false,
       false,
       false,
       false},
      {"even, 2 stop, hardware",
       {"", 9600, 8, Parity::Even, StopBits::Two, FlowControl::Hardware},
       0,
       true,
       true,
       true,
       false},
      {"odd, software",
       {"", 19200, 8, Parity::Odd, StopBits::One, FlowControl::Software},
       PARODD,
       true,
       false,
       false,
       true},
      {"mark",
       {"", 57600, 8, Parity::Mark, StopBits::One, FlowControl::None},
       PARODD | CMSPAR,
       true,
       false,
       false,
       false},
      {"space",
       {"", 115200, 8, Parity::Space, StopBits::One, FlowControl::None},
       CMSPAR,
       true,
       false,
       false,
       false},
      {"14400 has no B constant",
       {"", 14400, 8, Parity::None, StopBits::One, FlowControl::None},
       0,
       false,
       false,
       false,
       false},
      {"56000 has no B constant",
       {"", 56000, 8, Parity::None, StopBits::One, FlowControl::None},
       0,
       false,
       false,
       false,
       false},
      {"1.5 stop bits keep one",
       {"", 4800, 8, Parity::None, StopBits::OnePointFive, FlowControl::None},
       0,
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty;
    SerialPort port;
    port.SetDevice(pty.SlavePath());
    port.SetBaudRate(c.p.baudRate);
    port.SetDataBits(c.p.dataBits);
    port.SetParity(c.p.parity);
    port.SetStopBits(c.p.stopBits);
    port.SetFlowControl(c.p.flowControl);
    ASSERT_NO_THROW(port.Open());
    EXPECT_TRUE(port.IsOpen());
    const Applied applied = ReadBack(pty);
    EXPECT_EQ(applied.speed, c.p.baudRate);
    EXPECT_EQ(applied.cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(applied.cflag & (PARODD | CMSPAR), c.parityBits);
    EXPECT_EQ((applied.iflag & INPCK) != 0, c.parityChecked);
    EXPECT_EQ((applied.cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((applied.cflag & CRTSCTS) != 0, c.rtscts);
    EXPECT_EQ((applied.iflag & IXON) != 0, c.xonxoff);
  }
  EXPECT_FALSE(StopBitsAvailable(StopBits::OnePointFive));
  EXPECT_TRUE(StopBitsAvailable(StopBits::Two));
}

// A pty cannot carry 7 data bits: a device that refuses a parameter fails the
// open with the setting named, rather than running with the wrong framing.
TEST(SerialPortTest, RefusedParameterFailsTheOpen) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.SetDataBits(7);
  try {
    port.Open();
    FAIL() << "a pty took 7 data bits";
  } catch (const SerialPortError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("velikosti znaka"), std::string::npos) << text;
    EXPECT_NE(text.find(pty.SlavePath()), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid argument"), std::string::npos) << text;
  }
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPortTest, SettingsTakeEffectAtTheNextOpen) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.SetBaudRate(9600);
  port.Open();
  port.SetBaudRate(19200);
  EXPECT_EQ(ReadBack(pty).speed, 9600u);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Open();
  EXPECT_EQ(ReadBack(pty).speed, 19200u);
}

TEST(SerialPortTest, OpenFailureNamesTheDeviceAndTheSystemsReason) {
  SerialPort port;
  port.SetDevice("/dev/quorin-no-such-port");
  try {
    port.Open();
    FAIL() << "opened a port that does not exist";
  } catch (const SerialPortError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("/dev/quorin-no-such-port"), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  }
  EXPECT_FALSE(port.IsOpen());
}

// Reads until `want` is not empty or a second has passed (the pty hands bytes
// over almost at once, but not by contract).
SerialRead ReadSoon(SerialPort& port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  SerialRead read = port.Read();
  while (read.text.empty() && !read.deviceLost && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    read = port.Read();
  }
  return read;
}

TEST(SerialPortTest, LineModeReturnsOneLineAtATimeAndNeverWaits) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.SetLineMode(true);
  port.Open();
  EXPECT_EQ(port.Read().text, "");  // nothing there: returns at once

  pty.Send("12.5 kg\r\nST,+1.0\rX\nlast");
  EXPECT_EQ(ReadSoon(port).text, "12.5 kg");
  EXPECT_EQ(port.Read().text, "");  // the rest has no CR LF yet
  pty.Send("\r\n");
  EXPECT_EQ(ReadSoon(port).text, "ST,+1.0\rX\nlast");
  EXPECT_EQ(port.Read().text, "");
}

TEST(SerialPortTest, LineModeOffReturnsEverythingReceived) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.Open();
  pty.Send("a\r\nb");
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (got.size() < 4 && std::chrono::steady_clock::now() < until) {
    got += port.Read().text;
  }
  EXPECT_EQ(got, "a\r\nb");
}

TEST(SerialPortTest, WriteSendsTheBytesAsTheyAre) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.Open();
  EXPECT_TRUE(port.Write("ACK"));
  EXPECT_TRUE(port.Write(std::string("\r\n\0x", 4)));
  EXPECT_EQ(pty.Receive(), std::string("ACK\r\n\0x", 7));
}

TEST(SerialPortTest, HangUpIsReportedAfterTheLinesAlreadyReceived) {
  PseudoTerminal pty;
  SerialPort port;
  port.SetDevice(pty.SlavePath());
  port.SetLineMode(true);
  port.Open();
  pty.Send("one\r\ntwo\r\nthree\r\n");
  ASSERT_EQ(ReadSoon(port).text, "one");
  pty.CloseMaster();

  const SerialRead second = port.Read();
  EXPECT_EQ(second.text, "two");
  EXPECT_FALSE(second.deviceLost);
  const SerialRead third = port.Read();
  EXPECT_EQ(third.text, "three");
  EXPECT_TRUE(third.deviceLost);
  EXPECT_NE(third.lossText.find(pty.SlavePath()), std::string::npos) << third.lossText;
  EXPECT_TRUE(port.IsOpen());  // the owner decides when to close
  EXPECT_FALSE(port.Write("ACK"));
  port.Close();
  EXPECT_THROW(port.Read(), SerialPortError);
}

// The status reports in order: a failed open reports nothing; a reply the
// scale holds off with XOFF reports the wait, and connected again once the
// scale's XON has let every byte out.
TEST(SerialPortTest, StatusReportsConnectedWaitAndClosed) {
  PseudoTerminal pty;
  SerialPort port;
  std::vector<std::string> reports;
  const std::string kXon = "\x11";
  port.SetStatusHandler([&](SerialStatus status, std::string_view device) {
    reports.push_back((status == SerialStatus::Connected ? "connected "
                       : status == SerialStatus::Closed  ? "closed "
                                                         : "wait ") +
                      std::string(device));
    if (status == SerialStatus::Wait) {
      pty.Send(kXon);  // the scale is ready again while the write waits
    }
  });

  port.SetDevice("/dev/quorin-no-such-port");
  EXPECT_THROW(port.Open(), SerialPortError);
  port.Close();
  EXPECT_TRUE(reports.empty());

  port.SetDevice(pty.SlavePath());
  port.SetFlowControl(FlowControl::Software);
  port.Open();
  // XOFF, then a byte: once the byte can be read, the line discipline has
  // taken the XOFF before it and holds the port's output.
  pty.Send("\x13x");
  ASSERT_EQ(ReadSoon(port).text, "x");
  EXPECT_TRUE(port.Write("ACK"));
  EXPECT_EQ(pty.Receive(), "ACK");
  EXPECT_TRUE(port.Write("ACK"));  // a write that need not wait reports nothing
  EXPECT_EQ(pty.Receive(), "ACK");
  port.Close();
  port.Close();  // closing a closed port reports nothing
  const std::string device = pty.SlavePath();
  EXPECT_EQ(reports, (std::vector<std::string>{"connected " + device, "wait " + device,
                                               "connected " + device, "closed " + device}));
}

}  // namespace
}  // namespace quorin
