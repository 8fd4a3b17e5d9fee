// The serial group's open/close button over a real serial port: a
// pseudo-terminal plays the scale, a missing device the failure.
#include "core/serial_panel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "quorin/serial_link.h"
#include "support/captured_log.h"
#include "support/pseudo_terminal.h"
#include "view_recorder.h"

namespace quorin::editor {
namespace {

using test::ViewRecorder;

// Records the host calls in `steps` so that tests can check their order, while the port itself is
// really opened and closed. OpenSerialPort() adds no step; its effect is read from port.IsOpen().
class PortHost final : public SerialPanelHost {
 public:
  bool SaveAndLoadSettings() override {
    steps.push_back("save+load");
    return saves;
  }
  bool ApplySerialSettings() override {
    // Recorded before the check, so "apply" appears in the steps even when the empty box makes the
    // call return false.
    steps.push_back("apply");
    if (portBox.empty()) {
      return false;  // the device stays as it was
    }
    port.SetDevice(portBox);
    return true;
  }
  void OpenSerialPort() override { port.Open(); }
  void CloseSerialPort() override {
    steps.push_back("close");
    port.Close();
  }
  void DisableWatchdog() override { steps.push_back("watchdog off"); }
  void PreparePreviewGrid() override { steps.push_back("grid"); }
  std::string PortBoxText() const override { return portBox; }
  std::string ScaleTypeBoxText() const override { return scaleType; }
  bool PicturesShown() const override { return pictures; }

  SerialPort port;
  std::string portBox;
  std::string scaleType = "Kern";
  bool pictures = false;
  // Set to false to play a failed save, after which the panel must go no further.
  bool saves = true;
  std::vector<std::string> steps;
};

struct Panel {
  ViewRecorder view;
  PortHost host;
  Settings settings;
  quorin::test::CapturedLog log;
  // Declared last because it is built from the members above; in an earlier place it would be
  // given objects that are not constructed yet.
  SerialPanel panel{view, host, settings, log};
};

TEST(SerialPanel, OpensAndClosesWithCaptionLabelAndButton) {
  quorin::test::PseudoTerminal scale;
  Panel p;
  p.host.portBox = scale.SlavePath();
  p.host.pictures = true;
  p.panel.Click();
  ASSERT_TRUE(p.panel.Connected());
  EXPECT_TRUE(p.host.port.IsOpen());
  EXPECT_EQ(p.view.labels[EditorLabel::SerialStatus], "Povezan");
  EXPECT_EQ(p.view.colours[EditorLabel::SerialStatus], kGreen);
  EXPECT_EQ(p.view.buttons[EditorButton::SerialConnect], "Zapri");
  // The caption joins the status, the scale type box and the port box.
  EXPECT_EQ(p.view.caption, "Povezan Kern (" + scale.SlavePath() + ")");
  EXPECT_EQ(p.host.steps, (std::vector<std::string>{"save+load", "apply", "grid"}));
  EXPECT_EQ(p.view.pictures, std::vector<int>{1});

  // The same button closes: the panel decides by its own state, so the second click must come
  // after a successful first one.
  p.panel.Click();
  EXPECT_FALSE(p.panel.Connected());
  EXPECT_FALSE(p.host.port.IsOpen());
  EXPECT_EQ(p.view.labels[EditorLabel::SerialStatus], "Prekinjeno");
  EXPECT_EQ(p.view.colours[EditorLabel::SerialStatus], kRed);
  EXPECT_EQ(p.view.buttons[EditorButton::SerialConnect], "Odpri");
  EXPECT_EQ(p.view.caption, "Prekinjeno Kern (" + scale.SlavePath() + ")");
  EXPECT_EQ(p.view.pictures, (std::vector<int>{1, 0}));
  // closing saves nothing and loads nothing
  EXPECT_EQ(p.host.steps,
            (std::vector<std::string>{"save+load", "apply", "grid", "close", "watchdog off"}));
}

TEST(SerialPanel, PortThatCannotBeOpenedIsReportedAndNothingChanges) {
  // The message box must appear with the log switch on or off; only the log line depends on the
  // switch.
  for (const bool logOn : {false, true}) {
    Panel p;
    p.settings.logOn = logOn;
    p.host.portBox = "/dev/quorin-no-such-port";
    p.panel.Click();
    EXPECT_FALSE(p.panel.Connected());
    ASSERT_EQ(p.view.messages.size(), 1u);
    EXPECT_EQ(p.view.messages[0].caption, "RS232 Napaka");
    // No such device node exists, so the open fails with ENOENT. strerror supplies the text
    // because its wording depends on the system.
    const std::string reason =
        "Ne morem odpreti /dev/quorin-no-such-port: " + std::string(std::strerror(ENOENT));
    EXPECT_EQ(p.view.messages[0].text,
              "Napaka pri odpiranju serijske povezave. (/dev/quorin-no-such-port)\n" + reason);
    EXPECT_EQ(p.view.messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(p.log.Texts(), logOn ? std::vector<std::string>{"Napaka Avtomatsko odpri com: "
                                                              "/dev/quorin-no-such-port - " +
                                                              reason}
                                   : std::vector<std::string>{});
    // Both maps stay empty, which shows that the failed open did not write even a "disconnected"
    // status.
    EXPECT_TRUE(p.view.labels.empty());
    EXPECT_TRUE(p.view.buttons.empty());
    EXPECT_EQ(p.view.caption, "");
  }
}

// An empty box makes ApplySerialSettings() return false, yet the panel goes on to open the port.
// The caption takes its path from the box and not from the port, hence the empty brackets.
TEST(SerialPanel, EmptyPortBoxStillTriesTheDeviceSetBefore) {
  quorin::test::PseudoTerminal scale;
  Panel p;
  p.host.port.SetDevice(scale.SlavePath());  // as an earlier apply left it
  p.host.portBox = "";
  p.panel.Click();
  EXPECT_TRUE(p.panel.Connected());
  EXPECT_EQ(p.view.caption, "Povezan Kern ()");
}

TEST(SerialPanel, FailedSaveConnectsNothing) {
  quorin::test::PseudoTerminal scale;
  Panel p;
  p.host.portBox = scale.SlavePath();
  p.host.saves = false;
  p.panel.Click();
  EXPECT_FALSE(p.panel.Connected());
  EXPECT_FALSE(p.host.port.IsOpen());
  // "apply" is missing, so the click stopped right after the failed save, although the device
  // could have been opened.
  EXPECT_EQ(p.host.steps, std::vector<std::string>{"save+load"});
}

}  // namespace
}  // namespace quorin::editor
