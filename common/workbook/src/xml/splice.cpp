/*
 * Copies bytes from a source to a sink and replaces chosen ranges on the way, without holding the
 * whole text in memory. A source is a function that pushes chunks of whatever size into a sink;
 * FileSource makes one from a file. CopyWithSplices tracks its position in the input across chunks
 * and collects just the bytes of the current splice.
 */
#include "xml/splice.h"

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
#include "quorin/workbook_format.h"

namespace quorin::workbook {

namespace {

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

ByteSource FileSource(const std::filesystem::path& file) {
  // The path is captured by value and the file is opened on each run, so the source can be made
  // before the file is written.
  return [file](const ByteSink& sink) {
    std::FILE* in = OpenScratchStream(file, "rb");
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
      // A short read means the end or an error, and ferror tells them apart.
      if (got < buffer.size()) {
        if (std::ferror(in) != 0) {
          throw WorkbookWriteError("branje začasne datoteke ni uspelo");
        }
        break;
      }
    }
  };
}

// Offsets refer to the input, not to the output: "abcdef" with {2, 2} edited to "X" gives "abXef".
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
  // Runs once the range is complete, so `edit` sees it whole even if it came in several chunks.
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
        // No byte is consumed here, so several insertions at one offset are written in list order.
        if (splices[next].length == 0) {
          finishSplice();
        }
        continue;
      }
      std::size_t take = size - at;
      if (next < splices.size()) {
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
    // A range that reaches past the end means the input is shorter than when the offsets were
    // taken. What remains otherwise is an insertion at the end, which gets an empty text.
    if (splices[next].offset + splices[next].length > position) {
      throw WorkbookReadError("del se je med branjem spremenil");
    }
    finishSplice();
  }
}

}  // namespace quorin::workbook
