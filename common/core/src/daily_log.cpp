#include "quorin/daily_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorin {

DailyLog::DailyLog(FileSystem& files, std::filesystem::path folder, const Clock& clock)
    : files_(files), folder_(std::move(folder)), clock_(clock) {}

std::filesystem::path DailyLog::FileFor(const LocalDateTime& at) const {
  return folder_ / ("Log_" + FormatDateTime(at, "yyyy_mm_dd") + ".txt");
}

namespace {

// The start of `body` up to `limit` bytes, not cutting a UTF-8 character.
std::size_t CutPoint(std::string_view body, std::size_t limit) {
  std::size_t cut = limit;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the byte that
  // begins it. `body` must be longer than `limit`, as body[limit] is read.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut;
}

std::string SystemText(const FileError& error) {
  return error.SystemText().empty() ? error.what() : error.SystemText();
}

}  // namespace

void DailyLog::WriteLog(std::string_view text) {
  std::string body;
  body.reserve(std::min(text.size(), kMaxEntryText) + 64);
  std::size_t length = 0;  // of the text without its line breaks
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      ++length;
      if (body.size() <= kMaxEntryText) {
        body += c;
      }
    }
  }
  if (length > kMaxEntryText) {
    body.resize(CutPoint(body, kMaxEntryText));
    body += " ... (skrajšano, vseh " + std::to_string(length) + " bajtov)";
  }

  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    try {
      files_.CreateFolder(folder_);
    } catch (const FileError& e) {
      throw LogError("Ne morem ustvariti mape " + PathText(folder_) + ": " + SystemText(e));
    }
  }
  // The file name's date is taken first, then the time stamp, as two readings.
  const std::filesystem::path file = FileFor(clock_.Now());
  const std::string entry =
      FormatDateTime(clock_.Now(), "dd.mm.yyyy hh.nn.ss ") + body + "\r\n\r\n";

  std::unique_ptr<WritableFile> out;
  try {
    out = files_.OpenWritable(file, WriteMode::Append);
  } catch (const FileError& e) {
    throw LogError("Ne morem odpreti datoteke " + PathText(file) + ": " + SystemText(e));
  }
  try {
    out->Append(entry);
    out->Close();
  } catch (const FileError& e) {
    throw LogError("Napaka pri pisanju v datoteko " + PathText(file) + ": " + SystemText(e));
  }
}

}  // namespace quorin
