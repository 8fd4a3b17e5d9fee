// quorinservice: the scale data logger service.
//
//   -i, --install       register the service (systemd unit / Windows service)
//   -u, --uninstall     remove it
//   -r, --run           run it (what the registered command line starts)
//   --replay FILE       hand the messages of FILE to the decoder and stores
//   --status            print the running service's status (its status file)
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "replay.h"
#include "service_host.h"
#include "service_install.h"
#include "service_status.h"

namespace {

void PrintUsage() {
  std::cerr << "Uporaba: quorinservice -i|--install | -u|--uninstall | -r|--run"
               " | --replay DATOTEKA | --status\n"
               "  -i, --install       namesti storitev quorinservice (samodejni zagon)\n"
               "  -u, --uninstall     odstrani storitev\n"
               "  -r, --run           zaženi servis (v ospredju, pod systemd)\n"
               "  --replay DATOTEKA   obdelaj sporočila iz datoteke (- je standardni vhod)\n"
               "  --status            izpiši stanje servisa (povezava, vrsta, shranjevanje)\n";
}

enum class Command { Install, Uninstall, Run, Replay, Status, Unknown };

Command ParseCommand(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--replay") {
    return Command::Replay;
  }
  if (argc != 2) {
    return Command::Unknown;
  }
  const std::string_view word = argv[1];
  if (word == "-i" || word == "--install") {
    return Command::Install;
  }
  if (word == "-u" || word == "--uninstall") {
    return Command::Uninstall;
  }
  if (word == "-r" || word == "--run") {
    return Command::Run;
  }
  if (word == "--status") {
    return Command::Status;
  }
  return Command::Unknown;
}

}  // namespace

int main(int argc, char** argv) {
  const Command command = ParseCommand(argc, argv);
  if (command == Command::Unknown) {
    PrintUsage();
    return 2;
  }
  try {
    quorin::SystemClock clock;
    const auto folder = quorin::ExecutableFolder();
    // Every file the service reads or writes goes through this one layer.
    const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
    if (command == Command::Status) {
      // Reads only the status file: no log, no queue, no settings.
      return quorin::PrintServiceStatus(*files, folder, clock, std::cout);
    }
    quorin::DailyLog log(*files, folder / "log", clock);
    quorin::TDaemon1 daemon(*files, folder, log, clock);
    switch (command) {
      case Command::Install:
        return quorin::InstallService(daemon, quorin::ExecutablePath(), std::cerr);
      case Command::Uninstall:
        return quorin::UninstallService(daemon, std::cerr);
      case Command::Replay:
        return quorin::RunReplay(daemon, argv[2], std::cin, std::cerr);
      case Command::Run:
      case Command::Status:
      case Command::Unknown:
        break;
    }
    return quorin::RunService(daemon);
  } catch (const std::exception& e) {
    std::cerr << "quorinservice: " << e.what() << '\n';
    return 1;
  }
}
