// xls_bench: appends one record to an .xls workbook the way the store does
// (read the file, write the new workbook beside it, rename it over the file)
// a given number of times and prints the seconds per append and the peak
// memory of the process. Driven by bench/xls_bench.sh.
//
//   xls_bench <workbook.xls> <appends>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "quorin/xls_format.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xls_bench <workbook.xls> <appends>\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const int appends = std::atoi(argv[2]);
  const std::filesystem::path temporary = file.string() + ".new";
  auto format = quorin::MakeXlsFormat();
  std::vector<quorin::WorkbookCell> row(6);
  row[0] = {1, quorin::CellType::Number, 1234.5, ""};
  row[1] = {2, quorin::CellType::Text, 0, "kg"};
  row[2] = {3, quorin::CellType::Text, 0, "A17"};
  row[3] = {4, quorin::CellType::DateTime, 46000.5, ""};
  row[4] = {5, quorin::CellType::Date, 46000, ""};
  row[5] = {6, quorin::CellType::Time, 0.5, ""};
  double total = 0;
  for (int i = 0; i < appends; ++i) {
    auto start = std::chrono::steady_clock::now();
    format->Append(file, temporary, row);
    std::filesystem::rename(temporary, file);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %.1f\n", total / appends, usage.ru_maxrss / 1024.0);
  return 0;
}
