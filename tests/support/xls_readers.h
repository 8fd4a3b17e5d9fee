// Independent readers of workbook files for tests: python3-xlrd (under
// Debian's /usr/bin/python3) and LibreOffice headless, each run as a child
// process. Any thread; each call makes its own temporary files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorin::test {

// What xlrd reads from an .xls file, one fact per line (see "xls-facts" in
// tests/support/dump_workbook.py): "sheet ...", "cell ...", with `styles` also
// "style ..." and "width ..." lines, and a last line "active <sheet name>".
// Fails the current test when xlrd cannot read the file.
std::vector<std::string> XlrdFacts(const std::filesystem::path& file, bool styles = false);

// The lines of `lines` that start with `prefix`, in order.
std::vector<std::string> StartingWith(const std::vector<std::string>& lines,
                                      const std::string& prefix);

// The faults that tests/support/xls_records.py finds among the stream
// positions stored in an .xls file, then its "records ..." summary line.
std::vector<std::string> XlsStreamFaults(const std::filesystem::path& file);

// Runs a python3 script (with xlrd and xlwt at hand); returns its output.
// Fails the current test when the script fails.
std::string RunPython(const std::string& script);

// Each sheet of `file` converted to CSV by LibreOffice headless (its values
// as shown, UTF-8, "," between fields), by sheet name. Uses a private user
// profile in `work`. Fails the current test when the conversion fails.
std::map<std::string, std::string> LibreOfficeSheetsCsv(const std::filesystem::path& file,
                                                        const std::filesystem::path& work);

// Converts `file` with LibreOffice headless to the format of `extension`
// ("xls" writes Excel 97-2003) in `work`; returns the new file.
std::filesystem::path LibreOfficeConvert(const std::filesystem::path& file,
                                         const std::string& filter, const std::string& extension,
                                         const std::filesystem::path& work);

}  // namespace quorin::test
