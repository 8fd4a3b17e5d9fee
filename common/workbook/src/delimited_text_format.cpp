// Delimited text: an append streams the file once, remembers where its last
// non-empty record ends (line ends inside quotes belong to the field), and
// writes that much, a line end and the new record. Empty lines after the last
// record are not rows anybody wrote; the new record takes their place.
#include "quorin/delimited_text_format.h"

#include <cstring>
#include <fstream>

#include "workbook_xml.h"

namespace quorin {
namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string Field(const WorkbookCell& cell) {
  switch (cell.type) {
    case CellType::Number:
      return workbook::FormatNumberComma(cell.number);
    case CellType::Text:
      return cell.text.empty() ? std::string() : Quoted(cell.text);
    case CellType::Date:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "dd.mm.yyyy");
    case CellType::Time:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "hh:nn:ss");
    case CellType::DateTime:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "dd.mm.yyyy hh:nn:ss");
  }
  return {};
}

template <typename Cell, typename Text>
std::string Line(const std::vector<Cell>& cells, Text text) {
  int last = 0;
  for (const auto& cell : cells) {
    if (!text(cell).empty()) {
      last = std::max(last, cell.column);
    }
  }
  std::vector<std::string> fields(static_cast<std::size_t>(last));
  for (const auto& cell : cells) {
    if (cell.column >= 1 && cell.column <= last) {
      fields[static_cast<std::size_t>(cell.column - 1)] = text(cell);
    }
  }
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      line += ';';
    }
    line += fields[i];
  }
  return line + "\r\n";
}

class DelimitedTextFormat final : public WorkbookFormat {
 public:
  void Create(const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<WorkbookCell>& row) const override {
    std::FILE* out = std::fopen(target.string().c_str(), "wb");
    if (out == nullptr) {
      throw WorkbookWriteError("ne morem ustvariti datoteke: " + std::string(std::strerror(errno)));
    }
    const std::string content =
        Line(header.cells,
             [](const HeaderCell& c) { return c.text.empty() ? "" : Quoted(c.text); }) +
        Line(row, Field);
    const bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    if (std::fclose(out) != 0 || !ok) {
      throw WorkbookWriteError("pisanje datoteke ni uspelo");
    }
  }

  void Append(const std::filesystem::path& source, const std::filesystem::path& target,
              const std::vector<WorkbookCell>& row) const override {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      throw WorkbookReadError("ne morem brati datoteke " + source.string());
    }
    // Pass 1: where the last record that holds anything ends.
    std::uint64_t position = 0, lastEnd = 0;
    bool quoted = false;
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      for (std::size_t i = 0; i < got; ++i, ++position) {
        const char c = buffer[i];
        if (c == '"') {
          quoted = !quoted;
        }
        if (!quoted && (c == '\n' || c == '\r')) {
          continue;
        }
        lastEnd = position + 1;
      }
    }
    if (in.bad()) {
      throw WorkbookReadError("branje datoteke ni uspelo");
    }
    // Pass 2: that much, a line end, the record.
    in.clear();
    in.seekg(0);
    std::FILE* out = std::fopen(target.string().c_str(), "wb");
    if (out == nullptr) {
      throw WorkbookWriteError("ne morem ustvariti začasne datoteke: " +
                               std::string(std::strerror(errno)));
    }
    bool ok = true;
    std::uint64_t left = lastEnd;
    while (ok && left > 0) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
      in.read(buffer.data(), want);
      if (in.gcount() != want) {
        ok = false;
        break;
      }
      ok = std::fwrite(buffer.data(), 1, static_cast<std::size_t>(want), out) ==
           static_cast<std::size_t>(want);
      left -= static_cast<std::uint64_t>(want);
    }
    // After the last record comes its line end; in an empty file (an empty
    // sheet) the same line end leaves the first row empty.
    const std::string tail = "\r\n" + Line(row, Field);
    ok = ok && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    if (std::fclose(out) != 0 || !ok) {
      throw WorkbookWriteError("pisanje začasne datoteke ni uspelo");
    }
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeDelimitedTextFormat() {
  return std::make_unique<DelimitedTextFormat>();
}

}  // namespace quorin
