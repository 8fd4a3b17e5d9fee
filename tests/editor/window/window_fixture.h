// The window tests' fixture: a fresh working folder (vaga.ini and
// poljubno.txt live there), a recorded log, a fixed clock, message boxes and
// the save dialog answered by the test, and the real Tfedit built and
// started the way main does it.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qt/tfedit.h"
#include "qt/value_box.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin::editor::test {

struct ShownMessage {
  std::string caption;
  std::string text;
  MessageIcon icon;
};

class WindowTest : public testing::Test {
 protected:
  WindowTest() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.Path());
  }
  ~WindowTest() override {
    Close();
    std::filesystem::current_path(previous_);
  }

  std::filesystem::path Ini() const { return folder_ / "vaga.ini"; }
  void WriteIni(const std::string& text) { quorin::test::WriteWholeFile(Ini(), text); }
  std::string ReadIni() const { return quorin::test::ReadWholeFile(Ini()); }

  // Starts the window as main does (port list, load, automatic connect) and
  // shows it.
  Tfedit& Open() {
    window_ = std::make_unique<Tfedit>(Tfedit::Deps{quorin::test::NativeFiles(), log_, clock_,
                                                    [this] { return ports_; }, tcpTimings_,
                                                    reachability_});
    window_->messageBoxHook = [this](const std::string& caption, const std::string& text,
                                     MessageIcon icon) {
      messages_.push_back({caption, text, icon});
    };
    window_->FormCreate();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }

  // Closes the window the way the operator does, and ends it.
  void Close() {
    if (window_) {
      window_->close();
      window_.reset();
    }
  }

  Tfedit& Reopen() {
    Close();
    return Open();
  }

  template <typename T>
  T* Find(const char* name) const {
    T* found = window_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // Replaces a line edit's text by typing, as the operator does.
  static void Type(QWidget* box, const QString& text) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
  }

  static std::string Text(QLineEdit* box) { return box->text().toStdString(); }
  static std::string Text(QComboBox* box) { return box->currentText().toStdString(); }
  static std::string Text(QAbstractButton* button) { return button->text().toStdString(); }

  quorin::test::TestFolder folder_;
  std::filesystem::path previous_;
  quorin::test::CapturedLog log_;
  FixedClock clock_{LocalDateTime{2024, 3, 5, 14, 7, 9, 0}};
  std::vector<std::string> ports_{"/dev/ttyS3", "/dev/ttyS1"};
  std::vector<ShownMessage> messages_;
  TcpPanelTimings tcpTimings_{};
  ReachabilityCheck* reachability_ = nullptr;  // null: PingScale
  std::unique_ptr<Tfedit> window_;
};

// A vaga.ini with every key, a hand-written SQL section, a Cilj key and
// fields 7 to 10.
inline const std::string kFullIni =
    "; comment kept\r\n"
    "[Vaga]\r\ntip=Kern\r\n\r\n"
    "[Povezava]\r\nip=127.0.0.1\r\nport=4001\r\ncomname=/dev/ttyUSB7\r\nbaudrate=19200\r\n"
    "databits=7\r\nflowcontrol=Hardware\r\nparity=Even\r\nstopbits=2\r\nodgovor=OK\r\n\r\n"
    "[Cilj]\r\ntip=MySQL 5.6\r\n\r\n"
    "[Shranjevanje]\r\ndatoteka=/data/tehtanja.ods\r\n\r\n"
    "[SQL]\r\nhost=db.local\r\nport=3306\r\nbaza=q\r\ntabela=t\r\nuser=u\r\npass=secret\r\n"
    "limit=10\r\n\r\n"
    "[Podatek]\r\ntip01=Datum\r\npolje01=Datum\r\ntip02=Ura\r\npolje02=Ura\r\n"
    "tip03=P01Stevilo\r\npolje03=Teza\r\ntip04=P02Tekst\r\npolje04=\r\ntip05=<brez>\r\n"
    "polje05=\r\ntip06=Poljubno\r\npolje06=Tehtnica\r\ndata06=Tehtnica 1\r\n"
    "tip07=Poljubno\r\npolje07=Sedem\r\ndata07=sedmi\r\ntip08=Ura\r\npolje08=U8\r\n"
    "tip09=\r\npolje09=\r\ntip10=P10Tekst\r\npolje10=Deset\r\n\r\n"
    "[Nastavitve]\r\nPisiLog=1\r\nskrij_com_nastavitve=0\r\navtomatsko_povezi_com=0\r\n\r\n"
    "[Forma]\r\nleft=30\r\ntop=40\r\nheight=620\r\nwidth=1150\r\nstate=0\r\n";

}  // namespace quorin::editor::test
