#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "text/text_code_page.h"

namespace quorin::workbook {
namespace {

constexpr const char* kCodePage = "WINDOWS-1250";

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) {
    return 4;
  }
  if (lead >= 0xe0) {
    return lead < 0xf0 ? 3 : 1;
  }
  return lead >= 0xc0 ? 2 : 1;
}

}  // namespace

std::string AnsiCodePageName() {
  return "windows-1250";
}

std::string ToAnsiCodePage(std::string_view utf8, int& missing) {
  const iconv_t cd = ::iconv_open(kCodePage, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("kodna stran windows-1250 ni na voljo");
  }
  std::string out;
  out.reserve(utf8.size());
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char buffer[256];
  while (inLeft > 0) {
    char* put = buffer;
    std::size_t putLeft = sizeof buffer;
    const std::size_t result = ::iconv(cd, &in, &inLeft, &put, &putLeft);
    out.append(buffer, static_cast<std::size_t>(put - buffer));
    if (result != static_cast<std::size_t>(-1)) {
      continue;
    }
    if (errno == E2BIG) {
      continue;
    }
    // A character the code page lacks, or a byte that is not UTF-8: one "?".
    const std::size_t skip = std::min(
        inLeft, errno == EILSEQ ? SequenceLength(static_cast<unsigned char>(*in)) : inLeft);
    out += '?';
    ++missing;
    in += skip;
    inLeft -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace quorin::workbook
