#include "quorin/ini_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace quorin {
namespace {

using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

TEST(IniFileTest, MissingFileGivesEveryDefault) {
  TestFolder folder;
  const IniFile ini = IniFile::Open(test::NativeFiles(), folder / "vaga.ini");
  EXPECT_EQ(ini.ReadText("Povezava", "baudrate", "9600"), "9600");
  EXPECT_EQ(ini.ReadText("Povezava", "comname", ""), "");
  EXPECT_EQ(ini.ReadInteger("Povezava", "port", 0), 0);
  EXPECT_FALSE(ini.ReadBool("Nastavitve", "PisiLog", false));
  EXPECT_TRUE(ini.ReadBool("Nastavitve", "PisiLog", true));
}

// One fixture file read under many lookups.
constexpr const char* kSample =
    "\xEF\xBB\xBF; comment before everything\r\n"
    "[Vaga]\r\n"
    "tip=Kern\r\n"
    "\r\n"
    "[povezava]\r\n"
    "  baudrate =   \r\n"
    "ODGOVOR = \"  ACK \" \r\n"
    "single='x'\r\n"
    "lone=\"\r\n"
    "mixed=\"abc'\r\n"
    "port=70000\r\n"
    "letters=abc\r\n"
    "negative=-42\r\n"
    "plus=+7\r\n"
    "big=99999999999\r\n"
    "spaced= 12 \r\n"
    "eq=a=b\r\n"
    "port=1\r\n"
    "[Nastavitve]\n"
    "PisiLog=True\n"
    "one=1\n"
    "ten=10\n"
    "zero=0\n"
    "empty=\n"
    "yes=yes\n"
    "[podatek]\n"
    "TIP01=poljubno\n"
    "text without equals\n"
    "; tip02=Datum\n"
    "[Vaga]\n"
    "tip=second section loses\n"
    "other=only in second\n";

// One text lookup in kSample. `expected` equals `defaultValue` only in the cases where the key
// must not be found.
struct TextCase {
  const char* section;
  const char* key;
  const char* defaultValue;
  const char* expected;
};

class IniReadTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteWholeFile(folder_ / "vaga.ini", kSample); }
  IniFile Open() const { return IniFile::Open(test::NativeFiles(), folder_ / "vaga.ini"); }
  TestFolder folder_;
};

TEST_F(IniReadTest, TextValues) {
  const TextCase cases[] = {
      {"Vaga", "tip", "", "Kern"},
      {"VAGA", "TIP", "", "Kern"},            // lookup ignores letter case
      {"Povezava", "baudrate", "9600", ""},   // present but empty: not the default
      {"Povezava", "odgovor", "", "  ACK "},  // quotes removed, inside kept
      {"Povezava", "single", "", "x"},
      {"Povezava", "lone", "", "\""},       // one character is no quoted pair
      {"Povezava", "mixed", "", "\"abc'"},  // quotes must match
      {"Povezava", "eq", "", "a=b"},        // split at the first "="
      {"Povezava", "port", "", "70000"},    // first occurrence wins
      {"Podatek", "tip01", "", "poljubno"},
      {"Podatek", "tip02", "none", "none"},  // commented out
      {"Vaga", "other", "none", "none"},     // a repeated section does not count
      {"Missing", "key", "dflt", "dflt"},
  };
  const IniFile ini = Open();
  for (const TextCase& c : cases) {
    EXPECT_EQ(ini.ReadText(c.section, c.key, c.defaultValue), c.expected)
        << c.section << "/" << c.key;
  }
}

// The default is 5 throughout, so an expected 5 means the value was refused: "letters" is no
// number, "big" does not fit 32 bits, "baudrate" is empty and "absent" is missing. A sign and
// surrounding spaces are accepted, and 70000 shows that the range is wider than 16 bits.
TEST_F(IniReadTest, IntegerValues) {
  const struct {
    const char* key;
    std::int32_t expected;
  } cases[] = {
      {"port", 70000}, {"letters", 5}, {"negative", -42}, {"plus", 7},
      {"big", 5},      {"spaced", 12}, {"baudrate", 5},   {"absent", 5},
  };
  const IniFile ini = Open();
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadInteger("Povezava", c.key, 5), c.expected) << c.key;
  }
}

// Only the first character counts: "1" and "10" are true, while "0", "yes" and "True" are false.
// Where the value decides, the default is the opposite of the expected answer, so a default
// returned by mistake would fail the test.
TEST_F(IniReadTest, BooleanValues) {
  const struct {
    const char* key;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {"PisiLog", true, false},  // "True" does not begin with 1
      {"one", false, true},     {"ten", false, true}, {"zero", true, false},
      {"empty", true, true},  // empty takes the default
      {"empty", false, false},  {"yes", true, false}, {"absent", true, true},
  };
  const IniFile ini = Open();
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadBool("Nastavitve", c.key, c.defaultValue), c.expected) << c.key;
  }
}

// The same three sections with every kind of line end: each line is its own
// line when read, and a rewrite puts CR LF everywhere without adding a
// section that is already there.
TEST(IniFileTest, LineEnds) {
  struct Case {
    const char* name;
    const char* end;  // between the lines
  };
  const Case cases[] = {
      {"CR LF", "\r\n"},      {"LF", "\n"},
      {"lone CR", "\r"},      {"LF CR", "\n\r"},  // a CR after a LF is an empty line of its own
      {"CR CR LF", "\r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool endsWithLineEnd : {true, false}) {
      SCOPED_TRACE(endsWithLineEnd ? "ends with a line end" : "ends without one");
      TestFolder folder;
      const auto path = folder / "vaga.ini";
      const std::string e = c.end;
      std::string text = "[Vaga]" + e + "tip=Kern" + e + "; note" + e + e + "[Povezava]" + e +
                         "ip=10.0.0.5" + e + "port=4001" + e + "[Nastavitve]" + e + "PisiLog=1";
      if (endsWithLineEnd) {
        text += e;
      }
      WriteWholeFile(path, text);
      IniFile ini = IniFile::Open(test::NativeFiles(), path);
      EXPECT_EQ(ini.ReadText("Vaga", "tip", "?"), "Kern");
      EXPECT_EQ(ini.ReadText("Povezava", "ip", "?"), "10.0.0.5");
      EXPECT_EQ(ini.ReadInteger("Povezava", "port", 0), 4001);
      EXPECT_TRUE(ini.ReadBool("Nastavitve", "PisiLog", false));

      ini.WriteTexts({{"Vaga", "tip", "THB"}, {"Povezava", "port", "4002"}});
      EXPECT_EQ(ReadWholeFile(path),
                "[Vaga]\r\n"
                "tip=THB\r\n"
                "; note\r\n"
                "\r\n"
                "[Povezava]\r\n"
                "ip=10.0.0.5\r\n"
                "port=4002\r\n"
                "\r\n"
                "[Nastavitve]\r\n"
                "PisiLog=1\r\n");
    }
  }
}

TEST(IniFileTest, UnreadableFileIsAnError) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "vaga.ini");  // exists, cannot be read as a file
  EXPECT_THROW(IniFile::Open(test::NativeFiles(), folder / "vaga.ini"), IniFileError);
}

TEST(IniFileTest, RewriteKeepsOrderCommentsAndUnknownKeys) {
  TestFolder folder;
  const auto path = folder / "vaga.ini";
  WriteWholeFile(path,
                 "\xEF\xBB\xBF[Vaga]\r\n"
                 "tip=\r\n"
                 "; keep me\r\n"
                 "\r\n"
                 "[SQL]\r\n"
                 "host = db.local \r\n"
                 "pass=\"s3cret\"\r\n"
                 "stray line\r\n"
                 "[Cilj]\r\n"
                 "tip=MySQL 5.6\r\n");
  IniFile ini = IniFile::Open(test::NativeFiles(), path);
  ini.WriteText("vaga", "TIP", "Kern");    // existing key, other letter case
  ini.WriteText("Vaga", "new", "Space ");  // new key at the end of its section
  ini.WriteInteger("Forma", "left", -12);  // new section at the end
  ini.WriteBool("Nastavitve", "PisiLog", true);
  EXPECT_EQ(ReadWholeFile(path),
            "[Vaga]\r\n"
            "tip=Kern\r\n"
            "; keep me\r\n"
            "new=Space \r\n"
            "\r\n"
            "[SQL]\r\n"
            "host = db.local \r\n"
            "pass=\"s3cret\"\r\n"
            "stray line\r\n"
            "\r\n"
            "[Cilj]\r\n"
            "tip=MySQL 5.6\r\n"
            "\r\n"
            "[Forma]\r\n"
            "left=-12\r\n"
            "\r\n"
            "[Nastavitve]\r\n"
            "PisiLog=1\r\n");
  const IniFile again = IniFile::Open(test::NativeFiles(), path);
  EXPECT_EQ(again.ReadText("Vaga", "new", ""), "Space");
  EXPECT_EQ(again.ReadText("SQL", "pass", ""), "s3cret");
  EXPECT_EQ(again.ReadInteger("Forma", "left", 0), -12);
}

TEST(IniFileTest, WriteFromScratchCreatesFile) {
  TestFolder folder;
  const auto path = folder / "vaga.ini";
  IniFile ini = IniFile::Open(test::NativeFiles(), path);
  ini.WriteText("Vaga", "tip", "");
  ini.WriteText("Povezava", "ip", "10.0.0.5");
  EXPECT_EQ(ReadWholeFile(path), "[Vaga]\r\ntip=\r\n\r\n[Povezava]\r\nip=10.0.0.5\r\n");
}

TEST(IniFileTest, FailedRewriteCarriesTheSystemsMessage) {
  TestFolder folder;
  IniFile ini = IniFile::Open(test::NativeFiles(), folder / "no-such-folder" / "vaga.ini");
  try {
    ini.WriteText("Vaga", "tip", "x");
    FAIL() << "the write into a missing folder succeeded";
  } catch (const IniFileError& error) {
    const std::string text = error.what();
    const std::string expected =
        "Ne morem pisati datoteke " + (folder / "no-such-folder" / "vaga.ini").string() + ": ";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
#ifdef _WIN32
    // The system's own text, as Windows words it.
    EXPECT_GT(text.size(), expected.size()) << text;
#else
    EXPECT_EQ(text.substr(expected.size()), std::strerror(ENOENT));
#endif
  }
}

TEST(IniFileTest, SectionNameIsTheExactTextBetweenTheBrackets) {
  TestFolder folder;
  const auto path = folder / "vaga.ini";
  WriteWholeFile(path, "[ Nastavitve ]\r\nPisiLog=1\r\n  [Povezava]  \r\nip=10.0.0.5\r\n");
  IniFile ini = IniFile::Open(test::NativeFiles(), path);
  EXPECT_FALSE(ini.ReadBool("Nastavitve", "PisiLog", false));
  EXPECT_TRUE(ini.ReadBool(" Nastavitve ", "PisiLog", false));
  EXPECT_EQ(ini.ReadText("povezava", "ip", ""), "10.0.0.5");  // the line itself is trimmed
  // A write to "Nastavitve" is a section of its own; the other stays as it was.
  ini.WriteBool("Nastavitve", "PisiLog", false);
  EXPECT_EQ(ReadWholeFile(path),
            "[ Nastavitve ]\r\nPisiLog=1\r\n\r\n  [Povezava]  \r\nip=10.0.0.5\r\n"
            "\r\n[Nastavitve]\r\nPisiLog=0\r\n");
}

// A vaga.ini that holds a password at mode 600, kept where the operator put
// it behind a symbolic link, owned by the operator: a rewrite changes the
// content only.
#ifndef _WIN32  // symbolic links, owners and modes of POSIX
TEST(IniFileTest, RewriteKeepsTheLinkTheOwnerAndThePermissions) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "etc");
  const auto real = folder / "etc" / "vaga.ini";
  const auto link = folder / "vaga.ini";
  WriteWholeFile(real, "[SQL]\r\npass=skrivnost\r\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_symlink(std::filesystem::path("etc") / "vaga.ini", link);

  IniFile ini = IniFile::Open(test::NativeFiles(), link);
  ini.WriteText("Vaga", "tip", "Kern");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(real), "[SQL]\r\npass=skrivnost\r\n\r\n[Vaga]\r\ntip=Kern\r\n");
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "etc" / "vaga.ini.tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder / "vaga.ini.tmp"));
}
#endif

}  // namespace
}  // namespace quorin
