// The editor's load and save of vaga.ini against real files.
#include "core/editor_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin::editor {
namespace {

using test::CapturedLog;
using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

// Holds the three results of one load together: the settings, the form and the flags telling which
// rows are custom.
struct Loaded {
  Settings settings;
  EditorForm form;
  EditorLoad load;
};

Loaded LoadText(const TestFolder& folder, const std::string* text,
                const WindowPlacement& current = {10, 20, 640, 1185, 0}) {
  const auto path = folder / "vaga.ini";
  if (text != nullptr) {
    WriteWholeFile(path, *text);
  }
  Loaded out;
  out.load =
      ReadEditorSettings(IniFile::Open(test::NativeFiles(), path), current, out.settings, out.form);
  return out;
}

// The placement passed in is the fallback for the placement keys, so a first start leaves the
// window where it is.
TEST(EditorSettingsLoad, MissingFileGivesTheDefaultsAndTheWindowsOwnPlacement) {
  TestFolder folder;
  const WindowPlacement current{10, 20, 640, 1185, 0};
  const Loaded l = LoadText(folder, nullptr, current);
  EXPECT_EQ(l.form.baudRate, "9600");
  EXPECT_EQ(l.form.dataBits, "8");
  EXPECT_EQ(l.form.flowControl, "None");
  EXPECT_EQ(l.form.parity, "None");
  EXPECT_EQ(l.form.stopBits, "1");
  EXPECT_EQ(l.form.port, "0");
  EXPECT_EQ(l.form.ip, "");
  EXPECT_EQ(l.form.comName, "");
  EXPECT_FALSE(l.form.logOn);
  EXPECT_FALSE(l.form.hideSerialSettings);
  EXPECT_FALSE(l.form.autoConnectSerial);
  EXPECT_EQ(l.form.placement, current);
  EXPECT_FALSE(std::filesystem::exists(folder / "vaga.ini"));  // a load writes nothing
}

// One key's text in the file and what the load makes of it.
struct LoadCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold no blanks or
  // punctuation.
  const char* name;
  std::string file;
  // Gets the finished load and makes its own checks, so one test body can serve keys that end up
  // in different places.
  std::function<void(const Loaded&)> check;
};

class EditorSettingsLoadCases : public testing::TestWithParam<LoadCase> {};

TEST_P(EditorSettingsLoadCases, ReadsByTheFileRules) {
  TestFolder folder;
  const Loaded l = LoadText(folder, &GetParam().file);
  GetParam().check(l);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EditorSettingsLoadCases,
    testing::Values(
        LoadCase{"EmptyBaudrateIsEmptyNotTheDefault", "[Povezava]\r\nbaudrate=\r\n",
                 [](const Loaded& l) { EXPECT_EQ(l.form.baudRate, ""); }},
        LoadCase{"PisiLogTrueReadsFalse", "[Nastavitve]\r\nPisiLog=True\r\n",
                 [](const Loaded& l) { EXPECT_FALSE(l.settings.logOn); }},
        LoadCase{"PisiLog10ReadsTrue", "[Nastavitve]\r\nPisiLog=10\r\n",
                 [](const Loaded& l) {
                   // The switch is read as a number: 10 counts as on although it isn't 1, while
                   // the word "True" in the case above gives off.
                   EXPECT_TRUE(l.settings.logOn);
                   EXPECT_TRUE(l.form.logOn);
                 }},
        LoadCase{"PortOfLettersShowsZero", "[Povezava]\r\nport=abc\r\n",
                 [](const Loaded& l) {
                   // Text that is no number falls back to 0 in both places, so the form shows "0"
                   // and not the letters from the file.
                   EXPECT_EQ(l.form.port, "0");
                   EXPECT_EQ(l.settings.port, 0);
                 }},
        LoadCase{"PortAbove16BitsIsKept", "[Povezava]\r\nport=70000\r\n",
                 [](const Loaded& l) { EXPECT_EQ(l.form.port, "70000"); }},
        LoadCase{"SectionAndKeyInOtherCase", "[podatek]\r\nTIP01=Datum\r\nPOLJE01=Dan\r\n",
                 [](const Loaded& l) {
                   // Section and key names match in any case. Values don't: the next case shows
                   // that a kind must be spelled exactly.
                   EXPECT_EQ(l.form.rows[1].kind, "Datum");
                   EXPECT_EQ(l.form.rows[1].name, "Dan");
                 }},
        LoadCase{"PoljubnoInLowerCaseIsNotCustom", "[Podatek]\r\ntip01=poljubno\r\ndata01=x\r\n",
                 [](const Loaded& l) {
                   EXPECT_FALSE(l.load.customRows[1]);
                   EXPECT_EQ(l.settings.fieldData[1], "");
                   EXPECT_EQ(l.form.rows[1].value, "");
                 }},
        LoadCase{"PoljubnoRowTakesItsData",
                 "[Podatek]\r\ntip02=Poljubno\r\ndata02=Tehtnica 1\r\ntip09=Poljubno\r\n"
                 "data09=devet\r\ntip03=Ura\r\ndata03=not read\r\n",
                 [](const Loaded& l) {
                   // The data key is read for rows of kind Poljubno alone; row 3 is of kind Ura,
                   // so its data is left out.
                   EXPECT_TRUE(l.load.customRows[2]);
                   EXPECT_EQ(l.form.rows[2].value, "Tehtnica 1");
                   EXPECT_EQ(l.settings.fieldData[9], "devet");  // fields 7..10: Settings only
                   EXPECT_FALSE(l.load.customRows[3]);
                   EXPECT_EQ(l.settings.fieldData[3], "");
                 }},
        LoadCase{"ReplyInQuotesAndBlanks", "[Povezava]\r\nodgovor= \"OK \" \r\n",
                 [](const Loaded& l) { EXPECT_EQ(l.form.reply, "OK "); }},
        LoadCase{"ScaleTypeShownAsReadAndHeldInLowerCase", "[Vaga]\r\ntip=ThB\r\n",
                 [](const Loaded& l) {
                   // The form keeps the spelling of the file for display, while the settings hold
                   // lower case for comparing. The scale check accepts the form's spelling too.
                   EXPECT_EQ(l.form.scaleType, "ThB");
                   EXPECT_EQ(l.settings.scaleType, "thb");
                   EXPECT_TRUE(IsThbScale(l.form.scaleType));
                 }},
        LoadCase{"PlacementAndSwitches",
                 "[Forma]\r\nleft=-5\r\ntop=7\r\nheight=500\r\nwidth=900\r\nstate=2\r\n"
                 "[Nastavitve]\r\nskrij_com_nastavitve=1\r\navtomatsko_povezi_com=1\r\n",
                 [](const Loaded& l) {
                   // The file gives height before width, and so does the struct: 500 is the
                   // height, 900 the width. A negative left edge is kept.
                   EXPECT_EQ(l.form.placement, (WindowPlacement{-5, 7, 500, 900, 2}));
                   EXPECT_TRUE(l.form.hideSerialSettings);
                   EXPECT_TRUE(l.form.autoConnectSerial);
                 }}),
    [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(EditorSettingsLoad, RowsNotOfKindPoljubnoKeepTheirValueAndData) {
  TestFolder folder;
  WriteWholeFile(folder / "vaga.ini", "[Podatek]\r\ntip01=Datum\r\ndata01=file\r\n");
  Settings settings;
  settings.fieldData[1] = "earlier";
  EditorForm form;
  form.rows[1].value = "12.03.2024";
  ReadEditorSettings(IniFile::Open(test::NativeFiles(), folder / "vaga.ini"), {}, settings, form);
  EXPECT_EQ(form.rows[1].value, "12.03.2024");
  EXPECT_EQ(settings.fieldData[1], "earlier");
}

// A form with the serial settings set away from the load defaults, so a key lost on the way would
// show. The blanks around the reply and after the parity are there to tell apart what is trimmed
// on saving and what on loading.
EditorForm FullForm() {
  EditorForm form;
  form.scaleType = "Kern";
  form.ip = "10.0.0.9";
  form.port = "4001";
  form.reply = "  OK\t";
  form.comName = "/dev/ttyS1";
  form.baudRate = "19200";
  form.dataBits = "7";
  form.flowControl = "XonXoff";
  form.parity = "Space ";
  form.stopBits = "1,5";
  form.outputFile = "/data/t.xlsx";
  form.logOn = true;
  // Rows count from 1, so entry 0 is only a filler. The array needs one entry more than
  // kFieldRows, or the loop would read past its end.
  const char* kinds[] = {"", "Datum", "Poljubno", "P01Stevilo", "Ura", "<brez>", "P02Tekst"};
  for (int n = 1; n <= kFieldRows; ++n) {
    form.rows[n].kind = kinds[n];
    form.rows[n].name = "polje" + std::to_string(n);
    form.rows[n].value = "v" + std::to_string(n);
  }
  form.placement = {11, 22, 633, 1044, 2};
  form.hideSerialSettings = true;
  form.autoConnectSerial = false;
  return form;
}

TEST(EditorSettingsSave, NewFileHoldsTheKeysInTheirOrder) {
  TestFolder folder;
  CapturedLog log;
  const SaveResult result = SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", FullForm(),
                                               SwitchedLog(log, false));
  ASSERT_TRUE(result.Saved()) << result.message;
  EXPECT_EQ(ReadWholeFile(folder / "vaga.ini"),
            "[Vaga]\r\ntip=Kern\r\n\r\n"
            "[Povezava]\r\nip=10.0.0.9\r\nport=4001\r\ncomname=/dev/ttyS1\r\nbaudrate=19200\r\n"
            "databits=7\r\nflowcontrol=XonXoff\r\nparity=Space \r\nstopbits=1,5\r\nodgovor=OK\r\n"
            "\r\n"
            "[Shranjevanje]\r\ndatoteka=/data/t.xlsx\r\n\r\n"
            "[Podatek]\r\ntip01=Datum\r\ntip02=Poljubno\r\ntip03=P01Stevilo\r\ntip04=Ura\r\n"
            "tip05=<brez>\r\ntip06=P02Tekst\r\npolje01=polje1\r\npolje02=polje2\r\n"
            "polje03=polje3\r\npolje04=polje4\r\npolje05=polje5\r\npolje06=polje6\r\n"
            "data01=\r\ndata02=v2\r\ndata03=\r\ndata04=\r\ndata05=\r\ndata06=\r\n\r\n"
            "[Nastavitve]\r\nPisiLog=1\r\nskrij_com_nastavitve=1\r\navtomatsko_povezi_com=0\r\n"
            "\r\n"
            "[Forma]\r\nleft=11\r\ntop=22\r\nheight=633\r\nwidth=1044\r\nstate=2\r\n");
  EXPECT_TRUE(log.Texts().empty());  // the switch as last loaded was off
}

TEST(EditorSettingsSave, KeepsWhatTheEditorDoesNotWrite) {
  TestFolder folder;
  const std::string before =
      "; hand-written\r\n[Vaga]\r\ntip=\r\n\r\n[Cilj]\r\ntip=MySQL 5.6\r\n\r\n"
      "[SQL]\r\nhost=db\r\npass='x y'\r\nlimit=5\r\n\r\n"
      "[Podatek]\r\ntip07=Poljubno\r\npolje07=Sedem\r\ndata07=7\r\ntip10=Ura\r\n";
  WriteWholeFile(folder / "vaga.ini", before);
  CapturedLog log;
  ASSERT_TRUE(SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", FullForm(),
                                 SwitchedLog(log, true))
                  .Saved());
  const std::string after = ReadWholeFile(folder / "vaga.ini");
  EXPECT_NE(after.find("; hand-written\r\n\r\n[Vaga]\r\ntip=Kern\r\n"), std::string::npos);
  EXPECT_NE(
      after.find("[Cilj]\r\ntip=MySQL 5.6\r\n\r\n[SQL]\r\nhost=db\r\npass='x y'\r\nlimit=5\r\n"),
      std::string::npos)
      << after;
  EXPECT_NE(after.find("[Podatek]\r\ntip07=Poljubno\r\npolje07=Sedem\r\ndata07=7\r\ntip10=Ura\r\n"
                       "tip01=Datum\r\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{"Shranjujem ini - Zacetek ", "Shranjujem ini - Konec "}));
}

TEST(EditorSettingsSave, SavedFormLoadsBackAsItWas) {
  TestFolder folder;
  CapturedLog log;
  const EditorForm saved = FullForm();
  ASSERT_TRUE(
      SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", saved, SwitchedLog(log, false))
          .Saved());
  const Loaded l = LoadText(folder, nullptr);
  EXPECT_EQ(l.form.scaleType, "Kern");
  EXPECT_EQ(l.form.reply, "OK");
  EXPECT_EQ(l.form.parity, "Space");  // the trailing blank goes with the read's trimming
  EXPECT_EQ(l.form.stopBits, "1,5");
  EXPECT_EQ(l.form.placement, saved.placement);
  EXPECT_EQ(l.form.rows[2].value, "v2");
  EXPECT_TRUE(l.load.customRows[2]);
  EXPECT_EQ(l.form.rows[6].kind, "P02Tekst");
  EXPECT_TRUE(l.form.hideSerialSettings);
}

TEST(EditorSettingsSave, InvalidPortWritesNothing) {
  for (const char* port : {"", "4294967296", "12a"}) {
    SCOPED_TRACE(port);
    TestFolder folder;
    const std::string before = "[Vaga]\r\ntip=THB\r\n\r\n[Povezava]\r\nip=old\r\nport=1\r\n";
    WriteWholeFile(folder / "vaga.ini", before);
    EditorForm form = FullForm();
    form.port = port;
    CapturedLog log;
    const SaveResult result =
        SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", form, SwitchedLog(log, false));
    EXPECT_EQ(result.failure, SaveFailure::Invalid);
    EXPECT_EQ(result.OperatorText(), "\"" + std::string(port) + "\" ni veljavno celo število");
    EXPECT_EQ(ReadWholeFile(folder / "vaga.ini"), before);
  }
}

TEST(EditorSettingsSave, UnopenableFileIsTriedThreeTimesThenReported) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "vaga.ini");  // exists, cannot be read as a file
  CapturedLog log;
  const SaveResult result =
      SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", FullForm(),
                         SwitchedLog(log, true), std::chrono::milliseconds(1));
  ASSERT_EQ(result.failure, SaveFailure::Open);
  EXPECT_TRUE(result.OperatorText().starts_with("Ne morem shranit nastavitev.\n\r"));
  EXPECT_FALSE(result.message.empty());
  ASSERT_EQ(log.Size(), 3u);
  EXPECT_EQ(log.Texts()[0], "Shranjujem ini - Zacetek ");
  EXPECT_EQ(log.Texts()[1], "Napaka pri shranjevanju nastavitev");
  EXPECT_EQ(log.Texts()[2], result.message);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "vaga.ini"));
}

TEST(EditorSettingsSave, ThirdOpenAttemptMaySucceed) {
  TestFolder folder;
  int attempts = 0;
  auto open = [&attempts](const std::filesystem::path& path) {
    if (++attempts < 3) {
      throw IniFileError("busy");
    }
    return IniFile::Open(test::NativeFiles(), path);
  };
  CapturedLog log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", FullForm(),
                                 SwitchedLog(log, false), std::chrono::milliseconds(100), open)
                  .Saved());
  EXPECT_EQ(attempts, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(folder / "vaga.ini"));
}

TEST(EditorSettingsSave, FailedRewriteIsReported) {
  TestFolder folder;
  // A link to a folder that is not there: nothing to read, nowhere to write.
  std::filesystem::create_symlink(folder / "gone" / "vaga.ini", folder / "vaga.ini");
  CapturedLog log;
  const SaveResult result = SaveEditorSettings(test::NativeFiles(), folder / "vaga.ini", FullForm(),
                                               SwitchedLog(log, true));
  EXPECT_EQ(result.failure, SaveFailure::Write);
  EXPECT_FALSE(result.OperatorText().empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "gone"));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Shranjujem ini - Zacetek "});
}

}  // namespace
}  // namespace quorin::editor
