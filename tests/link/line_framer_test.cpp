/*
 * Checks how LineFramer cuts a byte stream into lines at CR LF, whatever the sizes of the pieces
 * fed to it. Bytes go in through Feed, which returns how many it dropped, and come out through
 * TakeLine one line at a time or through TakeAll as the remainder. The table test goes through the
 * Frame helper, while the others drive a framer directly to watch its state between calls. The
 * later tests cover the bound on line length, where the oldest bytes of an overlong line give way
 * to the newest.
 */
#include "quorin/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

using Lines = std::vector<std::string>;

// Feeds the chunks in order, then takes every complete line.
Lines Frame(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  LineFramer framer;
  for (const auto& chunk : chunks) {
    framer.Feed(chunk);
  }
  Lines lines;
  while (auto line = framer.TakeLine()) {
    lines.push_back(*line);
  }
  // By now TakeLine has run dry, so TakeAll can only return the unfinished tail. Called before the
  // loop it would mix complete lines into `rest`.
  if (rest != nullptr) {
    *rest = framer.TakeAll();
  }
  return lines;
}

TEST(LineFramerTest, CutsAtCrLfOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    std::string rest;
  };
  // Only a CR directly followed by LF ends a line. In "a\r\r\n" the first CR is followed by
  // another CR and stays as text, and the second one pairs with the LF, which leaves "a\r". The
  // NUL case passes explicit lengths because a string built from a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"one line", {"12.5 kg\r\n"}, {"12.5 kg"}, ""},
      {"in two parts", {"12.5 ", "kg\r\n"}, {"12.5 kg"}, ""},
      {"CR and LF in different feeds", {"12.5 kg\r", "\n"}, {"12.5 kg"}, ""},
      {"byte by byte", {"a", "\r", "\n", "b", "\r", "\n"}, {"a", "b"}, ""},
      {"two lines together", {"a\r\nb\r\n"}, {"a", "b"}, ""},
      {"lone CR and LF are text", {"a\rb\nc\r\n"}, {"a\rb\nc"}, ""},
      {"LF CR is not a line end", {"a\n\rb"}, {}, "a\n\rb"},
      {"empty line", {"\r\n\r\nx\r\n"}, {"", "", "x"}, ""},
      {"CR CR LF keeps one CR", {"a\r\r\n"}, {"a\r"}, ""},
      {"unfinished tail waits", {"a\r\nb"}, {"a"}, "b"},
      {"NUL bytes pass", {std::string("a\0b\r\n", 5)}, {std::string("a\0b", 3)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    EXPECT_EQ(Frame(c.chunks, &rest), c.lines);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(LineFramerTest, TakesOneLineAtATimeAndKeepsTheRest) {
  LineFramer framer;
  framer.Feed("a\r\nb\r\nc");
  EXPECT_TRUE(framer.HasLine());
  EXPECT_EQ(framer.TakeLine(), "a");
  // Waiting counts line ends as well as text: after "a" and its CR LF are gone, "b\r\nc" is 4
  // bytes.
  EXPECT_EQ(framer.Waiting(), 4u);
  EXPECT_EQ(framer.TakeLine(), "b");
  EXPECT_FALSE(framer.HasLine());
  EXPECT_EQ(framer.TakeLine(), std::nullopt);
  EXPECT_EQ(framer.Waiting(), 1u);
  framer.Feed("\r\n");
  EXPECT_EQ(framer.TakeLine(), "c");
  EXPECT_EQ(framer.Waiting(), 0u);
}

TEST(LineFramerTest, ManyLinesStayInOrderAcrossCompaction) {
  LineFramer framer;
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    stream += "line " + std::to_string(i) + "\r\n";
  }
  // Fed in odd-sized pieces so that CR LF pairs straddle feeds.
  for (std::size_t at = 0; at < stream.size(); at += 997) {
    framer.Feed(std::string_view(stream).substr(at, 997));
    // Since 997 leaves remainder 1 when divided by 3, this holds for every third piece, beginning
    // with the first. The stream is 53890 bytes, or 55 pieces, so 19 lines are taken during
    // feeding.
    if (at % 3 == 0) {
      framer.TakeLine();  // taking while feeding moves the head
    }
  }
  // An empty feed must change nothing, even with thousands of lines waiting.
  framer.Feed("");
  LineFramer reference;
  reference.Feed(stream);
  Lines expected;
  while (auto line = reference.TakeLine()) {
    expected.push_back(*line);
  }
  Lines got;
  while (auto line = framer.TakeLine()) {
    got.push_back(*line);
  }
  ASSERT_FALSE(got.empty());
  // The taken-while-feeding lines are the first ones; the rest follows in order.
  EXPECT_EQ(got.back(), "line 4999");
  // The lines taken during feeding were discarded, so `got` is compared with the equally long end
  // of the reference list. A lost, repeated or reordered line among the remaining ones shows up
  // here.
  EXPECT_EQ(Lines(expected.end() - static_cast<long>(got.size()), expected.end()), got);
}

TEST(LineFramerTest, UnfinishedTailIsBoundedAndKeepsTheNewestBytes) {
  LineFramer framer;
  EXPECT_EQ(LineFramer::kDefaultMaxLine, 65536u);
  EXPECT_EQ(framer.Feed("ok\r\n"), 0u);
  EXPECT_EQ(framer.Feed(std::string(65536, 'x')), 0u);  // exactly at the bound
  // One byte past the bound pushes out one x, and the 1000 z push out 1000 more. That leaves 65536
  // - 1 - 1000 = 64535 x in front of the y, the position checked below.
  EXPECT_EQ(framer.Feed("y"), 1u);
  EXPECT_EQ(framer.Feed(std::string(1000, 'z')), 1000u);
  // The 4 bytes are "ok\r\n", still untaken: the bound applies to the unfinished line and not to
  // the whole buffer.
  EXPECT_EQ(framer.Waiting(), 4u + 65536u);
  // A line within the bound is never touched; the long one keeps its end.
  EXPECT_EQ(framer.TakeLine(), "ok");
  framer.Feed("\r\nnext\r\n");
  const auto tail = framer.TakeLine();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 65536u);
  EXPECT_EQ(tail->find_first_not_of('x'), 64535u);
  EXPECT_EQ(tail->substr(64535), "y" + std::string(1000, 'z'));
  EXPECT_EQ(framer.TakeLine(), "next");
}

// The same stream gives the same lines and the same drop count however it is
// cut into feeds: whole, in a few pieces, byte by byte.
TEST(LineFramerTest, BoundDoesNotDependOnHowBytesArrive) {
  const std::string stream = "a\r\n" + std::string(20, 'x') + "\r\n" + std::string(9, 'y') +
                             "\r\r\n" + "b\r\n" + std::string(30, 'z');
  // With a bound of 8, the 20 x lose 12. The second long line is nine y and a CR, 10 bytes, so it
  // loses 2 and keeps seven y and the CR. The unfinished 30 z lose 22, which makes 36 dropped in
  // all.
  const Lines expectedLines = {"a", std::string(8, 'x'), std::string(7, 'y') + "\r", "b"};
  for (const std::size_t piece : {stream.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    LineFramer framer(8);
    std::size_t dropped = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // In single-byte feeds a CR arrives when eight x are already held. It must not push out a
      // ninth-last byte before the next feed shows whether it belongs to a line end; otherwise the
      // line would shrink to seven x and the count would rise.
      dropped += framer.Feed(std::string_view(stream).substr(at, piece));
    }
    Lines lines;
    while (auto line = framer.TakeLine()) {
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(framer.TakeAll(), std::string(8, 'z'));
    EXPECT_EQ(dropped, 12u + 2u + 22u);
  }
}

TEST(LineFramerTest, BoundDoesNotSplitACrLfThatStraddlesFeeds) {
  LineFramer framer(8);
  // Seven letters and the CR make exactly 8 bytes. The CR has to be kept, since the LF that
  // completes the pair comes with the next feed.
  EXPECT_EQ(framer.Feed("abcdefg\r"), 0u);
  EXPECT_EQ(framer.Feed("\nrest"), 0u);
  EXPECT_EQ(framer.TakeLine(), "abcdefg");
  EXPECT_EQ(framer.Feed("123456789"), 5u);  // "rest123456789" -> newest 8
  EXPECT_EQ(framer.TakeAll(), "23456789");
}

}  // namespace
}  // namespace quorin
