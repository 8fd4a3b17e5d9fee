// What the end-to-end store outage tests share: the service's settings
// against the scale simulator, the weighings the service read (from its
// log), the once-and-in-order check of what was stored, and --status.
// The simulator sends "<n>.5;kg;A<n>", so every record names its weighing.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/service/service_run.h"

namespace quorin::test {

// Fields of every outage run: the time, the weight, the unit, the mark A<n>;
// the log switch on (the checks read the log).
extern const char* const kOutageFields;

std::string OutageLinkIni(int port);
// The link, a workbook target and the fields.
std::string OutageWorkbookIni(int port, const std::filesystem::path& workbook);

// The weighings the service read, in order, from the "T TCP: " lines of
// its log (every run): the numbers n of the lines "<n>.5;kg;A<n>".
std::vector<int> Received(const std::vector<std::string>& log);

// The time each record got when it was read (the decoder's value list),
// by its mark "A<n>".
std::map<std::string, std::string> TimesLogged(const std::vector<std::string>& log);

// Every received weighing is stored once, in the order received; only the
// weighings in `mayBeMissing` may be missing.
void ExpectEachStoredOnce(const std::vector<int>& received, const std::vector<int>& stored,
                          const std::set<int>& mayBeMissing);

// What `quorinservice --status` prints beside the run.
std::string Status(const ServiceRun& run);
// "V vrsti čaka: N" of --status, -1 without one.
int Waiting(const ServiceRun& run);
// "Shranjenih od zagona: N" of --status, -1 without one.
int StoredSinceStart(const ServiceRun& run);
// Waits until the queue is empty as a status written from now on shows it
// (the service writes it every 2 s). Gives up only when the queue has not
// shrunk for `stall`: a slow machine (or a sanitizer's build) stores more
// slowly, a stuck service not at all.
bool Drained(const ServiceRun& run, std::chrono::seconds stall);

bool Contains(const std::vector<std::string>& log, const std::string& start);

// The rows of a .xlsx (sheet "vaga", by openpyxl), an .ods (its first table,
// by odfpy) or a ;-text workbook (by Python's csv), header first; times (a
// datetime, or the text "dd.mm.yyyy hh:nn:ss") as "yyyy-mm-dd hh:nn:ss".
// Empty when the reader failed (a damaged workbook).
std::vector<std::vector<std::string>> ReadBackRows(const std::filesystem::path& workbook);

// The weighing numbers n of the marks "A<n>" (the fourth field) of every row
// of the workbook after the header, in the order of the rows; a row without
// a readable mark gives -1, so that a comparison with the weighings shows it.
std::vector<int> StoredMarks(const std::filesystem::path& workbook);

}  // namespace quorin::test
