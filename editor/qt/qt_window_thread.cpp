#include "qt/qt_window_thread.h"

#include <QMetaObject>
#include <QThread>

namespace quorin::editor {

void QtWindowThread::Enqueue(std::function<void()> task) {
  // A queued functor is discarded by Qt, not run, once `context_` is gone.
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

bool QtWindowThread::OnWindowThread() const {
  return QThread::currentThread() == context_->thread();
}

}  // namespace quorin::editor
