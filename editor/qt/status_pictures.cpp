#include "qt/status_pictures.h"

#include <QPainter>
#include <QPainterPath>

#include "core/window_layout.h"

namespace quorin::editor {
namespace {

// A plug (left) and a socket (right) on a round badge; `gap` is how far
// apart they stand, `badge` the badge's colour, `mark` an optional mark.
enum class Mark { None, Cross, Bolt };

QPixmap Draw(QColor badge, int gap, Mark mark) {
  const int size = kStatusPictureSize;
  QPixmap picture(size, size);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);

  p.setPen(QPen(badge.darker(140), 4));
  p.setBrush(badge);
  p.drawEllipse(QRectF(4, 4, size - 8, size - 8));

  const QColor metal(245, 245, 245);
  const QColor outline(40, 40, 40);
  p.setPen(QPen(outline, 3));
  p.setBrush(metal);
  const qreal mid = size / 2.0;
  const qreal half = gap / 2.0;
  // plug body with two pins pointing right
  p.drawRoundedRect(QRectF(mid - half - 34, mid - 16, 26, 32), 5, 5);
  p.drawRect(QRectF(mid - half - 8, mid - 11, 8, 6));
  p.drawRect(QRectF(mid - half - 8, mid + 5, 8, 6));
  p.drawLine(QPointF(16, mid), QPointF(mid - half - 34, mid));
  // socket with two holes
  p.drawRoundedRect(QRectF(mid + half, mid - 16, 26, 32), 5, 5);
  p.setBrush(outline);
  p.drawRect(QRectF(mid + half + 4, mid - 10, 6, 4));
  p.drawRect(QRectF(mid + half + 4, mid + 6, 6, 4));
  p.drawLine(QPointF(mid + half + 26, mid), QPointF(size - 16, mid));

  if (mark == Mark::Cross) {
    p.setPen(QPen(QColor(255, 255, 255), 7, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(mid - 9, 26), QPointF(mid + 9, 44));
    p.drawLine(QPointF(mid + 9, 26), QPointF(mid - 9, 44));
  } else if (mark == Mark::Bolt) {
    QPainterPath bolt;
    bolt.moveTo(mid + 4, 18);
    bolt.lineTo(mid - 10, 42);
    bolt.lineTo(mid, 42);
    bolt.lineTo(mid - 6, 60);
    bolt.lineTo(mid + 12, 34);
    bolt.lineTo(mid + 2, 34);
    bolt.closeSubpath();
    p.setPen(QPen(outline, 2));
    p.setBrush(QColor(255, 230, 0));
    p.drawPath(bolt);
  }
  return picture;
}

}  // namespace

std::vector<QPixmap> MakeStatusPictures() {
  return {
      Draw(QColor(150, 150, 150), 40, Mark::None),  // closed: grey, apart
      Draw(QColor(0, 150, 60), 0, Mark::None),      // open: green, plugged in
      Draw(QColor(210, 40, 30), 24, Mark::Bolt),    // lost: red, torn apart
  };
}

}  // namespace quorin::editor
