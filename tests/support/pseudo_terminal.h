// A pseudo-terminal pair standing in for a scale on a serial line: the
// slave's path is what the program under test opens as its port, the test
// plays the scale on the master side.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorin::test {

class PseudoTerminal {
 public:
  PseudoTerminal();  // throws std::runtime_error when no pty can be had
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }

  // Sends bytes as the scale (all of them; waits while the line is full).
  void Send(std::string_view bytes);
  // What the program wrote to the scale, collected until `quiet` passes
  // without a new byte.
  std::string Receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
  // The scale goes away: the program's side sees a hang-up.
  void CloseMaster();

 private:
  int master_ = -1;
  int slave_ = -1;  // held so the pair lives until the program opens it
  std::string slavePath_;
};

// The output speed set on the terminal behind `fd` in baud, also for speeds
// without a B constant (Linux termios2).
unsigned TerminalSpeed(int fd);

}  // namespace quorin::test
