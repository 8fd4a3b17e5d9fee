/*
 * Deflates data into temporary files, with zlib driven either on the calling thread or ahead of
 * it. Bytes reach a DeflatedPart by two paths: Write runs them through the part's own z_stream,
 * while WriteDeflated appends finished blocks past that stream and merges their CRC.
 * BackgroundDeflate hands batches to one worker that calls Write; ParallelDeflate compresses
 * blocks in separate tasks and passes the results, oldest first, to WriteDeflated. Both feeders
 * end by calling the part's Finish on the caller's thread, which flushes zlib and closes the file.
 * The part has no lock, so its users must take turns.
 */
#include "zip/deflated_part.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/zip_error.h"

namespace quorin::workbook {

namespace {

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

// ---- DeflatedPart ------------------------------------------------------------

DeflatedPart::DeflatedPart(const std::filesystem::path& near, std::string_view suffix, int level)
    : path_(WithSuffix(near, suffix)), buffer_(kChunk) {
  file_ = OpenScratchStream(path_, "wb");
  if (file_ == nullptr) {
    throw ZipError(ZipFailure::Write, "ne morem ustvariti začasne datoteke " + PathText(path_) +
                                          ": " + std::strerror(errno));
  }
  // Raw deflate (no zlib header), as a zip entry holds it.
  if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ZipError(ZipFailure::Write, "ni pomnilnika za stiskanje");
  }
  streamOpen_ = true;
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

// The file is closed before it is removed, since Windows refuses to delete an open one. Removal
// also happens after a successful Finish, so whoever reads the file by Path must do so while this
// object lives. The error_code overload keeps the destructor from throwing.
DeflatedPart::~DeflatedPart() {
  if (streamOpen_) {
    deflateEnd(&stream_);
  }
  if (file_ != nullptr) {
    std::fclose(file_);
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

namespace {

// A write to a scratch file failed: the system's own reason (a full disk, a
// read-only file system) goes into the message; `error` is errno.
ZipError ScratchWriteFailed(int error) {
  return ZipError(ZipFailure::Write,
                  "pisanje začasne datoteke ni uspelo" +
                      (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
}

}  // namespace

// Runs deflate until it leaves room in the output buffer, which is zlib's sign that it has taken
// all the input and completed the requested flush. A pass that fills all 65536 bytes may have more
// to give, so another follows.
void DeflatedPart::Drain(int flush) {
  do {
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    const int status = deflate(&stream_, flush);
    // Z_BUF_ERROR is let through: it only means there was nothing left to do, as can happen when
    // the pass before filled the buffer exactly. The loop then ends because the output space is
    // untouched.
    if (status == Z_STREAM_ERROR) {
      throw ZipError(ZipFailure::Write, "stiskanje ni uspelo");
    }
    const std::size_t produced = buffer_.size() - stream_.avail_out;
    if (produced > 0 && std::fwrite(buffer_.data(), 1, produced, file_) != produced) {
      throw ScratchWriteFailed(errno);
    }
    compressedSize_ += produced;
  } while (stream_.avail_out == 0);
}

void DeflatedPart::Write(const char* data, std::size_t size) {
  // Besides saving work, this protects the checksum: zlib's crc32 returns its start value when
  // given a null pointer, which would wipe the running crc_.
  if (size == 0) {
    return;
  }
  crc_ = static_cast<std::uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
  size_ += size;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream_.avail_in = static_cast<uInt>(size);
  Drain(Z_NO_FLUSH);
}

// The bytes go straight to the file and never enter stream_, so anything stream_ still held back
// would land after them, out of order. That is why these calls must come before any Write.
void DeflatedPart::WriteDeflated(std::string_view deflated, std::uint32_t crc, std::uint64_t size) {
  if (!deflated.empty() &&
      std::fwrite(deflated.data(), 1, deflated.size(), file_) != deflated.size()) {
    throw ScratchWriteFailed(errno);
  }
  compressedSize_ += deflated.size();
  // Gives the CRC of the earlier data followed by these `size` bytes without seeing them
  // uncompressed. The length has to be the uncompressed one; for the first block crc_ is 0 and the
  // result is simply `crc`.
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, crc, static_cast<z_off_t>(size)));
  size_ += size;
}

// Must precede the first deflate call, as the primed bits have to open the output. The dictionary
// is only history for back-references: size_ and crc_ stay untouched and cover just this part's
// own data.
void DeflatedPart::Continue(int bits, int value, std::string_view dictionary) {
  if ((bits > 0 && deflatePrime(&stream_, bits, value) != Z_OK) ||
      (!dictionary.empty() &&
       deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                            static_cast<uInt>(dictionary.size())) != Z_OK)) {
    throw ZipError(ZipFailure::Write, "stiskanje ni uspelo");
  }
}

void DeflatedPart::Finish(bool last) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  // Runs even when nothing went through Write. After WriteDeflated alone, this is what adds the
  // final block that the appended blocks lack, or, for a part that is not last, a sync flush
  // marker.
  Drain(last ? Z_FINISH : Z_SYNC_FLUSH);
  deflateEnd(&stream_);
  streamOpen_ = false;
  // Cleared so that a stale errno is not reported as the reason. The first error met is kept, and
  // the one from fclose is used only if flushing left errno at 0.
  errno = 0;
  const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  int error = errno;
  const bool closeFailed = std::fclose(file_) != 0;
  if (error == 0) {
    error = errno;
  }
  // Set before the throw below, because fclose ends the stream even when it fails and the
  // destructor must not close it again.
  file_ = nullptr;
  if (failed || closeFailed) {
    throw ScratchWriteFailed(error);
  }
}

// ---- BackgroundDeflate ------------------------------------------------------

struct BackgroundDeflate::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool closing = false;
  // Set by the worker once a write failed; `failure` is the worker's error,
  // handed over once to the thread that writes (which alone then holds it).
  bool failed = false;
  std::exception_ptr failure;
  std::thread worker;

  // With the lock held, after `failed`: rethrows the worker's error on the
  // calling thread, taking it out of the state first.
  [[noreturn]] void RethrowFailure(std::unique_lock<std::mutex>& lock) {
    // Emptied under the lock, so the original error is thrown once; a later call finds null and
    // gets the general runtime_error instead.
    std::exception_ptr error = std::exchange(failure, nullptr);
    lock.unlock();
    if (error == nullptr) {
      throw std::runtime_error("compressing the part failed before");
    }
    std::rethrow_exception(std::move(error));
  }
};

namespace {
// Up to 16 batches of 256 KiB, 4 MiB, normally wait in the queue, besides the batch being deflated
// and the one being gathered. A batch is not split, so a single large Write can make a bigger one.
constexpr std::size_t kBatch = std::size_t{256} << 10;
constexpr std::size_t kMaxQueued = 16;
}  // namespace

BackgroundDeflate::BackgroundDeflate(DeflatedPart& part)
    : part_(part), state_(std::make_unique<State>()) {
  State* state = state_.get();
  // The worker uses the State and the part through plain pointers and references, so both must
  // outlive it; the destructor joins before state_ is released.
  state->worker = std::thread([state, &part] {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->closing || !state->queue.empty(); });
        // The wait ends with an empty queue only when closing is set. Batches still queued at
        // closing are therefore deflated first, and the thread exits once they are gone.
        if (state->queue.empty()) {
          return;
        }
        batch = std::move(state->queue.front());
        state->queue.pop_front();
      }
      // A slot has come free, which may release a Push waiting on a full queue. The deflating
      // below runs without the lock, so the writer can go on queueing meanwhile.
      state->changed.notify_all();
      // The error leaves the handler before it is published, so that the
      // writing thread holds its only reference once it takes it.
      std::exception_ptr error;
      try {
        part.Write(batch.data(), batch.size());
      } catch (...) {
        error = std::current_exception();
      }
      if (error != nullptr) {
        {
          std::lock_guard lock(state->mutex);
          state->failure = std::move(error);
          state->failed = true;
          // Nothing will take batches any more, so they are dropped. A Push blocked on the full
          // queue wakes, sees `failed` and rethrows.
          state->queue.clear();
          state->closing = true;
        }
        state->changed.notify_all();
        return;
      }
    }
  });
}

// Without a Finish before it, this abandons the queued batches and waits only for the one in
// progress. After Finish the thread is already joined, hence the joinable check.
BackgroundDeflate::~BackgroundDeflate() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->queue.clear();
  }
  state_->changed.notify_all();
  if (state_->worker.joinable()) {
    state_->worker.join();
  }
}

void BackgroundDeflate::Push() {
  std::unique_lock lock(state_->mutex);
  // Blocks the caller while 16 batches wait, which bounds memory when reading outruns deflating.
  // The failure test keeps it from waiting for ever on a worker that has gone.
  state_->changed.wait(lock, [&] { return state_->queue.size() < kMaxQueued || state_->failed; });
  if (state_->failed) {
    state_->RethrowFailure(lock);
  }
  state_->queue.push_back(std::move(pending_));
  pending_.clear();
  lock.unlock();
  state_->changed.notify_all();
}

void BackgroundDeflate::Write(const char* data, std::size_t size) {
  pending_.append(data, size);
  if (pending_.size() >= kBatch) {
    Push();
  }
}

void BackgroundDeflate::Finish(bool last) {
  if (!pending_.empty()) {
    Push();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  // Joining comes before part_.Finish because the worker may still be inside part.Write. It also
  // makes `failed` final, so an error in the very last batch is not missed.
  state_->worker.join();
  std::unique_lock lock(state_->mutex);
  if (state_->failed) {
    state_->RethrowFailure(lock);
  }
  lock.unlock();
  part_.Finish(last);
}

// ---- ParallelDeflate --------------------------------------------------------

namespace {
constexpr std::size_t kBlock = std::size_t{4} << 20;
constexpr std::size_t kWindow = std::size_t{32} << 10;

// One block deflated alone (raw, with `dictionary` as the bytes before it),
// ended by a sync flush: byte-aligned and not final.
std::string DeflateBlock(const std::string& input, const std::string& dictionary, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ZipError(ZipFailure::Write, "ni pomnilnika za stiskanje");
  }
  // deflateBound covers the compressed data and the 64 extra bytes leave room for the sync flush
  // marker, so a single deflate call can do the whole block.
  std::string out(deflateBound(&stream, input.size()) + 64, '\0');
  int status = dictionary.empty() ? Z_OK
                                  : deflateSetDictionary(
                                        &stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                        static_cast<uInt>(dictionary.size()));
  if (status == Z_OK) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    status = deflate(&stream, Z_SYNC_FLUSH);
  }
  // Space left over is part of the test: with avail_out at 0 the flush might be incomplete, and
  // the block would not end on a byte boundary.
  const bool whole = status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (!whole) {
    throw ZipError(ZipFailure::Write, "stiskanje ni uspelo");
  }
  return out;
}
}  // namespace

struct ParallelDeflate::Block {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::future<std::string> deflated;
};

ParallelDeflate::ParallelDeflate(DeflatedPart& part, int level)
    : part_(part),
      level_(level),
      inFlight_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6)) {}

ParallelDeflate::~ParallelDeflate() {
  for (auto& block : blocks_) {
    if (block->deflated.valid()) {
      // wait, unlike get, does not rethrow a task's error, so it can be used in a destructor. A
      // future already read by get is no longer valid and is skipped.
      block->deflated.wait();
    }
  }
}

void ParallelDeflate::Submit() {
  auto block = std::make_unique<Block>();
  block->size = pending_.size();
  block->crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(pending_.data()),
                                                static_cast<uInt>(pending_.size())));
  // The next block's dictionary is worked out before pending_ and dictionary_ are moved into the
  // task. A block under 32 KiB keeps the end of the old dictionary: 32 KiB plus 10 KiB makes 42,
  // and the first 10 are erased.
  std::string next = pending_.size() >= kWindow ? pending_.substr(pending_.size() - kWindow)
                                                : dictionary_ + pending_;
  if (next.size() > kWindow) {
    next.erase(0, next.size() - kWindow);
  }
  block->deflated = std::async(std::launch::async, DeflateBlock, std::move(pending_),
                               std::move(dictionary_), level_);
  dictionary_ = std::move(next);
  pending_.clear();
  blocks_.push_back(std::move(block));
  // Waiting for the oldest block here holds the caller back once more than inFlight_ blocks are
  // outstanding. Taking them from the front keeps the output in input order, whichever task ends
  // first.
  while (blocks_.size() > inFlight_) {
    WriteOldest();
  }
}

void ParallelDeflate::WriteOldest() {
  std::unique_ptr<Block> block = std::move(blocks_.front());
  blocks_.pop_front();
  const std::string deflated = block->deflated.get();
  part_.WriteDeflated(deflated, block->crc, block->size);
}

void ParallelDeflate::Write(const char* data, std::size_t size) {
  while (size > 0) {
    // The remaining room is never 0, because a full block is submitted at once and pending_
    // emptied. Writing 10 MiB to an empty object submits two 4 MiB blocks and leaves 2 MiB
    // pending.
    const std::size_t count = std::min(size, kBlock - pending_.size());
    pending_.append(data, count);
    data += count;
    size -= count;
    if (pending_.size() == kBlock) {
      Submit();
    }
  }
}

void ParallelDeflate::Finish(bool last) {
  if (!pending_.empty()) {
    Submit();
  }
  while (!blocks_.empty()) {
    WriteOldest();
  }
  // Only after every block is in the file may the part's own stream add its ending, which has to
  // come last.
  part_.Finish(last);
}

// ---- ScratchFile -------------------------------------------------------------

ScratchFile::ScratchFile(const std::filesystem::path& near, std::string_view suffix)
    : path_(WithSuffix(near, suffix)) {
  file_ = OpenScratchStream(path_, "wb");
  if (file_ == nullptr) {
    throw ZipError(ZipFailure::Write, "ne morem ustvariti začasne datoteke " + PathText(path_) +
                                          ": " + std::strerror(errno));
  }
}

ScratchFile::~ScratchFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ScratchFile::Write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw ScratchWriteFailed(errno);
  }
}

// Closes the stream, so Write must not be called afterwards and Stream returns null. The file
// itself stays until the destructor removes it.
void ScratchFile::Finish() {
  errno = 0;
  const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  int error = errno;
  const bool closeFailed = std::fclose(file_) != 0;
  if (error == 0) {
    error = errno;
  }
  file_ = nullptr;
  if (failed || closeFailed) {
    throw ScratchWriteFailed(error);
  }
}

}  // namespace quorin::workbook
