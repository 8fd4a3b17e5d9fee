// quorinservice: the scale data logger service.
#include <exception>
#include <iostream>
#include <string_view>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "replay.h"
#include "service_host.h"

namespace {

void PrintUsage() {
  std::cerr << "Uporaba: quorinservice -r|--run | --replay DATOTEKA\n"
               "  -r, --run     zaženi servis (v ospredju, pod systemd)\n"
               "  --replay DATOTEKA  obdelaj sporočila iz datoteke (- je standardni vhod)\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--replay") {
    try {
      quorin::SystemClock clock;
      const auto folder = quorin::ExecutableFolder();
      quorin::DailyLog log(folder / "log", clock);
      quorin::TDaemon1 daemon(folder, log, clock);
      return quorin::RunReplay(daemon, argv[2], std::cin, std::cerr);
    } catch (const std::exception& e) {
      std::cerr << "quorinservice: " << e.what() << '\n';
      return 1;
    }
  }
  if (argc != 2) {
    PrintUsage();
    return 2;
  }
  const std::string_view command = argv[1];
  try {
    quorin::SystemClock clock;
    const auto folder = quorin::ExecutableFolder();
    quorin::DailyLog log(folder / "log", clock);
    if (command == "-r" || command == "--run") {
      quorin::TDaemon1 daemon(folder, log, clock);
      return quorin::RunService(daemon);
    }
  } catch (const std::exception& e) {
    std::cerr << "quorinservice: " << e.what() << '\n';
    return 1;
  }
  PrintUsage();
  return 2;
}
