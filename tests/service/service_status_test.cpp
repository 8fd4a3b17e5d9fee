// The service's status: the short line systemd shows (STATUS=) for each
// state of the queue, and the status file read back as written.
#include "service_status.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "quorin/clock.h"
#include "support/test_support.h"

namespace quorin {
namespace {

ServiceStatus Connected() {
  ServiceStatus s;
  s.writtenAt = {2024, 3, 5, 14, 7, 9, 0};
  s.processId = 4242;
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

}  // namespace
}  // namespace quorin
