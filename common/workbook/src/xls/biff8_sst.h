// The shared string table of a BIFF8 workbook as an append extends it: where
// its strings start, the records that hold the new ones, EXTSST, and the
// cell and ROW records of the new row. Plain functions and one-call objects.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xls/biff8_records.h"

namespace quorin::biff8 {

// ---- the shared string table --------------------------------------------

// Where a string of the table starts: its record in the chain (SST, then
// CONTINUE records) and its offset in that record's body.
struct StringPlace {
  std::size_t record = 0;
  std::size_t offset = 0;
};

// The strings of an SST chain, walked the way readers walk them: a string's
// characters may go on in the next CONTINUE record, which then starts with
// a byte giving their width; everything else runs on as it is.
std::vector<StringPlace> ReadSstPlaces(const std::vector<RawRecord>& chain);

// Adds strings to a shared string table, record by record: a string starts
// where its header and first character fit, its characters go on in
// CONTINUE records as readers expect.
class SstWriter {
 public:
  // `last`: the body of the chain's last record so far (its index `index`).
  SstWriter(std::string last, std::size_t index) : index_(index) {
    bodies_.push_back(std::move(last));
  }

  StringPlace Add(const BiffText& text) {
    const std::size_t width = text.wide ? 2 : 1;
    if (Room() < 3 + (text.units.empty() ? 0 : width))
      bodies_.emplace_back();
    StringPlace place{index_ + bodies_.size() - 1, bodies_.back().size()};
    std::string& head = bodies_.back();
    Put16(head, static_cast<std::uint16_t>(text.units.size()));
    head += static_cast<char>(text.wide ? 1 : 0);
    std::size_t done = 0;
    while (done < text.units.size()) {
      std::size_t take = std::min(text.units.size() - done, Room() / width);
      if (take == 0) {
        bodies_.emplace_back();
        bodies_.back() += static_cast<char>(text.wide ? 1 : 0);
        continue;
      }
      for (std::size_t i = done; i < done + take; ++i) {
        if (text.wide)
          Put16(bodies_.back(), static_cast<std::uint16_t>(text.units[i]));
        else
          bodies_.back() += static_cast<char>(text.units[i]);
      }
      done += take;
    }
    return place;
  }

  // The last record's body, then one body per CONTINUE record to add.
  const std::vector<std::string>& Bodies() const { return bodies_; }

 private:
  std::size_t Room() const { return kMaxRecordBody - bodies_.back().size(); }
  std::size_t index_;
  std::vector<std::string> bodies_;
};

// The EXTSST record for `count` strings: every dsst-th string's stream
// position and its offset in its record. `where(i)` gives both for string i.
template <typename Where>
std::string ExtSstRecord(std::size_t count, Where&& where) {
  // At most 1,027 buckets fit one record.
  const std::size_t dsst = std::max<std::size_t>(8, (count + 1026) / 1027);
  std::string body;
  Put16(body, static_cast<std::uint16_t>(dsst));
  for (std::size_t i = 0; i < count; i += dsst) {
    const auto [position, offset] = where(i);
    Put32(body, static_cast<std::uint32_t>(position));
    Put16(body, static_cast<std::uint16_t>(offset));
    Put16(body, 0);
  }
  return Record(kExtSst, body);
}

std::size_t ExtSstSize(std::size_t count);

std::string CellRecord(std::uint16_t row, const WorkbookCell& cell, std::uint16_t xf,
                       std::optional<std::uint32_t> sstIndex);

std::string RowRecord(std::uint16_t row, std::uint16_t firstColumn, std::uint16_t endColumn);

}  // namespace quorin::biff8
