/*
 * Reads and converts spreadsheet files by running external programs, Python scripts and headless
 * LibreOffice, and returns what they print or write. Problems are reported as non-fatal test
 * failures, so each function still returns what it has and the calling test goes on. The
 * LibreOffice functions keep profile and results under the caller's work folder, which must
 * outlive any use of a returned path.
 */
#include "support/xls_readers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace quorin::test {
namespace {

const std::string kPython = "/usr/bin/python3";

std::string SupportScript(const std::string& name) {
  return std::string(QUORIN_SOURCE_DIR) + "/tests/support/" + name;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Soffice(const std::filesystem::path& work) {
  return "HOME=" + ShellQuote(work.string()) + " soffice -env:UserInstallation=file://" +
         ShellQuote((work / "lo-profile").string()) + " --headless --norestore";
}

}  // namespace

std::vector<std::string> XlrdFacts(const std::filesystem::path& file, bool styles) {
  CommandResult result =
      RunCommand(kPython + " " + ShellQuote(SupportScript("dump_workbook.py")) + " xls-facts " +
                 ShellQuote(file.string()) + (styles ? " styles" : ""));
  // The captured output is added to the failure, as it holds the script's error text too.
  EXPECT_EQ(result.status, 0) << "xlrd cannot read " << file << ":\n" << result.output;
  return Lines(result.output);
}

std::vector<std::string> StartingWith(const std::vector<std::string>& lines,
                                      const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line; an empty prefix
    // keeps every line.
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line);
  }
  return out;
}

std::vector<std::string> XlsStreamFaults(const std::filesystem::path& file) {
  CommandResult result = RunCommand(kPython + " " + ShellQuote(SupportScript("xls_records.py")) +
                                    " " + ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return Lines(result.output);
}

std::string RunPython(const std::string& script) {
  // The folder lives until the function returns, so the script file exists for the whole run and
  // is removed afterwards, together with anything else written there.
  TestFolder folder;
  WriteWholeFile(folder / "script.py", script);
  CommandResult result = RunCommand(kPython + " " + ShellQuote((folder / "script.py").string()));
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

std::map<std::string, std::string> LibreOfficeSheetsCsv(const std::filesystem::path& file,
                                                        const std::filesystem::path& work) {
  std::filesystem::path out = work / "csv";
  // The loop below takes every file in this folder as a sheet, so results of an earlier call must
  // go first.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  // 44 ",", 34 '"', 76 UTF-8, ..., values as shown, every sheet to its own file.
  CommandResult result = RunCommand(
      Soffice(work) +
      " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'"
      " --outdir " +
      ShellQuote(out.string()) + " " + ShellQuote(file.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  std::map<std::string, std::string> sheets;
  // Each sheet's file is named after the workbook and the sheet: book.xls with a sheet List1 gives
  // book-List1.csv, stored under the key List1. A name without the prefix is kept whole.
  const std::string prefix = file.stem().string() + "-";
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    std::string name = entry.path().stem().string();
    if (name.rfind(prefix, 0) == 0)
      name = name.substr(prefix.size());
    sheets[name] = ReadWholeFile(entry.path());
  }
  EXPECT_FALSE(sheets.empty()) << "LibreOffice wrote no CSV for " << file << ":\n" << result.output;
  return sheets;
}

std::filesystem::path LibreOfficeConvert(const std::filesystem::path& file,
                                         const std::string& filter, const std::string& extension,
                                         const std::filesystem::path& work) {
  std::filesystem::path out = work / "converted";
  std::filesystem::create_directories(out);
  CommandResult result =
      RunCommand(Soffice(work) + " --convert-to " + ShellQuote(extension + ":" + filter) +
                 " --outdir " + ShellQuote(out.string()) + " " + ShellQuote(file.string()));
  // The result keeps the source's stem and takes the new extension, so book.xls converted to ods
  // is expected at converted/book.ods. The extension therefore has to be given without a dot.
  std::filesystem::path converted = out / (file.stem().string() + "." + extension);
  EXPECT_TRUE(std::filesystem::exists(converted)) << result.output;
  return converted;
}

}  // namespace quorin::test
