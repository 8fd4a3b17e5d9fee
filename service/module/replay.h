// The replay of recorded scale messages (quorinservice --replay FILE).
//
// Loads the settings as the service's start does, without starting a link,
// then hands every line of FILE ("-": standard input) that is not blank once
// trimmed, without its line end (LF or CR LF), to the service's decoder, in
// order, each as soon as it has been read, so a pipe can feed a running
// replay one weighing at a time. The records go through the service's
// durable queue; at the end the replay waits until they are stored, or
// until the store fails (they then wait in the queue for the service's next
// start). Runs on the calling thread.
#pragma once

#include <iosfwd>
#include <string>

#include "daemon_unit1.h"

namespace quorin {

// Returns the exit status: 0 when the whole file was read and every message
// was handled and stored, 1 when records are left waiting in the queue, when the file cannot be
// opened or read, or a message's decoding failed (each failure is reported on `errors` with its
// line number, and the replay goes on with the next line). A failure to load the settings or to
// write the log throws, as at the service's start.
int RunReplay(TDaemon1& daemon, const std::string& file, std::istream& standardInput,
              std::ostream& errors);

}  // namespace quorin
