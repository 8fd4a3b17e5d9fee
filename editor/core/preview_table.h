// PreviewTable: the content of the live preview grid sg, without the widget.
//
// Grid column c (from 0) belongs to field slot c + 1; the title row (row 0)
// holds the field names and stays fixed; rows 1..previewRowCount hold the
// records, oldest first until the operator sorts. There are as many columns
// as named fields (CountNamedFields), so a slot beyond that count is not
// shown even when it is named. rightAlignedColumns[i] is i - 1 for a slot
// whose kind contains "Datum", "Ura" or "Stevilo" (else -1), and a column is
// right-aligned, its title included, when its index is one of them.
//
// Appending is O(1) (amortised) and sorting touches only the rows: the widget
// layer hears of each change through PreviewTableObserver, so it never has to
// repaint or re-read the whole grid for one new row. Owned by the window and
// used on the window thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quorin/settings.h"

namespace quorin::editor {

class PreviewTableObserver {
 public:
  virtual ~PreviewTableObserver() = default;
  virtual void BeforeReset() {}
  virtual void AfterReset() {}
  // Row `row` (1-based grid row) is about to be added / has been added.
  virtual void BeforeAppend(int /*row*/) {}
  virtual void AfterAppend(int /*row*/) {}
  virtual void BeforeSort() {}
  virtual void AfterSort() {}
};

// The text of each field slot's grid cell (index 1..10); nullopt: no cell.
using RowTexts = std::array<std::optional<std::string>, kFieldSlots + 1>;

class PreviewTable {
 public:
  // PreparePreviewGrid: clears every row, column and text, then sets the
  // columns and titles from the names and the alignment from the kinds.
  void Prepare(const FieldArray& kinds, const FieldArray& names);

  int ColumnCount() const { return static_cast<int>(titles_.size()); }
  // Records in the grid; the newest is in grid row PreviewRowCount().
  int PreviewRowCount() const { return static_cast<int>(rows_.size()); }
  const std::string& Title(int column) const { return titles_.at(column); }
  // Grid row 1..PreviewRowCount(), column 0..ColumnCount()-1.
  const std::string& Cell(int row, int column) const;
  bool RightAligned(int column) const;
  const std::array<int, kFieldSlots + 1>& RightAlignedColumns() const { return rightAligned_; }

  // The row append: previewRowCount + 1, the cells of the shown slots set in
  // the new last row. Returns the new row's index (PreviewRowCount()).
  int AppendRow(const RowTexts& texts);

  // A title click: sorts the record rows by `column` (stable). Numbers
  // (kinds with "Stevilo") by value, dates "dd.mm.yyyy[ hh:nn:ss]" by date,
  // all else by text. The next record still goes to the last row.
  void SortByColumn(int column, bool ascending);

  void SetObserver(PreviewTableObserver* observer) { observer_ = observer; }

 private:
  enum class SortKey { Text, Number, Date };

  std::vector<std::string> titles_;
  std::vector<SortKey> sortKeys_;
  std::array<int, kFieldSlots + 1> rightAligned_{};
  std::vector<std::vector<std::string>> rows_;
  PreviewTableObserver* observer_ = nullptr;
};

}  // namespace quorin::editor
