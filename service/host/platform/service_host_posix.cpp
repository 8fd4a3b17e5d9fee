// The service host on Linux: `--run` in the foreground, as systemd starts it.
//
//   start:  DataModuleStart on the loop, then READY=1 to systemd (Type=notify);
//           from then on STATUS= carries the module's short status line,
//           sent without waiting (StatusNotifier)
//   SIGTERM / SIGINT:  STOPPING=1 (without waiting), DataModuleStop, and during a system
//           shutdown DataModuleShutDown; then the loop ends
//
// A system shutdown is told from a plain stop by systemd's own state: its
// manager reports SystemState "stopping" while it takes the system down.
// Whatever the answer, the process ends only once every thread of the module
// has been joined (TDaemon1's destructor), so a record being stored is
// finished also on a plain stop; the shutdown handler adds its log lines.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "service_host.h"
#include "systemd_notify.h"

namespace quorin {

namespace {

// Asks systemd's manager for its state: on the manager's private socket
// (root), else over the system bus. Any failure counts as "not stopping".
bool SystemShuttingDown() {
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) {
    return false;
  }
  sd_bus* bus = nullptr;
  bool connected = sd_bus_new(&bus) >= 0 &&
                   sd_bus_set_address(bus, "unix:path=/run/systemd/private") >= 0 &&
                   sd_bus_start(bus) >= 0;
  if (!connected) {
    bus = sd_bus_unref(bus);
    connected = sd_bus_open_system(&bus) >= 0;
  }
  bool stopping = false;
  if (connected) {
    sd_bus_set_method_call_timeout(bus, 2'000'000);  // microseconds
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* state = nullptr;
    if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "SystemState", &error,
                                   &state) >= 0) {
      stopping = std::string(state) == "stopping";
      std::free(state);
    }
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return stopping;
}

void IgnoreStopSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGINT, &ignore, nullptr);
}

}  // namespace

int RunService(TDaemon1& daemon) {
  asio::io_context& loop = daemon.Loop();
  asio::signal_set stopSignals(loop, SIGTERM, SIGINT);
  StatusNotifier notifier;
  int status = 0;
  stopSignals.async_wait([&](const std::error_code& ec, int) {
    if (ec) {
      return;
    }
    notifier.Stopping();
    try {
      daemon.DataModuleStop();
      if (SystemShuttingDown()) {
        daemon.DataModuleShutDown();
      }
    } catch (const std::exception& e) {
      std::cerr << "quorinservice: " << e.what() << '\n';
      status = 1;
    }
    loop.stop();
  });
  daemon.SetStatusListener([&notifier](const std::string& summary) { notifier.Send(summary); });
  asio::post(loop, [&] {
    try {
      daemon.DataModuleStart();
      sd_notify(0, "READY=1");
    } catch (const std::exception& e) {
      // The start failed (no log, unreadable vaga.ini): the service ends.
      std::cerr << "quorinservice: " << e.what() << '\n';
      status = 1;
      loop.stop();
    }
  });
  loop.run();
  daemon.SetStatusListener(nullptr);  // the notifier ends here
  // The stop is under way: the threads are joined and the record being
  // stored is finished when the module goes (after this returns). A second
  // SIGTERM or SIGINT must not cut that short, as the default action would
  // once the signal set is gone.
  stopSignals.clear();
  IgnoreStopSignals();
  return status;
}

}  // namespace quorin
