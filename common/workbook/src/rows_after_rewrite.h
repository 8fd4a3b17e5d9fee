// The rows of a group after the first, for a format whose full rewrite
// (and creation) writes one row: put into the new file that the rewrite
// has just written beside the workbook, by the format's own in-place
// append on that file. The new file takes the workbook's place only
// afterwards, in one rename, so the whole group goes in at once or not at
// all; a row the in-place append refuses goes through one more rewrite of
// the new file. Stateless; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "quorin/file_system.h"
#include "quorin/workbook_format.h"

namespace quorin {

// A full rewrite of `source` into `target` with `row` added.
using RewriteOneRow =
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::vector<WorkbookCell>& row)>;

// Appends rows[1..] to `file` (written with rows[0] and not yet in the
// workbook's place), in order. The scratch files it writes beside `file`
// are its ".journal" and its ".next".
void AppendRestToNewFile(const WorkbookFormat& format, FileSystem& files,
                         const std::filesystem::path& file,
                         const std::vector<std::vector<WorkbookCell>>& rows,
                         const RewriteOneRow& rewrite);

}  // namespace quorin
