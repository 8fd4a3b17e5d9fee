// Idle CPU of quorinedit's live test: the real window (Qt's offscreen
// platform unless QT_QPA_PLATFORM says otherwise) with both links up, the
// serial port on a pseudo-terminal that sends nothing and TCP to the scale
// simulator with --silent, against the same window with no link, with the
// serial link only and with the TCP link only.
//
// For each case it connects, lets the window settle for 3 s, then runs the
// event loop for QUORIN_BENCH_SECONDS (default 30) and reports the process's
// CPU time over that span (utime + stime of every thread, from
// /proc/self/task/*/stat), as a share of one core, and per thread name with
// its wake-ups (context switches) per second.
//
// Run: build/bench/editor/editor_idle_cpu_bench [path to scalesim]
// (the build's own scalesim by default).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// CPU ticks and context switches per thread name (threads of one name
// summed), and the ticks in all.
struct CpuTicks {
  std::map<std::string, long long> byThread;
  std::map<std::string, long long> switches;
  long long total = 0;
};

long long ContextSwitches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  long long switches = 0;
  while (std::getline(in, line)) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

CpuTicks ReadCpu() {
  CpuTicks ticks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
      if (n == 14) {
        utime = std::stoll(field);
      } else if (n == 15) {
        stime = std::stoll(field);
      }
    }
    ticks.byThread[name] += utime + stime;
    ticks.switches[name] += ContextSwitches(task.path());
    ticks.total += utime + stime;
  }
  return ticks;
}

// A pseudo-terminal pair; the editor opens the slave, nobody writes.
class SilentTerminal {
 public:
  SilentTerminal() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    path_ = name;
  }
  ~SilentTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

void RunEventLoop(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(span.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

struct Figures {
  double seconds = 0;
  double coreShare = 0;  // CPU seconds per second
  std::map<std::string, double> byThread;
  std::map<std::string, double> wakeUps;  // per second
};

Figures Measure(std::chrono::seconds span) {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  RunEventLoop(std::chrono::seconds(3));  // settle: connects, first passes
  const CpuTicks before = ReadCpu();
  const auto start = SteadyClock::now();
  RunEventLoop(span);
  const CpuTicks after = ReadCpu();
  Figures f;
  f.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  f.coreShare = static_cast<double>(after.total - before.total) /
                static_cast<double>(ticksPerSecond) / f.seconds;
  for (const auto& [name, ticks] : after.byThread) {
    const auto old = before.byThread.find(name);
    const long long used = ticks - (old == before.byThread.end() ? 0 : old->second);
    f.byThread[name] = static_cast<double>(used) / static_cast<double>(ticksPerSecond) / f.seconds;
    const auto oldSwitches = before.switches.find(name);
    f.wakeUps[name] =
        static_cast<double>(after.switches.at(name) -
                            (oldSwitches == before.switches.end() ? 0 : oldSwitches->second)) /
        f.seconds;
  }
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-34s %6.2f %% of one core over %.0f s", name, 100.0 * f.coreShare, f.seconds);
  for (const auto& [thread, share] : f.byThread) {
    const double wakeUps = f.wakeUps.at(thread);
    if (share > 0 || wakeUps >= 1) {
      std::printf("  [%s %.2f %%, %.0f/s]", thread.c_str(), 100.0 * share, wakeUps);
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const char* secondsText = std::getenv("QUORIN_BENCH_SECONDS");
  const std::chrono::seconds span(secondsText != nullptr ? std::atoi(secondsText) : 30);
  std::string scalesim = QUORIN_SCALESIM_EXE;
  if (argc > 1) {
    scalesim = argv[1];
  }
  QApplication app(argc, argv);

  const auto folder =
      std::filesystem::temp_directory_path() / ("quorin-idle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);
  quorin::SystemClock clock;
  const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
  quorin::DailyLog log(*files, folder / "log", clock);

  ScaleProcess scale(scalesim, {"--silent"});
  SilentTerminal terminal;
  {
    std::ofstream ini(folder / "vaga.ini", std::ios::binary);
    ini << "[Vaga]\r\ntip=\r\n[Povezava]\r\nip=127.0.0.1\r\nport=" << scale.Port()
        << "\r\ncomname=" << terminal.Path()
        << "\r\n[Shranjevanje]\r\ndatoteka=" << (folder / "t.csv").string()
        << "\r\n[Podatek]\r\ntip01=P01Stevilo\r\npolje01=Teza\r\n[Nastavitve]\r\nPisiLog=1\r\n";
  }

  struct Case {
    const char* name;
    bool serial;
    bool tcp;
  };
  const Case cases[] = {{"window, no link:", false, false},
                        {"serial link only, silent:", true, false},
                        {"TCP link only, silent scale:", false, true},
                        {"both links up, silent scale:", true, true}};
  int status = 0;
  for (const Case& c : cases) {
    quorin::editor::Tfedit window(
        {*files, log, clock, [&] { return std::vector{terminal.Path()}; }});
    window.messageBoxHook = [](const std::string& caption, const std::string& text,
                               quorin::editor::MessageIcon) {
      std::fprintf(stderr, "message box: %s: %s\n", caption.c_str(), text.c_str());
    };
    window.FormCreate();
    window.show();
    if (c.serial) {
      window.btPoveziCom->click();
    }
    if (c.tcp) {
      window.btIpPovezi->click();
    }
    if (window.SerialConnection().Connected() != c.serial ||
        window.TcpLive().TcpLinkOn() != c.tcp) {
      std::fprintf(stderr, "%s the links did not come up\n", c.name);
      status = 1;
      break;
    }
    Print(c.name, Measure(span));
    window.close();
  }
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(folder);
  return status;
}
