#include "daemon_unit1.h"

#include "store_choice.h"

#include <chrono>
#include <thread>

namespace quorin {

TDaemon1::TDaemon1(std::filesystem::path folder, LogSink& log, const Clock& clock)
    : folder_(std::move(folder)), sink_(log), clock_(clock) {}

TDaemon1::~TDaemon1() {
  serialSupervision_.Close();
  if (acquisition_ != nullptr) {
    acquisition_->Close();
  }
  StopQueue();  // after the readers: nothing hands it records any more
}

void TDaemon1::DataModuleStart() {
  LoadSettings();
  ArmStatusTimer();
  if (linkChoice_ == LinkChoice::Tcp) {
    StartTcpLink();
  }
  if (linkChoice_ == LinkChoice::Serial) {
    TouchLastActivity();
    OpenSerialLink(true);
    StartSerialSupervision();  // whatever the opening gave
    if (SerialPortOpen()) {
      log_.Write(settings_.comName + " odprt");
    }
  }
}

void TDaemon1::LoadSettings() {
  linkChoice_ = LoadServiceSettings(*files_, folder_ / "vaga.ini", settings_, sink_);
  log_ = SwitchedLog(sink_, settings_.logOn);
  ConfigureRecord(record_, settings_);
  RecordStore* store = StartQueue();
  decoder_ = std::make_unique<ServiceDecoder>(settings_, record_, sink_, clock_,
                                              queue_ ? queueing_ : writingRecord_, store);
}

void TDaemon1::DecodeMessage(std::string_view message) {
  if (decoder_ != nullptr) {
    NoteMessage();
    decoder_->DecodeMessage(message);
  }
}

void TDaemon1::DataModuleStop() {
  log_.WriteAlways("Stop");
  if (acquisition_ != nullptr) {
    acquisition_->Nit01().Deactivate();
  }
  DisableSerialPoll();
  if (worker_ != nullptr) {
    worker_->RequestStop();  // the store in progress ends; the rest waits
  }
  statusTimer_.cancel();
  WriteStatus();
}

void TDaemon1::TouchLastActivity() {
  lastActivity_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::time_point TDaemon1::LastActivity() const {
  if (acquisition_ != nullptr) {
    return acquisition_->LastActivity();
  }
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastActivity_.load()));
}

void TDaemon1::DataModuleAfterInstall() {
  log_.WriteAlways("install konec");
}

void TDaemon1::DataModuleAfterUnInstall() {
  log_.WriteAlways("uninstall konec");
}

void TDaemon1::DataModuleShutDown() {
  log_.Write("Servis se ustavlja");
  if (WritingRecord()) {
    log_.Write(" ... ampak še pišem podatke");
  }
  while (WritingRecord()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quorin
