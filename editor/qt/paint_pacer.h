// PaintPacer: paints the live test's busiest displays (the message view, the
// preview grid, the value boxes) at most once per interval however fast the
// messages come.
//
// Each message would otherwise repaint them once; a fast scale (a hundred or
// more messages a second) then keeps a core busy with painting alone, and a
// repaint of the grid costs more the more rows it holds (Qt's row header adds
// up the row heights again after rows were added). Touch(), called before a
// message changes them, lets the change be painted at once when the last
// paint is an interval old, and otherwise holds the widgets' updates until
// the interval is over and paints them once then. What the widgets hold is
// never held back, only their painting.
//
// Owned by the window; window thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <vector>

class QWidget;

namespace quorin::editor {

class PaintPacer final : public QObject {
 public:
  explicit PaintPacer(QObject* parent, int intervalMs = 40);

  void Add(QWidget* widget);
  void Touch();
  // Whether the widgets' painting waits for the end of the interval. While
  // it does, QWidget::grab() of them renders nothing: release first.
  bool Holding() const { return holding_; }
  // Ends a hold now (the widgets are repainted at the next turn).
  void Release();

 private:
  std::vector<QPointer<QWidget>> widgets_;
  QElapsedTimer clock_;
  QTimer release_;
  qint64 lastPaint_ = -1;
  int intervalMs_;
  bool holding_ = false;
};

}  // namespace quorin::editor
