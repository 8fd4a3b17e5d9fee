// Grouped flushes of the record queue: records per second into the queue
// with 1, 10 and 64 records in flight (that many threads, each adding one
// record and waiting until it is on the disk, as a link does before it
// answers the scale), and the time each add takes, which is what the reply
// to the scale now waits for (p50, p99). A store worker takes the head and
// marks it delivered meanwhile, as in the service, so its marks share the
// flushes too.
//
//   build/bench/queue_group_bench [seconds per case, default 3]
//
// The queue lives in a fresh folder under $TMPDIR (or /tmp); its disk
// decides the flush's cost.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_weighing.h"
#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "record_queue.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;
const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

void RunCase(FileSystem& files, const std::filesystem::path& root, int inFlight,
             std::chrono::seconds length) {
  const auto folder = root / ("vrsta-" + std::to_string(inFlight));
  const FixedClock clock(kAt);
  RecordQueue queue(files, folder, clock);
  const OutputRecord record = bench::Weighing();
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::mutex mutex;
  std::vector<double> latencies;  // microseconds
  // The store worker's part: the head delivered as soon as it is there.
  std::thread worker([&] {
    while (!stop.load()) {
      const auto head = queue.Head();
      if (head) {
        queue.Remove(head->number);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  const auto began = Clock::now();
  std::vector<std::thread> adders;
  for (int t = 0; t < inFlight; ++t) {
    adders.emplace_back([&] {
      std::vector<double> mine;
      std::string why;
      while (Clock::now() - began < length) {
        const auto start = Clock::now();
        if (queue.Add(record, kAt, why) != RecordQueue::AddResult::Added) {
          ++failed;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      const std::lock_guard hold(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& adder : adders) {
    adder.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  worker.join();
  const double perSecond = static_cast<double>(latencies.size()) / seconds;
  const double p50 = bench::Percentile(latencies, 0.50);
  const double p99 = bench::Percentile(latencies, 0.99);
  std::printf(
      "%3d in flight: %9.0f records/s  add (reply waits) p50 %8.0f us  p99 %8.0f us"
      "  (%zu records, %ld refused)\n",
      inFlight, perSecond, p50, p99, latencies.size(), failed.load());
  std::fflush(stdout);
}

}  // namespace
}  // namespace quorin

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const auto root = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                    ("quorin-queue-group-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const std::unique_ptr<quorin::FileSystem> files = quorin::MakeNativeFileSystem();
  for (int inFlight : {1, 10, 64}) {
    quorin::RunCase(*files, root, inFlight, std::chrono::seconds(seconds));
  }
  std::filesystem::remove_all(root);
  return 0;
}
