// The service's scale message decoder.
//
// DecodeMessage takes one received message, prepares the record, cuts the
// message into value slots (which fill the record's fields) and, for a
// recognised message, hands the record to the store of the configured target
// with writingRecord set around the call. It writes its log lines only with
// the log switch on. One decoder per service; calls must not overlap (the
// one link in use delivers messages one at a time).
#pragma once

#include <atomic>
#include <string_view>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"

namespace quorin {

class ServiceDecoder {
 public:
  // `store` may be null (a target that stores nothing). Every reference must
  // outlive the decoder.
  ServiceDecoder(const Settings& settings, OutputRecord& record, LogSink& log, const Clock& clock,
                 std::atomic<bool>& writingRecord, RecordStore* store);

  void DecodeMessage(std::string_view message);

 private:
  const Settings& settings_;
  OutputRecord& record_;
  LogSink& log_;
  const Clock& clock_;
  std::atomic<bool>& writingRecord_;
  RecordStore* store_;
};

}  // namespace quorin
