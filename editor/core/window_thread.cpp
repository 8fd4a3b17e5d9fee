#include "core/window_thread.h"

#include <exception>
#include <utility>

namespace quorin::editor {

// One RunAndWait call. States: queued -> running -> done, or queued ->
// abandoned (stop or close before the task began; it never runs then).
struct WindowThreadBase::Waiter {
  enum class State { Queued, Running, Done, Abandoned };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Queued;
  bool closed = false;
  std::function<void()> task;
  // Set by the window thread and taken by the waiting thread, both under
  // `mutex`.
  std::exception_ptr error;
};

void WindowThreadBase::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
  }
  std::weak_ptr<bool> alive = alive_;
  Enqueue([this, alive, task = std::move(task)] {
    // The expiry test comes first: once alive_ is gone, Closed() would touch a destroyed object.
    if (alive.expired() || Closed()) {
      return;
    }
    task();
  });
}

bool WindowThreadBase::RunAndWait(std::function<void()> task, std::stop_token stop) {
  if (OnWindowThread()) {
    if (Closed() || stop.stop_requested()) {
      return false;
    }
    task();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->task = std::move(task);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }
  Enqueue([waiter] {
    {
      std::lock_guard lock(waiter->mutex);
      if (waiter->state != Waiter::State::Queued) {
        return;
      }
      waiter->state = Waiter::State::Running;
    }
    std::exception_ptr error;
    try {
      waiter->task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(waiter->mutex);
    waiter->error = std::move(error);
    waiter->state = Waiter::State::Done;
    waiter->changed.notify_all();
  });
  std::exception_ptr error;
  {
    std::stop_callback wake(stop, [&waiter] {
      std::lock_guard lock(waiter->mutex);
      waiter->changed.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    waiter->changed.wait(lock, [&] {
      return waiter->state == Waiter::State::Done ||
             (waiter->state == Waiter::State::Queued && (stop.stop_requested() || waiter->closed));
    });
    if (waiter->state == Waiter::State::Queued) {
      waiter->state = Waiter::State::Abandoned;
      return false;
    }
    // The error leaves the waiter here, under its lock: from now on only
    // this thread holds the exception, so it is also destroyed here, after
    // the caller has handled it, and never by the window thread releasing
    // its last reference to the waiter.
    error = std::exchange(waiter->error, nullptr);
  }
  if (error) {
    std::rethrow_exception(std::move(error));
  }
  return true;
}

void WindowThreadBase::Close() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Taken out so that the waiters are locked without holding mutex_. A call registered earlier
    // is woken below; a later one sees closed_.
    waiters.swap(waiters_);
  }
  for (const std::weak_ptr<Waiter>& weak : waiters) {
    if (std::shared_ptr<Waiter> waiter = weak.lock()) {
      std::lock_guard lock(waiter->mutex);
      waiter->closed = true;
      waiter->changed.notify_all();
    }
  }
}

bool WindowThreadBase::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

QueuedWindowThread::QueuedWindowThread() : owner_(std::this_thread::get_id()) {}

int QueuedWindowThread::RunPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return ran;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may queue more; those run in this same call.
    task();
    ++ran;
  }
}

int QueuedWindowThread::RunPendingFor(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }
  return RunPending();
}

void QueuedWindowThread::Enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  ready_.notify_all();
}

bool QueuedWindowThread::OnWindowThread() const {
  return std::this_thread::get_id() == owner_;
}

}  // namespace quorin::editor
