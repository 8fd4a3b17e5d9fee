#include "xls/biff8_workbook.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cells/number_format.h"
#include "xls/biff8_sst.h"

namespace quorin {
namespace {

// The append is built of the BIFF8 pieces of its room.
using namespace biff8;

// What an append to a workbook stream works out, stage by stage, and the
// edits it makes.
struct AppendPlan {
  std::string_view stream;
  Globals g;
  // The top-level substreams after the globals, and the active sheet's.
  std::vector<std::size_t> substreams;
  std::size_t active = 0;

  // The active sheet as it is: its last occupied row, from the cell records
  // alone, and the places the new row can go.
  bool hasCell = false;
  std::uint16_t lastRow = 0;
  std::size_t afterCells = 0;
  std::size_t afterRows = 0;
  std::vector<RawRecord> dimensions;  // one; a second one is kept right too
  std::optional<RawRecord> window2;
  std::vector<RawRecord> lookups;
  std::size_t sheetEof = 0;
  std::uint16_t newRow = 0;

  // Number formats and cell styles added for the new cells.
  std::uint16_t nextFormat = kFirstCustomFormat;
  std::string newFormats;
  std::string newXfs;
  std::vector<std::string> addedXfs;

  // The shared string table: the places of its strings and of the new ones.
  std::vector<StringPlace> oldPlaces;
  bool hadSst = false;
  std::string freshSst;  // the body of a new SST record, when there was none
  std::optional<SstWriter> sstWriter;
  std::vector<StringPlace> newPlaces;
  std::size_t extSstOffset = 0;             // in the edit that holds it
  std::vector<std::size_t> newRecordSizes;  // bodies of the last and the added records

  // The new rows' cell records and the columns each spans (a row without
  // cells takes no row number), and the columns all of them span.
  struct NewRow {
    std::uint16_t number = 0;
    std::string cells;
    int firstColumn = kMaxColumns;
    int endColumn = 0;
  };
  std::vector<NewRow> rows;
  std::size_t taken = 0;  // of the rows asked for: those that fit, from the first
  int firstColumn = kMaxColumns;
  int endColumn = 0;

  StreamEdits edits;

  bool HasSst() const { return sstWriter || hadSst; }
};

// The substreams after the globals (bytes that follow the last EOF, which
// writers pad the stream with, are carried over unread), and the active
// sheet, which must be a BIFF8 worksheet.
void FindActiveSheet(AppendPlan& plan) {
  const std::string_view stream = plan.stream;
  std::size_t pos = plan.g.end;
  while (pos + 4 <= stream.size() && Get16(stream, pos) == kBof) {
    plan.substreams.push_back(pos);
    pos = WalkSheet(stream, pos, [](const RawRecord&) {});
  }
  for (const SheetRef& sheet : plan.g.sheets) {
    if (!std::binary_search(plan.substreams.begin(), plan.substreams.end(),
                            static_cast<std::size_t>(sheet.start))) {
      Unreadable("položaj lista ne kaže na začetek lista");
    }
  }
  const std::size_t activeIndex = plan.g.activeTab < plan.g.sheets.size() ? plan.g.activeTab : 0;
  plan.active = plan.g.sheets[activeIndex].start;
  RecordReader reader(stream, plan.active);
  RawRecord bof = reader.Next();
  if (bof.body.size() < 4 || Get16(bof.body, 0) != kBiff8)
    Unreadable("list ni v obliki BIFF8");
  if (Get16(bof.body, 2) != kWorksheetKind) {
    throw WorkbookWriteError("aktivni list delovnega zvezka ni delovni list");
  }
}

// The active sheet's last occupied row and the row that comes below it.
void FindLastRow(AppendPlan& plan) {
  bool inCells = false;
  WalkSheet(
      plan.stream, plan.active,
      [&](const RawRecord& r) {
        if (IsCell(r.type)) {
          if (r.body.size() < 6)
            Unreadable("kratek zapis celice");
          plan.lastRow = plan.hasCell ? std::max(plan.lastRow, Get16(r.body, 0)) : Get16(r.body, 0);
          plan.hasCell = true;
          plan.afterCells = r.End();
          inCells = true;
          return;
        }
        if (inCells && FollowsCell(r.type)) {
          plan.afterCells = r.End();
          return;
        }
        inCells = false;
        if (r.type == kRow) {
          plan.afterRows = r.End();
        } else if (r.type == kDimensions) {
          plan.dimensions.push_back(r);
        } else if (r.type == kWindow2 && !plan.window2) {
          plan.window2 = r;
        } else if (r.type == kIndex || r.type == kDbCell) {
          plan.lookups.push_back(r);
        }
      },
      &plan.sheetEof);
  if (plan.hasCell && plan.lastRow >= kXlsMaxRows - 1) {
    throw WorkbookWriteError("list je poln: vseh " + std::to_string(kXlsMaxRows) +
                             " vrstic je zasedenih, vrstice ni mogoče dodati");
  }
  plan.newRow = static_cast<std::uint16_t>(plan.hasCell ? plan.lastRow + 1 : 1);
}

// The cell style a new cell of `type` gets: reused when the workbook
// already has it (a number format found by what it shows), else added.
std::uint16_t StyleFor(AppendPlan& plan, CellType type) {
  Globals& g = plan.g;
  std::uint16_t format = 0;
  if (const auto code = FormatCode(type)) {
    const std::string meaning = workbook::FormatMeaning(*code);
    auto found = std::find_if(g.formats.begin(), g.formats.end(), [&](const auto& f) {
      return !f.second.empty() && workbook::FormatMeaning(f.second) == meaning;
    });
    if (found != g.formats.end()) {
      format = found->first;
    } else {
      format = plan.nextFormat++;
      g.formats.emplace_back(format, std::string(*code));
      plan.newFormats += Record(kFormat, FormatBody(format, *code));
    }
  }
  std::string body = XfBody({.font = 0, .format = format});
  for (std::size_t i = 0; i < g.xfs.size(); ++i) {
    if (g.xfs[i] == body)
      return static_cast<std::uint16_t>(i);
  }
  for (std::size_t i = 0; i < plan.addedXfs.size(); ++i) {
    if (plan.addedXfs[i] == body)
      return static_cast<std::uint16_t>(g.xfs.size() + i);
  }
  if (g.xfs.size() + plan.addedXfs.size() >= kMaxXfs) {
    throw WorkbookWriteError("delovni zvezek ima največje število slogov celic");
  }
  plan.addedXfs.push_back(body);
  plan.newXfs += Record(kXf, body);
  return static_cast<std::uint16_t>(g.xfs.size() + plan.addedXfs.size() - 1);
}

// One new row's cell records, in column order, with their styles; texts go
// to the shared string table (a cell's text up to 32,767 characters, as in
// the desktop program's own files).
void BuildRow(AppendPlan& plan, const std::vector<WorkbookCell>& row, AppendPlan::NewRow& out) {
  const Globals& g = plan.g;
  std::vector<const WorkbookCell*> sorted;
  for (const WorkbookCell& cell : row)
    sorted.push_back(&cell);
  std::stable_sort(sorted.begin(), sorted.end(), [](const WorkbookCell* a, const WorkbookCell* b) {
    return a->column < b->column;
  });
  for (const WorkbookCell* cell : sorted) {
    if (cell->column < 1 || cell->column > kMaxColumns) {
      throw WorkbookWriteError("stolpec " + std::to_string(cell->column) + " je zunaj lista");
    }
    std::optional<std::uint32_t> sstIndex;
    if (cell->type == CellType::Text) {
      if (cell->text.empty())
        continue;
      const BiffText text = ToBiffText(cell->text);
      if (text.units.size() > kMaxText) {
        throw WorkbookWriteError("besedilo v stolpcu " + std::to_string(cell->column) +
                                 " je predolgo za celico .xls");
      }
      if (!plan.sstWriter) {
        plan.sstWriter.emplace(plan.hadSst ? std::string(g.sst.back().body) : plan.freshSst,
                               plan.hadSst ? g.sst.size() - 1 : 0);
      }
      sstIndex = static_cast<std::uint32_t>(plan.oldPlaces.size() + plan.newPlaces.size());
      plan.newPlaces.push_back(plan.sstWriter->Add(text));
    }
    const std::uint16_t xf = StyleFor(plan, cell->type);
    out.cells += CellRecord(out.number, *cell, xf, sstIndex);
    out.firstColumn = std::min(out.firstColumn, cell->column - 1);
    out.endColumn = std::max(out.endColumn, cell->column);
  }
}

// Whether BuildRow takes `row` without throwing for its cells (a column
// outside the sheet, a text too long for a cell).
bool CellsFit(const std::vector<WorkbookCell>& row) {
  return std::all_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
    return cell.column >= 1 && cell.column <= kMaxColumns &&
           (cell.type != CellType::Text || ToBiffText(cell.text).units.size() <= kMaxText);
  });
}

// The new rows, one below the other from the row below the last occupied
// one, as far as the sheet has room: the rows after a full sheet, and from
// a row after the first whose cells cannot be written on, are left for
// later (taken tells how many went); the first row's error fails them all.
void BuildCells(AppendPlan& plan, const std::vector<std::vector<WorkbookCell>>& rows) {
  const Globals& g = plan.g;
  for (const auto& [index, code] : g.formats)
    plan.nextFormat = std::max<std::uint16_t>(plan.nextFormat, index + 1);
  plan.oldPlaces = g.sst.empty() ? std::vector<StringPlace>{} : ReadSstPlaces(g.sst);
  plan.hadSst = !g.sst.empty();
  if (!plan.hadSst) {
    Put32(plan.freshSst, 0);
    Put32(plan.freshSst, 0);
  }
  int next = plan.newRow;
  for (const auto& row : rows) {
    if (next >= kXlsMaxRows || (plan.taken > 0 && !CellsFit(row))) {
      break;
    }
    AppendPlan::NewRow built;
    built.number = static_cast<std::uint16_t>(next);
    BuildRow(plan, row, built);
    ++plan.taken;
    if (built.cells.empty()) {
      continue;
    }
    plan.firstColumn = std::min(plan.firstColumn, built.firstColumn);
    plan.endColumn = std::max(plan.endColumn, built.endColumn);
    plan.rows.push_back(std::move(built));
    ++next;
  }
}

// The added styles, and the new rows: each one's ROW record widened when
// the sheet has one, else added, and their cells below the last occupied
// row.
void PlaceRow(AppendPlan& plan) {
  StreamEdits& edits = plan.edits;
  if (!plan.newFormats.empty())
    edits.Insert(plan.g.formatsEnd ? plan.g.formatsEnd : plan.g.firstXf, plan.newFormats);
  if (!plan.newXfs.empty())
    edits.Insert(plan.g.xfsEnd, plan.newXfs);
  const std::uint16_t first = plan.rows.front().number;
  const std::uint16_t last = plan.rows.back().number;
  std::vector<bool> rowFound(plan.rows.size(), false);
  WalkSheet(plan.stream, plan.active, [&](const RawRecord& r) {
    if (r.type != kRow || r.body.size() < 6)
      return;
    const std::uint16_t number = Get16(r.body, 0);
    if (number < first || number > last || rowFound[number - first])
      return;
    rowFound[number - first] = true;
    const AppendPlan::NewRow& row = plan.rows[number - first];
    const auto firstColumn = static_cast<std::uint16_t>(row.firstColumn);
    const auto endColumn = static_cast<std::uint16_t>(row.endColumn);
    std::string patched = Record(kRow, r.body);
    std::uint16_t from = Get16(r.body, 2);
    std::uint16_t end = Get16(r.body, 4);
    if (from >= end) {
      from = firstColumn;
      end = endColumn;
    }
    Set16(patched, 6, std::min(from, firstColumn));
    Set16(patched, 8, std::max(end, endColumn));
    edits.Replace(r, patched);
  });
  std::string cells;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const AppendPlan::NewRow& row = plan.rows[i];
    if (!rowFound[i]) {
      cells += RowRecord(row.number, static_cast<std::uint16_t>(row.firstColumn),
                         static_cast<std::uint16_t>(row.endColumn));
    }
    cells += row.cells;
  }
  const std::size_t insertAt = plan.hasCell               ? plan.afterCells
                               : plan.afterRows           ? plan.afterRows
                               : !plan.dimensions.empty() ? plan.dimensions.front().End()
                               : plan.window2             ? plan.window2->pos
                                                          : plan.sheetEof;
  edits.Insert(insertAt, cells);
}

// Every DIMENSIONS record of the sheet takes in the new rows (readers believe
// the last one they see). The active sheet's INDEX and DBCELL records point
// into a cell table that now has a new block; they are optional lookups, so
// they go.
void GrowDimensions(AppendPlan& plan) {
  const auto firstColumn = static_cast<std::uint16_t>(plan.firstColumn);
  const auto endColumn = static_cast<std::uint16_t>(plan.endColumn);
  const std::uint16_t newRow = plan.rows.front().number;
  const std::uint16_t lastNew = plan.rows.back().number;
  for (const RawRecord& dimension : plan.dimensions) {
    if (dimension.body.size() < 14)
      continue;
    std::string patched = Record(kDimensions, dimension.body);
    std::uint32_t rowFirst = Get32(dimension.body, 0);
    std::uint32_t rowEnd = Get32(dimension.body, 4);
    std::uint16_t colFirst = Get16(dimension.body, 8);
    std::uint16_t colEnd = Get16(dimension.body, 10);
    if (rowFirst >= rowEnd || colFirst >= colEnd) {
      rowFirst = newRow;
      rowEnd = lastNew + 1u;
      colFirst = firstColumn;
      colEnd = endColumn;
    }
    Set32(patched, 4, std::min(rowFirst, static_cast<std::uint32_t>(newRow)));
    Set32(patched, 8, std::max(rowEnd, lastNew + 1u));
    Set16(patched, 12, std::min(colFirst, firstColumn));
    Set16(patched, 14, std::max(colEnd, endColumn));
    plan.edits.Replace(dimension, patched);
  }
  for (const RawRecord& r : plan.lookups)
    plan.edits.Drop(r);
}

// Formulas over the data now show stale results: every worksheet is marked
// as not calculated (UNCALCED), so the desktop program calculates it again
// when it opens the file.
void MarkUncalced(AppendPlan& plan) {
  for (std::size_t start : plan.substreams) {
    RecordReader reader(plan.stream, start);
    const RawRecord bof = reader.Next();
    if (bof.body.size() < 4 || Get16(bof.body, 2) != kWorksheetKind)
      continue;
    bool uncalced = false;
    WalkSheet(plan.stream, start,
              [&](const RawRecord& r) { uncalced = uncalced || r.type == kUncalced; });
    if (!uncalced)
      plan.edits.Insert(bof.End(), Record(kUncalced, std::string(2, '\0')));
  }
}

// The shared string table with the new strings, and room for its EXTSST,
// whose positions are filled in once the edits are placed (FillExtSst).
void PlaceSst(AppendPlan& plan) {
  if (!plan.HasSst()) {
    return;
  }
  const Globals& g = plan.g;
  StreamEdits& edits = plan.edits;
  const std::size_t stringCount = plan.oldPlaces.size() + plan.newPlaces.size();
  std::string records;
  if (plan.sstWriter) {
    const auto& bodies = plan.sstWriter->Bodies();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      plan.newRecordSizes.push_back(bodies[i].size());
      const std::uint16_t type = i > 0 ? kContinue : plan.hadSst ? g.sst.back().type : kSst;
      records += Record(type, bodies[i]);
    }
  }
  const std::size_t totalNew = plan.newPlaces.size();
  if (plan.hadSst) {
    // The counts in the SST record: its own strings as they are, plus ours.
    const RawRecord& head = g.sst.front();
    std::string counted = Record(kSst, head.body);
    if (plan.sstWriter && g.sst.size() == 1)
      counted = records;
    Set32(counted, 4, Get32(head.body, 0) + static_cast<std::uint32_t>(totalNew));
    Set32(counted, 8, static_cast<std::uint32_t>(stringCount));
    if (g.sst.size() == 1 && plan.sstWriter) {
      edits.Replace(head, counted);
    } else {
      edits.Replace(head, counted.substr(0, head.End() - head.pos));
      if (plan.sstWriter)
        edits.Replace(g.sst.back(), records);
    }
    // A new EXTSST: the old one's positions may be anything (past the end
    // of the stream, say), and the table has more strings now.
    const std::string placeholder(ExtSstSize(stringCount), '\0');
    if (g.extSst) {
      edits.Replace(*g.extSst, placeholder, true);
    } else {
      edits.InsertLater(g.sst.back().End(), placeholder);
    }
  } else {
    // A new table (with its EXTSST) goes before the globals' EOF.
    std::string counted = records;
    Set32(counted, 4, static_cast<std::uint32_t>(totalNew));
    Set32(counted, 8, static_cast<std::uint32_t>(totalNew));
    plan.extSstOffset = counted.size();
    counted += std::string(ExtSstSize(stringCount), '\0');
    counted += Record(kEof, g.eof.body);
    edits.Replace(g.eof, counted, true);
  }
}

// The EXTSST's positions, from where each record of the table starts now
// (the edits sorted).
void FillExtSst(AppendPlan& plan) {
  if (!plan.HasSst()) {
    return;
  }
  StreamEdits& edits = plan.edits;
  std::vector<std::size_t> recordStarts;
  if (plan.hadSst) {
    for (const RawRecord& r : plan.g.sst)
      recordStarts.push_back(edits.Moved(static_cast<std::uint32_t>(r.pos)));
  } else {
    recordStarts.push_back(edits.Moved(static_cast<std::uint32_t>(plan.g.eof.pos)));
  }
  for (std::size_t i = 1; i < plan.newRecordSizes.size(); ++i)
    recordStarts.push_back(recordStarts.back() + 4 + plan.newRecordSizes[i - 1]);
  const auto where = [&](std::size_t i) {
    const StringPlace& place =
        i < plan.oldPlaces.size() ? plan.oldPlaces[i] : plan.newPlaces[i - plan.oldPlaces.size()];
    return std::pair<std::size_t, std::size_t>{recordStarts.at(place.record) + 4 + place.offset,
                                               4 + place.offset};
  };
  const std::string extSst = ExtSstRecord(plan.oldPlaces.size() + plan.newPlaces.size(), where);
  for (Edit& e : edits.All()) {
    if (e.filledLater) {
      e.bytes.replace(plan.extSstOffset, extSst.size(), extSst);
    }
  }
}

// Stream positions stored in records outside the edited regions: every
// BOUNDSHEET, and the INDEX records of the other sheets.
void MoveOffsets(AppendPlan& plan) {
  StreamEdits& edits = plan.edits;
  std::vector<Edit> patches;
  for (const SheetRef& sheet : plan.g.sheets) {
    std::string patched = Record(kBoundSheet, sheet.record.body);
    Set32(patched, 4, edits.Moved(sheet.start));
    patches.push_back({sheet.record.pos, sheet.record.End() - sheet.record.pos, patched});
  }
  for (std::size_t start : plan.substreams) {
    if (start == plan.active)
      continue;
    WalkSheet(plan.stream, start, [&](const RawRecord& r) {
      if (r.type != kIndex || r.body.size() < 16)
        return;
      std::string patched = Record(kIndex, r.body);
      if (std::uint32_t defColWidth = Get32(r.body, 12))
        Set32(patched, 16, edits.Moved(defColWidth));
      for (std::size_t at = 16; at + 4 <= r.body.size(); at += 4) {
        Set32(patched, 4 + at, edits.Moved(Get32(r.body, at)));
      }
      patches.push_back({r.pos, r.End() - r.pos, patched});
    });
  }
  for (Edit& patch : patches)
    edits.All().push_back(std::move(patch));
}

}  // namespace

StreamAppend AppendRowsToWorkbookStream(std::string_view stream,
                                        const std::vector<std::vector<WorkbookCell>>& rows) {
  AppendPlan plan;
  plan.stream = stream;
  plan.g = ReadGlobals(stream);
  FindActiveSheet(plan);
  FindLastRow(plan);
  BuildCells(plan, rows);
  if (plan.rows.empty())
    return {std::string(stream), plan.taken};
  PlaceRow(plan);
  GrowDimensions(plan);
  MarkUncalced(plan);
  PlaceSst(plan);
  plan.edits.Sort();
  FillExtSst(plan);
  MoveOffsets(plan);
  plan.edits.Sort();
  return {plan.edits.Apply(stream), plan.taken};
}

std::string AppendRowToWorkbookStream(std::string_view stream,
                                      const std::vector<WorkbookCell>& row) {
  return AppendRowsToWorkbookStream(stream, {row}).stream;
}

}  // namespace quorin
