/*
 * Calls a run handler over and over on its own thread until a stop is requested or the handler
 * throws. Activate starts a Worker whose thread executes Body; a replaced Worker moves from
 * current_ to retired_ until it is joined. mutex_ guards the handlers and the worker lists, while
 * passMutex_ lets one Body at a time run handlers. Close ends the component for good.
 */
#include "quorin/thread_component.h"

#include <condition_variable>
#include <stdexcept>

namespace quorin {

ThreadComponent::ThreadComponent(std::string name) : name_(std::move(name)) {}

ThreadComponent::~ThreadComponent() {
  Close();
}

void ThreadComponent::SetOnRun(RunHandler handler) {
  const std::lock_guard lock(mutex_);
  onRun_ = std::move(handler);
}

void ThreadComponent::SetOnException(ExceptionHandler handler) {
  const std::lock_guard lock(mutex_);
  onException_ = std::move(handler);
}

void ThreadComponent::SetOnEnded(EndedHandler handler) {
  const std::lock_guard lock(mutex_);
  onEnded_ = std::move(handler);
}

void ThreadComponent::Activate() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || !onRun_) {
      return;
    }
    if (current_ != nullptr) {
      // A stopped thread may still be in its last pass; it no longer counts as active, so a
      // replacement starts at once and waits for passMutex_ in Body.
      if (!current_->ended.load() && !current_->thread.get_stop_token().stop_requested()) {
        return;  // already active
      }
      retired_.push_back(std::move(current_));
    }
    // Ended threads are joined here (outside the lock, they are done or about
    // to return); the others stay until they end.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->ended.load()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    // The Worker is on the heap because the thread keeps a reference to it, which must stay valid
    // when the pointer moves to retired_.
    auto worker = std::make_unique<Worker>();
    Worker& started = *worker;
    started.thread = std::jthread([this, &started](std::stop_token stop) { Body(started, stop); });
    current_ = std::move(worker);
  }
  finished.clear();  // joins
}

void ThreadComponent::Body(Worker& worker, std::stop_token stop) {
  if (!name_.empty()) {
    NameCurrentThread(name_);
  }
  // The previous thread of this component finishes its last pass first.
  const std::lock_guard serial(passMutex_);
  RunHandler onRun;
  ExceptionHandler onException;
  EndedHandler onEnded;
  {
    // Copying the handlers lets them run without mutex_ held; a handler set later takes effect
    // with the next thread.
    const std::lock_guard lock(mutex_);
    onRun = onRun_;
    onException = onException_;
    onEnded = onEnded_;
  }
  const auto failed = [&](const std::exception& error) {
    worker.ended.store(true);
    if (onException) {
      try {
        onException(error);
      } catch (...) {  // the thread ends anyway; nothing is left to tell
      }
    }
  };
  for (;;) {
    // Stop is looked at only between passes, so a long pass must watch its token itself. A thread
    // stopped before its first pass never calls onRun, but still calls onEnded.
    if (stop.stop_requested()) {
      worker.ended.store(true);
      break;
    }
    try {
      passes_.fetch_add(1);
      onRun(stop);
    } catch (const std::exception& error) {
      failed(error);
      break;
    } catch (...) {
      failed(std::runtime_error("neznana napaka"));
      break;
    }
  }
  if (onEnded) {
    try {
      onEnded();
    } catch (...) {
    }
  }
}

void ThreadComponent::Deactivate() {
  const std::lock_guard lock(mutex_);
  if (current_ != nullptr) {
    current_->thread.request_stop();
  }
}

bool ThreadComponent::Active() const {
  const std::lock_guard lock(mutex_);
  return current_ != nullptr && !current_->ended.load() &&
         !current_->thread.get_stop_token().stop_requested();
}

// Requests no stop itself. Once the worker has left current_, Deactivate can't reach it, so a
// needed stop request must come first.
void ThreadComponent::Join() {
  for (;;) {
    std::vector<std::unique_ptr<Worker>> joining;
    {
      const std::lock_guard lock(mutex_);
      if (current_ != nullptr) {
        retired_.push_back(std::move(current_));
      }
      joining.swap(retired_);
    }
    if (joining.empty()) {
      return;
    }
    for (auto& worker : joining) {
      worker->thread.join();
    }
    // Joining took time; another thread may have activated the component.
  }
}

void ThreadComponent::Close() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock Activate checks it with, so no new thread can start after this and the
    // loop in Join comes to an end.
    closed_ = true;
    if (current_ != nullptr) {
      current_->thread.request_stop();
    }
  }
  Join();
}

bool SleepFor(const std::stop_token& stop, std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wakeup doesn't shorten the sleep; only the
  // timeout or a stop request ends it.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorin
