// Number conversion and slot filling on any text: the number form is "-999"
// or an optional "-", digits and at most one ",", with at least one digit;
// the point form differs only in "." for ","; the workbook writes every
// number form that passed; a slot bound to a number field takes that form.
#include "fuzz_support.h"
#include "quorin/output_record.h"
#include "quorin/slot_values.h"
#include "quorin/switched_log.h"
#include "quorin/workbook_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorin::fuzz::KeptLog log;
  const std::string number = quorin::ConvertNumber(text, quorin::SwitchedLog(log, true));
  const std::string point = quorin::PointForm(number);
  if (!log.lines.empty()) {
    // A text that is not a number: its two lines and the failure marker.
    QUORIN_FUZZ_CHECK(log.lines.size() == 2 && number == "-999", number);
  } else {
    std::string_view body = number;
    if (!body.empty() && body.front() == '-') {
      body.remove_prefix(1);
    }
    int digits = 0, commas = 0;
    for (const char c : body) {
      QUORIN_FUZZ_CHECK((c >= '0' && c <= '9') || c == ',', number);
      digits += c >= '0' && c <= '9';
      commas += c == ',';
    }
    QUORIN_FUZZ_CHECK(digits > 0 && commas <= 1, number);
    // The digits are those of the text, in their order.
    std::string textDigits, numberDigits;
    for (const char c : text) {
      if (c >= '0' && c <= '9')
        textDigits += c;
    }
    for (const char c : number) {
      if (c >= '0' && c <= '9')
        numberDigits += c;
    }
    QUORIN_FUZZ_CHECK(textDigits == numberDigits, number);
    // Beyond a double's range (309 digits and more) no cell can hold it and
    // the workbook refuses it; every shorter number form is written.
    if (numberDigits.size() <= 300) {
      try {
        quorin::ParseDecimal(number);
        quorin::ParseDecimal(point);
      } catch (const std::exception& e) {
        quorin::fuzz::Broken("the workbook writes every number form", number + ": " + e.what());
      }
    }
  }
  QUORIN_FUZZ_CHECK(point.size() == number.size() && point.find(',') == std::string::npos, point);

  // Slot filling: slot 3 bound to a number and a text field.
  quorin::Settings settings;
  settings.fieldKind[1] = "P03Stevilo";
  settings.fieldName[1] = "teza";
  settings.fieldKind[2] = "P03Tekst";
  settings.fieldName[2] = "besedilo";
  quorin::OutputRecord record;
  quorin::ConfigureRecord(record, settings);
  quorin::StoreSlotValue(record, 3, text, quorin::SwitchedLog());
  QUORIN_FUZZ_CHECK(record.field[1].valueText == number, record.field[1].valueText);
  QUORIN_FUZZ_CHECK(record.field[2].valueText == text, "the text field takes the text as it is");
  return 0;
}
