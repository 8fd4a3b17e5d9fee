// The file operations under the workbook store's writes. An in-place append
// opens the workbook for reading and writing at given offsets, writes the
// rollback journal beside it, flushes, removes; a full rewrite flushes the
// new file beside the workbook and puts it in the workbook's place. The
// store uses MakeNativePatchFiles(); tests put a layer in between that fails
// (a full disk, a failed rename) or "dies" after an exact number of bytes.
//
// A PatchFiles object holds no state of its own and may be shared; a
// PatchFile belongs to the one call that opened it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorin {

// Which file an open file is, whatever its name: the device (on Windows the
// volume's serial number) and the file's number on it (the inode, the file
// index). Zero for both when the system tells neither. A file renamed keeps
// it; a file written anew under the old name (a program's save) gets a new
// one, unless the program wrote into the old file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool Known() const { return device != 0 || file != 0; }
  bool operator==(const FileIdentity&) const = default;
};

class PatchFile {
 public:
  virtual ~PatchFile() = default;
  virtual std::uint64_t Size() = 0;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  virtual std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) = 0;
  virtual void WriteAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual void Truncate(std::uint64_t size) = 0;
  // Makes everything written so far durable.
  virtual void Sync() = 0;
  virtual FileIdentity Identity() = 0;

  // The bytes [offset, offset + size), fewer only at the end of the file.
  std::string Read(std::uint64_t offset, std::size_t size);
};

// Every operation throws FileError (durable_file.h) with the system's text.
class PatchFiles {
 public:
  virtual ~PatchFiles() = default;
  // Opens an existing file for reading and writing.
  virtual std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) = 0;
  // Creates `file` empty (replacing what was there), for reading and writing.
  virtual std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) = 0;
  virtual bool Exists(const std::filesystem::path& file) = 0;
  virtual void Remove(const std::filesystem::path& file) = 0;
  // Makes the creation and removal of files in `folder` durable.
  virtual void SyncFolder(const std::filesystem::path& folder) = 0;

  // The full rewrite's two steps (durable_file.h's FlushToDisk and
  // ReplaceFile unless a layer says otherwise).
  virtual void FlushReplacement(const std::filesystem::path& replacement,
                                const std::filesystem::path& like);
  virtual void Replace(const std::filesystem::path& replacement,
                       const std::filesystem::path& destination);
};

// The machine's own files (POSIX or Windows).
std::unique_ptr<PatchFiles> MakeNativePatchFiles();

}  // namespace quorin
