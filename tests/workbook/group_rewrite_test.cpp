// A group's rows through the full rewrite (and the creation) of an .xlsx or
// .ods file, where the rows after the first go into the new file in place
// before it takes the workbook's place: rows the in-place append refuses
// (a text the shared string table must hold, a date style the file lacks)
// go by one more rewrite of the new file, in order, and nothing of it is
// left beside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorin/ods_format.h"
#include "quorin/xlsx_format.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::TestFolder;

std::vector<WorkbookCell> Row(double n, CellType type, std::string text, double serial = 0) {
  std::vector<WorkbookCell> row{{1, CellType::Number, n, {}}};
  row.push_back({2, type, type == CellType::Text ? 0 : serial, std::move(text)});
  return row;
}

// Plain rows around ones the in-place append leaves to the rewrite.
std::vector<std::vector<WorkbookCell>> Group(double from) {
  return {
      Row(from, CellType::Text, "prva"),
      Row(from + 1, CellType::Text, "_x0041_"),  // a look-alike of an escape
      Row(from + 2, CellType::Date, "", 45356),
      Row(from + 3, CellType::Text, "zadnja"),
      Row(from + 4, CellType::Time, "", 0.25),
      Row(from + 5, CellType::Text, "še ena"),
  };
}

// Column A and the texts of column B, as an independent reader sees them.
std::string Read(const TestFolder& folder, const std::string& kind,
                 const std::filesystem::path& file) {
  if (kind == "xlsx") {
    return test::Python(folder,
                        "import sys, openpyxl\n"
                        "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                        "for a, b in ws.iter_rows(min_row=2, max_col=2, values_only=True):\n"
                        "    print(int(a), b if isinstance(b, str) else type(b).__name__)\n",
                        file);
  }
  return test::Python(folder,
                      "import sys\n"
                      "from odf.opendocument import load\n"
                      "from odf.table import Table, TableRow, TableCell\n"
                      "from odf import teletype\n"
                      "t = load(sys.argv[1]).spreadsheet.getElementsByType(Table)[0]\n"
                      "for row in t.getElementsByType(TableRow)[1:]:\n"
                      "    c = row.getElementsByType(TableCell)\n"
                      "    if not c or c[0].getAttribute('value') is None: continue\n"
                      "    b = c[1].getAttribute('valuetype')\n"
                      "    print(int(float(c[0].getAttribute('value'))),\n"
                      "          teletype.extractText(c[1]) if b == 'string' else b)\n",
                      file);
}

TEST(GroupRewriteTest, RowsTheInPlaceAppendRefusesGoInOrderByTheRewrite) {
  struct Case {
    const char* kind;
    std::unique_ptr<WorkbookFormat> format;
    std::string texts;  // of a group from 1, as the reader shows them
  };
  std::vector<Case> cases;
  cases.push_back(
      {"xlsx", MakeXlsxFormat(), "1 prva\n2 _x0041_\n3 datetime\n4 zadnja\n5 time\n6 še ena\n"});
  cases.push_back(
      {"ods", MakeOdsFormat(), "1 prva\n2 _x0041_\n3 date\n4 zadnja\n5 time\n6 še ena\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TestFolder folder;
    const auto created = folder / (std::string("nova.") + c.kind);
    HeaderRow header;
    header.cells = {{1, "n", true, false}, {2, "b", true, false}};
    c.format->Create(test::NativeFiles(), created, header, Group(1));
    EXPECT_EQ(Read(folder, c.kind, created), c.texts);
    // The same group again, through the rewrite of that file.
    const auto appended = folder / (std::string("dodana.") + c.kind);
    EXPECT_EQ(c.format->Append(test::NativeFiles(), created, appended, Group(1)), 6u);
    EXPECT_EQ(Read(folder, c.kind, appended), c.texts + c.texts);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == created.filename().string() || name == appended.filename().string() ||
                  name == "script.py")
          << "left beside: " << name;
    }
  }
}

}  // namespace
}  // namespace quorin
