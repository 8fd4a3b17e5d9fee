// An EditorView that records what the behaviour did to the window, for the
// core's tests of the connection panels (window thread only, like a view).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/editor_view.h"

namespace quorin::editor::test {

// Keeps two kinds of trace. View lines, picture indexes and messages are appended in call order,
// while each label, colour, button text and the caption holds only its latest value. Text is
// copied into strings the recorder owns, so a test can read the public fields after the calls have
// returned; nothing here clears them between steps.
class ViewRecorder final : public EditorView {
 public:
  struct Message {
    std::string caption;
    std::string text;
    MessageIcon icon;
  };

  void AddViewLine(std::string_view line) override { lines.emplace_back(line); }
  void SetLabel(EditorLabel label, std::string_view text) override { labels[label] = text; }
  void SetLabelColour(EditorLabel label, Rgb colour) override { colours[label] = colour; }
  void SetButtonText(EditorButton button, std::string_view text) override {
    buttons[button] = text;
  }
  void SetCaption(std::string_view text) override { caption = text; }
  void ShowStatusPicture(int index) override { pictures.push_back(index); }
  void ShowMessage(std::string_view c, std::string_view text, MessageIcon icon) override {
    messages.push_back({std::string(c), std::string(text), icon});
  }
  void MarkOutputFileFailed(std::string_view reason) override {
    outputFileFailed = true;
    outputFileReason = reason;
  }
  // Answers with no file name, as a cancelled dialog does, and records neither argument.
  std::optional<std::string> ChooseSaveFile(std::string_view,
                                            const std::vector<FileFilter>&) override {
    return std::nullopt;
  }

  std::vector<std::string> lines;
  // An absent key means the label was never set, which differs from one set to empty text.
  std::map<EditorLabel, std::string> labels;
  std::map<EditorLabel, Rgb> colours;
  std::map<EditorButton, std::string> buttons;
  std::string caption;
  std::vector<int> pictures;
  std::vector<Message> messages;
  // Stays true once set, while a later failure replaces the reason.
  bool outputFileFailed = false;
  std::string outputFileReason;
};

}  // namespace quorin::editor::test
