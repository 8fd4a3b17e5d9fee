// RecordStore: where a decoded record goes (a workbook, a database table).
//
// StoreRecord is called on the decoding thread, one record at a time, after
// the record is complete. It logs its own lines, and returns whether the
// record was stored, so that a caller may keep what was not. It should not
// throw for a record that merely failed to store; a throw is treated as a
// failure by the caller.
#pragma once

#include "quorin/output_record.h"

namespace quorin {

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual bool StoreRecord(const OutputRecord& record) = 0;
};

}  // namespace quorin
