// Test support for the link tests: the scale simulator as a child process,
// and a log that keeps its entries in memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/daily_log.h"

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

// A LogSink for tests: keeps every entry; any thread may write.
class CapturedLog final : public LogSink {
 public:
  void WriteLog(std::string_view text) override;

  std::vector<std::string> Texts() const;
  std::size_t Count(std::string_view text) const;  // entries equal to `text`
  std::size_t CountStartingWith(std::string_view prefix) const;
  // Waits until `done` holds for the entries, at most `timeout`. `done` runs
  // with the log locked: it must use its argument, not the log.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Called with each entry on the writing thread, before it is kept.
  void OnEntry(std::function<void(std::string_view)> callback);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::function<void(std::string_view)> onEntry_;
};

}  // namespace quorin::test
