// Both decoders on any message: they never fail, fill only the slots their
// format has, store at most one record, and log no more than a bounded
// multiple of the message (a trace that grew with its square filled disks).
#include <atomic>

#include "fuzz_support.h"
#include "quorin/clock.h"
#include "quorin/message_decoder.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"

namespace {

class CountingStore final : public quorin::RecordStore {
 public:
  bool StoreRecord(const quorin::OutputRecord&) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

const char* const kScaleTypes[] = {"", "Kern", "kern", "THB", "thb", "Mettler"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  quorin::Settings settings;
  settings.logOn = true;
  settings.scaleType = kScaleTypes[data[0] % std::size(kScaleTypes)];
  settings.target = "datoteka";
  const char* const kinds[] = {"P01Stevilo", "P02Tekst", "Datum in ura", "P03Stevilo",
                               "Poljubno",   "P10Tekst", "Ura",          "P06Stevilo"};
  for (int i = 1; i <= 8; ++i) {
    settings.fieldKind[i] = kinds[i - 1];
    settings.fieldName[i] = "polje" + std::to_string(i);
  }
  const std::size_t bound = 40 * message.size() + 64 * 1024;

  {
    quorin::fuzz::KeptLog log;
    quorin::FixedClock clock({2024, 3, 5, 14, 7, 9});
    quorin::OutputRecord record;
    quorin::ConfigureRecord(record, settings);
    std::atomic<bool> writing{false};
    CountingStore store;
    quorin::ServiceDecoder decoder(settings, record, log, clock, writing, &store);
    decoder.DecodeMessage(message);
    QUORIN_FUZZ_CHECK(store.calls <= 1, std::to_string(store.calls));
    QUORIN_FUZZ_CHECK(!writing.load(), "");
    QUORIN_FUZZ_CHECK(log.bytes <= bound, std::to_string(log.bytes));
  }
  {
    quorin::fuzz::KeptLog log;
    quorin::EditorDecoder decoder(settings, log);
    decoder.DecodeMessage(message);
    for (int n = 7; n <= quorin::kValueSlots; ++n) {
      QUORIN_FUZZ_CHECK(!decoder.Slots().Filled(n), "the editor fills P01..P06 only");
    }
    QUORIN_FUZZ_CHECK(log.bytes <= bound, std::to_string(log.bytes));
  }
  return 0;
}
