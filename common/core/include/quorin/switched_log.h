// SwitchedLog: the log as the parts of both programs write it, a sink and
// the log switch (PisiLog of [Nastavitve]) in one small value.
//
// Write writes only while the switch is on; WriteAlways regardless of it,
// for the few lines that are always written (the service's first start
// lines, "Stop", the install lines). A default-constructed SwitchedLog has
// no sink and writes nothing.
//
// Neither ever throws: a log that cannot be written (a full disk, a locked
// file) loses that entry and nothing else, so a record being stored is
// stored whatever the log does, and a thread's pass goes on. The first
// failure after a success is reported once on standard error and to the
// sink's health observer, the recovery likewise (see LogSink).
//
// Copy it freely; every copy writes to the same sink, which must outlive it.
// Safe from any thread the sink accepts.
#pragma once

#include <string_view>

#include "quorin/log_sink.h"

namespace quorin {

class SwitchedLog {
 public:
  SwitchedLog() = default;
  SwitchedLog(LogSink& sink, bool on) : sink_(&sink), on_(on) {}

  // Whether Write writes (lets a caller skip building a long line).
  bool On() const { return on_ && sink_ != nullptr; }

  void Write(std::string_view text) const noexcept {
    if (On()) {
      WriteAlways(text);
    }
  }
  void WriteAlways(std::string_view text) const noexcept;

 private:
  LogSink* sink_ = nullptr;
  bool on_ = false;
};

}  // namespace quorin
