// The editor window's small helpers of look and text, shared by the files
// of Tfedit: UTF-8 texts to and from Qt's strings, the colours of the
// editor's view as Qt's, and the colours of a field row's value boxes.
//
// Plain inline functions and constants: no state; Qt widgets are touched on
// the window's thread only.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

#include "core/editor_view.h"

namespace quorin::editor {

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string S(const QString& text) {
  return text.toStdString();
}

inline QColor ToColor(Rgb c) {
  return QColor(c.red, c.green, c.blue);
}

inline void SetTextColour(QWidget* widget, Rgb colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ToColor(colour));
  widget->setPalette(palette);
}

// The value boxes' look while their row's kind is not "Poljubno".
inline constexpr Rgb kReadOnlyGrey{250, 250, 250};
inline constexpr Rgb kNameGreen{192, 220, 192};

}  // namespace quorin::editor
