/*
 * Reads and writes zip archives through libzip and turns its failures into ZipError. A read goes
 * from Find to Stream, which checks an entry's size before and while it is inflated; StreamAhead
 * moves that work to a second thread. The Put methods only register where the bytes will come
 * from, and libzip fetches them in Close, so that data must live until then. On a recording
 * archive the puts are gathered in puts_ and libzip never sees them. An archive destroyed without
 * a successful Close drops its changes.
 */
#include "zip/zip_archive.h"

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
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/deflated_part.h"
#include "zip/zip_error.h"

namespace quorin::workbook {

namespace {

constexpr std::size_t kChunk = 1 << 16;

std::string ZipErrorText(zip_error_t* error) {
  return zip_error_strerror(error);
}

// zip_open reports only a number, so a temporary zip_error_t turns it into text. The text is
// copied into a string before zip_error_fini, which may free what the pointer shows.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// ---- ZipArchive ------------------------------------------------------------

ZipArchive ZipArchive::Open(const std::filesystem::path& file, bool readOnly) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's headers while opening, so a damaged archive
  // fails here with ZIP_ER_INCONS rather than later in the middle of a read.
  const int flags = ZIP_CHECKCONS | (readOnly ? ZIP_RDONLY : 0);
  zip_t* zip = zip_open(PathText(file).c_str(), flags, &code);
  if (zip == nullptr) {
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
      throw ZipError(ZipFailure::Read,
                     "datoteka ni veljaven zip arhiv (" + ZipErrorText(code) + ")");
    }
    throw ZipError(ZipFailure::Read, "ne morem odpreti arhiva: " + ZipErrorText(code));
  }
  return ZipArchive(zip);
}

ZipArchive ZipArchive::CopyAndOpen(const std::filesystem::path& source,
                                   const std::filesystem::path& target) {
  // The source is probed first because an error from copy_file does not tell which side failed.
  // With this check an unreadable source is a Read failure, and what fails in the copy counts as
  // Write.
  if (!std::ifstream(source, std::ios::binary)) {
    throw ZipError(ZipFailure::Read, "ne morem brati datoteke " + PathText(source));
  }
  std::error_code error;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    throw ZipError(ZipFailure::Write, "ne morem kopirati datoteke: " + error.message());
  }
  return Open(target, false);
}

// The file is opened read-only, so Find and Stream keep showing its old entries and not the
// recorded puts.
ZipArchive ZipArchive::OpenRecording(const std::filesystem::path& file) {
  ZipArchive zip = Open(file, true);
  zip.recording_ = true;
  return zip;
}

// Keeps one put for each exact name: a later one replaces the earlier in its place. Puts of A, B
// and A again leave the new A, then B.
void ZipArchive::Record(ZipPut put) {
  const auto same = std::find_if(puts_.begin(), puts_.end(),
                                 [&](const ZipPut& old) { return old.name == put.name; });
  if (same != puts_.end()) {
    *same = std::move(put);
  } else {
    puts_.push_back(std::move(put));
  }
}

ZipArchive ZipArchive::Create(const std::filesystem::path& file) {
  int code = 0;
  zip_t* zip = zip_open(PathText(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    throw ZipError(ZipFailure::Write, "ne morem ustvariti arhiva: " + ZipErrorText(code));
  }
  return ZipArchive(zip);
}

// Close sets zip_ to null on success. Otherwise, also after a Close that threw, the handle is
// still open and is discarded here without writing.
ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) {
    zip_discard(zip_);
  }
}

std::optional<zip_uint64_t> ZipArchive::Find(std::string_view name) const {
  const std::string key(name);
  // The exact name is tried first, so when two entries differ only in case the right one wins; the
  // search without case is only a fallback. The string copy gives libzip the ending null that a
  // string_view need not have.
  zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) {
    index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  }
  if (index < 0) {
    return std::nullopt;
  }
  return static_cast<zip_uint64_t>(index);
}

// The sink gets the entry in order, in pieces of at most kChunk bytes. Damage may show only after
// some pieces were handed on, so when this throws the caller must drop what the sink has received.
void ZipArchive::Stream(zip_uint64_t index, std::uint64_t maxBytes,
                        const std::function<void(const char*, std::size_t)>& sink) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      (st.valid & ZIP_STAT_COMP_SIZE) == 0) {
    throw ZipError(ZipFailure::Read, "ne morem brati vnosa arhiva");
  }
  const std::string name = st.name != nullptr ? st.name : "?";
  // Judged by the size the archive declares, before anything is inflated.
  if (st.size > maxBytes) {
    throw ZipError(ZipFailure::Read,
                   "del " + name + " je prevelik (" + std::to_string(st.size) + " bajtov)");
  }
  if (LooksLikeZipBomb(st.size, st.comp_size)) {
    throw ZipError(ZipFailure::Read, "del " + name + " se nenavadno močno razširi (zip bomba?)");
  }
  zip_file_t* entry = zip_fopen_index(zip_, index, 0);
  if (entry == nullptr) {
    throw ZipError(ZipFailure::Read,
                   "ne morem odpreti dela " + name + ": " + ZipErrorText(zip_get_error(zip_)));
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(entry, zip_fclose);
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) {
      throw ZipError(ZipFailure::Read,
                     "del " + name + " je poškodovan: " + ZipErrorText(zip_file_get_error(entry)));
    }
    if (got == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(got);
    // The declared size may be untrue. Checking the running total before each piece goes to the
    // sink keeps the output within st.size, and so within maxBytes.
    if (total > st.size) {
      throw ZipError(ZipFailure::Read, "del " + name + " je daljši, kot pravi arhiv");
    }
    sink(buffer.data(), static_cast<std::size_t>(got));
  }
  if (total != st.size) {
    throw ZipError(ZipFailure::Read, "del " + name + " je krajši, kot pravi arhiv");
  }
}

namespace {

// A libzip source that hands over data deflated already, so libzip copies it
// into the archive instead of deflating it again.
struct DeflatedSource {
  // Not owned. The files are read one after another as a single deflate stream, so no part before
  // the last may contain a final block.
  std::vector<const DeflatedPart*> parts;
  std::size_t current = 0;
  std::FILE* file = nullptr;
  zip_error_t error;
};

// Called by libzip to drive the source. Once the source is created, libzip owns the state, and
// ZIP_SOURCE_FREE deletes it.
zip_int64_t DeflatedCallback(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) {
  auto* source = static_cast<DeflatedSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->current = 0;
      return 0;
    case ZIP_SOURCE_READ:
      // Returning 0 means the end of the whole stream, so a finished or empty file leads on to the
      // next one within the same call. Parts of 10 and 5 bytes read with length 8 give 8, 2, 5 and
      // then 0.
      while (source->current < source->parts.size()) {
        if (source->file == nullptr) {
          source->file = OpenScratchStream(source->parts[source->current]->Path(), "rb");
          if (source->file == nullptr) {
            zip_error_set(&source->error, ZIP_ER_OPEN, errno);
            return -1;
          }
        }
        const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(length), source->file);
        if (got < length && std::ferror(source->file) != 0) {
          zip_error_set(&source->error, ZIP_ER_READ, errno);
          return -1;
        }
        if (got > 0) {
          return static_cast<zip_int64_t>(got);
        }
        std::fclose(source->file);
        source->file = nullptr;
        ++source->current;
      }
      return 0;
    case ZIP_SOURCE_CLOSE:
      if (source->file != nullptr) {
        std::fclose(source->file);
        source->file = nullptr;
      }
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
      st->size = 0;
      st->comp_size = 0;
      // Starts from the CRC of no data. Each part's CRC is then joined on by its uncompressed
      // length, which gives the CRC of the whole entry without inflating anything.
      st->crc = static_cast<zip_uint32_t>(crc32(0, nullptr, 0));
      for (const DeflatedPart* part : source->parts) {
        st->crc = static_cast<zip_uint32_t>(
            crc32_combine(st->crc, part->Crc(), static_cast<z_off_t>(part->Size())));
        st->size += part->Size();
        st->comp_size += part->CompressedSize();
      }
      // Tells libzip the bytes are deflated already; with the CRC and both sizes given it can copy
      // them as they are.
      st->comp_method = ZIP_CM_DEFLATE;
      st->mtime = std::time(nullptr);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      if (source->file != nullptr) {
        std::fclose(source->file);
      }
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Stream runs on the reader thread while the sink runs on the caller's. The sink must not use this
// archive, since a zip_t may not be used by two threads at once.
void ZipArchive::StreamAhead(zip_uint64_t index, std::uint64_t maxBytes,
                             const ByteSink& sink) const {
  StreamAheadOf([&](const ByteSink& ahead) { Stream(index, maxBytes, ahead); }, sink);
}

// Runs the source on its own thread and the sink on the caller's, in the same order. If the source
// fails, the batches already queued still reach the sink before the exception is rethrown here; an
// unfinished batch is dropped.
void StreamAheadOf(const ByteSource& source, const ByteSink& sink) {
  std::mutex mutex;
  std::condition_variable changed;
  constexpr std::size_t kBatch = std::size_t{256} << 10;
  std::deque<std::string> queue;
  std::vector<std::string> spare;  // batches handed on, their memory for the next
  bool done = false, stop = false;
  std::exception_ptr failure;
  std::thread reader([&] {
    std::string batch;
    const auto push = [&] {
      std::unique_lock lock(mutex);
      // At most 16 batches wait, about 4 MiB, so a slow sink holds the reader back. Testing stop
      // as well lets a reader blocked on a full queue end.
      changed.wait(lock, [&] { return queue.size() < 16 || stop; });
      if (stop) {
        // An exception is the way out of the source from inside its callback; the catch below does
        // not record it, as stop is set.
        throw std::runtime_error("stopped");
      }
      queue.push_back(std::move(batch));
      batch.clear();
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
      changed.notify_all();
      lock.unlock();
      // Done after unlocking, so that allocating does not hold up the other thread. The extra
      // kChunk leaves room for the piece that carries the batch past kBatch.
      batch.reserve(kBatch + kChunk);
    };
    try {
      source([&](const char* data, std::size_t size) {
        batch.append(data, size);
        if (batch.size() >= kBatch) {
          push();
        }
      });
      if (!batch.empty()) {
        push();
      }
    } catch (...) {
      // No exception may leave a thread function, as that would end the program, so it is kept for
      // the caller's thread.
      std::lock_guard lock(mutex);
      if (!stop) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(mutex);
    // Set after a failure too, or the caller's thread would wait forever.
    done = true;
    changed.notify_all();
  });
  // The thread must be joined on each way out: it uses the locals above by reference, and
  // destroying a joinable std::thread ends the program.
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    reader.join();
  };
  try {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex);
        // The queue is looked at before done, so batches left when the reader ends are still
        // handed on.
        changed.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) {
          break;
        }
        batch = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      // Hand on in 64 KiB pieces (expat takes an int length).
      for (std::size_t at = 0; at < batch.size(); at += kChunk) {
        sink(batch.data() + at, std::min(kChunk, batch.size() - at));
      }
      batch.clear();
      std::lock_guard lock(mutex);
      // A cleared string keeps its memory; up to four are held for the reader to fill again.
      if (spare.size() < 4) {
        spare.push_back(std::move(batch));
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  // Read without the lock, since the reader has been joined.
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
}

// Only pointers are taken: the parts and their scratch files must stay until Close has returned,
// or on a recording archive for as long as the recorded put is used.
void ZipArchive::PutDeflated(std::string_view name, std::vector<const DeflatedPart*> parts) {
  if (recording_) {
    Record({std::string(name), std::move(parts), {}});
    return;
  }
  auto* state = new DeflatedSource{std::move(parts), 0, nullptr, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&DeflatedCallback, state, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    // Without a source libzip will never send ZIP_SOURCE_FREE, so the state is released by hand.
    // Further down zip_source_free does it through the callback.
    zip_error_fini(&state->error);
    delete state;
    throw ZipError(ZipFailure::Write, "ne morem pripraviti dela " + std::string(name));
  }
  const std::string key(name);
  if (zip_file_add(zip_, key.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(source);
    throw ZipError(ZipFailure::Write,
                   "ne morem zapisati dela " + key + ": " + ZipErrorText(zip_get_error(zip_)));
  }
}

void ZipArchive::PutText(std::string_view name, std::string content, bool stored) {
  if (recording_) {
    Record({std::string(name), {}, std::move(content)});
    return;
  }
  // zip_source_buffer does not copy the bytes, so keep_ holds them until Close. It must be a
  // container that leaves its elements in place as it grows, or earlier sources would point at
  // freed memory.
  keep_.push_back(std::move(content));
  const std::string& data = keep_.back();
  zip_source_t* source = zip_source_buffer(zip_, data.data(), data.size(), 0);
  if (source == nullptr) {
    throw ZipError(ZipFailure::Write, "ne morem pripraviti dela " + std::string(name));
  }
  const std::string key(name);
  const zip_int64_t index =
      zip_file_add(zip_, key.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw ZipError(ZipFailure::Write,
                   "ne morem zapisati dela " + key + ": " + ZipErrorText(zip_get_error(zip_)));
  }
  zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index),
                           stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 6);
}

void ZipArchive::Close() {
  // The registered sources are read here, so a missing scratch file or a full disk shows only now.
  // keep_ is cleared only after this has succeeded.
  if (zip_close(zip_) != 0) {
    const std::string text = ZipErrorText(zip_get_error(zip_));
    throw ZipError(ZipFailure::Write, "ne morem zapisati arhiva: " + text);
  }
  zip_ = nullptr;
  keep_.clear();
}

// Holds the archive by reference, so it must outlive the returned source. Each call reads the
// entry again from its start.
ByteSource EntrySource(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes) {
  return [&zip, index, maxBytes](const ByteSink& sink) { zip.Stream(index, maxBytes, sink); };
}

}  // namespace quorin::workbook
