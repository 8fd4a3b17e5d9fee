// FileSystem: the one way every file of ours is opened, written, patched,
// flushed, replaced, removed, locked and its folder flushed. Each program's
// main makes the machine's own (MakeNativeFileSystem) and passes it down to
// whatever writes; tests pass a layer in between that fails operations or
// cuts the power (tests/support/fault_file_system.h). Libraries open only
// what they read (libzip, expat) and the archive libzip writes into a
// scratch file of a full rewrite, which Replace then makes durable; paths
// go to libzip as UTF-8, which it reads so on Windows too.
//
// What a power cut keeps. The disk holds only what was flushed:
//  - a file's bytes and length count once WritableFile::Sync or
//    PatchFile::Sync has returned (writes and truncations after the last
//    flush may be lost in any combination, a write may be torn at a block
//    boundary);
//  - a folder's entries (files created, removed or renamed into it) count
//    once SyncFolder of that folder has returned; until then the folder may
//    come back as it was at its last flush, with any part of the changes;
//  - flushing a file flushes nothing of its folder, and the other way round.
//
// The rules every caller keeps, so that nothing counts on what may vanish:
//  1. A file's growth is flushed (Sync) before anything counts on it: a
//     queue entry before the record counts as taken, a workbook's new bytes
//     before its journal is marked settled.
//  2. A created or removed file is followed by SyncFolder of its folder
//     before anything counts on it: a new journal before the file it
//     protects is touched, a new queue folder and file before the first
//     record goes in, a file set aside for the operator before its record
//     leaves the queue. CreateFolder keeps this rule itself (each new
//     folder's parent is flushed before it returns).
//  3. A rename that replaces a file (Replace) flushes the replacement's
//     bytes before the rename and the folder after it, before it returns:
//     the new content counts from then on. (So a scratch file written by a
//     library on its own, such as the archive libzip writes, is durable
//     once it replaces the old file.)
//  4. A journal is flushed, and its folder entry too when it is new, before
//     the file it protects changes, and it is marked settled only after
//     that file is flushed (it then stays beside the file, to tell what
//     became of the change; zip/rollback_journal.h).
//
// Every file the programs touch, and how:
//  - vaga.ini, poljubno.txt, vrsta/stanje.txt (status, every 2 s), the
//    systemd unit: WriteFileDurably (scratch beside, flushed, Replace);
//  - the daily log: OpenWritable(Append), one entry, Close; not flushed
//    (nothing counts on it); its folder made by CreateFolder;
//  - vrsta/: CreateFolder on the first start; vrsta.lock held (Lock) while
//    the queue is open; vrsta.dat kept open, each entry Append + Sync (a
//    delivery the store's journal tells: Append alone, synced by the next
//    entry's Sync or before the store's next group); its
//    compaction written beside and put in place by Replace; a record set
//    aside (nepotrjen_*.txt) or a cut tail (odrezano_*.bin) written,
//    flushed and its folder flushed before the queue changes;
//  - a workbook: its lock file held (Lock) across read-modify-write; an
//    in-place append writes the journal over the one before it
//    (OpenExisting, or Create and SyncFolder the first time; WriteAt, Sync),
//    patches the file (OpenExisting, WriteAt, Truncate, Sync) and marks the
//    journal settled (one byte, WriteAt) before the store reports the
//    record stored; a full rewrite writes "<name>.tmp" (OpenWritable or
//    libzip, scratch parts through OpenScratchStream, Rename of its own
//    scratch) and puts it in place with Replace.
//
// Paths: on Windows every path reaches the system as UTF-16 here (CreateFileW
// and friends), so a folder of any name works; nowhere else does a path meet
// the system's narrow API. Messages carry the path as UTF-8 (PathText).
//
// Errors: every operation throws FileError with the system's own text.
// Threads: a FileSystem holds no state of its own that a caller sees and may
// be shared by every thread; an open file belongs to the one caller that
// opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorin {

// What failed and the file, with the system's own text after ": "; the
// system's text alone in SystemText (empty when the system gave none).
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message, std::string systemText = {})
      : std::runtime_error(message), systemText_(std::move(systemText)) {}
  const std::string& SystemText() const { return systemText_; }

 private:
  std::string systemText_;
};

// `path` as UTF-8 text, for messages (on Windows too).
std::string PathText(const std::filesystem::path& path);
// The path a UTF-8 text names (a file name from vaga.ini), on Windows too,
// where a narrow string would be read in another code page.
std::filesystem::path PathFromText(std::string_view utf8);

// Which file an open file is, whatever its name: the device (on Windows the
// volume's serial number) and the file's number on it (the inode; the file
// index). Zero for both when the system tells neither. A file renamed keeps
// it; a file written anew and put in the old one's place gets a new one
// (a program writing into the old file keeps the old one).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool Known() const { return device != 0 || file != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// A file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::uint64_t Size() = 0;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  virtual std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) = 0;
  virtual FileIdentity Identity() = 0;

  // The bytes [offset, offset + size), fewer only at the end of the file.
  std::string Read(std::uint64_t offset, std::size_t size);
  // The whole file.
  std::string ReadAll();
};

// A file open for reading and writing at given offsets (in-place appends,
// their journal). Nothing written counts before Sync returns (rule 1).
class PatchFile : public ReadableFile {
 public:
  virtual void WriteAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual void Truncate(std::uint64_t size) = 0;
  // Makes the bytes and the length written so far durable.
  virtual void Sync() = 0;
};

// A file written from its end, kept open between writes (the record queue,
// the daily log, scratch files that replace another).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void Append(std::string_view bytes) = 0;
  // Makes every byte appended so far durable (rule 1).
  virtual void Sync() = 0;
  // Closes the file; a failure of the last write shows here. Also done by
  // the destructor, which swallows the failure.
  virtual void Close() = 0;
  // The file's length as this handle sees it (what was there plus what was
  // appended).
  virtual std::uint64_t Size() const = 0;
};

// An exclusive inter-program lock on a lock file, held while this object
// lives. It is bound to the open file, so it goes with the process, also
// when the process dies.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

// Who holds the lock on a lock file, as the system tells it without the
// lock being taken (FileSystem::LockHolderOf).
struct LockHolder {
  enum class State {
    Free,     // nobody holds it (or there is no lock file)
    Held,     // a process holds it
    Unknown,  // the system does not tell
  };
  State state = State::Unknown;
  long processId = 0;  // the holder, when Held and the system names it; else 0
};

enum class WriteMode {
  Truncate,  // created, or emptied when it exists
  Append,    // created when missing, written after what is there
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- Reading ----
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) = 0;
  // Whether `file` exists (a symbolic link to nothing does not).
  virtual bool Exists(const std::filesystem::path& file) = 0;
  // Whether this program may change `file` (it exists and is writable).
  virtual bool MayWrite(const std::filesystem::path& file) = 0;

  // ---- Writing ----
  // An existing file, for patching in place.
  virtual std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) = 0;
  // `file` made empty (created when missing), for patching. A new entry:
  // rule 2 before anything counts on it.
  virtual std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) = 0;
  // A file written from its end. A new entry: rule 2.
  virtual std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                                     WriteMode mode) = 0;

  // ---- Folder entries ----
  // Removes `file` (nothing when it is missing). Rule 2: SyncFolder before
  // anything counts on its absence.
  virtual void Remove(const std::filesystem::path& file) = 0;
  // Puts `replacement` in the place of `destination` in one step, the old
  // content or the new, never a mix; the new content takes the old file's
  // owner, group and permissions where this program may give them. The
  // replacement is flushed before the rename and the folder after it
  // (rule 3).
  virtual void Replace(const std::filesystem::path& replacement,
                       const std::filesystem::path& destination) = 0;
  // Moves `from` to `to` (replacing what is there), flushing nothing: for
  // scratch files, which nothing counts on before a Replace (rule 2 holds
  // for the new name).
  virtual void Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Creates `folder` and its missing parents; each new folder's own parent
  // is flushed before it returns (rule 2). Nothing when it exists.
  virtual void CreateFolder(const std::filesystem::path& folder) = 0;
  // Makes the creations, removals and renames in `folder` durable.
  virtual void SyncFolder(const std::filesystem::path& folder) = 0;

  // ---- Locks ----
  // An exclusive lock on `lockFile` (created when missing, never removed,
  // so every program locks the same file). Waits up to `timeout`; FileError
  // when the lock is not had by then or the lock file cannot be opened. A
  // lock file is made with the owner, group and permissions of `like` (when
  // given), so that programs run by other users can take it too.
  virtual std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                         std::chrono::milliseconds timeout,
                                         const std::filesystem::path& like = {}) = 0;
  // Who holds the lock on `lockFile` now. Only looks: a look that took the
  // lock, however briefly, could make a program starting at that moment
  // find the lock in use. Linux tells the holder's process (/proc/locks);
  // elsewhere, and in a layer that does not say, Unknown.
  virtual LockHolder LockHolderOf(const std::filesystem::path& lockFile);
};

// The machine's own files (file_system_posix.cpp, file_system_win.cpp).
std::unique_ptr<FileSystem> MakeNativeFileSystem();

// A stdio stream on `file` (`mode` as fopen's), for scratch data that is
// streamed through stdio and that nothing counts on: the formats' parts
// deflated beside the workbook, read back into the archive and removed in
// the same call. The path reaches the system whole (on Windows as UTF-16).
// Null on failure, with errno set.
std::FILE* OpenScratchStream(const std::filesystem::path& file, const char* mode);

// ---- Built on the interface ----

// The file that a write to `file` changes: `file` itself, or the end of the
// chain of symbolic links that `file` is (a relative target counts from the
// link's folder). The target need not exist. FileError for a loop of links.
std::filesystem::path WriteTarget(const std::filesystem::path& file);

// `file` with `suffix` added to its name ("a.xlsx" + ".tmp": "a.xlsx.tmp"),
// the name kept as it is in any script.
std::filesystem::path WithSuffix(const std::filesystem::path& file, std::string_view suffix);

// The folder `file` lies in ("." for a bare name).
std::filesystem::path FolderOf(const std::filesystem::path& file);

// The lock file of `file`, beside it and hidden from a desktop user: a
// leading dot (on Windows also the hidden attribute, given when created).
std::filesystem::path LockFileFor(const std::filesystem::path& file);

// The whole content of `file`; FileError when it cannot be read.
std::string ReadWholeFile(FileSystem& files, const std::filesystem::path& file);

// Writes `bytes` as the whole new content of `file` (through a symbolic
// link to its target): into a scratch file beside the target ("<name>.tmp"),
// flushed, then put in its place with Replace. FileError with the system's
// message on failure; the file is then as it was.
void WriteFileDurably(FileSystem& files, const std::filesystem::path& file, std::string_view bytes);

// Removes `file` and flushes its folder (rule 2).
void RemoveDurably(FileSystem& files, const std::filesystem::path& file);

// The lock file a desktop office program keeps beside `file` while a user
// has it open for editing (LibreOffice's ".~lock.<name>#"), when there is
// one; empty otherwise. On Windows such a program's sharing mode refuses the
// replace by itself, so nothing is looked for there.
std::filesystem::path EditorLockOf(FileSystem& files, const std::filesystem::path& file);

}  // namespace quorin
