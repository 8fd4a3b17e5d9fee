// The store path as the service runs it (queue, store worker, workbook
// store), measured on this disk beside its floor:
//  - the floor: one small write and fdatasync of a file;
//  - one record at a time: each record added to the queue and stored before
//    the next comes (time per record, flushes per record: file and folder
//    flushes counted by a FileSystem layer around the machine's);
//  - a backlog: RECORDS records queued while no worker runs (an outage),
//    then the worker started and the time until the queue is empty
//    (records per second, flushes per record).
//
//   build/bench/store_drain_bench FORMAT [ROWS_BEFORE] [RECORDS] [SINGLES]
//     FORMAT: xlsx | ods | csv | xls | mysql; ROWS_BEFORE rows put into the
//     workbook first (default 0), RECORDS queued for the backlog (default
//     100000), SINGLES records one at a time (default 200).
//
// mysql: the server in QUORIN_TEST_MYSQL_* (source scripts/test.d/mariadb.sh),
// a fresh table `drain_bench` there (the mariadb client makes it).
//
// System calls are counted from outside: scripts in bench/ run it under
// `strace -c -f` (store_drain_syscalls.sh). Files live in a fresh folder
// under $TMPDIR (or /tmp).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mysql_store.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/settings.h"
#include "quorin/workbook_store.h"
#include "record_queue.h"
#include "store_worker.h"

namespace quorin {
namespace {

using Steady = std::chrono::steady_clock;
const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

class NoLog final : public LogSink {
 public:
  void WriteLog(std::string_view line) override {
    if (std::getenv("QUORIN_BENCH_LOG") != nullptr) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }
};

Settings StoreSettings(const std::filesystem::path& workbook);

// A weighing as the decoder prepares it (the same for every target).
OutputRecord Weighing(int n) {
  static const Settings settings = StoreSettings({});
  static const FixedClock clock(kAt);
  OutputRecord record;
  ConfigureRecord(record, settings);
  PrepareRecord(record, clock, SwitchedLog());
  StoreSlotValue(record, 1, std::to_string(n) + ",5", SwitchedLog());
  StoreSlotValue(record, 2, "kg", SwitchedLog());
  return record;
}

std::string Env(const char* key) {
  const char* value = std::getenv((std::string("QUORIN_TEST_MYSQL_") + key).c_str());
  if (value == nullptr) {
    std::fprintf(stderr, "QUORIN_TEST_MYSQL_%s is not set: source scripts/test.d/mariadb.sh\n",
                 key);
    std::exit(2);
  }
  return value;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The table for the mysql target, made anew.
void MakeTable() {
  const std::string sql =
      "DROP TABLE IF EXISTS drain_bench; CREATE TABLE drain_bench (id INT AUTO_INCREMENT "
      "PRIMARY KEY, Cas VARCHAR(32), Teza DECIMAL(10,2), Enota VARCHAR(8)) ENGINE=InnoDB";
  const std::string command = "MYSQL_PWD=" + Quote(Env("PASS")) +
                              " mariadb --no-defaults --host=" + Quote(Env("HOST")) +
                              " --port=" + Quote(Env("PORT")) + " --user=" + Quote(Env("USER")) +
                              " " + Quote(Env("DB")) + " -e " + Quote(sql);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the table\n");
    std::exit(2);
  }
}

std::unique_ptr<RecordStore> MakeStore(const std::string& format, FileSystem& files,
                                       const Settings& settings, LogSink& log, const Clock& clock) {
  if (format == "mysql") {
    Settings sql = settings;
    sql.sqlHost = Env("HOST");
    sql.sqlPort = Env("PORT");
    sql.sqlDatabase = Env("DB");
    sql.sqlUser = Env("USER");
    sql.sqlPass = Env("PASS");
    sql.sqlTable = "drain_bench";
    return std::make_unique<MySqlStore>(sql, log, ExecutableFolder(), std::nullopt);
  }
  return std::make_unique<WorkbookStore>(files, settings, log, clock);
}

// The machine's files, with every flush counted.
class CountingFiles final : public FileSystem {
 public:
  explicit CountingFiles(FileSystem& inner) : inner_(inner) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return std::make_unique<Patch>(*this, inner_.OpenExisting(file));
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return std::make_unique<Patch>(*this, inner_.Create(file));
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return std::make_unique<Writable>(*this, inner_.OpenWritable(file, mode));
  }
  void Remove(const std::filesystem::path& file) override { inner_.Remove(file); }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    flushes += 2;  // the replacement and the folder
    inner_.Replace(replacement, destination);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_.Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_.CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override {
    ++flushes;
    inner_.SyncFolder(folder);
  }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_.Lock(lockFile, timeout, like);
  }
  std::atomic<std::uint64_t> flushes{0};

 private:
  class Patch final : public PatchFile {
   public:
    Patch(CountingFiles& files, std::unique_ptr<PatchFile> inner)
        : files_(files), inner_(std::move(inner)) {}
    std::uint64_t Size() override { return inner_->Size(); }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      return inner_->ReadAt(offset, data, size);
    }
    FileIdentity Identity() override { return inner_->Identity(); }
    void WriteAt(std::uint64_t offset, std::string_view bytes) override {
      inner_->WriteAt(offset, bytes);
    }
    void Truncate(std::uint64_t size) override { inner_->Truncate(size); }
    void Sync() override {
      ++files_.flushes;
      inner_->Sync();
    }

   private:
    CountingFiles& files_;
    std::unique_ptr<PatchFile> inner_;
  };
  class Writable final : public WritableFile {
   public:
    Writable(CountingFiles& files, std::unique_ptr<WritableFile> inner)
        : files_(files), inner_(std::move(inner)) {}
    void Append(std::string_view bytes) override { inner_->Append(bytes); }
    void Sync() override {
      ++files_.flushes;
      inner_->Sync();
    }
    void Close() override { inner_->Close(); }
    std::uint64_t Size() const override { return inner_->Size(); }

   private:
    CountingFiles& files_;
    std::unique_ptr<WritableFile> inner_;
  };
  FileSystem& inner_;
};

// The process's resident memory, in MiB (from /proc/self/status).
double ResidentMiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  double kib = 0;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) {
      break;
    }
  }
  if (status != nullptr) {
    std::fclose(status);
  }
  return kib / 1024;
}

double Seconds(Steady::time_point from) {
  return std::chrono::duration<double>(Steady::now() - from).count();
}

// One small write and fdatasync, the disk's floor for a flush.
double FloorMicros(const std::filesystem::path& folder) {
  const auto file = folder / "floor.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  constexpr int kRounds = 200;
  const auto began = Steady::now();
  for (int i = 0; i < kRounds; ++i) {
    if (::pwrite(fd, "0123456789abcdef", 16, 0) != 16 || ::fdatasync(fd) != 0) {
      std::perror("floor");
      std::exit(1);
    }
  }
  const double micros = Seconds(began) * 1e6 / kRounds;
  ::close(fd);
  std::filesystem::remove(file);
  return micros;
}

Settings StoreSettings(const std::filesystem::path& workbook) {
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = workbook.string();
  settings.logOn = std::getenv("QUORIN_BENCH_LOG") != nullptr;
  const char* kinds[] = {"Datum in ura", "P01Stevilo", "P02Tekst"};
  const char* names[] = {"Cas", "Teza", "Enota"};
  for (int i = 0; i < 3; ++i) {
    settings.fieldKind[i + 1] = kinds[i];
    settings.fieldName[i + 1] = names[i];
  }
  return settings;
}

void Queue(RecordQueue& queue, int count, int from) {
  constexpr int kBatch = 1000;
  for (int n = 0; n < count; n += kBatch) {
    std::vector<OutputRecord> records;
    for (int k = n; k < std::min(count, n + kBatch); ++k) {
      records.push_back(Weighing(from + k));
    }
    std::vector<RecordQueue::Addition> additions(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      additions[i].record = &records[i];
      additions[i].queuedAt = kAt;
    }
    queue.AddAll(additions);
  }
}

int Main(int argc, char** argv) {
  const std::string format = argc > 1 ? argv[1] : "csv";
  const int before = argc > 2 ? std::atoi(argv[2]) : 0;
  const int records = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int singles = argc > 4 ? std::atoi(argv[4]) : 200;
  const char* tmp = std::getenv("TMPDIR");
  const auto folder =
      std::filesystem::path(tmp ? tmp : "/tmp") / ("quorin-drain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto workbook = folder / ("tehtanja." + format);
  const auto native = MakeNativeFileSystem();
  CountingFiles files(*native);
  const FixedClock clock(kAt);
  NoLog log;
  const Settings settings = StoreSettings(workbook);
  if (format == "mysql") {
    MakeTable();
  }
  std::printf("floor (16-byte write + fdatasync): %.0f us\n", FloorMicros(folder));
  {
    RecordQueue queue(files, folder / "vrsta", clock);
    const auto store = MakeStore(format, files, settings, log, clock);
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, *store, log, false, clock, writing);
    worker.Start();
    // The rows there before, stored as a backlog of their own.
    if (before > 0) {
      const auto began = Steady::now();
      Queue(queue, before, 1);
      worker.RecordAdded();
      while (!worker.WaitSettled(std::chrono::seconds(600))) {
      }
      std::printf("%d rows put in first (%.1f s)\n", before, Seconds(began));
    }
    files.flushes = 0;
    const auto began = Steady::now();
    for (int n = 0; n < singles; ++n) {
      std::string why;
      queue.Add(Weighing(n), kAt, why);
      worker.RecordAdded();
      worker.WaitSettled(std::chrono::seconds(60));
    }
    const double seconds = Seconds(began);
    std::printf("one at a time: %d records, %.2f ms a record, %.2f flushes a record\n", singles,
                seconds * 1e3 / singles, static_cast<double>(files.flushes) / singles);
    worker.Stop();
    // The outage: records wait with no worker.
    Queue(queue, records, before + singles + 1);
  }
  std::printf("resident with the backlog queued: %.1f MiB\n", ResidentMiB());
  {
    RecordQueue queue(files, folder / "vrsta", clock);
    const auto store = MakeStore(format, files, settings, log, clock);
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, *store, log, false, clock, writing);
    files.flushes = 0;
    const auto began = Steady::now();
    worker.Start();
    while (!worker.WaitSettled(std::chrono::seconds(600))) {
    }
    const double seconds = Seconds(began);
    std::printf("backlog: %d records drained in %.2f s: %.0f records/s, %.3f flushes a record\n",
                records, seconds, records / seconds, static_cast<double>(files.flushes) / records);
    // The worker gives the memory back once it finds the queue empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("resident after the drain: %.1f MiB (heap in use %.1f MiB, free %.1f MiB)\n",
                ResidentMiB(), static_cast<double>(heap.uordblks) / (1 << 20),
                static_cast<double>(heap.fordblks) / (1 << 20));
    worker.Stop();
  }
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace quorin

int main(int argc, char** argv) {
  return quorin::Main(argc, argv);
}
