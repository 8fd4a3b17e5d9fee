/*
 * Collects log entries in a vector under one mutex, so that a test can inspect what other threads
 * wrote. Writers append and wake waiting tests; readers get copies, which stay valid while logging
 * goes on.
 */
#include "support/captured_log.h"

#include <algorithm>
#include <utility>

namespace quorin::test {

void CapturedLog::WriteLog(std::string_view text) {
  // The callback is copied under the lock but called without it, so it may itself use this log;
  // the mutex is not recursive and would otherwise deadlock.
  std::function<void(std::string_view)> onEntry;
  {
    const std::lock_guard lock(mutex_);
    onEntry = onEntry_;
  }
  if (onEntry) {
    onEntry(text);
  }
  // The lock is taken again only after the callback returns, so a callback that reads the log does
  // not find its own entry yet.
  const std::lock_guard lock(mutex_);
  texts_.emplace_back(text);
  changed_.notify_all();
}

std::vector<std::string> CapturedLog::Texts() const {
  const std::lock_guard lock(mutex_);
  return texts_;
}

std::size_t CapturedLog::Count(std::string_view text) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), text));
}

std::size_t CapturedLog::CountStartingWith(std::string_view prefix) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(texts_.begin(), texts_.end(), [&](const auto& t) {
    return std::string_view(t).substr(0, prefix.size()) == prefix;
  }));
}

bool CapturedLog::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Entries already present can satisfy `done` at once; on timeout the result is one last check of
  // it.
  return changed_.wait_for(lock, timeout, [&] { return done(texts_); });
}

void CapturedLog::OnEntry(std::function<void(std::string_view)> callback) {
  const std::lock_guard lock(mutex_);
  onEntry_ = std::move(callback);
}

std::size_t CapturedLog::Size() const {
  const std::lock_guard lock(mutex_);
  return texts_.size();
}

std::vector<std::string> CapturedLog::From(std::size_t first) const {
  const std::lock_guard lock(mutex_);
  // Without this check, a `first` beyond the end would form an invalid iterator.
  if (first >= texts_.size()) {
    return {};
  }
  return std::vector<std::string>(texts_.begin() + static_cast<std::ptrdiff_t>(first),
                                  texts_.end());
}

void CapturedLog::Clear() {
  const std::lock_guard lock(mutex_);
  texts_.clear();
}

std::vector<std::string> CapturedLog::Take() {
  const std::lock_guard lock(mutex_);
  // Copying and emptying under one lock means no entry can slip in between and be lost.
  return std::exchange(texts_, {});
}

}  // namespace quorin::test
