#include "quorin/daily_log.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace quorin {

DailyLog::DailyLog(std::filesystem::path folder, const Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

std::filesystem::path DailyLog::FileFor(const LocalDateTime& at) const {
  return folder_ / ("Log_" + FormatDateTime(at, "yyyy_mm_dd") + ".txt");
}

void DailyLog::WriteLog(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 24);
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      body += c;
    }
  }

  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    std::filesystem::create_directory(folder_, ec);
    if (ec) {
      throw LogError("Ne morem ustvariti mape " + folder_.string() + ": " + ec.message());
    }
  }
  // The file name's date is taken first, then the time stamp, as two readings.
  const std::filesystem::path file = FileFor(clock_.Now());
  const std::string entry =
      FormatDateTime(clock_.Now(), "dd.mm.yyyy hh.nn.ss ") + body + "\r\n\r\n";

  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) {
    throw LogError("Ne morem odpreti datoteke " + file.string() + ": " + std::strerror(errno));
  }
  out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  out.flush();
  if (!out) {
    throw LogError("Napaka pri pisanju v datoteko " + file.string());
  }
}

}  // namespace quorin
