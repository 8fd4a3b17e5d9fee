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
  bool negative = false;
  bool digitSeen = false;
  for (char c : text) {
    if (IsDigit(c)) {
      digitSeen = true;
      kept += c;
    } else if (c == '.' || c == ',') {
      kept += ',';
    } else if (c == '-' && !digitSeen) {
      negative = true;
    }
  }
  // A sign without any digit is no sign: "-" alone is the empty text.
  const std::string number = (negative && digitSeen ? "-" : "") + kept;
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
