// ZipError: a zip archive, or a part in it, cannot be read or written. The
// zip room (archive reading and writing, deflated parts, flush points and
// in-place appends) throws it and no other error of its own; the formats
// built on zip turn it into the workbook's errors where they call the room
// (format_edge.h), with the message unchanged. Errors of the FileSystem
// (FileError) and of callers' callbacks pass through the room as they are.
//
// A plain value; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace quorin::workbook {

// Which way the archive failed.
enum class ZipFailure {
  Read,   // damaged, hostile, truncated, a part missing or too large
  Write,  // the disk, the compressor, or a limit of the zip format
};

class ZipError : public std::runtime_error {
 public:
  ZipError(ZipFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  ZipFailure Failure() const noexcept { return failure_; }

 private:
  ZipFailure failure_;
};

}  // namespace quorin::workbook
