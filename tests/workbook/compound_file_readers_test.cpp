// The OLE2 container writer checked by independent readers: xlrd's own
// compound-document reader lists every stream with its bytes, xlrd and
// LibreOffice read the workbook, for files of the earlier libgsf-based
// writer and for the same content written anew.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorin/xls_format.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "support/xls_readers.h"
#include "xls/compound_file.h"

namespace quorin {
namespace {

using test::TestFolder;

const std::filesystem::path kFixtures = std::filesystem::path(QUORIN_FIXTURE_DIR) / "xls";

// `text` as a Python string literal.
std::string PyString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'')
      out += '\\';
    out += c;
  }
  return out + "'";
}

// Every directory entry as xlrd.compdoc sees it (path, kind, size, digest of
// the bytes it reads for the stream), sorted; the Workbook stream's bytes
// left out when `withWorkbook` is false.
std::vector<std::string> CompdocListing(const std::filesystem::path& file,
                                        bool withWorkbook = true) {
  return test::Lines(test::RunPython(R"(
import hashlib, sys, xlrd.compdoc
doc = xlrd.compdoc.CompDoc(open()" + PyString(file.string()) +
                                     R"(, 'rb').read(),
                           logfile=sys.stderr)
lines = []
def walk(did, path):
    if did < 0:
        return
    d = doc.dirlist[did]
    walk(d.left_DID, path)
    name = path + d.name
    if d.etype == 1:
        lines.append(name + '/')
        walk(d.root_DID, name + '/')
    elif d.etype == 2:
        data = doc.get_named_stream(name) or b''
        if name == 'Workbook' and )" +
                                     (withWorkbook ? "False" : "True") + R"(:
            data = b''
        lines.append('%s sha=%s' % (name, hashlib.sha1(data).hexdigest()))
    walk(d.right_DID, path)
walk(doc.dirlist[0].root_DID, '')
print('\n'.join(sorted(lines)))
)"));
}

TEST(CompoundFileReadersTest, RewrittenLibgsfFilesListTheSameStreamsInXlrd) {
  for (const char* name : {"gsf_new.xls", "gsf_foreign.xls"}) {
    SCOPED_TRACE(name);
    TestFolder folder;
    WriteCompoundFile(test::NativeFiles(), folder / "new.xls",
                      ReadCompoundFileFrom(kFixtures / name));
    const std::vector<std::string> old = CompdocListing(kFixtures / name);
    EXPECT_GE(old.size(), 1u);
    EXPECT_EQ(CompdocListing(folder / "new.xls"), old);
    EXPECT_EQ(test::XlrdFacts(folder / "new.xls", true), test::XlrdFacts(kFixtures / name, true));
  }
}

TEST(CompoundFileReadersTest, RowAppendedToAForeignContainerReadsEverywhereAndKeepsTheRest) {
  TestFolder folder;
  WorkbookCell weight;
  weight.column = 1;
  weight.type = CellType::Number;
  weight.number = 77.25;
  WorkbookCell text;
  text.column = 2;
  text.text = "dodano č";
  MakeXlsFormat()->Append(test::NativeFiles(), kFixtures / "gsf_foreign.xls", folder / "out.xls",
                          {{weight, text}});

  EXPECT_EQ(CompdocListing(folder / "out.xls", false),
            CompdocListing(kFixtures / "gsf_foreign.xls", false));
  const std::vector<std::string> facts = test::XlrdFacts(folder / "out.xls");
  EXPECT_EQ(test::StartingWith(facts, "cell 1!202,"),
            (std::vector<std::string>{"cell 1!202,1 number 77.25", "cell 1!202,2 text dodano č"}));
  std::map<std::string, std::string> csv =
      test::LibreOfficeSheetsCsv(folder / "out.xls", folder.Path());
  ASSERT_EQ(csv.count("vaga"), 1u);
  EXPECT_NE(csv["vaga"].find("\n77.25,dodano č,"), std::string::npos) << csv["vaga"];
}

}  // namespace
}  // namespace quorin
