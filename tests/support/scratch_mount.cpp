/*
 * Mounts small file systems and read-only files for tests, and undoes the mounts in destructors.
 * EnterPrivateMountNamespace has to succeed first, since the mounts made afterwards then stay in
 * the private namespace. Both classes remount through a loop that waits out EBUSY, and failures
 * are reported through Failure with the system's reason.
 */
#include "support/scratch_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

namespace {

// Reads errno, so call it before any other call that could change it.
std::string Failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string EnterPrivateMountNamespace() {
  if (::geteuid() != 0) {
    return "needs root (mounts a file system of its own)";
  }
  // The new namespace starts as a copy whose mounts may still pass changes on to the original,
  // hence the second step below.
  if (::unshare(CLONE_NEWNS) != 0) {
    return Failure("cannot make a private mount namespace (unshare CLONE_NEWNS)");
  }
  // Nothing mounted from here on reaches the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failure("cannot make the mounts private");
  }
  return {};
}

ScratchMount::ScratchMount(std::filesystem::path where, std::uint64_t bytes)
    : where_(std::move(where)) {
  std::filesystem::create_directories(where_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("quorin-test", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error(Failure("cannot mount a tmpfs at " + where_.string()));
  }
}

ScratchMount::~ScratchMount() {
  ::umount2(where_.c_str(), MNT_DETACH);
}

void ScratchMount::SetReadOnly(bool readOnly) {
  // A remount sets the flags anew, so nosuid and nodev must be repeated or they would be lost.
  const unsigned long flags = static_cast<unsigned long>(MS_REMOUNT | MS_NOSUID | MS_NODEV) |
                              (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::mount(nullptr, where_.c_str(), nullptr, flags, nullptr) != 0) {
    // Only EBUSY is worth another try, every 5 ms for up to 20 s; another error throws at once.
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(Failure("cannot remount " + where_.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::uint64_t ScratchMount::Fill(const std::string& name) {
  const std::string path = (where_ / name).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error(Failure("cannot create " + path));
  }
  const std::vector<char> block(64 * 1024, 'x');
  std::uint64_t written = 0;
  // Smaller and smaller writes use up the last partial block too.
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t got = ::write(fd, block.data(), size);
    if (got > 0) {
      written += static_cast<std::uint64_t>(got);
    } else if (got < 0 && errno == ENOSPC) {
      // Halves from 65536 down to 1, then to 0, which ends the loop: by then not even a single
      // byte fits.
      size /= 2;
    } else {
      // The reason is taken before the close, which could overwrite errno.
      const std::string why = Failure("cannot fill " + path);
      ::close(fd);
      throw std::runtime_error(why);
    }
  }
  ::close(fd);
  return written;
}

std::uint64_t ScratchMount::Available() const {
  struct statvfs info {};
  if (::statvfs(where_.c_str(), &info) != 0) {
    return 0;
  }
  // Widened before multiplying, so the product is computed in 64 bits: 16 free blocks of 4096
  // bytes give 65536.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

ReadOnlyFile::ReadOnlyFile(std::filesystem::path file) : file_(std::move(file)) {
  // Two steps are needed, because the kernel ignores the read-only flag on the first bind; the
  // remount then applies it.
  if (::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error(Failure("cannot bind " + file_.string()));
  }
  // Set before the remount, so that Release can undo the bind if the remount fails.
  mounted_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::mount(nullptr, file_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      const std::string why = Failure("cannot make " + file_.string() + " read-only");
      Release();
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  Release();
}

void ReadOnlyFile::Release() {
  // Makes a second call harmless, as when the destructor follows an explicit Release.
  if (mounted_) {
    ::umount2(file_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

}  // namespace quorin::test
