/*
 * Turns names and relationship targets into part names within the package: RelsPartOf finds a
 * part's relationships, and ResolvePart reads their targets against the folder PartFolderOf gives.
 */
#include "xlsx/xlsx_package.h"

namespace quorin::xlsx {

bool IsMain(std::string_view uri) {
  return uri == kMain || uri == kMainStrict;
}

std::string Prefixed(std::string_view prefix, std::string_view local) {
  return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

// Only the end is compared, so the URI before it may differ; the size test keeps the subtraction
// from wrapping.
bool TypeEndsWith(std::string_view type, std::string_view tail) {
  return type.size() >= tail.size() && type.substr(type.size() - tail.size()) == tail;
}

// A part name from a relationship target, relative to the folder `base`.
std::string ResolvePart(std::string_view base, std::string_view target) {
  // A leading slash means the package root, so `base` is ignored.
  std::string joined = !target.empty() && target.front() == '/'
                           ? std::string(target.substr(1))
                           : (base.empty() ? "" : std::string(base) + "/") + std::string(target);
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= joined.size()) {
    const auto slash = joined.find('/', at);
    const std::string piece =
        joined.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // With base "xl/worksheets", "../tables/table1.xml" drops "worksheets" and gives
    // "xl/tables/table1.xml"; a ".." at the root is ignored.
    if (piece == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) {
      break;
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& piece : parts) {
    out += (out.empty() ? "" : "/") + piece;
  }
  return out;
}

std::string PartFolderOf(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part without a folder gets no leading
// slash.
std::string RelsPartOf(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) {
    return "_rels/" + std::string(part) + ".rels";
  }
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

}  // namespace quorin::xlsx
