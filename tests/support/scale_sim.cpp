/*
 * Starts the simulator as a child whose standard output is a pipe, and waits in the constructor
 * for its first line. The text of that line is kept, and a TCP port is taken from it when it names
 * one. The destructor ends the child and then closes the pipe.
 */
#include "support/scale_sim.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace quorin::test {

ScaleSim::ScaleSim(const std::vector<std::string>& arguments) {
#ifndef QUORIN_SCALESIM_EXE
  (void)arguments;
  throw std::runtime_error("scalesim is not built");
#else
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all{QUORIN_SCALESIM_EXE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of "all", so it must be complete before this loop and
  // unchanged until the exec.
  for (auto& a : all) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls here. The simulator ends with the test,
    // also when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  output_ = pipeFds[0];
  if (pid_ < 0) {
    ::close(output_);
    output_ = -1;
    throw std::runtime_error("cannot start scalesim");
  }
  // The first line says where it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One deadline covers the whole line. Reading byte by byte stops exactly at the line break, and
  // a child that exits early shows as a read of 0. The destructor does not run when a constructor
  // throws, so the failure path cleans up itself.
  while (where_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{output_, POLLIN, 0};
    char c = 0;
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(output_, &c, 1) != 1) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      ::close(output_);
      throw std::runtime_error("scalesim said nothing: " + where_);
    }
    where_ += c;
  }
  where_.pop_back();
  // The digits after the last colon are the port; a "pty" line leaves it at 0.
  const std::size_t colon = where_.rfind(':');
  if (where_.rfind("listening ", 0) == 0 && colon != std::string::npos) {
    port_ = static_cast<std::uint16_t>(std::stoi(where_.substr(colon + 1)));
  }
#endif
}

ScaleSim::~ScaleSim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (output_ >= 0) {
    ::close(output_);
  }
}

}  // namespace quorin::test
