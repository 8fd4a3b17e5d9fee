#include "quorin/slot_values.h"

#include <cstdio>
#include <stdexcept>

#include "quorin/switched_log.h"

namespace quorin {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with at most one "," and at least one digit.
bool IsDecimalCommaNumber(std::string_view text) {
  int digits = 0;
  int commas = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      ++digits;
    } else if (c == ',') {
      ++commas;
    } else {
      return false;
    }
  }
  return digits > 0 && commas <= 1;
}

bool IsLetterOrDigit(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes from 0x80 on belong to letters such as Š in UTF-8 or a code page.
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || byte >= 0x80;
}

// Whether the number whose first digit is text[firstDigit] has a "-" of its
// own: directly before it (or before the separator that opens it, as in
// "-.5"), blanks allowed in between, and not itself part of a word such as
// the "-" of "ID-17".
bool SignBefore(std::string_view text, std::size_t firstDigit) {
  std::size_t at = firstDigit;
  if (at > 0 && (text[at - 1] == '.' || text[at - 1] == ',')) {
    --at;
  }
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) {
    --at;
  }
  if (at == 0 || text[at - 1] != '-') {
    return false;
  }
  const std::size_t minus = at - 1;
  return minus == 0 || !IsLetterOrDigit(text[minus - 1]);
}

}  // namespace

void SlotValues::Clear() {
  for (int n = 1; n <= kValueSlots; ++n) {
    text_[n].clear();
    filled_[n] = false;
  }
}

void SlotValues::CheckSlot(int n) {
  if (n < 1 || n > kValueSlots) {
    throw std::out_of_range("value slot " + std::to_string(n) + " is not 1..10");
  }
}

void SlotValues::Store(int n, std::string_view text) {
  CheckSlot(n);
  text_[n].assign(text);
  filled_[n] = true;
}

const std::string& SlotValues::Text(int n) const {
  CheckSlot(n);
  return text_[n];
}

bool SlotValues::Filled(int n) const {
  CheckSlot(n);
  return filled_[n];
}

std::string SlotName(int n) {
  char name[8];
  std::snprintf(name, sizeof name, "P%02d", n);
  return name;
}

void StoreSlotValue(SlotValues& slots, int n, std::string_view text) {
  slots.Store(n, text);
}

std::string ConvertNumber(std::string_view text, const SwitchedLog& log) {
  std::string kept;
  std::size_t firstDigit = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      if (firstDigit == std::string_view::npos) {
        firstDigit = i;
      }
      kept += c;
    } else if (c == '.' || c == ',') {
      kept += ',';
    }
  }
  // A sign without any digit is no sign: "-" alone is the empty text.
  const bool negative = firstDigit != std::string_view::npos && SignBefore(text, firstDigit);
  const std::string number = (negative ? "-" : "") + kept;
  if (IsDecimalCommaNumber(kept)) {
    return number;
  }
  log.Write("Napaka pri pretvorbi " + number + " v število:");
  log.Write("\"" + number + "\" ni veljavno decimalno število");
  return std::string(kNotANumber);
}

std::string PointForm(std::string_view numberForm) {
  std::string point(numberForm);
  for (char& c : point) {
    if (c == ',') {
      c = '.';
    }
  }
  return point;
}

}  // namespace quorin
