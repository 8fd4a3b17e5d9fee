// RecordPipeline: the store the decoder hands its records to (it only
// queues them), the worker that stores them, and the status file written
// every few seconds from the service thread.
#include "record_pipeline.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "store_choice.h"

namespace quorin {

namespace {

constexpr std::chrono::seconds kStatusInterval{2};

}  // namespace

RecordPipeline::RecordPipeline(FileSystem& files, std::filesystem::path folder, LogSink& sink,
                               const SwitchedLog& log, const Clock& clock, asio::io_context& loop,
                               StoreFactory storeFactory, LinkDescription describeLink)
    : files_(files),
      folder_(std::move(folder)),
      sink_(sink),
      log_(log),
      clock_(clock),
      storeFactory_(std::move(storeFactory)),
      describeLink_(std::move(describeLink)),
      statusTimer_(loop) {}

RecordPipeline::~RecordPipeline() {
  Stop();
}

RecordStore* RecordPipeline::Start(const Settings& settings) {
  Stop();
  storeSettings_ = settings;
  storeSettings_.logOn = true;  // StoreLog applies the switch
  storeLog_ = std::make_unique<StoreLog>(sink_, settings.logOn);
  store_ = storeFactory_ ? storeFactory_(storeSettings_, *storeLog_, clock_)
                         : MakeRecordStore(files_, storeSettings_, *storeLog_, clock_);
  if (store_ == nullptr) {
    return nullptr;  // a target that stores nothing needs no queue
  }
  logOn_ = settings.logOn;
  queueingStore_ = std::make_unique<QueueingStore>(sink_, clock_);
  try {
    OpenQueue();
  } catch (const QueueInUse& e) {
    // Another service has this folder's queue: two would lose and reorder
    // each other's records.
    const std::string line =
        std::string("Vrsta je v uporabi pri drugem procesu, servis se ne zažene: ") + e.what();
    std::cerr << "quorinservice: " << line << '\n';
    log_.WriteAlways(line);
    Stop();
    throw std::runtime_error(line);
  } catch (const std::exception& e) {
    // Never past the queue: the records wait in memory until it opens.
    const std::string line = "Vrsta ni na voljo, zapisi čakajo v pomnilniku (največ " +
                             std::to_string(QueueingStore::kMaxHeld) +
                             "), poskušam znova: " + e.what();
    std::cerr << "quorinservice: " << line << '\n';
    log_.WriteAlways(line);
    queueProblem_ = e.what();
  }
  return queueingStore_.get();
}

void RecordPipeline::OpenQueue() {
  auto queue = std::make_unique<RecordQueue>(files_, folder_ / "vrsta", clock_);
  queue->SetNotices([this](const std::string& line) { log_.WriteAlways(line); });
  const RecordQueue::OpenReport& opened = queue->Opened();
  if (opened.cutBytes > 0) {
    log_.WriteAlways("Vrsta: poškodovan konec odrezan (" + std::to_string(opened.cutBytes) +
                     " bajtov), shranjen v " + opened.cutCopy.string());
  }
  if (opened.skippedBytes > 0) {
    log_.WriteAlways("Vrsta: poškodovan del preskočen (" + std::to_string(opened.skippedBytes) +
                     " bajtov, izgubljenih zapisov: " + std::to_string(opened.skippedRecords) +
                     ", za njim ohranjenih: " + std::to_string(opened.keptAfterSkip) +
                     "), shranjen v " + opened.skippedCopy.string());
  }
  queue_ = std::move(queue);
  worker_ = std::make_unique<StoreWorker>(*queue_, *store_, sink_, logOn_, clock_, writingRecord_);
  storeLog_->SetWorker(worker_.get());
  const std::size_t held = queueingStore_->Attach(*queue_, *worker_);
  worker_->Start();
  queueProblem_.clear();
  if (held > 0) {
    log_.WriteAlways("Vrsta spet na voljo, iz pomnilnika vpisanih zapisov: " +
                     std::to_string(held));
  }
}

// Service thread, with the status timer: a queue that could not be opened is
// tried again; an open one is made again when its folder or file is gone.
void RecordPipeline::LookAfterQueue() {
  if (store_ == nullptr) {
    return;
  }
  std::string problem;
  try {
    if (queue_ == nullptr) {
      OpenQueue();
    } else {
      queue_->CheckPresent();
    }
    queueProblem_.clear();
    return;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem != queueProblem_) {
    log_.WriteAlways("Vrsta ni na voljo: " + problem);
    queueProblem_ = problem;
  }
}

void RecordPipeline::Stop() {
  if (worker_ != nullptr) {
    worker_->Stop();
  }
  queueingStore_.reset();
  worker_.reset();
  queue_.reset();
  store_.reset();
  storeLog_.reset();
}

void RecordPipeline::RequestStop() {
  if (worker_ != nullptr) {
    worker_->RequestStop();  // the store in progress ends; the rest waits
  }
  statusTimer_.cancel();
  WriteStatus();
}

std::uint64_t RecordPipeline::WaitForQueue(std::chrono::milliseconds timeout) {
  if (worker_ == nullptr) {
    return queueingStore_ ? queueingStore_->Held() : 0;
  }
  worker_->WaitSettled(timeout);
  return queue_->Size();
}

std::uint64_t RecordPipeline::QueuedRecords() const {
  return queue_ ? queue_->Size() : 0;
}

void RecordPipeline::NoteMessage() {
  const LocalDateTime now = clock_.Now();
  std::lock_guard hold(statusMutex_);
  lastMessage_ = now;
}

void RecordPipeline::SetStatusListener(std::function<void(const std::string&)> listener) {
  statusListener_ = std::move(listener);
}

ServiceStatus RecordPipeline::CurrentStatus() {
  ServiceStatus status;
  status.writtenAt = clock_.Now();
  status.processId = CurrentProcessId();
  status.link = describeLink_();
  {
    std::lock_guard hold(statusMutex_);
    status.lastMessage = lastMessage_;
  }
  if (worker_ != nullptr) {
    const StoreWorkerState state = worker_->Snapshot();
    status.lastStored = state.lastStoredAt;
    status.lastStoredTime = state.lastStoredTime;
    status.storedSinceStart = state.storedSinceStart;
    status.storeFailing = state.failing;
    status.lastError = state.lastError;
    status.lastErrorAt = state.lastErrorAt;
    status.refusedSinceStart = state.refusedSinceStart;
    status.lastRefused = state.lastRefusedAt;
    status.setAsideSinceStart = state.setAsideSinceStart;
    status.lastSetAside = state.lastSetAsideAt;
    status.cutAtStart = queue_->Opened().cutBytes;
    status.skippedBytesAtStart = queue_->Opened().skippedBytes;
    status.skippedRecordsAtStart = queue_->Opened().skippedRecords;
    // A hung store (a frozen server, a dead peer) has no error to show until
    // its time-outs end it: the attempt itself is shown once it lasts.
    const long long attemptSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(state.attemptFor).count();
    if (state.attemptSince && attemptSeconds >= kSlowAttemptSeconds) {
      status.attemptSince = state.attemptSince;
      status.attemptSeconds = attemptSeconds;
    }
    status.waiting = queue_->Size();
    status.oldestWaiting = queue_->OldestQueuedAt();
  }
  return status;
}

void RecordPipeline::WriteStatus() {
  if (queue_ == nullptr) {
    return;
  }
  const ServiceStatus status = CurrentStatus();
  try {
    WriteStatusFile(files_, StatusFilePath(folder_), status);
  } catch (const std::exception&) {
    // The status is for the operator; the service goes on without it.
  }
  if (statusListener_) {
    statusListener_(StatusSummary(status));
  }
}

void RecordPipeline::StartStatusTimer() {
  LookAfterQueue();
  WriteStatus();
  statusTimer_.expires_after(kStatusInterval);
  statusTimer_.async_wait([this](const std::error_code& ec) {
    if (!ec) {
      StartStatusTimer();
    }
  });
}

}  // namespace quorin
