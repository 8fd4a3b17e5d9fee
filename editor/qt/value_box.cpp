#include "qt/value_box.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>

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
  FitLineEdit();
  update();
}

void ValueBox::FitLineEdit() {
  if (!simple_) {
    // The combo box's own place for it, beside the arrow.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    lineEdit()->setGeometry(
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this));
    return;
  }
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  lineEdit()->setGeometry(rect().adjusted(frame + 1, frame, -frame - 1, -frame));
}

void ValueBox::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  FitLineEdit();
}

void ValueBox::showEvent(QShowEvent* event) {
  QComboBox::showEvent(event);
  FitLineEdit();
}

void ValueBox::paintEvent(QPaintEvent* event) {
  if (!simple_) {
    QComboBox::paintEvent(event);
    return;
  }
  // A plain field, as an edit box is drawn: no arrow, since no list opens.
  QPainter painter(this);
  QStyleOptionFrame option;
  option.initFrom(this);
  option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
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
