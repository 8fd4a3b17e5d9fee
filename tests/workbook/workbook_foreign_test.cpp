// Workbooks the store did not write: made by openpyxl and by LibreOffice,
// damaged or hostile files, full sheets. The store must put the row in the
// active sheet below its last row, carry everything else over, and refuse
// what it cannot read without touching the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "quorin/file_system.h"
#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::Dump;
using test::Fields;
using test::Has;
using test::Joined;
using test::kMixed;
using test::Python;
using test::ReadWholeFile;
using test::RunCommand;
using test::Service;
using test::ShellQuote;
using test::TestFolder;
using test::WriteWholeFile;

// Two sheets, the second active, with rows, styles, a defined name, shared
// strings and a cell in row 5 that holds only a fill.
const char* kOpenpyxlWorkbook = R"PY(
import sys, datetime, openpyxl
from openpyxl.styles import Font, PatternFill
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
first = wb.active
first.title = "prvi"
first["A1"] = "ostalo"
first["B2"] = 3.5
second = wb.create_sheet("meritve")
second.append(["datum", "teza"])
second.append([datetime.datetime(2023, 1, 2, 3, 4, 5), 10.5])
second["A1"].font = Font(bold=True)
second["C5"].fill = PatternFill("solid", fgColor="FFFF00")
wb.active = 1
wb.defined_names.append(DefinedName("obmocje", attr_text="meritve!$A$1:$B$2"))
wb.save(sys.argv[1])
)PY";

// The same, with the active sheet empty.
const char* kOpenpyxlEmptyActive = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active.title = "prvi"
wb.active["A1"] = "ostalo"
wb.create_sheet("prazen")
wb.active = 1
wb.save(sys.argv[1])
)PY";

// Lines "name crc size" of every zip entry, to tell which parts changed.
const char* kZipEntries = R"PY(
import sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    print(info.filename, info.CRC, info.compress_size, info.compress_type)
)PY";

// Returns the names of the entries in `b` whose line from kZipEntries has no equal in `a`, sorted.
// A line holds name, CRC, compressed size and method, so an entry with the same content but
// deflated again to another size counts as changed too. An empty result therefore means that the
// entries were carried over as they were stored, not merely that they unpack to the same bytes.
std::vector<std::string> ChangedEntries(const TestFolder& folder, const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
  const auto before = test::Lines(Python(folder, kZipEntries, a));
  const auto after = test::Lines(Python(folder, kZipEntries, b));
  std::vector<std::string> changed;
  for (const auto& line : after) {
    if (!Has(before, line)) {
      // The name is cut at the first space, where the CRC begins. This relies on entry names
      // without spaces, as in the packages used here: "xl/styles.xml 123 456 8" gives
      // "xl/styles.xml".
      changed.push_back(line.substr(0, line.find(' ')));
    }
  }
  // The loop walks the entries of `b`, so an entry that the append dropped would not show in
  // `changed`. Comparing the counts catches that, and the check reports a failure without stopping
  // the caller.
  EXPECT_EQ(before.size(), after.size()) << "entries added or lost";
  std::sort(changed.begin(), changed.end());  // the rewrite may move the sheet last
  return changed;
}

// Converts `file` to the format `to` with headless LibreOffice and returns the path of the result.
// The output keeps the stem of the input: izvor.xlsx converted to "ods" becomes lo-ods/izvor.ods.
// A failed conversion is recorded as a test failure, but the path is returned all the same, so
// later steps then fail on a missing file.
std::filesystem::path LibreOfficeConvert(const TestFolder& folder,
                                         const std::filesystem::path& file, const std::string& to) {
  // The separate folder for the target format matters when an .xlsx is converted to .xlsx: written
  // beside the source, the result would have the source's own name.
  const auto out = folder / ("lo-" + to);
  std::filesystem::create_directories(out);
  // The profile lives in the test folder, so the conversion neither reads the settings of the user
  // who runs the tests nor collides with a LibreOffice that holds that user's profile.
  const auto result =
      RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                 " --headless --convert-to " + to + " --outdir " + ShellQuote(out.string()) + " " +
                 ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return out / (file.stem().string() + "." + to);
}

// Converted headless, LibreOffice writes no view settings; this marks the
// table `name` active in settings.xml the way its windows do.
void MarkActiveTable(const TestFolder& folder, const std::filesystem::path& ods,
                     const std::string& name) {
  // The entries are read into memory before the same path is opened for writing, because mode 'w'
  // empties the file. The views go in right after the start tag of the view settings; if
  // settings.xml lacks that mark, replace() leaves it as it is and no error is raised. `name` is
  // pasted unescaped into a Python literal and into XML, so it must be free of quotes and markup.
  Python(folder,
         "import sys, zipfile\n"
         "src = zipfile.ZipFile(sys.argv[1])\n"
         "items = [(i, src.read(i.filename)) for i in src.infolist()]\n"
         "src.close()\n"
         "views = ('<config:config-item-map-indexed "
         "config:name=\"Views\"><config:config-item-map-entry>'\n"
         "  '<config:config-item config:name=\"ViewId\" "
         "config:type=\"string\">view1</config:config-item>'\n"
         "  '<config:config-item config:name=\"ActiveTable\" config:type=\"string\">" +
             name +
             "</config:config-item>'\n"
             "  '</config:config-item-map-entry></config:config-item-map-indexed>')\n"
             "out = zipfile.ZipFile(sys.argv[1], 'w')\n"
             "for info, data in items:\n"
             "    if info.filename == 'settings.xml':\n"
             "        mark = b'config:name=\"ooo:view-settings\">'\n"
             "        data = data.replace(mark, mark + views.encode(), 1)\n"
             "    out.writestr(info, data)\n"
             "out.close()\n",
         ods);
}

TEST(ForeignWorkbookTest, OpenpyxlWorkbookGetsTheRowInItsActiveSheet) {
  TestFolder folder;
  const auto file = folder / "tuj.xlsx";
  Python(folder, kOpenpyxlWorkbook, file);
  // This copy is the state before the append. ChangedEntries needs both packages on disk at once,
  // and the store changes `file` itself.
  std::filesystem::copy_file(file, folder / "original.xlsx");
  const auto before = Dump("xlsx", file);

  Service service(file, kMixed);
  // The number is given with leading zeros and a decimal comma; it must arrive in B6 as the number
  // 12.5 and not as text.
  ASSERT_TRUE(service.Append("0012,50", "A17"));
  EXPECT_EQ(service.log.Texts().front(), "Datoteka obstaja, odpiram: " + file.string());
  const auto lines = Dump("xlsx", file);
  const std::string all = Joined(lines);
  EXPECT_TRUE(Has(lines, "active: meritve")) << all;
  // C5 holds only a fill, and that counts: the row goes to 6.
  EXPECT_TRUE(Has(lines, "meritve!A6 d 2024-03-05T14:07:09 fmt=dd\\.mm\\.yyyy hh:mm:ss")) << all;
  EXPECT_TRUE(Has(lines, "meritve!B6 n 12.5")) << all;
  EXPECT_TRUE(Has(lines, "meritve!C6 s A17")) << all;
  EXPECT_TRUE(Has(lines, "meritve!G6 d 14:07:09 fmt=hh:mm:ss")) << all;
  // Everything that was there is still there, the same.
  for (const auto& line : before) {
    EXPECT_TRUE(Has(lines, line)) << line;
  }
  // With the old lines all found above, seven more lines mean that the row added its seven cells,
  // A6 to G6, and nothing else: no header repeated further down and no filler cells in between.
  EXPECT_EQ(lines.size(), before.size() + 7) << all;
  // openpyxl asks for a full calculation on load already: workbook.xml stays.
  EXPECT_EQ(ChangedEntries(folder, folder / "original.xlsx", file),
            (std::vector<std::string>{"xl/styles.xml", "xl/worksheets/sheet2.xml"}));
  // The defined name covers rows 1 to 2, while the last occupied row of the sheet is 5. It does
  // not end at the data's last row, so it must keep its address instead of growing.
  EXPECT_NE(Python(folder,
                   "import sys, "
                   "openpyxl\nprint(openpyxl.load_workbook(sys.argv[1]).defined_names['obmocje']."
                   "attr_text)\n",
                   file)
                .find("meritve!$A$1:$B$2"),
            std::string::npos);

  // The date styles are there now: the next append changes only the sheet.
  std::filesystem::copy_file(file, folder / "second.xlsx");
  ASSERT_TRUE(service.Append("1", "A18"));
  // The date styles were added to xl/styles.xml by the first append. If the second one did not
  // find them again, styles.xml would show up here, and the file would collect a new set of styles
  // with every record.
  EXPECT_EQ(ChangedEntries(folder, folder / "second.xlsx", file),
            (std::vector<std::string>{"xl/worksheets/sheet2.xml"}));
  EXPECT_TRUE(Has(Dump("xlsx", file), "meritve!C7 s A18"));
}

TEST(ForeignWorkbookTest, EmptyActiveSheetGetsItsFirstRecordInRowTwo) {
  // The sheet exists but holds nothing, which differs from a workbook that the store creates. Row
  // 1 is left free and the record goes to row 2, without a header being written into someone
  // else's sheet.
  TestFolder folder;
  const auto xlsx = folder / "prazen.xlsx";
  Python(folder, kOpenpyxlEmptyActive, xlsx);
  const auto ods = LibreOfficeConvert(folder, xlsx, "ods");
  // The conversion leaves no view settings in the .ods, so without this mark nothing in the
  // package would name "prazen" as the active table, and the check on prazen!A2 would lose its
  // basis.
  MarkActiveTable(folder, ods, "prazen");
  for (const auto& [file, reader] : {std::pair{xlsx, "xlsx"}, std::pair{ods, "ods"}}) {
    Service service(file, Fields{{{"P01Stevilo", "teza"}}});
    ASSERT_TRUE(service.Append("7", "")) << file;
    const auto lines = Dump(reader, file);
    EXPECT_TRUE(Has(lines, "prazen!A2 n 7.0")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "prvi!A1 s ostalo")) << Joined(lines);
    // Finding A2 alone would not show that row 1 stayed empty. The prefix also matches A10 and
    // beyond, which does no harm here, as the sheet gets a single record in row 2.
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("prazen!A1")) << line;
    }
  }
}

// LibreOffice rewrites the openpyxl workbook in both formats: its own styles,
// its repeated empty rows to the end of the sheet, settings.xml.
TEST(ForeignWorkbookTest, LibreOfficeWorkbooksGetTheRowInTheirActiveSheet) {
  TestFolder folder;
  const auto source = folder / "izvor.xlsx";
  Python(folder, kOpenpyxlWorkbook, source);
  for (const std::string to : {"ods", "xlsx"}) {
    const auto file = LibreOfficeConvert(folder, source, to);
    // The .ods needs its active table marked by hand after a headless conversion. The .xlsx is
    // used just as LibreOffice writes it.
    if (to == "ods") {
      MarkActiveTable(folder, file, "meritve");
    }
    const auto before = Dump(to, file);
    Service service(file, kMixed);
    ASSERT_TRUE(service.Append("0012,50", "A17")) << to;
    // The second append works on a file that the store has already changed once, so it must find
    // the row it wrote itself and go to row 7, below it.
    ASSERT_TRUE(service.Append("2", "A18")) << to;
    const auto lines = Dump(to, file);
    const std::string all = Joined(lines);
    EXPECT_TRUE(Has(lines, "meritve!B6 n 12.5")) << to << "\n" << all;
    EXPECT_TRUE(Has(lines, "meritve!C6 s A17")) << to << "\n" << all;
    EXPECT_TRUE(Has(lines, "meritve!C7 s A18")) << to << "\n" << all;
    for (const auto& line : before) {
      // Lines that begin with "rows " carry a row count for a table and not a cell. Two appends
      // may change such a count, so these lines are left out of the comparison; the total that
      // matters for .ods is checked separately below.
      if (!line.starts_with("rows ")) {
        EXPECT_TRUE(Has(lines, line)) << to << ": " << line;
      }
    }
    if (to == "ods") {
      // The trailing run was split around the new rows, not grown.
      EXPECT_TRUE(Has(lines, "rows meritve=1048576")) << all;
    }
  }
}

// Rows of an .ods table (between the columns and the end of the table) and
// the row the next record must land in.
TEST(ForeignWorkbookTest, OdsOccupiedRowsCountRepeatsAndFormatting) {
  // The three kinds of cell in the table of cases: one with a value, one with nothing but a style,
  // and an empty one repeated over the 1024 columns. The first two can make a row occupied, the
  // third does not.
  const std::string content = "<table:table-cell office:value-type=\"float\" office:value=\"1\"/>";
  const std::string styled = "<table:table-cell table:style-name=\"ce1\"/>";
  const std::string empty = "<table:table-cell table:number-columns-repeated=\"1024\"/>";
  // Builds one row element. The repeat attribute is written for counts above 1, so row(content)
  // stands for one row and row(content, 3) for three rows in a single element, the form in which
  // the store has to count them.
  const auto row = [](const std::string& cells, int repeat = 1, const char* style = nullptr) {
    std::string out = "<table:table-row";
    if (style != nullptr) {
      out += std::string(" table:style-name=\"") + style + "\"";
    }
    if (repeat > 1) {
      out += " table:number-rows-repeated=\"" + std::to_string(repeat) + "\"";
    }
    return out + ">" + cells + "</table:table-row>";
  };
  // `expectedRow` is the last occupied row plus one, and at least 2. "Gap then content" has 4
  // empty rows and a filled one, so row 5 is the last and the record goes to 6. "Formatting run to
  // the sheet end" has 3 filled rows and 1048573 styled ones, 1048576 together: the run reaches
  // the end of the sheet, does not count, and the record goes to 4.
  const struct {
    const char* what;
    std::string rows;
    int expectedRow;
  } cases[] = {
      {"no rows at all", "", 2},
      {"only empty rows to the end", row(empty, 1048576, "ro1"), 2},
      {"content repeated", row(content, 3), 4},
      {"content then empty run", row(content) + row(empty, 1048575, "ro1"), 2},
      {"gap then content", row(empty, 4) + row(content), 6},
      {"formatting-only cell counts",
       row(content) + row(empty, 3) + row(styled) + row(empty, 1048571), 6},
      {"formatting run to the sheet end does not", row(content, 3) + row(styled, 1048573), 4},
      {"row style alone does not", row(content, 2) + row(empty, 5, "ro2"), 3},
      {"rows in a group",
       "<table:table-row-group>" + row(content, 2) + "</table:table-row-group>" + row(empty, 10),
       3},
      {"self-closing rows", row(content) + "<table:table-row table:number-rows-repeated=\"9\"/>",
       2},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / "rocno.ods";
    // A ZipInfo made by hand defaults to no compression, so the mimetype entry is stored plain and
    // comes first, as OpenDocument packages have it, while the rest is deflated. The XML sits in a
    // triple-quoted Python string, which lets the double quotes of c.rows through unescaped.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "z.writestr(zipfile.ZipInfo('mimetype'), "
        "'application/vnd.oasis.opendocument.spreadsheet')\n"
        "z.writestr('META-INF/manifest.xml', '<manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
        "<manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" "
        "manifest:media-type=\"text/xml\"/></manifest:manifest>')\n"
        "z.writestr('content.xml', '''<?xml version=\"1.0\"?>"
        "<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
        "<office:body><office:spreadsheet><table:table table:name=\"t\">"
        "<table:table-column table:number-columns-repeated=\"1024\"/>" +
        c.rows +
        "</table:table></office:spreadsheet></office:body></office:document-content>''')\n"
        "z.close()\n";
    Python(folder, script, file);
    Service service(file, Fields{{{"Poljubno", ""}, {"P01Stevilo", ""}}});
    service.settings.fieldData[1] = "novo";
    // This carries the changed settings into the record, so it has to come after fieldData is set
    // and before the append. Without it the first column would lack the text "novo" that marks the
    // new row in the dump.
    ConfigureRecord(service.record, service.settings);
    ASSERT_TRUE(service.Append("5", "")) << c.what << "\n" << Joined(service.log.Texts());
    const auto lines = Dump("ods", file);
    // The text is the first field, hence column A, and it occurs nowhere else in the table, so
    // finding it in the expected row pins down where the record went.
    EXPECT_TRUE(Has(lines, "t!A" + std::to_string(c.expectedRow) + " s novo")) << c.what << "\n"
                                                                               << Joined(lines);
    // The runs that fill the table to its end have counts such as 1048571 or 1048576, which all
    // begin with "1048". In those cases the total must stay at 1048576: with 1 filled row and a
    // run of 1048575, the run has to shrink by one as the record takes row 2. A longer table would
    // exceed the sheet limit.
    if (c.rows.find("1048") != std::string::npos) {
      EXPECT_TRUE(Has(lines, "rows t=1048576")) << c.what << "\n" << Joined(lines);
    }
  }
}

// ---- full sheets -----------------------------------------------------------------

TEST(FullSheetTest, AppendFailsAndLeavesTheFile) {
  TestFolder folder;
  const auto xlsx = folder / "poln.xlsx";
  // A single cell in the last possible row is enough to fill the .xlsx sheet for an append: the
  // store goes below the last occupied row and does not look for gaps above it.
  Python(folder,
         "import sys, openpyxl\nwb = openpyxl.Workbook()\nwb.active.title = 'vaga'\n"
         "wb.active.cell(row=1048576, column=1, value=1)\nwb.save(sys.argv[1])\n",
         xlsx);
  const auto ods = folder / "poln.ods";
  // One row element repeated 1048576 times fills the .ods table, so the store has to recognise the
  // end of the sheet from the repeat count and not from the number of elements.
  Python(folder,
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
         "z.writestr('mimetype', 'application/vnd.oasis.opendocument.spreadsheet')\n"
         "z.writestr('content.xml', '<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body>"
         "<office:spreadsheet><table:table table:name=\"vaga\">"
         "<table:table-row table:number-rows-repeated=\"1048576\"><table:table-cell "
         "office:value-type=\"float\" office:value=\"1\"/></table:table-row>"
         "</table:table></office:spreadsheet></office:body></office:document-content>')\n"
         "z.close()\n",
         ods);
  for (const auto& file : {xlsx, ods}) {
    const std::string original = ReadWholeFile(file);
    Service service(file, Fields{{{"P01Stevilo", "teza"}}});
    EXPECT_FALSE(service.Append("1", ""));
    ASSERT_FALSE(service.log.Texts().empty());
    // A full sheet is logged as a failed save, not as a failed opening: the workbook was readable
    // and there was simply no row left for the record.
    EXPECT_EQ(service.log.Texts().back(), "Napaka pri shranjevanju: list je poln (1048576 vrstic)");
    EXPECT_EQ(ReadWholeFile(file), original) << file;
  }
}

// ---- damaged and hostile files ------------------------------------------------------

const char* kHostile = R"PY(
import sys, zipfile, zlib
kind, fmt, path = sys.argv[1].split(":")
def package(entries, compression=zipfile.ZIP_DEFLATED):
    z = zipfile.ZipFile(path, "w", compression)
    for name, data in entries:
        z.writestr(name, data)
    z.close()
rels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
laughs = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
          + "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1) if i else "&lol;") * 10) for i in range(10))
          + ']>')
if kind == "text":
    open(path, "w").write("datum;teza\r\n1;2\r\n")
elif kind == "missing":
    if fmt == "xlsx":
        package([("[Content_Types].xml", "<Types/>"), ("_rels/.rels", rels)])
    else:
        package([("mimetype", "application/vnd.oasis.opendocument.spreadsheet")])
elif kind == "entities":
    if fmt == "xlsx":
        package([("_rels/.rels", rels), ("xl/workbook.xml", laughs + "<workbook>&lol9;</workbook>")])
    else:
        package([("content.xml", laughs + "<office:document-content>&lol9;</office:document-content>")])
elif kind == "bomb":
    sheet = "xl/worksheets/sheet1.xml" if fmt == "xlsx" else "content.xml"
    z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
    if fmt == "xlsx":
        z.writestr("_rels/.rels", rels)
        z.writestr("xl/workbook.xml", '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="a" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    with z.open(sheet, "w", force_zip64=True) as f:
        f.write(b"<a>")
        block = b" " * (1 << 20)
        for _ in range(400):
            f.write(block)
        f.write(b"</a>")
    z.close()
elif kind == "longtag":
    # One start tag of 40 MiB: expat would have to hold all of it.
    if fmt == "xlsx":
        package([("_rels/.rels", rels), ("xl/workbook.xml", '<workbook a="' + "x" * (40 << 20) + '"/>')],
                zipfile.ZIP_STORED)
    else:
        package([("content.xml", '<office:document-content a="' + "x" * (40 << 20) + '"/>')],
                zipfile.ZIP_STORED)
)PY";

// One way in which a workbook can be unreadable, with the reason the store must give for it.
// `kind` selects the branch in kHostile, except for "truncated", which the test makes from a file
// of the store's own.
struct HostileCase {
  const char* kind;
  const char* reason;  // part of the logged reason
};

// The parameter is the format without a dot. It serves both as the extension of the file and as
// the second part of the argument to kHostile, which picks the package layout by it.
class HostileFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileFileTest, RefusedWithinBoundedMemoryAndLeftUntouched) {
  // The reasons show at which point a file is refused. "entities" must fail on the DTD itself:
  // expanded, lol0 is 30 bytes and each level multiplies by ten, so &lol9; would come to 30 GB.
  // "bomb" holds 400 MiB of blanks that deflate to very little, and "longtag" one start tag of 40
  // MiB, which is too long to be buffered.
  const HostileCase cases[] = {{"text", "zip"},           {"truncated", "zip"},
                               {"missing", "manjka del"}, {"entities", "DTD"},
                               {"bomb", "zip bomba"},     {"longtag", "predolg"}};
  const std::string format = GetParam();
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / ("tuj." + format);
    // Half of a sound file keeps its first local headers but loses the directory at the end of the
    // zip. The script is not needed for this, since the store can make the whole file and the test
    // then cuts it.
    if (std::string(c.kind) == "truncated") {
      Service maker(file, kMixed, false);
      ASSERT_TRUE(maker.Append("1", "x"));
      const std::string whole = ReadWholeFile(file);
      WriteWholeFile(file, whole.substr(0, whole.size() / 2));
    } else {
      // The script splits this argument at every colon and unpacks exactly three parts, so the
      // path must not contain a colon.
      Python(folder, kHostile, std::string(c.kind) + ":" + format + ":" + file.string());
    }
    const std::string original = ReadWholeFile(file);
    [[maybe_unused]] long baselineKiB = 0;
    {
      // This child exits at once, so its peak memory is what a fork of the test process has from
      // the start. Deducting it leaves what the append itself used. The figure is needed only in
      // builds without the address sanitizer, hence the attribute on the variable.
      const pid_t idle = ::fork();
      ASSERT_GE(idle, 0);
      if (idle == 0) {
        ::_exit(0);
      }
      int status = 0;
      rusage usage{};
      // wait4 reports the usage of this one child. Figures over all finished children would keep
      // the highest peak so far, and one large case would then hide or spoil the ones after it.
      ASSERT_EQ(::wait4(idle, &status, 0, &usage), idle);
      baselineKiB = usage.ru_maxrss;
    }

    // The append runs in a child so that its peak memory can be measured.
    int pipeEnds[2];
    // After the fork the child's log lives in its own memory, so its lines come back to the parent
    // through this pipe.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The exit code is turned around: 0 says that the append was refused, which is the wanted
    // outcome, and 1 that the row was stored. _exit leaves without running the exit handlers and
    // stream buffers inherited from the test process.
    if (child == 0) {
      ::close(pipeEnds[0]);
      Service service(file, kMixed);
      const bool stored = service.Append("1", "x");
      std::string report;
      for (const auto& line : service.log.Texts()) {
        report += line + "\n";
      }
      (void)!::write(pipeEnds[1], report.data(), report.size());
      ::_exit(stored ? 1 : 0);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    // Reads until the child has closed its end. The parent must have closed its own copy of the
    // write end first, or the read would wait for ever. Reading before wait4 also matters: a child
    // blocked on a full pipe could not exit.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
      report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.kind << ": stored?\n" << report;
    const auto lines = test::Lines(report);
    // The shortest log has three lines: what is being opened, that opening failed, and why. The
    // last two are addressed from the end below, so lines in between would not disturb the checks.
    ASSERT_GE(lines.size(), 3u) << c.kind << "\n" << report;
    EXPECT_EQ(lines[0], "Datoteka obstaja, odpiram: " + file.string()) << report;
    EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string()) << report;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.kind << ": " << lines.back();
#if !defined(__SANITIZE_ADDRESS__)
    // A forked child starts with this test process's pages; what the refusal
    // itself may take is measured above that.
    EXPECT_LT(usage.ru_maxrss - baselineKiB, 32 * 1024)
        << c.kind << ": peak " << usage.ru_maxrss << " KiB, baseline " << baselineKiB << " KiB";
#endif
    // Refusing is only half of the rule; the user's file must also be byte for byte what it was,
    // since another program may still be able to repair or read it.
    EXPECT_EQ(ReadWholeFile(file), original) << c.kind;
    // Besides the workbook and its lock file, only the helper's script.py may remain. No journal
    // and no temporary file is on the list, so a refused append must leave neither behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == file.filename().string() ||
                  name == LockFileFor(file).filename().string() || name == "script.py")
          << c.kind << ": left " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileFileTest, ::testing::Values("xlsx", "ods"));

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// Sheets big enough to be checked piece by piece: the row must land in the
// same place as with one parse, also when the text of the sheet has things
// that only look like row starts, rows without numbers, or damage deep
// inside.
TEST(BigSheetTest, RowLandsBelowTheLastRowWhateverTheSheetHolds) {
  // Makes a sheet of 70000 rows; "plain" has no branch of its own and is the sheet without
  // oddities. "tricky" puts row tags into a comment and a CDATA section at row 35000, "unnumbered"
  // drops the number of rows 30000 to 30009, "broken" spoils an end tag in row 40001. One filler
  // comment is 1009 bytes, so "longhead" adds about 1.2 MB before the dimension and "longtail"
  // about 9.6 MB after the rows.
  const char* kBigSheet = R"PY(
import sys, zipfile
kind, path = sys.argv[1].split(":", 1)
rows = []
for r in range(1, 70001):
    number = ' r="%d"' % r
    if kind == "unnumbered" and 30000 <= r < 30010:
        number = ""
    text = "v%d" % r + " " * 60  # about 150 bytes a row: 10 MiB in all
    if kind == "tricky" and r == 35000:
        text = "<![CDATA[</row><row r=\"9\"></sheetData>]]>"
        rows.append('<!-- <row r="1"> </sheetData> -->')
    rows.append('<row%s><c r="A%d"><v>%d</v></c><c r="B%d" t="inlineStr"><is><t>%s</t></is></c></row>'
                % (number, r, r, r, text))
if kind == "broken":
    rows[40000] = rows[40000].replace("</c>", "</x>", 1)
after = ""
if kind == "filtered":
    after = '<autoFilter ref="A1:B70000"/>'
if kind == "longtail":  # more after the rows than the copy holds back
    after = ("<!-- " + "x" * 1000 + " -->") * 9500
before = ""
if kind == "longhead":  # more before the dimension than the copy holds back
    before = ("<!-- " + "x" * 1000 + " -->") * 1200
sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + before +
         '<dimension ref="A1:B70000"/><sheetData>' + "".join(rows) + '</sheetData>' + after + '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>')
main = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % main)
z.writestr("xl/workbook.xml", '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s"><sheets><sheet name="velik" sheetId="1" r:id="rId1"/></sheets></workbook>' % main)
z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % main)
z.writestr("xl/worksheets/sheet1.xml", sheet)
z.close()
)PY";
  // In read-only mode openpyxl takes the dimension from the sheet's own element, so the first line
  // shows whether the append updated it. Then come the rows from 69999 on. strip() takes off the
  // 60 blanks that pad the texts, and the new row prints as (7, None) because it has no second
  // cell.
  const char* kLastRows = R"PY(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active
print(ws.calculate_dimension())
last = None
for row in ws.iter_rows(min_row=69999, values_only=True):
    last = row
    print((row[0], row[1].strip() if isinstance(row[1], str) else row[1]))
)PY";
  // `lastLines` is the full output of kLastRows after one append. It is the same for the stored
  // kinds, since oddities elsewhere in the sheet must not move the record away from row 70001.
  const struct {
    const char* kind;
    bool stored;
    const char* lastLines;
    bool nextInPlace = true;  // false: the end after the rows is too big to deflate each time
  } cases[] = {
      {"plain", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n"},
      {"tricky", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n"},
      {"unnumbered", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n"},
      {"filtered", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n"},
      {"longhead", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n"},
      {"longtail", true, "A1:B70001\n(69999, 'v69999')\n(70000, 'v70000')\n(7, None)\n", false},
      {"broken", false, ""},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / "velik.xlsx";
    // The script splits at the first colon only, so the path itself may contain colons.
    Python(folder, kBigSheet, std::string(c.kind) + ":" + file.string());
    const std::string original = ReadWholeFile(file);
    Service service(file, Fields{{{"P01Stevilo", "n"}}});
    EXPECT_EQ(service.Append("7", ""), c.stored) << c.kind << "\n" << Joined(service.log.Texts());
    // The damage lies in row 40001, far from both ends, so a store that looked just at the head
    // and tail of the sheet would miss it and append. The text "mismatched tag" is the XML
    // parser's own message, passed on in the log.
    if (!c.stored) {
      EXPECT_EQ(service.log.Texts()[service.log.Size() - 2],
                "Napaka pri odpiranju, odpiram: " + file.string());
      EXPECT_NE(service.log.Texts().back().find("mismatched tag"), std::string::npos)
          << service.log.Texts().back();
      EXPECT_EQ(ReadWholeFile(file), original);
      continue;
    }
    EXPECT_EQ(Python(folder, kLastRows, file), c.lastLines) << c.kind;
    // The filter covered A1:B70000 and stands after the rows, so it has to grow to row 70001
    // although the copy reaches it only after the place where the record was written.
    if (std::string_view(c.kind) == "filtered") {
      EXPECT_EQ(Python(folder,
                       "import sys, openpyxl\n"
                       "print(openpyxl.load_workbook(sys.argv[1]).active.auto_filter.ref)\n",
                       file),
                "A1:B70001\n");
    }
    // The rewrite left a flush point: the next row goes in place (the same
    // file, not a new one renamed over it).
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_TRUE(service.Append("8", ""));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // The inode number tells the two ways of storing apart. An append in place keeps the file and
    // its number. A rewrite puts another file under the same name, made while the old one still
    // exists, so the numbers differ. For "longtail" the comparison must be false: there the second
    // append is a rewrite again.
    EXPECT_EQ(after.st_ino == before.st_ino, c.nextInPlace) << c.kind;
    // However the second record was stored, it must read back, so the check for an append in place
    // cannot pass on a file that was left untouched.
    EXPECT_NE(Python(folder, kLastRows, file).find("(8, None)"), std::string::npos) << c.kind;
  }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

TEST(ForeignWorkbookTest, OdsNamingAMissingActiveTableAppendsToTheFirst) {
  TestFolder folder;
  const auto file = folder / "drugje.ods";
  Service service(file, Fields{{{"P01Stevilo", "teza"}}});
  ASSERT_TRUE(service.Append("1", ""));
  // Mode 'a' adds settings.xml to the workbook after the store has written it, leaving the other
  // entries alone. It names the active table "drugje", which the workbook does not have.
  Python(folder,
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'a')\n"
         "z.writestr('settings.xml', '<office:document-settings "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:config=\"urn:oasis:names:tc:opendocument:xmlns:config:1.0\"><office:settings>"
         "<config:config-item-set config:name=\"ooo:view-settings\">"
         "<config:config-item config:name=\"ActiveTable\" config:type=\"string\">drugje"
         "</config:config-item></config:config-item-set></office:settings>"
         "</office:document-settings>')\n"
         "z.close()\n",
         file);
  // The same service goes on after the file was changed behind its back, so this append meets the
  // new settings. The records must follow one another in "vaga", in rows 2 and 3, instead of the
  // append failing over the unknown name.
  ASSERT_TRUE(service.Append("2", ""));
  const auto lines = Dump("ods", file);
  EXPECT_TRUE(Has(lines, "vaga!A2 n 1.0")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "vaga!A3 n 2.0")) << Joined(lines);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// A hand-made .xlsx whose only sheet holds `rows` (the sheetData content);
// `extra` is written after sheetData.
void WriteXlsxSheet(const TestFolder& folder, const std::filesystem::path& file,
                    const std::string& rows, const std::string& sheetData = "") {
  // The argument is the path, a newline and the sheet body; splitting at the first newline keeps
  // later ones in the body. The package is the smallest that still leads from the root
  // relationships over the workbook to one sheet named "t", with neither a styles part nor a
  // shared string table.
  const std::string script = R"PY(
import sys, zipfile
path, body = sys.argv[1].split("\n", 1)
main = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % main)
z.writestr("xl/workbook.xml", '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s"><sheets><sheet name="t" sheetId="1" r:id="rId1"/></sheets></workbook>' % main)
z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % main)
if body.startswith("UTF-16"):
    sheet = ('<?xml version="1.0" encoding="UTF-16"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
             + body[6:] + '</sheetData></worksheet>').encode("utf-16")
else:
    sheet = '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + body + '</worksheet>'
z.writestr("xl/worksheets/sheet1.xml", sheet)
z.close()
)PY";
  // Rows that begin with "UTF-16" are a marker, not content: the script cuts off those six
  // characters and encodes the sheet as UTF-16 with a byte order mark. Otherwise `sheetData` goes
  // in front of the real element, so passing "<sheetData/>" gives a sheet with two of them. The
  // marker branch ignores that argument.
  const std::string body =
      rows.starts_with("UTF-16") ? rows : sheetData + "<sheetData>" + rows + "</sheetData>";
  Python(folder, script, file.string() + "\n" + body);
}

// Builds row `r` with one cell in column A holding the row number, or without a cell when `cell`
// is false. `attributes` goes straight behind the number and so must begin with a space:
// XlsxRow(6, false, " s=\"0\"") gives a row 6 that has a style index and nothing in it.
std::string XlsxRow(int r, bool cell = true, const std::string& attributes = "") {
  const std::string n = std::to_string(r);
  return "<row r=\"" + n + "\"" + attributes + ">" +
         (cell ? "<c r=\"A" + n + "\"><v>" + n + "</v></c>" : "") + "</row>";
}

// Which row elements make a row occupied: cells do (a cell with only a
// style too), a format for the whole row does; an empty row element, or one
// that only sets a height, does not.
TEST(ForeignWorkbookTest, XlsxOccupiedRowsNeedACellOrARowFormat) {
  // Rows 1 to 3 are filled in every case, so the record goes to row 4 when the extra row does not
  // count and to 7 when row 6 does. Without numbers the position counts: the row after 3 is row 4
  // and has a cell, the next one is empty, so the record goes to 5.
  const std::string data = XlsxRow(1) + XlsxRow(2) + XlsxRow(3);
  const struct {
    const char* what;
    std::string rows;
    int expectedRow;
  } cases[] = {
      {"empty row element", data + "<row r=\"6\"/>", 4},
      {"empty row element with an end tag", data + "<row r=\"6\"> </row>", 4},
      {"row height only", data + XlsxRow(6, false, " ht=\"30\" customHeight=\"1\""), 4},
      {"style without customFormat", data + XlsxRow(6, false, " s=\"0\""), 4},
      {"whole row formatted", data + XlsxRow(6, false, " s=\"0\" customFormat=\"1\""), 7},
      {"a cell with only a style", data + "<row r=\"6\"><c r=\"B6\" s=\"0\"/></row>", 7},
      {"unnumbered rows", data + "<row><c><v>4</v></c></row><row/>", 5},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / "vrstice.xlsx";
    WriteXlsxSheet(folder, file, c.rows);
    Service service(file, Fields{{{"Poljubno", ""}}});
    service.settings.fieldData[1] = "novo";
    ConfigureRecord(service.record, service.settings);
    ASSERT_TRUE(service.Append("5", "")) << c.what << "\n" << Joined(service.log.Texts());
    const auto cells = test::ReadCells(folder, "openpyxl", file);
    const auto found = cells.find("A" + std::to_string(c.expectedRow));
    // ReadCells gives values as JSON text, so the expected string includes its quotes. A missing
    // cell is tested first, because the iterator may not be used then.
    EXPECT_TRUE(found != cells.end() && found->second.value == "\"novo\"") << c.what;
  }
}

// A hand-made .ods with `content` as content.xml (`encoding` "utf-16" for a
// UTF-16 part).
void WriteOds(const TestFolder& folder, const std::filesystem::path& file,
              const std::string& content, const std::string& encoding = "utf-8") {
  // Path, encoding and content travel in one argument and are split at the first two newlines, so
  // the content may have more of them. The encoding in which the part is written is independent of
  // the one its XML declaration names; the caller has to make them agree.
  Python(folder,
         "import sys, zipfile\n"
         "path, encoding, content = sys.argv[1].split('\\n', 2)\n"
         "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
         "z.writestr(zipfile.ZipInfo('mimetype'), "
         "'application/vnd.oasis.opendocument.spreadsheet')\n"
         "z.writestr('META-INF/manifest.xml', '<manifest:manifest "
         "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
         "<manifest:file-entry manifest:full-path=\"/\" "
         "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
         "<manifest:file-entry manifest:full-path=\"content.xml\" "
         "manifest:media-type=\"text/xml\"/></manifest:manifest>')\n"
         "z.writestr('content.xml', content.encode(encoding))\n"
         "z.close()\n",
         file.string() + "\n" + encoding + "\n" + content);
}

// Begins with a space so that it can follow the element name directly. The prefixes office, table
// and text are the ones OdsRow and the ranges below use; without them those fragments would not be
// well-formed with namespaces.
const std::string kOdsNamespaces =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"";

// One row with one number, given both as the typed value and as the displayed paragraph, the way
// office programs write it.
std::string OdsRow(int value) {
  const std::string v = std::to_string(value);
  return "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" + v +
         "\"><text:p>" + v + "</text:p></table:table-cell></table:table-row>";
}

// Damaged but openable workbooks that an append could only make unreadable:
// refused with the opening failure, the file left as it was.
TEST(ForeignWorkbookTest, DamagedButOpenableWorkbooksAreRefused) {
  const struct {
    const char* what;
    const char* extension;
    std::string rows;
    const char* reason;
  } cases[] = {
      {"sheet part in UTF-16", ".xlsx", "UTF-16" + XlsxRow(1), "UTF-16"},
      {"an empty sheetData before the real one", ".xlsx", XlsxRow(1), "sheetData"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / (std::string("poskodovan") + c.extension);
    // The second case is recognised by the words "empty sheetData" in its description. Rewording
    // that text would leave out the extra element, and the workbook would then be one that can be
    // appended to.
    WriteXlsxSheet(
        folder, file, c.rows,
        std::string(c.what).find("empty sheetData") != std::string::npos ? "<sheetData/>" : "");
    const std::string original = ReadWholeFile(file);
    Service service(file, Fields{{{"P01Stevilo", "teza"}}});
    EXPECT_FALSE(service.Append("1", "")) << c.what;
    const auto& lines = service.log.Texts();
    ASSERT_GE(lines.size(), 2u) << c.what;
    // The failure must be reported as one of opening, not of saving: the workbook was judged
    // unreadable before a row was placed in it.
    EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string()) << c.what;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.what << ": " << lines.back();
    EXPECT_EQ(ReadWholeFile(file), original) << c.what;
  }

  // .ods: content in UTF-16; content in another office vocabulary (an
  // OpenOffice.org 1 namespace) with the table namespace of ODF, where the
  // date styles would have gone before the XML declaration.
  const std::string table = "<table:table table:name=\"t\">" + OdsRow(1) + "</table:table>";
  const struct {
    const char* what;
    std::string content, encoding;
    const char* reason;
  } odsCases[] = {
      {"content in UTF-16",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><office:document-content" + kOdsNamespaces +
           "><office:body><office:spreadsheet>" + table +
           "</office:spreadsheet></office:body></office:document-content>",
       "utf-16", "UTF-16"},
      {"another office namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
       "xmlns:office=\"http://openoffice.org/2000/office\" "
       "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
       "<office:spreadsheet>" +
           table + "</office:spreadsheet></office:body></office:document-content>",
       "utf-8", "OpenDocument"},
  };
  for (const auto& c : odsCases) {
    TestFolder folder;
    const auto file = folder / "poskodovan.ods";
    WriteOds(folder, file, c.content, c.encoding);
    const std::string original = ReadWholeFile(file);
    // A date field is used here because it needs date styles in content.xml. That is what the case
    // with the foreign office namespace is about: the place for those styles is looked for in a
    // vocabulary that the file does not use.
    Service service(file, Fields{{{"Datum", "dan"}}});
    EXPECT_FALSE(service.Append("1", "")) << c.what;
    const auto& lines = service.log.Texts();
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string()) << c.what;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.what << ": " << lines.back();
    EXPECT_EQ(ReadWholeFile(file), original) << c.what;
  }
}

// Damage in what an in-place append reads or carries over, in a file our
// appends made ready for the next one: a changed byte near the end of the
// deflated part that grows, or a changed CRC in any entry of the directory
// (the ones an in-place append copies into its new directory unread among
// them). An append could only hand the damage on behind a "Shranjeno": it
// is refused as unreadable, the file left as it was, the record kept for
// later. A changed bit that zipfile itself does not notice (a padding bit
// of the last byte) is no damage and is left out.
const char* kZipPlaces = R"PY(
import sys, struct
data = open(sys.argv[1], 'rb').read()
end = data.rindex(b'PK\x05\x06')
count, size, central = struct.unpack('<HII', data[end + 10:end + 20])
at, records, last = central, [], None
for i in range(count):
    n, e, c = struct.unpack('<HHH', data[at + 28:at + 34])
    compressed = struct.unpack('<I', data[at + 20:at + 24])[0]
    offset = struct.unpack('<I', data[at + 42:at + 46])[0]
    local_n, local_e = struct.unpack('<HH', data[offset + 26:offset + 30])
    if last is None or offset > last[0]:
        last = (offset, offset + 30 + local_n + local_e + compressed)
    records.append(at + 16)
    at += 46 + n + e + c
print(' '.join(str(last[1] - k) for k in range(1, 9)))
print(' '.join(str(r) for r in records))
)PY";

// Prints "whole" when each entry unpacks to the CRC in the directory, the name of the first bad
// entry when one does not, and "refused" when the archive cannot be read that far. The caller
// compares with "whole" alone, so the last two both count as damage.
const char* kZipfileCheck =
    "import sys, zipfile\n"
    "try:\n"
    "    print(zipfile.ZipFile(sys.argv[1]).testzip() or 'whole')\n"
    "except Exception as e:\n"
    "    print('refused')\n";

// Reads the offsets that kZipPlaces prints on one line, separated by blanks. Reading stops at the
// first thing that is no number, and an empty line gives an empty list.
std::vector<std::uint64_t> Numbers(const std::string& line) {
  std::vector<std::uint64_t> numbers;
  std::istringstream in(line);
  for (std::uint64_t n = 0; in >> n;) {
    numbers.push_back(n);
  }
  return numbers;
}

TEST(ForeignWorkbookTest, DamageWhereAnInPlaceAppendWouldWriteIsRefused) {
  for (const char* extension : {".xlsx", ".ods"}) {
    TestFolder folder;
    const auto file = folder / (std::string("tehtanja") + extension);
    if (std::string(extension) == ".xlsx") {
      Python(folder, kOpenpyxlWorkbook, file);  // entries of another writer in the directory
    }
    {
      // Two appends prepare the file: the first may have to rewrite what another writer made, and
      // the second works on the store's own result. The damage below then hits a file in the state
      // in which the next append would go in place.
      Service service(file, kMixed);
      ASSERT_TRUE(service.Append("1", "A1"));
      ASSERT_TRUE(service.Append("2", "A2"));
    }
    const std::string good = ReadWholeFile(file);
    // The first line gives the last eight bytes of the entry that lies furthest back in the file:
    // with a header at 1000, a name of 20 bytes, no extra field and 500 bytes of data, the data
    // ends at 1550 and the places are 1549 down to 1542. The second line gives the position of the
    // CRC in each directory record.
    const auto places = test::Lines(Python(folder, kZipPlaces, file));
    ASSERT_EQ(places.size(), 2u);
    const struct {
      const char* what;
      std::vector<std::uint64_t> offsets;
    } damages[] = {
        {"a byte at the end of the growing part's data", Numbers(places[0])},
        {"the CRC of a directory entry", Numbers(places[1])},
    };
    for (const auto& d : damages) {
      for (const std::uint64_t at : d.offsets) {
        SCOPED_TRACE(std::string(extension) + ": " + d.what + " at " + std::to_string(at));
        // Each round starts from the good bytes again, so exactly one byte is wrong at a time and
        // a refusal can be put down to that place. The exclusive-or with a value other than zero
        // is certain to change the byte.
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        WriteWholeFile(file, bytes);
        if (Python(folder, kZipfileCheck, file) == "whole\n") {
          continue;
        }
        Service service(file, kMixed);
        EXPECT_FALSE(service.Append("3", "A3")) << Joined(service.log.Texts());
        const auto& lines = service.log.Texts();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string());
        // Compared with the damaged bytes, not with the good ones: the store must neither append
        // to the file nor try to repair it. Testing for equality inside EXPECT_TRUE keeps the
        // binary content out of the failure message.
        EXPECT_TRUE(ReadWholeFile(file) == bytes) << "the damaged file was changed";
        // The refusal has to come before the file is touched, so no journal may be left that would
        // ask the next append to roll something back.
        EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
      }
    }
  }
}

// .ods: database ranges (a filter's among them) and named ranges over the
// active table grow by the new row when they end at its last row; other
// ranges and tables stay as they were.
TEST(ForeignWorkbookTest, OdsRangesOverTheDataGrowWithTheNewRow) {
  // The two kinds of range keep their address in differently named attributes,
  // target-range-address for a database range and cell-range-address for a named one. The same
  // function builds the input and the expected elements, so both have the same attribute order.
  const auto range = [](const char* kind, const char* name, const std::string& address) {
    const std::string attribute =
        std::string(kind) == "database-range" ? "target-range-address" : "cell-range-address";
    return "<table:" + std::string(kind) + " table:name=\"" + name + "\" table:" + attribute +
           "=\"" + address + "\"/>";
  };
  // The first table has three rows, so the record becomes row 4. "vse" and "podatki" end at row 3
  // of it and must end at 4 afterwards. "glava" ends at row 1, and "tam" ends at row 3 but in the
  // other table, so both stay. The two growing addresses are written differently: one with $ signs
  // and a short end, one relative with the table name repeated.
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content" + kOdsNamespaces +
      "><office:body><office:spreadsheet>"
      "<table:table table:name=\"Moj list\">" +
      OdsRow(1) + OdsRow(2) + OdsRow(3) + "</table:table><table:table table:name=\"drugi\">" +
      OdsRow(9) + "</table:table><table:named-expressions>" +
      range("named-range", "vse", "$'Moj list'.$A$1:.$A$3") +
      range("named-range", "glava", "$'Moj list'.$A$1:.$A$1") +
      range("named-range", "tam", "$drugi.$A$1:.$A$3") +
      "</table:named-expressions><table:database-ranges>" +
      range("database-range", "podatki", "'Moj list'.A1:'Moj list'.B3") +
      "</table:database-ranges></office:spreadsheet></office:body></office:document-content>";
  TestFolder folder;
  const auto file = folder / "obmocja.ods";
  WriteOds(folder, file, content);
  Service service(file, Fields{{{"P01Stevilo", "teza"}}});
  ASSERT_TRUE(service.Append("4", "")) << Joined(service.log.Texts());
  const std::string after = Python(
      folder,
      "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).read('content.xml').decode())\n",
      file);
  for (const std::string& expected :
       {range("named-range", "vse", "$'Moj list'.$A$1:.$A$4"),
        range("named-range", "glava", "$'Moj list'.$A$1:.$A$1"),
        range("named-range", "tam", "$drugi.$A$1:.$A$3"),
        range("database-range", "podatki", "'Moj list'.A1:'Moj list'.B4")}) {
    // The whole element is searched for, not just the address, so a range that grew but lost its
    // name or changed its kind would fail as well.
    EXPECT_NE(after.find(expected), std::string::npos) << expected << "\n" << after;
  }
  EXPECT_TRUE(Has(Dump("ods", file), "Moj list!A4 n 4.0"));
}

// Tables, filters and defined names over the data grow with it when they
// end at the last row, and workbook.xml asks for a full calculation on load;
// nothing else of those parts changes.
TEST(ForeignWorkbookTest, XlsxRangesOverTheDataGrowWithTheNewRow) {
  // The data fills A1:C4. "Tehtanja", or the filter in the other kind, ends at row 4 and must
  // grow, while "Kratka" ends at row 2 and must not. The names repeat this for a full range, a
  // header row and another sheet. The script then writes workbook.xml anew without calcPr, or with
  // one that lacks the flag, since openpyxl would set the flag itself.
  const char* kMake = R"PY(
import sys, re, zipfile, openpyxl
from openpyxl.worksheet.table import Table
from openpyxl.workbook.defined_name import DefinedName
kind, path = sys.argv[1].split(":", 1)
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Podatki"
for row in (["kdaj", "teza", "koda"], [1, 10.5, "a"], [2, 11.5, "b"], [3, 12.5, "c"]):
    ws.append(row)
ws["E1"], ws["F1"], ws["E2"], ws["F2"] = "x", "y", 1, 2
if kind == "table":
    ws.add_table(Table(displayName="Tehtanja", ref="A1:C4"))
    ws.add_table(Table(displayName="Kratka", ref="E1:F2"))
else:
    ws.auto_filter.ref = "A1:C4"
summary = wb.create_sheet("Povzetek")
summary["A1"] = "=SUM(Podatki!B:B)"
wb.defined_names.append(DefinedName("podatki", attr_text="Podatki!$A$1:$C$4"))
wb.defined_names.append(DefinedName("glava", attr_text="Podatki!$A$1:$C$1"))
wb.defined_names.append(DefinedName("drugje", attr_text="Povzetek!$A$1:$A$4"))
wb.save(path)
# A workbook part as other programs write it: no calcPr, or one without the flag.
src = zipfile.ZipFile(path)
items = [(i, src.read(i.filename)) for i in src.infolist()]
src.close()
out = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
for info, data in items:
    if info.filename == "xl/workbook.xml":
        data = re.sub(rb"<calcPr[^>]*/>", b"" if kind == "table" else b'<calcPr calcId="191029"/>', data)
    out.writestr(info, data)
out.close()
)PY";
  // workbook.xml is printed last and read back as the last line, so after.back() is the complete
  // part. This works as long as that part is written without line breaks.
  const char* kFacts = R"PY(
import sys, zipfile, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Podatki"]
for name in sorted(ws.tables):
    table = ws.tables[name]
    print("table", name, table.ref, table.autoFilter.ref if table.autoFilter else "-")
print("filter", ws.auto_filter.ref)
for name in ("podatki", "glava", "drugje"):
    print("name", name, wb.defined_names[name].attr_text)
print(zipfile.ZipFile(sys.argv[1]).read("xl/workbook.xml").decode())
)PY";
  // `calcPrBefore` is the element as it stood before the append, empty when there was none. It is
  // used further down to turn the changed workbook.xml back into the old one.
  const struct {
    const char* kind;
    std::vector<std::string> facts;
    std::string calcPrBefore;
  } cases[] = {
      {"table", {"table Kratka E1:F2 E1:F2", "table Tehtanja A1:C5 A1:C5", "filter None"}, ""},
      {"filter", {"filter A1:C5"}, "<calcPr calcId=\"191029\"/>"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / "obmocja.xlsx";
    Python(folder, kMake, std::string(c.kind) + ":" + file.string());
    const auto before = test::Lines(Python(folder, kFacts, file));
    Service service(file,
                    Fields{{{"P01Stevilo", "kdaj"}, {"P01Stevilo", "teza"}, {"P02Tekst", "koda"}}});
    ASSERT_TRUE(service.Append("4", "d")) << Joined(service.log.Texts());
    const auto after = test::Lines(Python(folder, kFacts, file));
    const std::string all = Joined(after);
    for (const auto& fact : c.facts) {
      EXPECT_TRUE(Has(after, fact)) << c.kind << ": " << fact << "\n" << all;
    }
    EXPECT_TRUE(Has(after, "name podatki Podatki!$A$1:$C$5")) << all;
    EXPECT_TRUE(Has(after, "name glava Podatki!$A$1:$C$1")) << all;
    EXPECT_TRUE(Has(after, "name drugje Povzetek!$A$1:$A$4")) << all;
    // workbook.xml: the flag and the grown name, nothing else.
    std::string workbookAfter = after.back(), workbookBefore = before.back();
    // Without a calcPr element the store has to add one that holds just the flag; with one, it
    // must add the flag and keep the calcId that was there.
    const std::string calcPrAfter = c.calcPrBefore.empty()
                                        ? "<calcPr fullCalcOnLoad=\"1\"/>"
                                        : "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>";
    // This check has to stop the test: replace() with the position npos would throw instead of
    // giving a readable failure.
    ASSERT_NE(workbookAfter.find(calcPrAfter), std::string::npos) << workbookAfter;
    // The expected changes are undone step by step, the flag here and the grown addresses in the
    // loop after it. What is left must equal the old text exactly, which shows that nothing else
    // in the part was touched.
    workbookAfter.replace(workbookAfter.find(calcPrAfter), calcPrAfter.size(), c.calcPrBefore);
    // (the filter's hidden _xlnm._FilterDatabase name grows with it)
    for (auto at = workbookAfter.find("$C$5"); at != std::string::npos;
         at = workbookAfter.find("$C$5")) {
      // Both addresses are four characters long, and each replacement removes one match, so the
      // search from the start comes to an end. "drugje" ends in column A and is not affected.
      workbookAfter.replace(at, 4, "$C$4");
    }
    EXPECT_EQ(workbookAfter, workbookBefore);
    // The new row is inside the data, for LibreOffice and the npm readers too.
    EXPECT_EQ(test::LibreOfficeCsv(folder, file)[4], "4;4;\"d\";;;") << c.kind;
  }
}

// The first append to a file made elsewhere rewrites its sheet part: at the
// usual compression level it stays the size it was.
TEST(ForeignWorkbookTest, FirstAppendKeepsTheFileSize) {
  TestFolder folder;
  const auto file = folder / "velikost.xlsx";
  Python(folder,
         "import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n"
         "for r in range(10000):\n    ws.append([r, r * 0.5, 'koda %d' % (r % 97), 'tehtanje'])\n"
         "wb.save(sys.argv[1])\n",
         file);
  const auto before = std::filesystem::file_size(file);
  Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "t"}}});
  ASSERT_TRUE(service.Append("1", "x"));
  const auto after = std::filesystem::file_size(file);
  // The bound leaves room for the new row and the changed parts: a file of 200000 bytes may grow
  // to just under 210000. A sheet of 10000 rows written back with weaker compression would go
  // beyond it.
  EXPECT_LT(static_cast<double>(after), static_cast<double>(before) * 1.05)
      << before << " -> " << after << " bytes";
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// Date formats are found by what they show: a file whose codes are written
// unescaped (as earlier versions of this store did) or quoted gets no second
// format and no second cell style for the same display.
TEST(ForeignWorkbookTest, XlsxDateFormatsAreFoundByMeaning) {
  // Path, old text and new text are separated by "|", so none of them may contain one. The
  // assertion stops the script when the old text is missing; otherwise the file would stay
  // unchanged and the test would pass without having tried another spelling.
  const char* kRewrite = R"PY(
import sys, zipfile
path, old, new = sys.argv[1].split("|")
src = zipfile.ZipFile(path)
items = [(i, src.read(i.filename)) for i in src.infolist()]
src.close()
out = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
for info, data in items:
    if info.filename == "xl/styles.xml":
        assert old.encode() in data
        data = data.replace(old.encode(), new.encode())
    out.writestr(info, data)
out.close()
)PY";
  // Counts number formats and format records across the whole styles part, including the base
  // style records. The absolute figures do not matter, since the outputs before and after an
  // append are compared.
  const char* kCount = R"PY(
import sys, zipfile
styles = zipfile.ZipFile(sys.argv[1]).read("xl/styles.xml").decode()
print(styles.count("<numFmt "), styles.count("<xf "))
)PY";
  // The same display written in two ways: without the backslashes before the dots, and in capitals
  // with the dots in quotes. The quotes are XML entities here because the text is pasted into an
  // attribute.
  for (const char* written : {"dd.mm.yyyy", "DD&quot;.&quot;MM&quot;.&quot;YYYY"}) {
    TestFolder folder;
    const auto file = folder / "stari.xlsx";
    Service service(file, kMixed);
    ASSERT_TRUE(service.Append("1", "a"));
    Python(folder, kRewrite,
           file.string() + "|formatCode=\"dd\\.mm\\.yyyy\"|formatCode=\"" + written + "\"");
    const std::string counts = Python(folder, kCount, file);
    ASSERT_TRUE(service.Append("2", "b"));
    // Equal counts mean that the store took the rewritten code for its own date format. Had it
    // compared the codes as text, one more numFmt and one more xf would have been added.
    EXPECT_EQ(Python(folder, kCount, file), counts) << written;
    // The second record is in row 3, after the header and the first one. Its date cell must show
    // the spelling found in the file, which proves that the existing style was used for it.
    EXPECT_TRUE(Has(Dump("xlsx", file),
                    "vaga!F3 d 2024-03-05T00:00:00 fmt=" +
                        std::string(written == std::string("dd.mm.yyyy") ? "dd.mm.yyyy"
                                                                         : "DD\".\"MM\".\"YYYY")))
        << written;
  }
}

// Texts that hold "_xHHHH_" read back as they were (escaped as the format
// asks, in the shared string table), in a new file, in one without a shared
// string table and in one with its own. Gnumeric is not asked: it does not
// undo the format's escapes at all.
TEST(ForeignWorkbookTest, XlsxEscapeLookAlikesReadBackEverywhere) {
  QUORIN_REQUIRE_NODE_READERS();
  // Readers turn such sequences into characters: written unescaped, "A_x0042_C" would come back as
  // "ABC" and "B_x0043_" as "BC". The middle text has blanks around real words, to show that the
  // rest of a text stays as it is.
  const std::vector<std::string> texts = {"A_x0042_C", "tara_x0020_ in kg", "B_x0043_"};
  // "new" leaves the file missing, so the store creates it. "no table" has one numeric row and no
  // shared strings part. "openpyxl" brings its own shared strings, among them a look-alike that
  // another writer stored.
  for (const std::string kind : {"new", "no table", "openpyxl"}) {
    TestFolder folder;
    const auto file = folder / "ubezni.xlsx";
    if (kind == "no table") {
      WriteXlsxSheet(folder, file, XlsxRow(1));
    } else if (kind == "openpyxl") {
      Python(folder,
             "import sys, openpyxl\nwb = openpyxl.Workbook()\nwb.active['B1'] = 'glava'\n"
             "wb.active['B2'] = 'x_x0041_'\nwb.save(sys.argv[1])\n",
             file);
    }
    Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "besedilo"}}});
    for (const auto& text : texts) {
      ASSERT_TRUE(service.Append("1", text)) << kind << "\n" << Joined(service.log.Texts());
    }
    // The first record goes below what is there: row 2 after the header of a new file or after the
    // single row of the hand-made one, row 3 after the two rows that openpyxl wrote.
    const int first = kind == "openpyxl" ? 3 : 2;
    for (const char* reader : {"openpyxl", "sheetjs", "exceljs", "libreoffice"}) {
      const auto cells = test::ReadCells(folder, reader, file);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // The text is the second field, hence column B, and the three records stand in consecutive
        // rows: for "openpyxl" they are B3, B4 and B5.
        const auto found = cells.find("B" + std::to_string(first + static_cast<int>(i)));
        EXPECT_TRUE(found != cells.end() && found->second.value == test::JsonText(texts[i]))
            << kind << ", " << reader << ": " << texts[i] << " read as "
            << (found == cells.end() ? "nothing" : found->second.value);
      }
    }
  }
}

}  // namespace
}  // namespace quorin
