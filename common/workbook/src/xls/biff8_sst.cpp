#include "xls/biff8_sst.h"

namespace quorin::biff8 {

// The strings of an SST chain, walked the way readers walk them: a string's
// characters may go on in the next CONTINUE record, which then starts with
// a byte giving their width; everything else runs on as it is.
std::vector<StringPlace> ReadSstPlaces(const std::vector<RawRecord>& chain) {
  std::vector<StringPlace> places;
  std::size_t record = 0;
  std::size_t at = 8;  // after cstTotal and cstUnique
  const auto bad = [] { Unreadable("tabela skupnih besedil (SST) je poškodovana"); };
  const auto left = [&] { return chain[record].body.size() - at; };
  const auto next = [&] {
    if (++record >= chain.size())
      bad();
    at = 0;
  };
  // `count` bytes that may run on into the next records.
  const auto skip = [&](std::size_t count) {
    while (count > 0) {
      if (left() == 0)
        next();
      const std::size_t take = std::min(count, left());
      at += take;
      count -= take;
    }
  };
  const auto byte = [&]() -> unsigned {
    if (left() == 0)
      next();
    return static_cast<unsigned char>(chain[record].body[at++]);
  };
  for (;;) {
    while (left() == 0 && record + 1 < chain.size()) {
      ++record;
      at = 0;
    }
    if (left() == 0)
      return places;
    places.push_back({record, at});
    std::size_t characters = byte();
    characters |= static_cast<std::size_t>(byte()) << 8;
    const unsigned flags = byte();
    std::size_t runs = 0, extension = 0;
    if (flags & 0x08) {
      runs = byte();
      runs |= static_cast<std::size_t>(byte()) << 8;
    }
    if (flags & 0x04) {
      for (int i = 0; i < 4; ++i)
        extension |= static_cast<std::size_t>(byte()) << (8 * i);
    }
    bool wide = flags & 0x01;
    while (characters > 0) {
      if (left() == 0) {
        next();
        wide = (byte() & 0x01) != 0;  // the characters go on, with their width
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t take = std::min(characters, left() / width);
      if (take == 0)
        bad();  // half a character at the end of a record
      at += take * width;
      characters -= take;
    }
    skip(4 * runs + extension);
  }
}

std::size_t ExtSstSize(std::size_t count) {
  const std::size_t dsst = std::max<std::size_t>(8, (count + 1026) / 1027);
  return 4 + 2 + 8 * ((count + dsst - 1) / dsst);
}

std::string CellRecord(std::uint16_t row, const WorkbookCell& cell, std::uint16_t xf,
                       std::optional<std::uint32_t> sstIndex) {
  std::string b;
  Put16(b, row);
  Put16(b, static_cast<std::uint16_t>(cell.column - 1));
  Put16(b, xf);
  if (sstIndex) {
    Put32(b, *sstIndex);
    return Record(kLabelSst, b);
  }
  if (!std::isfinite(cell.number)) {  // no such number in a workbook: #NUM!
    b += '\x24';
    b += '\x01';
    return Record(kBoolErr, b);
  }
  std::uint64_t bits = std::bit_cast<std::uint64_t>(cell.number);
  Put32(b, static_cast<std::uint32_t>(bits));
  Put32(b, static_cast<std::uint32_t>(bits >> 32));
  return Record(kNumber, b);
}

std::string RowRecord(std::uint16_t row, std::uint16_t firstColumn, std::uint16_t endColumn) {
  std::string b;
  Put16(b, row);
  Put16(b, firstColumn);
  Put16(b, endColumn);
  Put16(b, 0x00FF);  // default height
  Put16(b, 0);
  Put16(b, 0);
  Put32(b, 0x00000100);
  return Record(kRow, b);
}

}  // namespace quorin::biff8
