// A stop or a system shutdown that comes while a record is being stored
// waits for the store: the record is not lost. The store is held up by the
// test (the MariaDB runs in stop_while_storing_test.cpp do the same with a
// locked table).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "daemon_unit1.h"
#include "support/loopback_scale.h"
#include "support/scale_sim.h"
#include "support/service/slow_store.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin::test {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

std::ptrdiff_t IndexOf(const Texts& texts, const std::string& text) {
  const auto at = std::find(texts.begin(), texts.end(), text);
  return at == texts.end() ? -1 : at - texts.begin();
}

class AlwaysReachable final : public ReachabilityCheck {
 public:
  bool IsReachable(const std::string&) override { return true; }
};

// What the daemon owns: a view of the test's store, which outlives it.
class BorrowedStore final : public RecordStore {
 public:
  explicit BorrowedStore(RecordStore& store) : store_(store) {}
  bool StoreRecord(const OutputRecord& record) override { return store_.StoreRecord(record); }

 private:
  RecordStore& store_;
};

class SlowStoreTest : public ::testing::Test {
 protected:
  // A daemon whose store is `store_`, reading `ini` with the log switch on
  // and one number field.
  std::unique_ptr<TDaemon1> MakeDaemon(VagaIni ini, DaemonSeams seams = {}) {
    ini.LogOn()
        .Set("Cilj", "tip", "datoteka")
        .Set("Podatek", "tip01", "P01Stevilo")
        .Set("Podatek", "polje01", "teza")
        .WriteTo(folder_ / "vaga.ini");
    seams.storeFactory = [this](const Settings&, LogSink&, const Clock&) {
      return std::make_unique<BorrowedStore>(store_);
    };
    auto daemon = std::make_unique<TDaemon1>(test::NativeFiles(), folder_.Path(), log_, clock_,
                                             std::move(seams));
    store_.Hold();
    return daemon;
  }

  TestFolder folder_;
  CapturedLog log_;
  FixedClock clock_{{2024, 3, 5, 14, 7, 9}};
  SlowStore store_;  // outlives the daemons
};

// The shutdown handler returns only after the store has finished, and with
// the log switch on says that it is still writing.
TEST_F(SlowStoreTest, ShutDownWaitsForTheRecordBeingStored) {
  auto daemon = MakeDaemon(VagaIni());
  daemon->DataModuleStart();  // no link configured: the message comes from the test
  std::jthread scale([&] { daemon->DecodeMessage("12.5;kg"); });
  ASSERT_TRUE(store_.WaitEntered(1, 5s));
  ASSERT_TRUE(daemon->WritingRecord());

  std::atomic<bool> returned{false};
  std::jthread shutdown([&] {
    daemon->DataModuleShutDown();
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load()) << "the shutdown did not wait for the store";
  store_.Release();
  shutdown.join();
  scale.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(daemon->WritingRecord());
  EXPECT_EQ(store_.Stored(), Texts{"12.5"});
  const Texts texts = log_.Texts();
  const auto stopping = IndexOf(texts, "Servis se ustavlja");
  ASSERT_GE(stopping, 0);
  EXPECT_EQ(IndexOf(texts, " ... ampak še pišem podatke"), stopping + 1);
}

// Over TCP the record is stored on nit01: the stop handler tells it to end,
// and the daemon's end (as the service host's after its loop) waits for the
// record to be stored.
TEST_F(SlowStoreTest, StopAndEndWaitForTheRecordOnTheReader) {
  LoopbackScale scale;
  DaemonSeams seams;
  seams.reachability = std::make_unique<AlwaysReachable>();
  auto daemon = MakeDaemon(VagaIni()
                               .Set("Povezava", "ip", "127.0.0.1")
                               .Set("Povezava", "port", std::to_string(scale.Port())),
                           std::move(seams));
  daemon->DataModuleStart();
  ASSERT_TRUE(scale.WaitConnected(5s));
  scale.Send("12.5;kg");
  ASSERT_TRUE(store_.WaitEntered(1, 5s));

  daemon->DataModuleStop();
  std::atomic<bool> ended{false};
  std::jthread end([&] {
    daemon.reset();
    ended = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended.load()) << "the end did not wait for the store";
  EXPECT_TRUE(store_.Stored().empty());
  store_.Release();
  end.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(store_.Stored(), Texts{"12.5"});
  EXPECT_EQ(log_.Count("Stop"), 1u);
}

}  // namespace
}  // namespace quorin::test
