// In-place appends to .ods: files made by us, odfpy and LibreOffice, with
// and without a recorded flush point, edited by LibreOffice and odfpy in
// between, get a hundred appends that write only a few kilobytes each
// (the new row, the end of content.xml after it, the zip's directory) and
// are read back by odfpy, LibreOffice and SheetJS; a crash at any step of
// an append leaves the file as it was before or after it.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "quorin/ods_format.h"
#include "support/fault_file_system.h"
#include "support/in_place_support.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::Python;
using test::ReadWholeFile;
using test::RunCommand;
using test::ShellQuote;
using test::TestFolder;

// A weighing: its number in A, its tag in B, and every tenth one a date
// and time in C (so that a file without our date styles gets them in a
// full rewrite, and appends in place before and after that).
class Weighing final : public AppendEvents {
 public:
  explicit Weighing(int n) : n_(n) {}
  std::vector<WorkbookCell> Cells() override {
    std::vector<WorkbookCell> cells{WorkbookCell{1, CellType::Number, static_cast<double>(n_), {}},
                                    WorkbookCell{2, CellType::Text, 0, "t" + std::to_string(n_)}};
    if (n_ % 10 == 0) {
      cells.push_back(WorkbookCell{3, CellType::DateTime, 45356.5, {}});
    }
    return cells;
  }

 private:
  int n_;
};

// One append; the bytes it wrote in place (0: it was a full rewrite).
std::uint64_t Append(const std::filesystem::path& file, int n) {
  Weighing events(n);
  return test::AppendCountingSteps(file, *MakeOdsFormat(), events);
}

// The active table "meritve" first (odfpy's reader and LibreOffice's CSV
// export read the first one): header, rows x1..x3, a run of two empty rows,
// then a run with a fill down to the last row of the sheet (formatting of
// whole columns as spreadsheet programs store it: not rows anybody wrote);
// a later table "prvi"; a database range over the data, which grows with it.
const char* kOdfpy = R"PY(
import sys
from odf.opendocument import OpenDocumentSpreadsheet
from odf.style import Style, TableCellProperties
from odf.table import Table, TableRow, TableCell, TableColumn, DatabaseRanges, DatabaseRange
from odf.text import P
doc = OpenDocumentSpreadsheet()
fill = Style(name="rumena", family="table-cell")
fill.addElement(TableCellProperties(backgroundcolor="#ffff00"))
doc.automaticstyles.addElement(fill)
def row(values):
    r = TableRow()
    for v in values:
        if isinstance(v, str):
            c = TableCell(valuetype="string")
            c.addElement(P(text=v))
        else:
            c = TableCell(valuetype="float", value=v)
            c.addElement(P(text=str(v)))
        r.addElement(c)
    return r
data = Table(name="meritve")
data.addElement(TableColumn(numbercolumnsrepeated=3))
data.addElement(row(["n", "oznaka", "cas"]))
for n in range(1, 4):
    data.addElement(row([n, "x%d" % n]))
empty = TableRow(numberrowsrepeated=2)
empty.addElement(TableCell())
data.addElement(empty)
formatted = TableRow(numberrowsrepeated=1048576 - 6)
formatted.addElement(TableCell(stylename="rumena"))
data.addElement(formatted)
doc.spreadsheet.addElement(data)
other = Table(name="prvi")
other.addElement(row(["ostalo"]))
doc.spreadsheet.addElement(other)
ranges = DatabaseRanges()
ranges.addElement(DatabaseRange(name="podatki", targetrangeaddress="meritve.A1:meritve.C4"))
doc.spreadsheet.addElement(ranges)
)PY";

void MakeWithOdfpy(const TestFolder& folder, const std::filesystem::path& file) {
  Python(folder, std::string(kOdfpy) + "doc.save(sys.argv[1])\n", file);
}

// LibreOffice loads `file` and saves it as .ods in its place.
void SaveWithLibreOffice(const TestFolder& folder, const std::filesystem::path& file) {
  const auto out = folder / "lo";
  std::filesystem::create_directories(out);
  const auto result =
      RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                 " --headless --convert-to ods --outdir " + ShellQuote(out.string()) + " " +
                 ShellQuote(file.string()));
  ASSERT_EQ(result.status, 0) << result.output;
  std::filesystem::rename(out / (file.stem().string() + ".ods"), file);
}

// LibreOffice's copy of odfpy's file: it turns the fill into a default of
// column A and writes the two empty rows with a cell style of their own,
// which makes them formatted rows, so our rows begin below them (and the
// database range, which no longer ends at the last row, stays as it is).
void MakeWithLibreOffice(const TestFolder& folder, const std::filesystem::path& file) {
  MakeWithOdfpy(folder, file);
  SaveWithLibreOffice(folder, file);
}

void SaveWithOdfpy(const TestFolder& folder, const std::filesystem::path& file) {
  Python(folder,
         "import sys\nfrom odf.opendocument import load\nload(sys.argv[1]).save(sys.argv[1])\n",
         file);
}

struct Maker {
  const char* name;
  std::function<void(const TestFolder&, const std::filesystem::path&)> make;  // null: a new file
  int firstRow;                                                               // of our rows
  // The database range over rows 1..4 grows with the rows when the last
  // occupied row is its last (not so below LibreOffice's formatted rows).
  bool rangeGrows;
};

class OdsInPlace : public ::testing::TestWithParam<Maker> {};

// Rows firstRow.. hold n = 1..count in every reader, each tenth with its
// date; the later table, the grown database range, the package's order
// (mimetype first and stored) are all still right.
void ExpectFile(const TestFolder& folder, const std::filesystem::path& file, const Maker& maker,
                int count) {
  const int firstRow = maker.firstRow;
  std::vector<std::string> readers = {"odfpy", "libreoffice"};
  if (test::NodeModules()) {
    readers.push_back("sheetjs");
  }
  const int lastRow = firstRow + count - 1;
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader);
    const auto cells = test::ReadCells(folder, reader, file);
    for (int n = 1; n <= count; ++n) {
      const std::string row = std::to_string(firstRow + n - 1);
      const auto tag = cells.find("B" + row);
      ASSERT_NE(tag, cells.end()) << "row " << row;
      ASSERT_EQ(tag->second.value, test::JsonText("t" + std::to_string(n))) << "row " << row;
      EXPECT_EQ(cells.count("C" + row), n % 10 == 0 ? 1u : 0u) << "row " << row;
    }
    EXPECT_EQ(cells.count("B" + std::to_string(lastRow + 1)), 0u);
  }
  const std::string package =
      Python(folder,
             "import sys, zipfile, re\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "first = z.infolist()[0]\n"
             "print(first.filename, first.compress_type)\n"
             "c = z.read('content.xml').decode()\n"
             "print(' '.join(re.findall(r'target-range-address=\"([^\"]*)\"', c)))\n",
             file);
  EXPECT_TRUE(package.starts_with("mimetype 0\n")) << package;
  if (maker.make) {
    const int rangeEnd = maker.rangeGrows ? lastRow : 4;
    EXPECT_NE(package.find("meritve.A1:meritve.C" + std::to_string(rangeEnd) + "\n"),
              std::string::npos)
        << package;
    EXPECT_TRUE(test::Has(test::Dump("ods", file), "prvi!A1 s ostalo"));
  }
}

TEST_P(OdsInPlace, HundredAppendsWriteKilobytesAndReadBackEverywhere) {
  const Maker& maker = GetParam();
  TestFolder folder;
  const auto file = folder / "tehtanja.ods";
  if (maker.make) {
    maker.make(folder, file);
  }
  // The first append to a file made elsewhere is the full rewrite that puts
  // content.xml last with a flush point; a new file is made so at once.
  EXPECT_EQ(Append(file, 1), 0u);
  constexpr int kAppends = 100;
  std::uint64_t most = 0;
  for (int n = 2; n <= kAppends; ++n) {
    SCOPED_TRACE("append " + std::to_string(n));
    bool rewrite = false;
    if (n == 40) {
      // Another program loads and saves the file: the flush point is gone,
      // so the next append is a full rewrite again.
      SaveWithLibreOffice(folder, file);
      rewrite = true;
    } else if (n == 75) {
      SaveWithOdfpy(folder, file);
      rewrite = true;
    } else if (n == 10 && maker.make) {
      rewrite = true;  // the first date: the full rewrite adds its styles
    }
    const std::uint64_t written = Append(file, n);
    if (rewrite) {
      EXPECT_EQ(written, 0u) << "an in-place append where the full rewrite was due";
      continue;
    }
    ASSERT_GT(written, 0u) << "a full rewrite";
    most = std::max(most, written);
  }
  EXPECT_LT(most, 64u * 1024) << "bytes written by the largest in-place append";
  ExpectFile(folder, file, maker, kAppends);
  EXPECT_FALSE(std::filesystem::exists(JournalPathOf(file)));
}

INSTANTIATE_TEST_SUITE_P(Makers, OdsInPlace,
                         ::testing::Values(Maker{"quorin", nullptr, 2, false},
                                           Maker{"odfpy", MakeWithOdfpy, 5, true},
                                           Maker{"libreoffice", MakeWithLibreOffice, 7, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A crash at steps all through an in-place append (the journal, the new
// bytes, the directory, the flush, the removal), on a file whose tail the
// append edits (a run of rows split, a range grown): after the rollback the
// file is the one before, byte for byte, or the one after, and the next
// append goes on from there.
TEST(OdsInPlaceCrash, CrashAtAnyStepLeavesTheFileBeforeOrAfter) {
  TestFolder folder;
  const auto file = folder / "crash.ods";
  MakeWithOdfpy(folder, file);
  ASSERT_EQ(Append(file, 1), 0u);
  ASSERT_GT(Append(file, 2), 0u);
  const std::string before = ReadWholeFile(file);
  const std::uint64_t steps = Append(file, 3);
  const std::string after = ReadWholeFile(file);
  ASSERT_GT(steps, 200u);
  const auto format = MakeOdsFormat();
  int kept = 0, rolled = 0;
  for (std::uint64_t limit = 0; limit < steps; limit += limit < 64 || limit + 64 > steps ? 1 : 7) {
    SCOPED_TRACE("crash at step " + std::to_string(limit));
    test::WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(limit);
    AppendOptions options;
    options.attempts = 1;
    Weighing events(3);
    ASSERT_NE(AppendRow(dying, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file) == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
    kept += now == after;
  }
  EXPECT_GT(rolled, 0);
  EXPECT_GT(kept, 0);
  const bool withThree = ReadWholeFile(file) == after;
  ASSERT_GT(Append(file, 4), 0u);
  const auto cells = test::ReadCells(folder, "odfpy", file);
  EXPECT_EQ(cells.at("B6").value, test::JsonText("t2"));
  EXPECT_EQ(cells.at(withThree ? "B8" : "B7").value, test::JsonText("t4"));
  EXPECT_EQ(cells.count(withThree ? "B9" : "B8"), 0u);
}

// A program killed by a signal stops between two of its calls that change
// files. At each such moment of an in-place append, the file as it is then,
// before any program of ours has settled the journal, is read by other
// programs: every part passes its CRC, and every reader sees all the rows
// it had, the new one at most. After the rollback it is the file before or
// after, byte for byte.
TEST(OdsInPlaceCrash, KilledBetweenTwoCallsLeavesAFileEveryReaderOpens) {
  TestFolder folder;
  const auto file = folder / "ubit.ods";
  MakeWithOdfpy(folder, file);
  ASSERT_EQ(Append(file, 1), 0u);
  ASSERT_GT(Append(file, 2), 0u);
  const std::string before = ReadWholeFile(file);
  const auto format = MakeOdsFormat();
  std::vector<std::uint64_t> starts;
  {
    FaultFileSystem counting;
    AppendOptions options;
    Weighing events(3);
    ASSERT_EQ(AppendRow(counting, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    starts = counting.Starts();
  }
  const std::string after = ReadWholeFile(file);
  // The journal's creation, write and flush, the folder's flush, the new
  // bytes, the truncation, the flush and the removal.
  ASSERT_GE(starts.size(), 7u);
  std::vector<std::string> readers = {"odfpy", "libreoffice"};
  if (test::NodeModules()) {
    readers.push_back("sheetjs");
  }
  int rolled = 0;
  for (const std::uint64_t start : starts) {
    SCOPED_TRACE("killed at step " + std::to_string(start));
    test::WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(start);
    AppendOptions options;
    options.attempts = 1;
    Weighing events(3);
    ASSERT_NE(AppendRow(dying, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    EXPECT_EQ(Python(folder, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())\n",
                     file),
              "None\n");
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader);
      const auto cells = test::ReadCells(folder, reader, file);
      EXPECT_EQ(cells.count("B5") ? cells.at("B5").value : "", test::JsonText("t1"));
      EXPECT_EQ(cells.count("B6") ? cells.at("B6").value : "", test::JsonText("t2"));
      EXPECT_TRUE(cells.count("B7") == 0 || cells.at("B7").value == test::JsonText("t3"));
      EXPECT_EQ(cells.count("B8"), 0u);
    }
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file) == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
  }
  EXPECT_GT(rolled, 0);
}

// The active table is the one settings.xml names, here the middle one of
// three: the rows go there, the table before it and the one after it (in
// the part that every append deflates again) stay as they were.
TEST(OdsInPlaceFile, ALaterActiveTableGetsTheRowsAndTheTablesAroundItStay) {
  TestFolder folder;
  const auto file = folder / "aktivna.ods";
  Python(folder,
         std::string(kOdfpy) +
             "from odf.config import ConfigItemSet, ConfigItemMapIndexed, ConfigItemMapEntry,"
             " ConfigItem\n"
             "last = Table(name=\"tretji\")\n"
             "last.addElement(row([\"zadnji\", 7]))\n"
             "doc.spreadsheet.insertBefore(last, ranges)\n"
             "views = ConfigItemSet(name=\"ooo:view-settings\")\n"
             "indexed = ConfigItemMapIndexed(name=\"Views\")\n"
             "entry = ConfigItemMapEntry()\n"
             "item = ConfigItem(name=\"ActiveTable\", type=\"string\")\n"
             "item.addText(\"prvi\")\n"
             "entry.addElement(item)\n"
             "indexed.addElement(entry)\n"
             "views.addElement(indexed)\n"
             "doc.settings.addElement(views)\n"
             "doc.save(sys.argv[1])\n",
         file);
  const auto before = test::Dump("ods", file);
  EXPECT_EQ(Append(file, 1), 0u);
  for (int n = 2; n <= 20; ++n) {
    if (n == 10) {
      EXPECT_EQ(Append(file, n), 0u) << "the first date: the full rewrite adds its styles";
      continue;
    }
    ASSERT_GT(Append(file, n), 0u) << "append " << n << " was a full rewrite";
  }
  const auto after = test::Dump("ods", file);
  for (int n = 1; n <= 20; ++n) {
    EXPECT_TRUE(test::Has(after, "prvi!B" + std::to_string(n + 1) + " s t" + std::to_string(n)))
        << n << "\n"
        << test::Joined(after);
  }
  for (const auto& line : before) {
    if (line.starts_with("meritve!") || line.starts_with("tretji!")) {
      EXPECT_TRUE(test::Has(after, line)) << line;
    }
  }
  EXPECT_TRUE(test::Has(after, "tretji!A1 s zadnji"));
}

// content.xml rewritten by another program that keeps the zip's directory
// entries as they were (our record of the flush point among them) but
// changes the part: every check against the data fails, and the append is
// the full rewrite, which reads the file as it is now.
TEST(OdsInPlaceFile, APartChangedBehindTheRecordGetsTheFullRewrite) {
  TestFolder folder;
  const auto file = folder / "tuje.ods";
  ASSERT_EQ(Append(file, 1), 0u);
  ASSERT_GT(Append(file, 2), 0u);
  // The same entry, the same extra field, another content (a row more,
  // typed in by hand), deflated anew.
  Python(folder,
         "import sys, zipfile\n"
         "src = zipfile.ZipFile(sys.argv[1])\n"
         "items = [(i, src.read(i.filename)) for i in src.infolist()]\n"
         "src.close()\n"
         "out = zipfile.ZipFile(sys.argv[1], 'w')\n"
         "for info, data in items:\n"
         "    if info.filename == 'content.xml':\n"
         "        row = b'<table:table-row><table:table-cell/><table:table-cell"
         " office:value-type=\"string\"><text:p>rocno</text:p></table:table-cell>"
         "</table:table-row>'\n"
         "        data = data.replace(b'</table:table>', row + b'</table:table>', 1)\n"
         "    out.writestr(info, data)\n"
         "out.close()\n",
         file);
  ASSERT_EQ(Append(file, 3), 0u);
  ASSERT_GT(Append(file, 4), 0u);
  const auto cells = test::ReadCells(folder, "odfpy", file);
  EXPECT_EQ(cells.at("B4").value, test::JsonText("rocno"));
  EXPECT_EQ(cells.at("B5").value, test::JsonText("t3"));
  EXPECT_EQ(cells.at("B6").value, test::JsonText("t4"));
}

}  // namespace
}  // namespace quorin
