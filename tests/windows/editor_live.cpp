// The editor's live test driven through its real window, as an operator
// does it: in the working folder's vaga.ini the script has set a TCP scale
// (ip, port) and a serial one (comname); the driver clicks the TCP connect
// button, waits for weighings in the preview grid, clicks it again to
// disconnect, then does the same with the serial connect button, and closes
// the window (which saves vaga.ini). The rows went to the workbook that
// vaga.ini names; the caller reads it back.
//
//   editor_live ROWS PORT   at least ROWS weighings from each scale; PORT is
//                           the serial port, the one the window lists
//
// With an empty scale type the editor decodes messages holding "[" and "]"
// (";12.5;kg;[A1]"). A message box the window would show (the TCP
// disconnect shows one) is printed instead of waiting for an operator.
//
// Exit status 0 when both links delivered, 1 (with the reason on stderr)
// otherwise.
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qt/tfedit.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"

namespace {

int Rows(const quorin::editor::Tfedit& window) {
  return window.sg->model()->rowCount();
}

// Clicks `button`, waits for `rows` more rows in the grid, clicks it again.
bool Deliver(quorin::editor::Tfedit& window, QPushButton* button, int rows, const char* what) {
  const int before = Rows(window);
  QTest::mouseClick(button, Qt::LeftButton);
  const bool delivered = QTest::qWaitFor([&] { return Rows(window) >= before + rows; }, 30000);
  std::printf("%s: %d rows\n", what, Rows(window) - before);
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::qWait(200);
  if (!delivered) {
    std::fprintf(stderr, "editor_live: %s delivered %d rows, not %d\n", what, Rows(window) - before,
                 rows);
  }
  return delivered;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) {
    std::fprintf(stderr, "usage: editor_live ROWS PORT\n");
    return 2;
  }
  const int rows = std::atoi(argv[1]);
  const std::vector<std::string> ports{argv[2]};
  quorin::SystemClock clock;
  const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
  quorin::DailyLog log(*files, quorin::ExecutableFolder() / "log", clock);
  quorin::editor::Tfedit window({*files, log, clock, [&] { return ports; }});
  window.messageBoxHook = [](const std::string& caption, const std::string& text,
                             quorin::editor::MessageIcon) {
    std::printf("message box \"%s\": %s\n", caption.c_str(), text.c_str());
  };
  window.FormCreate();
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::fprintf(stderr, "editor_live: the window was not shown\n");
    return 1;
  }
  bool ok = Deliver(window, window.btIpPovezi, rows, "TCP");
  ok = Deliver(window, window.btPoveziCom, rows, "serial") && ok;
  window.close();
  std::fflush(stdout);
  return ok ? 0 : 1;
}
