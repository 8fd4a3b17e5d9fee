#include "load_service_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorin {
namespace {

using test::TestFolder;
using test::WriteWholeFile;
using Lines = std::vector<std::string>;

// Loads `ini` (null: no file) from a fresh folder and returns the log texts.
struct Loaded {
  LinkChoice choice;
  Settings settings;
  Lines log;
  // Kept because the path differs for every folder and the folder object is gone once Load
  // returns, while the second log line contains it.
  std::string iniPath;
};

Loaded Load(const char* ini) {
  TestFolder folder;
  if (ini != nullptr) {
    WriteWholeFile(folder / "vaga.ini", ini);
  }
  FixedClock clock(LocalDateTime{2024, 3, 7, 14, 5, 9, 0});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  Loaded out;
  out.iniPath = (folder / "vaga.ini").string();
  out.choice = LoadServiceSettings(test::NativeFiles(), folder / "vaga.ini", out.settings, log);
  out.log = test::LogTexts(log.FileFor(clock.Now()));
  return out;
}

TEST(LoadServiceSettingsTest, LogSwitchOffWritesOnlyTheFourStartLines) {
  // The value True does not switch the log on: the fourth line reads "pisilog: False", whereas 1
  // in a later test gives "pisilog: True". Settings are still evaluated with the log off, as the
  // non-empty ip selects TCP.
  const Loaded loaded = Load(
      "[Vaga]\r\ntip=Kern\r\n[Nastavitve]\r\nPisiLog=True\r\n"
      "[Povezava]\r\nip=10.1.1.1\r\n[SQL]\r\npass=geslo\r\n[Cilj]\r\ntip=MySQL 5.6\r\n");
  EXPECT_EQ(loaded.log,
            (Lines{"Start", "ini: " + loaded.iniPath, "tipvage: Kern", "pisilog: False"}));
  EXPECT_EQ(loaded.choice, LinkChoice::Tcp);
}

// A missing file is not an error: defaults apply, but comname has none, so the serial check
// abandons. With the log off by default, its reason is not written.
TEST(LoadServiceSettingsTest, MissingFileChoosesSerialAndAbandonsSilently) {
  const Loaded loaded = Load(nullptr);
  EXPECT_EQ(loaded.log, (Lines{"Start", "ini: " + loaded.iniPath, "tipvage: ", "pisilog: False"}));
  EXPECT_EQ(loaded.choice, LinkChoice::Abandoned);
  EXPECT_EQ(loaded.settings.baudRate, "9600");
  EXPECT_EQ(loaded.settings.target, "datoteka");
}

TEST(LoadServiceSettingsTest, LogSwitchOnLogsEverySettingInOrder) {
  // Section and key names match in any letter case. The blank after "Space" is trimmed, while the
  // quotes around " ACK " preserve its blanks, hence two spaces after "odgovor:".
  const Loaded loaded = Load(
      "[vaga]\r\ntip=THB\r\n"
      "[NASTAVITVE]\r\npisilog=1\r\n"
      "[povezava]\r\ncomname=/dev/ttyS0\r\nbaudrate=19200\r\ndatabits=7\r\n"
      "flowcontrol=XonXoff\r\nparity=Space \r\nstopbits=2\r\nip=\r\nport=70000\r\n"
      "odgovor=\" ACK \"\r\n"
      "[Cilj]\r\ntip=mysql 5.6\r\n"
      "[Shranjevanje]\r\ndatoteka=/srv/vaga.xlsx\r\n"
      "[SQL]\r\nhost=db\r\nport=3306\r\nbaza=tehtnica\r\ntabela=meritve\r\nuser=vaga\r\n"
      "pass=TopSecret42\r\nlimit=100\r\n"
      "[Podatek]\r\nTIP01=Poljubno\r\ndata01=fiksno\r\ntip02=poljubno\r\ndata02=skrito\r\n"
      "tip03=Poljubno\r\npolje01=ime\r\n");
  const Lines expected{
      "Start",
      "ini: " + loaded.iniPath,
      "tipvage: THB",
      "pisilog: True",
      "COM: /dev/ttyS0",
      "baudrate: 19200",
      "databits: 7",
      "flowcontrol: XonXoff",
      "parity: Space",
      "stopbits: 2",
      "IP: ",
      "Port: 70000",
      "Cilj: mysql 5.6",
      "datoteka: /srv/vaga.xlsx",
      "odgovor:  ACK ",
      // A target that is not exactly "datoteka" logs the SQL lines, never the password.
      "SQL host: db",
      "SQL port: 3306",
      "SQL baza: tehtnica",
      "SQL tabela: meritve",
      "SQL user: vaga",
      "Berem ini - Konec ",
      "IP je prazen, grem na RS232 povezavo ",
  };
  EXPECT_EQ(loaded.log, expected);
  EXPECT_EQ(loaded.choice, LinkChoice::Serial);
  const Settings& s = loaded.settings;
  // No range check is applied: 70000 is kept although it exceeds the largest TCP port, 65535.
  EXPECT_EQ(s.port, 70000);
  EXPECT_EQ(s.sqlPass, "TopSecret42");
  // The expected log has no line for the limit, so this check alone shows that it was read.
  EXPECT_EQ(s.sqlLimit, 100);
  EXPECT_EQ(s.fieldKind[1], "Poljubno");
  EXPECT_EQ(s.fieldData[1], "fiksno");
  EXPECT_EQ(s.fieldData[2], "");  // "poljubno" is not the kind: data02 is not read
  EXPECT_EQ(s.fieldData[3], "");  // Poljubno without a data key
  EXPECT_EQ(s.fieldName[1], "ime");
}

TEST(LoadServiceSettingsTest, DatotekaTargetLogsNoSqlLines) {
  // Without a [Cilj] section the target takes its default, "datoteka". A host name in ip counts as
  // non-empty just like a numeric address.
  const Loaded loaded = Load(
      "[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\nip=scale.local\r\n"
      "[SQL]\r\nhost=db\r\npass=x\r\n");
  for (const std::string& line : loaded.log) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(line.rfind("SQL ", 0), std::string::npos) << line;
  }
  EXPECT_EQ(loaded.log.back(), "IP je poln, grem na ip povezavo ");
  EXPECT_EQ(loaded.choice, LinkChoice::Tcp);
  EXPECT_EQ(loaded.settings.port, 0);  // ip set and port absent: TCP with port 0
}

TEST(LoadServiceSettingsTest, SerialChecksStopAtTheFirstEmptySetting) {
  const struct {
    const char* povezava;
    const char* line;  // null: the check passes
  } cases[] = {
      {"comname=\r\nbaudrate=\r\n", "COM ni nastavljen, abort"},
      {"comname=/dev/ttyUSB0\r\nbaudrate=\r\n", "baudrate ni nastavljen. Abort."},
      {"comname=/dev/ttyUSB0\r\ndatabits=\r\n", "databits ni nastavljen. Abort."},
      {"comname=/dev/ttyUSB0\r\nflowcontrol=\r\n", "flowcontrol ni nastavljen. Abort."},
      {"comname=/dev/ttyUSB0\r\nparity=\r\n", "parity ni nastavljen. Abort."},
      {"comname=/dev/ttyUSB0\r\nstopbits=\r\n", "stopbits ni nastavljen. Abort."},
      {"comname=/dev/ttyUSB0\r\n", nullptr},                   // absent keys took defaults
      {"comname=/dev/ttyUSB0\r\nbaudrate=fast\r\n", nullptr},  // only emptiness is checked
      {"ip=10.0.0.2\r\ncomname=\r\nbaudrate=\r\n", nullptr},   // TCP: no serial check
  };
  for (const auto& c : cases) {
    // The case text goes last so that its keys fall under [Povezava]. Logging is on because the
    // abort reason is what tells the cases apart.
    const std::string ini = std::string("[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\n") + c.povezava;
    const Loaded loaded = Load(ini.c_str());
    if (c.line != nullptr) {
      EXPECT_EQ(loaded.log.back(), c.line) << c.povezava;
      EXPECT_EQ(loaded.choice, LinkChoice::Abandoned) << c.povezava;
    } else {
      EXPECT_NE(loaded.choice, LinkChoice::Abandoned) << c.povezava;
      EXPECT_EQ(loaded.log.back().find("Abort"), std::string::npos) << c.povezava;
    }
  }
}

TEST(LoadServiceSettingsTest, UnreadableFileEndsAfterTheFirstTwoLines) {
  TestFolder folder;
  std::filesystem::create_directory(folder / "vaga.ini");
  FixedClock clock(LocalDateTime{2024, 3, 7, 14, 5, 9, 0});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  Settings settings;
  EXPECT_THROW(LoadServiceSettings(test::NativeFiles(), folder / "vaga.ini", settings, log),
               std::exception);
  EXPECT_EQ(test::LogTexts(log.FileFor(clock.Now())),
            (Lines{"Start", "ini: " + (folder / "vaga.ini").string()}));
}

}  // namespace
}  // namespace quorin
