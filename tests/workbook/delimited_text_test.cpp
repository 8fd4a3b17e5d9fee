// ;-separated text: appends in the file's own encoding, the end of the last
// record found from the end of the file, and in-place appends that a crash
// at any step or a damaged journal never cost an acknowledged row.
#include <gtest/gtest.h>

#include "quorin/delimited_text_format.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::Fields;
using test::Joined;
using test::ReadWholeFile;
using test::Service;
using test::TestFolder;
using test::WriteWholeFile;

const Fields kTwo{{{"P01Stevilo", "n"}, {"P02Tekst", "t"}}};

// The file decoded strictly with Python's codec `codec`, as UTF-8.
std::string Decoded(const TestFolder& folder, const std::filesystem::path& file,
                    const std::string& codec) {
  return test::Python(folder,
                      "import sys\n"
                      "data = open(sys.argv[1], 'rb').read().decode('" +
                          codec +
                          "')\n"
                          "sys.stdout.buffer.write(data.encode('utf-8'))\n",
                      file);
}

std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST(DelimitedTextEncoding, AppendsInTheFilesOwnEncoding) {
  const struct {
    const char* name;
    std::string content;  // the file before the append
    const char* codec;    // Python's codec that must read all of it
    std::string text;     // all of it afterwards, as UTF-8
    bool lossy;           // a character the code page lacks became "?"
  } cases[] = {
      {"windows-1250", "\"\x8Eito\";1\r\n", "cp1250", "\"Žito\";1\r\n12,5;\"čšž?\"\r\n", true},
      {"utf-16le", "\xFF\xFE" + Utf16("\"a\";1\r\n", false), "utf-16",
       "\"a\";1\r\n12,5;\"čšž漢\"\r\n", false},
      {"utf-16be", "\xFE\xFF" + Utf16("\"a\";1\r\n", true), "utf-16",
       "\"a\";1\r\n12,5;\"čšž漢\"\r\n", false},
      {"utf-8 with bom", "\xEF\xBB\xBF\"Žito\";1\r\n", "utf-8-sig",
       "\"Žito\";1\r\n12,5;\"čšž漢\"\r\n", false},
      {"utf-8 without bom", "\"Žito\";1\r\n", "utf-8", "\"Žito\";1\r\n12,5;\"čšž漢\"\r\n", false},
      {"ascii", "\"a\";1\r\n", "utf-8", "\"a\";1\r\n12,5;\"čšž漢\"\r\n", false},
      // An empty file holds nothing whose encoding must be kept: it gets the
      // byte-order mark of a new file; its first row stays empty.
      {"empty", "", "utf-8-sig", "\r\n12,5;\"čšž漢\"\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "tehtanja.csv";
    WriteWholeFile(file, c.content);
    Service service(file, kTwo);
    ASSERT_TRUE(service.Append("12,5", "čšž漢")) << Joined(service.log.Texts());
    EXPECT_EQ(Decoded(folder, file, c.codec), c.text);
    const std::vector<std::string> logged = service.log.Texts();
    const auto notes = std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
      return line.find("kot \"?\"") != std::string::npos;
    });
    EXPECT_EQ(notes, c.lossy ? 1 : 0) << Joined(service.log.Texts());
  }
}

// A 1250 character far into a big file that starts in plain ASCII: the end of
// the file decides, as its start would.
TEST(DelimitedTextEncoding, AnsiTextNearTheEndOfABigFileIsSeen) {
  TestFolder folder;
  const auto file = folder / "velika.txt";
  std::string content;
  while (content.size() < 300000) {
    content += "1;\"a\"\r\n";
  }
  content += "2;\"\x9A\"\r\n";  // š
  WriteWholeFile(file, content);
  Service service(file, kTwo);
  ASSERT_TRUE(service.Append("3", "ž"));
  EXPECT_EQ(ReadWholeFile(file), content + "3;\"\x9E\"\r\n");
}

TEST(DelimitedTextFile, NewFileStartsWithAUtf8ByteOrderMark) {
  TestFolder folder;
  const auto file = folder / "nova.csv";
  Service service(file, kTwo);
  ASSERT_TRUE(service.Append("1", "č"));
  EXPECT_EQ(ReadWholeFile(file), "\xEF\xBB\xBF\"n\";\"t\"\r\n1;\"č\"\r\n");
}

TEST(DelimitedTextFile, TheLastRecordEndsBeforeItsLineEnds) {
  const struct {
    const char* name;
    std::string before;
    std::string after;  // after two appends
  } cases[] = {
      // A quoted field that never closes is closed before the new record
      // (every reader would read the record into it otherwise).
      {"open quote", "1;\"a\r\n", "1;\"a\"\r\n2;\"x\"\r\n2;\"x\"\r\n"},
      {"quote in the middle", "1;a\"b\r\n", "1;a\"b\r\n2;\"x\"\r\n2;\"x\"\r\n"},
      {"empty lines after the last record", "1;\"a\"\r\n\r\n\n\r\n",
       "1;\"a\"\r\n2;\"x\"\r\n2;\"x\"\r\n"},
      {"no line end after the last record", "1;\"a\"", "1;\"a\"\r\n2;\"x\"\r\n2;\"x\"\r\n"},
      {"unix line end", "1;\"a\"\n", "1;\"a\"\r\n2;\"x\"\r\n2;\"x\"\r\n"},
      // A line break inside a quoted field that ends the file stays in it.
      {"quoted line break", "1;\"a\r\nb\"\r\n", "1;\"a\r\nb\"\r\n2;\"x\"\r\n2;\"x\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "konec.txt";
    WriteWholeFile(file, c.before);
    Service service(file, kTwo, false);
    ASSERT_TRUE(service.Append("2", "x"));
    ASSERT_TRUE(service.Append("2", "x"));
    EXPECT_EQ(ReadWholeFile(file), c.after);
  }
}

// The records as Python's csv module reads the file, strictly decoded with
// `codec`: one line per record, its fields joined by "|".
std::vector<std::string> CsvRecords(const TestFolder& folder, const std::filesystem::path& file,
                                    const std::string& codec) {
  return test::Lines(
      test::Python(folder,
                   "import sys, csv, io\n"
                   "text = open(sys.argv[1], 'rb').read().decode('" +
                       codec +
                       "')\n"
                       "for r in csv.reader(io.StringIO(text, newline=''),"
                       " delimiter=';'):\n"
                       "    print('|'.join(f.replace('\\r\\n', '<nl>') for f in r))\n",
                   file));
}

// A last record that whoever wrote it did not finish (a write cut short, a
// program that does not end its last line) is closed before the new record,
// with one log line, so that every reader sees the new record as a record
// of its own and the file stays in its encoding.
TEST(DelimitedTextFile, AnUnfinishedLastRecordIsClosedBeforeTheNewOne) {
  std::string lines;
  for (int n = 1; n <= 60; ++n) {
    lines += std::to_string(n) + ";\"čšž " + std::to_string(n) + "\"\r\n";
  }
  const struct {
    const char* name;
    std::string before;
    const char* codec;
    std::vector<std::string> records;  // the last ones, after the append
    bool logged;
  } cases[] = {
      {"open quote", "1;\"a\r\n", "utf-8", {"1|a", "2|ž"}, true},
      {"open quote after a doubled one", "1;\"a\"\"b", "utf-8", {"1|a\"b", "2|ž"}, true},
      {"quoted line break, closed", "1;\"a\r\nb\"\r\n", "utf-8", {"1|a<nl>b", "2|ž"}, false},
      {"stray quote inside a field", "1;a\"b\r\n", "utf-8", {"1|a\"b", "2|ž"}, false},
      {"no line end", "1;\"a\"", "utf-8", {"1|a", "2|ž"}, true},
      // Cut inside the last "ž" of 60 UTF-8 lines: still UTF-8, the half
      // character shown as U+FFFD, the open quote closed.
      {"utf-8 cut inside a character",
       lines + "61;\"čšž\xC5",
       "utf-8",
       {"60|čšž 60", "61|čš\xC5\xBE\xEF\xBF\xBD", "2|ž"},
       true},
      {"utf-8 with bom cut inside a character",
       "\xEF\xBB\xBF"
       "1;\"\xE6\xBC",
       "utf-8-sig",
       {"1|\xEF\xBF\xBD", "2|ž"},
       true},
      {"utf-8 cut at the start of a line",
       "\xEF\xBB\xBF"
       "1;a\r\n\xC5",
       "utf-8-sig",
       {"1|a", "\xEF\xBF\xBD", "2|ž"},
       true},
      {"utf-16 open quote", "\xFF\xFE" + Utf16("1;\"a", false), "utf-16", {"1|a", "2|ž"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "nedokoncana.csv";
    WriteWholeFile(file, c.before);
    Service service(file, kTwo);
    ASSERT_TRUE(service.Append("2", "ž")) << Joined(service.log.Texts());
    auto records = CsvRecords(folder, file, c.codec);
    ASSERT_GE(records.size(), c.records.size()) << Joined(records);
    records.erase(records.begin(), records.end() - static_cast<long>(c.records.size()));
    EXPECT_EQ(records, c.records);
    const std::vector<std::string> logged = service.log.Texts();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) {
                              return line.starts_with("Zadnja vrstica datoteke ni bila dokončana");
                            }),
              c.logged ? 1 : 0)
        << Joined(logged);
    // Closed once: the next append finds a finished file.
    Service again(file, kTwo);
    ASSERT_TRUE(again.Append("3", "c"));
    EXPECT_EQ(CsvRecords(folder, file, c.codec).back(), "3|c");
    for (const auto& line : again.log.Texts()) {
      EXPECT_FALSE(line.starts_with("Zadnja vrstica")) << line;
    }
  }
}

// A file that starts in ASCII and ends in a byte that is a letter of the
// code page but only the start of a UTF-8 character ("Č" in 1250): nothing
// tells it is UTF-8, so it stays a letter of the code page.
TEST(DelimitedTextEncoding, AsciiEndingInACodePageLetterIsNotACutCharacter) {
  TestFolder folder;
  const auto file = folder / "ansi.csv";
  WriteWholeFile(file, "1;\"a\"\r\n2;\"\xC8");
  Service service(file, kTwo);
  ASSERT_TRUE(service.Append("3", "č"));
  EXPECT_EQ(ReadWholeFile(file), "1;\"a\"\r\n2;\"\xC8\"\r\n3;\"\xE8\"\r\n");
}

// A UTF-16 file with an odd number of bytes is not whole (another program's
// write still going on, or bytes of something else after the text); which
// bytes are stray cannot be told, so the append is refused with the file as
// it is, and the record waits for the next attempt.
TEST(DelimitedTextEncoding, Utf16WithAnOddByteCountIsRefusedUnchanged) {
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
    TestFolder folder;
    const auto file = folder / "utf16.csv";
    const std::string content = std::string(bigEndian ? "\xFE\xFF" : "\xFF\xFE") +
                                Utf16("1;\"a\"\r\n", bigEndian) + "12,5;kg\r\n\x01\x02";
    WriteWholeFile(file, content);
    Service service(file, kTwo);
    EXPECT_FALSE(service.Append("2", "b"));
    const auto& lines = service.log.Texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string());
    EXPECT_NE(lines.back().find("UTF-16"), std::string::npos) << lines.back();
    EXPECT_EQ(ReadWholeFile(file), content);
    EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
    // Made whole again (the stray bytes taken away by a person), it takes the record.
    WriteWholeFile(file, content.substr(0, content.size() - 11));
    Service again(file, kTwo);
    ASSERT_TRUE(again.Append("2", "b")) << Joined(again.log.Texts());
    EXPECT_EQ(CsvRecords(folder, file, bigEndian ? "utf-16-be" : "utf-16").back(), "2|b");
  }
}

// Calls AppendRow as the store does, with a chosen file layer.
class Appender final : public AppendEvents {
 public:
  explicit Appender(std::string tag) : tag_(std::move(tag)) {}
  std::vector<WorkbookCell> Cells() override {
    return {WorkbookCell{1, CellType::Number, 7, {}}, WorkbookCell{2, CellType::Text, 0, tag_}};
  }
  void Note(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> notes;

 private:
  std::string tag_;
};

AppendResult AppendWith(const std::filesystem::path& file, Appender& events, FileSystem& files) {
  const auto format = MakeDelimitedTextFormat();
  AppendOptions options;
  options.attempts = 1;
  return AppendRow(files, file, *format, HeaderRow{}, events, options);
}

// Dies at every step of an append (each byte of the journal and of the
// record, each flush, truncation and removal); the next append rolls the
// file back and adds its row, and the row cut short is there at most once.
TEST(DelimitedTextCrash, CrashAtEveryStepLosesNoAcknowledgedRow) {
  const std::string base = "\xEF\xBB\xBF\"n\";\"t\"\r\n1;\"prvi\"\r\n\r\n";
  const std::string settled = "\xEF\xBB\xBF\"n\";\"t\"\r\n1;\"prvi\"\r\n";
  std::uint64_t steps = 0;
  {
    TestFolder folder;
    WriteWholeFile(folder / "t.csv", base);
    FaultFileSystem counting;
    Appender events("odrezan");
    ASSERT_EQ(AppendWith(folder / "t.csv", events, counting).status, AppendStatus::Stored);
    steps = counting.Steps();
  }
  ASSERT_GT(steps, 20u);
  int rolledBack = 0, withCutRow = 0;
  for (std::uint64_t limit = 0; limit < steps; ++limit) {
    SCOPED_TRACE("crash at step " + std::to_string(limit));
    TestFolder folder;
    const auto file = folder / "t.csv";
    WriteWholeFile(file, base);
    FaultFileSystem dying;
    dying.SetStepLimit(limit);
    Appender cut("odrezan");
    ASSERT_NE(AppendWith(file, cut, dying).status, AppendStatus::Stored);
    ASSERT_TRUE(dying.Crashed());

    Appender next("po");
    ASSERT_EQ(AppendWith(file, next, test::NativeFiles()).status, AppendStatus::Stored);
    const std::string content = ReadWholeFile(file);
    const std::string plain = settled + "7;\"po\"\r\n";
    const std::string withCut = settled + "7;\"odrezan\"\r\n7;\"po\"\r\n";
    ASSERT_TRUE(content == plain || content == withCut) << content;
    withCutRow += content == withCut;
    rolledBack += std::count(next.notes.begin(), next.notes.end(),
                             "Nedokončano dodajanje vrstice razveljavljeno: " + file.string());
    EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
  }
  EXPECT_GT(rolledBack, 0);
  EXPECT_GT(withCutRow, 0);  // crashes after the record was flushed keep it
}

TEST(DelimitedTextCrash, DamagedJournalIsDiscardedNeverApplied) {
  const std::string base = "1;\"prvi\"\r\n";
  // A journal of ours cut while being written goes; anything else in its
  // place is not ours to remove and is set aside.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
    bool ours;
  } cases[] = {
      {"cut short", [](std::string& j) { j.resize(j.size() - 1); }, true},
      {"one byte changed", [](std::string& j) { j[j.size() / 2] ^= 0x20; }, true},
      {"cut inside its magic", [](std::string& j) { j.resize(5); }, true},
      {"not a journal", [](std::string& j) { j = "to ni dnevnik"; }, false},
      {"a later layout", [](std::string& j) { j[7] = '9'; }, false},
      {"empty", [](std::string& j) { j.clear(); }, true},
  };
  // A whole journal, as a crash in the middle of writing the record leaves
  // it: the last steps of an append are the record's last bytes, the
  // truncation, the flush and the removal of the journal.
  std::uint64_t steps = 0;
  {
    TestFolder folder;
    WriteWholeFile(folder / "t.csv", base);
    FaultFileSystem counting;
    Appender events("odrezan");
    ASSERT_EQ(AppendWith(folder / "t.csv", events, counting).status, AppendStatus::Stored);
    steps = counting.Steps();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "t.csv";
    WriteWholeFile(file, base);
    FaultFileSystem dying;
    dying.SetStepLimit(steps - 6);
    Appender cut("odrezan");
    AppendWith(file, cut, dying);
    ASSERT_TRUE(std::filesystem::exists(JournalPathOf(file)));
    ASSERT_NE(ReadWholeFile(file), base);  // the record was cut in the middle
    std::string journal = ReadWholeFile(JournalPathOf(file));
    c.damage(journal);
    WriteWholeFile(JournalPathOf(file), journal);
    const std::string torn = ReadWholeFile(file);

    Appender next("po");
    ASSERT_EQ(AppendWith(file, next, test::NativeFiles()).status, AppendStatus::Stored);
    const auto aside = std::filesystem::path(JournalPathOf(file).string() + ".odlozen-1");
    // The journal's fate first, then the record cut in the middle is closed
    // before the new one.
    ASSERT_EQ(next.notes.size(), 2u);
    EXPECT_EQ(next.notes[0],
              c.ours ? "Poškodovan dnevnik sprememb zavržen: " + JournalPathOf(file).string()
                     : "Neznan dnevnik sprememb odložen: " + aside.string());
    EXPECT_TRUE(next.notes[1].starts_with("Zadnja vrstica datoteke ni bila dokončana"))
        << next.notes[1];
    EXPECT_EQ(std::filesystem::exists(aside), !c.ours);
    if (!c.ours) {
      EXPECT_EQ(ReadWholeFile(aside), journal);
    }
    // What was in the file stays; the new record follows it.
    const std::string content = ReadWholeFile(file);
    EXPECT_TRUE(content.starts_with(base)) << content;
    EXPECT_TRUE(content.ends_with("7;\"po\"\r\n")) << content;
    EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
  }
}

}  // namespace
}  // namespace quorin
