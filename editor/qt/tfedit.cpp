#include "qt/tfedit.h"

#include <Qsci/qsciscintilla.h>

#include <qdrawutil.h>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QSplitterHandle>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>

#include "core/editor_settings.h"
#include "core/window_layout.h"
#include "qt/message_view.h"
#include "qt/paint_pacer.h"
#include "qt/preview_grid.h"
#include "qt/status_pictures.h"
#include "qt/tfedit_look.h"
#include "qt/value_box.h"
#include "quorin/ini_file.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

// Replaces a value box's list with `items`, keeping the text it shows and
// without the change signals.
void RefillItems(QComboBox* box, const std::vector<std::string>& items) {
  // Without the block, clear() and setEditText() would emit editTextChanged and run edataChange,
  // which would store the passing empty text in settings_.fieldData.
  QSignalBlocker block(box);
  // Must be read before clear(), which empties the edit field together with the list.
  const QString shown = box->currentText();
  box->clear();
  for (const std::string& item : items) {
    box->addItem(Q(item));
  }
  // Adding the first item to an empty combo box selects it, so the selection is taken away before
  // the kept text is put back.
  box->setCurrentIndex(-1);
  box->setEditText(shown);
}

}  // namespace

// Qt does not support exceptions that travel through its event loop, so handlers called from
// signals are wrapped here. What they throw must derive from std::exception to be caught.
void Tfedit::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowMessage("", error.what(), MessageIcon::Error);
  }
}

void Tfedit::Log(std::string_view text) {
  // The switch is read on each call, so a change of settings_.logOn counts from the next line
  // written.
  SwitchedLog(log_, settings_.logOn).Write(text);
}

// ---- start-up and shut-down -------------------------------------------------

void Tfedit::FormCreate() {
  // Listing the ports and loading the settings have a Guard each, so a failed listing still leaves
  // the settings loaded.
  Guard([this] {
    cbcom->clear();
    for (const std::string& port : listSerialPorts_()) {
      cbcom->addItem(Q(port));
    }
    // The first port added becomes the shown text by itself; this clears it, so that no port looks
    // chosen before the settings are read.
    cbcom->setEditText("");
  });
  Guard([this] { LoadEditorSettings(); });
  // LoadEditorSettings sets this flag, so the test must follow it. The click handler is the same
  // one the button uses.
  if (autoConnectSerial_) {
    Guard([this] { btPoveziComClick(); });
  }
}

void Tfedit::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void Tfedit::FormClose() {
  // A window can receive more than one close event; the flag makes the saving and the shutdown
  // happen once.
  if (closed_) {
    return;
  }
  closed_ = true;
  // A failed save is shown to the operator; the window closes all the same
  // (the file keeps its old content).
  Guard([this] { SaveEditorSettings(); });
  if (Trim(S(cbcom->currentText())).empty()) {
    serialReader_.Port().SetDevice("COM1");
  }
  // Has its own Guard so that an error while closing the port does not skip the steps below, which
  // end the threads.
  Guard([this] { CloseSerialPort(); });
  DisableWatchdog();
  // The hand-over first: a reading thread that waits for the window gives
  // up at once, so stopping and joining the threads below never waits on
  // the window.
  handover_.Close();
  tcpLive_->Close();
}

void Tfedit::btPoveziComClick() {
  serialPanel_->Click();
}

// One button for both directions: it disconnects when a connection is on. Otherwise it saves and
// reloads first, because PreparePreviewGrid takes the field kinds and names from settings_, not
// from the form.
void Tfedit::btIpPoveziClick() {
  if (tcpLive_->ConnectionOn()) {
    tcpLive_->Disconnect();
    return;
  }
  if (!SaveAndLoadSettings()) {
    return;
  }
  PreparePreviewGrid();
  tcpLive_->Connect();
}

bool Tfedit::SaveAndLoadSettings() {
  if (!SaveEditorSettings()) {
    return false;  // the connection test does not start
  }
  // Reading the file back puts what was just saved into settings_. If this throws, the caller's
  // Guard shows the error and the connection is not started.
  LoadEditorSettings();
  return true;
}

std::string Tfedit::PortBoxText() const {
  return S(cbcom->currentText());
}

std::string Tfedit::ScaleTypeBoxText() const {
  return S(etipvage->currentText());
}

bool Tfedit::PicturesShown() const {
  return hideSerialSettings_;
}

void Tfedit::DataArrived() {
  tcpLive_->Nit03().Activate();
}

// ---- settings ---------------------------------------------------------------

WindowPlacement Tfedit::CurrentPlacement() const {
  WindowPlacement p;
  const Qt::WindowStates states = windowState();
  // Minimised is tested first because Qt can set it together with maximised; such a window is
  // stored as state 1. State 0 means normal, and ApplyPlacement uses the same numbers.
  if (states & Qt::WindowMinimized) {
    p.state = 1;
  } else if (states & Qt::WindowFullScreen) {
    p.state = 3;
  } else if (states & Qt::WindowMaximized) {
    p.state = 2;
  }
  if (p.state == 0) {
    // x() and y() include the window frame while width() and height() do not, which is just what
    // move() and resize() expect in ApplyPlacement.
    p.left = x();
    p.top = y();
    p.width = width();
    p.height = height();
  } else {
    // Where the window returns to when it is made normal again, so that a
    // window closed maximised opens maximised and restores to its old size.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    // The normal geometry leaves out the frame but move() counts it, so the frame's offset is
    // taken off. With geometry at (8, 31) and pos at (0, 0) the frame is (8, 31), and a normal
    // corner at (108, 131) is stored as (100, 100).
    const QPoint frame = geometry().topLeft() - pos();
    p.left = normal.x() - frame.x();
    p.top = normal.y() - frame.y();
    p.width = normal.width();
    p.height = normal.height();
  }
  return p;
}

void Tfedit::ApplyPlacement(const WindowPlacement& p) {
  // The window is made normal before it is moved and resized, so the stored rectangle becomes the
  // one it returns to after being minimised, maximised or full screen. An unknown state leaves it
  // normal.
  setWindowState(Qt::WindowNoState);
  move(p.left, p.top);
  resize(p.width, p.height);
  switch (p.state) {
    case 1:
      setWindowState(Qt::WindowMinimized);
      break;
    case 2:
      setWindowState(Qt::WindowMaximized);
      break;
    case 3:
      setWindowState(Qt::WindowFullScreen);
      break;
    default:
      break;
  }
}

// Takes the texts as they stand in the widgets, without checking them. The result is what gets
// saved, and also the starting point of a load.
EditorForm Tfedit::CollectForm() const {
  EditorForm form;
  form.scaleType = S(etipvage->currentText());
  form.ip = S(eip->text());
  form.port = S(eport->text());
  form.reply = S(eodgovor->text());
  form.comName = S(cbcom->currentText());
  form.baudRate = S(cbbaudrate->currentText());
  form.dataBits = S(cbdatabits->currentText());
  form.flowControl = S(cbflowcontrol->currentText());
  form.parity = S(cbparity->currentText());
  form.stopBits = S(cbstopbits->currentText());
  form.outputFile = S(fne_excel->text());
  form.logOn = cbPisiLog->isChecked();
  for (int n = 1; n <= kFieldRows; ++n) {
    form.rows[n].value = S(edata[n]->currentText());
    form.rows[n].name = S(epolje[n]->text());
    form.rows[n].kind = S(cbdata[n]->currentText());
  }
  form.placement = CurrentPlacement();
  form.hideSerialSettings = hideSerialSettings_;
  form.autoConnectSerial = autoConnectSerial_;
  return form;
}

void Tfedit::LoadEditorSettings() {
  Log("Berem ini - Zacetek ");
  // A file that cannot be read shows the defaults, as a missing one does;
  // the operator is told why after the load.
  std::optional<std::string> unreadable;
  const IniFile ini = [&] {
    try {
      return IniFile::Open(files_, kIniFileName);
    } catch (const IniFileError& error) {
      unreadable = error.what();
      return IniFile::Empty(files_, kIniFileName);
    }
  }();
  EditorForm form = CollectForm();
  const EditorLoad load = ReadEditorSettings(ini, CurrentPlacement(), settings_, form);

  loading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{loading_};

  etipvage->setEditText(Q(form.scaleType));
  if (IsThbScale(form.scaleType)) {
    gMreza->hide();
    LayOut();
  }
  ApplyPlacement(form.placement);
  hideSerialSettings_ = form.hideSerialSettings;
  miskrijcomnastavitve->setChecked(hideSerialSettings_);
  ApplySerialSettingsVisibility();
  autoConnectSerial_ = form.autoConnectSerial;
  miavtomatskopovezicom->setChecked(autoConnectSerial_);
  eip->setText(Q(form.ip));
  eport->setText(Q(form.port));
  cbcom->setEditText(Q(form.comName));
  cbbaudrate->setEditText(Q(form.baudRate));
  cbdatabits->setEditText(Q(form.dataBits));
  cbflowcontrol->setEditText(Q(form.flowControl));
  cbparity->setEditText(Q(form.parity));
  cbstopbits->setEditText(Q(form.stopBits));
  for (QComboBox* box : {cbcom, cbbaudrate, cbdatabits, cbflowcontrol, cbparity, cbstopbits}) {
    box->lineEdit()->setCursorPosition(0);  // a long device name shows its start
  }
  fne_excel->setText(Q(form.outputFile));
  fne_excelChange();
  cbPisiLog->setChecked(form.logOn);
  eodgovor->setText(Q(form.reply));
  for (int n = 1; n <= kFieldRows; ++n) {
    ShowKind(cbdata[n], form.rows[n].kind);
  }
  for (int n = 1; n <= kFieldRows; ++n) {
    epolje[n]->setText(Q(form.rows[n].name));
  }
  for (int n = 1; n <= kFieldRows; ++n) {
    loadedCustom_[n] = load.customRows[n];
    if (load.customRows[n]) {
      edata[n]->setEditText(Q(form.rows[n].value));
    }
    SetRowLook(n, load.customRows[n]);
  }
  Log("Tip vage: " + settings_.scaleType);
  Log("Berem ini - Konec ");
  if (unreadable) {
    ShowMessage("", "Ne morem prebrati nastavitev.\n" + *unreadable, MessageIcon::Error);
  }
}

void Tfedit::ShowKind(QComboBox* box, const std::string& kind) {
  // A kind the list does not offer (valid for the service, such as
  // "P07Tekst") is shown as an extra entry, so that a save writes it back.
  const int offered = static_cast<int>(FieldKinds().size());
  while (box->count() > offered) {
    box->removeItem(box->count() - 1);
  }
  int index = box->findText(Q(kind), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0 && !kind.empty()) {
    box->addItem(Q(kind));
    index = box->count() - 1;
  }
  box->setCurrentIndex(index);
  box->setMinimumWidth(std::max(100, box->sizeHint().width()));
}

bool Tfedit::SaveEditorSettings() {
  const SaveResult result = editor::SaveEditorSettings(files_, kIniFileName, CollectForm(),
                                                       SwitchedLog(log_, settings_.logOn));
  if (!result.Saved()) {
    ShowMessage("", result.OperatorText(), MessageIcon::Error);
    return false;
  }
  return true;
}

// ---- serial group -------------------------------------------------------------

void Tfedit::ApplySerialSettingsVisibility() {
  QComboBox* boxes[] = {cbcom, cbbaudrate, cbdatabits, cbflowcontrol, cbparity, cbstopbits};
  for (int i = 0; i < 6; ++i) {
    serialLabels[i]->setVisible(!hideSerialSettings_);
    boxes[i]->setVisible(!hideSerialSettings_);
  }
  Image1->setVisible(hideSerialSettings_);
  if (hideSerialSettings_) {
    ShowStatusPicture(0);
  }
}

void Tfedit::miskrijcomnastavitveClick() {
  hideSerialSettings_ = miskrijcomnastavitve->isChecked();
  ApplySerialSettingsVisibility();
}

void Tfedit::miavtomatskopovezicomClick() {
  autoConnectSerial_ = miavtomatskopovezicom->isChecked();
}

// ---- field panel ----------------------------------------------------------------

void Tfedit::SetRowLook(int n, bool custom) {
  ValueBox* box = edata[n];
  box->SetReadOnly(!custom);
  box->SetSimpleStyle(!custom);
  // Starts from the application's palette and not the box's own, so the grey of an earlier
  // read-only state disappears when the row becomes custom.
  QPalette palette = QApplication::palette(box);
  if (!custom) {
    palette.setColor(QPalette::Base, ToColor(kReadOnlyGrey));
  }
  box->setPalette(palette);
}

void Tfedit::cbdata1Change(int n) {
  const int row = cbdata[n]->property("tag").toInt();
  // Finds the name box by its object name, "epolje3" for row 3, so the names given in BuildPodatki
  // must not change on their own.
  auto* name = gbpodatki->findChild<QLineEdit*>("epolje" + QString::number(row));
  if (name == nullptr) {
    return;
  }
  name->setText(Q(NameForKindChange(S(name->text()), S(cbdata[row]->currentText()))));
}

void Tfedit::edataChange(int n) {
  // RefreshSampleValues changes the texts too; this test keeps sample values of other rows out of
  // the settings. It follows the last load, so a kind newly picked in the form has no effect here
  // until the settings are loaded again.
  if (loadedCustom_[n]) {
    settings_.fieldData[n] = S(edata[n]->currentText());
  }
}

void Tfedit::edataEditingDone(int n) {
  if (!loadedCustom_[n]) {
    return;
  }
  const std::string text = S(edata[n]->currentText());
  // The list is refilled and the file written only when Add returns true, so other edits cost no
  // file access.
  if (lists_.Add(n, text)) {
    RefillItems(edata[n], lists_.Row(n));
    SaveCustomValueLists();
  }
}

void Tfedit::edataEnter(int n) {
  // The lists are read from the file again on entering a custom row, before the user opens the
  // drop-down. All rows are refilled, and RefillItems keeps the texts they show.
  if (loadedCustom_[n]) {
    LoadCustomValueLists();
  }
}

void Tfedit::SaveCustomValueLists() {
  lists_.Save(files_, kCustomListFileName);
}

void Tfedit::LoadCustomValueLists() {
  lists_.Load(files_, kCustomListFileName);
  for (int n = 1; n <= kFieldRows; ++n) {
    RefillItems(edata[n], lists_.Row(n));
  }
}

void Tfedit::RefreshSampleValues() {
  // Read once before the loop, so the rows of one refresh share the same moment.
  const LocalDateTime now = clock_.Now();
  for (int n = 1; n <= kFieldRows; ++n) {
    const Sample sample = SampleFor(S(cbdata[n]->currentText()), decoder_.Slots(), now,
                                    SwitchedLog(log_, settings_.logOn));
    ValueBox* box = edata[n];
    // A sample without text leaves the box as it is.
    if (sample.text) {
      box->setEditText(Q(*sample.text));
    }
    if (sample.rightToLeft) {
      box->lineEdit()->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      box->setProperty("rightToLeft", true);
    }
    // Opens the box and drops the grey for this sample. loadedCustom_ is not touched, so text
    // typed here is not stored by edataChange.
    if (sample.makeEditable) {
      box->SetReadOnly(false);
      box->setPalette(QApplication::palette(box));
    }
  }
}

// Runs while the name is being typed, so the format, its label and settings_.workbookPath follow
// the box before anything is saved.
void Tfedit::fne_excelChange() {
  const std::string name = S(fne_excel->text());
  outputFormat_ = FormatFromExtension(std::filesystem::path(name));
  ltip->setText(Q(FormatLabel(outputFormat_)));
  settings_.workbookPath = name;
}

void Tfedit::ChooseOutputFile() {
  // A cancelled dialog gives no value and the old name stays. Otherwise setText leads on to
  // fne_excelChange.
  if (std::optional<std::string> chosen =
          ChooseSaveFile(S(fne_excel->text()), OutputFileFilters())) {
    fne_excel->setText(Q(*chosen));
  }
}

// ---- view -------------------------------------------------------------------------

QLabel* Tfedit::LabelFor(EditorLabel label) const {
  switch (label) {
    case EditorLabel::SerialStatus:
      return lstatus;
    case EditorLabel::TcpStatus:
      return lstatus1;
    case EditorLabel::Nit01:
      return Label19;
    case EditorLabel::Nit02:
      return Label20;
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when an enumerator is added.
  return lstatus;
}

QPushButton* Tfedit::ButtonFor(EditorButton button) const {
  return button == EditorButton::SerialConnect ? btPoveziCom : btIpPovezi;
}

void Tfedit::PaintHeldChanges() {
  paintPacer_->Release();
}

void Tfedit::AddViewLine(std::string_view line) {
  paintPacer_->Touch();
  messageView_->AddLine(line);
}

// ---- the live test's serial link, grid and record writer --------------------

void Tfedit::PreparePreviewGrid() {
  previewGrid_->Prepare(settings_.fieldKind, settings_.fieldName);
}

bool Tfedit::ApplySerialSettings() {
  return serialReader_.ApplySerialSettings(S(cbcom->currentText()));
}

void Tfedit::OpenSerialPort() {
  // The timer starts after Open, so it stays off if Open throws. If the port is not open
  // afterwards, the first tick stops the timer.
  serialReader_.Open();
  serialPoll->start();
}

void Tfedit::CloseSerialPort() {
  // Stopped first, so polling ends even if Close throws.
  serialPoll->stop();
  serialReader_.Close();
}

void Tfedit::AppendRecordToWorkbook() {
  recordWriter_->AppendRecordToWorkbook(S(fne_excel->text()));
}

void Tfedit::HandMessage(const std::string& message) {
  paintPacer_->Touch();
  decoder_.DecodeMessage(message);
  RefreshSampleValues();
  AppendRecordToWorkbook();
}

void Tfedit::EnableWatchdog() {
  // start() on a running timer begins its 10 seconds anew, so calls closer together than that
  // would keep it from ever firing.
  if (!Timer1->isActive()) {  // a running timer keeps its phase
    Timer1->start();
  }
}

void Tfedit::DisableWatchdog() {
  Timer1->stop();
}

void Tfedit::FocusPortBox() {
  cbcom->setFocus();
}

void Tfedit::SetLabel(EditorLabel label, std::string_view text) {
  QLabel* shown = LabelFor(label);
  shown->setText(Q(text));
  if (label == EditorLabel::SerialStatus) {
    // "Wait : ..." comes while a reply waits on the window thread (up to
    // 30 s for a device that holds its input off): paint it now, the event
    // loop runs only after the wait.
    shown->repaint();
  }
}

void Tfedit::SetLabelColour(EditorLabel label, Rgb colour) {
  SetTextColour(LabelFor(label), colour);
}

void Tfedit::SetButtonText(EditorButton button, std::string_view text) {
  ButtonFor(button)->setText(Q(text));
}

void Tfedit::SetCaption(std::string_view caption) {
  setWindowTitle(Q(caption));
}

void Tfedit::ShowStatusPicture(int index) {
  // With the three pictures of MakeStatusPictures, 0 to 2 are valid. For -1 or 3 the operator sees
  // the message and the picture stays; the test also makes the cast below valid.
  if (index < 0 || index >= static_cast<int>(pictures_.size())) {
    ShowMessage("", "Invalid image index.", MessageIcon::None);
    return;
  }
  Image1->setPixmap(pictures_[static_cast<std::size_t>(index)]);
  pictureIndex_ = index;
}

void Tfedit::ShowMessage(std::string_view caption, std::string_view text, MessageIcon icon) {
  if (messageBoxHook) {
    messageBoxHook(std::string(caption), std::string(text), icon);
    return;
  }
  QMessageBox box(this);
  box.setWindowTitle(caption.empty() ? windowTitle() : Q(caption));
  box.setText(Q(text));
  box.setIcon(icon == MessageIcon::Error         ? QMessageBox::Critical
              : icon == MessageIcon::Information ? QMessageBox::Information
                                                 : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  // A short text would make a box too narrow for its caption: keep room for
  // the caption and the title bar's buttons (after the icon and the buttons,
  // which lay the box out anew).
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int captionWidth = QFontMetrics(box.font()).horizontalAdvance(box.windowTitle()) + 160;
    grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

void Tfedit::MarkOutputFileFailed(std::string_view reason) {
  QPalette palette = fne_excel->palette();
  palette.setColor(QPalette::Base, ToColor(kRed));
  fne_excel->setPalette(palette);
  fne_excel->setToolTip(Q(reason));
}

std::optional<std::string> Tfedit::ChooseSaveFile(std::string_view current,
                                                  const std::vector<FileFilter>& filters) {
  if (fileDialogHook) {
    return fileDialogHook(std::string(current), filters);
  }
  QStringList list;
  for (const FileFilter& filter : filters) {
    list << Q(filter.label);
  }
  QFileDialog dialog(this);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters(list);
  // value(0) gives an empty string when no filters were passed, where list[0] would be out of
  // range.
  dialog.selectNameFilter(list.value(0));
  if (!current.empty()) {
    dialog.selectFile(Q(current));
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  // Made absolute so that the stored name does not depend on the current directory later. The file
  // need not exist yet.
  return S(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
}

}  // namespace quorin::editor
