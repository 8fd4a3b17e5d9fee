// Grouped writing: the changes waiting in line for the queue file, the
// caller that leads the file writing them all in one append and one flush,
// and the file made again when it was removed (record_queue.h).
#include <algorithm>
#include <string>
#include <vector>

#include "queue_entry.h"
#include "record_queue.h"

namespace quorin {

using namespace queue_format;

void RecordQueue::Lead(std::unique_lock<std::mutex>& hold) {
  turn_.wait(hold, [&] { return !leading_; });
  leading_ = true;
}

void RecordQueue::Unlead() {
  leading_ = false;
  turn_.notify_all();
}

void RecordQueue::Commit(std::unique_lock<std::mutex>& hold, const std::vector<Change*>& changes) {
  for (Change* change : changes) {
    line_.push_back(change);
  }
  const auto allDone = [&] {
    return std::all_of(changes.begin(), changes.end(), [](const Change* c) { return c->done; });
  };
  while (!allDone()) {
    if (leading_) {
      turn_.wait(hold);
      continue;
    }
    leading_ = true;
    WriteGroup(hold);
    Unlead();
  }
}

// Writes every change in line as one group: one append, one flush. Called
// with the file led; the lock is let go while the file is written.
void RecordQueue::WriteGroup(std::unique_lock<std::mutex>& hold) {
  std::vector<Change*> group(line_.begin(), line_.end());
  line_.clear();
  std::string failure;
  try {
    RemakeIfGone();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string bytes;
  std::vector<std::uint64_t> offsets;
  std::uint64_t number = nextNumber_;
  for (Change* change : group) {
    if (change->type == kRecord) {
      change->number = number++;
    }
    offsets.push_back(fileSize_ + bytes.size());
    bytes += Frame(change->type, change->number, change->payload);
  }
  if (failure.empty() && !out_) {
    try {
      OpenFile();
    } catch (const QueueError& e) {
      failure = e.what();
    }
  }
  // A group of deliveries that may wait is written alone; any other entry
  // flushes it and whatever was written before it.
  const bool flush =
      std::any_of(group.begin(), group.end(), [](const Change* change) { return !change->lazy; });
  if (failure.empty()) {
    hold.unlock();
    try {
      out_->Append(bytes);
      if (flush) {
        Sync(*out_);
      }
    } catch (const std::exception& e) {
      failure = std::string("zapis v vrsto ni uspel: ") + e.what();
    }
    hold.lock();
  }
  if (!failure.empty()) {
    // Take back whatever part of the group reached the file, so that the
    // next entry does not follow a torn one (which the next opening would
    // skip together with it).
    try {
      out_.reset();
      if (files_.Exists(file_)) {
        files_.OpenExisting(file_)->Truncate(fileSize_);
        OpenFile();
      }
    } catch (const std::exception& again) {
      failure += std::string(" (in ne morem ga preklicati: ") + again.what() + ")";
    }
  } else {
    unflushed_ = !flush;
    nextNumber_ = number;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i]->type == kRecord) {
        live_.push_back(Live{group[i]->number, offsets[i],
                             static_cast<std::uint32_t>(group[i]->payload.size()),
                             group[i]->queuedAt, std::nullopt});
        liveBytes_ += kHeaderSize + group[i]->payload.size() + kTrailerSize;
      } else {
        Apply(*group[i]);
      }
    }
    fileSize_ += bytes.size();
    if (live_.empty()) {
      live_.shrink_to_fit();  // what a backlog took
    }
    try {
      // Removed while it was written: the records are still read through
      // the open file and go into the new one.
      RemakeIfGone();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    try {
      CompactIfWorthIt();
    } catch (const std::exception&) {
      // The file as it is still holds every change; the next group tries
      // the rewrite again.
    }
  }
  for (Change* change : group) {
    if (change->type == kRecord) {
      --lineRecords_;
      lineBytes_ -= kHeaderSize + change->payload.size() + kTrailerSize;
    }
    change->error = failure;
    change->done = true;
  }
}

void RecordQueue::Apply(const Change& change) {
  if (live_.empty() || live_.front().number != change.number) {
    return;  // checked when it was put in line; only the worker changes the head
  }
  switch (change.type) {
    case kNote:
      live_.front().note = change.payload;
      break;
    case kNoteCleared:
      live_.front().note.reset();
      break;
    case kDeliveredThrough: {
      const std::uint64_t last = PayloadReader(change.payload).Number(8);
      while (!live_.empty() && live_.front().number <= last) {
        liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
        live_.pop_front();
      }
      break;
    }
    default:
      liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
      live_.pop_front();
      break;
  }
}

// Called with the file led.
bool RecordQueue::RemakeIfGone() {
  if (files_.Exists(file_)) {
    return false;
  }
  try {
    files_.CreateFolder(folder_);
    // The lock file went with the folder: take the new one, so that a
    // second service still finds the queue in use.
    std::unique_ptr<HeldLock> lock =
        files_.Lock(folder_ / kLockFileName, std::chrono::milliseconds(0));
    lock_ = std::move(lock);
  } catch (const FileError& e) {
    throw QueueError("vrste ne morem narediti znova: " + std::string(e.what()));
  }
  Rewrite();
  pendingNotices_.push_back("Vrsta: mapa ali datoteka vrste izginila, narejena znova " +
                            PathText(file_) +
                            ", čakajočih zapisov: " + std::to_string(live_.size()));
  return true;
}

}  // namespace quorin
