// What the in-place append tests of .xlsx and .ods share: the header of
// their workbooks (n, oznaka, cas) and one append counted through the
// fault layer. Header-only; any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "quorin/workbook_format.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"

namespace quorin::test {

inline HeaderRow InPlaceHeader() {
  FieldArray kinds, names;
  kinds[1] = "P01Stevilo";
  names[1] = "n";
  kinds[2] = "P02Tekst";
  names[2] = "oznaka";
  kinds[3] = "Datum in ura";
  names[3] = "cas";
  return MakeHeaderRow(kinds, names);
}

// One append of `events`' row; the bytes it wrote in place (0: it was a
// full rewrite).
inline std::uint64_t AppendCountingSteps(const std::filesystem::path& file,
                                         const WorkbookFormat& format, AppendEvents& events) {
  FaultFileSystem counting;
  const AppendResult result = AppendRow(counting, file, format, InPlaceHeader(), events);
  EXPECT_EQ(result.status, AppendStatus::Stored) << result.message;
  return counting.Replaces() > 0 ? 0 : counting.Steps();
}

}  // namespace quorin::test
