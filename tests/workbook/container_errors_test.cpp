// The containers (the zip archive, the compound file) fail with errors of
// their own; a format hands them on as the workbook's, by which the store
// tells a file it cannot read ("Napaka pri odpiranju") from a row it cannot
// write ("Napaka pri shranjevanju"), with the container's message as it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorin/ods_format.h"
#include "quorin/xls_format.h"
#include "quorin/xlsx_format.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::TestFolder;

std::vector<WorkbookCell> OneRow() {
  WorkbookCell weight;
  weight.column = 1;
  weight.type = CellType::Number;
  weight.number = 12.5;
  return {weight};
}

struct FormatCase {
  const char* name;
  std::function<std::unique_ptr<WorkbookFormat>()> make;
  const char* extension;
  const char* notAContainer;  // the container's message for a file of plain text
};

const FormatCase kFormats[] = {
    {"xlsx", MakeXlsxFormat, ".xlsx", "datoteka ni veljaven zip arhiv"},
    {"ods", MakeOdsFormat, ".ods", "datoteka ni veljaven zip arhiv"},
    {"xls", MakeXlsFormat, ".xls", "datoteka ni delovni zvezek Excel 97-2003 (ni dokument OLE2)"},
};

// Longer than a compound file's header, so that its signature is what fails.
std::string PlainText() {
  std::string text = "Teža;Enota\n";
  for (int i = 0; i < 64; ++i) {
    text += "12,5;kg\n";
  }
  return text;
}

TEST(ContainerErrors, AFileThatIsNoContainerIsAReadErrorWithTheContainersMessage) {
  const std::string text = PlainText();
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto source = folder / (std::string("tuj") + c.extension);
    test::WriteWholeFile(source, text);
    try {
      c.make()->Append(test::NativeFiles(), source, folder / "out.tmp", {OneRow()});
      ADD_FAILURE() << "a file of text read as a workbook";
    } catch (const WorkbookReadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.notAContainer), std::string::npos) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a WorkbookReadError: " << error.what();
    }
    EXPECT_EQ(test::ReadWholeFile(source), text);
  }
}

TEST(ContainerErrors, AContainerThatCannotBeWrittenIsAWriteError) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto target = folder / "ni-mape" / (std::string("nov") + c.extension);
    try {
      c.make()->Create(test::NativeFiles(), target, HeaderRow{}, {OneRow()});
      ADD_FAILURE() << "written into a folder that is not there";
    } catch (const WorkbookWriteError& error) {
      EXPECT_STRNE(error.what(), "");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a WorkbookWriteError: " << error.what();
    }
  }
}

}  // namespace
}  // namespace quorin
