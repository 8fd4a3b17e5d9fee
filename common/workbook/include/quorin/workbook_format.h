// WorkbookFormat: one spreadsheet file format (.xlsx, .ods, .xls, delimited
// text) as the workbook store sees it.
//
// A full rewrite never touches the destination file itself: it reads
// `source` and writes the complete new workbook to `target` (a temporary
// file beside the destination); the store then puts it in the destination's
// place through the FileSystem (flushed, renamed, folder flushed), holding
// the inter-program lock. Every file a format writes goes through the
// FileSystem it is given, except the archive libzip itself writes on close. A format that can
// append in place (AppendInPlace) changes the destination under a rollback journal instead, at a
// cost that does not grow with the file. Formats keep no state between calls and are safe to use
// from any one thread at a time.
//
// Rows and columns here are 1-based (row 1 is the header row, column 1 is A).
//
// This is the bottom of the workbook layer: the formats build on it, and the
// choice of a format by file name (format_choice.h) sits above them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"

namespace quorin {

// The file cannot be read as a workbook of this format (damaged, hostile,
// wrong format, a missing part). Logged as "Napaka pri odpiranju, odpiram: ".
class WorkbookReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The new row cannot be written (a full sheet, disk errors). Logged as
// "Napaka pri shranjevanju: ".
class WorkbookWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CellType {
  Number,    // general number format
  Text,      // an empty text leaves the cell empty
  Date,      // serial date, display "dd.mm.yyyy"
  Time,      // serial time fraction, display "hh:nn:ss"
  DateTime,  // serial date and time, display "dd.mm.yyyy hh:nn:ss"
};

struct WorkbookCell {
  int column = 1;  // 1..10
  CellType type = CellType::Text;
  double number = 0;  // Number and the date/time types (serial date number)
  std::string text;   // Text (UTF-8)
};

struct HeaderCell {
  int column = 1;
  std::string text;     // may be empty: formatting only
  bool styled = false;  // bold default font, thin top and bottom border, silver fill
  bool rightAligned = false;
};

struct HeaderRow {
  std::vector<HeaderCell> cells;  // in column order
  std::vector<int> wideColumns;   // columns set to 20 characters
};

// Whom the journal of an in-place change is for: the queue entry whose
// record the change stores (the queue's identity and the entry's number),
// so that after a crash the entry is told by its own journal and by no
// other. A caller outside the queue (the editor) names its call instead.
struct JournalOwner {
  std::string queueId;
  std::uint64_t number = 0;
  bool operator==(const JournalOwner&) const = default;
};

// The file an in-place append changes, with the lock held by the caller.
struct InPlaceAppend {
  FileSystem& files;
  std::filesystem::path file;
  JournalOwner owner;
  // A log line about the append (for example characters the file's code
  // page lacks); may be empty.
  std::function<void(const std::string&)> note;
};

class WorkbookFormat {
 public:
  virtual ~WorkbookFormat() = default;

  // Writes a new workbook with one sheet "vaga": the header row in row 1 and
  // `rows` (at least one) below it, in order.
  virtual void Create(FileSystem& files, const std::filesystem::path& target,
                      const HeaderRow& header,
                      const std::vector<std::vector<WorkbookCell>>& rows) const = 0;

  // Writes to `target` the workbook read from `source` with `rows` (at
  // least one) added, in order, below the last occupied row of its active
  // sheet; everything else carried over. Returns how many of `rows`, from
  // the first, went in: all, unless the sheet has room for fewer (or a row
  // after the first cannot be written); the rest wait for another call.
  // Throws WorkbookReadError when `source` cannot be read,
  // WorkbookWriteError when the first row cannot be added (for example a
  // full sheet).
  virtual std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                             const std::filesystem::path& target,
                             const std::vector<std::vector<WorkbookCell>>& rows) const = 0;

  // Append, with the log lines about what it did to the file (rows of
  // padding left out, say) told to `note`; by default there are none.
  virtual std::size_t AppendNoted(FileSystem& files, const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::vector<std::vector<WorkbookCell>>& rows,
                                  const std::function<void(const std::string&)>& /*note*/) const {
    return Append(files, source, target, rows);
  }

  // Appends `row` to `file` itself, writing only the bytes that change,
  // under a rollback journal (rollback_journal.h), when the file allows it.
  // False, with the file unchanged, when only the full rewrite (Append)
  // will do. Throws WorkbookWriteError or FileError when writing fails; the
  // file is then rolled back (or the journal left for the next append).
  virtual bool AppendInPlace(const InPlaceAppend& /*target*/,
                             const std::vector<WorkbookCell>& /*row*/) const {
    return false;
  }

  // Appends `rows`, in order, to `file` itself as one change under one
  // journal (one flush of the file), as AppendInPlace does one row. False,
  // with the file unchanged, when it cannot; by default only a single row
  // goes, through AppendInPlace.
  virtual bool AppendRowsInPlace(const InPlaceAppend& target,
                                 const std::vector<std::vector<WorkbookCell>>& rows) const {
    return rows.size() == 1 && AppendInPlace(target, rows.front());
  }
};

}  // namespace quorin
