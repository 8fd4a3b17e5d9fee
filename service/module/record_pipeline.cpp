// RecordPipeline: the store the decoder hands its records to (it only
// queues them), the worker that stores them, and the status file written
// every few seconds from the service thread.
#include "record_pipeline.h"

#include <iostream>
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
  try {
    queue_ = std::make_unique<RecordQueue>(files_, folder_ / "vrsta", clock_);
  } catch (const std::exception& e) {
    // Without the queue the records go to the store at once, as they come.
    const std::string line =
        std::string("Vrsta ni na voljo, zapisi gredo naravnost v shrambo: ") + e.what();
    std::cerr << "quorinservice: " << line << '\n';
    log_.WriteAlways(line);
    storeLog_->SetWorker(nullptr);
    return store_.get();
  }
  const RecordQueue::OpenReport& opened = queue_->Opened();
  if (opened.cutBytes > 0) {
    log_.WriteAlways("Vrsta: poškodovan konec odrezan (" + std::to_string(opened.cutBytes) +
                     " bajtov), shranjen v " + opened.cutCopy.string());
  }
  worker_ = std::make_unique<StoreWorker>(*queue_, *store_, sink_, settings.logOn, clock_,
                                          writingRecord_);
  storeLog_->SetWorker(worker_.get());
  queueingStore_ = std::make_unique<QueueingStore>(*queue_, *worker_, sink_, clock_);
  worker_->Start();
  return queueingStore_.get();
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
    return 0;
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
  WriteStatus();
  statusTimer_.expires_after(kStatusInterval);
  statusTimer_.async_wait([this](const std::error_code& ec) {
    if (!ec) {
      StartStatusTimer();
    }
  });
}

}  // namespace quorin
