/*
 * Checks which serial ports are listed from a sysfs tree and in what order. SysfsFixture builds
 * such a tree in a temporary folder, and ListSerialPorts takes that folder as its root in place of
 * the real one. A tty counts as a port when it has a `device` link and, if there is a `type` file,
 * a type other than 0. The last test reads the running system instead.
 */
#include "quorin/port_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using test::TestFolder;
using test::WriteWholeFile;

// A small sysfs: /sys/class/tty/<name> folders, `device` links into
// /sys/devices, and a "type" file where the tty is a serial-core UART.
class SysfsFixture {
 public:
  void AddTty(const std::string& name) { fs::create_directories(Tty(name)); }
  void AddPort(const std::string& name, const std::string& deviceName) {
    // The tty folder has to exist before the `device` link can be created inside it.
    AddTty(name);
    const fs::path device = folder_.Path() / "sys/devices" / deviceName;
    fs::create_directories(device);
    fs::create_directory_symlink(device, Tty(name) / "device");
  }
  void AddUart(const std::string& name, const std::string& deviceName, const char* type) {
    AddPort(name, deviceName);
    WriteWholeFile(Tty(name) / "type", std::string(type) + "\n");
  }
  const fs::path& Root() const { return folder_.Path(); }

  // The listing order of the folder itself, as "/dev/" paths.
  std::vector<std::string> FolderOrderOf(const std::vector<std::string>& wanted) const {
    // Directory iteration has no specified order, so the expected order is read from the same
    // folder rather than written down. A "!" in a sysfs name stands for the "/" of a /dev
    // subfolder: `tts!0` becomes `/dev/tts/0`.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(folder_.Path() / "sys/class/tty")) {
      std::string name = entry.path().filename().string();
      std::replace(name.begin(), name.end(), '!', '/');
      const std::string dev = "/dev/" + name;
      if (std::find(wanted.begin(), wanted.end(), dev) != wanted.end()) {
        order.push_back(dev);
      }
    }
    return order;
  }

 private:
  fs::path Tty(const std::string& name) const { return folder_.Path() / "sys/class/tty" / name; }
  TestFolder folder_;
};

TEST(PortListTest, ListsRealPortsOnly) {
  SysfsFixture sys;
  sys.AddTty("tty0");  // virtual console: no device
  sys.AddTty("ptmx");
  sys.AddTty("console");
  sys.AddPort("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
  sys.AddPort("ttyACM0", "usb1/1-2/1-2:1.0");
  sys.AddUart("ttyS0", "pnp0/00:05", "4");             // a 16550A found by the kernel
  sys.AddUart("ttyS1", "platform/serial8250/0", "0");  // legacy placeholder
  // Blanks around the number must not hide a type of 0, so this entry is left out just as ttyS1
  // is.
  sys.AddUart("ttyS2", "platform/serial8250/1", " 0 ");
  sys.AddUart("ttyAMA0", "platform/fe201000.serial", "83");
  sys.AddPort("tts!0", "isa/tts0");  // a /dev subfolder node

  const std::vector<std::string> ports = ListSerialPorts(sys.Root());
  const std::vector<std::string> real = {"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0",
                                         "/dev/ttyAMA0", "/dev/tts/0"};
  EXPECT_EQ(ports, sys.FolderOrderOf(real));
  // FolderOrderOf silently leaves out a wanted port that the folder lacks, which would shorten
  // both lists alike. The count makes sure that all five are there.
  EXPECT_EQ(ports.size(), real.size());
}

TEST(PortListTest, MissingSourceGivesAnEmptyList) {
  TestFolder empty;
  // Three kinds of nothing give an empty list without an exception: a root without
  // `sys/class/tty`, a root that does not exist, and a tty folder with no entries.
  EXPECT_TRUE(ListSerialPorts(empty.Path()).empty());
  EXPECT_TRUE(ListSerialPorts(empty / "not-there").empty());
  fs::create_directories(empty / "sys/class/tty");
  EXPECT_TRUE(ListSerialPorts(empty.Path()).empty());
}

TEST(PortListTest, RunningSystemListsDevNodes) {
  // The result depends on the machine. With no serial ports the loop body never runs and the test
  // passes.
  for (const std::string& port : ListSerialPorts()) {
    EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
    EXPECT_TRUE(fs::exists(port)) << port;
  }
}

}  // namespace
}  // namespace quorin
