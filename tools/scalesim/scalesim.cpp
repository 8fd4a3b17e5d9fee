// scalesim: simulates a weighing scale for tests, the demo and benchmarks.
//
// It serves TCP on a loopback port (one connection at a time, as a scale
// does) or a pseudo-terminal, sends lines from a file or generated ones with
// a counter, at a set pace or as fast as possible, and records every byte it
// receives (the replies) to a file. Faults on demand: lines split in two with
// a pause, silence, a dropped connection, refused connections for a while.
// Where it listens goes to standard output as the first line, flushed.
#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Ms = std::chrono::milliseconds;

// The defaults quoted in this text are written by hand, so a changed initial value in Options has
// to be changed here too.
constexpr std::string_view kHelp = R"(Usage: scalesim [options]

Simulates a weighing scale. Serves TCP on HOST:PORT, one connection at a time
(or a pseudo-terminal with --pty), sends lines and records what it receives.
The first line on standard output says where it listens:
  listening HOST:PORT      (TCP)
  pty /dev/pts/N           (--pty)
Later lines report events: "connected", "dropped", "closed", "done".
SIGTERM or SIGINT ends it.

Where:
  --host ADDR              address to listen on (default 127.0.0.1)
  --port N                 TCP port; 0 chooses a free one (default 0)
  --pty                    serve a pseudo-terminal instead of TCP (raw mode)
  --listen-delay-ms N      bind at once but listen (accept) only after N ms;
                           until then connections are refused
  --refuse-after-drop-ms N after each dropped connection, refuse connections
                           for N ms

What is sent:
  --lines FILE             send the lines of FILE (line ends removed) in turn
  --loop                   start FILE again after its last line
  --line TEXT              a generated line; {n} is replaced by a counter that
                           runs on across connections (default "{n};kg;A")
  --start N                first counter value (default 1)
  --eol crlf|lf|cr|none    what ends each line sent (default crlf)
  --count N                send N lines in all, then fall silent (default 0:
                           no limit)
  --interval-ms N          pause between lines; 0 = as fast as possible
                           (default 1000)
  --initial-delay-ms N     pause after a connection is made before its first
                           line (default 0)
  --split N                send each line as its first N bytes, a pause, and
                           the rest
  --split-pause-ms N       that pause (default 500)
  --silent                 send nothing at all
  --silent-after N         on each connection fall silent after N lines
                           (the connection stays open)
  --drop-after N           on each connection close it after N lines
  --once                   end after the first connection has ended

What is received:
  --replies FILE           append every byte received to FILE (flushed)

  --help                   this text
)";

// The initial values are the defaults for options left out. For count, split, silentAfter and
// dropAfter, 0 means the feature is off, so the code that uses them tests for greater than 0
// first.
struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool pty = false;
  long listenDelayMs = 0;
  long refuseAfterDropMs = 0;
  std::string linesFile;
  bool loop = false;
  std::string pattern = "{n};kg;A";
  long start = 1;
  std::string eol = "\r\n";
  long count = 0;
  long intervalMs = 1000;
  long initialDelayMs = 0;
  long split = 0;
  long splitPauseMs = 500;
  bool silent = false;
  long silentAfter = 0;
  long dropAfter = 0;
  bool once = false;
  std::string repliesFile;
};

// Refuses trailing text by comparing the number of characters used with the length: "12x" uses 2
// of 3 and throws. Negative numbers are refused too, so callers need no check of their own below
// 0.
long ParseNumber(const std::string& name, const std::string& text) {
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    // Text that does not start with a number, or is out of range, is handled below: "abc" has 0
    // characters used against a length of 3, and gets the same message as "12x".
    used = 0;
  }
  if (used != text.size() || value < 0) {
    throw std::invalid_argument(name + " wants a number of 0 or more, not \"" + text + "\"");
  }
  return value;
}

// Reads the arguments from left to right, so a repeated option takes its last value. A wrong
// option throws, which main turns into exit status 2.
Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // The reference name still points at the option itself, which keeps the error messages right.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument(name + " wants a value");
      }
      return args[++i];
    };
    auto number = [&]() { return ParseNumber(name, value()); };
    if (name == "--help" || name == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (name == "--host") {
      o.host = value();
    } else if (name == "--port") {
      const long port = number();
      // Checked before the cast, which would otherwise wrap: 65536 would become 0 and choose a
      // free port.
      if (port > 65535) {
        throw std::invalid_argument("--port wants 0..65535");
      }
      o.port = static_cast<unsigned short>(port);
    } else if (name == "--pty") {
      o.pty = true;
    } else if (name == "--listen-delay-ms") {
      o.listenDelayMs = number();
    } else if (name == "--refuse-after-drop-ms") {
      o.refuseAfterDropMs = number();
    } else if (name == "--lines") {
      o.linesFile = value();
    } else if (name == "--loop") {
      o.loop = true;
    } else if (name == "--line") {
      o.pattern = value();
    } else if (name == "--start") {
      o.start = number();
    } else if (name == "--eol") {
      const std::string eol = value();
      if (eol == "crlf") {
        o.eol = "\r\n";
      } else if (eol == "lf") {
        o.eol = "\n";
      } else if (eol == "cr") {
        o.eol = "\r";
      } else if (eol == "none") {
        o.eol.clear();
      } else {
        throw std::invalid_argument("--eol wants crlf, lf, cr or none");
      }
    } else if (name == "--count") {
      o.count = number();
    } else if (name == "--interval-ms") {
      o.intervalMs = number();
    } else if (name == "--initial-delay-ms") {
      o.initialDelayMs = number();
    } else if (name == "--split") {
      o.split = number();
    } else if (name == "--split-pause-ms") {
      o.splitPauseMs = number();
    } else if (name == "--silent") {
      o.silent = true;
    } else if (name == "--silent-after") {
      o.silentAfter = number();
    } else if (name == "--drop-after") {
      o.dropAfter = number();
    } else if (name == "--once") {
      o.once = true;
    } else if (name == "--replies") {
      o.repliesFile = value();
    } else {
      throw std::invalid_argument("unknown option " + name + " (see --help)");
    }
  }
  return o;
}

// Flushes each line because standard output to a pipe is normally buffered, and a program waiting
// for the address or an event would not see it in time.
void Say(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}

// The lines to send, shared by all connections.
class LineSource {
 public:
  // Reads the whole file up front, so an unreadable file ends the program before anything listens.
  // Later changes to the file have no effect.
  explicit LineSource(const Options& options) : options_(options), counter_(options.start) {
    if (!options.linesFile.empty()) {
      // Binary mode keeps carriage returns on every platform. One is then removed from the end of
      // each line, and the chosen line end is added when sending. Empty lines are kept and go out
      // as a bare line end.
      std::ifstream in(options.linesFile, std::ios::binary);
      if (!in) {
        throw std::runtime_error("cannot read " + options.linesFile);
      }
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        fileLines_.push_back(line);
      }
      // Set even when the file has no lines, so that an empty file sends nothing instead of
      // falling back to the generated pattern.
      fromFile_ = true;
    }
  }

  // Gives the next line with its line end, or nothing when sending is over. The position, counter
  // and total carry on from one connection to the next: with a count of 5 and 3 lines sent on the
  // first connection, the second gets 2.
  std::optional<std::string> Next() {
    if (options_.silent || (options_.count > 0 && sent_ >= options_.count)) {
      return std::nullopt;
    }
    std::string line;
    if (fromFile_) {
      if (next_ >= fileLines_.size()) {
        // The test for an empty file matters with looping: going back to index 0 would read past
        // the end of an empty vector.
        if (!options_.loop || fileLines_.empty()) {
          return std::nullopt;
        }
        next_ = 0;
      }
      line = fileLines_[next_++];
    } else {
      line = options_.pattern;
      const std::string number = std::to_string(counter_++);
      // Each {n} in a line gets the same number, as the counter moves once per line. The search
      // goes on after the inserted digits: at counter 7, "{n};{n}" becomes "7;{n}" and then "7;7".
      for (std::size_t at = line.find("{n}"); at != std::string::npos;
           at = line.find("{n}", at + number.size())) {
        line.replace(at, 3, number);
      }
    }
    ++sent_;
    return line + options_.eol;
  }

 private:
  // Held by reference, so the options must outlive this object.
  const Options& options_;
  bool fromFile_ = false;
  std::vector<std::string> fileLines_;
  std::size_t next_ = 0;
  long counter_;
  long sent_ = 0;
};

// Appends received bytes to a file, or discards them when no file name was given and the stream
// stays closed. Flushing after each block lets another process read the replies while the
// simulator runs.
class Replies {
 public:
  explicit Replies(const std::string& file) {
    if (!file.empty()) {
      out_.open(file, std::ios::binary | std::ios::app);
      if (!out_) {
        throw std::runtime_error("cannot write " + file);
      }
    }
  }
  void Add(const char* data, std::size_t size) {
    if (out_.is_open()) {
      out_.write(data, static_cast<std::streamsize>(size));
      out_.flush();
    }
  }

 private:
  std::ofstream out_;
};

// A pause of 0 returns without a timer, so an interval of 0 adds no wait between lines. Cancelling
// a running pause throws out of the wait and so ends the caller as well.
awaitable<void> Pause(long ms) {
  if (ms <= 0) {
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, Ms(ms));
  co_await timer.async_wait(use_awaitable);
}

// The timer is set to the latest time the clock can hold, so in practice the wait ends by
// cancellation, which throws.
awaitable<void> Forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

// Sends lines on one connection. Returns true when the connection is to be
// dropped; after falling silent it waits until cancelled.
template <typename Stream>
awaitable<bool> SendLines(Stream& stream, LineSource& lines, const Options& o) {
  // Counts lines on this connection only, unlike the total in LineSource. The silent-after and
  // drop-after limits therefore start afresh with each connection.
  long sentHere = 0;
  co_await Pause(o.initialDelayMs);
  for (;;) {
    if (o.silentAfter > 0 && sentHere >= o.silentAfter) {
      break;
    }
    std::optional<std::string> line = lines.Next();
    if (!line) {
      break;
    }
    // The interval comes before each line but the first. The first line thus waits only for the
    // initial delay, and a drop follows its last line at once.
    if (sentHere > 0) {
      co_await Pause(o.intervalMs);
    }
    const std::size_t split = static_cast<std::size_t>(o.split);
    // With a split of 3, the line "1;kg;A" ending in CR LF goes out as "1;k", a pause, and the
    // remaining 5 bytes. A line no longer than the split is sent whole, as there would be no
    // second piece.
    if (split > 0 && split < line->size()) {
      co_await asio::async_write(stream, asio::buffer(line->data(), split), use_awaitable);
      co_await Pause(o.splitPauseMs);
      co_await asio::async_write(stream, asio::buffer(line->data() + split, line->size() - split),
                                 use_awaitable);
    } else {
      co_await asio::async_write(stream, asio::buffer(*line), use_awaitable);
    }
    ++sentHere;
    if (o.dropAfter > 0 && sentHere >= o.dropAfter) {
      co_return true;
    }
  }
  // Returning here would finish this side of the || in the caller and close the connection.
  // Waiting keeps it open while ReadReplies goes on recording.
  co_await Forever();
  co_return false;
}

// Records what arrives until the peer closes.
template <typename Stream>
awaitable<void> ReadReplies(Stream& stream, Replies& replies) {
  std::array<char, 4096> buffer{};
  for (;;) {
    // Read errors land in ec instead of throwing, so a peer that closes counts as a normal end of
    // reading and the caller's || completes.
    std::error_code ec;
    const std::size_t got = co_await stream.async_read_some(
        asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (got > 0) {
      replies.Add(buffer.data(), got);
    }
    if (ec) {
      co_return;
    }
  }
}

// Binds without listening, which callers do separately: a port that is bound but not listening
// refuses connections. Address reuse must be set before bind, so that the same port can be taken
// again while earlier connections linger in the system.
void OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
}

awaitable<void> ServeTcp(const Options& o, LineSource& lines, Replies& replies) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  OpenAcceptor(acceptor, tcp::endpoint(asio::ip::make_address(o.host), o.port));
  // Holds the real port when 0 was asked for. Reopening after a drop uses it too, so clients find
  // the simulator at the same address.
  const tcp::endpoint bound = acceptor.local_endpoint();
  // Said once the port is bound; with no delay also listening, so that a
  // client that connects at once is not refused.
  if (o.listenDelayMs == 0) {
    acceptor.listen();
  }
  Say("listening " + bound.address().to_string() + ":" + std::to_string(bound.port()));
  if (o.listenDelayMs > 0) {
    co_await Pause(o.listenDelayMs);
    acceptor.listen();
  }
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    // Without this, small writes could be held back and joined, which would blur the pace of lines
    // and the two parts of a split one.
    socket.set_option(tcp::no_delay(true));
    Say("connected");
    bool dropped = false;
    try {
      // Runs both directions at once; the first to finish normally cancels the other. Index 0
      // means sending finished first, and its true asks for a drop. If reading finished first, the
      // peer has gone.
      auto outcome = co_await (SendLines(socket, lines, o) || ReadReplies(socket, replies));
      dropped = outcome.index() == 0 && std::get<0>(outcome);
    } catch (const std::exception& e) {
      // An exception ends this connection only; the steps below close the socket as usual.
      Say(std::string("closed ") + e.what());
    }
    std::error_code ignored;
    if (dropped) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket.close(ignored);
    Say(dropped ? "dropped" : "closed");
    if (o.once) {
      break;
    }
    if (dropped && o.refuseAfterDropMs > 0) {
      // The acceptor is closed, not just left idle, because the system would still complete
      // connections into the queue of a listening port.
      acceptor.close();
      co_await Pause(o.refuseAfterDropMs);
      OpenAcceptor(acceptor, bound);
      acceptor.listen();
    }
  }
  Say("done");
}

#ifndef _WIN32
// Lines are written to and replies read from the master, while the program under test opens the
// slave by its printed name. There is no accept loop: a drop ends the whole run, and the listen,
// refuse and once options play no part.
awaitable<void> ServePty(const Options& o, LineSource& lines, Replies& replies) {
  int master = -1;
  int slave = -1;
  std::array<char, 256> name{};
  if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Raw mode turns off echo and line-end translation. Otherwise the terminal would send the
  // simulator's own lines back as replies and alter CR and LF. It is set before the name is
  // printed, so a client finds it in place.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // The slave stays open here too, so the master does not hang up whenever
  // the program under test closes and reopens the device.
  asio::posix::stream_descriptor port(co_await asio::this_coro::executor, master);
  Say(std::string("pty ") + name.data());
  co_await (SendLines(port, lines, o) || ReadReplies(port, replies));
  ::close(slave);
  Say("done");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    // The order of these objects matters: io is declared after options, lines and replies, so it
    // is destroyed first, along with suspended coroutines that still refer to them.
    LineSource lines(options);
    Replies replies(options.repliesFile);
    asio::io_context io;
    asio::signal_set stop(io, SIGTERM, SIGINT);
    // A signal stops the loop wherever the coroutines are, so the status stays 0 and "done" is not
    // printed.
    stop.async_wait([&io](const std::error_code&, int) { io.stop(); });
    int status = 0;
    // Called when the serving coroutine ends, with an empty error after a normal end. The stop is
    // needed because the pending signal wait would keep io.run from returning.
    auto finished = [&io, &status](const std::exception_ptr& error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cerr << "scalesim: " << e.what() << '\n';
        }
        status = 1;
      }
      io.stop();
    };
    if (options.pty) {
#ifndef _WIN32
      asio::co_spawn(io, ServePty(options, lines, replies), finished);
#else
      throw std::invalid_argument("--pty is not available here");
#endif
    } else {
      asio::co_spawn(io, ServeTcp(options, lines, replies), finished);
    }
    // One thread runs everything, so LineSource and Replies need no locks.
    io.run();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "scalesim: " << e.what() << '\n';
    // Status 2 marks a failure in setup, such as a bad option or unreadable file. Status 1 marks
    // one inside the serving coroutine, such as a port already in use.
    return 2;
  }
}
