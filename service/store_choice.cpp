#include "store_choice.h"

namespace quorin {

std::unique_ptr<RecordStore> MakeRecordStore(const Settings& settings, LogSink& log,
                                             const Clock& clock) {
  (void)log;
  (void)clock;
  if (settings.target == "MySQL 5.6") {
    return nullptr;  // the MySQL store plugs in here
  }
  if (settings.target == "datoteka") {
    return nullptr;  // the workbook store plugs in here
  }
  return nullptr;
}

}  // namespace quorin
