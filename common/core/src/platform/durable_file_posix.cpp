#include "quorin/durable_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace quorin {
namespace {

std::string ErrnoText() {
  return std::strerror(errno);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Gives the open file `fd` the owner and group of `like`; where this user
// may not give the owner (only root may), at least the group, which a
// member of it may. What is not allowed is left as it is.
void GiveOwner(int fd, const struct stat& like) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  }
}

// Wakes a waiter for a lock as soon as someone closes the lock file, which
// is how a holder lets go: polling alone would let a program that appends
// back to back take the lock again, nearly every time, before the waiter's
// next look (waits of hundreds of appends). Without inotify (not Linux, or
// none left) it only waits the time.
class CloseWatch {
 public:
  explicit CloseWatch([[maybe_unused]] const std::filesystem::path& file) {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_CLOSE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
#endif
  }
  ~CloseWatch() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // Returns when the file was closed by anyone, or after `longest`.
  void Wait(std::chrono::milliseconds longest) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(longest);
      return;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(longest.count())) > 0) {
      char events[4096];
      while (::read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout,
                   const std::filesystem::path& like) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
      // Another user's lock file: a lock needs no right to write it.
      fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    throw FileError("ne morem odpreti zaklepne datoteke " + lockFile.string() + ": " + ErrnoText());
  }
  // The lock file belongs to whoever owns the workbook, with the workbook's
  // rights, so that every program allowed to change the one can take the
  // other. Also mended on a lock file made otherwise, where this user may.
  struct stat workbook {};
  struct stat lock {};
  if (!like.empty() && ::stat(like.c_str(), &workbook) == 0 && ::fstat(fd, &lock) == 0) {
    if (lock.st_uid != workbook.st_uid || lock.st_gid != workbook.st_gid) {
      GiveOwner(fd, workbook);
    }
    const mode_t rights = workbook.st_mode & 0666;
    if ((lock.st_mode & 07777) != rights) {
      [[maybe_unused]] const int ignored = ::fchmod(fd, rights);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  // A short wait only polls. A longer one watches for the holder's release,
  // from then on taking turns with a holder that appends back to back; not
  // at once, since a turn at every append costs both programs a wake-up
  // each. Once made, the lock is tried again at once, so that a release
  // just before is not missed.
  constexpr std::chrono::milliseconds kWatchAfter{100};
  std::optional<CloseWatch> watch;
  for (;;) {
    // flock locks belong to the open file, so two appends in one process
    // exclude each other too, and a killed process leaves no lock behind.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      handle_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string text = ErrnoText();
      ::close(fd);
      throw FileError("zaklepanje " + lockFile.string() + " ni uspelo: " + text);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      throw FileError("datoteko zaklepa drug program (" + lockFile.string() + "), čakal " +
                      std::to_string(timeout.count()) + " ms");
    }
    if (!watch && now - start >= kWatchAfter) {
      watch.emplace(lockFile);
      continue;
    }
    // A look every 5 ms in any case: a lock file on a file system that
    // reports no closes (a network share).
    const auto pause = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(5), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (watch) {
      watch->Wait(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

FileLock::~FileLock() {
  // Let go before the close, which is what wakes a waiter (see CloseWatch):
  // the close alone tells watchers before it lets go of the lock.
  ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
}

bool MayWrite(const std::filesystem::path& file) {
  return ::access(file.c_str(), W_OK) == 0;
}

void FlushToDisk(const std::filesystem::path& file, const std::filesystem::path& like) {
  Descriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw FileError("ne morem odpreti " + file.string() + ": " + ErrnoText());
  }
  struct stat old {};
  struct stat now {};
  if (::stat(like.c_str(), &old) == 0 && ::fstat(fd.Get(), &now) == 0) {
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      GiveOwner(fd.Get(), old);
    }
    // After the owner: a change of owner clears the set-id bits.
    ::fchmod(fd.Get(), old.st_mode & 07777);
  }
  if (::fsync(fd.Get()) != 0) {
    throw FileError("zapis na disk ni uspel: " + ErrnoText());
  }
}

void ReplaceFile(const std::filesystem::path& replacement,
                 const std::filesystem::path& destination) {
  if (::rename(replacement.c_str(), destination.c_str()) != 0) {
    throw FileError("ne morem zamenjati " + destination.string() + ": " + ErrnoText());
  }
  // The rename itself lives in the folder: flush it too.
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) {
    ::fsync(dir.Get());
  }
}

std::filesystem::path EditorLockOf(const std::filesystem::path& file) {
  // LibreOffice (and OpenOffice before it) writes ".~lock.<name>#" beside a
  // file it has open for editing and removes it when the file is closed.
  const std::filesystem::path lock =
      file.parent_path() / (".~lock." + file.filename().string() + "#");
  struct stat found {};
  if (::lstat(lock.c_str(), &found) == 0) {
    return lock;
  }
  return {};
}

}  // namespace quorin
