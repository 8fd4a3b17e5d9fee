// CompoundFileError: an OLE2 compound file cannot be read (damaged, hostile,
// not a compound file at all) or written (a name or stream it cannot hold,
// disk errors). The compound file (compound_file.h) throws it; the .xls
// format turns it into the workbook's errors where it calls the container,
// with the message unchanged.
//
// A plain value; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace quorin {

// Which way the compound file failed.
enum class CompoundFileFailure { Read, Write };

class CompoundFileError : public std::runtime_error {
 public:
  CompoundFileError(CompoundFileFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  CompoundFileFailure Failure() const noexcept { return failure_; }

 private:
  CompoundFileFailure failure_;
};

}  // namespace quorin
