// The systemd unit text and the registered command line.
#include "systemd_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon_mapper_unit1.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using ::testing::HasSubstr;

// `name` becomes the suffix of the generated test's name, so it has to be unique within the suite
// and made of letters, digits or underscores, or GoogleTest rejects it.
struct CommandLineCase {
  const char* name;
  const char* executable;
  const char* commandLine;
};

class RegisteredCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// The quotes go around the executable alone and `--run` stays outside them, so the path remains
// one argument and the switch a second one.
TEST_P(RegisteredCommandLine, QuotesOnlyAPathWithASpace) {
  EXPECT_EQ(DaemonMapperUnit1::RegisteredCommandLine(GetParam().executable),
            GetParam().commandLine);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RegisteredCommandLine,
    ::testing::Values(CommandLineCase{"Plain", "/opt/quorin/quorinservice",
                                      "/opt/quorin/quorinservice --run"},
                      CommandLineCase{"Space", "/opt/Quorin Service/quorinservice",
                                      "\"/opt/Quorin Service/quorinservice\" --run"},
                      CommandLineCase{"TwoSpaces", "/opt/a b/c d/quorinservice",
                                      "\"/opt/a b/c d/quorinservice\" --run"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct ExecStartCase {
  const char* name;
  const char* executable;
  const char* execStart;
};

class UnitExecStart : public ::testing::TestWithParam<ExecStartCase> {};

// % is systemd's specifier mark and must reach exec() as one %.
TEST_P(UnitExecStart, KeepsThePathAsItIs) {
  // The newlines on both sides make this a match of one whole line: a stray quote, an extra
  // argument or a trailing blank in the unit text would fail it.
  EXPECT_THAT(SystemdUnitText(GetParam().executable),
              HasSubstr(std::string("\nExecStart=") + GetParam().execStart + "\n"));
}

// Each path exercises one rule. The blank in `/srv/tehtnica 1` brings the quotes, `100%` is
// written as `100%%`, and the dollar sign in `a$b` passes through unchanged and without quotes.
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
  // The first two paths are relative. The others hold a double quote, a single quote, a backslash
  // and a newline; written out as it is, the last would put `ExecStartPre=` on a line of its own
  // in the unit.
  for (const char* path :
       {"quorinservice", "build/quorinservice", "/srv/a\"b/quorinservice", "/srv/a'b/quorinservice",
        "/srv/a\\b/quorinservice", "/srv/a\nExecStartPre=/bin/rm/quorinservice"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(SystemdUnitText(path), UnitFileError);
  }
}

// The unit shipped in packaging/ is the one --install writes for /opt/quorin.
TEST(SystemdUnit, PackagedUnitMatchesTheWriter) {
  // The comparison covers the full text, so any change to what SystemdUnitText writes for this
  // path needs the same change in the packaged file.
  EXPECT_EQ(
      test::ReadWholeFile(std::string(QUORIN_SOURCE_DIR) + "/packaging/quorinservice.service"),
      SystemdUnitText("/opt/quorin/quorinservice"));
}

}  // namespace
}  // namespace quorin
