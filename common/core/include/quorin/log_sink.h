// LogSink: what every part of both programs writes its log lines to.
//
// WriteLog appends one entry or throws LogError (the entry is then lost).
// The real sink is DailyLog; tests use an in-memory one. Nothing writes to a
// sink directly except through SwitchedLog, which never lets an error out;
// the sink keeps the one failure state that every SwitchedLog over it
// shares, so a failing log is reported once, not once per line.
//
// Implementations must accept WriteLog from any thread. The failure state is
// thread-safe; the health observer is called with its lock held, from the
// thread whose write failed or recovered, and must not write to the log.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace quorin {

class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Told when the log starts failing (the first failure after a success or
// after the start) and when it works again.
class LogHealthObserver {
 public:
  virtual ~LogHealthObserver() = default;
  virtual void LogFailing(std::string_view error) = 0;
  virtual void LogRecovered() = 0;
};

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual ~LogSink() = default;

  virtual void WriteLog(std::string_view text) = 0;

  // Set once, before the sink is shared by threads; null for none.
  void SetHealthObserver(LogHealthObserver* observer);
  // True from a failed write until the next successful one.
  bool Failing() const { return failing_.load(); }

  // Kept by SwitchedLog after each write: the first failure after a success
  // and the first success after a failure are reported on standard error
  // and to the observer. Never throw.
  void NoteWriteSucceeded() noexcept;
  void NoteWriteFailed(std::string_view error) noexcept;

 private:
  std::atomic<bool> failing_{false};
  std::mutex healthMutex_;  // orders the reports; guards observer_
  LogHealthObserver* observer_ = nullptr;
};

}  // namespace quorin
