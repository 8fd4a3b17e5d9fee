/*
 * Provides an .xls format whose Create and Append throw at once, before using any path.
 */
#include "quorin/xls_format.h"

namespace quorin {
namespace {

class UnavailableXls final : public WorkbookFormat {
 public:
  void Create(const std::filesystem::path&, const HeaderRow&,
              const std::vector<WorkbookCell>&) const override {
    throw WorkbookWriteError("format .xls ni na voljo");
  }
  void Append(const std::filesystem::path&, const std::filesystem::path&,
              const std::vector<WorkbookCell>&) const override {
    // AppendRow reports a read error as ReadFailed without a retry, leaving the existing workbook
    // untouched.
    throw WorkbookReadError("format .xls ni na voljo");
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeXlsFormat() {
  return std::make_unique<UnavailableXls>();
}

}  // namespace quorin
