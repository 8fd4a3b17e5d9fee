#include "qt/paint_pacer.h"

#include <QWidget>

namespace quorin::editor {

PaintPacer::PaintPacer(QObject* parent, int intervalMs) : QObject(parent), intervalMs_(intervalMs) {
  clock_.start();
  release_.setSingleShot(true);
  connect(&release_, &QTimer::timeout, this, [this] { Release(); });
}

void PaintPacer::Add(QWidget* widget) {
  widgets_.emplace_back(widget);
}

void PaintPacer::Touch() {
  if (holding_) {
    return;  // painted when the interval is over
  }
  const qint64 now = clock_.elapsed();
  if (lastPaint_ < 0 || now - lastPaint_ >= intervalMs_) {
    lastPaint_ = now;  // this change is painted at the next turn of the event loop
    return;
  }
  holding_ = true;
  for (const QPointer<QWidget>& widget : widgets_) {
    if (widget) {
      widget->setUpdatesEnabled(false);
    }
  }
  release_.start(static_cast<int>(intervalMs_ - (now - lastPaint_)));
}

void PaintPacer::Release() {
  if (!holding_) {
    return;
  }
  release_.stop();
  holding_ = false;
  lastPaint_ = clock_.elapsed();
  for (const QPointer<QWidget>& widget : widgets_) {
    if (widget) {
      widget->setUpdatesEnabled(true);  // and repaints it whole, once
    }
  }
}

}  // namespace quorin::editor
