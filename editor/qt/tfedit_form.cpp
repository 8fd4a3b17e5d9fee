// Tfedit's building: the window's widgets, its areas and their layout
// (qt/tfedit.h).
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

// Builds the widget tree of the window and places it on screen. The constructor puts a splitter
// above a fixed strip, calls the Build methods for the groups in area and for the preview panel,
// then creates the panels, writer and timers that work on those widgets, and sizes the window
// last. Signals are wired to handlers through Guard, so an error in a handler does not leave the
// event loop. The children of area have no Qt layout: an event filter calls LayOut when area is
// resized or shown, and LayOut passes size hints to LayOutArea and applies the rectangles it
// returns. The small Make helpers give each widget its parent, which owns it.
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

// The cast is unchecked, so the box must come from MakeGridGroup. gTipVage, for one, has a
// QVBoxLayout and must not be passed here.
QGridLayout* GridOf(QGroupBox* box) {
  return static_cast<QGridLayout*>(box->layout());
}

QComboBox* MakeCombo(QWidget* parent, const char* name, const QStringList& items, bool editable) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setEditable(editable);
  if (editable) {
    // Without this, pressing Enter in an editable box would add the typed text to its list.
    box->setInsertPolicy(QComboBox::NoInsert);
  }
  box->addItems(items);
  return box;
}

// Splitter1's handle: a raised bevel across its 10 pixels.
class BevelHandle final : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  // The false argument asks for a raised panel instead of a sunken one, and 1 is the line width of
  // the bevel.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    qDrawShadePanel(&painter, rect(), palette(), false, 1);
  }
};

class BevelSplitter final : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  // QSplitter calls this when it needs a handle for a widget being added; the splitter is the
  // handle's parent and owns it.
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

}  // namespace

// QFontInfo describes the font the system really picked, not the one asked for. A proportional
// substitute for a missing Courier New is therefore noticed here and replaced by the system's
// fixed-pitch font.
QFont FixedPitchFont() {
  QFont courier("Courier New");
  if (QFontInfo(courier).fixedPitch()) {
    return courier;
  }
  return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

// The order of the steps matters: widgets first, then the objects that hold references to them,
// then the sizes, which are computed from the finished groups. FormCreate, not the constructor,
// does the start-up that reads settings.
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
  // Lets eventFilter see the resize and show events of area, which is what positions its children.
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
  // Must come before the pacer and the record writer below, because it creates sg and
  // previewGrid_, which they use.
  BuildRight();
  paintPacer_ = new PaintPacer(this);
  paintPacer_->Add(Memo1);
  paintPacer_->Add(sg);
  paintPacer_->Add(gbpodatki);
  // Lines from the TCP test go to HandMessage, the same entry the serial reader uses through its
  // hooks. The second hook reads hideSerialSettings_ at each call, so a later change of the
  // setting is seen.
  tcpLive_ = std::make_unique<TcpPanel>(
      handover_, *this, tcpClient_, settings_, log_,
      TcpPanel::Hooks{[this](const std::string& line) { HandMessage(line); },
                      [this] { return hideSerialSettings_; }},
      deps.tcpTimings, deps.reachability);
  // The check covers a status that comes while tcpLive_ is empty. The destructor removes this
  // handler, since it captures this window.
  tcpClient_.SetStatusHandler([this](std::string_view status) {
    if (tcpLive_) {
      tcpLive_->TCPClientStatus(status);
    }
  });
  // SerialPanelHost is a private base, so the conversion has to be made here inside the class;
  // std::make_unique has no access to it and could not convert *this itself.
  SerialPanelHost& host = *this;
  serialPanel_ = std::make_unique<SerialPanel>(*this, host, settings_, log_);
  recordWriter_ = std::make_unique<EditorRecordWriter>(files_, settings_, decoder_.Slots(),
                                                       previewGrid_->Table(), *this, log_, clock_);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // Only the interval is set; neither this timer nor serialPoll is started in the constructor.
  Timer1->setInterval(10000);
  connect(Timer1, &QTimer::timeout, this,
          [this] { Guard([this] { serialReader_.Timer1Timer(); }); });
  serialPoll = new QTimer(this);
  serialPoll->setObjectName("serialPoll");
  serialPoll->setInterval(kSerialPollMs);
  connect(serialPoll, &QTimer::timeout, this, [this] {
    Guard([this] { serialReader_.Poll(); });
    // Checked after Guard has returned, so the polling also stops when Poll ended in an error and
    // the port is no longer open.
    if (!serialReader_.IsOpen()) {
      serialPoll->stop();  // the device went away
    }
  });

  // Smallest width at which both columns fit: left margin, left column, gap, the Podatki group and
  // one closing pixel. With a left column of 200 and a group of 450 this gives 4 + 200 + 4 + 450 +
  // 1 = 659.
  const int areaMin = 4 + LeftColumnWidth() + 4 + gbpodatki->minimumSizeHint().width() + 1;
  area->setMinimumWidth(areaMin);
  // Index 0 is area and index 1 is Panel3, in the order they were added. Extra window width goes
  // to area while the preview panel keeps its own.
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  // The designed size; where the left and middle columns need more room
  // than designed (their texts shown whole), the preview panel gives it, down
  // to a minimum, before the window grows.
  constexpr int kPreviewPanelMinimum = 400;
  // With an areaMin of 659 and a handle of 10, the window needs at least 659 + 10 + 400 = 1069
  // pixels; it is made wider than kDesignWidth only when that sum is larger.
  resize(std::max(kDesignWidth, areaMin + kSplitterWidth + kPreviewPanelMinimum), kDesignHeight);
  // The preview panel gets its designed width if area still keeps areaMin, otherwise what is left.
  // In a window of exactly 1069 pixels that remainder is 1069 - 10 - 659 = 400.
  const int preview = std::min(kPreviewPanelWidth, width() - kSplitterWidth - areaMin);
  Splitter1->setSizes({width() - kSplitterWidth - preview, preview});
}

// The hand-over is closed first, then the TCP panel. The status handler is removed before the
// panel it calls is destroyed, and the panel goes while tcpClient_, which it refers to, still
// exists.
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
  // The box is editable, so a text outside the three entries can stand in it as well.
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
  // Runs parallel to labelNames and labelTexts: index i gives one grid row in all three. For i = 3
  // these are lflowcontrol, "Flow control:" and cbflowcontrol, so a new setting must be put at the
  // same place in each, and the 6 in the loop, the size of serialLabels and the grid rows below
  // must follow.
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
  // Shares the cells of all six setting rows and both columns, so the picture is centred where the
  // boxes are. Row 6, with the status text and the button, stays outside the span.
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
  // QAction emits triggered after the check mark has changed, so the handler finds the new state.
  // Setting the mark with setChecked does not emit it, and so does not run the handler.
  connect(miskrijcomnastavitve, &QAction::triggered, this,
          [this] { Guard([this] { miskrijcomnastavitveClick(); }); });
  connect(miavtomatskopovezicom, &QAction::triggered, this,
          [this] { Guard([this] { miavtomatskopovezicomClick(); }); });
  // This policy makes Qt emit customContextMenuRequested. The position comes in coordinates of
  // gCom, while popup expects screen coordinates, hence mapToGlobal.
  gCom->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(gCom, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(gCom->mapToGlobal(at)); });
}

void Tfedit::BuildMreza() {
  gMreza = MakeGridGroup(area, "gMreza", "Mreža");
  QGridLayout* grid = GridOf(gMreza);
  eip = MakeEdit(gMreza, "eip");
  eport = MakeEdit(gMreza, "eport");
  // Lets the operator type digits only; an empty field is accepted too. A validator acts on
  // typing, not on text put in with setText.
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
    // The caption keeps its space while the object name gets an underscore: "povezi tcp" becomes
    // povezi_tcp.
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
  // Titles start at grid column 1, because column 0 holds the row numbers.
  for (int c = 0; c < 3; ++c) {
    QLabel* title = MakeLabel(gbpodatki, "", titles[c]);
    SetBold(title);
    grid->addWidget(title, 0, c + 1);
  }
  QStringList kinds;
  for (const std::string& kind : FieldKinds()) {
    kinds << Q(kind);
  }
  // Rows count from 1, so element 0 of edata, epolje and cbdata stays null and must not be used.
  // The same n is the array index, the grid row below the titles and the number in the object
  // names: n = 3 gives edata3, epolje3 and cbdata3 in grid row 3.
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

    // Called once the row's three widgets exist and before its signals are connected, so changes
    // made while setting the first look cannot reach the handlers below.
    SetRowLook(n, false);
    // The signal activated comes only from a choice by the operator, not from setCurrentIndex in
    // code. The lambdas take n by value because the loop variable is gone when they run.
    connect(cbdata[n], &QComboBox::activated, this,
            [this, n] { Guard([this, n] { cbdata1Change(n); }); });
    // Unlike activated, this signal also fires when the program changes the text, so edataChange
    // runs for values set by code as well as for typing.
    connect(edata[n], &QComboBox::editTextChanged, this,
            [this, n] { Guard([this, n] { edataChange(n); }); });
    connect(edata[n], &ValueBox::EditingDone, this,
            [this, n] { Guard([this, n] { edataEditingDone(n); }); });
    connect(edata[n], &ValueBox::Entered, this, [this, n] { Guard([this, n] { edataEnter(n); }); });
  }
  // Column 4 is empty and takes the spare width, which keeps the three field columns together at
  // the left.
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
  // The name field and its button share one row across all three columns; the row below uses them
  // separately for the type caption, the type and the check box.
  grid->addLayout(file, 0, 0, 1, 3);
  grid->addWidget(MakeLabel(GroupBox4, "ltipdatoteke", "Tip datoteke:"), 1, 0);
  ltip = MakeLabel(GroupBox4, "ltip", "");
  grid->addWidget(ltip, 1, 1);
  cbPisiLog = new QCheckBox("Piši log", GroupBox4);
  cbPisiLog->setObjectName("cbPisiLog");
  cbPisiLog->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
  grid->addWidget(cbPisiLog, 1, 2, Qt::AlignRight);
  grid->setColumnStretch(1, 1);
  // Emitted for typing and for setText alike, so a file name put in by the program also passes
  // through fne_excelChange.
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
  // Must be added after area: the constructor addresses the two by position when it sets stretch
  // factors and sizes.
  Splitter1->addWidget(Panel3);
}

// Collects the current size hints, so it has to run again when contents change their height or
// width. All arithmetic is in LayOutArea; this method only feeds it and applies the result.
void Tfedit::LayOut() {
  AreaInput in;
  in.width = area->width();
  in.height = area->height();
  // Asks isHidden and not isVisible: before the window is shown every child is invisible, but only
  // a group that was hidden explicitly counts as hidden here.
  in.thb = gMreza->isHidden();
  in.leftWidth = LeftColumnWidth();
  in.tipVageHeight = gTipVage->sizeHint().height();
  // The serial group keeps its height when its boxes give way to the picture.
  in.comHeight = std::max(gCom->sizeHint().height(), gCom->minimumHeight());
  gCom->setMinimumHeight(in.comHeight);
  in.mrezaHeight = gMreza->sizeHint().height();
  in.podatkiHeight = gbpodatki->sizeHint().height();
  in.shranjevanjeHeight = GroupBox4->sizeHint().height();
  // Label19 stands for both thread labels; Label20 is not measured.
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
  // Puts the message view above its siblings in area wherever their rectangles overlap.
  Memo1->raise();
}

// Starts from the designed width and widens to the neediest of the three groups, for example when
// a large font makes captions longer. The constructor's minimum width and LayOut both use it, so
// they agree on the column.
int Tfedit::LeftColumnWidth() const {
  int width = kLeftColumnWidth;
  for (const QWidget* group :
       {static_cast<const QWidget*>(gTipVage), static_cast<const QWidget*>(gCom),
        static_cast<const QWidget*>(gMreza)}) {
    width = std::max(width, group->minimumSizeHint().width());
  }
  return width;
}

// Qt has already given area its new size when the resize event arrives, so LayOut reads current
// numbers. The event is not swallowed; the base class result lets area handle it as usual.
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

}  // namespace quorin::editor
