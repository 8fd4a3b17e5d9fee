// TDaemon1's durable record queue: the store the decoder hands its records
// to (it only queues them), the worker that stores them, and the status
// file written every few seconds from the service thread.
#include <iostream>

#include "daemon_unit1.h"
#include "queueing_store.h"
#include "store_choice.h"

namespace quorin {

namespace {

// Counted from the end of one write to the start of the next wait, so a slow write stretches the
// period beyond two seconds.
constexpr std::chrono::seconds kStatusInterval{2};

}  // namespace

// Builds the chain from the log end up: StoreLog, store, queue, worker, QueueingStore.
// LoadSettings gives the result to the decoder: the QueueingStore normally, the bare store when
// the queue cannot be opened, or null when the target stores nothing.
RecordStore* TDaemon1::StartQueue() {
  // Settings may be loaded more than once; the old worker has to end before the log and store it
  // refers to are replaced below.
  StopQueue();
  storeSettings_ = settings_;
  storeSettings_.logOn = true;  // StoreLog applies the switch
  storeLog_ = std::make_unique<StoreLog>(sink_, settings_.logOn);
  store_ = storeFactory_ ? storeFactory_(storeSettings_, *storeLog_, clock_)
                         : MakeRecordStore(storeSettings_, *storeLog_, clock_);
  if (store_ == nullptr) {
    return nullptr;  // a target that stores nothing needs no queue
  }
  try {
    queue_ = std::make_unique<RecordQueue>(folder_ / "vrsta", clock_, queueLimits_);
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
  worker_ = std::make_unique<StoreWorker>(*queue_, *store_, sink_, settings_.logOn, clock_,
                                          writingRecord_, retryTiming_);
  // Connected before Start, so the lines of the very first attempt reach the worker and the plain
  // pointer is not changed while its thread logs.
  storeLog_->SetWorker(worker_.get());
  queueingStore_ = std::make_unique<QueueingStore>(*queue_, *worker_, sink_, clock_);
  worker_->Start();
  return queueingStore_.get();
}

// Releases users before what they use: the decoder points at a store, the QueueingStore refers to
// queue and worker, the worker to queue and store, and the store to storeLog_. Every step accepts
// a null member, so a partly built chain can be torn down too.
void TDaemon1::StopQueue() {
  if (worker_ != nullptr) {
    worker_->Stop();
  }
  decoder_.reset();
  queueingStore_.reset();
  worker_.reset();
  queue_.reset();
  store_.reset();
  storeLog_.reset();
}

std::uint64_t TDaemon1::WaitForQueue(std::chrono::milliseconds timeout) {
  if (worker_ == nullptr) {
    return 0;
  }
  worker_->WaitSettled(timeout);
  return queue_->Size();
}

std::uint64_t TDaemon1::QueuedRecords() const {
  return queue_ ? queue_->Size() : 0;
}

void TDaemon1::NoteMessage() {
  const LocalDateTime now = clock_.Now();
  // Over TCP this runs on nit01 while CurrentStatus reads lastMessage_ on the service thread.
  std::lock_guard hold(statusMutex_);
  lastMessage_ = now;
}

void TDaemon1::SetStatusListener(std::function<void(const std::string&)> listener) {
  statusListener_ = std::move(listener);
}

ServiceStatus TDaemon1::CurrentStatus() {
  ServiceStatus status;
  status.writtenAt = clock_.Now();
  status.processId = CurrentProcessId();
  switch (linkChoice_) {
    case LinkChoice::Tcp:
      status.link = "TCP " + settings_.ip + ":" + std::to_string(settings_.port) +
                    // Never waits for nit01's read, which holds the link.
                    (tcpClient_.ConnectedState() ? " povezan" : " ni povezan");
      break;
    case LinkChoice::Serial:
      status.link = settings_.comName + (SerialPortOpen() ? " odprt" : " ni odprt");
      break;
    case LinkChoice::Abandoned:
      status.link = "brez povezave (nastavitve)";
      break;
  }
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

void TDaemon1::WriteStatus() {
  // With no queue, neither the status file nor the listener is updated, even when records go
  // straight to a store.
  if (queue_ == nullptr) {
    return;
  }
  const ServiceStatus status = CurrentStatus();
  try {
    WriteStatusFile(StatusFilePath(folder_), status);
  } catch (const std::exception&) {
    // The status is for the operator; the service goes on without it.
  }
  // Reached also when the file could not be written, so the listener still gets its summary.
  if (statusListener_) {
    statusListener_(StatusSummary(status));
  }
}

// Writes at once, then re-arms itself from the loop. A wait cancelled by DataModuleStop completes
// with an error code, which ends the chain.
void TDaemon1::ArmStatusTimer() {
  WriteStatus();
  statusTimer_.expires_after(kStatusInterval);
  statusTimer_.async_wait([this](const std::error_code& ec) {
    if (!ec) {
      ArmStatusTimer();
    }
  });
}

}  // namespace quorin
