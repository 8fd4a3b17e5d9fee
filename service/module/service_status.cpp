/*
 * Turns a status value into keyed text lines and back, and judges whether a status read from disk
 * still describes the service that is running now. The writing side goes from FormatStatusFile to
 * WriteStatusFile, while StatusSummary builds its line straight from the value. The reading side
 * starts in PrintServiceStatus, which parses the file, works out its age, asks
 * NotTheRunningService for an objection and prints the details either way. No state is kept
 * between calls: the two sides meet only in the file, so the heading, the keys and the time
 * pattern must stay the same in the formatter and the parser.
 */
#include "service_status.h"

#include <charconv>
#include <chrono>
#include <map>
#include <ostream>
#include <sstream>

#include "record_queue.h"

namespace quorin {

namespace {

// Written by FormatStatusFile and demanded by ParseStatusFile: after a change of this text, a file
// written with the old one no longer counts as a status.
constexpr std::string_view kHeading = "quorinservice stanje 1";
// The pattern in the file. It gives 19 characters, and ParseTime relies on that length and on the
// position of each field, so the two must change together.
constexpr std::string_view kStamp = "yyyy-mm-dd hh:nn:ss";
// For people only; nothing here reads this pattern back.
constexpr std::string_view kShown = "dd.mm.yyyy hh:nn:ss";

// A missing time becomes an empty value, which ParseTime turns back into nullopt, so "never
// happened" survives the trip through the file.
std::string Time(const std::optional<LocalDateTime>& at) {
  return at ? FormatDateTime(*at, kStamp) : std::string();
}

std::optional<LocalDateTime> ParseTime(const std::string& text) {
  LocalDateTime at;
  // Guards the fixed offsets below, which would otherwise reach past the end of a short text. An
  // empty value also leaves here.
  if (text.size() != 19) {
    return std::nullopt;
  }
  // Reads one fixed-width number and accepts it only when from_chars used the full width. In
  // "2024-03-05 10:15:00", part(5, 2) takes "03" and gives 3; had the two characters been "3-",
  // parsing would stop after one and the whole time would be refused.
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

// Never fails: from_chars leaves the value at 0 when the text is empty, does not begin with a
// digit or is too large for 64 bits. A missing key therefore reads as a count of zero.
std::uint64_t ParseCount(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Seconds from `from` to `to`, both local times.
long long SecondsBetween(const LocalDateTime& from, const LocalDateTime& to) {
  // Days since the epoch times 86400 plus the time of day, so month and year ends need no special
  // case. From 23:59:50 to 00:00:05 the next day is 86400 + 5 - 86390 = 15 seconds. The result is
  // negative when `to` is the earlier one.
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
  // Each CR or LF becomes one space, so the length stays the same. Left in, a break would start a
  // new line of the file: an error text "x", LF, "v_vrsti=9" would be read back as a queue count
  // of 9, since it comes after the real one.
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

// Takes the name from RecordQueue's constant, so the check of the lock's holder follows if that
// name changes.
std::filesystem::path QueueLockPath(const std::filesystem::path& programFolder) {
  return programFolder / "vrsta" / RecordQueue::kLockFileName;
}

// Free texts pass through OneLine and optional times through Time, which keeps every item on a
// line of its own. The order of the lines is free, because the parser looks items up by key, but
// each key must match its counterpart in ParseStatusFile exactly.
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
      << "zadnji_zavrnjen=" << Time(s.lastRefused) << "\r\n"
      << "odlozenih_od_zagona=" << s.setAsideSinceStart << "\r\n"
      << "zadnji_odlozen=" << Time(s.lastSetAside) << "\r\n"
      << "odrezanih_bajtov_ob_zagonu=" << s.cutAtStart << "\r\n"
      << "preskocenih_bajtov_ob_zagonu=" << s.skippedBytesAtStart << "\r\n"
      << "preskocenih_zapisov_ob_zagonu=" << s.skippedRecordsAtStart << "\r\n"
      << "shranjujem_od=" << Time(s.attemptSince) << "\r\n"
      << "shranjujem_s=" << s.attemptSeconds << "\r\n";
  return out.str();
}

std::optional<ServiceStatus> ParseStatusFile(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // getline removes only the LF, so the heading is accepted with or without a CR left at its end.
  if (!std::getline(in, line) || (line != kHeading && line != std::string(kHeading) + "\r")) {
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Splits at the first equals sign only, so a value may contain more of them:
    // "zadnja_napaka=code=5" gives the value "code=5". Lines without one are ignored, and the last
    // of two equal keys wins.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  // The one item that must be present and readable, since the age of the status is reckoned from
  // it. Any other missing key yields an empty string from the map and so a zero, an empty text or
  // no time.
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
  // Only the exact text "1", as FormatStatusFile writes it, counts as failing.
  s.storeFailing = values["shranjevanje_ne_uspe"] == "1";
  s.lastError = values["zadnja_napaka"];
  s.lastErrorAt = ParseTime(values["zadnja_napaka_ob"]);
  s.refusedSinceStart = ParseCount(values["zavrnjenih_od_zagona"]);
  s.lastRefused = ParseTime(values["zadnji_zavrnjen"]);
  s.setAsideSinceStart = ParseCount(values["odlozenih_od_zagona"]);
  s.lastSetAside = ParseTime(values["zadnji_odlozen"]);
  s.cutAtStart = ParseCount(values["odrezanih_bajtov_ob_zagonu"]);
  s.skippedBytesAtStart = ParseCount(values["preskocenih_bajtov_ob_zagonu"]);
  s.skippedRecordsAtStart = ParseCount(values["preskocenih_zapisov_ob_zagonu"]);
  s.attemptSince = ParseTime(values["shranjujem_od"]);
  s.attemptSeconds = static_cast<long long>(ParseCount(values["shranjujem_s"]));
  return s;
}

void WriteStatusFile(FileSystem& files, const std::filesystem::path& file,
                     const ServiceStatus& status) {
  WriteFileDurably(files, file, FormatStatusFile(status));
}

// Link and stored count always appear; the other parts are added only when there is something to
// tell. With 120 stored and 3 waiting it gives the link, then "; shranjenih 120; v vrsti 3 od "
// and the oldest record's time.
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
  if (s.setAsideSinceStart > 0) {
    line += "; odloženih " + std::to_string(s.setAsideSinceStart) + " (zadnji " +
            Shown(s.lastSetAside, "?") + ")";
  }
  // Tests the bytes, not the records: damage in which no record was counted is still reported,
  // with 0 records.
  if (s.skippedBytesAtStart > 0) {
    // Records lost to the damage: shown for as long as the run lasts.
    line += "; ob zagonu preskočenih " + std::to_string(s.skippedRecordsAtStart) +
            " zapisov poškodovane vrste (" + std::to_string(s.skippedBytesAtStart) + " bajtov)";
  }
  if (s.cutAtStart > 0) {
    line += "; ob zagonu odrezanih " + std::to_string(s.cutAtStart) + " bajtov vrste";
  }
  // The limit itself counts as slow: 5 seconds are shown, 4 are not.
  if (s.attemptSeconds >= kSlowAttemptSeconds) {
    line += "; shranjevanje traja " + std::to_string(s.attemptSeconds) + " s";
  }
  // The last error appears here only while storing still fails; PrintDetails keeps showing it
  // after storing has recovered.
  if (s.storeFailing) {
    line += "; shranjevanje ne uspe: " + OneLine(s.lastError);
  }
  return line;
}

namespace {

// The status for a person, line by line.
void PrintDetails(const ServiceStatus& s, long long age, std::ostream& out) {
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
  if (s.attemptSeconds >= kSlowAttemptSeconds) {
    out << "Shranjevanje zapisa traja že " << s.attemptSeconds << " s (od "
        << Shown(s.attemptSince, "?") << "): shramba se ne odziva\n";
  }
  if (s.refusedSinceStart > 0) {
    out << "Zavrnjenih zapisov od zagona: " << s.refusedSinceStart << " (zadnji "
        << Shown(s.lastRefused, "?") << "), niso shranjeni\n";
  }
  if (s.setAsideSinceStart > 0) {
    out << "Odloženih zapisov od zagona: " << s.setAsideSinceStart << " (zadnji "
        << Shown(s.lastSetAside, "?") << "), v datotekah nepotrjen_*.txt v mapi vrste\n";
  }
  if (s.skippedBytesAtStart > 0) {
    out << "Ob zagonu preskočenih iz poškodovane vrste: " << s.skippedRecordsAtStart << " zapisov ("
        << s.skippedBytesAtStart
        << " bajtov, v datoteki odrezano_*.bin v mapi vrste), niso shranjeni\n";
  }
  if (s.cutAtStart > 0) {
    out << "Ob zagonu odrezanih iz poškodovane vrste: " << s.cutAtStart
        << " bajtov (v datoteki odrezano_*.bin v mapi vrste)\n";
  }
}

// Why the status file is not the running service's; empty when it is.
std::string NotTheRunningService(FileSystem& files, const std::filesystem::path& programFolder,
                                 const ServiceStatus& s, long long age, int staleSeconds) {
  // The checks run from the strongest evidence to the weakest, and the first that objects supplies
  // the reason: the process has ended, the lock is free, another process holds the lock, the
  // status is too old.
  const std::string process = "Proces " + std::to_string(s.processId);
  if (!ProcessRuns(s.processId)) {
    return process + " ne teče več: stanje je ostalo od prejšnjega zagona.";
  }
  // A live process of that id need not be the service that wrote the file
  // (the id is given again once the service has ended): the running service
  // holds the queue's lock.
  const std::filesystem::path lock = QueueLockPath(programFolder);
  LockHolder holder;
  try {
    holder = files.LockHolderOf(lock);
  } catch (const FileError&) {
    // Cannot be looked at: the other checks decide.
  }
  if (holder.state == LockHolder::State::Free) {
    return process + " ne drži vrste (" + PathText(lock) +
           "), servis ne teče: stanje je ostalo od prejšnjega zagona.";
  }
  // A holder id of 0 cannot be compared with the writer's, so a held lock without a known holder
  // is no objection, and the age decides.
  if (holder.state == LockHolder::State::Held && holder.processId != 0 &&
      holder.processId != s.processId) {
    return "Vrsto drži proces " + std::to_string(holder.processId) +
           ", stanje pa je zapisal proces " + std::to_string(s.processId) +
           ": to ni stanje servisa, ki teče.";
  }
  // Checked in both directions, because a status dated well ahead of the clock is no better proof
  // than an old one. With 15 allowed, ages from -15 to 15 pass and 16 or -16 do not.
  if (age > staleSeconds || age < -staleSeconds) {
    return "Stanje je staro " + std::to_string(age) + " s: servis ne teče ali se ne odziva.";
  }
  return {};
}

}  // namespace

int PrintServiceStatus(FileSystem& files, const std::filesystem::path& programFolder,
                       const Clock& clock, std::ostream& out, int staleSeconds) {
  const std::filesystem::path file = StatusFilePath(programFolder);
  std::optional<ServiceStatus> status;
  try {
    status = ParseStatusFile(ReadWholeFile(files, file));
  } catch (const FileError&) {
    // Missing or unreadable: told below.
  }
  // A file that could not be read and one that did not parse both leave `status` empty and share
  // this answer; without a status there are no details to print.
  if (!status) {
    out << "Ni stanja servisa (" << PathText(file) << "): servis ne teče ali še ni začel.\n";
    return 3;
  }
  const ServiceStatus& s = *status;
  const long long age = SecondsBetween(s.writtenAt, clock.Now());
  const std::string why = NotTheRunningService(files, programFolder, s, age, staleSeconds);
  if (why.empty()) {
    PrintDetails(s, age, out);
    return 0;
  }
  // The verdict first: what follows is not the running service's status.
  out << why << "\n"
      << "Zadnje stanje, ki ga je zapisal proces " << s.processId << ":\n";
  // The full details are still printed, since the last known state helps to find out why the
  // service stopped; the exit status 3 tells a script that it is not current.
  PrintDetails(s, age, out);
  return 3;
}

}  // namespace quorin
