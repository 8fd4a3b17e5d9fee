/*
 * Wraps a workbook format so that a ZipError raised inside it leaves as a workbook error. Each
 * entry point of the wrapper passes its arguments on unchanged and runs the inner call under
 * WithWorkbookErrors, which hands a caught ZipError to ThrowAsWorkbookError. Other exceptions and
 * return values pass through as they are.
 */
#include "format_edge.h"

namespace quorin {

void ThrowAsWorkbookError(const workbook::ZipError& error) {
  // Only a failed read maps to the read error; every other kind of failure is reported as a write
  // error.
  if (error.Failure() == workbook::ZipFailure::Read) {
    throw WorkbookReadError(error.what());
  }
  throw WorkbookWriteError(error.what());
}

namespace {

// An entry point added to the interface needs its own forwarder here, or its call is not passed on
// to format_ under the conversion.
class ContainerErrorEdge final : public WorkbookFormat {
 public:
  explicit ContainerErrorEdge(std::unique_ptr<WorkbookFormat> format)
      : format_(std::move(format)) {}

  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<std::vector<WorkbookCell>>& rows) const override {
    WithWorkbookErrors([&] { format_->Create(files, target, header, rows); });
  }

  std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                     const std::filesystem::path& target,
                     const std::vector<std::vector<WorkbookCell>>& rows) const override {
    return WithWorkbookErrors([&] { return format_->Append(files, source, target, rows); });
  }

  std::size_t AppendNoted(FileSystem& files, const std::filesystem::path& source,
                          const std::filesystem::path& target,
                          const std::vector<std::vector<WorkbookCell>>& rows,
                          const std::function<void(const std::string&)>& note) const override {
    // The note callback runs inside the wrapped call too, so a ZipError thrown from it would be
    // converted as well.
    return WithWorkbookErrors(
        [&] { return format_->AppendNoted(files, source, target, rows, note); });
  }
  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    return WithWorkbookErrors([&] { return format_->AppendInPlace(target, row); });
  }

  bool AppendRowsInPlace(const InPlaceAppend& target,
                         const std::vector<std::vector<WorkbookCell>>& rows) const override {
    return WithWorkbookErrors([&] { return format_->AppendRowsInPlace(target, rows); });
  }

 private:
  std::unique_ptr<WorkbookFormat> format_;
};

}  // namespace

// Takes over the format; the wrapper dereferences it without a check, so it must not be null.
std::unique_ptr<WorkbookFormat> WithContainerErrors(std::unique_ptr<WorkbookFormat> format) {
  return std::make_unique<ContainerErrorEdge>(std::move(format));
}

}  // namespace quorin
