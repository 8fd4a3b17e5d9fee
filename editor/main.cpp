// quorinedit: the ini editor. Wires the window to the log and the clock and
// runs Qt's event loop until the window closes.
//
//   quorinedit                   the window, on vaga.ini in the working folder
//   quorinedit --screenshot FILE  starts as usual, renders the shown window
//                                into the PNG FILE and closes as the window
//                                closes (the closing save included)
#include <QApplication>
#include <QTimer>
#include <cstdio>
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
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
    // Once the event loop has laid out and painted the shown window.
    QTimer::singleShot(300, &fedit, [&] {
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
