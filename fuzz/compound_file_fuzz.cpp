// The OLE2 compound file reader on any bytes: it refuses with its error or
// gives a container that the writer writes and the reader reads back the
// same (names, class ids, stream contents, the tree of storages).
#include <algorithm>
#include <tuple>

#include "fuzz_support.h"
#include "quorin/workbook_format.h"
#include "xls/compound_file.h"

namespace {

// In name order: the writer puts a storage's entries into the tree order
// every reader expects, which a damaged file need not have kept.
std::vector<quorin::CompoundEntry> Sorted(std::vector<quorin::CompoundEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return std::tie(x.name, x.data) < std::tie(y.name, y.data);
  });
  return entries;
}

void ExpectSame(const std::vector<quorin::CompoundEntry>& unsortedA,
                const std::vector<quorin::CompoundEntry>& unsortedB) {
  const auto a = Sorted(unsortedA);
  const auto b = Sorted(unsortedB);
  QUORIN_FUZZ_CHECK(a.size() == b.size(),
                    std::to_string(a.size()) + " != " + std::to_string(b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    QUORIN_FUZZ_CHECK(a[i].name == b[i].name, a[i].name);
    QUORIN_FUZZ_CHECK(a[i].data == b[i].data, a[i].name);
    QUORIN_FUZZ_CHECK(a[i].classId == b[i].classId, a[i].name);
    QUORIN_FUZZ_CHECK(a[i].storage == b[i].storage, a[i].name);
    ExpectSame(a[i].children, b[i].children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  quorin::CompoundFile read;
  try {
    read = quorin::ReadCompoundFile(bytes);
  } catch (const quorin::CompoundFileError&) {
    return 0;
  }
  const auto file = quorin::fuzz::FreshFolder() / "copy.xls";
  try {
    quorin::WriteCompoundFile(*quorin::MakeNativeFileSystem(), file, read);
  } catch (const quorin::CompoundFileError&) {
    return 0;  // a container the writer cannot hold (too many entries, names too long)
  }
  const quorin::CompoundFile back = quorin::ReadCompoundFileFrom(file);
  QUORIN_FUZZ_CHECK(back.rootClassId == read.rootClassId, "root class id");
  ExpectSame(read.entries, back.entries);
  return 0;
}
