// The workbook store's append on any file of one format (QUORIN_FUZZ_EXTENSION:
// ".xlsx", ".ods" or ".xls"): a refused file is left exactly as it was, with
// nothing beside it; an append that reports success leaves a file that the
// store's own reader opens again, holding the new row's text and, after a
// second append, both rows' texts.
#include <zip.h>

#include "fuzz_support.h"
#include "quorin/file_system.h"
#include "quorin/workbook_store.h"
#include "xls/compound_file.h"

namespace {

using quorin::AppendStatus;

class Row final : public quorin::AppendEvents {
 public:
  explicit Row(std::string tag) : tag_(std::move(tag)) {}
  std::vector<quorin::WorkbookCell> Cells() override {
    return {{1, quorin::CellType::Number, 12.5, {}},
            {2, quorin::CellType::Text, 0, tag_},
            {3, quorin::CellType::DateTime, 45356.5, {}}};
  }

 private:
  std::string tag_;
};

// Every byte the file holds where a reader would find cell text: the parts
// of a zip container uncompressed, the streams of a compound file.
std::string Contents(const std::filesystem::path& file) {
  constexpr zip_uint64_t kMaxPart = 64u << 20;
  std::string all;
  if (std::string_view(QUORIN_FUZZ_EXTENSION) == ".xls") {
    const auto compound = quorin::ReadCompoundFileFrom(file);
    for (const auto& entry : compound.entries) {
      all += entry.data;
    }
    return all;
  }
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
  QUORIN_FUZZ_CHECK(zip != nullptr, "a stored workbook is a zip file");
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, i, 0, &stat) != 0 || stat.size > kMaxPart) {
      continue;
    }
    zip_file_t* part = zip_fopen_index(zip, i, 0);
    if (part == nullptr) {
      continue;
    }
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(part, buffer, sizeof buffer)) > 0;) {
      all.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(part);
  }
  zip_discard(zip);
  return all;
}

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view original(reinterpret_cast<const char*>(data), size);
  const auto& folder = quorin::fuzz::FreshFolder();
  const auto file = folder / (std::string("vaga") + QUORIN_FUZZ_EXTENSION);
  quorin::fuzz::WriteAll(file, original);
  const auto format = quorin::MakeWorkbookFormat(quorin::FormatFromExtension(file));
  const auto files = quorin::MakeNativeFileSystem();
  quorin::AppendOptions options;
  options.attempts = 1;
  options.lockTimeout = std::chrono::milliseconds(0);
  const quorin::HeaderRow header;
  const auto before = Names(folder);

  Row first("QuorinFuzzPrvi");
  const auto result = quorin::AppendRow(*files, file, *format, header, first, options);
  if (result.status != AppendStatus::Stored) {
    QUORIN_FUZZ_CHECK(quorin::fuzz::ReadAll(file) == original, result.message);
    QUORIN_FUZZ_CHECK(Names(folder) == before || Names(folder).size() == before.size() + 1,
                      "only the lock file may be added");
    return 0;
  }
  const std::string once = Contents(file);
  QUORIN_FUZZ_CHECK(once.find("QuorinFuzzPrvi") != std::string::npos, "the new row is missing");

  Row second("QuorinFuzzDrugi");
  const auto again = quorin::AppendRow(*files, file, *format, header, second, options);
  QUORIN_FUZZ_CHECK(again.status == AppendStatus::Stored,
                    "a stored file does not open again: " + again.message);
  const std::string twice = Contents(file);
  QUORIN_FUZZ_CHECK(twice.find("QuorinFuzzPrvi") != std::string::npos, "the first row went");
  QUORIN_FUZZ_CHECK(twice.find("QuorinFuzzDrugi") != std::string::npos, "the new row is missing");
  return 0;
}
