#include "ods/ods_rewrite.h"

namespace quorin::ods {

// ---- ranges over the data -----------------------------------------------------

// Splits `text` at the last `separator` outside '...' quotes (npos: none).
std::size_t LastOutsideQuotes(std::string_view text, char separator) {
  bool quoted = false;
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted = !quoted;
    } else if (text[i] == separator && !quoted) {
      found = i;
    }
  }
  return quoted ? std::string_view::npos : found;
}

// "$'Moj list'" -> "Moj list"; "Podatki" -> "Podatki".
std::string TableNameOf(std::string_view text) {
  if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string name;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      name += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') {
        ++i;
      }
    }
    return name;
  }
  return std::string(text);
}

// The row of a cell address part such as "$C$10" (0 when it is none).
std::uint64_t RowOf(std::string_view cell, std::size_t& digitsAt) {
  std::size_t i = 0;
  if (i < cell.size() && cell[i] == '$') {
    ++i;
  }
  const std::size_t letters = i;
  while (i < cell.size() && cell[i] >= 'A' && cell[i] <= 'Z') {
    ++i;
  }
  if (i == letters) {
    return 0;
  }
  if (i < cell.size() && cell[i] == '$') {
    ++i;
  }
  digitsAt = i;
  std::uint64_t row = 0;
  const auto result = std::from_chars(cell.data() + i, cell.data() + cell.size(), row);
  return result.ec == std::errc() && result.ptr == cell.data() + cell.size() ? row : 0;
}

// A range address "Podatki.A1:Podatki.C10" over table `table` whose last row
// is `lastRow`, with that row made `newRow`; nothing for any other address.
std::optional<std::string> GrownAddress(std::string_view address, const std::string& table,
                                        std::uint64_t lastRow, std::uint64_t newRow) {
  const std::size_t colon = LastOutsideQuotes(address, ':');
  if (colon == std::string_view::npos || lastRow == 0 ||
      LastOutsideQuotes(address, ' ') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view first = address.substr(0, colon);
  const std::string_view last = address.substr(colon + 1);
  const std::size_t firstDot = LastOutsideQuotes(first, '.');
  const std::size_t lastDot = LastOutsideQuotes(last, '.');
  if (firstDot == std::string_view::npos || lastDot == std::string_view::npos ||
      TableNameOf(first.substr(0, firstDot)) != table ||
      (lastDot > 0 && TableNameOf(last.substr(0, lastDot)) != table)) {
    return std::nullopt;
  }
  std::size_t digitsAt = 0, ignored = 0;
  const std::string_view lastCell = last.substr(lastDot + 1);
  const std::uint64_t firstRow = RowOf(first.substr(firstDot + 1), ignored);
  if (RowOf(lastCell, digitsAt) != lastRow || firstRow == 0 || firstRow > lastRow) {
    return std::nullopt;
  }
  return std::string(address.substr(0, colon + 1 + lastDot + 1 + digitsAt)) +
         std::to_string(newRow);
}

// The row the new record goes to in `table`.
std::uint64_t NewRowOf(const TableScan& table) {
  return std::max<std::uint64_t>(table.lastOccupied, 1) + 1;
}

// The splices that grow the database and named ranges that end at the
// table's last occupied row by the new row (a range in the table's own
// filter included), as they grow when a person types below them.
std::vector<workbook::Splice> RangeSplices(const ContentScanner& scan, const TableScan& table) {
  std::vector<workbook::Splice> splices;
  for (const RangeTag& range : scan.ranges) {
    const auto grown = GrownAddress(range.address, table.name, table.lastOccupied, NewRowOf(table));
    if (!grown) {
      continue;
    }
    const std::string attribute = range.attribute;
    const std::string prefix = table.prefix;
    splices.push_back({range.offset, range.length, [=](std::string_view tag) {
                         return workbook::SetTagAttribute(tag, attribute, prefix, *grown);
                       }});
  }
  return splices;
}

// The splice that puts the new row into `table`. Throws WorkbookWriteError
// for a full sheet.
workbook::Splice RowSplice(const ContentScanner& scan, const TableScan& table,
                           const std::vector<WorkbookCell>& row) {
  const std::uint64_t newRow = NewRowOf(table);
  if (newRow > static_cast<std::uint64_t>(workbook::kMaxSheetRows)) {
    throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                             " vrstic)");
  }
  const Prefixes& p = scan.prefixes;
  const std::string rowXml = RowXml(row, p, table.prefix, p.declarations);
  const RowRun* run = nullptr;
  for (const auto& candidate : table.after) {
    if (candidate.firstRow <= newRow && newRow < candidate.firstRow + candidate.repeat) {
      run = &candidate;
      break;
    }
  }
  if (run != nullptr) {
    const RowRun r = *run;
    const std::string tablePrefix = table.prefix;
    return {r.offset, r.end - r.offset, [=](std::string_view original) {
              const std::string_view startTag = original.substr(0, r.startTagLength);
              const std::string_view rest = original.substr(r.startTagLength);
              const auto withRepeat = [&](std::uint64_t count) {
                return workbook::SetTagAttribute(startTag, "number-rows-repeated", tablePrefix,
                                                 std::to_string(count)) +
                       std::string(rest);
              };
              const std::uint64_t before = newRow - r.firstRow;
              const std::uint64_t after = r.firstRow + r.repeat - newRow - 1;
              std::string out;
              if (before > 0) {
                out += withRepeat(before);
              }
              out += rowXml;
              if (after > 0) {
                out += withRepeat(after);
              }
              return out;
            }};
  }
  std::string insert;
  if (newRow > table.nextRow) {
    insert += EmptyRows(newRow - table.nextRow, p, table.prefix);
  }
  insert += rowXml;
  if (table.empty) {
    const std::string close = "</" + p.Name(table.prefix, "table") + ">";
    return {table.startOffset, table.startLength, [=](std::string_view tag) {
              std::string open(tag);
              open.erase(open.size() - 2);
              return open + ">" + insert + close;
            }};
  }
  return {table.insertAt, 0, [insert](std::string_view) { return insert; }};
}

// The splice that adds the date styles the row needs, if any; known once
// the automatic styles have been read.
std::optional<workbook::Splice> StylesSplice(const ContentScanner& scan,
                                             const std::vector<WorkbookCell>& row) {
  const bool needsDateStyles = std::any_of(row.begin(), row.end(), [](const WorkbookCell& c) {
    return c.type == CellType::Date || c.type == CellType::Time || c.type == CellType::DateTime;
  });
  const Prefixes& p = scan.prefixes;
  const std::string styles = needsDateStyles ? DateStyles(p, scan.styleNames) : std::string();
  if (styles.empty()) {
    return std::nullopt;
  }
  const std::string name = p.Name(p.office, "automatic-styles");
  const std::string block = "<" + name + p.declarations + ">" + styles + "</" + name + ">";
  if (!scan.sawStyles) {
    return workbook::Splice{scan.bodyOffset, 0, [block](std::string_view) { return block; }};
  }
  if (scan.stylesEmpty) {
    return workbook::Splice{scan.stylesOffset, scan.stylesLength,
                            [block](std::string_view) { return block; }};
  }
  return workbook::Splice{scan.stylesEnd, 0, [styles](std::string_view) { return styles; }};
}

// content.xml in one pass: what expat has parsed goes on to the deflater at
// once, except what lies after the active table's last occupied row (the new
// row goes there) and what lies after the place of the date styles until
// they are known. False, with nothing usable in `out`, when the content has
// to be read twice: the named active table is missing, or too much would
// have to wait.
bool OnePass(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
             const std::vector<WorkbookCell>& row, workbook::DeflatedPart& out) {
  constexpr std::size_t kMaxHeld = std::size_t{16} << 20;
  ContentScanner scan(activeName);
  const TableScan& active = activeName.empty() ? scan.first : scan.named;
  workbook::BackgroundDeflate writer(out);
  std::string hold;
  std::uint64_t holdStart = 0;
  std::optional<workbook::Splice> styles;
  bool stylesDone = false;
  bool tooMuch = false;
  const auto writeUpTo = [&](std::uint64_t offset) {
    if (offset <= holdStart) {
      return;
    }
    const auto count = static_cast<std::size_t>(offset - holdStart);
    writer.Write(hold.data(), count);
    hold.erase(0, count);
    holdStart = offset;
  };
  const auto advance = [&](std::uint64_t limit) {
    const std::uint64_t received = holdStart + hold.size();
    if (!stylesDone) {
      if (!scan.stylesKnown) {
        // Styles may still go anywhere from the first possible place on.
        limit = std::min(limit, scan.sawStyles ? scan.stylesOffset : limit);
      } else {
        styles = StylesSplice(scan, row);
        if (styles && styles->offset + styles->length <= received) {
          writeUpTo(styles->offset);
          const std::string original = hold.substr(0, static_cast<std::size_t>(styles->length));
          hold.erase(0, original.size());
          holdStart += original.size();
          const std::string replacement = styles->edit(original);
          writer.Write(replacement.data(), replacement.size());
          stylesDone = true;
        } else if (!styles) {
          stylesDone = true;
        } else {
          limit = std::min(limit, styles->offset);
        }
      }
    }
    if (active.present) {
      limit =
          std::min(limit, active.lastOccupied > 0 ? active.lastOccupiedEnd : active.startOffset);
    }
    writeUpTo(std::min(limit, received));
    if (hold.size() > kMaxHeld) {
      tooMuch = true;
    }
  };
  zip.StreamAhead(index, kContentPart, [&](const char* data, std::size_t size) {
    if (tooMuch) {
      return;
    }
    hold.append(data, size);
    scan.FeedChunk(data, size, "content.xml");
    advance(scan.Watermark());
  });
  if (tooMuch) {
    return false;
  }
  scan.FeedEnd("content.xml");
  if (!scan.first.present) {
    throw WorkbookReadError("preglednica nima nobene tabele");
  }
  if (!active.present) {
    return false;  // settings.xml names a table that is not there: the first one takes it
  }
  advance(holdStart);  // the styles, if they waited for the last bytes
  if (!stylesDone) {
    return false;
  }
  const workbook::Splice rowSplice = RowSplice(scan, active, row);
  if (rowSplice.offset < holdStart) {
    return false;  // cannot happen: the row goes after what was written
  }
  std::vector<workbook::Splice> splices{rowSplice};
  for (auto& range : RangeSplices(scan, active)) {
    if (range.offset < rowSplice.offset + rowSplice.length) {
      return false;  // a range before the new row: written already, read it twice
    }
    splices.push_back(std::move(range));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  writeUpTo(rowSplice.offset);
  for (auto& splice : splices) {
    splice.offset -= holdStart;
  }
  const std::string rest = std::move(hold);
  workbook::CopyWithSplices([&](const workbook::ByteSink& sink) { sink(rest.data(), rest.size()); },
                            std::move(splices),
                            [&](const char* data, std::size_t size) { writer.Write(data, size); });
  writer.Finish(true);
  return true;
}

// content.xml read twice: once to scan it (kept beside, uncompressed), once
// to copy it with the splices.
void TwoPasses(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
               const std::vector<WorkbookCell>& row, const std::filesystem::path& target,
               workbook::DeflatedPart& out) {
  ContentScanner scan(activeName);
  workbook::ScratchFile contentText(target, ".text");
  scan.ParseEntry(zip, index, kContentPart, "content.xml", &contentText);
  contentText.Finish();
  const TableScan& table = scan.named.present ? scan.named : scan.first;
  if (!table.present) {
    throw WorkbookReadError("preglednica nima nobene tabele");
  }
  std::vector<workbook::Splice> splices{RowSplice(scan, table, row)};
  for (auto& range : RangeSplices(scan, table)) {
    splices.push_back(std::move(range));
  }
  if (auto styles = StylesSplice(scan, row)) {
    splices.push_back(std::move(*styles));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  workbook::BackgroundDeflate writer(out);
  workbook::CopyWithSplices(workbook::FileSource(contentText.Path()), std::move(splices),
                            [&](const char* data, std::size_t size) { writer.Write(data, size); });
  writer.Finish(true);
}

}  // namespace quorin::ods
