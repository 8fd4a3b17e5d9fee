// The first append to a big .xlsx made elsewhere keeps the sheet's deflated
// blocks between its head and the end of its rows. Whatever blocks the other
// program's compressor made (levels, fixed or Huffman-only codes, flushes
// that leave stored blocks), the file must read back whole with the row
// where it belongs, and the next append must go in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "quorin/format_choice.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::Fields;
using test::Joined;
using test::Python;
using test::Service;
using test::TestFolder;

// A sheet of 25,000 rows (about 3 MiB) with a dimension and a filter,
// deflated by zlib as "shape:path" asks: level, strategy, flush and its
// interval (in bytes of the sheet; LibreOffice flushes every 128 KiB).
const char* kShapedSheet = R"PY(
import sys, zipfile, zlib
shape, path = sys.argv[1].split(":", 1)
level, strategy, flush, every = {
    "usual": (6, zlib.Z_DEFAULT_STRATEGY, None, 0),
    "fast": (1, zlib.Z_DEFAULT_STRATEGY, None, 0),
    "best": (9, zlib.Z_DEFAULT_STRATEGY, None, 0),
    "fixed": (6, zlib.Z_FIXED, None, 0),
    "huffman": (6, zlib.Z_HUFFMAN_ONLY, None, 0),
    "sync": (6, zlib.Z_DEFAULT_STRATEGY, zlib.Z_SYNC_FLUSH, 99991),
    "sync-128k": (6, zlib.Z_DEFAULT_STRATEGY, zlib.Z_SYNC_FLUSH, 131072),
    "sync-rare": (6, zlib.Z_DEFAULT_STRATEGY, zlib.Z_SYNC_FLUSH, 1500000),
    "full": (6, zlib.Z_DEFAULT_STRATEGY, zlib.Z_FULL_FLUSH, 65536),
}[shape]

class Shaped:
    def __init__(self):
        self.c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    def compress(self, data):
        step = every or len(data)
        out = []
        for at in range(0, len(data), step):
            out.append(self.c.compress(data[at:at + step]))
            if flush is not None:
                out.append(self.c.flush(flush))
        return b"".join(out)
    def flush(self):
        return self.c.flush()

usual = zipfile._get_compressor
zipfile._get_compressor = lambda kind, level=None: Shaped() if kind == zipfile.ZIP_DEFLATED else usual(kind, level)
rows = "".join('<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d" t="inlineStr"><is><t>koda %d</t></is></c></row>'
               % (r, r, r * 7 % 10007, r, r % 313) for r in range(1, 25001))
main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="%s"><dimension ref="A1:B25000"/><sheetData>' % main
         + rows + '</sheetData><autoFilter ref="A1:B25000"/></worksheet>')
z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rel)
z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="tehtanja" sheetId="1" r:id="rId1"/></sheets></workbook>' % (main, rel))
z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % rel)
z.writestr("xl/worksheets/sheet1.xml", sheet)
z.close()
)PY";

// Every entry's CRC checked, then the sheet's end as openpyxl reads it.
const char* kReadBack = R"PY(
import sys, zipfile, openpyxl
print(zipfile.ZipFile(sys.argv[1]).testzip())
ws = openpyxl.load_workbook(sys.argv[1]).active
print(ws.calculate_dimension(), ws.auto_filter.ref)
for row in ws.iter_rows(min_row=24999, values_only=True):
    print(row)
)PY";

// Whether 512 bits from the middle of the source's deflated sheet are in the
// result's, at any bit offset ("source|result").
const char* kKeptBits = R"PY(
import sys, struct, zipfile
def deflated(path):
    info = zipfile.ZipFile(path).getinfo("xl/worksheets/sheet1.xml")
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        name, extra = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + name + extra)
        return f.read(info.compress_size)
source, result = (deflated(p) for p in sys.argv[1].split("|"))
bits = int.from_bytes(source[len(source) // 2:len(source) // 2 + 72], "little")
print(any(((bits >> s) & ((1 << 512) - 1)).to_bytes(64, "little") in result for s in range(8)))
)PY";

TEST(ForeignBlocksTest, FirstAppendKeepsTheSheetsBlocksWhateverTheirShape) {
  const struct {
    const char* shape;
    // 1: its blocks must be kept (flushed ones from the boundary a flush
    // leaves), 0: either way (the first such boundary lies too far in)
    int kept;
  } cases[] = {
      {"usual", 1}, {"fast", 1},      {"best", 1},      {"fixed", 1}, {"huffman", 1},
      {"sync", 1},  {"sync-128k", 1}, {"sync-rare", 0}, {"full", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    TestFolder folder;
    const auto file = folder / "tehtanja.xlsx";
    const auto source = folder / "izvor.xlsx";
    Python(folder, kShapedSheet, std::string(c.shape) + ":" + source.string());
    std::filesystem::copy_file(source, file);
    Service service(file, Fields{{{"P02Tekst", "koda"}, {"P01Stevilo", "n"}}});
    ASSERT_TRUE(service.Append("7", "A7")) << Joined(service.log.Texts());
    EXPECT_EQ(Python(folder, kReadBack, file),
              "None\nA1:B25001 A1:B25001\n(4874, 'koda 272')\n(4881, 'koda 273')\n('A7', 7)\n");
    if (c.kept == 1) {
      EXPECT_EQ(Python(folder, kKeptBits, source.string() + "|" + file.string()), "True\n");
    }
    struct stat was {};
    ASSERT_EQ(stat(file.c_str(), &was), 0);
    ASSERT_TRUE(service.Append("8", "A8"));
    struct stat now {};
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "the second append went in place";
    EXPECT_EQ(Python(folder, kReadBack, file),
              "None\nA1:B25002 A1:B25002\n(4874, 'koda 272')\n(4881, 'koda 273')\n('A7', 7)\n"
              "('A8', 8)\n");
    if (std::string_view(c.shape) == "usual" || std::string_view(c.shape) == "sync-128k") {
      // LibreOffice too reads the kept blocks.
      const auto csv = test::LibreOfficeCsv(folder, file);
      ASSERT_EQ(csv.size(), 25002u);
      EXPECT_EQ(csv[24999], "4881;\"koda 273\"");
      EXPECT_EQ(csv[25001], "\"A8\";8");
    }
  }
}

// The machine's files, with the rewrite's replace failing the next
// `failures` times (a full disk at its flush).
class FailingReplace final : public test::ForwardingFileSystem {
 public:
  explicit FailingReplace(int failures)
      : ForwardingFileSystem(test::NativeFiles()), failures_(failures) {}
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    if (failures_ > 0) {
      --failures_;
      throw FileError("zapis na disk ni uspel: No space left on device");
    }
    ForwardingFileSystem::Replace(replacement, destination);
  }

 private:
  int failures_;
};

class OneRow final : public AppendEvents {
 public:
  std::vector<WorkbookCell> Cells() override {
    WorkbookCell cell;
    cell.column = 1;
    cell.type = CellType::Text;
    cell.text = "tehtanje";
    return {cell};
  }
};

std::set<std::string> NamesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The kept blocks' rewrite failing to replace the file: the file stays as
// it was and no scratch file is left beside it; once the replace works, the
// row is there once.
TEST(ForeignBlocksTest, AFailedReplaceLeavesTheFileAndNothingBesideIt) {
  TestFolder folder;
  const auto file = folder / "tehtanja.xlsx";
  Python(folder, kShapedSheet, "usual:" + file.string());
  const std::string before = test::ReadWholeFile(file);
  auto names = NamesIn(folder.Path());
  names.insert(".tehtanja.xlsx.lock");  // the inter-program lock's file stays
  const auto format = MakeWorkbookFormat(FormatFromExtension(file.string()));
  AppendOptions options;
  options.retryWait = std::chrono::milliseconds(1);
  FieldArray kinds, fieldNames;
  kinds[1] = "P01Tekst";
  const HeaderRow header = MakeHeaderRow(kinds, fieldNames);

  FailingReplace failing(options.attempts);
  OneRow row;
  EXPECT_EQ(AppendRow(failing, file, *format, header, row, options).status,
            AppendStatus::SaveFailed);
  EXPECT_EQ(test::ReadWholeFile(file), before);
  EXPECT_EQ(NamesIn(folder.Path()), names);

  FailingReplace once(1);
  EXPECT_EQ(AppendRow(once, file, *format, header, row, options).status, AppendStatus::Stored);
  EXPECT_EQ(NamesIn(folder.Path()), names);
  EXPECT_EQ(Python(folder, kReadBack, file),
            "None\nA1:B25001 A1:B25001\n(4874, 'koda 272')\n(4881, 'koda 273')\n"
            "('tehtanje', None)\n");
}

}  // namespace
}  // namespace quorin
