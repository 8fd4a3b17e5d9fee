// The editor's live test driven through its real window, as an operator
// does it: in the working folder's vaga.ini the script has set a TCP scale
// (ip, port) and a serial one (comname); the driver clicks the TCP connect
// button, waits for weighings in the preview grid, clicks it again to
// disconnect, then does the same with the serial connect button, and closes
// the window (which saves vaga.ini). The rows went to the workbook that
// vaga.ini names; the caller reads it back.
//
//   editor_live ROWS      at least ROWS weighings from each scale
//
// Exit status 0 when both links delivered, 1 (with the reason on stderr)
// otherwise.
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qt/tfedit.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/port_list.h"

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
    std::fprintf(stderr, "editor_live: %s delivered %d rows, not %d\n", what,
                 Rows(window) - before, rows);
  }
  return delivered;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 3;
  quorin::SystemClock clock;
  quorin::DailyLog log(quorin::ExecutableFolder() / "log", clock);
  std::vector<std::string> ports = quorin::ListSerialPorts();
  std::printf("serial ports:");
  for (const auto& port : ports) {
    std::printf(" %s", port.c_str());
  }
  std::printf("\n");
  quorin::editor::Tfedit window({log, clock, [&] { return ports; }});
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
