/*
 * Compares the target text with each known name and builds just the matching store.
 */
#include "store_choice.h"

#include "mysql_store.h"
#include "quorin/workbook_store.h"

namespace quorin {

std::unique_ptr<RecordStore> MakeRecordStore(FileSystem& files, const Settings& settings,
                                             LogSink& log, const Clock& clock) {
  if (settings.target == "MySQL 5.6") {
    // The client library is looked for in this folder first.
    return std::make_unique<MySqlStore>(settings, log, ExecutableFolder(),
                                        SqlPassFromEnvironment());
  }
  if (settings.target == "datoteka") {
    return std::make_unique<WorkbookStore>(files, settings, log, clock);
  }
  // Another letter case, such as "Datoteka", also ends here.
  return nullptr;
}

}  // namespace quorin
