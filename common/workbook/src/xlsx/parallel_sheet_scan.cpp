/*
 * Cuts a sheet part into pieces at row starts while its bytes stream in, parses the pieces on
 * threads and merges their row counts into one SheetLayout. Take moves from head to rows to tail;
 * in the rows CutFront and Submit hand pieces to std::async, and Drain collects the futures in the
 * order of the part, on which joining the runs depends. A task works on its own copies and reports
 * through its PieceResult, so the members need no lock. Nothing resets the state, so an object
 * serves one Run.
 */
#include "xlsx/parallel_sheet_scan.h"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>
#include <utility>

#include "format_edge.h"

namespace quorin::xlsx {
namespace {

// Tells a whole name from a longer one with the same start: in "<rowBreaks" the byte after "<row"
// is 'B', so it is no row.
bool EndsName(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

}  // namespace

// hardware_concurrency may return 0 when the number is unknown; the lower bound covers that.
std::size_t ParallelSheetScan::InFlight() {
  return std::max<std::size_t>(6, std::thread::hardware_concurrency());
}

std::optional<SheetLayout> ParallelSheetScan::Run(const workbook::ZipArchive& zip,
                                                  zip_uint64_t index, std::uint64_t maxBytes,
                                                  const workbook::ByteSink* also) {
  return Run([&](const workbook::ByteSink& sink) {
    zip.StreamAhead(index, maxBytes, [&](const char* data, std::size_t size) {
      // Comes before the scan, and still gets the bytes once the scan is unsure, as the sink then
      // ignores them without stopping the stream.
      if (also != nullptr) {
        (*also)(data, size);
      }
      sink(data, size);
    });
  });
}

std::optional<SheetLayout> ParallelSheetScan::Run(
    const std::function<void(const workbook::ByteSink&)>& stream) {
  bool unsure = false;
  try {
    WithWorkbookErrors([&] {
      stream([&](const char* data, std::size_t size) {
        if (!unsure && !Take(data, size)) {
          unsure = true;
        }
      });
    });
  } catch (const WorkbookReadError&) {
    // No piece has been submitted in this phase, so there is nothing to wait for.
    if (phase_ == Phase::Head) {
      throw;
    }
    unsure = true;  // the one-stream parse gives the proper reason
  }
  // Still in Rows here means that no complete end tag of sheetData turned up.
  if (unsure || phase_ != Phase::Tail) {
    Drain(0);
    return std::nullopt;
  }
  SheetScanner tail;
  try {
    // buffer_ now starts at the end tag of sheetData, so the opening tags in front make it a whole
    // document again.
    tail.ParseText(prolog_ + rootTag_ + dataTag_ + buffer_, what_);
  } catch (const WorkbookReadError&) {
    Drain(0);
    return std::nullopt;
  }
  if (tail.sawDimension || tail.lastRow != 0) {
    Drain(0);
    return std::nullopt;
  }
  // lastRow_, run_ and allGood_ are final once the last piece is merged.
  Drain(0);
  if (!allGood_) {
    return std::nullopt;
  }
  SheetLayout layout;
  layout.lastRow = lastRow_;
  // With values up to row 10 and an open run from 11 formatted up to 15, lastRow is 15; if that
  // run reaches the sheet's last row, it is padding: lastRow stays 10 and paddingFrom is 11.
  if (run_.first != 0 && run_.last == workbook::kMaxSheetRows) {
    layout.paddingFrom = run_.first;
    layout.paddingOffset = run_.offset;
  } else {
    layout.lastRow = std::max(lastRow_, run_.formattedLast);
  }
  layout.prefix = head_.prefix;
  layout.sawDimension = head_.sawDimension;
  layout.dimensionOffset = head_.dimensionOffset;
  layout.dimensionLength = head_.dimensionLength;
  layout.dimensionRef = head_.dimensionRef;
  layout.dimensionPrefix = head_.dimensionPrefix;
  layout.sheetDataEnd = sheetDataEnd_;
  if (tail.sawAutoFilter) {
    const std::uint64_t opening = prolog_.size() + rootTag_.size() + dataTag_.size();
    layout.sawAutoFilter = true;
    // With an opening of 200 bytes, a filter at 212 in the parsed text and rows ending at 5000,
    // the filter lies at 5012 in the part.
    layout.autoFilterOffset = sheetDataEnd_ + (tail.autoFilterOffset - opening);
    layout.autoFilterLength = tail.autoFilterLength;
    layout.autoFilterRef = tail.autoFilterRef;
  }
  return layout;
}
bool ParallelSheetScan::Take(const char* data, std::size_t size) {
  buffer_.append(data, size);
  if (phase_ == Phase::Head) {
    // The head is parsed in small slices, so that the parser stops near
    // the start of sheetData.
    for (std::size_t at = 0; at < size && !head_.sawSheetData; at += 4096) {
      head_.FeedChunk(data + at, std::min<std::size_t>(4096, size - at), what_);
    }
    if (!head_.sawSheetData) {
      return buffer_.size() <= kMaxHeld;
    }
    const std::uint64_t contentStart = head_.sheetDataOffset + head_.sheetDataLength;
    if (contentStart > buffer_.size()) {
      return false;
    }
    dataTag_ = buffer_.substr(head_.sheetDataOffset, head_.sheetDataLength);
    if (dataTag_.size() < 2 || dataTag_.substr(dataTag_.size() - 2) == "/>") {
      return false;  // <sheetData/>: nothing to share out
    }
    // Every piece is wrapped in these tags, so the namespaces declared on the root hold there too.
    prolog_ = buffer_.substr(0, head_.rootOffset);
    rootTag_ = buffer_.substr(head_.rootOffset, head_.rootLength);
    const std::string q = head_.prefix.empty() ? "" : head_.prefix + ":";
    rowNeedle_ = "<" + q + "row";
    endNeedle_ = "</" + q + "sheetData";
    closing_ = "</" + Prefixed(head_.prefix, "sheetData") + "></" + head_.rootName + ">";
    buffer_.erase(0, contentStart);
    bufferStart_ = contentStart;
    phase_ = Phase::Rows;
  }
  if (phase_ == Phase::Rows) {
    // The end of the rows?
    // (Searched by its whole text, not '<' by '<': markup is full of them.)
    std::size_t from = searched_ > endNeedle_.size() ? searched_ - endNeedle_.size() : 0;
    // Steps back by the needle's length, since a tag may be split between chunks: after 1000 bytes
    // searched for "</sheetData" (11) it resumes at 989, where a needle could have ended just
    // short of its deciding next byte.
    const std::boyer_moore_horspool_searcher endSearch(endNeedle_.begin(), endNeedle_.end());
    for (;;) {
      const auto found = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from),
                                     buffer_.end(), endSearch);
      const auto end = static_cast<std::size_t>(found - buffer_.begin());
      if (found == buffer_.end() || end + endNeedle_.size() >= buffer_.size()) {
        break;
      }
      if (EndsName(buffer_[end + endNeedle_.size()])) {
        // Read first, because CutFront moves bufferStart_ on.
        const std::uint64_t start = bufferStart_;
        Submit(CutFront(end), start);
        sheetDataEnd_ = bufferStart_;
        phase_ = Phase::Tail;
        return true;
      }
      from = end + 1;
    }
    searched_ = buffer_.size();
    // Share out whole pieces, each cut just before a row's start tag.
    while (buffer_.size() > kPiece + rowNeedle_.size()) {
      std::size_t cut = buffer_.find(rowNeedle_, kPiece);
      while (cut != std::string::npos && cut + rowNeedle_.size() < buffer_.size() &&
             !EndsName(buffer_[cut + rowNeedle_.size()])) {
        cut = buffer_.find(rowNeedle_, cut + 1);
      }
      // No usable row start yet: wait for more bytes, but give up when a stretch without one
      // outgrows kMaxHeld.
      if (cut == std::string::npos || cut + rowNeedle_.size() >= buffer_.size()) {
        return buffer_.size() <= kMaxHeld;
      }
      const std::uint64_t start = bufferStart_;
      Submit(CutFront(cut), start);
      // searched_ counts from the front of the buffer, which has just moved by cut.
      searched_ = searched_ > cut ? searched_ - cut : 0;
    }
    return true;
  }
  return buffer_.size() <= kMaxHeld;  // the tail is kept whole, it is small
}

std::string ParallelSheetScan::CutFront(std::size_t count) {
  // The buffer becomes the piece; only what follows the cut is copied.
  std::string piece = std::move(buffer_);
  // A buffer back from a parsed piece, its memory in use already.
  if (!spare_.empty()) {
    buffer_ = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer_.reserve(2 * kPiece);
  // Copies from position count to the end, so it must precede the resize that drops those bytes
  // from the piece.
  buffer_.assign(piece, count);
  piece.resize(count);
  bufferStart_ += count;
  return piece;
}

void ParallelSheetScan::Submit(std::string piece, std::uint64_t start) {
  if (pending_.size() >= InFlight()) {
    // Waits for the oldest piece to make room for one more, which bounds the memory held.
    Drain(InFlight() - 1);
  }
  // The opening was itself read before start, so base cannot wrap below zero. A piece from 5000
  // with an opening of 200 has base 4800; a run at 250 in its text is at 5050 in the part.
  const std::string opening = prolog_ + rootTag_ + dataTag_;
  // Offsets in the piece's text less its opening are offsets in the part.
  const std::uint64_t base = start - opening.size();
  pending_.push_back(std::async(std::launch::async, [opening, piece = std::move(piece),
                                                     closing = closing_, what = what_,
                                                     base]() mutable {
    PieceResult result;
    try {
      // The piece inside the sheet's own opening tags, fed as it lies.
      SheetScanner scan;
      const std::array<const std::string*, 3> texts{&opening, &piece, &closing};
      for (const std::string* text : texts) {
        for (std::size_t at = 0; at < text->size(); at += kFeed) {
          scan.FeedChunk(text->data() + at, std::min(kFeed, text->size() - at), what);
        }
      }
      scan.FeedEnd(what);
      result.good = true;
      result.lastRow = scan.rowsBeforeRun;
      result.unnumbered = scan.unnumberedBeforeFirst;
      result.sawRow = scan.sawRow;
      result.runFirst = scan.runFirst;
      result.runLast = scan.runLast;
      result.runFormattedLast = scan.runFormattedLast;
      result.runOffset = base + scan.runOffset;
      result.runFromStart = scan.runFromStart;
    } catch (const std::exception&) {
      // Kept as a result, so that get() in Drain does not throw for it and the other pieces are
      // still collected.
      result.good = false;
    }
    result.buffer = std::move(piece);
    return result;
  }));
}

void ParallelSheetScan::Drain(std::size_t left) {
  while (pending_.size() > left) {
    PieceResult result = pending_.front().get();
    pending_.pop_front();
    result.buffer.clear();
    spare_.push_back(std::move(result.buffer));
    // Rows without a number continue the count of the piece before; only
    // the first piece may start with them.
    if (!result.good || (result.unnumbered > 0 && pieces_ > 0)) {
      allGood_ = false;
    }
    lastRow_ = std::max(lastRow_, result.lastRow);
    // A piece without rows leaves the open run as it is.
    if (result.sawRow) {
      if (result.runFromStart && run_.first != 0 && result.runFirst == run_.last + 1) {
        run_.last = result.runLast;  // the whole piece goes on with the run
        run_.formattedLast = std::max(run_.formattedLast, result.runFormattedLast);
      } else {
        // The run ends here, so its formatted rows count as occupied: 101 to 200 formatted up to
        // 150 raises lastRow_ to at least 150.
        lastRow_ = std::max(lastRow_, run_.formattedLast);
        run_ = {result.runFirst, result.runLast, result.runFormattedLast, result.runOffset};
      }
    }
    ++pieces_;
  }
}

}  // namespace quorin::xlsx
