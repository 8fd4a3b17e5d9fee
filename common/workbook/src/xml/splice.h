// Copying a text (a zip entry's, a file's) with a few byte ranges replaced:
// how an append edits a part without parsing it twice. Plain functions, no
// state; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_archive.h"

namespace quorin::workbook {

// The bytes of a file.
ByteSource FileSource(const std::filesystem::path& file);

// One replacement while copying a text: the bytes [offset, offset+length) of
// the input become edit(original bytes).
struct Splice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::function<std::string(std::string_view)> edit;
};

// Copies `source` to `out` with the splices applied (sorted by offset, not
// overlapping).
void CopyWithSplices(const ByteSource& source, std::vector<Splice> splices, const ByteSink& out);

}  // namespace quorin::workbook
