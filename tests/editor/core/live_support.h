// Test doubles for the live test's core pieces: a view, a log and serial
// hooks that record what they were told, for the window-free tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/editor_view.h"
#include "core/serial_reader.h"
#include "quorin/daily_log.h"

namespace quorin::editor::test {

class RecordingView final : public EditorView {
 public:
  void AddViewLine(std::string_view line) override { lines.emplace_back(line); }
  void SetLabel(EditorLabel label, std::string_view text) override {
    labels.emplace_back(label, std::string(text));
  }
  void SetLabelColour(EditorLabel, Rgb) override {}
  void SetButtonText(EditorButton, std::string_view) override {}
  void SetCaption(std::string_view) override {}
  void ShowStatusPicture(int) override {}
  void ShowMessage(std::string_view, std::string_view text, MessageIcon) override {
    messages.emplace_back(text);
  }
  void MarkOutputFileFailed(std::string_view reason) override {
    ++fileFailed;
    fileReason = reason;
  }
  std::optional<std::string> ChooseSaveFile(std::string_view,
                                            const std::vector<FileFilter>&) override {
    return std::nullopt;
  }

  // Picks the serial status texts out of all label changes, in order and with repeats, so a test
  // can check the whole sequence and not just the last text.
  std::vector<std::string> SerialStatus() const {
    std::vector<std::string> texts;
    for (const auto& [label, text] : labels) {
      if (label == EditorLabel::SerialStatus) {
        texts.push_back(text);
      }
    }
    return texts;
  }

  std::vector<std::string> lines;
  std::vector<std::pair<EditorLabel, std::string>> labels;
  std::vector<std::string> messages;
  int fileFailed = 0;
  std::string fileReason;
};

// Counts calls instead of setting flags, so a hook called twice shows up. The order between
// different hooks is not kept; only the messages have an order of their own.
class RecordingHooks final : public SerialReaderHooks {
 public:
  void HandMessage(const std::string& message) override { messages.push_back(message); }
  void EnableWatchdog() override { ++enabled; }
  void DisableWatchdog() override { ++disabled; }
  void DataArrived() override { ++arrivals; }
  void FocusPortBox() override { ++focused; }

  std::vector<std::string> messages;
  int enabled = 0;
  int disabled = 0;
  int arrivals = 0;
  int focused = 0;
};

}  // namespace quorin::editor::test
