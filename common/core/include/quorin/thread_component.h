// ThreadComponent: a worker thread that calls its run handler in a loop.
//
// Activate starts a thread when none is active; Deactivate tells the thread
// to end after the pass in progress; an error escaping a pass ends the thread
// and is handed to the exception handler on that thread. A component whose
// thread ended (stopped or by an error) can be activated again; a new thread
// runs its first pass only after the old one has finished its last, so two
// passes of one component never overlap. Activate never waits for a thread.
//
// Passes that wait use SleepFor with the pass's stop token, so Deactivate
// ends such waits at once; other blocking work in a pass must carry its own
// deadline. Close (also run by the destructor) deactivates, refuses further
// activation and joins every thread of the component.
//
// Owned by the module that holds it. Activate, Deactivate, Active, Join and
// Close may be called from any thread, also from a pass of another component;
// a pass must not Join or Close its own component.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quorin {

class ThreadComponent {
 public:
  // One pass; `stop` is requested when the component is deactivated.
  using RunHandler = std::function<void(std::stop_token stop)>;
  // Called on the ending thread with the error that escaped a pass.
  using ExceptionHandler = std::function<void(const std::exception& error)>;
  // Called on the ending thread once it will run no further pass (told to
  // stop, or after the exception handler).
  using EndedHandler = std::function<void()>;

  // `name` names the thread for the operating system (e.g. "kontrola").
  explicit ThreadComponent(std::string name = {});
  ThreadComponent(const ThreadComponent&) = delete;
  ThreadComponent& operator=(const ThreadComponent&) = delete;
  ~ThreadComponent();

  // Set before the first Activate.
  void SetOnRun(RunHandler handler);
  void SetOnException(ExceptionHandler handler);
  void SetOnEnded(EndedHandler handler);

  // Starts a thread unless one is active. Does nothing after Close.
  void Activate();
  // Tells the active thread to end after its pass; returns at once.
  void Deactivate();
  // True while a thread exists that has not been told to stop nor ended.
  bool Active() const;
  // Waits until every thread of the component has ended (after Deactivate).
  void Join();
  // Deactivate, refuse further Activate, Join.
  void Close();

  // Passes made since construction (diagnostics and tests).
  std::uint64_t Passes() const { return passes_.load(); }

 private:
  struct Worker {
    std::atomic<bool> ended{false};
    std::jthread thread;
  };

  void Body(Worker& worker, std::stop_token stop);

  std::string name_;
  RunHandler onRun_;
  ExceptionHandler onException_;
  EndedHandler onEnded_;
  mutable std::mutex mutex_;  // guards current_, retired_, closed_
  std::unique_ptr<Worker> current_;
  std::vector<std::unique_ptr<Worker>> retired_;  // told to stop or ended, not joined yet
  bool closed_ = false;
  std::mutex passMutex_;  // held by a thread across all its passes
  std::atomic<std::uint64_t> passes_{0};
};

// Waits `duration`, or less when `stop` is requested. Returns false when
// stopped.
bool SleepFor(const std::stop_token& stop, std::chrono::steady_clock::duration duration);

// Names the calling thread for the operating system (debuggers, ps).
void NameCurrentThread(const std::string& name);

}  // namespace quorin
