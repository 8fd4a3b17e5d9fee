/*
 * Starts the service module, passes received messages to the decoder and takes the parts down in
 * order. A start loads the settings, starts the pipeline, builds the decoder on the store the
 * pipeline returns, and only then opens the link the settings chose. Stopping asks the reader and
 * the pipeline to end; the destructor closes the link threads before it frees the decoder they
 * feed.
 */
#include "daemon_unit1.h"

#include <chrono>
#include <thread>
#include <utility>

namespace quorin {

TDaemon1::TDaemon1(FileSystem& files, std::filesystem::path folder, LogSink& log,
                   const Clock& clock, DaemonSeams seams)
    : files_(files),
      folder_(std::move(folder)),
      sink_(log),
      clock_(clock),
      reachability_(std::move(seams.reachability)),
      timings_(seams.timings),
      pipeline_(files_, folder_, sink_, log_, clock_, loop_, std::move(seams.storeFactory),
                [this] { return LinkStatus(); }) {}

TDaemon1::~TDaemon1() {
  serialSupervision_.Close();
  if (acquisition_ != nullptr) {
    acquisition_->Close();
  }
  // After the readers: nothing hands the pipeline records any more.
  decoder_.reset();
  pipeline_.Stop();
}

void TDaemon1::DataModuleStart() {
  LoadSettings();
  pipeline_.StartStatusTimer();
  if (linkChoice_ == LinkChoice::Tcp) {
    StartTcpLink();
  }
  if (linkChoice_ == LinkChoice::Serial) {
    serial_.TouchLastActivity();
    OpenSerialLink(true);
    StartSerialSupervision();  // whatever the opening gave
    if (SerialPortOpen()) {
      log_.Write(settings_.comName + " odprt");
    }
  }
}

// Safe to repeat only in this order: the old decoder goes before the pipeline restarts, and the
// record is configured before the new decoder is built on it.
void TDaemon1::LoadSettings() {
  linkChoice_ = LoadServiceSettings(files_, folder_ / "vaga.ini", settings_, sink_);
  log_ = SwitchedLog(sink_, settings_.logOn);
  ConfigureRecord(record_, settings_);
  decoder_.reset();  // it holds the store of the pipeline's last start
  RecordStore* store = pipeline_.Start(settings_);
  decoder_ = std::make_unique<ServiceDecoder>(settings_, record_, sink_, clock_,
                                              pipeline_.DecoderFlag(), store);
}

void TDaemon1::DecodeMessage(std::string_view message) {
  // Null until LoadSettings has run; a message that comes earlier is dropped and not noted.
  if (decoder_ != nullptr) {
    pipeline_.NoteMessage();
    decoder_->DecodeMessage(message);
  }
}

void TDaemon1::DataModuleStop() {
  log_.WriteAlways("Stop");
  if (acquisition_ != nullptr) {
    // Ends the reading only; nit02 is left to the destructor's Close.
    acquisition_->Nit01().Deactivate();
  }
  serial_.DisableSerialPoll();
  pipeline_.RequestStop();
}

std::chrono::steady_clock::time_point TDaemon1::LastActivity() const {
  if (acquisition_ != nullptr) {
    return acquisition_->LastActivity();
  }
  // Also the answer before a TCP link has started, since acquisition_ is still null then.
  return serial_.LastActivity();
}

std::string TDaemon1::LinkStatus() {
  switch (linkChoice_) {
    case LinkChoice::Tcp:
      return "TCP " + settings_.ip + ":" + std::to_string(settings_.port) +
             (tcpClient_.Connected() ? " povezan" : " ni povezan");
    case LinkChoice::Serial:
      // With comName "COM3" and the port closed this gives "COM3 ni odprt".
      return settings_.comName + (SerialPortOpen() ? " odprt" : " ni odprt");
    case LinkChoice::Abandoned:
      break;
  }
  return "brez povezave (nastavitve)";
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
  // Holds the service thread until the flag clears, so work posted to Loop() waits too.
  while (WritingRecord()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quorin
