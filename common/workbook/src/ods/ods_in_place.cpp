#include "ods/ods_in_place.h"

namespace quorin::ods {

unsigned DateStylesOf(const std::set<std::string>& names) {
  unsigned mask = 0;
  for (std::size_t i = 0; i < std::size(kDateStyleNames); ++i) {
    if (names.count(kDateStyleNames[i].cellStyle) != 0) {
      mask |= 1u << i;
    }
  }
  return mask;
}

unsigned DateStylesFor(const std::vector<WorkbookCell>& row) {
  unsigned mask = 0;
  for (const auto& cell : row) {
    for (std::size_t i = 0; i < std::size(kDateStyleNames); ++i) {
      if (cell.type == kDateStyleNames[i].type) {
        mask |= 1u << i;
      }
    }
  }
  return mask;
}

// The new row and the new tail for `row` below `note.lastRow`, from the
// tail: the first run of empty rows after the last occupied one gives up a
// row for it (as in the full rewrite), ranges ending at the last row grow.
// Nothing when the tail is not such that the new row goes right at its
// start, or it needs what lies before the flush point.
std::optional<InPlaceRows> PlanInPlace(const InPlaceNote& note, std::string_view tail,
                                       const std::vector<WorkbookCell>& row) {
  const std::string text = note.context + std::string(tail);
  const std::uint64_t start = note.context.size();
  ContentScanner scan("", note.lastRow);
  try {
    scan.ParseText(text, "content.xml");
  } catch (const WorkbookReadError&) {
    return std::nullopt;
  }
  const TableScan& table = scan.first;
  if (!table.present || table.empty || table.lastOccupied != note.lastRow ||
      table.insertAt < start) {
    return std::nullopt;
  }
  std::vector<workbook::Splice> splices;
  try {
    splices.push_back(RowSplice(scan, table, row));
  } catch (const WorkbookWriteError&) {
    return std::nullopt;  // a full sheet: the full rewrite says so
  }
  for (auto& range : RangeSplices(scan, table)) {
    splices.push_back(std::move(range));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (auto& splice : splices) {
    if (splice.offset < start) {
      return std::nullopt;
    }
    splice.offset -= start;
  }
  std::string edited;
  workbook::CopyWithSplices([&](const workbook::ByteSink& sink) { sink(tail.data(), tail.size()); },
                            std::move(splices),
                            [&](const char* data, std::size_t size) { edited.append(data, size); });
  std::string rowXml = RowXml(row, scan.prefixes, table.prefix, scan.prefixes.declarations);
  if (!edited.starts_with(rowXml)) {
    return std::nullopt;
  }
  std::string newTail = edited.substr(rowXml.size());
  return InPlaceRows{std::move(rowXml), std::move(newTail)};
}

// The table settings.xml names active, empty when it names none.
std::string ActiveTableName(const workbook::ZipArchive& zip) {
  if (auto settings = zip.Find("settings.xml")) {
    SettingsReader reader;
    reader.ParseEntry(zip, *settings, kSmallPart, "settings.xml");
    return reader.activeTable;
  }
  return {};
}

std::uint64_t EntrySize(const workbook::ZipArchive& zip, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  return zip_stat_index(zip.Get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0
             ? stat.size
             : 0;
}

// After a full rewrite into `target`: content.xml moved to the end of the
// file and deflated again with a flush point right after the active
// table's last occupied row, its note recorded beside it (zip_tail.h), so
// that the next append can be made in place. When the file does not allow
// it (a table without rows, a range before the flush point, a tail too
// large or of a shape the in-place append does not read) the rewrite
// stands as it is, and the next append is a full rewrite again.
void PrepareInPlace(FileSystem& files, const std::filesystem::path& target) {
  const std::filesystem::path scratch = WithSuffix(target, ".layout");
  try {
    InPlaceNote note;
    std::uint64_t flushAt = 0, size = 0;
    {
      const auto zip = workbook::ZipArchive::Open(target, true);
      const std::string activeName = ActiveTableName(zip);
      const auto index = zip.Find("content.xml");
      if (!index) {
        return;
      }
      size = EntrySize(zip, *index);
      ContentScanner scan(activeName);
      std::string window;
      std::uint64_t windowStart = 0;
      scan.KeepRawTags(&window, &windowStart);
      // The raw tags are wanted up to the active table's start tag; the
      // window holds what follows the last tag, so a huge text in between
      // would hold it all: that file is left to full rewrites.
      constexpr std::size_t kMaxWindow = std::size_t{16} << 20;
      bool wanted = true;
      zip.StreamAhead(*index, kContentPart, [&](const char* data, std::size_t length) {
        if (wanted) {
          window.append(data, length);
        }
        scan.FeedChunk(data, length, "content.xml");
        wanted = !scan.first.present || (!activeName.empty() && !scan.named.present);
        const std::uint64_t keep =
            wanted ? std::min<std::uint64_t>(scan.Watermark(), windowStart + window.size())
                   : windowStart + window.size();
        if (keep > windowStart) {
          window.erase(0, static_cast<std::size_t>(keep - windowStart));
          windowStart = keep;
        }
        if (window.size() > kMaxWindow) {
          throw WorkbookReadError("content.xml: predolgo besedilo med značkami");
        }
      });
      scan.FeedEnd("content.xml");
      const TableScan& table = scan.named.present ? scan.named : scan.first;
      if (!table.present || table.empty || table.lastOccupied < 1 || table.startTag.empty() ||
          table.parentTag.empty() || scan.rootTag.empty() || scan.bodyTag.empty() ||
          size < table.lastOccupiedEnd || size - table.lastOccupiedEnd > kMaxInPlaceTail) {
        return;
      }
      flushAt = table.lastOccupiedEnd;
      if (std::any_of(scan.ranges.begin(), scan.ranges.end(),
                      [&](const RangeTag& range) { return range.offset < flushAt; })) {
        return;  // it may have to grow, and it lies in what is not rewritten
      }
      note.lastRow = table.lastOccupied;
      note.dateStyles = DateStylesOf(scan.styleNames);
      note.context = scan.rootTag + scan.bodyTag + table.parentTag + table.startTag;
    }
    workbook::RewriteWithFlushPoint(files, target, scratch, "content.xml", flushAt, {}, note.Text(),
                                    workbook::DeflateLevelFor(size));
    {
      // The tail must read as an in-place append will read it.
      const auto file = files.OpenExisting(scratch);
      const auto directory = workbook::ReadZipDirectory(*file);
      const auto tail =
          directory ? workbook::FindZipTail(*file, *directory, "content.xml", kMaxInPlaceTail)
                    : std::nullopt;
      const auto written = tail ? InPlaceNote::Parse(tail->note) : std::nullopt;
      if (!written ||
          !PlanInPlace(*written, tail->tail, {WorkbookCell{1, CellType::Number, 1, {}}})) {
        files.Remove(scratch);
        return;
      }
    }
    files.Rename(scratch, target);
  } catch (const std::exception&) {
    try {
      files.Remove(scratch);
    } catch (const FileError&) {
      // Removed as a leftover by the next append.
    }
  }
}

}  // namespace quorin::ods
