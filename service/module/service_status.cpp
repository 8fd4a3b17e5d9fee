#include "service_status.h"

#include <charconv>
#include <chrono>
#include <map>
#include <ostream>
#include <sstream>

namespace quorin {

namespace {

constexpr std::string_view kHeading = "quorinservice stanje 1";
constexpr std::string_view kStamp = "yyyy-mm-dd hh:nn:ss";
constexpr std::string_view kShown = "dd.mm.yyyy hh:nn:ss";

std::string Time(const std::optional<LocalDateTime>& at) {
  return at ? FormatDateTime(*at, kStamp) : std::string();
}

std::optional<LocalDateTime> ParseTime(const std::string& text) {
  LocalDateTime at;
  if (text.size() != 19) {
    return std::nullopt;
  }
  const auto part = [&](std::size_t from, std::size_t length, int& into) {
    const char* begin = text.data() + from;
    return std::from_chars(begin, begin + length, into).ptr == begin + length;
  };
  if (!part(0, 4, at.year) || !part(5, 2, at.month) || !part(8, 2, at.day) ||
      !part(11, 2, at.hour) || !part(14, 2, at.minute) || !part(17, 2, at.second)) {
    return std::nullopt;
  }
  return at;
}

std::uint64_t ParseCount(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Seconds from `from` to `to`, both local times.
long long SecondsBetween(const LocalDateTime& from, const LocalDateTime& to) {
  const auto seconds = [](const LocalDateTime& at) {
    const std::chrono::sys_days day{std::chrono::year(at.year) /
                                    std::chrono::month(static_cast<unsigned>(at.month)) /
                                    std::chrono::day(static_cast<unsigned>(at.day))};
    return static_cast<long long>(day.time_since_epoch().count()) * 86400 + at.hour * 3600LL +
           at.minute * 60LL + at.second;
  };
  return seconds(to) - seconds(from);
}

std::string Shown(const std::optional<LocalDateTime>& at, const char* none) {
  return at ? FormatDateTime(*at, kShown) : std::string(none);
}

// A line's text without CR and LF (a store's message may carry them).
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return text;
}

}  // namespace

std::filesystem::path StatusFilePath(const std::filesystem::path& programFolder) {
  return programFolder / "vrsta" / "stanje.txt";
}

std::string FormatStatusFile(const ServiceStatus& s) {
  std::ostringstream out;
  out << kHeading << "\r\n"
      << "zapisano=" << FormatDateTime(s.writtenAt, kStamp) << "\r\n"
      << "pid=" << s.processId << "\r\n"
      << "povezava=" << OneLine(s.link) << "\r\n"
      << "zadnje_sporocilo=" << Time(s.lastMessage) << "\r\n"
      << "zadnji_shranjen=" << Time(s.lastStored) << "\r\n"
      << "zadnji_shranjen_zapis=" << Time(s.lastStoredTime) << "\r\n"
      << "shranjenih_od_zagona=" << s.storedSinceStart << "\r\n"
      << "v_vrsti=" << s.waiting << "\r\n"
      << "najstarejsi_v_vrsti=" << Time(s.oldestWaiting) << "\r\n"
      << "shranjevanje_ne_uspe=" << (s.storeFailing ? 1 : 0) << "\r\n"
      << "zadnja_napaka=" << OneLine(s.lastError) << "\r\n"
      << "zadnja_napaka_ob=" << Time(s.lastErrorAt) << "\r\n"
      << "zavrnjenih_od_zagona=" << s.refusedSinceStart << "\r\n"
      << "zadnji_zavrnjen=" << Time(s.lastRefused) << "\r\n";
  return out.str();
}

std::optional<ServiceStatus> ParseStatusFile(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || (line != kHeading && line != std::string(kHeading) + "\r")) {
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  const auto written = ParseTime(values["zapisano"]);
  if (!written) {
    return std::nullopt;
  }
  ServiceStatus s;
  s.writtenAt = *written;
  s.processId = static_cast<long>(ParseCount(values["pid"]));
  s.link = values["povezava"];
  s.lastMessage = ParseTime(values["zadnje_sporocilo"]);
  s.lastStored = ParseTime(values["zadnji_shranjen"]);
  s.lastStoredTime = ParseTime(values["zadnji_shranjen_zapis"]);
  s.storedSinceStart = ParseCount(values["shranjenih_od_zagona"]);
  s.waiting = ParseCount(values["v_vrsti"]);
  s.oldestWaiting = ParseTime(values["najstarejsi_v_vrsti"]);
  s.storeFailing = values["shranjevanje_ne_uspe"] == "1";
  s.lastError = values["zadnja_napaka"];
  s.lastErrorAt = ParseTime(values["zadnja_napaka_ob"]);
  s.refusedSinceStart = ParseCount(values["zavrnjenih_od_zagona"]);
  s.lastRefused = ParseTime(values["zadnji_zavrnjen"]);
  return s;
}

void WriteStatusFile(FileSystem& files, const std::filesystem::path& file,
                     const ServiceStatus& status) {
  WriteFileDurably(files, file, FormatStatusFile(status));
}

std::string StatusSummary(const ServiceStatus& s) {
  std::string line = s.link + "; shranjenih " + std::to_string(s.storedSinceStart);
  if (s.waiting > 0) {
    line += "; v vrsti " + std::to_string(s.waiting) + " od " + Shown(s.oldestWaiting, "?");
  }
  if (s.refusedSinceStart > 0) {
    // Weighings that were never stored: shown for as long as the run lasts.
    line += "; zavrnjenih " + std::to_string(s.refusedSinceStart) + " (zadnji " +
            Shown(s.lastRefused, "?") + ")";
  }
  if (s.storeFailing) {
    line += "; shranjevanje ne uspe: " + OneLine(s.lastError);
  }
  return line;
}

int PrintServiceStatus(FileSystem& files, const std::filesystem::path& programFolder,
                       const Clock& clock, std::ostream& out, int staleSeconds) {
  const std::filesystem::path file = StatusFilePath(programFolder);
  std::optional<ServiceStatus> status;
  try {
    status = ParseStatusFile(ReadWholeFile(files, file));
  } catch (const FileError&) {
    // Missing or unreadable: told below.
  }
  if (!status) {
    out << "Ni stanja servisa (" << PathText(file) << "): servis ne teče ali še ni začel.\n";
    return 3;
  }
  const ServiceStatus& s = *status;
  const long long age = SecondsBetween(s.writtenAt, clock.Now());
  out << "Stanje zapisano: " << Shown(s.writtenAt, "") << " (pred " << age << " s), proces "
      << s.processId << "\n"
      << "Povezava: " << s.link << "\n"
      << "Zadnje sporočilo: " << Shown(s.lastMessage, "še ni bilo") << "\n"
      << "Zadnji shranjen zapis: " << Shown(s.lastStored, "še ni bil");
  if (s.lastStoredTime) {
    out << " (tehtanje " << Shown(s.lastStoredTime, "") << ")";
  }
  out << "\n"
      << "Shranjenih od zagona: " << s.storedSinceStart << "\n"
      << "V vrsti čaka: " << s.waiting;
  if (s.waiting > 0) {
    out << " (najstarejši iz " << Shown(s.oldestWaiting, "?") << ")";
  }
  out << "\n"
      << "Zadnja napaka shranjevanja: "
      << (s.lastError.empty() ? std::string("ni je") : Shown(s.lastErrorAt, "") + " " + s.lastError)
      << (s.storeFailing ? " (shranjevanje še ne uspe)" : "") << "\n";
  if (s.refusedSinceStart > 0) {
    out << "Zavrnjenih zapisov od zagona: " << s.refusedSinceStart << " (zadnji "
        << Shown(s.lastRefused, "?") << "), niso shranjeni\n";
  }
  if (age > staleSeconds || age < -staleSeconds) {
    out << "Stanje je staro " << age << " s: servis ne teče ali se ne odziva.\n";
    return 3;
  }
  return 0;
}

}  // namespace quorin
