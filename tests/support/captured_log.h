// The one in-memory log of the tests: a LogSink that keeps every entry, for
// any test that checks what was logged. Any thread may write and read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/log_sink.h"

namespace quorin::test {

// A LogSink for tests: keeps every entry; any thread may write.
class CapturedLog final : public LogSink {
 public:
  void WriteLog(std::string_view text) override;

  std::vector<std::string> Texts() const;
  std::size_t Count(std::string_view text) const;  // entries equal to `text`
  std::size_t CountStartingWith(std::string_view prefix) const;
  std::size_t Size() const;
  // The entries from the `first`-th on (empty when there are fewer).
  std::vector<std::string> From(std::size_t first) const;
  void Clear();
  // The entries so far, which the log then forgets.
  std::vector<std::string> Take();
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
