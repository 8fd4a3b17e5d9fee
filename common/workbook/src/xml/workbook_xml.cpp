/*
 * Holds what is needed to change a zipped XML package: a libzip wrapper, scratch files, a
 * streaming XML parser on expat, splicing, and helpers for text, numbers and dates. ParseEntry
 * feeds an entry through StreamAhead to the Start, End and Text handlers, which can note byte
 * offsets; CopyWithSplices then rewrites the bytes at such offsets. New content goes in through
 * PutText or through a finished DeflatedPart given to PutDeflated. Nothing reaches the archive
 * file until Close, so the parts must live until then.
 */
#include "xml/workbook_xml.h"

#include "quorin/text_util.h"

// Debian's expat is built with DTD support; declaring it exposes the
// amplification guard settings.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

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
#include <system_error>
#include <thread>

namespace quorin::workbook {
namespace {

// Small enough for the int length of expat and the uInt length of zlib.
constexpr std::size_t kChunk = 1 << 16;
// A part that inflates beyond this and more than kBombRatio times its
// compressed size is taken for a zip bomb. Real sheets compress 5 to 50 times; deflate cannot go
// past about 1030.
constexpr std::uint64_t kBombFloor = std::uint64_t{64} << 20;
// Both limits must be passed: 65 MiB out of 1 MiB is accepted (ratio 65), 65 MiB out of 100 KiB is
// refused (ratio 665).
constexpr std::uint64_t kBombRatio = 500;
// Longest single XML token (a tag with its attributes) that expat may buffer.
constexpr std::uint64_t kMaxToken = std::uint64_t{4} << 20;
// expat joins URI, local name and prefix with this character; a newline cannot occur in an XML
// name.
constexpr char kNsSeparator = '\n';

// Encodes one code point as UTF-8: U+20AC gives E2 82 AC. It does not check for surrogates or
// values above 0x10FFFF; AppendEscaped filters those with AllowedInXml first.
void AppendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The characters XML 1.0 permits: no control characters but tab, LF and CR, no surrogates, and
// neither U+FFFE nor U+FFFF.
bool AllowedInXml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string ZipErrorText(zip_error_t* error) {
  return zip_error_strerror(error);
}

// zip_open reports a bare code, so a temporary error object is made for it. The text must be
// copied before zip_error_fini, which may free it.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Takes the three shapes expat hands over: "local" without a namespace, "uri\nlocal" for a default
// namespace, and "uri\nlocal\nprefix".
XmlName SplitName(const char* raw) {
  const std::string_view all(raw);
  XmlName name;
  const auto first = all.find(kNsSeparator);
  if (first == std::string_view::npos) {
    name.local = all;
    return name;
  }
  name.uri = all.substr(0, first);
  const auto second = all.find(kNsSeparator, first + 1);
  if (second == std::string_view::npos) {
    name.local = all.substr(first + 1);
  } else {
    name.local = all.substr(first + 1, second - first - 1);
    name.prefix = all.substr(second + 1);
  }
  return name;
}

// Folds just A to Z, so the result does not depend on the locale.
bool EqualsUtf8Name(std::string_view name) {
  std::string lower;
  for (char c : name) {
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

// Works by code point, so the output is well-formed UTF-8 even if `text` is not. It serves element
// text as well as attribute values in double quotes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = DecodeUtf8(text, i, c);
    // A byte that cannot be decoded becomes one U+FFFD, and stepping on by 1 keeps the loop
    // moving.
    if (length == 0) {
      c = 0xFFFD;
      length = 1;
    }
    i += length;
    // Such characters are dropped, because XML 1.0 forbids them even as a character reference.
    if (!AllowedInXml(c)) {
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // A parser turns a raw CR into LF, and a raw tab or LF in an attribute value into a space.
      // As references the three survive.
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        AppendCodePoint(out, c);
    }
  }
}

// Shortens `text` to at most `maxUnits` UTF-16 units and tells whether it cut. Code points from
// 0x10000 up count 2 and are not split: "a", U+1F600, "b" with a limit of 2 becomes "a", since 1 +
// 2 is over it. An invalid byte counts 1, like the U+FFFD that AppendEscaped writes for it.
bool CutToUtf16Units(std::string& text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = DecodeUtf8(text, i, c);
    const std::size_t width = length != 0 && c >= 0x10000 ? 2 : 1;
    if (length == 0) {
      length = 1;
    }
    if (units + width > maxUnits) {
      text.resize(i);
      return true;
    }
    units += width;
    i += length;
  }
  return false;
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// to_chars gives the shortest text that reads back as the same double, with a point in every
// locale. 64 bytes are enough for the longest result.
std::string FormatNumber(double value) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string FormatNumberComma(double value) {
  std::string text = FormatNumber(value);
  for (char& c : text) {
    if (c == '.') {
      c = ',';
    }
  }
  return text;
}

// Letters count from 1 with no zero digit, hence the column - 1: 28 gives B (27 % 26 = 1), then 27
// / 26 = 1 gives A, so "AB". Zero and negative numbers give an empty name.
std::string ColumnName(int column) {
  std::string name;
  while (column > 0) {
    const int digit = (column - 1) % 26;
    name.insert(name.begin(), static_cast<char>('A' + digit));
    column = (column - 1) / 26;
  }
  return name;
}

// Splits a serial date into whole days since 1899-12-30 and the seconds of the day. 25569.25 gives
// z = 719468 and 21600 seconds, which is 1970-01-01 06:00:00. floor keeps the time part positive
// for negative serials too.
LocalDateTime FromSerialDate(double serial) {
  long days = static_cast<long>(std::floor(serial));
  long seconds = std::lround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.91 seconds and rounds to 86400,
  // which is midnight of the next day.
  if (seconds >= 86400) {
    ++days;
    seconds -= 86400;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  long z = days - 25569 + 719468;  // 1899-12-30 is 25569 days before 1970-01-01
  // Integer division cuts towards zero, so a negative z is shifted first to get the era below it.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, which puts the leap day at the end of the year. January and
  // February are mp 10 and 11 and belong to the following calendar year, hence the + 1 below.
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  LocalDateTime at;
  at.year = static_cast<int>(year);
  at.month = static_cast<int>(month);
  at.day = static_cast<int>(day);
  at.hour = static_cast<int>(seconds / 3600);
  at.minute = static_cast<int>(seconds / 60 % 60);
  at.second = static_cast<int>(seconds % 60);
  return at;
}

// ---- ZipArchive ------------------------------------------------------------

ZipArchive ZipArchive::Open(const std::filesystem::path& file, bool readOnly) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare its directory with the entries, so an inconsistent archive
  // is refused here and not halfway through an edit.
  const int flags = ZIP_CHECKCONS | (readOnly ? ZIP_RDONLY : 0);
  zip_t* zip = zip_open(file.string().c_str(), flags, &code);
  if (zip == nullptr) {
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
      throw WorkbookReadError("datoteka ni veljaven zip arhiv (" + ZipErrorText(code) + ")");
    }
    throw WorkbookReadError("ne morem odpreti arhiva: " + ZipErrorText(code));
  }
  return ZipArchive(zip);
}

// The work is done on a copy, so `source` stays as it was whatever happens to the archive later.
// An existing `target` is overwritten.
ZipArchive ZipArchive::CopyAndOpen(const std::filesystem::path& source,
                                   const std::filesystem::path& target) {
  // Trying the source first makes an unreadable input a read error; a later failure to copy counts
  // as a write error.
  if (!std::ifstream(source, std::ios::binary)) {
    throw WorkbookReadError("ne morem brati datoteke " + source.string());
  }
  std::error_code error;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    throw WorkbookWriteError("ne morem kopirati datoteke: " + error.message());
  }
  return Open(target, false);
}

// Old content of the file is ignored. libzip writes the new archive in Close, not here.
ZipArchive ZipArchive::Create(const std::filesystem::path& file) {
  int code = 0;
  zip_t* zip = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    throw WorkbookWriteError("ne morem ustvariti arhiva: " + ZipErrorText(code));
  }
  return ZipArchive(zip);
}

// Without a successful Close, pending changes are dropped and the file on disk is left alone.
ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) {
    zip_discard(zip_);
  }
}

// The exact name is tried first, so it wins over an entry that differs in case alone.
std::optional<zip_uint64_t> ZipArchive::Find(std::string_view name) const {
  const std::string key(name);
  zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) {
    index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  }
  if (index < 0) {
    return std::nullopt;
  }
  return static_cast<zip_uint64_t>(index);
}

// Passes an entry's inflated bytes to `sink` in chunks of up to 64 KiB. Size and ratio are checked
// before the first byte, the true length while reading. If it throws midway, `sink` has already
// had part of the data, and the caller must discard that.
void ZipArchive::Stream(zip_uint64_t index, std::uint64_t maxBytes,
                        const std::function<void(const char*, std::size_t)>& sink) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Both sizes must be known, or the limits below could not be checked.
  if (zip_stat_index(zip_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      (st.valid & ZIP_STAT_COMP_SIZE) == 0) {
    throw WorkbookReadError("ne morem brati vnosa arhiva");
  }
  const std::string name = st.name != nullptr ? st.name : "?";
  if (st.size > maxBytes) {
    throw WorkbookReadError("del " + name + " je prevelik (" + std::to_string(st.size) +
                            " bajtov)");
  }
  // The max avoids a division by zero for an entry that claims a compressed size of 0.
  if (st.size > kBombFloor && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kBombRatio) {
    throw WorkbookReadError("del " + name + " se nenavadno močno razširi (zip bomba?)");
  }
  zip_file_t* entry = zip_fopen_index(zip_, index, 0);
  if (entry == nullptr) {
    throw WorkbookReadError("ne morem odpreti dela " + name + ": " +
                            ZipErrorText(zip_get_error(zip_)));
  }
  // Closes the entry also when `sink` throws.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(entry, zip_fclose);
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) {
      throw WorkbookReadError("del " + name +
                              " je poškodovan: " + ZipErrorText(zip_file_get_error(entry)));
    }
    if (got == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(got);
    // Checked before the chunk is handed on, so `sink` does not get more than the declared size.
    if (total > st.size) {
      throw WorkbookReadError("del " + name + " je daljši, kot pravi arhiv");
    }
    sink(buffer.data(), static_cast<std::size_t>(got));
  }
  if (total != st.size) {
    throw WorkbookReadError("del " + name + " je krajši, kot pravi arhiv");
  }
}

namespace {

// A libzip source that hands over data deflated already, so libzip copies it
// into the archive instead of deflating it again.
struct DeflatedSource {
  // These are plain pointers: the parts, and with them their files, must last until libzip has
  // read them in Close. Their data is joined into one deflate stream, so every part but the last
  // must have been ended with Finish(false).
  std::vector<const DeflatedPart*> parts;
  std::size_t current = 0;
  // Null between parts; READ opens the next one when it needs it.
  std::FILE* file = nullptr;
  zip_error_t error;
};

// Answers libzip's commands for one source. Failure is -1, with the reason left in `error` for
// ZIP_SOURCE_ERROR to fetch; from READ, 0 means the end of the whole entry.
zip_int64_t DeflatedCallback(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) {
  auto* source = static_cast<DeflatedSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->current = 0;
      return 0;
    case ZIP_SOURCE_READ:
      while (source->current < source->parts.size()) {
        if (source->file == nullptr) {
          source->file = std::fopen(source->parts[source->current]->Path().string().c_str(), "rb");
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
        // A part's end must not be returned as 0, as libzip would take it for the end of the
        // entry. The loop closes the file and goes on with the next part in the same call.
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
      // Naming deflate as the method, together with the compressed size and the CRC, is what lets
      // libzip take the bytes over as they are.
      st->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
      st->size = 0;
      st->comp_size = 0;
      st->crc = static_cast<zip_uint32_t>(crc32(0, nullptr, 0));
      // Sizes add up, and crc32_combine derives the CRC of the joined text from the two CRCs and
      // the length of the second piece, without reading the data again.
      for (const DeflatedPart* part : source->parts) {
        st->crc = static_cast<zip_uint32_t>(
            crc32_combine(st->crc, part->Crc(), static_cast<z_off_t>(part->Size())));
        st->size += part->Size();
        st->comp_size += part->CompressedSize();
      }
      st->comp_method = ZIP_CM_DEFLATE;
      st->mtime = std::time(nullptr);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    // The state belongs to the libzip source once that exists, and this is where it is deleted.
    case ZIP_SOURCE_FREE:
      if (source->file != nullptr) {
        std::fclose(source->file);
      }
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip reads the source from front to back. The -1 ends the
      // argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

void ZipArchive::StreamAhead(zip_uint64_t index, std::uint64_t maxBytes,
                             const ByteSink& sink) const {
  // A second thread inflates while the calling thread runs `sink`, so parsing and inflating
  // overlap. The mutex guards the queue, the flags and `failure`. `sink` must not use this archive
  // meanwhile, because libzip does not allow one archive in two threads at once.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool done = false, stop = false;
  std::exception_ptr failure;
  std::thread reader([&] {
    std::string batch;
    const auto push = [&] {
      std::unique_lock lock(mutex);
      // At 16 batches of about 256 KiB the reader waits, which holds the queue to roughly 4 MiB.
      // `stop` also wakes it; otherwise finish() would wait for the thread without end.
      changed.wait(lock, [&] { return queue.size() < 16 || stop; });
      if (stop) {
        // The exception is just the way out of Stream; the catch below drops it because `stop` is
        // set.
        throw std::runtime_error("stopped");
      }
      queue.push_back(std::move(batch));
      // A moved-from string has no promised content, so it is cleared before it is filled again.
      batch.clear();
      changed.notify_all();
    };
    try {
      Stream(index, maxBytes, [&](const char* data, std::size_t size) {
        batch.append(data, size);
        if (batch.size() >= (std::size_t{256} << 10)) {
          push();
        }
      });
      if (!batch.empty()) {
        push();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!stop) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(mutex);
    // Set after a failure as well, or the loop below would wait for good.
    done = true;
    changed.notify_all();
  });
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
        // Ends when the queue is empty and the reader is done, so batches read before a failure
        // still reach `sink` before that failure is thrown.
        changed.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) {
          break;
        }
        batch = std::move(queue.front());
        queue.pop_front();
      }
      // Wakes a reader that waits for room in the queue.
      changed.notify_all();
      // Hand on in 64 KiB pieces (expat takes an int length).
      for (std::size_t at = 0; at < batch.size(); at += kChunk) {
        sink(batch.data() + at, std::min(kChunk, batch.size() - at));
      }
    }
  } catch (...) {
    // The thread uses this function's locals and must be joined before they go; destroying a
    // joinable std::thread ends the program.
    finish();
    throw;
  }
  finish();
  // Read without the lock, which is fine after the join.
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
}

// Adds or replaces an entry made of parts that are deflated already. The parts must be finished by
// now, since libzip asks for their sizes and CRCs, and they must stay alive until Close.
void ZipArchive::PutDeflated(std::string_view name, std::vector<const DeflatedPart*> parts) {
  auto* state = new DeflatedSource{std::move(parts), 0, nullptr, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&DeflatedCallback, state, &error);
  zip_error_fini(&error);
  // No source took over the state, so it is freed here.
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    throw WorkbookWriteError("ne morem pripraviti dela " + std::string(name));
  }
  const std::string key(name);
  if (zip_file_add(zip_, key.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    // After a failed add the source is still ours. Freeing it sends ZIP_SOURCE_FREE, which deletes
    // the state too.
    zip_source_free(source);
    throw WorkbookWriteError("ne morem zapisati dela " + key + ": " +
                             ZipErrorText(zip_get_error(zip_)));
  }
}

// ---- DeflatedPart ------------------------------------------------------------

DeflatedPart::DeflatedPart(const std::filesystem::path& near, std::string_view suffix, int level)
    : path_(near.parent_path() / (near.filename().string() + std::string(suffix))),
      buffer_(kChunk) {
  // The file stands in the same folder as `near`, under its name plus the suffix: "book.xlsx" with
  // ".shared0" gives "book.xlsx.shared0". An existing file of that name is overwritten.
  file_ = std::fopen(path_.string().c_str(), "wb");
  if (file_ == nullptr) {
    throw WorkbookWriteError("ne morem ustvariti začasne datoteke " + path_.string() + ": " +
                             std::strerror(errno));
  }
  // Raw deflate (no zlib header), as a zip entry holds it.
  if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw WorkbookWriteError("ni pomnilnika za stiskanje");
  }
  // Tells the destructor whether deflateEnd is still due; Finish clears it.
  streamOpen_ = true;
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

// Removes the scratch file, finished or not, so a part given to PutDeflated must not be destroyed
// before the archive is closed.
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
WorkbookWriteError ScratchWriteFailed(int error) {
  return WorkbookWriteError(
      "pisanje začasne datoteke ni uspelo" +
      (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
}

}  // namespace

// Runs deflate until it leaves room in the buffer, since a full buffer may mean that more is
// waiting. Output of 150000 bytes is written as 65536, 65536 and 18928.
void DeflatedPart::Drain(int flush) {
  do {
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    const int status = deflate(&stream_, flush);
    // Z_BUF_ERROR is let through: it means there was nothing left to do, as when the previous
    // round filled the buffer exactly.
    if (status == Z_STREAM_ERROR) {
      throw WorkbookWriteError("stiskanje ni uspelo");
    }
    const std::size_t produced = buffer_.size() - stream_.avail_out;
    if (produced > 0 && std::fwrite(buffer_.data(), 1, produced, file_) != produced) {
      throw ScratchWriteFailed(errno);
    }
    compressedSize_ += produced;
  } while (stream_.avail_out == 0);
}

// CRC and size are taken over the plain bytes, as a zip entry records them; Drain counts the
// compressed ones. `size` must fit zlib's uInt.
void DeflatedPart::Write(const char* data, std::size_t size) {
  if (size == 0) {
    return;
  }
  crc_ = static_cast<std::uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
  size_ += size;
  // zlib's field is not const, but deflate does not write to its input.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream_.avail_in = static_cast<uInt>(size);
  Drain(Z_NO_FLUSH);
}

// Call it once, after the last Write. With `last` the deflate stream gets its final block; without
// it a sync flush ends on a byte boundary with the stream left open, so another part can follow in
// the same entry.
void DeflatedPart::Finish(bool last) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  Drain(last ? Z_FINISH : Z_SYNC_FLUSH);
  deflateEnd(&stream_);
  streamOpen_ = false;
  // Cleared so that an old errno is not given as the reason.
  errno = 0;
  const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  int error = errno;
  // Closed even after a failed flush. Closing can itself report a write error, such as a full
  // disk.
  const bool closeFailed = std::fclose(file_) != 0;
  if (error == 0) {
    error = errno;
  }
  // Set before the throw, so that the destructor does not close the file a second time.
  file_ = nullptr;
  if (failed || closeFailed) {
    throw ScratchWriteFailed(error);
  }
}

void ZipArchive::PutText(std::string_view name, std::string content, bool stored) {
  // With 0 as its last argument zip_source_buffer does not copy or own the data, and libzip reads
  // it in Close. The text therefore stays in keep_ until then.
  keep_.push_back(std::move(content));
  const std::string& data = keep_.back();
  zip_source_t* source = zip_source_buffer(zip_, data.data(), data.size(), 0);
  if (source == nullptr) {
    throw WorkbookWriteError("ne morem pripraviti dela " + std::string(name));
  }
  const std::string key(name);
  const zip_int64_t index =
      zip_file_add(zip_, key.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw WorkbookWriteError("ne morem zapisati dela " + key + ": " +
                             ZipErrorText(zip_get_error(zip_)));
  }
  zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index),
                           stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 6);
}

// Here libzip reads the sources and writes the file. If that fails, zip_ stays set and the
// destructor discards the changes; after success the handle is gone and must not be used.
void ZipArchive::Close() {
  if (zip_close(zip_) != 0) {
    const std::string text = ZipErrorText(zip_get_error(zip_));
    throw WorkbookWriteError("ne morem zapisati arhiva: " + text);
  }
  zip_ = nullptr;
  keep_.clear();
}

// ---- BackgroundDeflate ------------------------------------------------------

struct BackgroundDeflate::State {
  // Guards the queue, `closing` and `failure`. pending_ lies outside because just the writing
  // thread touches it.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool closing = false;
  std::exception_ptr failure;
  std::thread worker;
};

namespace {
constexpr std::size_t kBatch = std::size_t{256} << 10;
// With kBatch this holds about 4 MiB in the queue before the writer has to wait.
constexpr std::size_t kMaxQueued = 16;
}  // namespace

// Starts a worker that deflates the batches into `part` in order. `part` must outlive this object
// and must not be written from elsewhere until Finish has joined the worker.
BackgroundDeflate::BackgroundDeflate(DeflatedPart& part)
    : part_(part), state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->worker = std::thread([state, &part] {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->closing || !state->queue.empty(); });
        // The worker leaves when the queue is empty, not as soon as `closing` is set, so what
        // Finish has queued is still written.
        if (state->queue.empty()) {
          return;
        }
        batch = std::move(state->queue.front());
        state->queue.pop_front();
      }
      state->changed.notify_all();
      try {
        part.Write(batch.data(), batch.size());
      } catch (...) {
        // An exception must not leave the thread, so it is stored for Push or Finish to throw. The
        // notification wakes a writer that waits for room, as this worker will make none.
        std::lock_guard lock(state->mutex);
        state->failure = std::current_exception();
        state->queue.clear();
        state->closing = true;
        state->changed.notify_all();
        return;
      }
    }
  });
}

// Without a Finish the queued batches are dropped. The join is needed since the worker still uses
// the state and the part; after Finish there is nothing left to join.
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
  // Holds the writer back while the worker is behind. A failure ends the wait as well and is then
  // thrown here.
  state_->changed.wait(
      lock, [&] { return state_->queue.size() < kMaxQueued || state_->failure != nullptr; });
  if (state_->failure != nullptr) {
    std::rethrow_exception(state_->failure);
  }
  state_->queue.push_back(std::move(pending_));
  pending_.clear();
  // Unlocking first spares the woken worker from running into a held mutex.
  lock.unlock();
  state_->changed.notify_all();
}

// The bytes are copied, so the caller may reuse its buffer at once. A write error shows up later,
// from a following Push or from Finish.
void BackgroundDeflate::Write(const char* data, std::size_t size) {
  pending_.append(data, size);
  if (pending_.size() >= kBatch) {
    Push();
  }
}

// The order matters: queue the rest, close, join, look for a failure, and then finish the part,
// which no other thread uses by now.
void BackgroundDeflate::Finish(bool last) {
  if (!pending_.empty()) {
    Push();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
  if (state_->failure != nullptr) {
    std::rethrow_exception(state_->failure);
  }
  part_.Finish(last);
}

// ---- XmlStream -------------------------------------------------------------

std::string XmlName::Qualified() const {
  if (prefix.empty()) {
    return std::string(local);
  }
  return std::string(prefix) + ":" + std::string(local);
}

// The parser keeps `this` for its callbacks, so the object must stay at its address while parsing.
XmlStream::XmlStream(bool wantsText) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (parser == nullptr) {
    throw WorkbookReadError("ni pomnilnika za XML");
  }
  parser_ = parser;
  // Adds the prefix to the names, so that new elements can be written with the prefix the part
  // uses.
  XML_SetReturnNSTriplet(parser, 1);
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, &XmlStream::OnStart, &XmlStream::OnEnd);
  // Leaving the handler out spares a call for each run of text.
  if (wantsText) {
    XML_SetCharacterDataHandler(parser, &XmlStream::OnText);
  }
  XML_SetStartDoctypeDeclHandler(parser, &XmlStream::OnDoctype);
  XML_SetStartNamespaceDeclHandler(parser, &XmlStream::OnNamespace);
  XML_SetXmlDeclHandler(parser, &XmlStream::OnXmlDecl);
  // Belt and braces: no document type is accepted at all, and expat's own
  // amplification guard stays on with a tight limit.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 10.0f);
  // expat starts to enforce the factor of 10 after 1 MiB has been processed.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1 << 20);
}

XmlStream::~XmlStream() {
  XML_ParserFree(static_cast<XML_Parser>(parser_));
}

// Gives the parser one chunk and turns a failure into a WorkbookReadError that starts with `what`.
// Chunks may end anywhere, even inside a tag; the call with `last` must be the final one.
void XmlStream::Feed(const char* data, std::size_t size, bool last, std::string_view what) {
  auto parser = static_cast<XML_Parser>(parser_);
  // The first two bytes are gathered over several calls, since a chunk may hold a single byte.
  if (utf8Only_ && signature_.size() < 2) {
    signature_.append(data, std::min<std::size_t>(size, 2 - signature_.size()));
    // A UTF-16 byte-order mark, or "<" as a 16-bit unit.
    if (signature_ == "\xFE\xFF" || signature_ == "\xFF\xFE" ||
        signature_ == std::string("<\0", 2) || signature_ == std::string("\0<", 2)) {
      throw WorkbookReadError(std::string(what) +
                              ": del je v kodiranju UTF-16, vanj ne morem dodajati");
    }
  }
  if (XML_Parse(parser, data, static_cast<int>(size), last ? 1 : 0) != XML_STATUS_OK) {
    // After Stop expat reports just that parsing was aborted, so the stored reason takes
    // precedence.
    std::string message = stopMessage_;
    if (message.empty()) {
      message = XML_ErrorString(XML_GetErrorCode(parser));
      message += " v vrstici " + std::to_string(XML_GetCurrentLineNumber(parser));
    }
    throw WorkbookReadError(std::string(what) + ": " + message);
  }
  fed_ += size;
  // Before the first event the index is -1: then all that was fed is pending.
  const XML_Index at = std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0);
  // What was fed beyond the current event is an unfinished token that expat has to buffer. With 10
  // MiB fed and the last event at 5 MiB, 5 MiB are pending and the part is refused.
  if (fed_ - static_cast<std::uint64_t>(at) > kMaxToken) {
    throw WorkbookReadError(std::string(what) + ": predolg XML element");
  }
}

// The handlers run in the calling thread. `keep`, if given, receives the same inflated bytes, so
// tag offsets hold for that file too; the caller still has to finish it.
void XmlStream::ParseEntry(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes,
                           std::string_view what, ScratchFile* keep) {
  zip.StreamAhead(index, maxBytes, [&](const char* data, std::size_t size) {
    // expat takes an int length: chunks are 64 KiB.
    Feed(data, size, false, what);
    if (keep != nullptr) {
      keep->Write(std::string_view(data, size));
    }
  });
  // The empty last call makes expat report a document that breaks off early.
  Feed("", 0, true, what);
}

void XmlStream::ParseText(std::string_view text, std::string_view what) {
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t size = std::min(kChunk, text.size() - at);
    Feed(text.data() + at, size, false, what);
  }
  Feed("", 0, true, what);
}

XmlName XmlStream::Split(const char* raw) {
  return SplitName(raw);
}

// Valid inside Start and End, and counted in bytes from the start of the part, as a Splice needs
// it.
std::uint64_t XmlStream::TagOffset() const {
  return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(parser_)));
}

// It is 0 in the End of an element written as <a/>, since no end tag exists; RootReader and
// StylesScanner recognise empty elements by that.
std::uint64_t XmlStream::TagLength() const {
  return static_cast<std::uint64_t>(XML_GetCurrentByteCount(static_cast<XML_Parser>(parser_)));
}

// expat's list alternates names and values and ends with null. An attribute without a prefix has
// no namespace, whatever the default one is, so it is looked up with an empty `uri`.
const char* XmlStream::Attribute(const char** attributes, std::string_view uri,
                                 std::string_view local) {
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    const XmlName name = SplitName(attributes[i]);
    if (name.uri == uri && name.local == local) {
      return attributes[i + 1];
    }
  }
  return nullptr;
}

// An empty string means that `uri` is the default namespace; nullopt means that the root does not
// declare it.
std::optional<std::string> XmlStream::RootPrefix(std::string_view uri) const {
  for (const auto& [u, p] : rootPrefixes_) {
    if (u == uri) {
      return p;
    }
  }
  return std::nullopt;
}

// Keeps the first reason and makes XML_Parse fail, upon which Feed throws it. Handlers go this way
// because an exception must not pass through expat's C code.
void XmlStream::Stop(std::string message) {
  if (stopMessage_.empty()) {
    stopMessage_ = std::move(message);
  }
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void XmlStream::OnStart(void* self, const char* name, const char** attributes) {
  auto* stream = static_cast<XmlStream*>(self);
  // expat may still deliver an event or so after a stop; those are ignored.
  if (!stream->stopMessage_.empty()) {
    return;
  }
  stream->watermark_ =
      static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(stream->parser_)));
  // Elements below maxDepth_ are counted but not passed to Start.
  if (++stream->depth_ > stream->maxDepth_) {
    ++stream->unreportedStarts_;
    return;
  }
  try {
    stream->Start(SplitName(name), attributes);
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

void XmlStream::OnEnd(void* self, const char* name) {
  auto* stream = static_cast<XmlStream*>(self);
  if (!stream->stopMessage_.empty()) {
    return;
  }
  stream->watermark_ =
      static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(stream->parser_)));
  // Compares before counting down, to match OnStart: with maxDepth_ 2 an element at depth 3 gets
  // neither Start nor End.
  if (stream->depth_-- > stream->maxDepth_) {
    return;
  }
  try {
    stream->End(SplitName(name));
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

// One run of text may arrive in several calls, so Text has to append. The depth limit does not
// apply here.
void XmlStream::OnText(void* self, const char* text, int length) {
  auto* stream = static_cast<XmlStream*>(self);
  if (!stream->stopMessage_.empty()) {
    return;
  }
  try {
    stream->Text(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

void XmlStream::OnDoctype(void* self, const char*, const char*, const char*, int) {
  // Without a DTD no entities can be declared, so none can expand.
  static_cast<XmlStream*>(self)->Stop("XML z DTD (deklaracijo DOCTYPE) ni dovoljen");
}

// New text is written as UTF-8, so a part in another encoding would end up mixed. A declaration
// without an encoding passes, as UTF-8 is then the default.
void XmlStream::OnXmlDecl(void* self, const char*, const char* encoding, int) {
  auto* stream = static_cast<XmlStream*>(self);
  if (stream->utf8Only_ && encoding != nullptr && !EqualsUtf8Name(encoding)) {
    stream->Stop(std::string("del je v kodiranju ") + encoding + ", vanj ne morem dodajati");
  }
}

void XmlStream::OnNamespace(void* self, const char* prefix, const char* uri) {
  auto* stream = static_cast<XmlStream*>(self);
  // expat reports declarations before the start of their element, so depth 0 means those on the
  // root. A null prefix is the default namespace.
  if (stream->depth_ == 0 && uri != nullptr) {
    stream->rootPrefixes_.emplace_back(uri, prefix != nullptr ? prefix : "");
  }
}

// ---- Copying with splices ----------------------------------------------------

ByteSource EntrySource(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes) {
  // The archive is captured by reference and must outlive the source. Each run reads the entry
  // from its beginning.
  return [&zip, index, maxBytes](const ByteSink& sink) { zip.Stream(index, maxBytes, sink); };
}

ByteSource FileSource(const std::filesystem::path& file) {
  // Nothing is opened until the source runs, so the scratch file has to be finished by then, not
  // earlier.
  return [file](const ByteSink& sink) {
    std::FILE* in = std::fopen(file.string().c_str(), "rb");
    if (in == nullptr) {
      throw WorkbookWriteError("ne morem brati začasne datoteke: " +
                               std::string(std::strerror(errno)));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(in, std::fclose);
    std::vector<char> buffer(kChunk);
    for (;;) {
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
      if (got > 0) {
        sink(buffer.data(), got);
      }
      if (got < buffer.size()) {
        if (std::ferror(in) != 0) {
          throw WorkbookWriteError("branje začasne datoteke ni uspelo");
        }
        break;
      }
    }
  };
}

// Passes bytes through until the next splice, collects that range, and writes what `edit` returns
// for it. The splices must be sorted and must not overlap, as the position does not go back.
void CopyWithSplices(const ByteSource& source, std::vector<Splice> splices, const ByteSink& out) {
  std::uint64_t position = 0;
  std::size_t next = 0;
  std::string held;  // bytes of the splice being collected
  bool holding = false;
  const auto write = [&](const char* data, std::size_t size) {
    if (size > 0) {
      out(data, size);
    }
  };
  const auto finishSplice = [&] {
    const std::string replacement = splices[next].edit(held);
    write(replacement.data(), replacement.size());
    held.clear();
    holding = false;
    ++next;
  };
  source([&](const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
      if (holding) {
        const std::uint64_t end = splices[next].offset + splices[next].length;
        // A range may cross chunks: for {100, 50} and a chunk that ends at 120, 20 bytes are held
        // now and 30 come from the next.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - position, size - at));
        held.append(data + at, take);
        at += take;
        position += take;
        if (position == end) {
          finishSplice();
        }
        continue;
      }
      if (next < splices.size() && splices[next].offset == position) {
        holding = true;
        if (splices[next].length == 0) {
          finishSplice();
        }
        continue;
      }
      std::size_t take = size - at;
      if (next < splices.size()) {
        // Stops in front of the next splice, so that the following round finds it at its exact
        // offset.
        take = static_cast<std::size_t>(
            std::min<std::uint64_t>(take, splices[next].offset - position));
      }
      write(data + at, take);
      at += take;
      position += take;
    }
  });
  // A splice at the very end (or zero-length splices there).
  while (next < splices.size()) {
    if (splices[next].offset + splices[next].length > position) {
      throw WorkbookReadError("del se je med branjem spremenil");
    }
    finishSplice();
  }
}

// ---- ScratchFile -------------------------------------------------------------

ScratchFile::ScratchFile(const std::filesystem::path& near, std::string_view suffix)
    : path_(near.parent_path() / (near.filename().string() + std::string(suffix))) {
  file_ = std::fopen(path_.string().c_str(), "wb");
  if (file_ == nullptr) {
    throw WorkbookWriteError("ne morem ustvariti začasne datoteke " + path_.string() + ": " +
                             std::strerror(errno));
  }
}

// The file lasts as long as this object; whoever reads it must be done before.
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

// Until this has run, part of the data may still sit in the stdio buffer, so the file must not be
// read earlier.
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

// ---- Tag editing -------------------------------------------------------------

std::string SetTagAttribute(std::string_view tag, std::string_view localName,
                            std::string_view prefix, std::string_view value) {
  // Sets one attribute in the text of a start tag and leaves its other bytes as they are:
  // count="3" in <sst count="3"> becomes count="5".
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = 1;
  while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') {
    ++i;  // element name
  }
  for (;;) {
    while (i < tag.size() && isSpace(tag[i])) {
      ++i;
    }
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') {
      break;
    }
    const std::size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && !isSpace(tag[i])) {
      ++i;
    }
    std::string_view name = tag.substr(nameStart, i - nameStart);
    // Blanks are allowed on both sides of the equals sign.
    while (i < tag.size() && (isSpace(tag[i]) || tag[i] == '=')) {
      ++i;
    }
    if (i >= tag.size()) {
      break;
    }
    const char quote = tag[i];
    const std::size_t valueStart = i + 1;
    const std::size_t valueEnd = tag.find(quote, valueStart);
    if (valueEnd == std::string_view::npos) {
      break;
    }
    const auto colon = name.find(':');
    // The prefix is ignored in the comparison, so x:count matches "count"; `prefix` is used just
    // for a new attribute.
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local == localName) {
      // The copy runs up to and including the opening quote and goes on from the closing one, so
      // the quotes stay as written.
      std::string out(tag.substr(0, valueStart));
      AppendEscaped(out, value);
      out += tag.substr(valueEnd);
      return out;
    }
    i = valueEnd + 1;
  }
  // Absent: add it before the end of the tag.
  std::size_t end = tag.size();
  // Goes back over the closing characters and blanks, so the new attribute follows the last one:
  // <row r="2" /> becomes <row r="2" spans="1:3" />.
  while (end > 0 && (tag[end - 1] == '>' || tag[end - 1] == '/' || isSpace(tag[end - 1]))) {
    --end;
  }
  std::string out(tag.substr(0, end));
  out += ' ';
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += localName;
  out += "=\"";
  AppendEscaped(out, value);
  out += '"';
  out += tag.substr(end);
  return out;
}

}  // namespace quorin::workbook
