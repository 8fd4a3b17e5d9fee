// Support for the workbook store tests: a service-like store with its
// record, log and fixed clock, and the independent readers (openpyxl, odfpy,
// Python's csv module, LibreOffice headless) run as commands.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/clock.h"
#include "quorin/output_record.h"
#include "quorin/workbook_store.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin::test {

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kDumper =
    std::string(QUORIN_SOURCE_DIR) + "/tests/support/dump_workbook.py";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

// Lines of the dump of `file` through the independent reader for `kind`.
inline std::vector<std::string> Dump(const std::string& kind, const std::filesystem::path& file) {
  const auto result = RunCommand(kPython + " " + ShellQuote(kDumper) + " " + kind + " " +
                                 ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return Lines(result.output);
}

// Runs a Python script (given as text) with `file` as its argument.
inline std::string Python(const TestFolder& folder, const std::string& script,
                          const std::filesystem::path& file) {
  const auto scriptFile = folder / "script.py";
  WriteWholeFile(scriptFile, script);
  const auto result =
      RunCommand(kPython + " " + ShellQuote(scriptFile.string()) + " " + ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// LibreOffice headless, with a private profile, converting `file` to CSV.
inline std::vector<std::string> LibreOfficeCsv(const TestFolder& folder,
                                               const std::filesystem::path& file) {
  const auto out = folder / "lo-out";
  std::filesystem::create_directories(out);
  const auto result =
      RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                 " --headless --convert-to 'csv:Text - txt - csv (StarCalc):59,34,76,1' --outdir " +
                 ShellQuote(out.string()) + " " + ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  const auto csv = out / (file.stem().string() + ".csv");
  EXPECT_TRUE(std::filesystem::exists(csv)) << result.output;
  return Lines(ReadWholeFile(csv));
}

// Where the npm readers are (scripts/test.d/node_readers.sh installs them):
// QUORIN_NODE_MODULES, else the build folder's; nothing when not installed.
inline std::optional<std::filesystem::path> NodeModules() {
  const char* env = std::getenv("QUORIN_NODE_MODULES");
  const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : QUORIN_NODE_READERS;
  if (std::filesystem::exists(dir / "xlsx" / "package.json") &&
      std::filesystem::exists(dir / "exceljs" / "package.json")) {
    return dir;
  }
  return std::nullopt;
}

// Skips the test when the npm readers are missing, except under CI=true,
// where the test command must have installed them.
#define QUORIN_REQUIRE_NODE_READERS()                                                       \
  do {                                                                                      \
    if (!::quorin::test::NodeModules()) {                                                   \
      const char* ci = std::getenv("CI");                                                   \
      if (ci != nullptr && std::string(ci) == "true") {                                     \
        FAIL() << "npm readers missing: run scripts/test (scripts/test.d/node_readers.sh)"; \
      }                                                                                     \
      GTEST_SKIP() << "npm readers not installed (scripts/test.d/node_readers.sh)";         \
    }                                                                                       \
  } while (false)

// A text as the readers print it (JSON, non-ASCII as it is).
inline std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

struct ReadCell {
  std::string value;  // as JSON
  std::string shown;  // the text the reader shows, as JSON ("null" when none)
};

// The cells of the active sheet of `file` through one independent reader:
// "openpyxl", "odfpy", "xlrd", "csv" (Python), "sheetjs", "exceljs" (npm),
// "libreoffice" (converted to CSV headless, in `folder`) or "gnumeric"
// (ssconvert to CSV, in `folder`).
inline std::map<std::string, ReadCell> ReadCells(const TestFolder& folder,
                                                 const std::string& reader,
                                                 const std::filesystem::path& file) {
  const std::string nodeScript = std::string(QUORIN_SOURCE_DIR) + "/tests/support/read_cells.js";
  const std::string readCells = kPython + " " + ShellQuote(kDumper) + " cells ";
  std::string command;
  if (reader == "sheetjs" || reader == "exceljs") {
    const auto modules = NodeModules();
    if (!modules) {
      ADD_FAILURE() << "npm readers missing";
      return {};
    }
    command = "NODE_PATH=" + ShellQuote(modules->string()) + " node " + ShellQuote(nodeScript) +
              " " + reader + " " + ShellQuote(file.string());
  } else if (reader == "libreoffice") {
    const auto out = folder / ("lo-cells-" + file.stem().string());
    std::filesystem::create_directories(out);
    const auto converted = RunCommand(
        "soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
        " --headless --convert-to 'csv:Text - txt - csv (StarCalc):59,34,76,1' --outdir " +
        ShellQuote(out.string()) + " " + ShellQuote(file.string()));
    EXPECT_EQ(converted.status, 0) << converted.output;
    command = readCells + "csv " + ShellQuote((out / (file.stem().string() + ".csv")).string());
  } else if (reader == "gnumeric") {
    const auto csv = folder / ("gnumeric-" + file.stem().string() + ".csv");
    const auto converted = RunCommand("ssconvert " + ShellQuote(file.string()) + " " +
                                      ShellQuote(csv.string()) + " 2>&1");
    EXPECT_EQ(converted.status, 0) << converted.output;
    command = readCells + "csv-comma " + ShellQuote(csv.string());
  } else {
    command = readCells + reader + " " + ShellQuote(file.string());
  }
  const auto result = RunCommand(command);
  EXPECT_EQ(result.status, 0) << reader << ": " << result.output;
  std::map<std::string, ReadCell> cells;
  for (const auto& line : Lines(result.output)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || line[0] < 'A' || line[0] > 'Z') {
      continue;  // a warning on standard error
    }
    const auto second = line.find('\t', tab + 1);
    ReadCell cell;
    cell.value =
        line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
    cell.shown = second == std::string::npos ? "null" : line.substr(second + 1);
    cells[line.substr(0, tab)] = cell;
  }
  return cells;
}

// The texts of column B (the tags) that the independent reader finds.
inline std::multiset<std::string> Tags(const std::string& reader,
                                       const std::filesystem::path& file) {
  std::multiset<std::string> tags;
  for (const auto& line : Dump(reader, file)) {
    if (reader == "csv") {
      const auto bar = line.find('|');
      if (bar != std::string::npos && line.find(": ") != std::string::npos) {
        tags.insert(line.substr(bar + 1));
      }
      continue;
    }
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find("!B") != std::string::npos &&
        line.find("!B1 ") == std::string::npos && line.compare(space, 3, " s ") == 0) {
      tags.insert(line.substr(space + 3));
    }
  }
  tags.erase("oznaka");  // the header of the delimited text
  return tags;
}

// A service configuration: kinds and names per slot (index 1..10).
struct Fields {
  std::vector<std::pair<std::string, std::string>> slots;  // kind, name for slots 1..n
};

inline Settings MakeSettings(const std::filesystem::path& file, const Fields& fields,
                             bool logOn = true) {
  Settings settings;
  settings.workbookPath = file.string();
  settings.logOn = logOn;
  for (std::size_t i = 0; i < fields.slots.size(); ++i) {
    settings.fieldKind[i + 1] = fields.slots[i].first;
    settings.fieldName[i + 1] = fields.slots[i].second;
    settings.fieldData[i + 1] = "poljubno besedilo";
  }
  return settings;
}

// The field layout most cases use: every kind, names in slots 1, 3 and 5.
inline const Fields kMixed{{{"Datum in ura", "cas"},
                            {"P01Stevilo", ""},
                            {"P02Tekst", "koda"},
                            {"<brez>", ""},
                            {"P03Stevilo", "teza"},
                            {"Datum", ""},
                            {"Ura", ""},
                            {"Poljubno", ""}}};

// A store with its record, log and clock.
struct Service {
  Service(const std::filesystem::path& file, const Fields& fields, bool logOn = true,
          AppendOptions options = {}, FileSystem& files = NativeFiles())
      : settings(MakeSettings(file, fields, logOn)),
        clock(LocalDateTime{2024, 3, 5, 14, 7, 9}),
        store(files, settings, log, clock, options) {
    ConfigureRecord(record, settings);
  }

  // One record: "Datum in ura"/"Datum"/"Ura" from the clock, P01 = number,
  // P02 = text, P03 unfilled (empty valueText), custom text.
  bool Append(const std::string& number, const std::string& text) {
    const LocalDateTime now = clock.Now();
    for (int i = 1; i <= kFieldSlots; ++i) {
      FieldSlot& slot = record.field[i];
      slot.valueText.clear();
      if (slot.kind == "Datum in ura") {
        slot.valueText = FormatDateTime(now, "dd.mm.yyyy hh:nn:ss");
      } else if (slot.kind == "Datum") {
        slot.valueText = FormatDateTime(now, "dd.mm.yyyy");
      } else if (slot.kind == "Ura") {
        slot.valueText = FormatDateTime(now, "hh:nn:ss");
      } else if (slot.kind == "P01Stevilo") {
        slot.valueText = number;
      } else if (slot.kind == "P02Tekst") {
        slot.valueText = text;
      } else if (slot.kind == "Poljubno") {
        slot.valueText = slot.custom;
      }
    }
    return store.StoreRecord(record);
  }

  Settings settings;
  CapturedLog log;
  FixedClock clock;
  OutputRecord record;
  WorkbookStore store;
};

// What the store logs for two records into `file`, the first creating it at
// the Service's start time (05.03.2024 14:07:09), the second appended at
// 31.12.2024 23:59:58.
inline std::vector<std::string> TwoRecordsLog(const std::filesystem::path& file) {
  return {"Datoteka ne obstaja, ustvarjam: " + file.string(),
          "Datum in ura: 05.03.2024 14:07:09",
          "Datum in ura: 05.03.2024 14:07:09",
          "Shranjeno: " + file.string(),
          "Datoteka obstaja, odpiram: " + file.string(),
          "Datum in ura: 31.12.2024 23:59:58",
          "Datum in ura: 31.12.2024 23:59:58",
          "Shranjeno: " + file.string()};
}

}  // namespace quorin::test
