// PreviewGrid: the live preview grid sg, a QTableView over the editor's
// PreviewTable, which it owns (so the table lives exactly as long as the
// widget that shows it).
//
// Settings: every second row RGB 241, 241, 241; no editing; a title click
// sorts the rows by that column (once per click, so the next record still
// goes to the last row); columns 80 and rows 22 pixels by default; grid
// lines; whole rows selected, ranges allowed; columns sized by dragging and
// by a double click on a border; smooth scrolling. The title row is the
// horizontal header; there is no fixed column. Right-aligned columns (the
// table's rule) are right-aligned in the title row too.
//
// A new record inserts one row into the view (no reset, no repaint of the
// other rows) and makes it the current row at the next turn of the event
// loop (rows that arrive together move it once). Stretch() widens or narrows the
// columns in proportion so that together they fill the grid's width, never a
// column below what shows its title and, for a date or time kind, a date or
// time whole (the grid then scrolls sideways instead); the
// grid does it after every PreparePreviewGrid and whenever its size changes
// (the window is resized, the splitter is moved). Window thread only.
#pragma once

#include <QAbstractTableModel>
#include <QObject>
#include <vector>

#include "core/preview_table.h"

class QTableView;

namespace quorin::editor {

// The table's content for the view; PreviewGrid tells it of each change.
class PreviewModel final : public QAbstractTableModel, public PreviewTableObserver {
 public:
  PreviewModel(PreviewTable& table, QObject* parent);
  ~PreviewModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void BeforeReset() override;
  void AfterReset() override;
  void BeforeAppend(int row) override;
  void AfterAppend(int row) override;
  void BeforeSort() override;
  void AfterSort() override;

 private:
  PreviewTable& table_;
};

class PreviewGrid final : public QObject, private PreviewTableObserver {
 public:
  // Configures `grid` (sg); `grid` owns this object.
  explicit PreviewGrid(QTableView& grid);

  // PreparePreviewGrid with the editor's field slots, then the stretch.
  void Prepare(const FieldArray& kinds, const FieldArray& names);
  void Stretch();

  PreviewTable& Table() { return table_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BeforeReset() override { model_->BeforeReset(); }
  void AfterReset() override { model_->AfterReset(); }
  void BeforeAppend(int row) override { model_->BeforeAppend(row); }
  void AfterAppend(int row) override;
  void BeforeSort() override { model_->BeforeSort(); }
  void AfterSort() override { model_->AfterSort(); }
  void Sort(int column, Qt::SortOrder order);
  void MoveToLastRow();

  QTableView& grid_;
  PreviewTable table_;
  PreviewModel* model_;
  QObject* viewport_ = nullptr;  // sg's viewport, whose resizes stretch the columns
  bool moveToLastPending_ = false;
  std::vector<int> minimumWidths_;  // per column, set by Prepare
};

}  // namespace quorin::editor
