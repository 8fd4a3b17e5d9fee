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
#include "support/in_place_support.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "workbook/odfpy_workbook.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::kOdfpy;
using test::MakeWithOdfpy;
using test::Python;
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
