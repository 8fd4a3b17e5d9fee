// The store the decoder hands records to, chosen by the target (key tip of
// section Cilj, compared exactly): "MySQL 5.6" the MySQL table, "datoteka"
// the workbook; any other text stores nothing (null).
#pragma once

#include <memory>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"

namespace quorin {

// The settings, log and clock must outlive the store.
std::unique_ptr<RecordStore> MakeRecordStore(FileSystem& files, const Settings& settings,
                                             LogSink& log, const Clock& clock);

}  // namespace quorin
