// The scale message decoders: the service's and the editor's.
//
// ServiceDecoder::DecodeMessage takes one received message, prepares the
// record, cuts the message into value slots (which fill the record's fields)
// and, for a recognised message, hands the record to the store of the
// configured target with writingRecord set around the call (and cleared again
// on every way out, a throwing store included). It returns what became of
// the message, so that the link answers a weighing only once it is kept. Formats: with an empty
// scale type a ";" list (P01..P10) or a stable reading holding "ST" and "," (P01..P06); with the
// scale type "kern" (any case) the weight between "S S" and "kg" (P01). One decoder per service;
// calls must not overlap (the one link in use delivers messages one at a time), and it takes no
// lock.
//
// EditorDecoder::DecodeMessage is the editor's live-test variant: it only
// fills its own slots (a ";" list in brackets into P01..P06, the Kern weight,
// the THB number and weight) and stores nothing. It runs on the editor
// thread that delivered the message; the caller reads the slots afterwards.
//
// Both write their log lines only with the log switch on (a log that cannot
// be written loses its lines only, SwitchedLog) and catch nothing: a failing
// store passes on to the caller.
#pragma once

#include <atomic>
#include <string_view>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/slot_values.h"
#include "quorin/switched_log.h"

namespace quorin {

// What became of a message, for the reply to the scale: a weighing is
// answered only once its record is kept.
enum class DecodeOutcome {
  NotRecognised,  // no record (answered as it came)
  Kept,           // the record went to the store, which took it
  NotKept,        // the store refused the record (the scale may send it again)
  NoStore,        // recognised, but the target stores nothing
};

class ServiceDecoder {
 public:
  // `store` may be null (a target that stores nothing). Every reference must
  // outlive the decoder.
  ServiceDecoder(const Settings& settings, OutputRecord& record, LogSink& log, const Clock& clock,
                 std::atomic<bool>& writingRecord, RecordStore* store);

  DecodeOutcome DecodeMessage(std::string_view message);

  // The value slots of the last message.
  const SlotValues& Slots() const { return slots_; }

 private:
  // The log with the switch the settings hold now.
  SwitchedLog Log() const { return SwitchedLog(log_, settings_.logOn); }
  void StoreSlotValue(int n, std::string_view text);
  bool DecodeSemicolonList(std::string& message);
  bool DecodeStableReading(std::string& message);
  bool DecodeKern(std::string_view message);
  DecodeOutcome StoreRecord();

  const Settings& settings_;
  OutputRecord& record_;
  LogSink& log_;
  const Clock& clock_;
  std::atomic<bool>& writingRecord_;
  RecordStore* store_;
  SlotValues slots_;
};

class EditorDecoder {
 public:
  // Reads the scale type and the log switch of `settings` at every call
  // (the values the editor holds when the message arrives). Both references
  // must outlive the decoder.
  EditorDecoder(const Settings& settings, LogSink& log);

  void DecodeMessage(std::string_view message);

  // The value slots of the last message; they keep their texts until the
  // next message starts.
  const SlotValues& Slots() const { return slots_; }

 private:
  SwitchedLog Log() const { return SwitchedLog(log_, settings_.logOn); }
  void DecodeBracketedList(std::string& message);
  void DecodeKern(std::string_view message);
  void DecodeThb(std::string_view message);

  const Settings& settings_;
  LogSink& log_;
  SlotValues slots_;
};

}  // namespace quorin
