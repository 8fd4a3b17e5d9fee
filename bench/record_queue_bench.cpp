// What the durable record queue adds per record: the append of one entry
// flushed to the disk (fsync), with and without the flush, and a whole
// pass of a record through the queue (added, then delivered and removed).
//
//   build/bench/record_queue_bench [--benchmark_filter=...]
//
// The queue lives in a fresh folder under $TMPDIR (or /tmp); its disk
// decides the flush's cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_weighing.h"
#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "record_queue.h"

namespace quorin {
namespace {

const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

FileSystem& NativeFiles() {
  static const std::unique_ptr<FileSystem> files = MakeNativeFileSystem();
  return *files;
}

class Folder {
 public:
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
            ("quorin-queue-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_Add(benchmark::State& state) {
  Folder folder;
  const FixedClock clock(kAt);
  QueueLimits limits;
  limits.sync = state.range(0) != 0;
  RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
  const OutputRecord record = bench::Weighing();
  std::string why;
  for (auto _ : state) {
    if (queue.Add(record, kAt, why) != RecordQueue::AddResult::Added) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.counters["bytes_per_record"] = static_cast<double>(EncodeRecord(record, kAt).size() + 21);
}
BENCHMARK(BM_Add)->ArgName("flush")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The full way of one record: added (flushed), read back as the head,
// delivered and removed (flushed again).
void BM_AddHeadRemove(benchmark::State& state) {
  Folder folder;
  const FixedClock clock(kAt);
  RecordQueue queue(NativeFiles(), folder.Path(), clock);
  const OutputRecord record = bench::Weighing();
  std::string why;
  for (auto _ : state) {
    queue.Add(record, kAt, why);
    const auto head = queue.Head();
    queue.Remove(head->number);
  }
}
BENCHMARK(BM_AddHeadRemove)->Unit(benchmark::kMicrosecond);

// Opening a queue that holds `n` waiting records (the restart after an
// outage): read through and checked entry by entry.
void BM_OpenWith(benchmark::State& state) {
  Folder folder;
  const FixedClock clock(kAt);
  QueueLimits limits;
  limits.sync = false;
  {
    RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
    const OutputRecord record = bench::Weighing();
    std::string why;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      queue.Add(record, kAt, why);
    }
  }
  for (auto _ : state) {
    RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
    benchmark::DoNotOptimize(queue.Size());
  }
}
BENCHMARK(BM_OpenWith)->Arg(10'000)->Arg(600'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quorin

BENCHMARK_MAIN();
