/*
 * Takes cell references and areas apart as text and rewrites those that must grow when a row is
 * added. GrownName strips the sheet name and hands the rest to GrownArea, which splits both
 * corners with ParseCellRef; an empty result at any step means the text does not qualify and
 * passes straight up. ParseRowNumber throws instead, as a bad row number makes the sheet
 * unreadable.
 */
#include "xlsx/sheet_scan.h"

namespace quorin::xlsx {

// Splits "$AB$12" into column "$AB", absoluteRow true and row 12. Letters keep their case, and a
// reference without row digits, such as "A", yields nothing.
std::optional<CellRef> ParseCellRef(std::string_view text) {
  CellRef ref;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') {
    ref.column += '$';
    ++i;
  }
  const std::size_t letters = i;
  while (i < text.size() &&
         ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    ref.column += text[i++];
  }
  if (i == letters || i - letters > 3) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '$') {
    ref.absoluteRow = true;
    ++i;
  }
  const std::string_view digits = text.substr(i);
  // At most seven digits, so the value always fits and from_chars below cannot overflow.
  if (digits.empty() || digits.size() > 7) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), ref.row);
  return ref;
}

// An area "A1:C10" whose last row is `lastRow`, with that row made `newRow`;
// nothing for any other text (one cell, whole columns, another last row).
std::optional<std::string> GrownArea(std::string_view area, std::int64_t lastRow,
                                     std::int64_t newRow) {
  const auto colon = area.find(':');
  if (colon == std::string_view::npos || lastRow < 1) {
    return std::nullopt;
  }
  const auto first = ParseCellRef(area.substr(0, colon));
  const auto last = ParseCellRef(area.substr(colon + 1));
  // Both corners need a row, and the area must end exactly at `lastRow`: with 10 and 11,
  // "A1:$C$10" becomes "A1:$C$11", while "A1:C9" is refused.
  if (!first || !last || last->row != lastRow || first->row > lastRow) {
    return std::nullopt;
  }
  return std::string(area.substr(0, colon + 1)) + last->column + (last->absoluteRow ? "$" : "") +
         std::to_string(newRow);
}

// A defined name's formula "Sheet!$A$1:$C$10" (or "'My sheet'!...") over
// an area of `sheet` that ends at `lastRow`, grown to `newRow`.
std::optional<std::string> GrownName(std::string_view formula, std::string_view sheet,
                                     std::int64_t lastRow, std::int64_t newRow) {
  const std::string_view text = TrimView(formula);
  // The last "!" is the separator, since a quoted sheet name may contain one itself.
  const auto bang = text.rfind('!');
  if (bang == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view quotedName = text.substr(0, bang);
  std::string name;
  if (quotedName.size() >= 2 && quotedName.front() == '\'' && quotedName.back() == '\'') {
    const std::string_view inner = quotedName.substr(1, quotedName.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        // A quote inside a quoted name must be doubled: 'It''s' reads as It's. A lone one means
        // this is not a single quoted name.
        if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
          return std::nullopt;
        }
        ++i;
      }
      name += inner[i];
    }
  } else {
    name = std::string(quotedName);
  }
  if (name != sheet) {
    return std::nullopt;
  }
  const auto area = GrownArea(text.substr(bang + 1), lastRow, newRow);
  if (!area) {
    return std::nullopt;
  }
  return std::string(quotedName) + "!" + *area;
}

// ---- the sheet part -------------------------------------------------------------

std::int64_t ParseRowNumber(const char* text) {
  std::int64_t value = 0;
  const std::string_view view(text);
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be digits: "12a" stops early and is refused, as are an empty text and 0.
  if (result.ec != std::errc() || result.ptr != view.data() + view.size() || value < 1 ||
      value > workbook::kMaxSheetRows) {
    throw WorkbookReadError("neveljavna številka vrstice \"" + std::string(view) + "\"");
  }
  return value;
}

// The last column of a reference such as "A1:J20" or "C3" (0 when unreadable).
int LastColumnOf(std::string_view ref) {
  const auto colon = ref.find(':');
  const std::string_view cell = colon == std::string_view::npos ? ref : ref.substr(colon + 1);
  int column = 0;
  for (char c : cell) {
    if (c >= 'A' && c <= 'Z') {
      // Letters are base 26 digits with A as 1, so "AB7" gives 1 * 26 + 2 = 28.
      column = column * 26 + (c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + (c - 'a' + 1);
    } else {
      break;
    }
  }
  return column;
}

std::string FirstCellOf(std::string_view ref) {
  const auto colon = ref.find(':');
  const std::string_view cell = colon == std::string_view::npos ? ref : ref.substr(0, colon);
  return cell.empty() ? std::string("A1") : std::string(cell);
}

}  // namespace quorin::xlsx
