// The edge between a format and its container. The zip archive and the
// compound file have errors of their own (ZipError, CompoundFileError); a
// format turns them into the workbook's (WorkbookReadError,
// WorkbookWriteError), message unchanged, where it calls its container, so
// that the store logs them as before. A format's pieces call the container
// freely and let its errors rise; the format wraps its entry points once
// (WithContainerErrors) and each place where it catches a workbook error
// to fall back (WithWorkbookErrors).
//
// Stateless; any thread.
#pragma once

#include <memory>
#include <utility>

#include "quorin/workbook_format.h"
#include "xls/compound_file_error.h"
#include "zip/zip_error.h"

namespace quorin {

// The workbook's error for a container's: WorkbookReadError for a failed
// read, WorkbookWriteError for a failed write, with the same message.
[[noreturn]] void ThrowAsWorkbookError(const workbook::ZipError& error);
[[noreturn]] void ThrowAsWorkbookError(const CompoundFileError& error);

// Runs `call`; a container's error out of it comes out as the workbook's.
template <typename Call>
decltype(auto) WithWorkbookErrors(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const workbook::ZipError& error) {
    ThrowAsWorkbookError(error);
  } catch (const CompoundFileError& error) {
    ThrowAsWorkbookError(error);
  }
}

// `format` with every entry point run under WithWorkbookErrors.
std::unique_ptr<WorkbookFormat> WithContainerErrors(std::unique_ptr<WorkbookFormat> format);

}  // namespace quorin
