// The edge between a zip-based format (.xlsx, .ods) and the zip room. The
// zip room has an error of its own (ZipError); a format turns it into the
// workbook's (WorkbookReadError, WorkbookWriteError), message unchanged,
// where it calls the room, so that the store logs it as before. A format's
// pieces call the room freely and let its errors rise; the format wraps its
// entry points once (WithContainerErrors) and each place where it catches a
// workbook error to fall back (WithWorkbookErrors). The .xls format does the
// same for the compound file's error in its own room.
//
// Stateless; any thread.
#pragma once

#include <memory>
#include <utility>

#include "quorin/workbook_format.h"
#include "zip/zip_error.h"

namespace quorin {

// The workbook's error for the zip room's: WorkbookReadError for a failed
// read, WorkbookWriteError for a failed write, with the same message.
[[noreturn]] void ThrowAsWorkbookError(const workbook::ZipError& error);

// Runs `call`; a ZipError out of it comes out as the workbook's.
template <typename Call>
decltype(auto) WithWorkbookErrors(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const workbook::ZipError& error) {
    ThrowAsWorkbookError(error);
  }
}

// `format` with every entry point run under WithWorkbookErrors.
std::unique_ptr<WorkbookFormat> WithContainerErrors(std::unique_ptr<WorkbookFormat> format);

}  // namespace quorin
