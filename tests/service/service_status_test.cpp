// The service's status: the short line systemd shows (STATUS=) for each
// state of the queue, and the status file read back as written.
#include "service_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "support/test_support.h"

namespace quorin {
namespace {

ServiceStatus Connected() {
  ServiceStatus s;
  s.writtenAt = {2024, 3, 5, 14, 7, 9, 0};
  s.processId = CurrentProcessId();
  s.link = "TCP 10.0.0.5:4001 povezan";
  s.storedSinceStart = 17;
  return s;
}

TEST(ServiceStatusSummary, SaysWhatWaitsWhatFailsAndWhatWasRefused) {
  struct Case {
    const char* name;
    void (*change)(ServiceStatus&);
    const char* summary;
  };
  const Case cases[] = {
      {"storing", [](ServiceStatus&) {}, "TCP 10.0.0.5:4001 povezan; shranjenih 17"},
      {"waiting behind a failing store",
       [](ServiceStatus& s) {
         s.waiting = 12;
         s.oldestWaiting = LocalDateTime{2024, 3, 5, 14, 6, 1, 0};
         s.storeFailing = true;
         s.lastError = "Napaka pri shranjevanju:\r\nNo space left on device";
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17; v vrsti 12 od 05.03.2024 14:06:01; "
       "shranjevanje ne uspe: Napaka pri shranjevanju:  No space left on device"},
      // An old error is no longer news once the store works again.
      {"recovered", [](ServiceStatus& s) { s.lastError = "Napaka pri shranjevanju: zaklenjeno"; },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17"},
      // A weighing the queue refused was never stored: it stays in the line.
      {"refused by a full queue",
       [](ServiceStatus& s) {
         s.refusedSinceStart = 3;
         s.lastRefused = LocalDateTime{2024, 3, 5, 14, 7, 1, 0};
         s.lastError = "Vrsta je polna, zapis zavrnjen: na disku ni dovolj prostora";
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17; zavrnjenih 3 (zadnji 05.03.2024 14:07:01)"},
      // Records set aside for the operator and a damaged queue's cut bytes
      // stay in the line for as long as the run lasts.
      {"set aside and cut",
       [](ServiceStatus& s) {
         s.setAsideSinceStart = 2;
         s.lastSetAside = LocalDateTime{2024, 3, 5, 14, 7, 2, 0};
         s.cutAtStart = 96;
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17; odloženih 2 (zadnji 05.03.2024 14:07:02); "
       "ob zagonu odrezanih 96 bajtov vrste"},
      // A store that hangs has no error yet: the attempt shows.
      {"a hung store",
       [](ServiceStatus& s) {
         s.waiting = 4;
         s.oldestWaiting = LocalDateTime{2024, 3, 5, 14, 6, 59, 0};
         s.attemptSince = LocalDateTime{2024, 3, 5, 14, 6, 59, 0};
         s.attemptSeconds = 10;
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17; v vrsti 4 od 05.03.2024 14:06:59; "
       "shranjevanje traja 10 s"},
      {"an attempt of a moment",
       [](ServiceStatus& s) {
         s.attemptSince = LocalDateTime{2024, 3, 5, 14, 7, 8, 0};
         s.attemptSeconds = kSlowAttemptSeconds - 1;
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17"},
  };
  for (const Case& c : cases) {
    ServiceStatus status = Connected();
    c.change(status);
    EXPECT_EQ(StatusSummary(status), c.summary) << c.name;
  }
}

TEST(ServiceStatusFile, ReadsBackWhatWasWrittenAndPrintsTheRefusals) {
  ServiceStatus s = Connected();
  s.lastMessage = LocalDateTime{2024, 3, 5, 14, 7, 8, 0};
  s.waiting = 2;
  s.oldestWaiting = LocalDateTime{2024, 3, 5, 14, 6, 1, 0};
  s.storeFailing = true;
  s.lastError = "Vrsta je polna, zapis zavrnjen: na disku ni dovolj prostora";
  s.lastErrorAt = LocalDateTime{2024, 3, 5, 14, 7, 1, 0};
  s.refusedSinceStart = 3;
  s.lastRefused = s.lastErrorAt;
  const auto back = ParseStatusFile(FormatStatusFile(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refusedSinceStart, 3u);
  ASSERT_TRUE(back->lastRefused);
  EXPECT_EQ(FormatDateTime(*back->lastRefused, "hh:nn:ss"), "14:07:01");
  EXPECT_EQ(FormatStatusFile(*back), FormatStatusFile(s));

  test::TestFolder folder;
  std::filesystem::create_directories(folder / "vrsta");
  WriteStatusFile(test::NativeFiles(), StatusFilePath(folder.Path()), s);
  std::ostringstream out;
  EXPECT_EQ(PrintServiceStatus(test::NativeFiles(), folder.Path(),
                               FixedClock(LocalDateTime{2024, 3, 5, 14, 7, 10, 0}), out),
            0);
  EXPECT_NE(out.str().find("Zavrnjenih zapisov od zagona: 3 (zadnji 05.03.2024 14:07:01)"),
            std::string::npos)
      << out.str();
}

// What --status prints and answers for each state of the file: the counts
// and a hung attempt shown, and a file whose process has ended (or that is
// old) reported as a service that does not run.
TEST(ServiceStatusFile, PrintsTheTruthAboutTheProcessAndItsStores) {
  // The id of a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  struct Case {
    const char* name;
    void (*change)(ServiceStatus&, long ended);
    int result;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"fresh", [](ServiceStatus&, long) {}, 0, {"Shranjenih od zagona: 17"}},
      {"its process has ended",
       [](ServiceStatus& s, long ended) { s.processId = ended; },
       3,
       {"ne teče več: stanje je ostalo od prejšnjega zagona"}},
      {"no process named",
       [](ServiceStatus& s, long) { s.processId = 0; },
       3,
       {"Proces 0 ne teče"}},
      {"old",
       [](ServiceStatus& s, long) { s.writtenAt = {2024, 3, 5, 14, 0, 0, 0}; },
       3,
       {"Stanje je staro 430 s"}},
      {"a hung store",
       [](ServiceStatus& s, long) {
         s.attemptSince = LocalDateTime{2024, 3, 5, 14, 6, 58, 0};
         s.attemptSeconds = 11;
       },
       0,
       {"Shranjevanje zapisa traja že 11 s (od 05.03.2024 14:06:58): shramba se ne odziva"}},
      {"set aside and cut",
       [](ServiceStatus& s, long) {
         s.setAsideSinceStart = 2;
         s.lastSetAside = LocalDateTime{2024, 3, 5, 14, 7, 2, 0};
         s.cutAtStart = 96;
       },
       0,
       {"Odloženih zapisov od zagona: 2 (zadnji 05.03.2024 14:07:02)",
        "Ob zagonu odrezanih iz poškodovane vrste: 96 bajtov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStatus s = Connected();
    c.change(s, static_cast<long>(child));
    test::TestFolder folder;
    std::filesystem::create_directories(folder / "vrsta");
    WriteStatusFile(test::NativeFiles(), StatusFilePath(folder.Path()), s);
    std::ostringstream out;
    EXPECT_EQ(PrintServiceStatus(test::NativeFiles(), folder.Path(),
                                 FixedClock(LocalDateTime{2024, 3, 5, 14, 7, 10, 0}), out),
              c.result)
        << out.str();
    for (const std::string& line : c.shown) {
      EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
    }
    if (c.name == std::string("fresh")) {
      EXPECT_EQ(out.str().find("traja"), std::string::npos) << out.str();
      EXPECT_EQ(out.str().find("Odloženih"), std::string::npos) << out.str();
    }
  }
}

}  // namespace
}  // namespace quorin
