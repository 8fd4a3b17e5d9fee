/*
 * Runs the daemon on its event loop until SIGTERM or SIGINT arrives or the start fails, then
 * returns 0, or 1 when starting or stopping threw.
 */
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <iostream>

#include "service_host.h"

namespace quorin {

int RunService(TDaemon1& daemon) {
  asio::io_context& loop = daemon.Loop();
  asio::signal_set stopSignals(loop, SIGTERM, SIGINT);
  int status = 0;
  stopSignals.async_wait([&](const std::error_code& ec, int) {
    if (ec) {
      return;
    }
    try {
      daemon.DataModuleStop();
    } catch (const std::exception& e) {
      std::cerr << "quorinservice: " << e.what() << '\n';
      status = 1;
    }
    loop.stop();
  });
  // Posted, so the start runs inside loop.run() with the signal wait already registered.
  asio::post(loop, [&] {
    try {
      daemon.DataModuleStart();
    } catch (const std::exception& e) {
      // The start failed (no log, unreadable vaga.ini): the service ends.
      std::cerr << "quorinservice: " << e.what() << '\n';
      status = 1;
      loop.stop();
    }
  });
  loop.run();
  return status;
}

}  // namespace quorin
