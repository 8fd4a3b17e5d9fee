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
#include "quorin/workbook_store.h"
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
  EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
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

// content.xml as LibreOffice 7.4 writes a sheet whose column A was filled
// down to the last row when most of the column holds data: the column's
// default stays "Default" and the rows below the data carry the fill cell by
// cell, as a run to row 1,048,575 and the last row on its own. `rows` data
// rows follow the header; `own` more rows in between carry another fill of
// their own (formatting a person put there, which new rows go below).
const char* kLibreOfficePadding = R"PY(
import sys, zipfile
path, rows, own = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
      ' xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"'
      ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"'
      ' xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"'
      ' xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"'
      ' xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"')
parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content ' + ns +
         ' office:version="1.3"><office:automatic-styles>'
         '<style:style style:name="co1" style:family="table-column"><style:table-column-properties'
         ' fo:break-before="auto" style:column-width="0.889in"/></style:style>'
         '<style:style style:name="ro1" style:family="table-row"><style:table-row-properties'
         ' style:row-height="0.178in" fo:break-before="auto" style:use-optimal-row-height="true"/>'
         '</style:style><style:style style:name="ta1" style:family="table"'
         ' style:master-page-name="Default"><style:table-properties table:display="true"'
         ' style:writing-mode="lr-tb"/></style:style>'
         '<style:style style:name="ce2" style:family="table-cell" style:parent-style-name="Default">'
         '<style:table-cell-properties fo:background-color="#ffff00"/></style:style>'
         '<style:style style:name="ce3" style:family="table-cell" style:parent-style-name="Default">'
         '<style:table-cell-properties fo:background-color="#00ff00"/></style:style>'
         '</office:automatic-styles><office:body><office:spreadsheet>'
         '<table:table table:name="meritve" table:style-name="ta1"><table:table-column'
         ' table:style-name="co1" table:number-columns-repeated="2"'
         ' table:default-cell-style-name="Default"/>'
         '<table:table-row table:style-name="ro1"><table:table-cell office:value-type="string"'
         ' calcext:value-type="string"><text:p>n</text:p></table:table-cell><table:table-cell/>'
         '</table:table-row>']
row = ('<table:table-row table:style-name="ro1"><table:table-cell office:value-type="float"'
       ' office:value="%d" calcext:value-type="float"><text:p>%d</text:p></table:table-cell>'
       '<table:table-cell office:value-type="string" calcext:value-type="string"><text:p>x%d'
       '</text:p></table:table-cell></table:table-row>')
parts.append(''.join(row % (n, n, n) for n in range(1, rows + 1)))
if own:
    parts.append('<table:table-row table:style-name="ro1" table:number-rows-repeated="%d">'
                 '<table:table-cell table:style-name="ce3"/><table:table-cell/></table:table-row>'
                 % own)
fill = '<table:table-cell table:style-name="ce2"/><table:table-cell/></table:table-row>'
parts.append('<table:table-row table:style-name="ro1" table:number-rows-repeated="%d">'
             % (1048575 - 1 - rows - own) + fill)
parts.append('<table:table-row table:style-name="ro1">' + fill)
parts.append('</table:table><table:named-expressions/></office:spreadsheet></office:body>'
             '</office:document-content>')
manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n<manifest:manifest xmlns:manifest='
            '"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
            '<manifest:file-entry manifest:full-path="/" manifest:version="1.3" manifest:media-type='
            '"application/vnd.oasis.opendocument.spreadsheet"/><manifest:file-entry'
            ' manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
            '</manifest:manifest>')
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('mimetype', 'application/vnd.oasis.opendocument.spreadsheet',
               compress_type=zipfile.ZIP_STORED)
    z.writestr('content.xml', ''.join(parts), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('META-INF/manifest.xml', manifest, compress_type=zipfile.ZIP_DEFLATED)
)PY";

// The rows of column B from `first` on and the table's row count, read
// with Python's own zip and XML readers (odfpy and LibreOffice take minutes
// over a million rows).
const char* kColumnBFrom = R"PY(
import sys, zipfile, xml.etree.ElementTree as ET
T = '{urn:oasis:names:tc:opendocument:xmlns:table:1.0}'
first = int(sys.argv[2])
row, out = 0, []
with zipfile.ZipFile(sys.argv[1]).open('content.xml') as part:
    for event, element in ET.iterparse(part, events=('end',)):
        if element.tag == T + 'table-row':
            repeat = int(element.get(T + 'number-rows-repeated', '1'))
            if row + 1 >= first:
                cells = element.findall(T + 'table-cell')
                text = ''.join(cells[1].itertext()) if len(cells) > 1 else ''
                out.append('%d:%s%s' % (row + 1, text, '' if repeat == 1 else ' x%d' % repeat))
            row += repeat
            element.clear()
print(' '.join(out))
print(row)
)PY";

// `script` run on `file` with more arguments after it.
std::string PythonWith(const TestFolder& folder, const std::string& script,
                       const std::filesystem::path& file, const std::vector<std::string>& args) {
  std::string head = "import sys\nsys.argv[2:] = [";
  for (const auto& arg : args) {
    head += "'" + arg + "', ";
  }
  return Python(folder, head + "]\n" + script, file);
}

struct PaddingCase {
  const char* name;
  int rows;  // data rows below the header
  int own;   // rows with a fill of their own below them
  int firstRow;
};

class OdsPadding : public ::testing::TestWithParam<PaddingCase> {};

// The padding under a column's formatting is no row anybody wrote, at any
// size: the records go right below the data (or below rows a person
// formatted), every later append is in place, and the sheet keeps its
// 1,048,576 rows with the padding split around the new rows.
TEST_P(OdsPadding, NewRowsGoBelowTheDataNotToTheLastRow) {
  const PaddingCase& c = GetParam();
  TestFolder folder;
  const auto file = folder / "polnjeno.ods";
  PythonWith(folder, kLibreOfficePadding, file, {std::to_string(c.rows), std::to_string(c.own)});
  constexpr int kAppends = 3;
  EXPECT_EQ(Append(file, 1), 0u);
  for (int n = 2; n <= kAppends; ++n) {
    EXPECT_GT(Append(file, n), 0u) << "append " << n << " was a full rewrite";
  }
  // From the last data row, or the formatted run, on.
  const int from = c.firstRow - std::max(c.own, 1);
  const auto lines = test::Lines(PythonWith(folder, kColumnBFrom, file, {std::to_string(from)}));
  ASSERT_EQ(lines.size(), 2u);
  std::string expected = std::to_string(from) + ":" +
                         (c.own > 0 ? " x" + std::to_string(c.own) : "x" + std::to_string(c.rows));
  for (int n = 1; n <= kAppends; ++n) {
    expected += " " + std::to_string(c.firstRow + n - 1) + ":t" + std::to_string(n);
  }
  const int padding = 1048575 - (c.firstRow + kAppends - 1);
  expected +=
      " " + std::to_string(c.firstRow + kAppends) + ": x" + std::to_string(padding) + " 1048576:";
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1], "1048576");
  if (c.rows < 1000) {
    const auto cells = test::ReadCells(folder, "libreoffice", file);
    for (int n = 1; n <= kAppends; ++n) {
      const auto tag = cells.find("B" + std::to_string(c.firstRow + n - 1));
      ASSERT_NE(tag, cells.end()) << n;
      EXPECT_EQ(tag->second.value, test::JsonText("t" + std::to_string(n)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, OdsPadding,
                         ::testing::Values(PaddingCase{"few_rows", 3, 0, 5},
                                           PaddingCase{"own_fill_above", 3, 2, 7},
                                           PaddingCase{"million_rows", 1000000, 0, 1000002}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
