// A file layer for in-place appends that "dies" at an exact moment: after a
// given number of steps, where every byte written is one step and every
// truncation, flush and removal one more. The step that crosses the limit
// is done only in part (a write keeps the bytes before the limit), then
// SimulatedCrash is thrown and every later call throws it too, as if the
// process were gone. With no limit it counts the steps of a whole append,
// and where each write, truncation, flush and removal began: a process
// killed by a signal stops between two such calls.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "quorin/durable_file.h"
#include "quorin/patch_file.h"

namespace quorin::test {

// A FileError, so that the store treats it as a failed attempt.
class SimulatedCrash : public FileError {
 public:
  SimulatedCrash() : FileError("simuliran izpad") {}
};

class FaultyPatchFiles final : public PatchFiles {
 public:
  explicit FaultyPatchFiles(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max())
      : native_(MakeNativePatchFiles()), limit_(limit) {}

  std::uint64_t Steps() const { return steps_; }
  // The step at which each call that changes a file began, in order.
  const std::vector<std::uint64_t>& Starts() const { return starts_; }
  bool Crashed() const { return crashed_; }

  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    Alive();
    return std::make_unique<File>(*this, native_->OpenExisting(file));
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    Step();
    return std::make_unique<File>(*this, native_->Create(file));
  }
  bool Exists(const std::filesystem::path& file) override {
    Alive();
    return native_->Exists(file);
  }
  void Remove(const std::filesystem::path& file) override {
    Step();
    native_->Remove(file);
  }
  void SyncFolder(const std::filesystem::path& folder) override {
    Step();
    native_->SyncFolder(folder);
  }

 private:
  class File final : public PatchFile {
   public:
    File(FaultyPatchFiles& owner, std::unique_ptr<PatchFile> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    std::uint64_t Size() override {
      owner_.Alive();
      return inner_->Size();
    }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      owner_.Alive();
      return inner_->ReadAt(offset, data, size);
    }
    void WriteAt(std::uint64_t offset, std::string_view bytes) override {
      owner_.Alive();
      owner_.starts_.push_back(owner_.steps_);
      const std::uint64_t room = owner_.limit_ - owner_.steps_;
      if (bytes.size() > room) {
        inner_->WriteAt(offset, bytes.substr(0, static_cast<std::size_t>(room)));
        owner_.steps_ = owner_.limit_;
        owner_.Die();
      }
      inner_->WriteAt(offset, bytes);
      owner_.steps_ += bytes.size();
    }
    void Truncate(std::uint64_t size) override {
      owner_.Step();
      inner_->Truncate(size);
    }
    void Sync() override {
      owner_.Step();
      inner_->Sync();
    }
    FileIdentity Identity() override {
      owner_.Alive();
      return inner_->Identity();
    }

   private:
    FaultyPatchFiles& owner_;
    std::unique_ptr<PatchFile> inner_;
  };

  void Alive() const {
    if (crashed_) {
      throw SimulatedCrash();
    }
  }
  void Step() {
    Alive();
    starts_.push_back(steps_);
    if (steps_ >= limit_) {
      Die();
    }
    ++steps_;
  }
  [[noreturn]] void Die() {
    crashed_ = true;
    throw SimulatedCrash();
  }

  std::unique_ptr<PatchFiles> native_;
  std::uint64_t limit_;
  std::uint64_t steps_ = 0;
  std::vector<std::uint64_t> starts_;
  bool crashed_ = false;
};

}  // namespace quorin::test
