// workbook_append_bench FILE [COUNT] [--bytes] [--rewrite]: appends COUNT
// records (default 1) to FILE through the service's workbook store, as a
// weighing would, and prints the seconds each append took, one per line
// (with --bytes also the bytes it wrote, journal and scratch files
// included). --rewrite turns the in-place append off: every append is the
// full rewrite beside the file. Exit status 1 when one failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/workbook_store.h"

namespace {

class StderrLog final : public quorin::LogSink {
 public:
  void WriteLog(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
};

// Bytes this process has passed to write calls so far (Linux), 0 elsewhere.
unsigned long long WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") {
      return value;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uporaba: workbook_append DATOTEKA [ŠTEVILO]\n");
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  bool bytes = false;
  quorin::AppendOptions options;
  for (int i = 3; i < argc; ++i) {
    bytes = bytes || std::strcmp(argv[i], "--bytes") == 0;
    if (std::strcmp(argv[i], "--rewrite") == 0) {
      options.inPlace = false;
    }
  }
  quorin::Settings settings;
  settings.workbookPath = argv[1];
  settings.logOn = std::getenv("QUORIN_BENCH_LOG") != nullptr;
  const char* kinds[] = {"Datum in ura", "P01Stevilo", "P02Tekst", "<brez>",
                         "P03Stevilo",   "Datum",      "Ura",      "Poljubno"};
  const char* names[] = {"datum", "teza", "koda", "", "tara", "dan", "ura", "opomba"};
  for (int i = 1; i <= 8; ++i) {
    settings.fieldKind[i] = kinds[i - 1];
    settings.fieldName[i] = names[i - 1];
    settings.fieldData[i] = "tehtanje";
  }
  quorin::SystemClock clock;
  StderrLog log;
  quorin::OutputRecord record;
  quorin::ConfigureRecord(record, settings);
  const auto files = quorin::MakeNativeFileSystem();
  quorin::WorkbookStore store(*files, settings, log, clock, options);
  for (int n = 0; n < count; ++n) {
    const quorin::LocalDateTime now = clock.Now();
    record.field[1].valueText = quorin::FormatDateTime(now, "dd.mm.yyyy hh:nn:ss");
    char text[32];
    std::snprintf(text, sizeof text, "0012,%02d", 10 + n % 90);
    record.field[2].valueText = text;
    std::snprintf(text, sizeof text, "A%d", n);
    record.field[3].valueText = text;
    record.field[5].valueText = "0000,50";
    record.field[6].valueText = quorin::FormatDateTime(now, "dd.mm.yyyy");
    record.field[7].valueText = quorin::FormatDateTime(now, "hh:nn:ss");
    record.field[8].valueText = "tehtanje";
    const unsigned long long before = WrittenBytes();
    const auto start = std::chrono::steady_clock::now();
    const bool stored = store.StoreRecord(record);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!stored) {
      return 1;
    }
    if (bytes) {
      std::printf("%.6f %llu\n", took.count(), WrittenBytes() - before);
    } else {
      std::printf("%.6f\n", took.count());
    }
  }
  return 0;
}
