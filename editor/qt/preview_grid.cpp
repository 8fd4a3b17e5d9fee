#include "qt/preview_grid.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPalette>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace quorin::editor {
namespace {

constexpr int kColumnWidth = 80;
constexpr int kRowHeight = 22;

}  // namespace

PreviewModel::PreviewModel(PreviewTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

PreviewModel::~PreviewModel() = default;

int PreviewModel::rowCount(const QModelIndex& parent) const {
  // Only the invisible root has rows; a cell has no children, as Qt expects of a table.
  return parent.isValid() ? 0 : table_.PreviewRowCount();
}

int PreviewModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : table_.ColumnCount();
}

QVariant PreviewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) {
    return {};
  }
  if (role == Qt::DisplayRole) {
    // Qt counts rows from 0, the table's records from 1: view row 0 reads table row 1.
    return QString::fromStdString(table_.Cell(index.row() + 1, index.column()));
  }
  if (role == Qt::TextAlignmentRole && table_.RightAligned(index.column())) {
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
  }
  return {};
}

QVariant PreviewModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Row titles and sections out of range get Qt's default answer, so the table is asked only for
  // columns it has.
  if (orientation != Qt::Horizontal || section < 0 || section >= table_.ColumnCount()) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  if (role == Qt::DisplayRole) {
    return QString::fromStdString(table_.Title(section));
  }
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::Alignment(
        (table_.RightAligned(section) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
  }
  return {};
}

void PreviewModel::BeforeReset() {
  beginResetModel();
}
void PreviewModel::AfterReset() {
  endResetModel();
}
void PreviewModel::BeforeAppend(int row) {
  // Table row 5 is view row 4; first and last are the same because one row is added.
  beginInsertRows(QModelIndex(), row - 1, row - 1);
}
void PreviewModel::AfterAppend(int) {
  endInsertRows();
}
void PreviewModel::BeforeSort() {
  // Rows change places but not in number, so this is a layout change and not a reset.
  emit layoutAboutToBeChanged();
}
void PreviewModel::AfterSort() {
  emit layoutChanged();
}

PreviewGrid::PreviewGrid(QTableView& grid)
    : QObject(&grid), grid_(grid), model_(new PreviewModel(table_, this)) {
  table_.SetObserver(this);
  grid_.setModel(model_);
  grid_.setAlternatingRowColors(true);
  QPalette palette = grid_.palette();
  palette.setColor(QPalette::AlternateBase, QColor(241, 241, 241));
  grid_.setPalette(palette);
  grid_.setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_.setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_.setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid_.setShowGrid(true);
  grid_.setSortingEnabled(false);  // it would re-sort at every new row
  grid_.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  grid_.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  grid_.setWordWrap(false);
  QHeaderView* titles = grid_.horizontalHeader();
  titles->setDefaultSectionSize(kColumnWidth);
  titles->setMinimumSectionSize(8);
  titles->setSectionResizeMode(QHeaderView::Interactive);
  titles->setStretchLastSection(false);
  titles->setSectionsClickable(true);
  titles->setSortIndicatorShown(true);
  // -1 means no sorted column. It is set before the connection below, so it starts no sort.
  titles->setSortIndicator(-1, Qt::AscendingOrder);
  titles->setHighlightSections(false);
  QHeaderView* rows = grid_.verticalHeader();
  rows->setDefaultSectionSize(kRowHeight);
  rows->setMinimumSectionSize(kRowHeight);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->hide();  // no fixed column
  // A title click flips the header's sort indicator, and this signal then sorts the table once;
  // the view's own sorting is off.
  connect(titles, &QHeaderView::sortIndicatorChanged, this,
          [this](int column, Qt::SortOrder order) { Sort(column, order); });
  viewport_ = grid_.viewport();
  viewport_->installEventFilter(this);
}

void PreviewGrid::AfterAppend(int row) {
  model_->AfterAppend(row);
  // The current row moves to the last row (and into view) at the next turn
  // of the event loop: finding a row's place makes Qt's header add up every
  // row height once after rows were added, so rows that come together pay
  // for that once.
  if (!moveToLastPending_) {
    moveToLastPending_ = true;
    QTimer::singleShot(0, this, [this] { MoveToLastRow(); });
  }
}

void PreviewGrid::MoveToLastRow() {
  // Cleared first, so that the next append schedules a new move.
  moveToLastPending_ = false;
  const int rows = table_.PreviewRowCount();
  // Checked again because the table may have been emptied between the append and this turn of the
  // event loop.
  if (table_.ColumnCount() > 0 && rows > 0) {
    grid_.selectionModel()->setCurrentIndex(
        model_->index(rows - 1, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

void PreviewGrid::Prepare(const FieldArray& kinds, const FieldArray& names) {
  {
    const QSignalBlocker quiet(grid_.horizontalHeader());
    grid_.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  }
  table_.Prepare(kinds, names);
  // Each column at least as wide as its title and, for a date or time, the
  // date or time (it stays readable however the stretch shares the width).
  const QFontMetrics cells(grid_.font());
  const QFontMetrics titles(grid_.horizontalHeader()->font());
  const int padding =
      2 * grid_.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid_) +
      cells.averageCharWidth() + 4;
  minimumWidths_.assign(static_cast<std::size_t>(table_.ColumnCount()), 0);
  for (int column = 0; column < table_.ColumnCount(); ++column) {
    const std::string& kind = kinds[column + 1];
    const char* sample = kind == "Datum in ura" ? "00.00.0000 00:00:00"
                         : kind == "Datum"      ? "00.00.0000"
                         : kind == "Ura"        ? "00:00:00"
                                                : "";
    minimumWidths_[column] =
        std::max(cells.horizontalAdvance(QString::fromLatin1(sample)),
                 titles.horizontalAdvance(QString::fromStdString(table_.Title(column)))) +
        padding;
    grid_.setColumnWidth(column, std::max(kColumnWidth, minimumWidths_[column]));
  }
  Stretch();
}

void PreviewGrid::Stretch() {
  const int count = table_.ColumnCount();
  const int width = grid_.viewport()->width();
  if (count == 0 || width <= 0) {
    return;
  }
  std::vector<int> widths(static_cast<std::size_t>(count));
  std::vector<int> minimums(static_cast<std::size_t>(count), 1);
  for (int column = 0; column < count; ++column) {
    widths[column] = std::max(1, grid_.columnWidth(column));
    if (static_cast<std::size_t>(column) < minimumWidths_.size()) {
      minimums[column] = std::max(1, minimumWidths_[column]);
    }
  }
  // Shares in proportion to the widths as they are; a column whose share
  // would be below its minimum keeps the minimum and the others share the
  // rest. When even the minimums do not fit, the grid scrolls sideways.
  std::vector<bool> fixed(static_cast<std::size_t>(count), false);
  std::vector<int> shares(static_cast<std::size_t>(count));
  for (bool again = true; again;) {
    again = false;
    long weight = 0;
    int room = width;
    for (int column = 0; column < count; ++column) {
      if (fixed[column]) {
        room -= minimums[column];
      } else {
        weight += widths[column];
      }
    }
    int used = 0;
    int last = -1;
    for (int column = 0; column < count; ++column) {
      if (fixed[column]) {
        shares[column] = minimums[column];
        continue;
      }
      shares[column] =
          weight > 0
              ? static_cast<int>(static_cast<long>(widths[column]) * std::max(0, room) / weight)
              : 0;
      used += shares[column];
      last = column;
    }
    if (last >= 0) {
      shares[last] += std::max(0, room) - used;  // what rounding left over
    }
    for (int column = 0; column < count; ++column) {
      if (!fixed[column] && shares[column] < minimums[column]) {
        fixed[column] = true;
        again = true;
      }
    }
  }
  for (int column = 0; column < count; ++column) {
    grid_.setColumnWidth(column, std::max(1, shares[column]));
  }
}

bool PreviewGrid::eventFilter(QObject* watched, QEvent* event) {
  // Only the viewport's own pointer, kept from the start, is compared: the
  // viewport still gets events while the grid around it is being destroyed,
  // when asking the grid for anything is no longer allowed.
  if (event->type() == QEvent::Resize && watched == viewport_) {
    Stretch();
  }
  // The base returns false, so the viewport still handles the resize itself.
  return QObject::eventFilter(watched, event);
}

void PreviewGrid::Sort(int column, Qt::SortOrder order) {
  // A negative column is the header's "no sorting" state and leaves the rows as they are.
  if (column < 0) {
    return;
  }
  table_.SortByColumn(column, order == Qt::AscendingOrder);
}

}  // namespace quorin::editor
