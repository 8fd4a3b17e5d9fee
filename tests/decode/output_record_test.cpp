/*
 * Takes an OutputRecord through its steps and checks each field's text, SQL value and SQL literal,
 * and the joined column and value lists. ConfigureRecord comes first, once for a set of fields;
 * PrepareRecord then begins each message, giving date, time and custom fields their values and
 * clearing the slot values of the message before. StoreSlotValue follows with one slot at a time
 * and serves every field that names that slot. The last two tests check the field kind names and
 * the SQL quoting by themselves.
 */
#include "quorin/output_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/switched_log.h"
#include "support/log_folder.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::LogTextsIn;
using test::TestFolder;

// One numbered field as the settings hold it. The tests fill it by position, so the order kind,
// name, custom text must stay.
struct Field {
  std::string kind;
  std::string name;
  std::string custom;
};

// A record configured from vaga.ini-like settings, at 5 March 2024 14:07:09,
// logging into a temporary folder.
class RecordTest : public ::testing::Test {
 protected:
  void Configure(const std::vector<Field>& fields) {
    Settings settings;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Fields are numbered from 1, so the first entry of the list becomes field 1.
      settings.fieldKind[i + 1] = fields[i].kind;
      settings.fieldName[i + 1] = fields[i].name;
      settings.fieldData[i + 1] = fields[i].custom;
    }
    // The settings end with this method, so the record must keep whatever it needs from them.
    ConfigureRecord(record_, settings);
  }
  std::vector<std::string> Log() const { return LogTextsIn(folder_ / "log"); }

  // The log is built from the folder and the clock, so both must be declared before it.
  TestFolder folder_;
  FixedClock clock_{{2024, 3, 5, 14, 7, 9}};
  DailyLog log_{test::NativeFiles(), folder_ / "log", clock_};
  OutputRecord record_;
};

TEST_F(RecordTest, MixedKindsGiveTheirListsAndForms) {
  Configure({{"Datum in ura", "datum", ""},
             {"P01Stevilo", "teza", ""},
             {"P02Tekst", "koda", ""},
             {"<brez>", "", ""}});
  PrepareRecord(record_, clock_, SwitchedLog(log_, true));
  // The plus sign and the unit are dropped but the leading zeros stay: "+0012.50kg" becomes
  // 0012.50 for SQL and "0012,50" as text.
  StoreSlotValue(record_, 1, "+0012.50kg", SwitchedLog(log_, true));
  StoreSlotValue(record_, 2, "A'1", SwitchedLog(log_, true));

  EXPECT_EQ(record_.columnList, "datum,teza,koda");
  // Numbers stand without quotes; texts and dates are quoted, with quotes inside them doubled. The
  // field of kind "<brez>" adds nothing to either list.
  EXPECT_EQ(record_.valueList, "'2024-03-05 14:07:09',0012.50,'A''1'");
  EXPECT_EQ(record_.field[1].valueText, "05.03.2024 14:07:09");
  EXPECT_EQ(record_.field[2].valueText, "0012,50");
  EXPECT_EQ(record_.field[3].valueText, "A'1");
  EXPECT_EQ(record_.field[4].valueText, "");

  EXPECT_EQ(record_.field[1].sqlValue.type, SqlValue::Type::Text);
  EXPECT_EQ(record_.field[1].sqlValue.text, "2024-03-05 14:07:09");
  EXPECT_EQ(record_.field[2].sqlValue.type, SqlValue::Type::Decimal);
  EXPECT_EQ(record_.field[2].sqlValue.text, "0012.50");
  EXPECT_EQ(record_.field[3].sqlValue.type, SqlValue::Type::Text);
  // The SQL value keeps the plain text, with no outer quotes and nothing doubled; only the literal
  // in the value list is quoted.
  EXPECT_EQ(record_.field[3].sqlValue.text, "A'1");
  EXPECT_EQ(record_.field[4].sqlValue.type, SqlValue::Type::None);
  EXPECT_EQ(record_.field[4].sqlLiteral, "");

  EXPECT_EQ(Log(), std::vector<std::string>{"Polja: datum,teza,koda"});
}

TEST_F(RecordTest, DateTimeAndCustomKindsTakeTheirValuesInPrepare) {
  Configure({{"Datum", "d", ""},
             {"Ura", "u", ""},
             {"Poljubno", "p", "O'Neil"},
             {"Poljubno", "q", ""},
             {"Datum in ura", "", ""}});
  // Another time: single-digit parts are padded, the time separator is ":".
  clock_.Set({2025, 1, 2, 3, 4, 5});
  // The clock was moved after Configure, so the new time in the values shows that it is read here.
  // A SwitchedLog made without arguments writes nothing, hence the empty log at the end.
  PrepareRecord(record_, clock_, SwitchedLog());

  EXPECT_EQ(record_.field[1].valueText, "02.01.2025");
  EXPECT_EQ(record_.field[1].sqlLiteral, "'2025-01-02'");
  EXPECT_EQ(record_.field[2].valueText, "03:04:05");
  EXPECT_EQ(record_.field[2].sqlLiteral, "'03:04:05'");
  EXPECT_EQ(record_.field[3].valueText, "O'Neil");
  EXPECT_EQ(record_.field[3].sqlLiteral, "'O''Neil'");
  EXPECT_EQ(record_.field[4].sqlLiteral, "''");  // an empty custom text is still a value
  // A value without a name adds a value and no column.
  EXPECT_EQ(record_.columnList, "d,u,p,q");
  EXPECT_EQ(record_.valueList, "'2025-01-02','03:04:05','O''Neil','','2025-01-02 03:04:05'");
  EXPECT_TRUE(Log().empty());
}

TEST_F(RecordTest, SlotKindsTakeOnlyValuesOfTheCurrentMessage) {
  // The fields name their slots out of order, and P01 is used by three of them, so field order and
  // slot order can be told apart.
  Configure({{"P01Tekst", "a", ""},
             {"P03Tekst", "c", ""},
             {"P02Stevilo", "b", ""},
             {"P01Stevilo", "n1", ""},
             {"P01Stevilo", "n2", ""}});
  PrepareRecord(record_, clock_, SwitchedLog(log_, true));
  StoreSlotValue(record_, 1, "GS", SwitchedLog(log_, true));
  StoreSlotValue(record_, 2, "", SwitchedLog(log_, true));
  StoreSlotValue(record_, 3, "7", SwitchedLog(log_, true));

  // The values follow the fields, not the slots: P03's '7' stands second although it was stored
  // last. The empty P02 was stored, so it counts as a failed number and not as a missing value.
  EXPECT_EQ(record_.valueList, "'GS','7',-999,-999,-999");
  // Both number fields of P01 ran the conversion: its two lines twice; the
  // empty P02 gives -999 with its own two lines.
  const std::vector<std::string> failedGs = {"Napaka pri pretvorbi  v število:",
                                             "\"\" ni veljavno decimalno število"};
  std::vector<std::string> expected = {"Polja: a,c,b,n1,n2"};
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), failedGs.begin(), failedGs.end());
  }
  EXPECT_EQ(Log(), expected);

  // The next, shorter message fills only P01: the fields of P02 and P03 have
  // no value, whatever the message before gave them.
  PrepareRecord(record_, clock_, SwitchedLog());
  StoreSlotValue(record_, 1, "12.5", SwitchedLog());
  EXPECT_EQ(record_.field[2].valueText, "");
  EXPECT_EQ(record_.field[2].sqlValue.type, SqlValue::Type::None);
  EXPECT_EQ(record_.field[3].sqlLiteral, "");
  EXPECT_EQ(record_.columnList, "a,c,b,n1,n2");
  // P01 feeds fields 1, 4 and 5, once as quoted text and twice as a number. The fields of P02 and
  // P03 add nothing, not even an empty entry.
  EXPECT_EQ(record_.valueList, "'12.5',12.5,12.5");
}

TEST_F(RecordTest, NoValuesGiveAnEmptyValueListButTheFullColumnList) {
  // None of these kinds gives a value: "datum" has the wrong letter case and "P1Tekst" only one
  // digit. A column needs just a name, so the first three appear and the nameless fourth does not.
  Configure({{"<brez>", "x", ""}, {"", "y", ""}, {"datum", "z", ""}, {"P1Tekst", "", ""}});
  PrepareRecord(record_, clock_, SwitchedLog(log_, true));
  StoreSlotValue(record_, 1, "1", SwitchedLog(log_, true));
  EXPECT_EQ(record_.columnList, "x,y,z");
  EXPECT_EQ(record_.valueList, "");
  EXPECT_EQ(Log(), std::vector<std::string>{"Polja: x,y,z"});
}

TEST(FieldKindTest, KindsAreComparedExactly) {
  const struct {
    const char* kind;
    FieldSource source;
    // 0 means that the kind takes no slot. Slot numbers have exactly two digits and run from 01 to
    // 10, so P00 and P11 fall outside.
    int slot;
  } cases[] = {
      {"Datum", FieldSource::Date, 0},
      {"Ura", FieldSource::Time, 0},
      {"Datum in ura", FieldSource::DateAndTime, 0},
      {"Poljubno", FieldSource::Custom, 0},
      {"P01Tekst", FieldSource::SlotText, 1},
      {"P10Tekst", FieldSource::SlotText, 10},
      {"P07Stevilo", FieldSource::SlotNumber, 7},
      {"P10Stevilo", FieldSource::SlotNumber, 10},
      {"<brez>", FieldSource::None, 0},
      {"", FieldSource::None, 0},
      {"datum", FieldSource::None, 0},
      {"Datum ", FieldSource::None, 0},
      {"P1Tekst", FieldSource::None, 0},
      {"P00Tekst", FieldSource::None, 0},
      {"P11Stevilo", FieldSource::None, 0},
      {"p01Tekst", FieldSource::None, 0},
      {"P01tekst", FieldSource::None, 0},
      {"P01Stevilo ", FieldSource::None, 0},
      {"PA1Tekst", FieldSource::None, 0},
  };
  for (const auto& c : cases) {
    const FieldKindInfo info = ClassifyFieldKind(c.kind);
    EXPECT_EQ(info.source, c.source) << '"' << c.kind << '"';
    EXPECT_EQ(info.slot, c.slot) << '"' << c.kind << '"';
  }
  EXPECT_EQ(SlotTextKind(3), "P03Tekst");
  EXPECT_EQ(SlotNumberKind(10), "P10Stevilo");
  // Each kind offered for choice must be one that ClassifyFieldKind knows, or a chosen field would
  // stay without a value. Only kKindNone may give None.
  for (std::string_view kind : OfferedFieldKinds()) {
    EXPECT_TRUE(kind == kKindNone || ClassifyFieldKind(kind).source != FieldSource::None) << kind;
  }
}

TEST(QuoteSqlTextTest, DoublesEveryQuote) {
  EXPECT_EQ(QuoteSqlText("O'Brien"), "'O''Brien'");
  EXPECT_EQ(QuoteSqlText(""), "''");
  // Each of the two quotes becomes two, which makes four, and the enclosing pair brings it to six.
  EXPECT_EQ(QuoteSqlText("''"), "''''''");
}

}  // namespace
}  // namespace quorin
