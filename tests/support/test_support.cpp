/*
 * Helpers with which tests handle files, run commands, wait for conditions and read logs.
 * ReadWholeFile and WriteWholeFile throw on failure, while RunCommand and PythonRows report it in
 * what they return. PythonRows builds on RunCommand and ShellQuote, and LogTexts on ReadWholeFile.
 * LockHeldElsewhere forks a child and talks to it over two pipes: one carries the child's answer,
 * the closing of the other ends it.
 */
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorin::test {

FileSystem& NativeFiles() {
  static const std::unique_ptr<FileSystem> files = MakeNativeFileSystem();
  return *files;
}

TestFolder::TestFolder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quorin-test-" + std::to_string(random()));
    // False means that the name is already taken, so the next round draws another number; other
    // errors throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a test folder");
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + file.string());
  }
  std::ostringstream out;
  // For an empty file this inserts nothing and sets only the fail state of `out`, so the result is
  // an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
#ifdef _WIN32
  FILE* pipe = ::_popen((command + " 2>&1").c_str(), "rb");
#else
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
#endif
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), got);
  }
#ifdef _WIN32
  result.status = ::_pclose(pipe);
#else
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not the exit code: exit 3 arrives as 768 on Linux and is
  // unpacked to 3.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::vector<std::string>> PythonRows(const std::string& script,
                                                 const std::filesystem::path& file) {
  const auto result = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " +
                                 ShellQuote(file.string()) + " 2>/dev/null");
  std::vector<std::vector<std::string>> rows;
  if (result.status != 0) {
    return rows;
  }
  std::size_t start = 0;
  while (start < result.output.size()) {
    const auto end = result.output.find('\n', start);
    // For a last line without a newline, `end` is npos and substr takes the rest.
    const std::string line = result.output.substr(start, end - start);
    std::vector<std::string> cells;
    // Empty cells are kept: "a||b" gives "a", "" and "b", and an empty line gives one empty cell.
    for (std::size_t from = 0;;) {
      const auto bar = line.find('|', from);
      cells.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) {
        break;
      }
      from = bar + 1;
    }
    rows.push_back(std::move(cells));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return rows;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is tried once even with a zero timeout, and
  // again after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> LogTexts(const std::filesystem::path& logFile) {
  std::vector<std::string> texts;
  const std::string content = ReadWholeFile(logFile);
  std::size_t pos = 0;
  while (pos < content.size()) {
    // An entry ends at a blank line; a single CR LF inside it stays part of its text.
    const std::size_t end = content.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      texts.push_back("<unterminated>" + content.substr(pos));
      break;
    }
    const std::string entry = content.substr(pos, end - pos);
    // "dd.mm.yyyy hh.nn.ss " is 20 characters.
    texts.push_back(entry.size() >= 20 ? entry.substr(20) : "<short>" + entry);
    pos = end + 4;
  }
  return texts;
}

#ifndef _WIN32
LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& lockFile) {
  int ready[2];
  int release[2];
  // O_CLOEXEC keeps these ends out of programs started meanwhile; an inherited write end of
  // `release` would keep the child waiting after the parent closed its own.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // LOCK_NB turns a lock held by someone else into the answer '0' instead of a wait.
    const char answer = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    [[maybe_unused]] const ssize_t sent = ::write(ready[1], &answer, 1);
    char gone = 0;
    ::close(release[1]);
    [[maybe_unused]] const ssize_t got = ::read(release[0], &gone, 1);  // until closed
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  pid_ = child;
  release_ = release[1];
  char answer = 0;
  // As the parent has closed its write end, a child that dies before answering gives end of file
  // here, not a hang.
  const bool told = ::read(ready[0], &answer, 1) == 1;
  ::close(ready[0]);
  // The destructor does not run when the constructor throws, so the child is released and reaped
  // here.
  if (!told || answer != '1') {
    ::close(release_);
    ::waitpid(child, nullptr, 0);
    throw std::runtime_error("the child could not lock " + lockFile.string());
  }
}

// Closing the pipe ends the child's read; it exits, which drops the lock. Waiting for it means the
// lock is free once the destructor returns.
LockHeldElsewhere::~LockHeldElsewhere() {
  ::close(release_);
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
}
#endif

}  // namespace quorin::test
