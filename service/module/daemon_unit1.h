// TDaemon1: the service module. It owns the service's settings, its record
// and decoder, and three parts: the serial acquisition (the port and its
// 50 ms poll `tserial`), the record pipeline (the durable queue, the store
// worker, the store the target chooses, the status file) and, once the TCP
// link is started, the TcpAcquisition (nit01 reading, nit02 supervising)
// over the TCP client. Over the serial link nit02 ("kontrola") is its own.
//
// Every handler (start, stop, shutdown, continue) and the serial poll run
// on one service thread: the event loop Loop(), run by the service host.
// Handlers must be called on that thread (post them to Loop()).
// writingRecord and lastActivity are atomics that the acquisition and store
// threads write and the handlers read.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "load_service_settings.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/message_decoder.h"
#include "quorin/output_record.h"
#include "quorin/ping.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "quorin/tcp_acquisition.h"
#include "quorin/tcp_link.h"
#include "quorin/thread_component.h"
#include "record_pipeline.h"
#include "serial_acquisition.h"
#include "service_status.h"

namespace quorin {

// What a test puts in place of the service's own parts; each left empty
// means the real one.
struct DaemonSeams {
  // Makes the store in place of the one the target chooses (a slow or
  // failing store).
  RecordPipeline::StoreFactory storeFactory;
  // Replaces the ICMP check of the TCP link.
  std::unique_ptr<ReachabilityCheck> reachability;
  // The acquisition's waits (over the serial link heartbeatAge is how often
  // nit02 looks at the port, idleSupervisionWait its idle pass).
  AcquisitionTimings timings;
};

class TDaemon1 {
 public:
  // `folder` holds vaga.ini (the executable's folder when run as a service);
  // every file of the service goes through `files`. Everything must outlive
  // the module.
  TDaemon1(FileSystem& files, std::filesystem::path folder, LogSink& log, const Clock& clock,
           DaemonSeams seams = {});
  TDaemon1(const TDaemon1&) = delete;
  TDaemon1& operator=(const TDaemon1&) = delete;
  ~TDaemon1();

  // The layer every file of the service goes through (install, uninstall).
  FileSystem& Files() { return files_; }

  // Service handlers; each runs on the service thread.
  void DataModuleStart();
  // Logs "Stop" whatever the log switch and ends the acquisition: the TCP
  // reader is told to end and the serial poll is switched off.
  void DataModuleStop();
  // The system is shutting down: waits (no time limit) while a record is
  // being stored. Stops and closes nothing.
  void DataModuleShutDown();
  void DataModuleContinue() {}

  // Install and uninstall handlers: they run in the program run that installs
  // or removes the service, not on the service thread. The "after" handlers
  // log whatever the log switch (the log folder is created when missing).
  void DataModuleBeforeInstall() {}
  void DataModuleAfterInstall();
  void DataModuleBeforeUnInstall() {}
  void DataModuleAfterUnInstall();

  // The part of the start that starts no link: loads vaga.ini (with its log
  // lines), configures the record, chooses the store by the target and
  // builds the decoder. Also used by the replay of recorded messages.
  void LoadSettings();

  asio::io_context& Loop() { return loop_; }
  // True while a record is being stored, or handed to the queue.
  bool WritingRecord() const { return pipeline_.WritingRecord(); }
  // True while the store worker stores a record.
  bool StoringRecord() const { return pipeline_.StoringRecord(); }

  // Hands one received message (not blank once trimmed) to the decoder.
  // Called by whichever link delivers messages, never concurrently: on
  // nit01 over TCP, on the service thread (tserial) over the serial link.
  void DecodeMessage(std::string_view message);

  // Heartbeat of the link reader in use (the serial poll, or the TCP
  // acquisition's nit01): when it last ran. Any thread.
  std::chrono::steady_clock::time_point LastActivity() const;

  // ---- Serial link (the serial acquisition); service thread only ----
  // Creates and opens the port of the settings and enables the 50 ms poll
  // `tserial`; true when the port is open. Another thread that wants the
  // port opened again posts this to Loop().
  bool OpenSerialLink(bool verbose) { return serial_.OpenSerialLink(verbose); }
  // One tick of `tserial`: takes at most one CR LF-ended line, answers it
  // and hands it to the decoder; notices a device that has gone.
  void tserialTimer() { serial_.tserialTimer(); }
  bool SerialPortOpen() const { return serial_.SerialPortOpen(); }

  // ---- The record pipeline ----
  // Waits until the queue is empty or an attempt to store has failed, at
  // most `timeout`; returns the number of records still waiting.
  std::uint64_t WaitForQueue(std::chrono::milliseconds timeout) {
    return pipeline_.WaitForQueue(timeout);
  }
  std::uint64_t QueuedRecords() const { return pipeline_.QueuedRecords(); }
  // The status as the status file shows it. Service thread.
  ServiceStatus CurrentStatus() { return pipeline_.CurrentStatus(); }
  // Called on the service thread with the short summary each time the
  // status file is written (the systemd host passes it on as STATUS=).
  void SetStatusListener(std::function<void(const std::string&)> listener) {
    pipeline_.SetStatusListener(std::move(listener));
  }

  // ---- TCP link and supervision (daemon_tcp.cpp) ----
  // The TCP acquisition (nit01, nit02) once the TCP link is started; null
  // before and over the serial link.
  TcpAcquisition* Acquisition() { return acquisition_.get(); }
  // nit02 over the serial link.
  ThreadComponent& SerialSupervision() { return serialSupervision_; }

 private:
  // The acquisition's observer: its lines go to the decoder.
  class AcquisitionEvents final : public TcpAcquisitionEvents {
   public:
    explicit AcquisitionEvents(TDaemon1& daemon) : daemon_(daemon) {}
    void LineReceived(const std::string& line) override { daemon_.DecodeMessage(line); }

   private:
    TDaemon1& daemon_;
  };

  // The link and its state in words, for the status. Service thread.
  std::string LinkStatus();
  void StartTcpLink();
  void StartSerialSupervision();
  void SuperviseSerialLink(const std::stop_token& stop);
  void TCPClientStatus(std::string_view status);

  FileSystem& files_;
  std::filesystem::path folder_;
  LogSink& sink_;
  // The sink with the log switch of the settings (off until they are loaded).
  SwitchedLog log_{sink_, false};
  const Clock& clock_;
  asio::io_context loop_;

  Settings settings_;
  OutputRecord record_;
  LinkChoice linkChoice_ = LinkChoice::Abandoned;
  // The seam's check, else the ICMP check made when the TCP link starts.
  std::unique_ptr<ReachabilityCheck> reachability_;
  AcquisitionTimings timings_;

  SerialAcquisition serial_{loop_, settings_, log_,
                            [this](std::string_view line) { DecodeMessage(line); }};
  RecordPipeline pipeline_;
  // Destroyed before the pipeline: it holds the pipeline's store.
  std::unique_ptr<ServiceDecoder> decoder_;

  // TCPClient: the TCP client that reaches the scale (host, port and status
  // handler set here; the acquisition reads and supervises through it).
  TcpLink tcpClient_;
  AcquisitionEvents acquisitionEvents_{*this};
  std::chrono::steady_clock::time_point nextSerialCheck_;  // serial nit02's, after the start
  // Declared last: their threads end before what their passes use is
  // destroyed. The acquisition (nit01 reading, nit02 supervising) exists
  // once the TCP link is started.
  std::unique_ptr<TcpAcquisition> acquisition_;
  // nit02 ("kontrola") over the serial link: opens the port again when it
  // is not open.
  ThreadComponent serialSupervision_{"kontrola"};
};

}  // namespace quorin
