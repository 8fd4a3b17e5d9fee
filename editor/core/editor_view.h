// EditorView: what the editor's behaviour may do to the window, as plain
// calls. The Qt window implements it; the core's controllers (connection
// panel, live test, record writer) and their tests use it without Qt.
//
// Every member is called on the window thread only: a link thread hands its
// change over first (window_thread.h). Message boxes and the file dialog are
// modal: they return when the operator has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::editor {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 128, 0};

// The labels and buttons whose texts the live test changes.
enum class EditorLabel {
  SerialStatus,  // lstatus
  TcpStatus,     // lstatus1
  Nit01,         // Label19
  Nit02,         // Label20
};
enum class EditorButton {
  SerialConnect,  // btPoveziCom
  TcpConnect,     // btIpPovezi
};

enum class MessageIcon { None, Information, Error };

struct FileFilter {
  std::string label;    // "Excel XML (*.xlsx)"
  std::string pattern;  // "*.xlsx"
};

class EditorView {
 public:
  virtual ~EditorView() = default;

  // Appends one line at the end of the message view Memo1.
  virtual void AddViewLine(std::string_view line) = 0;
  virtual void SetLabel(EditorLabel label, std::string_view text) = 0;
  virtual void SetLabelColour(EditorLabel label, Rgb colour) = 0;
  virtual void SetButtonText(EditorButton button, std::string_view text) = 0;
  virtual void SetCaption(std::string_view caption) = 0;
  // Index 0 closed, 1 open, 2 lost; any other index shows
  // "Invalid image index." and changes nothing.
  virtual void ShowStatusPicture(int index) = 0;
  // A modal message box; an empty caption leaves the program's own.
  virtual void ShowMessage(std::string_view caption, std::string_view text, MessageIcon icon) = 0;
  // The output file box turns red (a record could not be saved), with
  // `reason` as its tooltip.
  virtual void MarkOutputFileFailed(std::string_view reason) = 0;
  // The save dialog of the output file box; nullopt when cancelled.
  virtual std::optional<std::string> ChooseSaveFile(std::string_view current,
                                                    const std::vector<FileFilter>& filters) = 0;
};

}  // namespace quorin::editor
