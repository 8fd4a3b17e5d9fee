#include "ods/content_scan.h"

namespace quorin::ods {

std::uint64_t ParseRepeat(const char* text) {
  if (text == nullptr) {
    return 1;
  }
  std::uint64_t value = 0;
  const std::string_view view(text);
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  if (result.ec != std::errc() || result.ptr != view.data() + view.size() || value < 1 ||
      value > kMaxCountedRows) {
    throw WorkbookReadError("neveljavno število ponovitev \"" + std::string(view) + "\"");
  }
  return value;
}

}  // namespace quorin::ods
