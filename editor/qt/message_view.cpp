/*
 * Configures a Scintilla control once, in the constructor, and then reacts to three things.
 * AddLine appends program output and marks it saved, StyleNeeded colours lines when the control
 * asks for them, and Modified turns the mark of edited lines to changed. AddLine silences the
 * control's change notices and sets appending_ meanwhile, so its own text is not taken for an
 * operator's edit.
 */
#include "qt/message_view.h"

#include <Qsci/qsciscintilla.h>

#include <QColor>
#include <algorithm>
#include <string>

#include "core/message_colours.h"

namespace quorin::editor {
namespace {

constexpr int kTextPixels = 13;
constexpr int kMarkWidth = 6;
constexpr int kSeparatorWidth = 2;
// 57 - 6 - 2 = 49 pixels, so the three margins together fill the gutter.
constexpr int kNumberMinWidth = MessageView::kGutterWidth - kMarkWidth - kSeparatorWidth;

QColor ToQColor(Rgb rgb) {
  return QColor(rgb.red, rgb.green, rgb.blue);
}

}  // namespace

MessageView::MessageView(QsciScintilla& memo, const QString& family) : QObject(&memo), memo_(memo) {
  using B = QsciScintillaBase;
  memo_.setLexer(nullptr);  // the control asks for styling: SCN_STYLENEEDED
  memo_.setUtf8(true);
  memo_.setReadOnly(false);
  memo_.setWrapMode(QsciScintilla::WrapNone);
  memo_.setCaretLineVisible(false);
  memo_.setBraceMatching(QsciScintilla::NoBraceMatch);
  memo_.setAutoCompletionSource(QsciScintilla::AcsNone);
  memo_.setFolding(QsciScintilla::NoFoldStyle);
  // Matches the '\n' that AddLine puts between lines.
  Send(B::SCI_SETEOLMODE, B::SC_EOL_LF);

  // QScintilla takes font sizes in points; 13 pixels at the screen's DPI.
  const double points = kTextPixels * 72.0 / std::max(1, memo_.logicalDpiY());
  const QByteArray familyName = family.toUtf8();
  memo_.SendScintilla(B::SCI_STYLESETFONT, static_cast<uintptr_t>(B::STYLE_DEFAULT),
                      familyName.constData());
  // The message takes hundredths of a point: at 96 DPI, 13 pixels are 9.75 points, sent as 975.
  Send(B::SCI_STYLESETSIZEFRACTIONAL, B::STYLE_DEFAULT, std::lround(points * 100));
  memo_.SendScintilla(B::SCI_STYLESETFORE, B::STYLE_DEFAULT, ToQColor(kViewText));
  memo_.SendScintilla(B::SCI_STYLESETBACK, B::STYLE_DEFAULT, ToQColor(kViewBackground));
  // Copies the default style to all the others, so the font and colours above must be set before
  // it and the colours of single styles after it.
  Send(B::SCI_STYLECLEARALL);
  for (LineColour colour : kLineColours) {
    memo_.SendScintilla(B::SCI_STYLESETFORE, static_cast<unsigned long>(colour),
                        ToQColor(TextColour(colour)));
  }
  memo_.SendScintilla(B::SCI_STYLESETFORE, B::STYLE_LINENUMBER, QColor(170, 170, 170));
  memo_.SendScintilla(B::SCI_STYLESETBACK, B::STYLE_LINENUMBER, ToQColor(kViewBackground));
  memo_.SendScintilla(B::SCI_SETCARETFORE, ToQColor(kViewText));
  // The 1 turns the own selection background on; the 0 in the next call leaves the text its line
  // colour while selected.
  memo_.SendScintilla(B::SCI_SETSELBACK, 1UL, QColor(70, 70, 110));
  memo_.SendScintilla(B::SCI_SETSELFORE, 0UL, ToQColor(kViewText));

  // Gutter: line numbers, change marks, separator; nothing on the right.
  Send(B::SCI_SETMARGINS, 3);
  Send(B::SCI_SETMARGINTYPEN, 0, B::SC_MARGIN_NUMBER);
  Send(B::SCI_SETMARGINMASKN, 0, 0);
  Send(B::SCI_SETMARGINTYPEN, 1, B::SC_MARGIN_COLOUR);
  Send(B::SCI_SETMARGINWIDTHN, 1, kMarkWidth);
  // Bits 1 and 2, mask 6: only this margin draws the two markers, since margins 0 and 2 have an
  // empty mask.
  Send(B::SCI_SETMARGINMASKN, 1, (1 << kSavedMarker) | (1 << kChangedMarker));
  memo_.SendScintilla(B::SCI_SETMARGINBACKN, 1UL, ToQColor(kViewBackground));
  Send(B::SCI_SETMARGINTYPEN, 2, B::SC_MARGIN_COLOUR);
  Send(B::SCI_SETMARGINWIDTHN, 2, kSeparatorWidth);
  Send(B::SCI_SETMARGINMASKN, 2, 0);
  memo_.SendScintilla(B::SCI_SETMARGINBACKN, 2UL, QColor(128, 128, 128));
  Send(B::SCI_SETMARGINRIGHT, 0);
  Send(B::SCI_MARKERDEFINE, kSavedMarker, B::SC_MARK_FULLRECT);
  memo_.SendScintilla(B::SCI_MARKERSETBACK, static_cast<unsigned long>(kSavedMarker),
                      QColor(0, 128, 0));
  Send(B::SCI_MARKERDEFINE, kChangedMarker, B::SC_MARK_FULLRECT);
  memo_.SendScintilla(B::SCI_MARKERSETBACK, static_cast<unsigned long>(kChangedMarker),
                      QColor(252, 233, 0));
  FitLineNumbers(1);

  connect(&memo_, &QsciScintillaBase::SCN_STYLENEEDED, this, &MessageView::StyleNeeded);
  connect(&memo_, &QsciScintillaBase::SCN_MODIFIED, this,
          [this](int position, int modificationType, const char*, int length, int, int, int, int,
                 int, int) { Modified(position, modificationType, length); });
}

long MessageView::Send(unsigned int message, unsigned long wParam, long lParam) const {
  return memo_.SendScintilla(message, wParam, lParam);
}

// Widens the number margin when the line count gains a digit, and never narrows it. 99 lines need
// 2 digits, 100 need 3 and 1234 need 4. The early return spares a text measurement on nearly every
// append.
void MessageView::FitLineNumbers(long lines) {
  int digits = 2;
  for (long rest = lines / 100; rest > 0; rest /= 10) {
    ++digits;
  }
  if (digits <= numberDigits_) {
    return;
  }
  numberDigits_ = digits;
  const std::string widest(static_cast<std::size_t>(digits), '9');
  const long textWidth = memo_.SendScintilla(
      QsciScintillaBase::SCI_TEXTWIDTH, static_cast<uintptr_t>(QsciScintillaBase::STYLE_LINENUMBER),
      widest.c_str());
  Send(QsciScintillaBase::SCI_SETMARGINWIDTHN, 0, std::max<long>(kNumberMinWidth, textWidth + 8));
}

void MessageView::AddLine(std::string_view line) {
  using B = QsciScintillaBase;
  std::string text;
  // An empty document already has one line, which the first text fills; later texts bring their
  // own line break in front.
  const bool first = Send(B::SCI_GETLENGTH) == 0;
  if (!first) {
    text += '\n';
  }
  text.append(line);
  // Skips the break just added. A CR LF pair inside the text becomes two blanks.
  std::replace_if(
      text.begin() + (first ? 0 : 1), text.end(), [](char c) { return c == '\r' || c == '\n'; },
      ' ');

  const long linesBefore = Send(B::SCI_GETLINECOUNT);
  const long firstVisible = Send(B::SCI_GETFIRSTVISIBLELINE);
  const long onScreen = Send(B::SCI_LINESONSCREEN);
  const bool following = firstVisible + onScreen >= linesBefore;

  // No modification notice for the program's own append: QScintilla's
  // handler of it counts the characters from the start of the document (for
  // accessibility), which made every append cost as much as the whole view.
  appending_ = true;
  const long eventMask = Send(B::SCI_GETMODEVENTMASK);
  Send(B::SCI_SETMODEVENTMASK, 0);
  Send(B::SCI_SETUNDOCOLLECTION, 0);
  memo_.SendScintilla(B::SCI_APPENDTEXT, static_cast<uintptr_t>(text.size()), text.c_str());
  Send(B::SCI_SETUNDOCOLLECTION, 1);
  const long lines = Send(B::SCI_GETLINECOUNT);
  // Lines count from 0, so the new one is lines - 1. The event mask is still 0 here, so the marker
  // raises no notice either.
  Send(B::SCI_MARKERADD, static_cast<unsigned long>(lines - 1), kSavedMarker);
  Send(B::SCI_SETMODEVENTMASK, static_cast<unsigned long>(eventMask));
  appending_ = false;

  FitLineNumbers(lines);
  if (following && lines > onScreen) {
    Send(B::SCI_SETFIRSTVISIBLELINE, static_cast<unsigned long>(lines - onScreen));
  }
}

// Goes back to the start of the line where styling stopped, because a line's colour depends on its
// whole text. Each pass ends by styling up to the next line, which moves the control's end-styled
// position forward.
void MessageView::StyleNeeded(int position) {
  using B = QsciScintillaBase;
  const long firstLine = Send(B::SCI_LINEFROMPOSITION, Send(B::SCI_GETENDSTYLED));
  const long lastLine = Send(B::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position));
  std::string text;
  for (long line = firstLine; line <= lastLine; ++line) {
    const long begin = Send(B::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
    const long end = Send(B::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
    // Includes the line break in the styled range; the last line has none.
    const long next = line + 1 < Send(B::SCI_GETLINECOUNT)
                          ? Send(B::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line + 1))
                          : end;
    // One byte more than the text, for the terminating zero that SCI_GETTEXTRANGE writes.
    text.assign(static_cast<std::size_t>(end - begin) + 1, '\0');
    memo_.SendScintilla(B::SCI_GETTEXTRANGE, begin, end, text.data());
    text.resize(static_cast<std::size_t>(end - begin));
    Send(B::SCI_STARTSTYLING, static_cast<unsigned long>(begin));
    Send(B::SCI_SETSTYLING, static_cast<unsigned long>(next - begin),
         static_cast<long>(LineColourOf(text)));
  }
}

void MessageView::Modified(int position, int modificationType, int length) {
  using B = QsciScintillaBase;
  // Also drops the notices that the marker calls below cause themselves, as those carry neither
  // text flag.
  if (appending_ || (modificationType & (B::SC_MOD_INSERTTEXT | B::SC_MOD_DELETETEXT)) == 0) {
    return;
  }
  const long firstLine = Send(B::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position));
  const long lastLine =
      (modificationType & B::SC_MOD_INSERTTEXT) != 0
          ? Send(B::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position + length))
          : firstLine;
  for (long line = firstLine; line <= lastLine; ++line) {
    Send(B::SCI_MARKERDELETE, static_cast<unsigned long>(line), kSavedMarker);
    // Scintilla would stack a second copy of the same marker on the line, so it is added only when
    // its bit is missing.
    if ((Send(B::SCI_MARKERGET, static_cast<unsigned long>(line)) & (1 << kChangedMarker)) == 0) {
      Send(B::SCI_MARKERADD, static_cast<unsigned long>(line), kChangedMarker);
    }
  }
}

}  // namespace quorin::editor
