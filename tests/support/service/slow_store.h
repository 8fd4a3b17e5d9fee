// A record store the test holds up: StoreRecord waits while the store is
// held, as a slow database or a locked file would keep it, then keeps the
// record. For the stop and shutdown paths that must wait for a record being
// stored, without a real server. Any thread may call its members.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "quorin/record_store.h"

namespace quorin::test {

class SlowStore final : public RecordStore {
 public:
  bool StoreRecord(const OutputRecord& record) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    stored_.push_back(record.valueList);
    changed_.notify_all();
    return true;
  }

  // While held, StoreRecord waits.
  void Hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` records have entered StoreRecord; false after `timeout`.
  bool WaitEntered(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  // The value lists of the records stored, in order.
  std::vector<std::string> Stored() const {
    const std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> stored_;
};

}  // namespace quorin::test
