// The scale simulator (tools/scalesim) as a child process, for the link
// and end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin::test {

// Runs scalesim with `arguments` and reads where it listens. Ended with
// SIGTERM when destroyed.
class ScaleSim {
 public:
  explicit ScaleSim(const std::vector<std::string>& arguments);
  ~ScaleSim();
  ScaleSim(const ScaleSim&) = delete;
  ScaleSim& operator=(const ScaleSim&) = delete;

  std::uint16_t Port() const { return port_; }
  // The first line it printed ("listening 127.0.0.1:PORT", "pty /dev/pts/N").
  const std::string& Where() const { return where_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string where_;
  std::uint16_t port_ = 0;
};

}  // namespace quorin::test
