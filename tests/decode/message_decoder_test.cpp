/*
 * Feeds received messages to ServiceDecoder and EditorDecoder and checks the slots they fill, the
 * lines they log and, for the service, the record handed to the store. For the service,
 * ServiceDecoderRig ties settings, record, clock, log, store and the writingRecord flag together;
 * a test changes the settings first and then calls Decoder(), which configures the record from
 * them. The tables show where the two decoders differ: the service reads plain lists and "ST,"
 * lines, while the editor wants brackets around or within a list and also reads THB messages.
 * Expected logs are compared line by line, so the order of the decoder's steps is part of what is
 * tested.
 */
#include "quorin/message_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "support/log_folder.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using Lines = std::vector<std::string>;
using test::LogTextsIn;
using test::TestFolder;

// A store at the boundary of the decoder: it keeps what it was handed, notes
// writingRecord during the call, writes one log line as a real store does and
// may fail by throwing.
class TestStore final : public RecordStore {
 public:
  // Only references are kept, so the log and the flag must outlive the store.
  TestStore(LogSink& log, const std::atomic<bool>& writingRecord)
      : log_(log), writingRecord_(writingRecord) {}

  bool StoreRecord(const OutputRecord& record) override {
    // Counted before anything can throw, so a failed call counts as well.
    ++calls;
    // The flag has to be read during the call, since it is false again by the time DecodeMessage
    // returns.
    writingDuringStore = writingRecord_.load();
    // A copy keeps the record as it was at this call, whatever the next message does to the
    // decoder's own record.
    stored = record;
    log_.WriteLog(line);
    if (throwText) {
      throw std::runtime_error(*throwText);
    }
    return true;
  }

  std::string line = "shranjeno";
  // Without a text the store succeeds; with one it throws after it has taken the record and
  // written its line.
  std::optional<std::string> throwText;
  int calls = 0;
  bool writingDuringStore = false;
  OutputRecord stored;

 private:
  LogSink& log_;
  const std::atomic<bool>& writingRecord_;
};

// The log entry of a text: the daily log drops CR and LF.
std::string Logged(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

// Puts an expected log together from the lines common to all cases and those of one case.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Filled slots must be exactly P01..P(k) with these texts; the rest unfilled.
void ExpectSlots(const SlotValues& slots, const Lines& texts) {
  // Slots count from 1 and the texts from 0, so P01 is compared with texts[0]. A slot filled with
  // empty text differs from an unfilled one: {""} expects P01 filled and empty, {} expects nothing
  // filled.
  for (int n = 1; n <= kValueSlots; ++n) {
    if (n <= static_cast<int>(texts.size())) {
      EXPECT_TRUE(slots.Filled(n)) << SlotName(n);
      EXPECT_EQ(slots.Text(n), texts[n - 1]) << SlotName(n);
    } else {
      EXPECT_FALSE(slots.Filled(n)) << SlotName(n) << " = " << slots.Text(n);
    }
  }
}

// The service's decoder with a real daily log at 5 March 2024 14:07:09.
class ServiceDecoderRig {
 public:
  // Logging is off in fresh settings, so without this the decoder's own lines would be missing
  // from the log.
  ServiceDecoderRig() { settings.logOn = true; }

  // Configures the record from `settings` and builds the decoder.
  ServiceDecoder& Decoder() {
    // The record takes its fields from the settings at this point, so field kinds and names must
    // be set before Decoder() is called.
    ConfigureRecord(record, settings);
    // A second call destroys the earlier decoder and builds a new one, so a reference returned
    // before must not be used any longer.
    decoder.emplace(settings, record, log, clock, writingRecord, &store);
    return *decoder;
  }
  Lines Log() const { return LogTextsIn(folder / "log"); }

  // The order of the members matters, as they are built from top to bottom: the log needs the
  // folder and the clock, the store needs the log and the flag. The decoder comes last and is
  // destroyed first, while what it was given still exists.
  TestFolder folder;
  FixedClock clock{{2024, 3, 5, 14, 7, 9}};
  DailyLog log{test::NativeFiles(), folder / "log", clock};
  Settings settings;
  OutputRecord record;
  std::atomic<bool> writingRecord{false};
  TestStore store{log, writingRecord};
  // Optional, because it can only be built once the test has finished with the settings.
  std::optional<ServiceDecoder> decoder;
};

// The blank at the end of these texts belongs to the logged line, and the comparison is exact.
const char* const kNotFoundSemicolon = "Nisem našel ;, iščem ST, US, GS, NT ";
const char* const kFoundSt = "Našel ST in , ";
const char* const kNotStored = "Ne zapisujem, ker ni ; niti ST ";

TEST(ServiceDecoderTest, MessageFormats) {
  // Two pieces more than a list can fill: the slots end at P10, and pieces 11 and 12 are dropped
  // without making the message invalid.
  const std::string twelve = "1;2;3;4;5;6;7;8;9;10;11;12";
  // The message is trimmed as a whole, but its pieces are not: "  a ; b \r\n" gives "a " and " b".
  // One leading semicolon is skipped, and a trailing one closes the last piece without opening
  // another, so ";12.5;kg;" has two pieces and ";;" a single empty one.
  const struct {
    const char* name;
    std::string scaleType;
    std::string message;  // as received
    // An "ST," line fills at most six slots, P01 to P06, where a list fills ten. Its later pieces
    // are still traced in the log.
    Lines slots;          // P01.. filled, in order
    // Recognised does not mean that a slot was filled: "ST,+12.5kg" has no second comma and fills
    // none, yet the record is stored. Kern without "S S" is stored too, with an empty P01, while
    // Kern without "kg" is not.
    bool recognised;
    // For an "ST," line, "c: " counts the pieces and "noter: " shows what is left after each. A
    // rest with no comma gets one at its end, so that the last piece is closed as well: "ST,A,B"
    // would leave "B," and then nothing.
    Lines lines;  // the log between "Pretvarjam: " and the closing lines
  } cases[] = {
      {"list", "", "12.5;kg;A17", {"12.5", "kg", "A17"}, true, {}},
      {"list leading and trailing semicolon", "", ";12.5;kg;", {"12.5", "kg"}, true, {}},
      {"list empty piece", "", "a;;b", {"a", "", "b"}, true, {}},
      {"list twelve pieces",
       "",
       twelve,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       true,
       {}},
      {"list eleven pieces and a semicolon",
       "",
       "1;2;3;4;5;6;7;8;9;10;11;",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       true,
       {}},
      {"list wins over a stable header", "", "ST,1;2", {"ST,1", "2"}, true, {}},
      {"list pieces keep their blanks", "", "  a ; b \r\n", {"a ", " b"}, true, {}},
      {"list control characters stay in their piece",
       "",
       std::string("12.5\n;kg") + "\x01" + "x;\tA",
       {"12.5\n", "kg\x01x", "\tA"},
       true,
       {}},
      {"a single semicolon", "", ";", {}, false, {kNotFoundSemicolon}},
      {"two semicolons", "", ";;", {""}, true, {}},
      {"semicolons only", "", ";;;;", {"", "", ""}, true, {}},
      {"stable reading",
       "",
       "ST,GS,+0012.50kg",
       {"GS", "+0012.50kg"},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter: +0012.50kg,", "c: 2", "noter: "}},
      {"stable reading beyond six",
       "",
       "ST,A,B,C,D,E,F,G,H",
       {"A", "B", "C", "D", "E", "F"},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter: B,C,D,E,F,G,H", "c: 2", "noter: C,D,E,F,G,H",
        "c: 3", "noter: D,E,F,G,H", "c: 4", "noter: E,F,G,H", "c: 5", "noter: F,G,H", "c: 6",
        "noter: G,H", "c: 7", "noter: H,", "c: 8", "noter: "}},
      {"stable reading without a second comma",
       "",
       "ST,+12.5kg",
       {},
       true,
       {kNotFoundSemicolon, kFoundSt}},
      {"stable reading of a header alone", "", "ST,", {}, true, {kNotFoundSemicolon, kFoundSt}},
      {"stable reading of one empty piece",
       "",
       "ST,,",
       {""},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter: "}},
      {"ST inside TEST",
       "",
       "TEST,1,2",
       {"1", "2"},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter: 2,", "c: 2", "noter: "}},
      {"stable reading after a leading semicolon",
       "",
       ";ST,1,2",
       {"1", "2"},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter: 2,", "c: 2", "noter: "}},
      {"stable pieces keep their blanks",
       "",
       "ST, GS , 12.5 ",
       {" GS ", " 12.5"},
       true,
       {kNotFoundSemicolon, kFoundSt, "c: 1", "noter:  12.5,", "c: 2", "noter: "}},
      {"other code than ST", "", "US,GS,+0012.50kg", {}, false, {kNotFoundSemicolon}},
      {"no separator", "", "12.5 kg", {}, false, {kNotFoundSemicolon}},
      {"Kern", "Kern", "S S      12.345 kg", {"12.345"}, true, {"tipvage= Kern, OK"}},
      {"Kern without S S", "Kern", "S D      12.345 kg", {""}, true, {"tipvage= Kern, OK"}},
      {"Kern without kg", "Kern", "S S      12.345 g", {}, false, {"tipvage= Kern, ne najdem kg"}},
      {"KERN in capitals", "KERN", "S S 1 kg", {"1"}, true, {"tipvage= KERN, OK"}},
      {"kern reads no list", "kern", "1;2 kg", {""}, true, {"tipvage= kern, OK"}},
      {"THB", "THB", "NO: 12 GS 5 kg", {}, false, {}},
      {"THB with a list", "THB", "12.5;kg", {}, false, {}},
      {"another scale type", "Mettler", "ST,GS,1,2", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig, so the log folder is empty and the store's call count starts at
    // 0.
    ServiceDecoderRig rig;
    rig.settings.scaleType = c.scaleType;
    rig.Decoder().DecodeMessage(c.message);

    ExpectSlots(rig.decoder->Slots(), c.slots);
    EXPECT_EQ(rig.store.calls, c.recognised ? 1 : 0);
    EXPECT_FALSE(rig.writingRecord.load());
    // "Vrednosti: " has nothing after it because no field kinds are set, and "datoteka" is the
    // default target. "shranjeno" is the store's own line; it stands last because the store is
    // called after the target is logged.
    const Lines closing =
        c.recognised ? Lines{"Vrednosti: ", "Cilj: datoteka", "shranjeno"} : Lines{kNotStored};
    EXPECT_EQ(rig.Log(),
              Concat({{"Polja: ", Logged("Pretvarjam: " + c.message)}, c.lines, closing}));
  }
}

// Sets up two fields, the date with time and the number from P01. The decoder is not built here,
// so a test can still change the settings before it calls Decoder().
class ServiceTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.settings.target = "MySQL 5.6";
    rig_.settings.fieldKind[1] = "Datum in ura";
    rig_.settings.fieldName[1] = "datum";
    rig_.settings.fieldKind[2] = "P01Stevilo";
    rig_.settings.fieldName[2] = "teza";
    rig_.store.line = "MYSQL OK";
  }
  ServiceDecoderRig rig_;
};

TEST_F(ServiceTraceTest, SemicolonMessage) {
  rig_.Decoder().DecodeMessage("12.5;kg");
  // Gives the order of one message: the columns, the received text, the values, the target and at
  // last the line of the store.
  EXPECT_EQ(rig_.Log(),
            (Lines{"Polja: datum,teza", "Pretvarjam: 12.5;kg",
                   "Vrednosti: '2024-03-05 14:07:09',12.5", "Cilj: MySQL 5.6", "MYSQL OK"}));
  ExpectSlots(rig_.decoder->Slots(), {"12.5", "kg"});
  ASSERT_EQ(rig_.store.calls, 1);
  EXPECT_TRUE(rig_.store.writingDuringStore);
  EXPECT_FALSE(rig_.writingRecord.load());
  const OutputRecord& stored = rig_.store.stored;
  EXPECT_EQ(stored.columnList, "datum,teza");
  // The same moment has two forms: day first in valueText, year first in the SQL value. Numbers
  // differ likewise, "12,5" with a comma here and "12.5" with a point for SQL.
  EXPECT_EQ(stored.field[1].valueText, "05.03.2024 14:07:09");
  EXPECT_EQ(stored.field[2].valueText, "12,5");
  EXPECT_EQ(stored.field[2].sqlValue.type, SqlValue::Type::Decimal);
  EXPECT_EQ(stored.field[2].sqlValue.text, "12.5");
}

TEST_F(ServiceTraceTest, StableReadingWithAFailedNumber) {
  rig_.Decoder().DecodeMessage("ST,GS,12.5");
  // P01 receives "GS", which holds no number, so the field becomes -999 and the record is stored
  // all the same. The two failure lines stand between "c: 1" and its "noter: " because the slot is
  // stored before the rest is logged. "12.5" lands in P02, which no field uses, so it causes no
  // conversion.
  EXPECT_EQ(rig_.Log(),
            (Lines{"Polja: datum,teza", "Pretvarjam: ST,GS,12.5", kNotFoundSemicolon, kFoundSt,
                   "c: 1", "Napaka pri pretvorbi  v število:", "\"\" ni veljavno decimalno število",
                   "noter: 12.5,", "c: 2", "noter: ", "Vrednosti: '2024-03-05 14:07:09',-999",
                   "Cilj: MySQL 5.6", "MYSQL OK"}));
  ExpectSlots(rig_.decoder->Slots(), {"GS", "12.5"});
  EXPECT_EQ(rig_.store.stored.field[2].valueText, "-999");
  EXPECT_EQ(rig_.store.stored.field[2].sqlValue.text, "-999");
}

// A line of empty pieces traces each piece with the rest of the line; that
// grew with the square of the line's length (a 4 KB line wrote 8 MB).
TEST_F(ServiceTraceTest, LongLineOfEmptyPiecesLogsABoundedTrace) {
  for (const std::size_t length : {std::size_t{4096}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(length);
    // A rig of its own for each length, so that the lines and bytes counted below belong to one
    // message only.
    ServiceDecoderRig rig;
    rig.settings.logOn = true;
    // After "ST," come only commas, each closing an empty piece: 4096 characters make 4093 pieces.
    // Of these 16 are traced, and one line reports the other 4077.
    rig.Decoder().DecodeMessage("ST," + std::string(length - 3, ','));
    EXPECT_EQ(rig.store.calls, 1);
    const Lines log = rig.Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("c: "); }),
              16);
    EXPECT_TRUE(std::find(log.begin(), log.end(),
                          "noter: še " + std::to_string(length - 3 - 16) + " kosov ni izpisanih") !=
                log.end());
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rig.folder / "log")) {
      bytes += entry.file_size();
    }
    // Limiting the number of traced pieces would not be enough for this bound: 16 rests of nearly
    // 64 KB each come to about 1 MB, so the long rests must be shortened too.
    EXPECT_LT(bytes, 128u * 1024u);
  }
}

TEST_F(ServiceTraceTest, NegativeReadingKeepsItsSign) {
  rig_.Decoder().DecodeMessage("ST,GS,-0.75kg,");
  EXPECT_EQ(rig_.store.stored.field[2].valueText, "-999");  // P01 is GS
  // In the list form the number is the first piece and reaches P01. The minus sign must survive in
  // both forms, "-0,75" as text and -0.75 for SQL.
  rig_.Decoder().DecodeMessage("-0.75;kg");
  EXPECT_EQ(rig_.store.stored.field[2].valueText, "-0,75");
  EXPECT_EQ(rig_.store.stored.valueList, "'2024-03-05 14:07:09',-0.75");
}

TEST_F(ServiceTraceTest, NothingCarriesOverBetweenMessages) {
  rig_.settings.fieldKind[3] = "P02Tekst";
  rig_.settings.fieldName[3] = "enota";
  // One decoder is kept for all three messages; calling Decoder() again would build a new one and
  // hide anything carried over.
  ServiceDecoder& decoder = rig_.Decoder();
  decoder.DecodeMessage("1;kg;x");
  EXPECT_EQ(rig_.store.stored.valueList, "'2024-03-05 14:07:09',1,'kg'");
  rig_.clock.Set({2024, 3, 5, 14, 8, 0});
  // One piece fills only P01, so the field of P02 must have no value at all, rather than "kg" from
  // the message before. The date shows the new clock time, so it is taken anew for each message.
  decoder.DecodeMessage("2;");
  ExpectSlots(decoder.Slots(), {"2"});
  EXPECT_EQ(rig_.store.stored.valueList, "'2024-03-05 14:08:00',2");
  EXPECT_EQ(rig_.store.stored.field[3].sqlValue.type, SqlValue::Type::None);
  decoder.DecodeMessage("12.5 kg");  // not recognised: slots empty, nothing stored
  ExpectSlots(decoder.Slots(), {});
  EXPECT_EQ(rig_.store.calls, 2);
}

TEST_F(ServiceTraceTest, LogSwitchOffWritesNothingAndStillStores) {
  rig_.settings.logOn = false;
  rig_.store.line.clear();
  ServiceDecoder& decoder = rig_.Decoder();
  // The number fails here as well, and the stored -999 shows that the conversion does not depend
  // on the log switch.
  decoder.DecodeMessage("ST,GS,12.5");
  decoder.DecodeMessage("nothing");
  EXPECT_EQ(rig_.store.calls, 1);
  EXPECT_EQ(rig_.store.stored.valueList, "'2024-03-05 14:07:09',-999");
  // Only the test store's own (empty) line reached the log.
  EXPECT_EQ(rig_.Log(), Lines{""});
}

TEST_F(ServiceTraceTest, WritingRecordIsClearedWhenTheStoreThrows) {
  rig_.store.throwText = "povezava prekinjena";
  ServiceDecoder& decoder = rig_.Decoder();
  // Caught by hand so that the text of the exception can be checked too. ADD_FAILURE is reached
  // only if nothing was thrown.
  try {
    decoder.DecodeMessage("12.5;kg");
    ADD_FAILURE() << "the store's failure did not pass on to the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "povezava prekinjena");
  }
  EXPECT_TRUE(rig_.store.writingDuringStore);
  // The flag has to be cleared on the way out through an exception as well, or it would go on
  // reporting a write that has ended.
  EXPECT_FALSE(rig_.writingRecord.load());

  // The next message is decoded and stored as usual.
  rig_.store.throwText.reset();
  decoder.DecodeMessage("13;kg");
  EXPECT_EQ(rig_.store.calls, 2);
  EXPECT_EQ(rig_.store.stored.valueList, "'2024-03-05 14:07:09',13");
  EXPECT_FALSE(rig_.writingRecord.load());
}

// A log that cannot be written (a full disk) loses its lines, not the record.
TEST(ServiceDecoderTest, AFailingLogCostsNoRecord) {
  class FullDisk final : public LogSink {
   public:
    void WriteLog(std::string_view) override { throw LogError("disk je poln"); }
  } fullDisk;
  ServiceDecoderRig rig;
  rig.settings.fieldKind[1] = "P01Stevilo";
  rig.settings.fieldName[1] = "teza";
  ConfigureRecord(rig.record, rig.settings);
  // Built by hand because Decoder() would pass the rig's working log. The store keeps that working
  // log, so only the decoder's own lines fail.
  ServiceDecoder decoder(rig.settings, rig.record, fullDisk, rig.clock, rig.writingRecord,
                         &rig.store);
  // Holds back what is written to stderr until GetCapturedStderr ends the capture; the two calls
  // must stay paired.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(decoder.DecodeMessage("12.5;kg"));
  // "x" is no number, so the lines about the failed conversion go to the full disk too. The record
  // must still arrive, with -999.
  EXPECT_NO_THROW(decoder.DecodeMessage("x;kg"));  // also the number failure's lines
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.store.calls, 2);
  EXPECT_EQ(rig.store.stored.valueList, "-999");
  EXPECT_FALSE(rig.writingRecord.load());
}

TEST_F(ServiceTraceTest, NoStoreForAnotherTarget) {
  rig_.settings.target = "nikamor";
  ConfigureRecord(rig_.record, rig_.settings);
  // Built by hand with a null store, since Decoder() passes the rig's store each time. The record
  // is still filled and its values logged; the trace ends with the target.
  ServiceDecoder decoder(rig_.settings, rig_.record, rig_.log, rig_.clock, rig_.writingRecord,
                         nullptr);
  decoder.DecodeMessage("12.5;kg");
  EXPECT_EQ(rig_.Log(), (Lines{"Polja: datum,teza", "Pretvarjam: 12.5;kg",
                               "Vrednosti: '2024-03-05 14:07:09',12.5", "Cilj: nikamor"}));
  EXPECT_FALSE(rig_.writingRecord.load());
}

// --- editor ------------------------------------------------------------------

TEST(EditorDecoderTest, MessageFormats) {
  // A list needs a semicolon and both brackets, but the brackets may stand anywhere, even as
  // "]1;2[". They are not removed and stay in the pieces.
  const struct {
    const char* name;
    std::string scaleType;
    std::string message;
    // A list fills at most six slots. THB fills two: P01 from "NO:" to "GS", and P02 from there to
    // the first "g", which is why "45.6 kg" gives "45.6 k". Where no such "g" is found, P02 is
    // filled with empty text.
    Lines slots;
    // Each "noter: " shows the rest after one piece, without the counter that the service writes.
    // A rest that has no semicolon gets one, so "A17]" appears as "A17];".
    Lines lines;  // the log after "Pretvarjam: " and "Začetek - tip vage: "
  } cases[] = {
      {"bracketed list",
       "",
       "[12.5;kg;A17]",
       {"[12.5", "kg", "A17]"},
       {"Našel ; ", "noter: kg;A17]", "noter: A17];", "noter: "}},
      {"brackets anywhere, in any order",
       "",
       "]1;2[",
       {"]1", "2["},
       {"Našel ; ", "noter: 2[;", "noter: "}},
      {"list beyond six",
       "",
       "1;2;3;4;5;6;7;[8]",
       {"1", "2", "3", "4", "5", "6"},
       {"Našel ; ", "noter: 2;3;4;5;6;7;[8]", "noter: 3;4;5;6;7;[8]", "noter: 4;5;6;7;[8]",
        "noter: 5;6;7;[8]", "noter: 6;7;[8]", "noter: 7;[8]", "noter: [8];", "noter: "}},
      {"leading semicolon", "", ";[a;b]", {"[a", "b]"}, {"Našel ; ", "noter: b];", "noter: "}},
      {"list control character",
       "",
       std::string("[1\x01;2]"),
       {"[1\x01", "2]"},
       {"Našel ; ", "noter: 2];", "noter: "}},
      {"list without brackets", "", "12.5;kg", {}, {}},
      {"brackets without a list", "", "[12.5 kg]", {}, {}},
      {"no stable reading", "", "ST,GS,[12.5]", {}, {}},
      {"Kern",
       "Kern",
       "S S      12.345 kg",
       {"12.345"},
       {"tipvage= Kern, OK", "tipvage= Kern, data: 12.345"}},
      {"Kern without S S",
       "kern",
       "S D 12.345 kg",
       {""},
       {"tipvage= kern, OK", "tipvage= kern, data: "}},
      {"Kern without kg", "KERN", "S S 12.345 g", {}, {"tipvage= KERN, ne najdem kg"}},
      {"Kern ignores a bracketed list", "Kern", "[1;2]", {}, {"tipvage= Kern, ne najdem kg"}},
      {"THB",
       "THB",
       "NO:   123  GS  45.6 kg",
       {"123", "45.6 k"},
       {"tipvage= THB, OK", "tipvage= THB, data: 123 45.6 k"}},
      {"THB without g",
       "thb",
       "NO: 7 GS 5 t",
       {"7", ""},
       {"tipvage= thb, OK", "tipvage= thb, data: 7 "}},
      {"THB with g before GS",
       "THB",
       "NO:1 g GS 2 kg",
       {"1 g", ""},
       {"tipvage= THB, OK", "tipvage= THB, data: 1 g "}},
      {"THB without NO:", "THB", "GS 45.6 kg", {}, {"tipvage= THB, ne najdem podatkov"}},
      {"THB reads no list", "THB", "[1;2]", {}, {"tipvage= THB, ne najdem podatkov"}},
      {"another scale type", "Mettler", "[1;2]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    FixedClock clock({2024, 3, 5, 14, 7, 9});
    DailyLog log(test::NativeFiles(), folder / "log", clock);
    Settings settings;
    settings.logOn = true;
    settings.scaleType = c.scaleType;
    // The editor's decoder has no record, clock or store; slots and log are all it leaves behind.
    EditorDecoder decoder(settings, log);
    decoder.DecodeMessage(c.message);

    ExpectSlots(decoder.Slots(), c.slots);
    EXPECT_EQ(LogTextsIn(folder / "log"),
              Concat({{Logged("Pretvarjam: " + c.message), "Začetek - tip vage: " + c.scaleType},
                      c.lines}));
  }
}

TEST(EditorDecoderTest, SettingsOfTheMomentAndEmptiedSlots) {
  TestFolder folder;
  FixedClock clock({2024, 3, 5, 14, 7, 9});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  Settings settings;
  // Built once, before the settings change, and it sees the later changes; the settings must
  // therefore live as long as the decoder.
  EditorDecoder decoder(settings, log);

  decoder.DecodeMessage("[1;2;3]");
  ExpectSlots(decoder.Slots(), {"[1", "2", "3]"});
  // The editor changes its settings between messages; the decoder follows.
  settings.scaleType = "THB";
  decoder.DecodeMessage(" NO: 5 GS 1.2 kg \r\n");
  ExpectSlots(decoder.Slots(), {"5", "1.2 k"});
  settings.scaleType = "Kern";
  // Without "kg" the Kern message is not recognised, and the slots of the THB message before it
  // must be empty again.
  decoder.DecodeMessage("S S 7 g");
  ExpectSlots(decoder.Slots(), {});
  // The log switch was off throughout.
  EXPECT_TRUE(LogTextsIn(folder / "log").empty());
}

}  // namespace
}  // namespace quorin
