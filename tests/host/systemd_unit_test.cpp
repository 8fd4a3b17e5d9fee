// The systemd unit text and the registered command line.
#include "systemd_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_mapper_unit1.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The value of the first "KEY=" line of a unit, or "(none)".
std::string UnitValue(const std::string& text, const std::string& key) {
  // The newline in front ties the key to the start of a line, so asking for "Capabilities" does
  // not match inside "AmbientCapabilities=". It also means a key on the very first line of the
  // text would not be found.
  const auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) {
    return "(none)";
  }
  // The 2 skips the leading newline and the "=". For "User" the value starts 4 + 2 = 6 characters
  // after the match.
  const auto start = at + key.size() + 2;
  // On a last line without a newline find() gives npos. The count is then far too large, and
  // substr cuts it off at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// One path and the command line expected for it. The name becomes the test's suffix, so it must be
// unique within the suite and made of letters, digits or underscores.
struct CommandLineCase {
  const char* name;
  const char* executable;
  const char* commandLine;
};

class RegisteredCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(RegisteredCommandLine, QuotesOnlyAPathWithASpace) {
  EXPECT_EQ(DaemonMapperUnit1::RegisteredCommandLine(GetParam().executable),
            GetParam().commandLine);
}

// TwoSpaces shows that one pair of quotes goes round the whole path, not round each part with a
// space. --run stays outside the quotes, or it would be read as part of the path.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegisteredCommandLine,
    ::testing::Values(CommandLineCase{"Plain", "/opt/quorin/quorinservice",
                                      "/opt/quorin/quorinservice --run"},
                      CommandLineCase{"Space", "/opt/Quorin Service/quorinservice",
                                      "\"/opt/Quorin Service/quorinservice\" --run"},
                      CommandLineCase{"TwoSpaces", "/opt/a b/c d/quorinservice",
                                      "\"/opt/a b/c d/quorinservice\" --run"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// execStart is the text as it stands in the unit, with quotes and doubled percent signs, not the
// path that is finally run.
struct ExecStartCase {
  const char* name;
  const char* executable;
  const char* execStart;
};

class UnitExecStart : public ::testing::TestWithParam<ExecStartCase> {};

// % is systemd's specifier mark and must reach exec() as one %.
TEST_P(UnitExecStart, KeepsThePathAsItIs) {
  // The newlines at both ends make this a match of the whole line: an extra argument after --run
  // would fail it.
  EXPECT_THAT(SystemdUnitText(GetParam().executable),
              HasSubstr(std::string("\nExecStart=") + GetParam().execStart + "\n"));
}

// Only the percent sign is changed: /srv/100% is written as /srv/100%%, while the dollar sign goes
// through as it is. Quotes appear only in the case with a space.
INSTANTIATE_TEST_SUITE_P(Paths, UnitExecStart,
                         ::testing::Values(ExecStartCase{"Plain", "/opt/quorin/quorinservice",
                                                         "/opt/quorin/quorinservice --run"},
                                           ExecStartCase{"Space", "/srv/tehtnica 1/quorinservice",
                                                         "\"/srv/tehtnica 1/quorinservice\" --run"},
                                           ExecStartCase{"Percent", "/srv/100%/quorinservice",
                                                         "/srv/100%%/quorinservice --run"},
                                           ExecStartCase{"Dollar", "/srv/a$b/quorinservice",
                                                         "/srv/a$b/quorinservice --run"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Paths systemd would refuse, or that are not full paths, are refused
// before anything is written.
TEST(SystemdUnit, RefusesPathsSystemdCannotStart) {
  // Each path breaks a single rule: two are relative, the others hold a double quote, a single
  // quote, a backslash or a newline. Written out, the newline would end the ExecStart line and
  // turn the rest of the path into a setting of its own, ExecStartPre.
  for (const char* path :
       {"quorinservice", "build/quorinservice", "/srv/a\"b/quorinservice", "/srv/a'b/quorinservice",
        "/srv/a\\b/quorinservice", "/srv/a\nExecStartPre=/bin/rm/quorinservice"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(SystemdUnitText(path), UnitFileError);
  }
}

// The executable and the writable folders go in. The last three fields are the expected values
// exactly as written in the unit, quotes and doubled percent signs included.
struct ConfinementCase {
  const char* name;
  const char* executable;
  std::vector<std::filesystem::path> writable;
  const char* readWritePaths;
  const char* workingDirectory;
  const char* protectHome;
};

class UnitConfinement : public ::testing::TestWithParam<ConfinementCase> {};

// The program's folder is always writable (it must exist); other folders are
// optional ("-"), written once, in quotes when they hold a space, with %
// doubled; folders inside the program's folder add nothing. A folder under
// the users' homes turns ProtectHome to read-only, which lets the folder be
// written at all.
TEST_P(UnitConfinement, WritesOnlyTheGivenFolders) {
  const auto& param = GetParam();
  const std::string text = SystemdUnitText(param.executable, param.writable);
  // UnitValue reads one line, so the program's folder and the others have to share a single
  // ReadWritePaths line, the program's first.
  EXPECT_EQ(UnitValue(text, "ReadWritePaths"), param.readWritePaths);
  // WorkingDirectory takes one path to the end of the line, so a space needs no quotes here,
  // unlike in the space-separated ReadWritePaths. The percent sign is doubled in both.
  EXPECT_EQ(UnitValue(text, "WorkingDirectory"), param.workingDirectory);
  EXPECT_EQ(UnitValue(text, "ProtectHome"), param.protectHome);
}

// Folders are compared as normalized paths, part by part, not as text. /opt/quorin2 begins with
// the letters of /opt/quorin but is not inside it, so it is listed; /srv/a/../tehtanja and
// /srv/tehtanja/ are the same folder and give one entry. In the same way /homes does not count as
// /home. /root does count as a home, and either the program's folder or a writable one is enough
// to turn ProtectHome to read-only. With a space, the "-" stands inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    Folders, UnitConfinement,
    ::testing::Values(
        ConfinementCase{
            "ProgramOnly", "/opt/quorin/quorinservice", {}, "/opt/quorin", "/opt/quorin", "yes"},
        ConfinementCase{"Workbook",
                        "/opt/quorin/quorinservice",
                        {"/srv/tehtanja"},
                        "/opt/quorin -/srv/tehtanja",
                        "/opt/quorin",
                        "yes"},
        ConfinementCase{"InsideProgramFolder",
                        "/opt/quorin/quorinservice",
                        {"/opt/quorin/izvoz", "/opt/quorin"},
                        "/opt/quorin",
                        "/opt/quorin",
                        "yes"},
        ConfinementCase{"SiblingWithCommonPrefix",
                        "/opt/quorin/quorinservice",
                        {"/opt/quorin2"},
                        "/opt/quorin -/opt/quorin2",
                        "/opt/quorin",
                        "yes"},
        ConfinementCase{"Twice",
                        "/opt/quorin/quorinservice",
                        {"/srv/a/../tehtanja", "/srv/tehtanja/"},
                        "/opt/quorin -/srv/tehtanja",
                        "/opt/quorin",
                        "yes"},
        ConfinementCase{"Spaces",
                        "/srv/tehtnica 1/quorinservice",
                        {"/srv/moje tehtanje"},
                        "\"/srv/tehtnica 1\" \"-/srv/moje tehtanje\"",
                        "/srv/tehtnica 1",
                        "yes"},
        ConfinementCase{"Percent",
                        "/srv/100%/quorinservice",
                        {"/srv/50%"},
                        "/srv/100%% -/srv/50%%",
                        "/srv/100%%",
                        "yes"},
        ConfinementCase{"WorkbookInHome",
                        "/opt/quorin/quorinservice",
                        {"/home/ana/tehtanja"},
                        "/opt/quorin -/home/ana/tehtanja",
                        "/opt/quorin",
                        "read-only"},
        ConfinementCase{"ProgramInRoot",
                        "/root/quorin/quorinservice",
                        {},
                        "/root/quorin",
                        "/root/quorin",
                        "read-only"},
        ConfinementCase{"HomeLikeName",
                        "/opt/quorin/quorinservice",
                        {"/homes/tehtanja"},
                        "/opt/quorin -/homes/tehtanja",
                        "/opt/quorin",
                        "yes"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The settings that hold the service to what it needs, in every unit.
TEST(SystemdUnit, ConfinesTheService) {
  const std::string text = SystemdUnitText("/opt/quorin/quorinservice", {"/srv/tehtanja"});
  // Whole values are compared, so one capability or address family too many fails as well as a
  // missing one. UnitValue sees only the first SystemCallFilter line; the later two are matched
  // below as one block because systemd applies them in turn. @privileged contains @chown, so the
  // line that adds @chown back has to come after the one that removes @privileged.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"User", "quorin"},
           {"SupplementaryGroups", "dialout"},
           {"NoNewPrivileges", "yes"},
           {"ProtectSystem", "strict"},
           {"PrivateTmp", "yes"},
           {"CapabilityBoundingSet", "CAP_NET_RAW"},
           {"AmbientCapabilities", "CAP_NET_RAW"},
           {"DevicePolicy", "closed"},
           {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX AF_NETLINK"},
           {"SystemCallFilter", "@system-service"},
           {"UMask", "0027"}}) {
    EXPECT_EQ(UnitValue(text, key), value) << key;
  }
  // DevicePolicy=closed leaves only the standard pseudo devices such as /dev/null, so each kind of
  // serial port needs its own DeviceAllow line for the scale to be reached.
  EXPECT_THAT(text, HasSubstr("\nDeviceAllow=char-ttyS rw\nDeviceAllow=char-ttyUSB rw\n"
                              "DeviceAllow=char-ttyACM rw\n"));
  // The file-system layer gives a rewritten file its old group.
  EXPECT_THAT(text, HasSubstr("\nSystemCallFilter=~@privileged @resources\n"
                              "# chown stays: a rewritten workbook or vaga.ini keeps its group.\n"
                              "SystemCallFilter=@chown\n"));
  EXPECT_THAT(text, Not(HasSubstr("PrivateDevices")));  // it would hide the serial ports
}

TEST(SystemdUnit, RefusesFoldersSystemdCannotTake) {
  // A relative folder, a double quote, a backslash in a path that needs quotes for its space, and
  // a newline that would add a User line to the unit.
  for (const char* folder : {"tehtanja", "/srv/a\"b", "/srv/a b\\c", "/srv/a\nUser=root"}) {
    SCOPED_TRACE(folder);
    // The executable is one the writer accepts in the tests above, so the exception can come only
    // from the folder.
    EXPECT_THROW(SystemdUnitText("/opt/quorin/quorinservice", {folder}), UnitFileError);
  }
}

// The cases are built before any test folder exists, so ini holds the mark @TOP@ where the test
// puts the real path.
struct WorkbookFolderCase {
  const char* name;
  const char* ini;     // nullptr: no vaga.ini
  const char* folder;  // below the program folder's parent; "" for none
};

class WorkbookFolderFromIni : public ::testing::TestWithParam<WorkbookFolderCase> {};

// --install reads the workbook's folder from vaga.ini; a relative path is
// the service's working folder, the program's own.
TEST_P(WorkbookFolderFromIni, NamesTheFolderOutsideTheProgram) {
  const auto& param = GetParam();
  test::TestFolder top;
  const auto program = top / "quorin";
  // Only the program's folder is created. The workbook's folder, such as srv or skupno, does not
  // exist yet and must be named all the same.
  std::filesystem::create_directories(program);
  // A std::string must not be built from a null pointer, hence the empty text for the case without
  // vaga.ini.
  std::string ini = param.ini != nullptr ? param.ini : "";
  // Replaces every @TOP@, 5 characters long, until none is left. The loop ends because the
  // folder's own path does not contain the mark.
  for (std::string::size_type at; (at = ini.find("@TOP@")) != std::string::npos;) {
    ini.replace(at, 5, top.Path().string());
  }
  if (param.ini != nullptr) {
    test::WriteWholeFile(program / "vaga.ini", ini);
  }
  const auto folders = WorkbookFolders(test::NativeFiles(), program);
  if (*param.folder == '\0') {
    EXPECT_THAT(folders, IsEmpty());
  } else {
    EXPECT_THAT(folders, ElementsAre(top / param.folder));
  }
}

// Section and key names match in any case and with spaces round the "=". A workbook inside the
// program's folder, by full or relative path, gives an empty list, since that folder is writable
// anyway.
INSTANTIATE_TEST_SUITE_P(
    Paths, WorkbookFolderFromIni,
    ::testing::Values(
        WorkbookFolderCase{"NoIni", nullptr, ""},
        WorkbookFolderCase{"NoWorkbook", "[Cilj]\r\ntip=MySQL 5.6\r\n", ""},
        WorkbookFolderCase{"Absolute", "[Shranjevanje]\r\ndatoteka=@TOP@/srv/t.xlsx\r\n", "srv"},
        WorkbookFolderCase{"CaseOfNames", "[shranjevanje]\r\nDATOTEKA = @TOP@/srv/t.ods\r\n",
                           "srv"},
        WorkbookFolderCase{"InProgramFolder", "[Shranjevanje]\r\ndatoteka=@TOP@/quorin/t.xlsx\r\n",
                           ""},
        WorkbookFolderCase{"RelativeInside", "[Shranjevanje]\r\ndatoteka=izvoz/t.xls\r\n", ""},
        WorkbookFolderCase{"RelativeOutside", "[Shranjevanje]\r\ndatoteka=../skupno/t.txt\r\n",
                           "skupno"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The unit shipped in packaging/ is the one --install writes for /opt/quorin.
TEST(SystemdUnit, PackagedUnitMatchesTheWriter) {
  // The comparison is exact, comments and line ends included, so a change to the writer's text
  // needs the same change in the packaged unit. No writable folders are passed: the packaged unit
  // opens only /opt/quorin.
  EXPECT_EQ(
      test::ReadWholeFile(std::string(QUORIN_SOURCE_DIR) + "/packaging/quorinservice.service"),
      SystemdUnitText("/opt/quorin/quorinservice"));
}

}  // namespace
}  // namespace quorin
