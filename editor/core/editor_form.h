// EditorForm: the content of the editor window's controls as plain values,
// what the settings save reads and the settings load fills. The Qt window
// copies its controls into one before a save and shows one after a load; it
// lives only for that call. Rows are numbered 1..6 (index 0 unused).
#pragma once

#include <array>
#include <string>

namespace quorin::editor {

inline constexpr int kFieldRows = 6;

// Window position and size in pixels (position of the frame, size of the
// inside) and state: 0 normal, 1 minimised, 2 maximised, 3 full screen.
struct WindowPlacement {
  int left = 0;
  int top = 0;
  int height = 0;
  int width = 0;
  int state = 0;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct FieldRow {
  std::string value;  // edata<n>: the value box's text
  std::string name;   // epolje<n>
  std::string kind;   // cbdata<n>: the kind box's text
};

struct EditorForm {
  std::string scaleType;  // etipvage, as shown
  std::string ip;         // eip
  std::string port;       // eport, as typed (converted when saved)
  std::string reply;      // eodgovor
  std::string comName;    // cbcom
  std::string baudRate;   // cbbaudrate
  std::string dataBits;   // cbdatabits
  std::string flowControl;
  std::string parity;
  std::string stopBits;
  std::string outputFile;  // fne_excel
  bool logOn = false;      // cbPisiLog
  std::array<FieldRow, kFieldRows + 1> rows{};
  WindowPlacement placement;
  bool hideSerialSettings = false;  // miskrijcomnastavitve
  bool autoConnectSerial = false;   // miavtomatskopovezicom
};

}  // namespace quorin::editor
