/*
 * Sends log text to its sink and reports only the changes between a working and a failing log, not
 * every lost line. WriteAlways turns the outcome of each sink write into a success or failure
 * note; failing_ carries the state from one note to the next, and healthMutex_ orders the reports
 * and guards the observer.
 */
#include "quorin/switched_log.h"

#include <exception>
#include <iostream>
#include <string>

namespace quorin {

void LogSink::SetHealthObserver(LogHealthObserver* observer) {
  const std::lock_guard lock(healthMutex_);
  observer_ = observer;
}

void LogSink::NoteWriteSucceeded() noexcept {
  if (!failing_.load(std::memory_order_relaxed)) {
    return;  // the common case: no lock
  }
  const std::lock_guard lock(healthMutex_);
  // The check above runs without the lock, so two successful writers can both get here; the
  // exchange lets only one report.
  if (!failing_.exchange(false)) {
    return;  // another thread reported the recovery
  }
  try {
    std::cerr << "Dnevnik se spet piše\n";
    if (observer_ != nullptr) {
      observer_->LogRecovered();
    }
  } catch (...) {
  }
}

void LogSink::NoteWriteFailed(std::string_view error) noexcept {
  const std::lock_guard lock(healthMutex_);
  if (failing_.exchange(true)) {
    return;  // reported when it began
  }
  try {
    std::cerr << "Dnevnika ni mogoče pisati: " << error << '\n';
    if (observer_ != nullptr) {
      observer_->LogFailing(error);
    }
  } catch (...) {
  }
}

void SwitchedLog::WriteAlways(std::string_view text) const noexcept {
  if (sink_ == nullptr) {
    return;
  }
  try {
    sink_->WriteLog(text);
  } catch (const std::exception& error) {
    sink_->NoteWriteFailed(error.what());
    return;
  } catch (...) {
    sink_->NoteWriteFailed("neznana napaka");
    return;
  }
  sink_->NoteWriteSucceeded();
}

}  // namespace quorin
