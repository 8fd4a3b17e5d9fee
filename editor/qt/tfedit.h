// Tfedit: the editor's window "fedit" (caption "ini editor"), its controls
// and their handlers. Every control carries the system's name as its
// objectName. The behaviour lives in the core (settings load and save,
// layout, field panel rules, value lists); this class builds the widgets,
// copies between them and the core's plain values, and implements the
// core's view and window-thread hand-over.
//
// Lifetime and threads: one Tfedit per program, created by main after the
// QApplication, on the GUI thread; every member is for the GUI thread only,
// except WindowThread(), whose hand-over any thread may use. FormCreate
// runs the start-up (port list, load, automatic serial connect); closing
// the window runs the shut-down (save, then the links are closed).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/editor_form.h"
#include "core/editor_view.h"
#include "core/field_panel.h"
#include "core/record_writer.h"
#include "core/serial_panel.h"
#include "core/serial_reader.h"
#include "core/tcp_panel.h"
#include "qt/qt_window_thread.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/message_decoder.h"
#include "quorin/settings.h"
#include "quorin/format_choice.h"

class QsciScintilla;

namespace quorin::editor {

class MessageView;
class PaintPacer;
class PreviewGrid;
class ValueBox;

class Tfedit final : public QWidget,
                     public EditorView,
                     private SerialReaderHooks,
                     private SerialPanelHost {
  Q_OBJECT
 public:
  struct Deps {
    FileSystem& files;  // every file the window reads or writes
    LogSink& log;
    const Clock& clock;
    // The serial ports for cbcom (ListSerialPorts on a running system).
    std::function<std::vector<std::string>()> listSerialPorts;
    // The live test over TCP: its waits, and a reachability check in place
    // of PingScale (null: PingScale). Tests shorten and replace them.
    TcpPanelTimings tcpTimings{};
    ReachabilityCheck* reachability = nullptr;
  };

  explicit Tfedit(Deps deps, QWidget* parent = nullptr);
  ~Tfedit() override;

  // Start-up: the port list, LoadEditorSettings, the automatic serial
  // connect. Run once, before the window is shown.
  void FormCreate();

  void LoadEditorSettings();
  // True when every key was written; on a failure the operator has seen
  // the error in a message box and the file is unchanged.
  bool SaveEditorSettings();
  void ApplySerialSettingsVisibility();
  void RefreshSampleValues();
  void SaveCustomValueLists();
  void LoadCustomValueLists();

  // The live test's displays and serial link (used by the connection
  // panel): the preview grid set up anew, the serial boxes applied to the
  // port (false: refused, the operator has been told), the port opened
  // (SerialPortError; the data events start) and closed, the record writer
  // for one decoded message.
  void PreparePreviewGrid();
  bool ApplySerialSettings();
  void OpenSerialPort();
  void CloseSerialPort();
  void AppendRecordToWorkbook();
  EditorSerialReader& SerialReader() { return serialReader_; }
  // The live test's displays are painted at most every 40 ms; this paints
  // what waits at once (before a picture of the window is taken).
  void PaintHeldChanges();

  // The handlers the connection panel fills (serial and TCP buttons).
  void btPoveziComClick();
  void btIpPoveziClick();

  // EditorView
  void AddViewLine(std::string_view line) override;
  void SetLabel(EditorLabel label, std::string_view text) override;
  void SetLabelColour(EditorLabel label, Rgb colour) override;
  void SetButtonText(EditorButton button, std::string_view text) override;
  void SetCaption(std::string_view caption) override;
  void ShowStatusPicture(int index) override;
  void ShowMessage(std::string_view caption, std::string_view text, MessageIcon icon) override;
  void MarkOutputFileFailed(std::string_view reason) override;
  std::optional<std::string> ChooseSaveFile(std::string_view current,
                                            const std::vector<FileFilter>& filters) override;

  const Settings& EditorSettings() const { return settings_; }
  EditorDecoder& Decoder() { return decoder_; }
  const CustomValueLists& ValueLists() const { return lists_; }
  WorkbookFileFormat OutputFormat() const { return outputFormat_; }
  bool AutoConnectSerial() const { return autoConnectSerial_; }
  // The picture shown in Image1 (-1 before the first).
  int StatusPictureIndex() const { return pictureIndex_; }
  WindowPlacement CurrentPlacement() const;
  EditorForm CollectForm() const;

  // Tests answer modal dialogs here instead of the operator: a message box
  // (caption, text, icon) and the save dialog (current name, filters).
  std::function<void(const std::string&, const std::string&, MessageIcon)> messageBoxHook;
  std::function<std::optional<std::string>(const std::string&, const std::vector<FileFilter>&)>
      fileDialogHook;
  // The connection panel: the serial group's button, the network group's
  // live test over TCP (nit01, nit02 and the blink nit03), the TCP client.
  SerialPanel& SerialConnection() { return *serialPanel_; }
  TcpPanel& TcpLive() { return *tcpLive_; }
  TcpLink& TCPClient() { return tcpClient_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildTipVage();
  void BuildCom();
  void BuildMreza();
  void BuildPodatki();
  void BuildShranjevanje();
  void BuildRight();
  void LayOut();
  int LeftColumnWidth() const;
  void ApplyPlacement(const WindowPlacement& placement);
  void SetRowLook(int n, bool custom);
  void ShowKind(QComboBox* box, const std::string& kind);
  void FormClose();
  void FormResize();

  void cbdata1Change(int n);
  void edataChange(int n);
  void edataEditingDone(int n);
  void edataEnter(int n);
  void fne_excelChange();
  void ChooseOutputFile();
  void miskrijcomnastavitveClick();
  void miavtomatskopovezicomClick();

  // Runs a handler; an error that escapes it is shown in a message box and
  // the window goes on.
  void Guard(const std::function<void()>& handler);
  QLabel* LabelFor(EditorLabel label) const;
  // SerialReaderHooks: the per-message steps and Timer1.
  void HandMessage(const std::string& message) override;
  void EnableWatchdog() override;
  void DisableWatchdog() override;
  void FocusPortBox() override;
  void DataArrived() override;
  // SerialPanelHost (the rest are the live test's public members above).
  bool SaveAndLoadSettings() override;
  std::string PortBoxText() const override;
  std::string ScaleTypeBoxText() const override;
  bool PicturesShown() const override;
  QPushButton* ButtonFor(EditorButton button) const;
  void Log(std::string_view text);

  FileSystem& files_;
  LogSink& log_;
  const Clock& clock_;
  std::function<std::vector<std::string>()> listSerialPorts_;
  Settings settings_;
  EditorDecoder decoder_{settings_, log_};
  CustomValueLists lists_;
  std::array<bool, kFieldRows + 1> loadedCustom_{};  // the row's kind as last loaded
  WorkbookFileFormat outputFormat_ = WorkbookFileFormat::DelimitedText;
  bool hideSerialSettings_ = false;
  bool autoConnectSerial_ = false;
  bool loading_ = false;
  bool closed_ = false;
  int pictureIndex_ = -1;
  std::vector<QPixmap> pictures_;
  QtWindowThread handover_{this};
  EditorSerialReader serialReader_{settings_, *this, *this, log_, clock_};
  std::unique_ptr<EditorRecordWriter> recordWriter_;  // once the grid exists
  MessageView* messageView_ = nullptr;                // owned by Memo1
  PreviewGrid* previewGrid_ = nullptr;                // owned by sg
  PaintPacer* paintPacer_ = nullptr;                  // owned by the window
  TcpLink tcpClient_;                                 // TCPClient
  std::unique_ptr<TcpPanel> tcpLive_;                 // ends before the client
  std::unique_ptr<SerialPanel> serialPanel_;

 public:
  // The controls, named as the system names them.
  QSplitter* Splitter1 = nullptr;
  QWidget* area = nullptr;  // the left and middle columns
  QGroupBox* gTipVage = nullptr;
  QComboBox* etipvage = nullptr;
  QGroupBox* gCom = nullptr;
  QComboBox* cbcom = nullptr;
  QComboBox* cbbaudrate = nullptr;
  QComboBox* cbdatabits = nullptr;
  QComboBox* cbflowcontrol = nullptr;
  QComboBox* cbparity = nullptr;
  QComboBox* cbstopbits = nullptr;
  std::array<QLabel*, 6> serialLabels{};
  QPushButton* btPoveziCom = nullptr;
  QLabel* lstatus = nullptr;
  QLabel* Image1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* miskrijcomnastavitve = nullptr;
  QAction* miavtomatskopovezicom = nullptr;
  QGroupBox* gMreza = nullptr;
  QLineEdit* eip = nullptr;
  QLineEdit* eport = nullptr;
  QLineEdit* eodgovor = nullptr;
  QPushButton* btIpPovezi = nullptr;
  QLabel* lstatus1 = nullptr;
  QLabel* Label19 = nullptr;
  QLabel* Label20 = nullptr;
  QGroupBox* gbpodatki = nullptr;
  std::array<ValueBox*, kFieldRows + 1> edata{};
  std::array<QLineEdit*, kFieldRows + 1> epolje{};
  std::array<QComboBox*, kFieldRows + 1> cbdata{};
  QGroupBox* GroupBox4 = nullptr;
  QLineEdit* fne_excel = nullptr;
  QToolButton* fne_excelButton = nullptr;
  QLabel* ltip = nullptr;
  QCheckBox* cbPisiLog = nullptr;
  QsciScintilla* Memo1 = nullptr;
  QFrame* Panel3 = nullptr;
  QFrame* Panel5 = nullptr;
  QTableView* sg = nullptr;
  // The serial watchdog (10000 ms; tests shorten it) and the poll of the
  // open port that turns arrived bytes into data events.
  QTimer* Timer1 = nullptr;
  QTimer* serialPoll = nullptr;
  QFrame* Panel2 = nullptr;
};

// "Courier New" when the system has it, else the system's fixed-pitch font.
QFont FixedPitchFont();

}  // namespace quorin::editor
