/*
 * Converts UTF-8 to the system's ANSI code page one UTF-16 unit at a time, writing and counting a
 * question mark for each unit that page lacks.
 */
#include <windows.h>

#include "quorin/wide_text.h"
#include "text/text_code_page.h"

namespace quorin::workbook {
namespace {

UINT CodePage() {
  const UINT system = ::GetACP();
  // A system set to UTF-8 has no 8-bit code page of its own.
  return system == CP_UTF8 ? 1250 : system;
}

}  // namespace

std::string AnsiCodePageName() {
  return "windows-" + std::to_string(CodePage());
}

std::string ToAnsiCodePage(std::string_view utf8, int& missing) {
  if (utf8.empty()) {
    return {};
  }
  const std::wstring text = WidenUtf8(utf8);
  std::string out;
  for (wchar_t c : text) {
    char byte[8];
    BOOL usedDefault = FALSE;
    // Best fit is off, so a letter is not silently swapped for a lookalike but sets usedDefault.
    // The count in missing is added to, not reset.
    const int got = ::WideCharToMultiByte(CodePage(), WC_NO_BEST_FIT_CHARS, &c, 1, byte,
                                          sizeof byte, "?", &usedDefault);
    if (got <= 0 || usedDefault || c == 0xfffd) {
      out += '?';
      ++missing;
    } else {
      out.append(byte, static_cast<std::size_t>(got));
    }
  }
  return out;
}

}  // namespace quorin::workbook
