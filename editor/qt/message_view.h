// MessageView: the message view Memo1, a QScintilla control, set up and fed
// by the editor.
//
// Look: black background, white fixed-pitch text 13 pixels high, a black 57-pixel
// gutter of line numbers from 1 (room for at least two digits, wider once the
// numbers need it), change marks and a separator line, no highlighting. The
// operator can select, copy and edit the text.
//
// Colours: each line is styled by LineColourOf its own text when Scintilla
// needs it painted (no lexer: the control asks for the lines from the last
// styled one up to what it shows), so an append styles one line and an
// operator's edit restyles only the lines it touched.
//
// Change marks: lines as the program added them carry the "saved" mark
// (green); a line the operator edits carries the "changed" mark (RGB 252,
// 233, 0) from then on.
//
// AddLine appends at the end and never touches earlier lines; it does not
// enter the undo history, so the operator's undo cannot take lines away. The
// view follows the end while its last line is on screen. Window thread only.
#pragma once

#include <QObject>
#include <QString>
#include <string_view>

class QsciScintilla;

namespace quorin::editor {

class MessageView final : public QObject {
 public:
  // Scintilla styles, one per LineColour (by its value), and the markers.
  static constexpr int kSavedMarker = 1;
  static constexpr int kChangedMarker = 2;
  static constexpr int kGutterWidth = 57;

  // Configures `memo` with the fixed-pitch font `family`; `memo` owns this
  // object from then on.
  MessageView(QsciScintilla& memo, const QString& family);

  // Adds `line` as a new last line (a CR or LF inside becomes a blank, so
  // one call is one line).
  void AddLine(std::string_view line);

  QsciScintilla& Control() { return memo_; }

 private:
  long Send(unsigned int message, unsigned long wParam = 0, long lParam = 0) const;
  void StyleNeeded(int position);
  void Modified(int position, int modificationType, int length);
  void FitLineNumbers(long lines);

  QsciScintilla& memo_;
  bool appending_ = false;
  int numberDigits_ = 0;
};

}  // namespace quorin::editor
