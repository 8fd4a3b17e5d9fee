// The service host on Linux: `--run` in the foreground, as systemd starts it.
//
//   start:  DataModuleStart on the loop, then READY=1 to systemd (Type=notify);
//           from then on STATUS= carries the module's short status line
//   SIGTERM / SIGINT:  STOPPING=1, DataModuleStop, and during a system
//           shutdown DataModuleShutDown; then the loop ends
//
// The messages to systemd never block the service thread (see Notifier).
//
// A system shutdown is told from a plain stop by systemd's own state: its
// manager reports SystemState "stopping" while it takes the system down.
// Whatever the answer, the process ends only once every thread of the module
// has been joined (TDaemon1's destructor), so a record being stored is
// finished also on a plain stop; the shutdown handler adds its log lines.
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "service_host.h"

namespace quorin {

namespace {

// The datagrams to systemd's notify socket (NOTIFY_SOCKET: a path, or "@"
// for an abstract name), sent from the service thread. libsystemd's notify
// call waits for as long as the socket's queue is full (a manager that is
// busy or does not read; the kernel queues ten datagrams), and the service
// thread would then neither write its status nor run the stop. So the
// socket does not block: a message that finds no room is tried again for at
// most `wait`, then dropped; a STATUS= line is sent with no wait, since the
// next one follows a few seconds later. Without NOTIFY_SOCKET nothing is
// sent.
class Notifier {
 public:
  Notifier() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length < 2 || length >= sizeof(address_.sun_path) || (name[0] != '/' && name[0] != '@')) {
      return;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, name, length);
    if (name[0] == '@') {
      address_.sun_path[0] = '\0';
    }
    addressLength_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  ~Notifier() {
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Send(std::string_view message, std::chrono::milliseconds wait) {
    if (socket_ < 0) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_), addressLength_) < 0) {
      if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        return;  // systemd learns the state from the next message
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  int socket_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

constexpr std::chrono::milliseconds kStateChangeWait{1000};  // READY=1, STOPPING=1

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

}  // namespace

int RunService(TDaemon1& daemon) {
  asio::io_context& loop = daemon.Loop();
  asio::signal_set stopSignals(loop, SIGTERM, SIGINT);
  int status = 0;
  Notifier notifier;
  stopSignals.async_wait([&](const std::error_code& ec, int) {
    if (ec) {
      return;
    }
    notifier.Send("STOPPING=1", kStateChangeWait);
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
  daemon.SetStatusListener([&notifier](const std::string& summary) {
    notifier.Send("STATUS=" + summary, std::chrono::milliseconds(0));
  });
  asio::post(loop, [&] {
    try {
      daemon.DataModuleStart();
      notifier.Send("READY=1", kStateChangeWait);
    } catch (const std::exception& e) {
      // The start failed (no log, unreadable vaga.ini): the service ends.
      std::cerr << "quorinservice: " << e.what() << '\n';
      status = 1;
      loop.stop();
    }
  });
  loop.run();
  daemon.SetStatusListener(nullptr);  // the notifier ends here
  return status;
}

}  // namespace quorin
