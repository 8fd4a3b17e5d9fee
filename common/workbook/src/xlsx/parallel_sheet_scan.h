// The sheet part of a large .xlsx scanned by several parsers at once, for a
// full rewrite that needs only where its rows end (ParallelSheetScan). A scan
// belongs to the one call that made it; it runs its pieces on threads of its
// own and has waited for all of them when Run returns.
#pragma once

#include <zip.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/sheet_scan.h"
#include "zip/zip_archive.h"

namespace quorin::xlsx {

// Where an append changes a sheet part.
struct SheetLayout {
  std::int64_t lastRow = 0;
  std::string prefix;  // of the main namespace at sheetData
  bool sawDimension = false;
  std::uint64_t dimensionOffset = 0, dimensionLength = 0;
  std::string dimensionRef, dimensionPrefix;
  std::uint64_t sheetDataEnd = 0;  // offset of </sheetData>
  bool sawAutoFilter = false;
  std::uint64_t autoFilterOffset = 0, autoFilterLength = 0;
  std::string autoFilterRef;
  // Padding (SheetScanner) from row paddingFrom on, its first row element at
  // paddingOffset; 0 for none.
  std::int64_t paddingFrom = 0;
  std::uint64_t paddingOffset = 0;
};

// The rows of a big sheet are checked by several parsers at once: the part
// is cut, by its text, into pieces that start at a row's start tag, and each
// piece is parsed (expat, every check on) inside a copy of the sheet's own
// opening tags. A cut at a place that only looks like a row start (in a
// comment or a CDATA section) leaves a piece that does not parse, and a
// piece whose first rows carry no number cannot be counted alone; then the
// answer is "not sure" and the caller parses the part in one stream.
class ParallelSheetScan {
 public:
  explicit ParallelSheetScan(std::string_view what) : what_(what) {}

  // Returns the layout, or nothing when the sheet must be parsed in one
  // stream. Throws WorkbookReadError for a broken head of the sheet.
  // `also`, when given, gets every byte of the part as it streams by.
  std::optional<SheetLayout> Run(const workbook::ZipArchive& zip, zip_uint64_t index,
                                 std::uint64_t maxBytes, const workbook::ByteSink* also = nullptr);
  // The same over the bytes of the part that `stream` gives to its sink.
  std::optional<SheetLayout> Run(const std::function<void(const workbook::ByteSink&)>& stream);

 private:
  enum class Phase { Head, Rows, Tail };
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  static constexpr std::size_t kMaxHeld = std::size_t{16} << 20;
  // Pieces parsed at once: at least 6, else one for each processor
  // (parsing the pieces is the slow part of the scan).
  static std::size_t InFlight();

  struct PieceResult {
    bool good = false;
    std::int64_t lastRow = 0;  // apart from its last run of formatted rows
    int unnumbered = 0;
    bool sawRow = false;
    std::int64_t runFirst = 0, runLast = 0, runFormattedLast = 0;  // that run, if any
    std::uint64_t runOffset = 0;                                   // in the part
    bool runFromStart = false;
    std::string buffer;  // the piece's, handed back for the next one
  };

  // The run of rows without values that a piece's rows leave open,
  // continued by the next piece's or settled (its formatted rows occupied).
  struct OpenRun {
    std::int64_t first = 0, last = 0, formattedLast = 0;
    std::uint64_t offset = 0;
  };

  // Takes the next bytes of the part; false when the fast way is off.
  bool Take(const char* data, std::size_t size);

  // The first `count` bytes of the buffer, taken out of it.
  std::string CutFront(std::size_t count);
  // `start`: the offset of the piece in the part.
  void Submit(std::string piece, std::uint64_t start);
  static constexpr std::size_t kFeed = std::size_t{64} << 10;  // the parser's chunk

  // Collects finished pieces until at most `left` are still running.
  void Drain(std::size_t left);

  std::string what_;
  Phase phase_ = Phase::Head;
  SheetScanner head_;
  std::string buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t searched_ = 0;
  std::string prolog_, rootTag_, dataTag_, closing_, rowNeedle_, endNeedle_;
  std::uint64_t sheetDataEnd_ = 0;
  std::deque<std::future<PieceResult>> pending_;
  std::vector<std::string> spare_;
  bool allGood_ = true;
  std::int64_t lastRow_ = 0;
  OpenRun run_;
  int pieces_ = 0;
};

}  // namespace quorin::xlsx
