// The live test's displays and serial reading through the real Tfedit on the
// offscreen platform: a pseudo-terminal plays the scale, the real workbook
// store writes the output file, and Memo1, sg, the value boxes, the log and
// the workbook (read back by openpyxl and LibreOffice) are checked.
//
// The workbook support comes first: it uses the word "slots", which Qt's
// headers make a macro.
#include "support/workbook_support.h"

#include <Qsci/qsciscintilla.h>

#include <QHeaderView>
#include <QImage>
#include <QTableView>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "qt/message_view.h"
#include "qt/preview_grid.h"
#include "quorin/file_system.h"
#include "support/pseudo_terminal.h"
#include "support/vaga_ini.h"
#include "window_fixture.h"

namespace quorin::editor::test {
namespace {

using quorin::test::Dump;
using quorin::test::Has;
using quorin::test::Joined;
using quorin::test::PseudoTerminal;
using B = QsciScintillaBase;

using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kFields = {{"tip01", "Datum in ura"}, {"polje01", "cas"},      {"tip02", "P01Tekst"},
                        {"polje02", "besedilo"},   {"tip03", "P01Stevilo"}, {"polje03", "teza"},
                        {"tip04", "P02Tekst"},     {"polje04", "koda"}};

class LiveWindowTest : public WindowTest {
 protected:
  // The pseudo-terminal as the port at 9600 8N1, the reply ACK, the log
  // switch on, `fields` in [Podatek].
  quorin::test::VagaIni LiveIni(const std::string& scaleType, const Fields& fields = kFields) {
    quorin::test::VagaIni ini;
    ini.Set("Vaga", "tip", scaleType)
        .SerialLink(scale_.SlavePath())
        .Set("Povezava", "odgovor", "ACK")
        .Set("Shranjevanje", "datoteka", Output().string());
    for (const auto& [key, value] : fields) {
      ini.Set("Podatek", key, value);
    }
    return ini.LogOn();
  }
  // Opens the window on `ini` and opens the link as the connection panel
  // does.
  Tfedit& Connect(const quorin::test::VagaIni& ini) {
    ini.WriteTo(Ini());
    Tfedit& w = Open();
    EXPECT_TRUE(w.ApplySerialSettings());
    w.OpenSerialPort();
    w.PreparePreviewGrid();
    return w;
  }
  Tfedit& Connect(const std::string& scaleType, const Fields& fields = kFields) {
    return Connect(LiveIni(scaleType, fields));
  }
  std::filesystem::path Output() const { return folder_ / "tehtanja.xlsx"; }

  int Rows() const { return window_->sg->model()->rowCount(); }
  std::string Cell(int row, int column) const {
    return window_->sg->model()->index(row, column).data().toString().toStdString();
  }
  std::vector<std::string> Row(int row) const {
    std::vector<std::string> cells;
    for (int c = 0; c < window_->sg->model()->columnCount(); ++c) {
      cells.push_back(Cell(row, c));
    }
    return cells;
  }
  int CountLog(const std::string& line) const { return static_cast<int>(log_.Count(line)); }
  std::vector<std::string> ViewLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < window_->Memo1->lines(); ++i) {
      std::string line = window_->Memo1->text(i).toStdString();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      lines.push_back(line);
    }
    return lines;
  }
  // Sends `bytes` as the scale and waits until the window has read them.
  bool Deliver(const std::string& bytes) {
    const SerialAssembly& assembly = window_->SerialReader().Assembly();
    const std::size_t before = log_.Size();
    const std::string chunk = assembly.Chunk();
    const std::string message = assembly.Message();
    scale_.Send(bytes);
    return QTest::qWaitFor(
        [&] {
          return log_.Size() > before || assembly.Chunk() != chunk || assembly.Message() != message;
        },
        3000);
  }

  PseudoTerminal scale_;
};

bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

struct ScaleCase {
  const char* scaleType;
  std::vector<std::string> pieces;  // each read as one data event
  std::string viewLine;
  std::vector<std::string> gridRow;  // besedilo, teza, koda
  std::string reply;
};

TEST_F(LiveWindowTest, MessagesByScaleTypeBecomeViewLinesGridRowsAndWorkbookRows) {
  const ScaleCase cases[] = {
      {"", {"[12", ".5;kg]\r\n"}, "[12.5;kg]", {"[12.5", "12,5", "kg]"}, "ACK"},
      {"Kern", {"N S S    12.5", " kg\r\n"}, "N S S    12.5 kg", {"12.5", "12,5", ""}, "ACK"},
      {"THB",
       {"NO: 1234\r\n", "GS   12.5kg\r\n"},
       "NO: 1234 GS   12.5kg",
       {"1234", "1234", "12.5k"},
       ""},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.scaleType);
    std::filesystem::remove(Output());
    Tfedit& w = Connect(c.scaleType);
    log_.Clear();
    ASSERT_TRUE(Deliver(c.pieces[0]));
    EXPECT_EQ(Rows(), 0);
    ASSERT_TRUE(Deliver(c.pieces[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 3000));
    EXPECT_EQ(ViewLines().back(), c.viewLine);
    const std::vector<std::string> row = Row(0);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], "05.03.2024 14:07:09");
    EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.end()), c.gridRow);
    // The value boxes show the sample of the message just decoded.
    EXPECT_EQ(w.edata[2]->currentText().toStdString(), c.gridRow[0]);
    EXPECT_EQ(w.edata[3]->currentText().toStdString(), c.gridRow[1]);
    EXPECT_EQ(scale_.Receive(), c.reply);
    const int blanks = CountLog("RS232: prazna");
    EXPECT_EQ(blanks, std::string(c.scaleType) == "THB" ? 0 : 1) << Joined(log_.Texts());

    const auto dump = Dump("xlsx", Output());
    EXPECT_TRUE(Has(dump, "vaga!A1 s cas bold fill=C0C0C0 top=thin bottom=thin right"))
        << Joined(dump);
    EXPECT_TRUE(HasPrefix(dump, "vaga!A2 d 2024-03-05T14:07:09 fmt=")) << Joined(dump);
    EXPECT_TRUE(Has(dump, "vaga!B2 s " + c.gridRow[0])) << Joined(dump);
    Close();
  }
}

TEST_F(LiveWindowTest, GenericRowReadBackByLibreOffice) {
  Connect("");
  ASSERT_TRUE(Deliver("[7,25;A17]\r\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 3000));
  const auto csv = quorin::test::LibreOfficeCsv(folder_, Output());
  ASSERT_EQ(csv.size(), 2u) << Joined(csv);
  EXPECT_EQ(csv[0], "\"cas\";\"besedilo\";\"teza\";\"koda\"");
  EXPECT_EQ(csv[1], "05.03.2024 14:07:09;\"[7,25\";7.25;\"A17]\"");
}

// A scale that sends faster than the window reads: each read holds several
// messages, and one the start of the next. Every message is its own grid
// row, workbook row and reply; no row holds a line end.
TEST_F(LiveWindowTest, MessagesOfOneReadAreRowsOfTheirOwn) {
  struct Burst {
    const char* scaleType;
    std::string bytes;               // written at once
    std::string rest;                // the end of the last message, written later
    std::vector<std::string> texts;  // P01Tekst of each row
  };
  const Burst bursts[] = {
      {"", "[1;a]\r\n[2;b]\r\n[3;", "c]\r\n", {"[1", "[2", "[3"}},
      {"Kern", "N S S  1.5 kg\r\nN S S  2.5 kg\r\nN S", " S  3.5 kg\r\n", {"1.5", "2.5", "3.5"}},
  };
  for (const Burst& b : bursts) {
    SCOPED_TRACE(b.scaleType);
    std::filesystem::remove(Output());
    Connect(b.scaleType);
    ASSERT_TRUE(Deliver(b.bytes));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 2; }, 3000));
    ASSERT_TRUE(Deliver(b.rest));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 3; }, 3000));
    std::string replies;
    while (replies.size() < 9) {
      const std::string got = scale_.Receive();
      ASSERT_FALSE(got.empty()) << replies;
      replies += got;
    }
    EXPECT_EQ(replies, "ACKACKACK");
    const auto dump = Dump("xlsx", Output());
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(Cell(row, 1), b.texts[row]);
      EXPECT_TRUE(Has(dump, "vaga!B" + std::to_string(row + 2) + " s " + b.texts[row]))
          << Joined(dump);
    }
    for (const std::string& line : dump) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_FALSE(HasPrefix(dump, "vaga!A5 ")) << Joined(dump);
    Close();
  }
}

TEST_F(LiveWindowTest, AnotherScaleTypeIsNeverRead) {
  Tfedit& w = Connect("Mettler");
  log_.Clear();
  scale_.Send("[12.5]\r\nN 1 kg\r\n");
  QTest::qWait(200);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(log_.Texts().empty()) << Joined(log_.Texts());
  EXPECT_FALSE(std::filesystem::exists(Output()));
  EXPECT_TRUE(w.SerialReader().IsOpen());
}

// Calls `painted` with a label's text each time the label is painted.
class PaintWatch final : public QObject {
 public:
  PaintWatch(QLabel* label, std::function<void(const QString&)> painted)
      : label_(label), painted_(std::move(painted)) {
    label_->installEventFilter(this);
  }
  ~PaintWatch() override { label_->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (object == label_ && event->type() == QEvent::Paint) {
      painted_(label_->text());
    }
    return false;
  }

 private:
  QLabel* label_;
  std::function<void(const QString&)> painted_;
};

// The scale holds the reply off with XOFF: lstatus shows "Wait : " and the
// port on screen while the reply waits (the window thread is inside the
// write, so only an immediate paint shows it), and "connected" again once
// the scale's XON has let the reply out.
TEST_F(LiveWindowTest, HeldOffReplyShowsTheWaitInLstatus) {
  Tfedit& w = Connect(LiveIni("").Set("Povezava", "flowcontrol", "XonXoff"));
  const QString device = QString::fromStdString(scale_.SlavePath());
  std::vector<QString> painted;
  PaintWatch watch(w.lstatus, [&](const QString& text) {
    painted.push_back(text);
    if (text.startsWith("Wait : ")) {
      scale_.Send("\x11");  // XON: the scale is ready again
    }
  });
  // XOFF first: the line discipline has taken it by the time the message
  // after it can be read.
  ASSERT_TRUE(Deliver("\x13[12.5]\r\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 3000));
  EXPECT_EQ(scale_.Receive(), "ACK");
  EXPECT_NE(std::find(painted.begin(), painted.end(), "Wait : " + device), painted.end());
  EXPECT_EQ(w.lstatus->text(), "Port " + device + " connected");
}

// Timer1 shortened to 100 ms: after a message the first warning comes one to
// two intervals later, then one every interval, each with the date and time.
TEST_F(LiveWindowTest, SilenceGivesTheWatchdogWarning) {
  Tfedit& w = Connect("");
  w.Timer1->setInterval(100);
  // The message arrives after this moment, so no warning may come earlier
  // than an interval after it (less the coarse timer's 5 %); how long the
  // delivery itself takes on a loaded machine does not matter.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Deliver("[1]"));
  EXPECT_TRUE(w.Timer1->isActive());
  const std::string warning = "05.03.2024 14:07:09RS232: ne vem če je vse ok....";
  const auto warnings = [&] {
    const auto lines = ViewLines();
    return std::count(lines.begin(), lines.end(), warning);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return warnings() >= 1; }, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(90));
  ASSERT_TRUE(QTest::qWaitFor([&] { return warnings() >= 3; }, 3000));
  EXPECT_EQ(CountLog("RS232: ne vem če je vse ok...."), warnings());
}

// Edge cases of the grid through the window: names in slots 1, 3 and 5
// only, right alignment by kind (title row included), sorting by a title
// click and the next record in the last row; a new connection starts over.
TEST_F(LiveWindowTest, PreviewGridEdgeCases) {
  Tfedit& w = Connect("", {{"tip01", "P01Stevilo"},
                           {"polje01", "teza"},
                           {"tip02", "P02Stevilo"},
                           {"polje02", ""},
                           {"tip03", "P03Tekst"},
                           {"polje03", "koda"},
                           {"tip04", "Datum in ura"},
                           {"polje04", ""},
                           {"tip05", "P01Tekst"},
                           {"polje05", "peti"}});
  QTableView* sg = w.sg;
  QAbstractItemModel* model = sg->model();
  ASSERT_EQ(model->columnCount(), 3);
  const auto title = [&](int c) {
    return model->headerData(c, Qt::Horizontal).toString().toStdString();
  };
  EXPECT_EQ(title(0), "teza");
  EXPECT_EQ(title(1), "");
  EXPECT_EQ(title(2), "koda");
  const auto rightAligned = [&](int c) {
    return (model->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
            Qt::AlignRight) != 0;
  };
  EXPECT_TRUE(rightAligned(0));
  EXPECT_TRUE(rightAligned(1));   // P02Stevilo
  EXPECT_FALSE(rightAligned(2));  // P03Tekst

  for (const char* message : {"[10,5;x;b]", "[9,25;x;c]", "[100;x;a]"}) {
    ASSERT_TRUE(Deliver(message));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 3; }, 3000));
  EXPECT_TRUE((model->index(0, 0).data(Qt::TextAlignmentRole).value<Qt::Alignment>() &
               Qt::AlignRight) != 0);
  EXPECT_EQ(Row(0), (std::vector<std::string>{"10,5", "-999", "b]"}));

  // A title click sorts once, by value.
  QHeaderView* header = sg->horizontalHeader();
  const QPoint teza(header->sectionViewportPosition(0) + 10, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, teza);
  std::vector<std::string> sorted;
  for (int r = 0; r < Rows(); ++r) {
    sorted.push_back(Cell(r, 0));
  }
  std::vector<std::string> ascending{"9,25", "10,5", "100"};
  std::vector<std::string> descending{"100", "10,5", "9,25"};
  EXPECT_TRUE(sorted == ascending || sorted == descending) << Joined(sorted);

  ASSERT_TRUE(Deliver("[1;x;new]"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 4; }, 3000));
  EXPECT_EQ(Cell(3, 2), "new]");
  ASSERT_TRUE(QTest::qWaitFor([&] { return sg->currentIndex().row() == 3; }, 1000));

  // Reconnecting: only the title row again; the next record goes to row 1.
  w.CloseSerialPort();
  w.OpenSerialPort();
  w.PreparePreviewGrid();
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(Deliver("[2;x;again]"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 3000));
  EXPECT_EQ(Cell(0, 2), "again]");
}

TEST_F(LiveWindowTest, NoNamesNoColumnsRowsStillAdded) {
  Connect("", {{"tip01", "P01Tekst"}, {"tip02", "Datum"}});
  EXPECT_EQ(window_->sg->model()->columnCount(), 0);
  ASSERT_TRUE(Deliver("[1]"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 3000));
}

TEST_F(LiveWindowTest, GridSettingsAndStretch) {
  Tfedit& w = Connect("");
  QTableView* sg = w.sg;
  EXPECT_TRUE(sg->alternatingRowColors());
  EXPECT_EQ(sg->palette().color(QPalette::AlternateBase), QColor(241, 241, 241));
  EXPECT_EQ(sg->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(sg->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(sg->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_TRUE(sg->showGrid());
  EXPECT_FALSE(sg->isSortingEnabled());
  EXPECT_TRUE(sg->horizontalHeader()->sectionsClickable());
  EXPECT_EQ(sg->horizontalHeader()->defaultSectionSize(), 80);
  EXPECT_EQ(sg->verticalHeader()->defaultSectionSize(), 22);
  EXPECT_FALSE(sg->verticalHeader()->isVisible());
  EXPECT_EQ(sg->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
  EXPECT_EQ(sg->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
  const auto total = [&] {
    int sum = 0;
    for (int c = 0; c < sg->model()->columnCount(); ++c) {
      sum += sg->columnWidth(c);
    }
    return sum;
  };
  EXPECT_EQ(total(), sg->viewport()->width());
  // The operator widens a column; a resize of the window stretches again.
  sg->setColumnWidth(0, 300);
  w.resize(w.width() + 120, w.height());
  ASSERT_TRUE(QTest::qWaitFor([&] { return total() == sg->viewport()->width(); }, 2000));
  EXPECT_GT(sg->columnWidth(0), sg->columnWidth(1));
}

// A burst of lines: painting is held back for at most an interval, never
// for good, and what the burst added is there and painted afterwards.
TEST_F(LiveWindowTest, ABurstIsPaintedOnceItIsOver) {
  Tfedit& w = Open();
  for (int i = 0; i < 200; ++i) {
    w.AddViewLine("[" + std::to_string(i) + "]");
  }
  EXPECT_EQ(w.Memo1->lines(), 200);
  EXPECT_FALSE(w.Memo1->updatesEnabled());  // held: the burst came within one interval
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return w.Memo1->updatesEnabled() && w.sg->updatesEnabled() && w.gbpodatki->updatesEnabled();
      },
      2000));
  const QImage picture = w.Memo1->grab().toImage();
  bool cyan = false;
  for (int y = 0; y < picture.height() && !cyan; ++y) {
    for (int x = MessageView::kGutterWidth; x < picture.width() && !cyan; ++x) {
      const QColor c = picture.pixelColor(x, y);
      cyan = c.red() < 60 && c.green() > 140 && c.blue() > 140;
    }
  }
  EXPECT_TRUE(cyan) << "the last lines of the burst are not painted";
}

// The colours of Memo1: the control's own style per line, and the pixels of
// a picture of it.
TEST_F(LiveWindowTest, MessageViewColoursLookAndEdits) {
  Tfedit& w = Open();
  QsciScintilla* memo = w.Memo1;
  const std::pair<const char*, QColor> lines[] = {
      {"TCP ne morem pingat", QColor(255, 0, 0)},
      {"TCP status: Connected.", QColor(0, 128, 0)},
      {"Connecting to 10.0.0.5", QColor(255, 255, 0)},
      {"[12.5;kg]", QColor(0, 198, 198)},
      {"Disconnected.", QColor(255, 255, 255)},
  };
  for (const auto& [text, colour] : lines) {
    w.AddViewLine(text);
  }
  QTest::qWait(50);
  memo->SendScintilla(B::SCI_COLOURISE, 0UL, -1L);
  const auto styleColour = [&](int line) {
    const long position = memo->SendScintilla(B::SCI_POSITIONFROMLINE, line);
    const long style = memo->SendScintilla(B::SCI_GETSTYLEAT, position);
    const long bgr = memo->SendScintilla(B::SCI_STYLEGETFORE, style);
    return QColor(bgr & 0xff, (bgr >> 8) & 0xff, (bgr >> 16) & 0xff);
  };
  ASSERT_EQ(memo->lines(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(styleColour(i), lines[i].second) << lines[i].first;
  }
  const long back = memo->SendScintilla(B::SCI_STYLEGETBACK, B::STYLE_DEFAULT);
  EXPECT_EQ(back, 0);

  // A picture of the control: each line shows its colour (anti-aliased, so
  // a pixel near it) on black.
  w.PaintHeldChanges();
  const QImage picture = memo->grab().toImage();
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 &&
           std::abs(a.blue() - b.blue()) < 60;
  };
  const int textHeight = static_cast<int>(memo->SendScintilla(B::SCI_TEXTHEIGHT, 0));
  for (int i = 0; i < 5; ++i) {
    const long position = memo->SendScintilla(B::SCI_POSITIONFROMLINE, i);
    const int top = static_cast<int>(memo->SendScintilla(B::SCI_POINTYFROMPOSITION, 0, position));
    bool seen = false;
    for (int y = top; y < top + textHeight && y < picture.height(); ++y) {
      for (int x = MessageView::kGutterWidth; x < picture.width() && !seen; ++x) {
        seen = near(picture.pixelColor(x, y), lines[i].second) &&
               picture.pixelColor(x, y).value() > 100;
      }
    }
    EXPECT_TRUE(seen) << lines[i].first;
  }
  EXPECT_EQ(picture.pixelColor(MessageView::kGutterWidth + 300, textHeight * 8), QColor(Qt::black));

  // Gutter: 57 pixels of line numbers, change marks and a separator.
  long gutter = 0;
  for (int m = 0; m < memo->SendScintilla(B::SCI_GETMARGINS); ++m) {
    gutter += memo->SendScintilla(B::SCI_GETMARGINWIDTHN, m);
  }
  EXPECT_EQ(gutter, MessageView::kGutterWidth);
  EXPECT_EQ(memo->SendScintilla(B::SCI_GETMARGINTYPEN, 0), B::SC_MARGIN_NUMBER);
  // Text 13 pixels high: Scintilla's line height is that plus its leading.
  EXPECT_GE(textHeight, 13);
  EXPECT_LE(textHeight, 18);

  // Program lines carry the saved mark; an operator's edit marks its line
  // changed and recolours it; undo cannot take the program's lines away.
  EXPECT_EQ(memo->markersAtLine(4), 1 << MessageView::kSavedMarker);
  memo->setFocus();
  memo->setCursorPosition(4, 0);
  QTest::keyClicks(memo, "[x] ");
  memo->SendScintilla(B::SCI_COLOURISE, 0UL, -1L);
  EXPECT_EQ(memo->text(4).toStdString(), "[x] Disconnected.");
  EXPECT_EQ(memo->markersAtLine(4), 1 << MessageView::kChangedMarker);
  EXPECT_EQ(styleColour(4), QColor(0, 198, 198));
  EXPECT_EQ(memo->markersAtLine(3), 1 << MessageView::kSavedMarker);
  for (int i = 0; i < 10; ++i) {
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
  }
  EXPECT_EQ(memo->lines(), 5);
  EXPECT_EQ(memo->text(4).toStdString(), "Disconnected.");
  w.AddViewLine("after the edit");
  EXPECT_EQ(memo->text(5).toStdString(), "after the edit");
}

// A damaged output file: no grid row, no workbook row, the box stays as it
// was. A locked one: three attempts, then the box turns red for good.
TEST_F(LiveWindowTest, RecordWriterFailuresInTheWindow) {
  Tfedit& w = Connect("");
  const std::string damaged = "PK\x03\x04 pokvarjeno";
  quorin::test::WriteWholeFile(Output(), damaged);
  const QColor base = w.fne_excel->palette().color(QPalette::Base);
  ASSERT_TRUE(Deliver("[1]"));
  QTest::qWait(100);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(quorin::test::ReadWholeFile(Output()), damaged);
  EXPECT_EQ(w.fne_excel->palette().color(QPalette::Base), base);

  std::filesystem::remove(Output());
  {
    const auto other =
        quorin::test::NativeFiles().Lock(LockFileFor(Output()), std::chrono::milliseconds(0));
    ASSERT_TRUE(Deliver("[2]"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 1; }, 15000));
    ASSERT_TRUE(Deliver("[2b]"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 2; }, 15000));
  }
  EXPECT_EQ(w.fne_excel->palette().color(QPalette::Base), QColor(255, 0, 0));
  EXPECT_GT(log_.CountStartingWith("Napaka: "), 0u) << Joined(log_.Texts());
  // Why, once for both records: in the view and as the box's tooltip.
  const std::string lead = "Napaka pri shranjevanju v " + Output().string() + ": ";
  const std::vector<std::string> lines = ViewLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(lead); }),
            1)
      << Joined(lines);
  EXPECT_TRUE(w.fne_excel->toolTip().toStdString().starts_with(lead))
      << w.fne_excel->toolTip().toStdString();
  ASSERT_TRUE(Deliver("[3]"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 3; }, 3000));
  EXPECT_EQ(w.fne_excel->palette().color(QPalette::Base), QColor(255, 0, 0));
}

TEST_F(LiveWindowTest, EmptyOutputFileNameIsToldInTheViewAndTheTooltip) {
  Tfedit& w = Connect(LiveIni("").Set("Shranjevanje", "datoteka", ""));
  for (const char* message : {"[1]\r\n", "[2]\r\n"}) {
    ASSERT_TRUE(Deliver(message));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 2; }, 3000));
  const std::vector<std::string> lines = ViewLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Izhodna datoteka ni izbrana."), 1)
      << Joined(lines);
  EXPECT_EQ(w.fne_excel->toolTip().toStdString(), "Izhodna datoteka ni izbrana.");
  EXPECT_EQ(w.fne_excel->palette().color(QPalette::Base), QColor(255, 0, 0));
}

// The service's store and the editor append to one .xlsx at the same time:
// every row of both is there.
TEST_F(LiveWindowTest, ServiceAndEditorAppendingToOneWorkbookKeepEveryRow) {
  Connect("");
  constexpr int kEach = 15;
  std::atomic<bool> done{false};
  std::jthread service([&] {
    const quorin::test::Fields fields{{{"Datum in ura", "cas"}, {"P02Tekst", "besedilo"}}};
    quorin::test::Service store(Output(), fields);
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(store.Append("0", "service" + std::to_string(i)));
    }
    done = true;
  });
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(Deliver("[editor" + std::to_string(i) + ";x]"));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.load() && Rows() == kEach; }, 30000));
  service.join();
  const auto dump = Dump("xlsx", Output());
  const auto has = [&](const std::string& text) {
    return std::any_of(dump.begin(), dump.end(),
                       [&](const std::string& line) { return line.ends_with(" s " + text); });
  };
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(has("service" + std::to_string(i))) << i << Joined(dump);
    EXPECT_TRUE(has("[editor" + std::to_string(i))) << i << Joined(dump);
  }
  EXPECT_TRUE(HasPrefix(dump, "vaga!A" + std::to_string(2 * kEach + 1) + " d "));
  EXPECT_FALSE(HasPrefix(dump, "vaga!A" + std::to_string(2 * kEach + 2) + " "));
}

}  // namespace
}  // namespace quorin::editor::test
