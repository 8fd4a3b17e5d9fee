// One run of the built quorinservice for end-to-end tests. The binary is
// copied into the test folder, because the service reads vaga.ini and
// writes log/ beside its own executable. The run gets a NOTIFY_SOCKET of
// its own, so a test sees the readiness message (READY=1) the service sends
// once its start handler has returned, as systemd would. Used by one test
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

class ServiceRun {
 public:
  // Copies the service binary into `folder`.
  explicit ServiceRun(std::filesystem::path folder);
  ~ServiceRun();  // kills a run that is still going
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Starts the copy with `arguments`; `environment` is added to this
  // process's own environment.
  void Start(const std::vector<std::string>& arguments = {"--run"},
             const std::map<std::string, std::string>& environment = {});

  // True once READY=1 has arrived, false when `timeout` passed first.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The time from Start to READY=1 (valid after WaitReady returned true).
  std::chrono::milliseconds StartDuration() const { return startDuration_; }

  // Every message the run sent to its NOTIFY_SOCKET so far, oldest first
  // (READY=1, STATUS=..., STOPPING=1).
  std::vector<std::string> Notifications();
  // Waits for the next message for which `match` holds and returns it;
  // nullopt when `timeout` passed first or the run ended.
  std::optional<std::string> WaitNotification(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout);
  // Fills the NOTIFY_SOCKET's queue with messages of its own, as a manager
  // that stopped reading would leave it: the run's next message finds no
  // room. Returns how many it sent.
  int FillNotifyQueue();

  bool Running();
  // The run's process id (-1 once it has ended and been reaped).
  pid_t Pid() const { return pid_; }
  // Sends `signal` and returns at once.
  void Signal(int signal);
  // Sends `signal` and waits up to `timeout` for the end. Returns the exit
  // status, 128 + signal for a run ended by a signal, or -1 when it did not
  // end in time (it is then killed).
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the end of a run that ends by itself (same result as Stop).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::filesystem::path& Executable() const { return executable_; }
  const std::filesystem::path& Folder() const { return folder_; }
  // The texts of every entry in log/ (all day files, oldest first).
  std::vector<std::string> LogTexts() const;
  // What the run wrote to standard output and standard error.
  std::string Output() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::filesystem::path notifyPath_;
  // Reads one message into notifications_ when one arrives within
  // `timeoutMs`; true when it did.
  bool ReceiveNotification(int timeoutMs);

  int notifySocket_ = -1;
  std::vector<std::string> notifications_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds startDuration_{0};
};

}  // namespace quorin::test
