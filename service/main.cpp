// quorinservice: the scale data logger service.
#include <exception>
#include <iostream>
#include <string_view>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "service_host.h"

namespace {

void PrintUsage() {
  std::cerr << "Uporaba: quorinservice -r|--run\n"
               "  -r, --run     zaženi servis (v ospredju, pod systemd)\n";
}

}  // namespace

int main(int argc, char** argv) {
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
