/*
 * Runs a copy of the service as a child process and plays the service manager's side of the
 * sd_notify protocol: Start binds a datagram socket, names it in NOTIFY_SOCKET and spawns the
 * child. The wait methods collect its messages in notifications_, and Running notices and reaps an
 * ended child. A positive pid_ stands for a child not yet reaped, so Signal and Stop ask Running
 * before they send anything. The log and the captured output are read from the run's folder.
 */
#include "support/service/service_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace quorin::test {

ServiceRun::ServiceRun(std::filesystem::path folder)
    : folder_(std::move(folder)),
      executable_(folder_ / "quorinservice"),
      notifyPath_(folder_ / "notify.sock") {
  // Copied beside it and renamed into place: a copy over the file itself
  // fails with "Text file busy" while any process still runs the old one
  // (a killed service the kernel has not torn down yet, another run's).
  const auto copy = folder_ / ("quorinservice.copy-" + std::to_string(::getpid()));
  // The process id in the name keeps two test processes that share the folder from writing to the
  // same copy.
  std::filesystem::copy_file(QUORIN_SERVICE_EXE, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(copy, executable_);
}

ServiceRun::~ServiceRun() {
  // Still positive only when nothing has reaped the child. SIGKILL cannot be caught, so the
  // blocking waitpid comes to an end and leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (notifySocket_ >= 0) {
    ::close(notifySocket_);
  }
}

void ServiceRun::Start(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
  // The socket is bound before the child is spawned, so even its earliest message finds a receiver
  // and waits in the queue. SOCK_CLOEXEC keeps the descriptor out of the child.
  notifySocket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string notifyName = notifyPath_.string();
  // The name needs room for its closing zero as well: with Linux's 108 bytes of sun_path, 107
  // characters are the longest that fit.
  if (notifySocket_ < 0 || notifyName.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("cannot make the notify socket");
  }
  // A socket file left by an earlier run in this folder would make bind fail with EADDRINUSE.
  std::filesystem::remove(notifyPath_);
  std::memcpy(address.sun_path, notifyName.c_str(), notifyName.size() + 1);
  if (::bind(notifySocket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot bind the notify socket: " + std::string(strerror(errno)));
  }

  // Later entries win: the test's own environment, then NOTIFY_SOCKET, then the caller's
  // `environment`, which can thus replace either.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  variables["NOTIFY_SOCKET"] = notifyName;
  for (const auto& [name, value] : environment) {
    variables[name] = value;
  }
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : variables) {
    envTexts.push_back(name + "=" + value);
  }
  // Pointers are taken only once envTexts is complete, because growing it could move the strings.
  // Both it and `words` must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& text : envTexts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> words{executable_.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  const std::string outputName = (folder_ / "service.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the file at each start, so Output shows the latest run only. The actions run
  // in the order added: descriptor 1 must be open before it is duplicated to 2.
  posix_spawn_file_actions_addopen(&actions, 1, outputName.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  started_ = std::chrono::steady_clock::now();
  // posix_spawn returns the error number instead of setting errno.
  const int error =
      ::posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // After a failed spawn the content of pid_ is unspecified; resetting it keeps the destructor
    // from signalling an unrelated process.
    pid_ = -1;
    throw std::runtime_error("cannot start quorinservice: " + std::string(strerror(error)));
  }
}

bool ServiceRun::ReceiveNotification(int timeoutMs) {
  if (notifySocket_ < 0) {
    return false;
  }
  pollfd wait{notifySocket_, POLLIN, 0};
  if (::poll(&wait, 1, timeoutMs) <= 0) {
    return false;
  }
  char buffer[4096];
  // One recv takes one datagram, which is one whole message, up to the size of the buffer.
  const ssize_t got = ::recv(notifySocket_, buffer, sizeof(buffer), 0);
  if (got <= 0) {
    return false;
  }
  notifications_.emplace_back(buffer, static_cast<std::size_t>(got));
  return true;
}

bool ServiceRun::WaitReady(std::chrono::milliseconds timeout) {
  // A message may carry several lines, so READY=1 is searched for within it.
  const auto ready = WaitNotification(
      [](const std::string& message) { return message.find("READY=1") != std::string::npos; },
      timeout);
  if (ready) {
    // Counted from just before the spawn to the moment the test read the message; it stays
    // unchanged when the service did not get ready.
    startDuration_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
  }
  return ready.has_value();
}

int ServiceRun::FillNotifyQueue() {
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) {
    throw std::runtime_error("cannot make a socket: " + std::string(strerror(errno)));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = notifyPath_.string();
  // The length is not checked here: Start has done so, and it must have run for the socket to
  // exist.
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  int sent = 0;
  const std::string filler = "X_TEST_FILLER=1";
  // MSG_DONTWAIT turns a full queue into EAGAIN instead of blocking. The fillers stay queued until
  // a receive method reads them, and then appear among the notifications.
  while (::sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address),
                  sizeof(address)) == static_cast<ssize_t>(filler.size())) {
    ++sent;
  }
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(sender);
  if (error != EAGAIN) {
    throw std::runtime_error("filling the notify socket: " + std::string(strerror(error)));
  }
  return sent;
}

std::vector<std::string> ServiceRun::Notifications() {
  // A zero timeout takes what is already queued without waiting. The result also holds messages
  // that earlier waits have consumed.
  while (ReceiveNotification(0)) {
  }
  return notifications_;
}

std::optional<std::string> ServiceRun::WaitNotification(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // Slices of at most 100 ms let the loop notice an ended child long before the deadline.
    // Running is asked only when no message came, so those queued before the exit are still read.
    // Messages taken by earlier calls are not matched again.
    if (ReceiveNotification(static_cast<int>(std::min<long long>(left.count(), 100)))) {
      if (match(notifications_.back())) {
        return notifications_.back();
      }
    } else if (!Running()) {
      return std::nullopt;
    }
  }
}

bool ServiceRun::Running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the number may be given to another process, so it must not be used again.
    pid_ = -1;
    return false;
  }
  return true;
}

void ServiceRun::Signal(int signal) {
  if (Running()) {
    ::kill(pid_, signal);
  }
}

int ServiceRun::Stop(int signal, std::chrono::milliseconds timeout) {
  if (Running()) {
    ::kill(pid_, signal);
  }
  return Wait(timeout);
}

int ServiceRun::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // A child that outlasts the timeout is killed and reaped here, and -1 tells this apart from a
    // real exit status. For one that had already ended, the stored status is returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus_;
}

std::vector<std::string> ServiceRun::LogTexts() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code a missing log folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "log", ec)) {
    files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting by path makes the texts follow the file names.
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& file : files) {
    // Qualified because the member of the same name hides the free function here.
    auto more = quorin::test::LogTexts(file);
    texts.insert(texts.end(), more.begin(), more.end());
  }
  return texts;
}

std::string ServiceRun::Output() const {
  std::error_code ec;
  if (!std::filesystem::exists(folder_ / "service.out", ec)) {
    return {};
  }
  return ReadWholeFile(folder_ / "service.out");
}

}  // namespace quorin::test
