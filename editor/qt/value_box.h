// ValueBox: a field row's value box ("Podatek"), a combo box with a typed
// text and a list. In simple style it opens no list and draws no drop-down
// arrow; in drop-down style it does both. GUI thread only.
#pragma once

#include <QComboBox>

namespace quorin::editor {

class ValueBox final : public QComboBox {
  Q_OBJECT
 public:
  explicit ValueBox(QWidget* parent = nullptr);

  void SetSimpleStyle(bool simple);
  bool SimpleStyle() const { return simple_; }
  void SetReadOnly(bool readOnly);
  bool ReadOnly() const;
  void showPopup() override;

 Q_SIGNALS:
  // Enter pressed or the box left (editing finished).
  void EditingDone();
  void Entered();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FitLineEdit();

  bool simple_ = true;
};

}  // namespace quorin::editor
