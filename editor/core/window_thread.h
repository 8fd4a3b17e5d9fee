// WindowThread: how a link thread of the editor hands work to the window
// thread, the one thread that may touch the window and the editor's state
// (value slots, preview grid, message view).
//
//  - Post(task): runs `task` on the window thread later; returns at once.
//  - RunAndWait(task, stop): runs `task` on the window thread and waits until
//    it has finished. It returns false at once, without running the task,
//    when `stop` is requested or the hand-over is closed before the task has
//    begun; a task that has begun is always waited for (the window thread is
//    then busy with it, not waiting for the caller). On the window thread
//    itself the task runs directly. An error escaping the task is rethrown
//    to the waiting caller.
//  - Close(): from the window thread, before it stops and joins the link
//    threads. Every caller waiting in RunAndWait returns false at once, later
//    calls return false without waiting, and posted tasks that have not begun
//    are dropped. So the window never waits for a thread that waits for it.
//
// WindowThreadBase implements these rules over one primitive, Enqueue, that
// the window toolkit provides (the Qt layer queues onto its event loop).
// QueuedWindowThread is a toolkit-free one whose window thread is whoever
// calls RunPending, for the core's tests. All members: any thread, except
// Close (window thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorin::editor {

class WindowThread {
 public:
  virtual ~WindowThread() = default;
  virtual void Post(std::function<void()> task) = 0;
  virtual bool RunAndWait(std::function<void()> task, std::stop_token stop) = 0;
  virtual void Close() = 0;
};

class WindowThreadBase : public WindowThread {
 public:
  void Post(std::function<void()> task) override;
  bool RunAndWait(std::function<void()> task, std::stop_token stop) override;
  void Close() override;
  bool Closed() const;

 protected:
  // Queues `task` to run on the window thread (never runs it directly).
  virtual void Enqueue(std::function<void()> task) = 0;
  // True on the window thread.
  virtual bool OnWindowThread() const = 0;

 private:
  struct Waiter;

  mutable std::mutex mutex_;  // guards closed_, waiters_
  bool closed_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The window thread is the thread that created it; RunPending runs the
// queued tasks there.
class QueuedWindowThread final : public WindowThreadBase {
 public:
  QueuedWindowThread();
  // Runs every queued task; returns how many ran.
  int RunPending();
  // Waits up to `timeout` for a task, then runs every queued one.
  int RunPendingFor(std::chrono::milliseconds timeout);

 protected:
  void Enqueue(std::function<void()> task) override;
  bool OnWindowThread() const override;

 private:
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace quorin::editor
