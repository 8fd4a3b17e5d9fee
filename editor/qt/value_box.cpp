#include "qt/value_box.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace quorin::editor {

ValueBox::ValueBox(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  // Texts go into the list only through the row's list update.
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  connect(lineEdit(), &QLineEdit::returnPressed, this, &ValueBox::EditingDone);
}

void ValueBox::SetSimpleStyle(bool simple) {
  simple_ = simple;
  update();
}

void ValueBox::paintEvent(QPaintEvent* event) {
  if (!simple_) {
    QComboBox::paintEvent(event);
    return;
  }
  // The frame and the field without the arrow that would open no list.
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  option.subControls &= ~QStyle::SC_ComboBoxArrow;
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
}

void ValueBox::SetReadOnly(bool readOnly) {
  lineEdit()->setReadOnly(readOnly);
}

bool ValueBox::ReadOnly() const {
  return lineEdit()->isReadOnly();
}

void ValueBox::showPopup() {
  if (!simple_) {
    QComboBox::showPopup();
  }
}

void ValueBox::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  Q_EMIT Entered();
}

void ValueBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  // Opening its own list moves the focus to the popup: not a leave.
  if (event->reason() != Qt::PopupFocusReason) {
    Q_EMIT EditingDone();
  }
}

}  // namespace quorin::editor
