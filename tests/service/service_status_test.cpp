// The service's status: the short line systemd shows (STATUS=) for each
// state of the queue, and the status file read back as written.
#include "service_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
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
      // Records lost to a damaged queue at the start, beside those set aside.
      {"skipped at the start",
       [](ServiceStatus& s) {
         s.setAsideSinceStart = 1;
         s.lastSetAside = LocalDateTime{2024, 3, 5, 14, 7, 2, 0};
         s.skippedBytesAtStart = 310;
         s.skippedRecordsAtStart = 3;
       },
       "TCP 10.0.0.5:4001 povezan; shranjenih 17; odloženih 1 (zadnji 05.03.2024 14:07:02); "
       "ob zagonu preskočenih 3 zapisov poškodovane vrste (310 bajtov)"},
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
  s.skippedBytesAtStart = 310;
  s.skippedRecordsAtStart = 3;
  const auto back = ParseStatusFile(FormatStatusFile(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refusedSinceStart, 3u);
  EXPECT_EQ(back->skippedBytesAtStart, 310u);
  EXPECT_EQ(back->skippedRecordsAtStart, 3u);
  ASSERT_TRUE(back->lastRefused);
  EXPECT_EQ(FormatDateTime(*back->lastRefused, "hh:nn:ss"), "14:07:01");
  EXPECT_EQ(FormatStatusFile(*back), FormatStatusFile(s));

  test::TestFolder folder;
  std::filesystem::create_directories(folder / "vrsta");
  WriteStatusFile(test::NativeFiles(), StatusFilePath(folder.Path()), s);
  const auto lock =
      test::NativeFiles().Lock(QueueLockPath(folder.Path()), std::chrono::milliseconds(0));
  std::ostringstream out;
  EXPECT_EQ(PrintServiceStatus(test::NativeFiles(), folder.Path(),
                               FixedClock(LocalDateTime{2024, 3, 5, 14, 7, 10, 0}), out),
            0);
  EXPECT_NE(out.str().find("Zavrnjenih zapisov od zagona: 3 (zadnji 05.03.2024 14:07:01)"),
            std::string::npos)
      << out.str();
}

// What --status prints and answers for each state of the file and of the
// queue's lock: the counts and a hung attempt shown for the running
// service; a file whose process has ended, that is old, or whose process
// is not the one holding the queue's lock reported as a service that does
// not run, that verdict on the first line and the rest shown as the last
// status of that process.
TEST(ServiceStatusFile, PrintsTheTruthAboutTheProcessAndItsStores) {
  // The id of a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const long self = CurrentProcessId();

  // Who holds the queue's lock.
  enum class Holder { ThisProcess, Nobody, AnotherProcess };
  struct Case {
    const char* name;
    Holder holder;
    // The status as written; `other` is the live process holding the lock
    // elsewhere (AnotherProcess), else 0.
    void (*change)(ServiceStatus&, long ended, long other);
    int result;
    // Found in the output, in this order; the first also on the first line.
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"fresh",
       Holder::ThisProcess,
       [](ServiceStatus&, long, long) {},
       0,
       {"Stanje zapisano: 05.03.2024 14:07:09", "Shranjenih od zagona: 17"}},
      {"its process has ended",
       Holder::ThisProcess,
       [](ServiceStatus& s, long ended, long) { s.processId = ended; },
       3,
       {"ne teče več: stanje je ostalo od prejšnjega zagona", "Zadnje stanje, ki ga je zapisal",
        "Shranjenih od zagona: 17"}},
      {"no process named",
       Holder::ThisProcess,
       [](ServiceStatus& s, long, long) { s.processId = 0; },
       3,
       {"Proces 0 ne teče"}},
      // A live process that does not hold the queue: an old file whose id
      // was given again, or a file put there by hand.
      {"nobody holds the queue",
       Holder::Nobody,
       [](ServiceStatus&, long, long) {},
       3,
       {"Proces " + std::to_string(self) + " ne drži vrste", "Zadnje stanje, ki ga je zapisal"}},
      {"another process holds the queue",
       Holder::AnotherProcess,
       [](ServiceStatus&, long, long) {},
       3,
       {"Vrsto drži proces ", ", stanje pa je zapisal proces " + std::to_string(self) +
                                  ": to ni stanje servisa, ki teče."}},
      {"the file names a live process, the queue is held by another",
       Holder::ThisProcess,
       [](ServiceStatus& s, long, long) { s.processId = static_cast<long>(::getppid()); },
       3,
       {"Vrsto drži proces " + std::to_string(self) + ", stanje pa je zapisal proces " +
        std::to_string(::getppid())}},
      {"old",
       Holder::ThisProcess,
       [](ServiceStatus& s, long, long) { s.writtenAt = {2024, 3, 5, 14, 0, 0, 0}; },
       3,
       {"Stanje je staro 430 s", "Zadnje stanje, ki ga je zapisal"}},
      {"a hung store",
       Holder::ThisProcess,
       [](ServiceStatus& s, long, long) {
         s.attemptSince = LocalDateTime{2024, 3, 5, 14, 6, 58, 0};
         s.attemptSeconds = 11;
       },
       0,
       {"Shranjevanje zapisa traja že 11 s (od 05.03.2024 14:06:58): shramba se ne odziva"}},
      {"set aside, skipped and cut",
       Holder::ThisProcess,
       [](ServiceStatus& s, long, long) {
         s.setAsideSinceStart = 2;
         s.lastSetAside = LocalDateTime{2024, 3, 5, 14, 7, 2, 0};
         s.skippedBytesAtStart = 310;
         s.skippedRecordsAtStart = 3;
         s.cutAtStart = 96;
       },
       0,
       {"Odloženih zapisov od zagona: 2 (zadnji 05.03.2024 14:07:02)",
        "Ob zagonu preskočenih iz poškodovane vrste: 3 zapisov (310 bajtov",
        "Ob zagonu odrezanih iz poškodovane vrste: 96 bajtov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestFolder folder;
    std::filesystem::create_directories(folder / "vrsta");
    std::unique_ptr<HeldLock> mine;
    std::optional<test::LockHeldElsewhere> elsewhere;
    if (c.holder == Holder::ThisProcess) {
      mine = test::NativeFiles().Lock(QueueLockPath(folder.Path()), std::chrono::milliseconds(0));
    } else if (c.holder == Holder::AnotherProcess) {
      elsewhere.emplace(QueueLockPath(folder.Path()));
    }
    ServiceStatus s = Connected();
    c.change(s, static_cast<long>(child), elsewhere ? elsewhere->ProcessId() : 0);
    WriteStatusFile(test::NativeFiles(), StatusFilePath(folder.Path()), s);
    std::ostringstream out;
    EXPECT_EQ(PrintServiceStatus(test::NativeFiles(), folder.Path(),
                                 FixedClock(LocalDateTime{2024, 3, 5, 14, 7, 10, 0}), out),
              c.result)
        << out.str();
    const std::string shown = out.str();
    std::size_t at = 0;
    for (const std::string& line : c.shown) {
      const std::size_t found = shown.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << shown;
      at = found == std::string::npos ? at : found + line.size();
    }
    if (c.result != 0) {
      // The verdict comes first, before anything that could be taken for
      // the running service's status.
      EXPECT_NE(shown.substr(0, shown.find('\n')).find(c.shown.front()), std::string::npos)
          << shown;
    } else {
      EXPECT_EQ(shown.find("Zadnje stanje, ki ga je zapisal"), std::string::npos) << shown;
    }
    if (c.name == std::string("fresh")) {
      EXPECT_EQ(shown.find("traja"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("Odloženih"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("preskočenih"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace quorin
