/*
 * Keeps the preview grid's titles, records, sort rules and alignment, and tells an observer, if
 * one is set, before and after each change. Prepare has to run first, because it drops the old
 * rows and fixes the columns that the other methods work within. A stored row ends at its last
 * supplied cell, so code that reads one must check its length before indexing. Rows count from 1
 * and columns from 0.
 */
#include "core/preview_table.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "quorin/output_record.h"
#include "quorin/workbook_store.h"

namespace quorin::editor {
namespace {

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Returned by reference for a missing cell, so it has to outlive the call; a local string would
// dangle.
const std::string kEmpty;

// A number cell's value; texts that are not numbers sort before every
// number, in text order among themselves.
std::tuple<bool, double, std::string_view> NumberKey(const std::string& text) {
  try {
    // The text comes third, so equal values written differently still have a fixed order. The key
    // only views `text`, which must outlive it.
    return {true, ParseDecimal(text), text};
  } catch (const std::invalid_argument&) {
    return {false, 0, text};
  }
}

// "dd.mm.yyyy", "dd.mm.yyyy hh:nn:ss" and "hh:nn:ss" as yyyymmdd + time, so
// that dates sort by year first; anything else by its text after them.
std::string DateKey(const std::string& text) {
  if (text.size() >= 10 && text[2] == '.' && text[5] == '.') {
    // "05.03.2024 14:07:00" becomes "20240305 14:07:00". With exactly ten characters substr(10) is
    // empty, not an error.
    return text.substr(6, 4) + text.substr(3, 2) + text.substr(0, 2) + text.substr(10);
  }
  return text;
}

}  // namespace

void PreviewTable::Prepare(const FieldArray& kinds, const FieldArray& names) {
  if (observer_ != nullptr) {
    observer_->BeforeReset();
  }
  rows_.clear();
  // ColumnCount() is the size of titles_, so this must be set before the loop below tests against
  // it.
  titles_.assign(static_cast<std::size_t>(CountNamedFields(names)), std::string());
  sortKeys_.assign(titles_.size(), SortKey::Text);
  for (int slot = 1; slot <= kFieldSlots; ++slot) {
    const int column = slot - 1;
    const std::string& kind = kinds[slot];
    const bool right =
        Contains(kind, "Datum") || Contains(kind, "Ura") || Contains(kind, "Stevilo");
    rightAligned_[slot] = right ? column : -1;
    if (column < ColumnCount()) {
      titles_[column] = names[slot];
      // "Datum in ura" sorts as a date. "Ura" alone sorts as text, which for hh:nn:ss is already
      // time order.
      sortKeys_[column] = Contains(kind, "Stevilo") ? SortKey::Number
                          : Contains(kind, "Datum") ? SortKey::Date
                                                    : SortKey::Text;
    }
  }
  // Index 0 belongs to no slot; -1 keeps it from naming column 0 in RightAlignedColumns().
  rightAligned_[0] = -1;
  if (observer_ != nullptr) {
    observer_->AfterReset();
  }
}

const std::string& PreviewTable::Cell(int row, int column) const {
  if (row < 1 || row > PreviewRowCount() || column < 0 || column >= ColumnCount()) {
    return kEmpty;
  }
  const std::vector<std::string>& cells = rows_[row - 1];
  return static_cast<std::size_t>(column) < cells.size() ? cells[column] : kEmpty;
}

bool PreviewTable::RightAligned(int column) const {
  for (int slot = 1; slot <= kFieldSlots; ++slot) {
    if (rightAligned_[slot] == column) {
      return true;
    }
  }
  return false;
}

int PreviewTable::AppendRow(const RowTexts& texts) {
  const int row = PreviewRowCount() + 1;
  if (observer_ != nullptr) {
    observer_->BeforeAppend(row);
  }
  std::vector<std::string> cells;
  for (int slot = 1; slot <= std::min(ColumnCount(), kFieldSlots); ++slot) {
    if (texts[slot]) {
      // Slots come in rising order, so this only ever grows the row: texts for slots 1 and 3 give
      // three cells with an empty one between.
      cells.resize(slot);
      cells[slot - 1] = *texts[slot];
    }
  }
  rows_.push_back(std::move(cells));
  if (observer_ != nullptr) {
    observer_->AfterAppend(row);
  }
  return row;
}

void PreviewTable::SortByColumn(int column, bool ascending) {
  // Returns before the observer hears anything, so no BeforeSort is left without its AfterSort.
  if (column < 0 || column >= ColumnCount()) {
    return;
  }
  if (observer_ != nullptr) {
    observer_->BeforeSort();
  }
  const auto cell = [column](const std::vector<std::string>& row) -> const std::string& {
    return static_cast<std::size_t>(column) < row.size() ? row[column] : kEmpty;
  };
  const auto less = [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    switch (sortKeys_[column]) {
      case SortKey::Number:
        return NumberKey(cell(a)) < NumberKey(cell(b));
      case SortKey::Date:
        return DateKey(cell(a)) < DateKey(cell(b));
      case SortKey::Text:
        break;
    }
    return cell(a) < cell(b);
  };
  if (ascending) {
    std::stable_sort(rows_.begin(), rows_.end(), less);
  } else {
    // Descending swaps the arguments instead of negating `less`, which would call equal rows
    // smaller than each other and break the ordering the sort requires. Equal rows keep their
    // order in both directions.
    std::stable_sort(rows_.begin(), rows_.end(),
                     [&](const auto& a, const auto& b) { return less(b, a); });
  }
  if (observer_ != nullptr) {
    observer_->AfterSort();
  }
}

}  // namespace quorin::editor
