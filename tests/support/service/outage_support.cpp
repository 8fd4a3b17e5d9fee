/*
 * Builds the settings of an outage run and judges its outcome from three sources: the service's
 * log, its --status text and the workbook as Python reads it. The weighing number n ties them
 * together: Received takes it from the log, StoredMarks from the workbook's fourth column, and
 * ExpectEachStoredOnce compares the two lists. Drained polls --status until the queue is empty;
 * before that, weighings still waiting would look lost.
 */
#include "support/service/outage_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace quorin::test {

using namespace std::chrono_literals;

// The order of the fields is relied on elsewhere: TimesLogged expects time, weight, unit, mark in
// the value list, and StoredMarks reads the mark at index 3.
const char* const kOutageFields =
    "[Podatek]\r\ntip01=Datum in ura\r\npolje01=Cas\r\ntip02=P01Stevilo\r\npolje02=Teza\r\n"
    "tip03=P02Tekst\r\npolje03=Enota\r\ntip04=P03Tekst\r\npolje04=Oznaka\r\n"
    "[Nastavitve]\r\nPisiLog=1\r\n";

std::string OutageLinkIni(int port) {
  return "[Povezava]\r\nip=127.0.0.1\r\nport=" + std::to_string(port) + "\r\n";
}

std::string OutageWorkbookIni(int port, const std::filesystem::path& workbook) {
  return OutageLinkIni(port) +
         "[Cilj]\r\ntip=datoteka\r\n[Shranjevanje]\r\ndatoteka=" + workbook.string() + "\r\n" +
         kOutageFields;
}

std::vector<int> Received(const std::vector<std::string>& log) {
  std::vector<int> numbers;
  // The \1 demands the same number in the mark: "12.5;kg;A12" gives 12, while "12.5;kg;A13" is
  // left out.
  static const std::regex line("T TCP: (\\d+)\\.5;kg;A\\1");
  std::smatch match;
  for (const std::string& text : log) {
    if (std::regex_match(text, match, line)) {
      numbers.push_back(std::stoi(match[1]));
    }
  }
  return numbers;
}

std::map<std::string, std::string> TimesLogged(const std::vector<std::string>& log) {
  std::map<std::string, std::string> times;
  static const std::regex line("Vrednosti: '([^']+)',[0-9.]+,'kg','(A\\d+)'");
  std::smatch match;
  for (const std::string& text : log) {
    if (std::regex_match(text, match, line)) {
      // A mark logged more than once keeps its last time.
      times[match[2]] = match[1];
    }
  }
  return times;
}

void ExpectEachStoredOnce(const std::vector<int>& received, const std::vector<int>& stored,
                          const std::set<int>& mayBeMissing) {
  std::set<int> seen;
  for (int n : stored) {
    EXPECT_TRUE(seen.insert(n).second) << "stored twice: " << n;
  }
  // Order is judged by rising numbers, so the weighings must have been sent with rising n. Equal
  // neighbours pass here, as the loop above has reported them.
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end())) << ::testing::PrintToString(stored);
  for (int n : received) {
    if (seen.count(n) == 0) {
      // A number in `mayBeMissing` is allowed to be absent, not required to be.
      EXPECT_TRUE(mayBeMissing.count(n) == 1) << "lost: " << n;
    }
  }
  // This also catches the -1 of a row without a readable mark, since Received yields no negative
  // numbers.
  const std::set<int> got(received.begin(), received.end());
  for (int n : stored) {
    EXPECT_TRUE(got.count(n) == 1) << "stored but never received: " << n;
  }
}

std::string Status(const ServiceRun& run) {
  return RunCommand(ShellQuote(run.Executable().string()) + " --status").output;
}

namespace {

int StatusNumber(const ServiceRun& run, const std::regex& pattern) {
  std::smatch match;
  const std::string status = Status(run);
  // The command's exit status is not looked at: a failed --status simply lacks the line and gives
  // -1, which callers must keep apart from 0.
  return std::regex_search(status, match, pattern) ? std::stoi(match[1]) : -1;
}

}  // namespace

int Waiting(const ServiceRun& run) {
  static const std::regex waiting("V vrsti čaka: (\\d+)");
  return StatusNumber(run, waiting);
}

int StoredSinceStart(const ServiceRun& run) {
  static const std::regex stored("Shranjenih od zagona: (\\d+)");
  return StatusNumber(run, stored);
}

bool Drained(const ServiceRun& run, std::chrono::seconds stall) {
  // Longer than the 2 s between two status writes, so the first number read is not left over from
  // before the call.
  std::this_thread::sleep_for(2500ms);
  int fewest = Waiting(run);
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (fewest != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(200ms);
    const int waiting = Waiting(run);
    // Only a new low moves the deadline: after 40, a 38 extends it, but a following 38 or 39 does
    // not. An unreadable status (-1) is no progress, though the first readable number after one
    // is.
    if (waiting >= 0 && (fewest < 0 || waiting < fewest)) {
      fewest = waiting;
      deadline = std::chrono::steady_clock::now() + stall;
    }
  }
  return true;
}

bool Contains(const std::vector<std::string>& log, const std::string& start) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& text) { return text.starts_with(start); });
}

std::vector<std::vector<std::string>> ReadBackRows(const std::filesystem::path& workbook) {
  // cell() brings the times of all formats to one text: a datetime from openpyxl and the text
  // "05.03.2024 10:20:30" both become "2024-03-05 10:20:30". Reading as utf-8-sig drops a byte
  // order mark, which would otherwise stick to the first header cell.
  return PythonRows(
      "import sys, csv, datetime, re, openpyxl\n"
      "def cell(v):\n"
      "    if v is None:\n"
      "        return ''\n"
      "    if isinstance(v, datetime.datetime):\n"
      "        return v.strftime('%Y-%m-%d %H:%M:%S')\n"
      "    m = re.fullmatch(r'(\\d\\d)\\.(\\d\\d)\\.(\\d{4}) (\\d\\d:\\d\\d:\\d\\d)', str(v))\n"
      "    return f'{m[3]}-{m[2]}-{m[1]} {m[4]}' if m else str(v)\n"
      "if sys.argv[1].endswith('.xlsx'):\n"
      "    rows = openpyxl.load_workbook(sys.argv[1])['vaga'].iter_rows(values_only=True)\n"
      "elif sys.argv[1].endswith('.ods'):\n"
      "    from odf.opendocument import load\n"
      "    from odf import table, teletype\n"
      "    sheet = load(sys.argv[1]).spreadsheet.getElementsByType(table.Table)[0]\n"
      "    rows = [[teletype.extractText(c) for c in r.getElementsByType(table.TableCell)]\n"
      "            for r in sheet.getElementsByType(table.TableRow)]\n"
      "else:\n"
      "    rows = csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig'),"
      " delimiter=';')\n"
      "for row in rows:\n"
      "    print('|'.join(cell(v) for v in row))\n",
      workbook);
}

std::vector<int> StoredMarks(const std::filesystem::path& workbook) {
  const auto rows = ReadBackRows(workbook);
  std::vector<int> stored;
  // Starting at 1 skips the header; when the reader failed there are no rows and the result is
  // empty.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    // The lengths are tested before the indexing, so short rows and empty marks end as -1: "A17"
    // gives 17, "" gives -1.
    const bool marked = rows[r].size() >= 4 && rows[r][3].size() >= 2 && rows[r][3][0] == 'A';
    stored.push_back(marked ? std::stoi(rows[r][3].substr(1)) : -1);
  }
  return stored;
}

}  // namespace quorin::test
