/*
 * Takes the settings, output record, log, clock, atomic flag and store that a decoder is built on.
 */
#include "quorin/message_decoder.h"

namespace quorin {

// Only the store comes as a pointer, so it alone can be null.
ServiceDecoder::ServiceDecoder(const Settings& settings, OutputRecord& record, LogSink& log,
                               const Clock& clock, std::atomic<bool>& writingRecord,
                               RecordStore* store)
    : settings_(settings),
      record_(record),
      log_(log),
      clock_(clock),
      writingRecord_(writingRecord),
      store_(store) {}

void ServiceDecoder::DecodeMessage(std::string_view) {
  // Decoding lands with the decoder work.
  (void)settings_;
  (void)record_;
  (void)log_;
  (void)clock_;
  (void)writingRecord_;
  (void)store_;
}

}  // namespace quorin
