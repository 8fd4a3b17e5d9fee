// TDaemon1: the service module. It owns the service's settings, its record,
// its links and threads, and runs every handler (start, stop, shutdown,
// continue) and the serial poll on one service thread: the event loop Loop(),
// run by the service host. Handlers must be called on that thread (post them
// to Loop()); writingRecord and lastActivity are atomics that the
// acquisition threads write and the handlers read.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "load_service_settings.h"
#include "queueing_store.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/message_decoder.h"
#include "quorin/output_record.h"
#include "quorin/ping.h"
#include "quorin/record_store.h"
#include "quorin/serial_link.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "quorin/tcp_acquisition.h"
#include "quorin/tcp_link.h"
#include "quorin/thread_component.h"
#include "record_queue.h"
#include "service_status.h"
#include "store_worker.h"

namespace quorin {

// TDaemon1: the service module (see the head of this file).
class TDaemon1 {
 public:
  // `folder` holds vaga.ini (the executable's folder when run as a service).
  TDaemon1(std::filesystem::path folder, LogSink& log, const Clock& clock);
  TDaemon1(const TDaemon1&) = delete;
  TDaemon1& operator=(const TDaemon1&) = delete;
  ~TDaemon1();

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

  // Makes the store in place of the one the target chooses (tests: a slow
  // or failing store). Set before DataModuleStart or LoadSettings.
  using StoreFactory =
      std::function<std::unique_ptr<RecordStore>(const Settings&, LogSink&, const Clock&)>;
  void SetStoreFactory(StoreFactory factory) { storeFactory_ = std::move(factory); }

  asio::io_context& Loop() { return loop_; }
  // True while a record is being stored, or handed to the queue.
  bool WritingRecord() const { return writingRecord_.load() || queueing_.load(); }
  // True while the store worker stores a record.
  bool StoringRecord() const { return writingRecord_.load(); }

  // Hands one received message (not blank once trimmed) to the decoder.
  // Called by whichever link delivers messages, never concurrently: on
  // nit01 over TCP, on the service thread (tserial) over the serial link.
  void DecodeMessage(std::string_view message);

  // Heartbeat of the link reader in use (the serial poll, or the TCP
  // acquisition's nit01): when it last ran. Any thread.
  std::chrono::steady_clock::time_point LastActivity() const;

  // ---- Serial link (daemon_serial.cpp); service thread only ----
  // Creates and opens the port of the settings and enables the 50 ms poll
  // `tserial`; true when the port is open. Another thread that wants the
  // port opened again posts this to Loop().
  bool OpenSerialLink(bool verbose);
  // One tick of `tserial`: takes at most one CR LF-ended line, answers it
  // and hands it to the decoder; notices a device that has gone.
  void tserialTimer();
  bool SerialPortOpen() const;

 private:
  void TouchLastActivity();
  void EnableSerialPoll();
  void DisableSerialPoll();
  void ArmSerialPoll();

  std::filesystem::path folder_;
  LogSink& sink_;
  // The sink with the log switch of the settings (off until they are loaded).
  SwitchedLog log_{sink_, false};
  const Clock& clock_;
  asio::io_context loop_;

  Settings settings_;
  OutputRecord record_;
  LinkChoice linkChoice_ = LinkChoice::Abandoned;
  std::atomic<bool> writingRecord_{false};
  StoreFactory storeFactory_;           // null: MakeRecordStore
  std::unique_ptr<RecordStore> store_;  // chosen by the target at the start
  std::unique_ptr<ServiceDecoder> decoder_;
  // Heartbeat of the serial poll: steady_clock ticks of its last tick with
  // an open port (the TCP acquisition keeps its own).
  std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};

  // Serial link: the port (absent until first opened), the poll timer on
  // loop_ and the text of the current tick.
  std::unique_ptr<SerialPort> serial_;
  asio::steady_timer tserial_{loop_};  // tserial: the 50 ms serial poll, on the service thread
  bool tserialEnabled_ = false;
  unsigned tserialGeneration_ = 0;  // a tick of an older enabling does nothing
  std::chrono::steady_clock::time_point tserialDue_;
  std::string received_;

  // --- The durable record queue and its store worker (daemon_queue.cpp) ---
  // The decoder hands each record to the queue (vrsta/ beside vaga.ini),
  // which flushes it to the disk; the worker thread stores the queue's head
  // and writingRecord is set while it does. The stop lets the store in
  // progress finish; waiting records stay queued for the next start.
 public:
  // Waits until the queue is empty or an attempt to store has failed, at
  // most `timeout`; returns the number of records still waiting.
  std::uint64_t WaitForQueue(std::chrono::milliseconds timeout);
  std::uint64_t QueuedRecords() const;
  // The status as the status file shows it. Service thread.
  ServiceStatus CurrentStatus();
  // Called on the service thread with the short summary each time the
  // status file is written (the systemd host passes it on as STATUS=).
  void SetStatusListener(std::function<void(const std::string&)> listener);
  // Set before the start (tests).
  void SetStoreRetryTiming(StoreRetryTiming timing) { retryTiming_ = timing; }
  void SetQueueLimits(QueueLimits limits) { queueLimits_ = limits; }

 private:
  // Opens the queue and starts the worker; returns the store the decoder
  // hands its records to.
  RecordStore* StartQueue();
  void StopQueue();
  void WriteStatus();
  void ArmStatusTimer();
  void NoteMessage();

  std::unique_ptr<FileSystem> files_ = MakeNativeFileSystem();
  std::atomic<bool> queueing_{false};  // a record is being handed to the queue
  Settings storeSettings_;             // the stores' copy: they always report to storeLog_
  std::unique_ptr<StoreLog> storeLog_;
  std::unique_ptr<RecordQueue> queue_;
  std::unique_ptr<StoreWorker> worker_;
  std::unique_ptr<RecordStore> queueingStore_;
  StoreRetryTiming retryTiming_;
  QueueLimits queueLimits_;
  std::function<void(const std::string&)> statusListener_;
  asio::steady_timer statusTimer_{loop_};
  std::mutex statusMutex_;
  std::optional<LocalDateTime> lastMessage_;

  // --- TCP link and acquisition threads (daemon_tcp.cpp) ---
 public:
  // Replaces the ICMP check; call before DataModuleStart (tests).
  void SetReachabilityCheck(std::unique_ptr<ReachabilityCheck> check);
  // Shortens the acquisition's waits (over the serial link heartbeatAge is
  // how often nit02 looks at the port, idleSupervisionWait its idle pass);
  // call before DataModuleStart (tests).
  void SetAcquisitionTimings(const AcquisitionTimings& timings) { timings_ = timings; }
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

  void StartTcpLink();
  void StartSerialSupervision();
  void SuperviseSerialLink(const std::stop_token& stop);
  void TCPClientStatus(std::string_view status);

  // TCPClient: the TCP client that reaches the scale (host, port and status
  // handler set here; the acquisition reads and supervises through it).
  TcpLink tcpClient_;
  std::unique_ptr<ReachabilityCheck> reachability_;
  AcquisitionTimings timings_;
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
