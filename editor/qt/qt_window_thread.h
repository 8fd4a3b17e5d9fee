// QtWindowThread: the window-thread hand-over (core/window_thread.h) over
// Qt's event loop: tasks are queued to `context`'s thread (the window
// thread) and dropped when `context` is gone. Any thread; Close from the
// window thread.
#pragma once

#include <QObject>
#include <QPointer>

#include "core/window_thread.h"

namespace quorin::editor {

class QtWindowThread final : public WindowThreadBase {
 public:
  explicit QtWindowThread(QObject* context) : context_(context) {}

 protected:
  void Enqueue(std::function<void()> task) override;
  bool OnWindowThread() const override;

 private:
  QObject* context_;
};

}  // namespace quorin::editor
