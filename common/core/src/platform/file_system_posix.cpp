// The machine's own files on POSIX systems (file_system.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "quorin/file_system.h"

namespace quorin {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file, int error) {
  const std::string text = std::strerror(error);
  throw FileError(what + " " + PathText(file) + ": " + text, text);
}

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file) {
  Fail(what, file, errno);
}

// Gives the open file `fd` the owner and group of `like`; where this user
// may not give the owner (only root may), at least the group, which a
// member of it may. What is not allowed is left as it is.
void GiveOwner(int fd, const struct stat& like) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  }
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
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::uint64_t SizeOf(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Fail("ne morem prebrati velikosti", path);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

FileIdentity IdentityOf(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Fail("ne morem prebrati podatkov o datoteki", path);
  }
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::size_t ReadAtFd(int fd, const std::filesystem::path& path, std::uint64_t offset, char* data,
                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      Fail("branje ni uspelo:", path);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }
  std::uint64_t Size() override { return SizeOf(fd_, path_); }
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    return ReadAtFd(fd_, path_, offset, data, size);
  }
  FileIdentity Identity() override { return IdentityOf(fd_, path_); }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixPatchFile final : public PatchFile {
 public:
  PosixPatchFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixPatchFile() override { ::close(fd_); }

  std::uint64_t Size() override { return SizeOf(fd_, path_); }
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    return ReadAtFd(fd_, path_, offset, data, size);
  }
  FileIdentity Identity() override { return IdentityOf(fd_, path_); }

  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        Fail("pisanje ni uspelo:", path_);
      }
      done += static_cast<std::size_t>(put);
    }
  }

  void Truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      Fail("krajšanje ni uspelo:", path_);
    }
  }

  void Sync() override {
    if (::fdatasync(fd_) != 0) {
      Fail("shranjevanje na disk ni uspelo:", path_);
    }
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::filesystem::path path, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  void Append(std::string_view bytes) override {
    Open();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        const int error = put == 0 ? ENOSPC : errno;
        // The bytes of a failed write are taken back, so that the next write
        // does not follow a torn one.
        [[maybe_unused]] const int ignored = ::ftruncate(fd_, static_cast<off_t>(size_));
        Fail("pisanje ni uspelo:", path_, error);
      }
      done += static_cast<std::size_t>(put);
    }
    size_ += bytes.size();
  }

  void Sync() override {
    Open();
    if (::fdatasync(fd_) != 0) {
      Fail("shranjevanje na disk ni uspelo:", path_);
    }
  }

  void Close() override {
    if (fd_ < 0) {
      return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Fail("zapiranje ni uspelo:", path_);
    }
  }

  std::uint64_t Size() const override { return size_; }

 private:
  void Open() const {
    if (fd_ < 0) {
      throw FileError("datoteka je že zaprta: " + PathText(path_));
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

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

class PosixLock final : public HeldLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override {
    // Let go before the close, which is what wakes a waiter (CloseWatch):
    // the close alone tells watchers before it lets go of the lock.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

// Who holds the flock lock on the file `id` names, from /proc/locks (Linux):
// its lines read "N: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode>
// 0 EOF", the device numbers in hex, a waiter's line with "->" after N.
LockHolder FlockHolder([[maybe_unused]] const struct stat& id) {
#if !defined(__linux__)
  return {};
#else
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};  // not Linux, or no /proc: the system does not tell
  }
  std::string text;
  {
    const Descriptor held(fd);
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        if (got < 0) {
          return {};
        }
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::istringstream line(text.substr(from, end - from));
    from = end + 1;
    std::string number, type, kind, mode, pid, where;
    if (!(line >> number >> type) || type != "FLOCK" || !(line >> kind >> mode >> pid >> where)) {
      continue;
    }
    unsigned long devMajor = 0, devMinor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%lx:%lx:%llu", &devMajor, &devMinor, &inode) != 3) {
      continue;
    }
    if (inode == static_cast<unsigned long long>(id.st_ino) && devMajor == major(id.st_dev) &&
        devMinor == minor(id.st_dev)) {
      LockHolder holder{LockHolder::State::Held, 0};
      // A holder outside this process's view of the processes shows as 0
      // or below: held, by a process that cannot be named.
      holder.processId = std::max(0L, std::strtol(pid.c_str(), nullptr, 10));
      return holder;
    }
  }
  return {LockHolder::State::Free, 0};
#endif
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Fail("ne morem odpreti", file);
    }
    return std::make_unique<PosixReadableFile>(fd, file);
  }

  bool Exists(const std::filesystem::path& file) override {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      Fail("ne morem preveriti", file);
    }
    return false;
  }

  bool MayWrite(const std::filesystem::path& file) override {
    return ::access(file.c_str(), W_OK) == 0;
  }

  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return std::make_unique<PosixPatchFile>(OpenFd(file, O_RDWR), file);
  }

  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return std::make_unique<PosixPatchFile>(OpenFd(file, O_RDWR | O_CREAT | O_TRUNC), file);
  }

  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    Descriptor fd(
        OpenFd(file, O_WRONLY | O_CREAT | (mode == WriteMode::Truncate ? O_TRUNC : O_APPEND)));
    const std::uint64_t size = SizeOf(fd.Get(), file);
    return std::make_unique<PosixWritableFile>(fd.Release(), file, size);
  }

  void Remove(const std::filesystem::path& file) override {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      Fail("ne morem odstraniti", file);
    }
  }

  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    {
      Descriptor fd(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.Get() < 0) {
        Fail("ne morem odpreti", replacement);
      }
      // The new content is what the file is: its owner, group and rights.
      struct stat old {};
      struct stat now {};
      if (::stat(destination.c_str(), &old) == 0 && ::fstat(fd.Get(), &now) == 0) {
        if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
          GiveOwner(fd.Get(), old);
        }
        // After the owner: a change of owner clears the set-id bits.
        if ((now.st_mode & 07777) != (old.st_mode & 07777) || now.st_uid != old.st_uid) {
          ::fchmod(fd.Get(), old.st_mode & 07777);
        }
      }
      // The bytes, and the owner and rights given here, before the rename.
      if (::fsync(fd.Get()) != 0) {
        Fail("shranjevanje na disk ni uspelo:", replacement);
      }
    }
    if (::rename(replacement.c_str(), destination.c_str()) != 0) {
      Fail("ne morem zamenjati", destination);
    }
    SyncFolder(FolderOf(destination));
  }

  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      Fail("ne morem preimenovati", from);
    }
  }

  void CreateFolder(const std::filesystem::path& folder) override {
    if (folder.empty()) {
      return;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        Fail("ne morem ustvariti mape", folder, ENOTDIR);
      }
      return;
    }
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      CreateFolder(parent);
    }
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      Fail("ne morem ustvariti mape", folder);
    }
    SyncFolder(FolderOf(folder));
  }

  void SyncFolder(const std::filesystem::path& folder) override {
    const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
    Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
      Fail("ne morem odpreti mape", name);
    }
    if (::fsync(fd.Get()) != 0) {
      Fail("shranjevanje mape na disk ni uspelo:", name);
    }
  }

  LockHolder LockHolderOf(const std::filesystem::path& lockFile) override {
    struct stat id {};
    if (::stat(lockFile.c_str(), &id) != 0) {
      // No lock file, no holder; one that cannot be looked at tells nothing.
      return errno == ENOENT ? LockHolder{LockHolder::State::Free, 0} : LockHolder{};
    }
    return FlockHolder(id);
  }

  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == EACCES) {
        // Another user's lock file: a lock needs no right to write it.
        fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
      }
    }
    if (fd < 0) {
      throw FileError("ne morem odpreti zaklepne datoteke " + PathText(lockFile) + ": " +
                      std::strerror(errno));
    }
    Descriptor held(fd);
    // The lock file belongs to whoever owns the file it guards, with its
    // rights, so that every program allowed to change the one can take the
    // other. Also mended on a lock file made otherwise, where this user may.
    struct stat guarded {};
    struct stat lock {};
    if (!like.empty() && ::stat(like.c_str(), &guarded) == 0 && ::fstat(fd, &lock) == 0) {
      if (lock.st_uid != guarded.st_uid || lock.st_gid != guarded.st_gid) {
        GiveOwner(fd, guarded);
      }
      const mode_t rights = guarded.st_mode & 0666;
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
      // flock locks belong to the open file, so two holders in one process
      // exclude each other too, and a killed process leaves no lock behind.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return std::make_unique<PosixLock>(held.Release());
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        throw FileError("zaklepanje " + PathText(lockFile) + " ni uspelo: " + std::strerror(errno));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw FileError("datoteko zaklepa drug program (" + PathText(lockFile) + "), čakal " +
                        std::to_string(timeout.count()) + " ms");
      }
      if (!watch && now - start >= kWatchAfter) {
        watch.emplace(lockFile);
        continue;
      }
      // A look every 5 ms in any case: a lock file on a file system that
      // reports no closes (a network share).
      const auto pause = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(5),
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (watch) {
        watch->Wait(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }

 private:
  static int OpenFd(const std::filesystem::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
      Fail("ne morem odpreti", file);
    }
    return fd;
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

std::FILE* OpenScratchStream(const std::filesystem::path& file, const char* mode) {
  return std::fopen(file.c_str(), mode);
}

std::filesystem::path EditorLockOf(FileSystem& files, const std::filesystem::path& file) {
  // LibreOffice (and OpenOffice before it) writes ".~lock.<name>#" beside a
  // file it has open for editing and removes it when the file is closed.
  std::filesystem::path name = ".~lock.";
  name += file.filename();
  name += "#";
  const std::filesystem::path lock = file.parent_path() / name;
  return files.Exists(lock) ? lock : std::filesystem::path();
}

}  // namespace quorin
