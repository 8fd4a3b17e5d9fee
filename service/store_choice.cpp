/*
 * Picks the record store by the exact text of settings.target. An unknown target gives null, so
 * the caller must check the result.
 */
#include "store_choice.h"

#include "quorin/workbook_store.h"

namespace quorin {

std::unique_ptr<RecordStore> MakeRecordStore(const Settings& settings, LogSink& log,
                                             const Clock& clock) {
  (void)log;
  (void)clock;
  if (settings.target == "MySQL 5.6") {
    return nullptr;  // the MySQL store plugs in here
  }
  if (settings.target == "datoteka") {
    return std::make_unique<WorkbookStore>(settings, log, clock);
  }
  return nullptr;
}

}  // namespace quorin
