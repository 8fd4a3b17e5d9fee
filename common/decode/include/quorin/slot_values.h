// Value slots P01..P10 and the number conversion of a slot's text.
//
// SlotValues holds the pieces one scale message gave, as text, exactly as the
// decoder cut them. It is emptied at the start of every message; a slot the
// message did not fill stays empty and unfilled. The decoder that owns the
// slots writes them on its own thread; its caller reads them after the call.
//
// ConvertNumber gives a slot text's number form: the digits, at most one
// decimal comma and a leading "-" of a negative reading, or "-999" when the
// text is not a number. It reads no locale and keeps no state: any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorin {

class SwitchedLog;

inline constexpr int kValueSlots = 10;

// The number form of a text that is not a number.
inline constexpr std::string_view kNotANumber = "-999";

class SlotValues {
 public:
  // Empties all ten slots.
  void Clear();

  // Slot n (1..10) takes `text`; throws std::out_of_range for another n.
  void Store(int n, std::string_view text);

  // The text form of slot n (1..10); empty when the message did not fill it.
  const std::string& Text(int n) const;
  bool Filled(int n) const;

 private:
  static void CheckSlot(int n);

  std::array<std::string, kValueSlots + 1> text_{};  // 1..10
  std::array<bool, kValueSlots + 1> filled_{};
};

// "P01".."P10": the name of value slot n.
std::string SlotName(int n);

// Sets the text form of slot n. This is all the editor's decoder does with a
// value; the service's decoder also hands the value to its record
// (StoreSlotValue of output_record.h).
void StoreSlotValue(SlotValues& slots, int n, std::string_view text);

// The number form of `text`:
//  1. only "0".."9", "." and "," are kept; a "-" that stands directly before
//     the number (blanks may come between them) is kept as the sign in
//     front unless a letter or digit stands right before it ("kg -7" -> "-7",
//     "ID-17" -> "17"); every other character is dropped;
//  2. every "." becomes ",";
//  3. the result passes when, after its sign, it is one or more digits with
//     at most one "," (decimal comma, "." as thousands separator, whatever
//     the process locale), and is then returned unchanged;
//  4. otherwise the lines "Napaka pri pretvorbi <text> v število:" and the
//     check's own message go to `log` and the result is "-999".
// Examples: "+0012.50kg" -> "0012,50", "-0.75" -> "-0,75", "1.234,5" -> "-999".
std::string ConvertNumber(std::string_view text, const SwitchedLog& log);

// The number form with every "," replaced by "." ("-999" stays "-999").
std::string PointForm(std::string_view numberForm);

}  // namespace quorin
