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
#include "qt/value_box.h"
#include "quorin/ini_file.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string S(const QString& text) {
  return text.toStdString();
}

QColor ToColor(Rgb c) {
  return QColor(c.red, c.green, c.blue);
}

void SetTextColour(QWidget* widget, Rgb colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ToColor(colour));
  widget->setPalette(palette);
}

void SetBold(QWidget* widget) {
  QFont font = widget->font();
  font.setBold(true);
  widget->setFont(font);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

// A group box of the form, laid out as a grid with 4 pixels between rows
// (GridOf gives the grid back).
QGroupBox* MakeGridGroup(QWidget* parent, const char* name, const QString& title) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(name);
  auto* grid = new QGridLayout(box);
  grid->setVerticalSpacing(4);
  return box;
}

QGridLayout* GridOf(QGroupBox* box) {
  return static_cast<QGridLayout*>(box->layout());
}

QComboBox* MakeCombo(QWidget* parent, const char* name, const QStringList& items, bool editable) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setEditable(editable);
  if (editable) {
    box->setInsertPolicy(QComboBox::NoInsert);
  }
  box->addItems(items);
  return box;
}

// Replaces a value box's list with `items`, keeping the text it shows and
// without the change signals.
void RefillItems(QComboBox* box, const std::vector<std::string>& items) {
  QSignalBlocker block(box);
  const QString shown = box->currentText();
  box->clear();
  for (const std::string& item : items) {
    box->addItem(Q(item));
  }
  box->setCurrentIndex(-1);
  box->setEditText(shown);
}

// Splitter1's handle: a raised bevel across its 10 pixels.
class BevelHandle final : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    qDrawShadePanel(&painter, rect(), palette(), false, 1);
  }
};

class BevelSplitter final : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  QSplitterHandle* createHandle() override { return new BevelHandle(orientation(), this); }
};

// The width a combo box needs to show `text` whole.
int WidthFor(QComboBox& box, const QString& text) {
  QStyleOptionComboBox option;
  option.initFrom(&box);
  option.editable = box.isEditable();
  const QFontMetrics metrics(box.font());
  const QSize content(metrics.horizontalAdvance(text) + metrics.averageCharWidth(),
                      metrics.height());
  return box.style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, &box).width();
}

// How often the open serial port is looked at for arrived bytes.
constexpr int kSerialPollMs = 20;

// The value boxes' look while their row's kind is not "Poljubno".
constexpr Rgb kReadOnlyGrey{250, 250, 250};
constexpr Rgb kNameGreen{192, 220, 192};

}  // namespace

QFont FixedPitchFont() {
  QFont courier("Courier New");
  if (QFontInfo(courier).fixedPitch()) {
    return courier;
  }
  return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

Tfedit::Tfedit(Deps deps, QWidget* parent)
    : QWidget(parent),
      files_(deps.files),
      log_(deps.log),
      clock_(deps.clock),
      listSerialPorts_(std::move(deps.listSerialPorts)),
      pictures_(MakeStatusPictures()) {
  setObjectName("fedit");
  setWindowTitle("ini editor");

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  Splitter1 = new BevelSplitter(Qt::Horizontal, this);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(kSplitterWidth);
  Splitter1->setChildrenCollapsible(false);
  top->addWidget(Splitter1, 1);
  Panel2 = new QFrame(this);
  Panel2->setObjectName("Panel2");
  Panel2->setFixedHeight(kBottomStripHeight);
  top->addWidget(Panel2);

  area = new QWidget(Splitter1);
  area->setObjectName("area");
  area->installEventFilter(this);
  Splitter1->addWidget(area);

  BuildTipVage();
  BuildCom();
  BuildMreza();
  Label19 = MakeLabel(area, "Label19", "Nit01:");
  Label20 = MakeLabel(area, "Label20", "Nit02:");
  BuildPodatki();
  BuildShranjevanje();
  Memo1 = new QsciScintilla(area);
  Memo1->setObjectName("Memo1");
  messageView_ = new MessageView(*Memo1, FixedPitchFont().family());
  BuildRight();
  paintPacer_ = new PaintPacer(this);
  paintPacer_->Add(Memo1);
  paintPacer_->Add(sg);
  paintPacer_->Add(gbpodatki);
  tcpLive_ = std::make_unique<TcpPanel>(
      handover_, *this, tcpClient_, settings_, log_,
      TcpPanel::Hooks{[this](const std::string& line) { HandMessage(line); },
                      [this] { return hideSerialSettings_; }},
      deps.tcpTimings, deps.reachability);
  tcpClient_.SetStatusHandler([this](std::string_view status) {
    if (tcpLive_) {
      tcpLive_->TCPClientStatus(status);
    }
  });
  SerialPanelHost& host = *this;
  serialPanel_ = std::make_unique<SerialPanel>(*this, host, settings_, log_);
  recordWriter_ = std::make_unique<EditorRecordWriter>(files_, settings_, decoder_.Slots(),
                                                       previewGrid_->Table(), *this, log_, clock_);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(10000);
  connect(Timer1, &QTimer::timeout, this,
          [this] { Guard([this] { serialReader_.Timer1Timer(); }); });
  serialPoll = new QTimer(this);
  serialPoll->setObjectName("serialPoll");
  serialPoll->setInterval(kSerialPollMs);
  connect(serialPoll, &QTimer::timeout, this, [this] {
    Guard([this] { serialReader_.Poll(); });
    if (!serialReader_.IsOpen()) {
      serialPoll->stop();  // the device went away
    }
  });

  const int areaMin = 4 + LeftColumnWidth() + 4 + gbpodatki->minimumSizeHint().width() + 1;
  area->setMinimumWidth(areaMin);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  // The designed size; where the left and middle columns need more room
  // than designed (their texts shown whole), the preview panel gives it, down
  // to a minimum, before the window grows.
  constexpr int kPreviewPanelMinimum = 400;
  resize(std::max(kDesignWidth, areaMin + kSplitterWidth + kPreviewPanelMinimum), kDesignHeight);
  const int preview = std::min(kPreviewPanelWidth, width() - kSplitterWidth - areaMin);
  Splitter1->setSizes({width() - kSplitterWidth - preview, preview});
}

Tfedit::~Tfedit() {
  handover_.Close();
  tcpLive_->Close();
  tcpClient_.SetStatusHandler({});
  tcpLive_.reset();
}

void Tfedit::BuildTipVage() {
  gTipVage = new QGroupBox("Tip vage", area);
  gTipVage->setObjectName("gTipVage");
  auto* layout = new QVBoxLayout(gTipVage);
  etipvage = MakeCombo(gTipVage, "etipvage", {"", "Kern", "THB"}, true);
  SetBold(etipvage);
  layout->addWidget(etipvage);
}

void Tfedit::BuildCom() {
  gCom = MakeGridGroup(area, "gCom", "Serijska povezava");
  QGridLayout* grid = GridOf(gCom);
  const char* labelNames[] = {"lport",        "lspeed",  "ldatabits",
                              "lflowcontrol", "lparity", "lstopbits"};
  const char* labelTexts[] = {
      "Port:", "Speed:", "Data bits:", "Flow control:", "Parity:", "Stopbits:"};
  cbcom = MakeCombo(gCom, "cbcom", {}, true);
  cbcom->setMinimumContentsLength(12);  // "/dev/ttyUSB0", "COM10" with room
  cbbaudrate =
      MakeCombo(gCom, "cbbaudrate",
                {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}, true);
  cbdatabits = MakeCombo(gCom, "cbdatabits", {"5", "6", "7", "8"}, true);
  cbflowcontrol = MakeCombo(gCom, "cbflowcontrol", {"None", "Hardware", "XonXoff"}, true);
  cbparity = MakeCombo(gCom, "cbparity", {"None", "Odd", "Even", "Mark", "Space "}, true);
  cbstopbits = MakeCombo(gCom, "cbstopbits", {"1", "1,5", "2"}, true);
  QComboBox* boxes[] = {cbcom, cbbaudrate, cbdatabits, cbflowcontrol, cbparity, cbstopbits};
  for (int i = 0; i < 6; ++i) {
    serialLabels[i] = MakeLabel(gCom, labelNames[i], labelTexts[i]);
    grid->addWidget(serialLabels[i], i, 0);
    grid->addWidget(boxes[i], i, 1);
    grid->setRowStretch(i, 1);
  }
  grid->setColumnStretch(1, 1);
  Image1 = MakeLabel(gCom, "Image1", "");
  Image1->setFixedSize(kStatusPictureSize, kStatusPictureSize);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->hide();
  grid->addWidget(Image1, 0, 0, 6, 2, Qt::AlignCenter);

  lstatus = MakeLabel(gCom, "lstatus", "Prekinjeno");
  SetBold(lstatus);
  SetTextColour(lstatus, kRed);
  btPoveziCom = new QPushButton("Odpri", gCom);
  btPoveziCom->setObjectName("btPoveziCom");
  grid->addWidget(lstatus, 6, 0);
  grid->addWidget(btPoveziCom, 6, 1, Qt::AlignRight | Qt::AlignBottom);
  connect(btPoveziCom, &QPushButton::clicked, this,
          [this] { Guard([this] { btPoveziComClick(); }); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  miskrijcomnastavitve = PopupMenu1->addAction("Skrij nastavitve");
  miskrijcomnastavitve->setObjectName("miskrijcomnastavitve");
  miskrijcomnastavitve->setCheckable(true);
  miavtomatskopovezicom = PopupMenu1->addAction("Avtomatsko poveži COM");
  miavtomatskopovezicom->setObjectName("miavtomatskopovezicom");
  miavtomatskopovezicom->setCheckable(true);
  connect(miskrijcomnastavitve, &QAction::triggered, this,
          [this] { Guard([this] { miskrijcomnastavitveClick(); }); });
  connect(miavtomatskopovezicom, &QAction::triggered, this,
          [this] { Guard([this] { miavtomatskopovezicomClick(); }); });
  gCom->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(gCom, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(gCom->mapToGlobal(at)); });
}

void Tfedit::BuildMreza() {
  gMreza = MakeGridGroup(area, "gMreza", "Mreža");
  QGridLayout* grid = GridOf(gMreza);
  eip = MakeEdit(gMreza, "eip");
  eport = MakeEdit(gMreza, "eport");
  eport->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), eport));
  eodgovor = MakeEdit(gMreza, "eodgovor");
  grid->addWidget(MakeLabel(gMreza, "lip", "IP:"), 0, 0);
  grid->addWidget(eip, 0, 1);
  grid->addWidget(MakeLabel(gMreza, "ltcpport", "Port:"), 1, 0);
  grid->addWidget(eport, 1, 1);
  grid->addWidget(MakeLabel(gMreza, "lodgovor", "Odgovor:"), 2, 0);
  grid->addWidget(eodgovor, 2, 1);
  lstatus1 = MakeLabel(gMreza, "lstatus1", "Prekinjeno");
  SetBold(lstatus1);
  SetTextColour(lstatus1, kRed);
  btIpPovezi = new QPushButton("Poveži", gMreza);
  btIpPovezi->setObjectName("btIpPovezi");
  SetBold(btIpPovezi);
  grid->addWidget(lstatus1, 3, 0);
  grid->addWidget(btIpPovezi, 3, 1, Qt::AlignRight);
  connect(btIpPovezi, &QPushButton::clicked, this,
          [this] { Guard([this] { btIpPoveziClick(); }); });
  // Two buttons of the design that are never shown.
  for (const char* name : {"povezi tcp", "prekini tcp"}) {
    auto* hidden = new QPushButton(name, gMreza);
    hidden->setObjectName(QString(name).replace(' ', '_'));
    hidden->hide();
  }
}

void Tfedit::BuildPodatki() {
  gbpodatki = new QGroupBox("Podatki", area);
  gbpodatki->setObjectName("gbpodatki");
  auto* grid = new QGridLayout(gbpodatki);
  grid->setContentsMargins(15, 6, 8, 8);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(4);
  const char* titles[] = {"Podatek", "Naziv polja", "Vrsta polja"};
  for (int c = 0; c < 3; ++c) {
    QLabel* title = MakeLabel(gbpodatki, "", titles[c]);
    SetBold(title);
    grid->addWidget(title, 0, c + 1);
  }
  QStringList kinds;
  for (const std::string& kind : FieldKinds()) {
    kinds << Q(kind);
  }
  for (int n = 1; n <= kFieldRows; ++n) {
    const QString number = QString::number(n);
    QLabel* label = MakeLabel(gbpodatki, "", number + ".");
    label->setObjectName("lrow" + number);
    label->setMinimumWidth(17);
    grid->addWidget(label, n, 0);

    edata[n] = new ValueBox(gbpodatki);
    edata[n]->setObjectName("edata" + number);
    // Room for the longest sample, a date with its time.
    edata[n]->setMinimumSize(std::max(109, WidthFor(*edata[n], "00.00.0000 00:00:00")), 23);
    grid->addWidget(edata[n], n, 1);

    epolje[n] = new QLineEdit(gbpodatki);
    epolje[n]->setObjectName("epolje" + number);
    epolje[n]->setMinimumSize(106, 23);
    QPalette palette = epolje[n]->palette();
    palette.setColor(QPalette::Base, ToColor(kNameGreen));
    epolje[n]->setPalette(palette);
    grid->addWidget(epolje[n], n, 2);

    cbdata[n] = MakeCombo(gbpodatki, "", kinds, false);
    cbdata[n]->setObjectName("cbdata" + number);
    cbdata[n]->setProperty("tag", n);
    cbdata[n]->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Never narrower than its longest kind ("Datum in ura").
    cbdata[n]->setMinimumSize(std::max(100, cbdata[n]->sizeHint().width()), 23);
    grid->addWidget(cbdata[n], n, 3);

    SetRowLook(n, false);
    connect(cbdata[n], &QComboBox::activated, this,
            [this, n] { Guard([this, n] { cbdata1Change(n); }); });
    connect(edata[n], &QComboBox::editTextChanged, this,
            [this, n] { Guard([this, n] { edataChange(n); }); });
    connect(edata[n], &ValueBox::EditingDone, this,
            [this, n] { Guard([this, n] { edataEditingDone(n); }); });
    connect(edata[n], &ValueBox::Entered, this, [this, n] { Guard([this, n] { edataEnter(n); }); });
  }
  grid->setColumnStretch(4, 1);
}

void Tfedit::BuildShranjevanje() {
  GroupBox4 = MakeGridGroup(area, "GroupBox4", "Shranjevanje");
  QGridLayout* grid = GridOf(GroupBox4);
  fne_excel = MakeEdit(GroupBox4, "fne_excel");
  fne_excelButton = new QToolButton(GroupBox4);
  fne_excelButton->setObjectName("fne_excelButton");
  fne_excelButton->setText("…");
  auto* file = new QHBoxLayout;
  file->setSpacing(2);
  file->addWidget(fne_excel, 1);
  file->addWidget(fne_excelButton);
  grid->addLayout(file, 0, 0, 1, 3);
  grid->addWidget(MakeLabel(GroupBox4, "ltipdatoteke", "Tip datoteke:"), 1, 0);
  ltip = MakeLabel(GroupBox4, "ltip", "");
  grid->addWidget(ltip, 1, 1);
  cbPisiLog = new QCheckBox("Piši log", GroupBox4);
  cbPisiLog->setObjectName("cbPisiLog");
  cbPisiLog->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
  grid->addWidget(cbPisiLog, 1, 2, Qt::AlignRight);
  grid->setColumnStretch(1, 1);
  connect(fne_excel, &QLineEdit::textChanged, this,
          [this] { Guard([this] { fne_excelChange(); }); });
  connect(fne_excelButton, &QToolButton::clicked, this,
          [this] { Guard([this] { ChooseOutputFile(); }); });
}

void Tfedit::BuildRight() {
  Panel3 = new QFrame(Splitter1);
  Panel3->setObjectName("Panel3");
  Panel3->setFrameShape(QFrame::StyledPanel);
  auto* outer = new QVBoxLayout(Panel3);
  outer->setContentsMargins(0, 0, 0, 0);
  Panel5 = new QFrame(Panel3);
  Panel5->setObjectName("Panel5");
  Panel5->setFrameShape(QFrame::NoFrame);
  outer->addWidget(Panel5);
  auto* inner = new QVBoxLayout(Panel5);
  inner->setContentsMargins(4, 4, 4, 4);
  sg = new QTableView(Panel5);
  sg->setObjectName("sg");
  previewGrid_ = new PreviewGrid(*sg);
  inner->addWidget(sg);
  Splitter1->addWidget(Panel3);
}

void Tfedit::LayOut() {
  AreaInput in;
  in.width = area->width();
  in.height = area->height();
  in.thb = gMreza->isHidden();
  in.leftWidth = LeftColumnWidth();
  in.tipVageHeight = gTipVage->sizeHint().height();
  // The serial group keeps its height when its boxes give way to the picture.
  in.comHeight = std::max(gCom->sizeHint().height(), gCom->minimumHeight());
  gCom->setMinimumHeight(in.comHeight);
  in.mrezaHeight = gMreza->sizeHint().height();
  in.podatkiHeight = gbpodatki->sizeHint().height();
  in.shranjevanjeHeight = GroupBox4->sizeHint().height();
  in.threadLabelHeight = Label19->sizeHint().height();
  const AreaLayout out = LayOutArea(in);
  auto place = [](QWidget* widget, const Rect& r) {
    widget->setGeometry(r.x, r.y, r.width, r.height);
  };
  place(gTipVage, out.tipVage);
  place(gCom, out.com);
  place(gMreza, out.mreza);
  place(Label19, out.nit01);
  place(Label20, out.nit02);
  place(gbpodatki, out.podatki);
  place(GroupBox4, out.shranjevanje);
  place(Memo1, out.memo);
  Memo1->raise();
}

int Tfedit::LeftColumnWidth() const {
  int width = kLeftColumnWidth;
  for (const QWidget* group :
       {static_cast<const QWidget*>(gTipVage), static_cast<const QWidget*>(gCom),
        static_cast<const QWidget*>(gMreza)}) {
    width = std::max(width, group->minimumSizeHint().width());
  }
  return width;
}

bool Tfedit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    LayOut();
  }
  return QWidget::eventFilter(watched, event);
}

void Tfedit::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

void Tfedit::FormResize() {
  // The preview grid's columns are stretched by the grid's own code.
}

void Tfedit::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowMessage("", error.what(), MessageIcon::Error);
  }
}

void Tfedit::Log(std::string_view text) {
  SwitchedLog(log_, settings_.logOn).Write(text);
}

// ---- start-up and shut-down -------------------------------------------------

void Tfedit::FormCreate() {
  Guard([this] {
    cbcom->clear();
    for (const std::string& port : listSerialPorts_()) {
      cbcom->addItem(Q(port));
    }
    cbcom->setEditText("");
  });
  Guard([this] { LoadEditorSettings(); });
  if (autoConnectSerial_) {
    Guard([this] { btPoveziComClick(); });
  }
}

void Tfedit::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void Tfedit::FormClose() {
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
  if (states & Qt::WindowMinimized) {
    p.state = 1;
  } else if (states & Qt::WindowFullScreen) {
    p.state = 3;
  } else if (states & Qt::WindowMaximized) {
    p.state = 2;
  }
  if (p.state == 0) {
    p.left = x();
    p.top = y();
    p.width = width();
    p.height = height();
  } else {
    // Where the window returns to when it is made normal again, so that a
    // window closed maximised opens maximised and restores to its old size.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    const QPoint frame = geometry().topLeft() - pos();
    p.left = normal.x() - frame.x();
    p.top = normal.y() - frame.y();
    p.width = normal.width();
    p.height = normal.height();
  }
  return p;
}

void Tfedit::ApplyPlacement(const WindowPlacement& p) {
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
  QPalette palette = QApplication::palette(box);
  if (!custom) {
    palette.setColor(QPalette::Base, ToColor(kReadOnlyGrey));
  }
  box->setPalette(palette);
}

void Tfedit::cbdata1Change(int n) {
  const int row = cbdata[n]->property("tag").toInt();
  auto* name = gbpodatki->findChild<QLineEdit*>("epolje" + QString::number(row));
  if (name == nullptr) {
    return;
  }
  name->setText(Q(NameForKindChange(S(name->text()), S(cbdata[row]->currentText()))));
}

void Tfedit::edataChange(int n) {
  if (loadedCustom_[n]) {
    settings_.fieldData[n] = S(edata[n]->currentText());
  }
}

void Tfedit::edataEditingDone(int n) {
  if (!loadedCustom_[n]) {
    return;
  }
  const std::string text = S(edata[n]->currentText());
  if (lists_.Add(n, text)) {
    RefillItems(edata[n], lists_.Row(n));
    SaveCustomValueLists();
  }
}

void Tfedit::edataEnter(int n) {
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
  const LocalDateTime now = clock_.Now();
  for (int n = 1; n <= kFieldRows; ++n) {
    const Sample sample = SampleFor(S(cbdata[n]->currentText()), decoder_.Slots(), now,
                                    SwitchedLog(log_, settings_.logOn));
    ValueBox* box = edata[n];
    if (sample.text) {
      box->setEditText(Q(*sample.text));
    }
    if (sample.rightToLeft) {
      box->lineEdit()->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      box->setProperty("rightToLeft", true);
    }
    if (sample.makeEditable) {
      box->SetReadOnly(false);
      box->setPalette(QApplication::palette(box));
    }
  }
}

void Tfedit::fne_excelChange() {
  const std::string name = S(fne_excel->text());
  outputFormat_ = FormatFromExtension(std::filesystem::path(name));
  ltip->setText(Q(FormatLabel(outputFormat_)));
  settings_.workbookPath = name;
}

void Tfedit::ChooseOutputFile() {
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
  serialReader_.Open();
  serialPoll->start();
}

void Tfedit::CloseSerialPort() {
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
  dialog.selectNameFilter(list.value(0));
  if (!current.empty()) {
    dialog.selectFile(Q(current));
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return S(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
}

}  // namespace quorin::editor
