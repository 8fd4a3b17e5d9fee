// quorinedit: the ini editor. Wires the window to the log and the clock and
// runs Qt's event loop until the window closes.
//
//   quorinedit                   the window, on vaga.ini in the working folder
//   quorinedit --screenshot FILE  starts as usual, renders the shown window
//                                into the PNG FILE and closes as the window
//                                closes (the closing save included)
//     --connect                  with --screenshot: "Poveži" is pressed once
//                                the window is shown (the live test over TCP)
//     --after-ms N               with --screenshot: render N ms after the
//                                window is shown (default 300)
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qt/tfedit.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/port_list.h"

int main(int argc, char** argv) {
  std::string screenshot;
  bool connect = false;
  int afterMs = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (std::strcmp(argv[i], "--connect") == 0) {
      connect = true;
    } else if (std::strcmp(argv[i], "--after-ms") == 0 && i + 1 < argc) {
      afterMs = std::max(0, std::atoi(argv[++i]));
    }
  }
  // Qt 6 always scales to the display's resolution; keep fractional factors
  // as they are instead of rounding them.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);

  quorin::SystemClock clock;
  // Every file the editor writes goes through this one layer.
  const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
  quorin::DailyLog log(*files, quorin::ExecutableFolder() / "log", clock);
  quorin::editor::Tfedit fedit({*files, log, clock, [] { return quorin::ListSerialPorts(); }});
  fedit.FormCreate();
  fedit.show();

  int status = 0;
  if (!screenshot.empty()) {
    if (connect) {
      QTimer::singleShot(0, &fedit, [&] { fedit.btIpPovezi->click(); });
    }
    // Once the event loop has laid out and painted the shown window.
    QTimer::singleShot(afterMs, &fedit, [&] {
      fedit.PaintHeldChanges();
      if (!fedit.grab().save(QString::fromStdString(screenshot), "PNG")) {
        std::fprintf(stderr, "quorinedit: cannot write %s\n", screenshot.c_str());
        status = 1;
      }
      fedit.close();
    });
  }
  const int result = app.exec();
  return status != 0 ? status : result;
}
