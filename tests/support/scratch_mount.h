// File systems of a test's own, to fill up or to make read-only without
// touching the machine's: a tmpfs, or a read-only bind mount of one file,
// mounted in a mount namespace private to the test process. The tests run
// as root, which ignores permission bits, so a read-only mount is how a
// workbook is made unwritable for the service.
//
// EnterPrivateMountNamespace moves the calling thread into the new
// namespace; the processes it starts from then on (the service, the
// readers) see the mounts, the rest of the machine does not. Needs
// CAP_SYS_ADMIN. One test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorin::test {

// Empty when done, else why not (for the test's skip message).
std::string EnterPrivateMountNamespace();

// A tmpfs of `bytes` at `where` (created when missing), unmounted when
// destroyed. Throws std::runtime_error when the mount fails.
class ScratchMount {
 public:
  ScratchMount(std::filesystem::path where, std::uint64_t bytes);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  const std::filesystem::path& Path() const { return where_; }
  std::filesystem::path operator/(const std::string& name) const { return where_ / name; }

  // Remounts read-only or writable again; a program that has a file open
  // for writing there makes the kernel refuse (EBUSY) for a moment, so it
  // retries for a while. Throws std::runtime_error.
  void SetReadOnly(bool readOnly);
  // Writes the file `name` until the file system has no block left (ENOSPC);
  // returns the bytes written.
  std::uint64_t Fill(const std::string& name = "polnilo");
  // Bytes an ordinary write may still use.
  std::uint64_t Available() const;

 private:
  std::filesystem::path where_;
};

// The file `file` made read-only in place by a read-only bind mount of
// itself (the folder stays writable); writable again when destroyed or
// on Release. Throws std::runtime_error.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::filesystem::path file);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  void Release();

 private:
  std::filesystem::path file_;
  bool mounted_ = false;
};

}  // namespace quorin::test
