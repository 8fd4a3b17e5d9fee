// FaultFileSystem: the machine's files with faults put in between, for tests.
//
// Two kinds of fault:
//  - a process that dies at an exact moment (SetStepLimit): every byte
//    written is one step, and every other change (truncation, flush,
//    creation, removal, rename, folder flush) one more. The step that
//    crosses the limit is done only in part (a write keeps the bytes before
//    the limit), then SimulatedCrash is thrown and every later call throws
//    it too, as if the process were gone. Without a limit it counts the
//    steps, and where each change began: a process killed by a signal stops
//    between two such calls.
//  - a power cut. Under `root` the layer keeps a model of what the disk
//    holds: per file the bytes as of its last flush and every write and
//    truncation since, per folder its entries as of its last flush and every
//    creation, removal and rename since (a rename is one change). With
//    recording on, every change ends in a cut point: a copy of the model
//    and the caller's tag (what the program had answered by then).
//    PowerCutStates turns a cut point into disks that a power cut there may
//    leave (any combination of what was not flushed dropped, a write torn at
//    a block boundary), and Materialise writes one of them under the root,
//    so that the program can start again on it.
//
// Operations outside the root pass through unmodelled. The real files are
// changed as the program asks (what a kill leaves); only the model knows
// what was flushed. Any thread: one lock guards the model and the counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorin/file_system.h"

namespace quorin::test {

// A FileError, so that the program treats it as a failed operation.
class SimulatedCrash : public FileError {
 public:
  SimulatedCrash() : FileError("simuliran izpad") {}
};

// Hands every operation to `inner`; a test layer overrides what it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return inner_.OpenExisting(file);
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return inner_.Create(file);
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_.OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override { inner_.Remove(file); }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    inner_.Replace(replacement, destination);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_.Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_.CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override { inner_.SyncFolder(folder); }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_.Lock(lockFile, timeout, like);
  }
  LockHolder LockHolderOf(const std::filesystem::path& lockFile) override {
    return inner_.LockHolderOf(lockFile);
  }

 private:
  FileSystem& inner_;
};

// What lies on the disk under the root at one moment.
struct DiskModel {
  struct FileChange {
    bool truncate = false;
    std::uint64_t offset = 0;  // a write's offset, or a truncation's new size
    std::string bytes;         // a write's bytes
    std::filesystem::file_time_type changedAt{};
  };
  // One change of a folder: names set to a node (a creation or the target
  // of a rename) or to -1 (a removal, the source of a rename), together.
  struct EntryChange {
    std::vector<std::pair<std::string, int>> names;
  };
  struct Node {
    bool folder = false;
    // A file: its flushed bytes and time of change, and every change since.
    std::string flushed;
    std::filesystem::file_time_type flushedAt{};
    std::vector<FileChange> pending;
    std::string current;  // what the program sees
    // A folder: its flushed entries and every change since.
    std::map<std::string, int> flushedEntries;
    std::vector<EntryChange> pendingEntries;
    std::map<std::string, int> entries;  // what the program sees
  };
  std::vector<Node> nodes;  // nodes[0] is the root folder
};

struct CutPoint {
  std::uint64_t index = 0;  // the change's number, from 1
  std::string what;         // the change, in words
  std::int64_t tag = 0;     // the caller's tag at that moment
  DiskModel disk;           // the model right after the change
};

// A disk after a power cut: each file's content and time of change by its
// path relative to the root; folders with an empty optional.
struct DiskState {
  struct Entry {
    bool folder = false;
    std::string bytes;
    std::filesystem::file_time_type changedAt{};
  };
  std::map<std::filesystem::path, Entry> entries;
  std::string description;  // which changes were dropped or torn

  std::string Key() const;  // equal for equal disks
};

// The disks a power cut at `cut` may leave: every change not flushed
// dropped; all kept; each pending change alone dropped and alone kept; each
// file's and folder's changes dropped or kept as a whole; each pending
// write torn at its first and last block boundary; and `randomCombinations`
// random combinations. Equal disks are given once.
std::vector<DiskState> PowerCutStates(const CutPoint& cut, std::mt19937& random,
                                      int randomCombinations = 4, std::size_t blockSize = 512);

// Replaces everything under `root` by `state`. A file that `kept` holds
// under the same name (KeepFiles) takes its place again with the state's
// bytes, as the same file (the same identity); the others are made anew.
void Materialise(const DiskState& state, const std::filesystem::path& root,
                 const std::filesystem::path& kept = {});

// Hard links in `kept` (made anew) to every file under `root`, so that the
// files live on with their identity whatever later becomes of `root`.
void KeepFiles(const std::filesystem::path& root, const std::filesystem::path& kept);

class FaultFileSystem final : public FileSystem {
 public:
  // Models what lies under `root` (read as flushed) when it is not empty.
  explicit FaultFileSystem(std::filesystem::path root = {});
  ~FaultFileSystem() override;

  // ---- The process that dies ----
  void SetStepLimit(std::uint64_t limit);
  std::uint64_t Steps() const;
  // The step at which each change began, in order.
  std::vector<std::uint64_t> Starts() const;
  bool Crashed() const;
  // How many files were put in another's place (a full rewrite's last step).
  std::uint64_t Replaces() const;

  // ---- The power cut ----
  // From now on every change under the root ends in a cut point, tagged by
  // `tag` (called under the layer's lock: it must not call the layer).
  void Record(std::function<std::int64_t()> tag);
  std::vector<CutPoint> TakeCutPoints();
  // The model as it is now (a cut point before the first change).
  CutPoint Now(std::int64_t tag) const;
  // Changes of the model (for the layer's own tests): the flushed state of
  // a file or folder under the root, as a power cut now would find it.
  std::optional<std::string> FlushedContent(const std::filesystem::path& file) const;

  // ---- FileSystem ----
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override;
  bool Exists(const std::filesystem::path& file) override;
  bool MayWrite(const std::filesystem::path& file) override;
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override;
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override;
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override;
  void Remove(const std::filesystem::path& file) override;
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override;
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void CreateFolder(const std::filesystem::path& folder) override;
  void SyncFolder(const std::filesystem::path& folder) override;
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override;

 private:
  class Patch;
  class Writable;
  friend class Patch;
  friend class Writable;

  // Under mutex_.
  void Alive() const;
  void Step(const char* what, const std::filesystem::path& path);
  // The bytes of a write of `size` that may still be made (all but at the
  // limit); dies after the part when it is fewer.
  std::uint64_t Room(std::uint64_t size, const char* what, const std::filesystem::path& path);
  [[noreturn]] void Die();
  std::optional<std::filesystem::path> Inside(const std::filesystem::path& path) const;
  int Find(const std::filesystem::path& relative) const;  // -1 when not modelled
  int FolderNode(const std::filesystem::path& relative) const;
  int Load(const std::filesystem::path& real);
  void ModelWrite(int node, std::uint64_t offset, std::string_view bytes,
                  const std::filesystem::path& real);
  void ModelTruncate(int node, std::uint64_t size, const std::filesystem::path& real);
  void ModelSync(int node, const std::filesystem::path& real);
  // The node of a file opened by path (created when new, emptied for
  // `empty`), or -1 outside the root.
  int ModelOpen(const std::filesystem::path& path, bool empty);
  void Cut(std::string what);
  // Models the move of `from` to `to` (after the real one).
  void ModelMove(const std::filesystem::path& from, const std::filesystem::path& to);

  std::unique_ptr<FileSystem> native_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t steps_ = 0;
  std::uint64_t replaces_ = 0;
  std::vector<std::uint64_t> starts_;
  bool crashed_ = false;
  DiskModel disk_;
  bool recording_ = false;
  std::function<std::int64_t()> tag_;
  std::uint64_t changes_ = 0;
  std::vector<CutPoint> cuts_;
};

}  // namespace quorin::test
