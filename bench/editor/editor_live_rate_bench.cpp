// The message rate of quorinedit's live test over a long run: the real
// window (on a real X server when DISPLAY is set and QT_QPA_PLATFORM is not,
// e.g. under xvfb-run; Qt's offscreen platform otherwise) connected over TCP
// to the scale simulator, which sends QUORIN_BENCH_MESSAGES (default 100,000)
// bracketed messages as fast as the window takes them. Every message goes
// the whole way: the view line, the decoder, the value boxes, the grid row
// and the output file (a ";" text file by default; QUORIN_BENCH_OUTPUT=xlsx
// for a workbook, =none for no file name).
//
// For each tenth of the run it reports the messages per second and the
// process's CPU time per message (every thread), and at the end the
// resident memory. Equal figures for the first and the last tenth mean the
// cost of a message does not grow with what the view and the grid hold.
//
// Run: xvfb-run -s "-screen 0 1600x900x24" build/bench/editor/editor_live_rate_bench
//      [path to scalesim]   (the build's own scalesim by default)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qt/tfedit.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "scale_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// CPU seconds of the whole process so far.
double CpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // utime and stime are fields 14 and 15 of the line (11 and 12 after the name).
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const char* countText = std::getenv("QUORIN_BENCH_MESSAGES");
  const long messages = countText != nullptr ? std::max(1000L, std::atol(countText)) : 100000;
  const char* outputText = std::getenv("QUORIN_BENCH_OUTPUT");
  const std::string output = outputText != nullptr ? outputText : "csv";
  std::string scalesim = QUORIN_SCALESIM_EXE;
  if (argc > 1) {
    scalesim = argv[1];
  }
  QApplication app(argc, argv);

  const auto folder =
      std::filesystem::temp_directory_path() / ("quorin-rate-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);
  quorin::SystemClock clock;
  const auto files = quorin::MakeNativeFileSystem();
  quorin::DailyLog log(*files, folder / "log", clock);

  // Sends `messages` bracketed messages at full speed.
  ScaleProcess scale(scalesim, {"--line", "[{n};12,5;kg;A17]", "--interval-ms", "0", "--count",
                                std::to_string(messages)});
  {
    std::ofstream ini(folder / "vaga.ini", std::ios::binary);
    ini << "[Vaga]\r\ntip=\r\n[Povezava]\r\nip=127.0.0.1\r\nport=" << scale.Port()
        << "\r\n[Shranjevanje]\r\ndatoteka="
        << (output == "none" ? std::string() : (folder / ("t." + output)).string())
        << "\r\n[Podatek]\r\ntip01=Datum in ura\r\npolje01=Cas\r\ntip02=P01Tekst\r\npolje02=St"
           "\r\ntip03=P02Stevilo\r\npolje03=Teza\r\ntip04=P03Tekst\r\npolje04=Enota"
           "\r\ntip05=P04Tekst\r\npolje05=Koda\r\n[Nastavitve]\r\nPisiLog=0\r\n";
  }

  quorin::editor::Tfedit window({*files, log, clock, [] { return std::vector<std::string>{}; }});
  window.messageBoxHook = [](const std::string& caption, const std::string& text,
                             quorin::editor::MessageIcon) {
    std::fprintf(stderr, "message box: %s: %s\n", caption.c_str(), text.c_str());
  };
  window.FormCreate();
  window.show();
  window.btIpPovezi->click();
  if (!window.TcpLive().TcpLinkOn()) {
    std::fprintf(stderr, "the TCP link did not come up\n");
    return 1;
  }

  std::printf("platform %s, %ld messages, output %s\n",
              QGuiApplication::platformName().toStdString().c_str(), messages, output.c_str());
  std::printf("%-18s %12s %14s\n", "messages", "messages/s", "CPU us/message");
  const long tenth = messages / 10;
  long nextMark = tenth;
  auto markTime = SteadyClock::now();
  double markCpu = CpuSeconds();
  long markRows = 0;
  QAbstractItemModel* grid = window.sg->model();
  const auto started = SteadyClock::now();
  int status = 0;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const long rows = grid->rowCount();
    if (rows >= nextMark) {
      const auto now = SteadyClock::now();
      const double cpu = CpuSeconds();
      const double seconds = std::chrono::duration<double>(now - markTime).count();
      std::printf("%8ld..%-8ld %12.1f %14.1f\n", markRows, rows,
                  static_cast<double>(rows - markRows) / seconds,
                  1e6 * (cpu - markCpu) / static_cast<double>(rows - markRows));
      std::fflush(stdout);
      markTime = now;
      markCpu = cpu;
      markRows = rows;
      nextMark = rows - rows % tenth + tenth;
    }
    if (rows >= messages) {
      loop.quit();
    } else if (SteadyClock::now() - started > std::chrono::hours(2)) {
      std::fprintf(stderr, "stopped after two hours at %ld messages\n", rows);
      status = 1;
      loop.quit();
    }
  });
  poll.start();
  loop.exec();
  std::printf("resident memory at the end: %.1f MiB\n", static_cast<double>(ResidentKiB()) / 1024);
  window.close();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(folder);
  return status;
}
