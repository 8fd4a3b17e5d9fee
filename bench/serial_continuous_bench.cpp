// A scale that sends without pause at 115200 baud (8N1: 11,520 bytes/s,
// about 380 lines of 30 bytes a second) into the service over a
// pseudo-terminal, the service storing into a ;-text workbook through its
// queue and answering every weighing ("ACK") once its record is queued.
// Measured: the time from a line's last byte sent to its answer (p50, p99,
// max) and the lines per second the service kept up with.
//
//   build/bench/serial_continuous_bench [seconds, default 10] [baud, default 115200]
//
// The service's folder is a fresh one under $TMPDIR (or /tmp).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_weighing.h"
#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Drops each line it is given, so no log output from this sink falls into the measured times.
class NoLog final : public quorin::LogSink {
 public:
  void WriteLog(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  // Text that atol can't read counts as 0 and is raised to the lower bound, not the default: "abc"
  // gives 1 second here and 1200 baud below.
  const long seconds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10;
  const long baud = argc > 2 ? std::max(1200L, std::atol(argv[2])) : 115200;
  const char* tmp = std::getenv("TMPDIR");
  const auto folder = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                      ("quorin-serial-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // Raw mode has to be set before any line is sent. In the default mode the terminal would echo
  // the lines back to the master, where they would mix with the answers, and would turn CR into
  // LF.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  {
    // The enclosing block closes the stream, so the settings are written out before the daemon is
    // made.
    std::ofstream ini(folder / "vaga.ini", std::ios::binary);
    // The baudrate here does not set the pace: a pseudo-terminal passes bytes on at once, and the
    // sending loop below does the timing from the baud argument.
    ini << "[Povezava]\r\ncomname=" << name
        << "\r\nbaudrate=9600\r\ndatabits=8\r\nflowcontrol=None\r\nparity=None\r\nstopbits=1"
           "\r\nodgovor=ACK\r\n[Vaga]\r\ntip=\r\n[Cilj]\r\ntip=datoteka\r\n[Shranjevanje]\r\n"
           "datoteka="
        << (folder / "tehtanja.csv").string()
        << "\r\n[Podatek]\r\ntip01=Datum in ura\r\npolje01=Cas\r\ntip02=P01Stevilo\r\n"
           "polje02=Teza\r\ntip03=P02Tekst\r\npolje03=Enota\r\ntip04=P03Tekst\r\npolje04=Oznaka"
           "\r\n[Nastavitve]\r\nPisiLog=0\r\n";
  }

  const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
  NoLog log;
  quorin::SystemClock clock;
  auto daemon = std::make_unique<quorin::TDaemon1>(*files, folder, log, clock);
  // Keeps run() from returning while the loop has nothing to do, which could otherwise happen
  // before the start is posted.
  auto work = asio::make_work_guard(daemon->Loop());
  std::thread service([&] { daemon->Loop().run(); });
  // Posted, so that the start runs on the service thread like the loop's other handlers.
  asio::post(daemon->Loop(), [&] { daemon->DataModuleStart(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The line n padded to 30 bytes with its CR LF.
  const auto line = [](long n) {
    // For n = 7 this is "7.5;kg;A7", 9 characters, filled with spaces to 28; CR LF makes 30.
    std::string text = std::to_string(n) + ".5;kg;A" + std::to_string(n);
    text.resize(28, ' ');
    return text + "\r\n";
  };
  // Each byte takes 10 bits on the line (start, 8 data, stop), so 115200 baud is 11520 bytes/s, a
  // line every 2.6 ms.
  const double bytesPerSecond = static_cast<double>(baud) / 10.0;
  // Guards sentAt, which both threads use. Only the answering thread fills latencies, and they are
  // read after its join.
  std::mutex mutex;
  std::vector<SteadyClock::time_point> sentAt;
  std::vector<double> latencies;  // milliseconds
  std::atomic<bool> sending{true};

  std::thread answers([&] {
    std::size_t answered = 0;
    std::string pending;
    char buffer[4096];
    const auto quietUntil = [&] { return SteadyClock::now() + std::chrono::seconds(5); };
    auto giveUp = quietUntil();
    while (SteadyClock::now() < giveUp) {
      pollfd wait{master, POLLIN, 0};
      // A quiet 100 ms is the moment to check for the end: sending is over and each sent line has
      // its answer. Otherwise the loop ends after 5 s without bytes.
      if (::poll(&wait, 1, 100) != 1) {
        if (!sending.load()) {
          const std::lock_guard hold(mutex);
          if (answered >= sentAt.size()) {
            break;
          }
        }
        continue;
      }
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      const auto now = SteadyClock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      // Answers carry no number, so the k-th ACK belongs to the k-th line. One read may bring
      // several or a part: from "ACKAC" one is counted and "AC" waits for the next read.
      while (pending.size() >= 3 && pending.compare(0, 3, "ACK") == 0) {
        pending.erase(0, 3);
        const std::lock_guard hold(mutex);
        if (answered < sentAt.size()) {
          latencies.push_back(
              std::chrono::duration<double, std::milli>(now - sentAt[answered]).count());
        }
        ++answered;
      }
      giveUp = quietUntil();
    }
  });

  const auto began = SteadyClock::now();
  double bytesSent = 0;
  for (long n = 1; SteadyClock::now() - began < std::chrono::seconds(seconds); ++n) {
    const std::string text = line(n);
    // Paced as the line itself would be: the bytes leave at the baud rate.
    const auto due =
        began + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
                    (bytesSent + static_cast<double>(text.size())) / bytesPerSecond));
    std::this_thread::sleep_until(due);
    if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror("write");
      break;
    }
    bytesSent += static_cast<double>(text.size());
    const std::lock_guard hold(mutex);
    sentAt.push_back(SteadyClock::now());
  }
  // Taken before the wait for the last answers, which would lower the rate.
  const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
  // Must come before the join, as the answering thread otherwise ends only after its 5 s of
  // silence.
  sending = false;
  answers.join();
  asio::post(daemon->Loop(), [&] { daemon->DataModuleStop(); });
  work.reset();
  daemon->Loop().stop();
  service.join();
  // Only after the join, since the service thread runs a loop reached through the daemon.
  daemon.reset();

  std::printf("%ld baud, %zu lines in %.1f s (%.0f lines/s), %zu answered\n", baud, sentAt.size(),
              took, static_cast<double>(sentAt.size()) / took, latencies.size());
  std::printf("line sent -> answer: p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              quorin::bench::Percentile(latencies, 0.50),
              quorin::bench::Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  ::close(slave);
  ::close(master);
  std::filesystem::remove_all(folder);
  // Succeeds only when each sent line has a measured answer.
  return latencies.size() == sentAt.size() ? 0 : 1;
}
