#include "rows_after_rewrite.h"

#include <cstddef>

#include "zip/rollback_journal.h"

namespace quorin {

void AppendRestToNewFile(const WorkbookFormat& format, FileSystem& files,
                         const std::filesystem::path& file,
                         const std::vector<std::vector<WorkbookCell>>& rows,
                         const RewriteOneRow& rewrite) {
  // Nobody else knows the file yet: its journal is for this call alone.
  const InPlaceAppend inPlace{files, file, JournalOwner{"nova datoteka", 0}, {}};
  std::size_t done = 1;
  while (done < rows.size()) {
    const std::vector<std::vector<WorkbookCell>> rest(
        rows.begin() + static_cast<std::ptrdiff_t>(done), rows.end());
    if (format.AppendRowsInPlace(inPlace, rest)) {
      break;
    }
    // Something in the rest needs the rewrite (a shared string, a new
    // style): the next row alone goes in place or by one more rewrite, and
    // the rest is tried again after it.
    if (!format.AppendRowsInPlace(inPlace, {rows[done]})) {
      const std::filesystem::path next = WithSuffix(file, ".next");
      rewrite(file, next, rows[done]);
      files.Rename(next, file);
    }
    ++done;
  }
  // The journal of those appends stays beside a file once it is settled;
  // this file's goes before the file takes the workbook's name. (Left by a
  // crash, the next append's scan for leftovers removes it.)
  const std::filesystem::path journal = JournalPathOf(file);
  if (files.Exists(journal)) {
    files.Remove(journal);
  }
}

}  // namespace quorin
