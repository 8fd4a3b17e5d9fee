#include "cells/number_format.h"

namespace quorin::workbook {

std::string FormatMeaning(std::string_view code) {
  // Letters are format codes (compared without case); everything else is a
  // literal, marked so that an escaped letter stays apart from a code.
  constexpr char kLiteral = '\x01';
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        out += kLiteral;
        out += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\' && i + 1 < code.size()) {
      out += kLiteral;
      out += code[++i];
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 'a' && c <= 'z') {
      out += c;
    } else {
      out += kLiteral;
      out += c;
    }
  }
  return out;
}

}  // namespace quorin::workbook
