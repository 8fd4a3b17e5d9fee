// The real Tfedit window on the offscreen platform: start-up, layout,
// settings load and save through the window, the serial group's menu and
// status picture.
#include <Qsci/qsciscintilla.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "support/pseudo_terminal.h"
#include <QMessageBox>
#include <QTimer>

#include "window_fixture.h"

namespace quorin::editor::test {
namespace {

// Opens the window through the fixture, drives its widgets, then judges the outcome by widget
// state, the text of vaga.ini, the recorded log_ and the collected messages_. The load runs inside
// Open and the save runs at close, so a test writes its ini first and reads the saved one after
// Close or Reopen. Folder, log and messages last for the whole test, but window_ is replaced by
// each Reopen, so a reference from an earlier Open must not be used afterwards. The last test
// leaves the fixture and runs the editor as a separate process.
QColor TextColour(QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

TEST_F(WindowTest, DesignedControlsAndCaptions) {
  Tfedit& w = Open();
  EXPECT_EQ(w.windowTitle(), "ini editor");
  EXPECT_EQ(w.objectName(), "fedit");
  const std::pair<const char*, const char*> groups[] = {{"gTipVage", "Tip vage"},
                                                        {"gCom", "Serijska povezava"},
                                                        {"gMreza", "Mreža"},
                                                        {"gbpodatki", "Podatki"},
                                                        {"GroupBox4", "Shranjevanje"}};
  for (const auto& [name, title] : groups) {
    EXPECT_EQ(Find<QGroupBox>(name)->title(), title) << name;
  }
  // 208 pixels as designed, wider where the serial group's texts need it.
  EXPECT_GE(Find<QGroupBox>("gTipVage")->width(), 208);
  EXPECT_EQ(Find<QGroupBox>("gTipVage")->width(), Find<QGroupBox>("gCom")->width());
  QComboBox* type = Find<QComboBox>("etipvage");
  EXPECT_TRUE(type->font().bold());
  ASSERT_EQ(type->count(), 3);
  EXPECT_EQ(type->itemText(0), "");
  EXPECT_EQ(type->itemText(1), "Kern");
  EXPECT_EQ(type->itemText(2), "THB");
  for (const char* label :
       {"Port:", "Speed:", "Data bits:", "Flow control:", "Parity:", "Stopbits:"}) {
    bool found = false;
    for (QLabel* l : w.gCom->findChildren<QLabel*>()) {
      found = found || l->text() == label;
    }
    EXPECT_TRUE(found) << label;
  }
  EXPECT_EQ(Find<QPushButton>("btPoveziCom")->text(), "Odpri");
  for (const char* status : {"lstatus", "lstatus1"}) {
    QLabel* l = Find<QLabel>(status);
    EXPECT_EQ(l->text(), "Prekinjeno");
    EXPECT_EQ(TextColour(l), QColor(255, 0, 0));
    EXPECT_TRUE(l->font().bold());
  }
  EXPECT_FALSE(Find<QLabel>("Image1")->isVisible());
  QPushButton* tcp = Find<QPushButton>("btIpPovezi");
  EXPECT_EQ(tcp->text(), "Poveži");
  EXPECT_TRUE(tcp->font().bold());
  EXPECT_EQ(Find<QLabel>("Label19")->text(), "Nit01:");
  EXPECT_EQ(Find<QLabel>("Label20")->text(), "Nit02:");
  EXPECT_LT(w.Label19->geometry().bottom(), w.Label20->geometry().top() + 1);
  EXPECT_EQ(Find<QCheckBox>("cbPisiLog")->text(), "Piši log");
  EXPECT_NE(Find<QsciScintilla>("Memo1"), nullptr);
  EXPECT_NE(Find<QTableView>("sg"), nullptr);
  EXPECT_EQ(Find<QSplitter>("Splitter1")->handleWidth(), 10);
  EXPECT_EQ(Find<QFrame>("Panel2")->height(), 8);
  // digits only in the TCP port box
  Type(w.eport, "4a0b1");
  EXPECT_EQ(Text(w.eport), "401");
}

TEST_F(WindowTest, RegionsSitWhereTheLayoutPutsThem) {
  Tfedit& w = Open();
  // A copy, taken before the resize further down; the later checks read Memo1 afresh when they
  // need its new place.
  const QRect memo = w.Memo1->geometry();
  EXPECT_EQ(memo.left(), w.gbpodatki->geometry().left());
  EXPECT_GT(memo.top(), w.GroupBox4->geometry().bottom());
  EXPECT_GT(w.gbpodatki->geometry().left(), w.gTipVage->geometry().right());
  EXPECT_EQ(w.GroupBox4->geometry().left(), w.gbpodatki->geometry().left());
  // Memo1 ends at the splitter (1 pixel), the right panel right of it
  EXPECT_EQ(memo.right() + 1 + 1, w.area->width());
  EXPECT_EQ(w.mapTo(&w, w.Panel3->geometry().topLeft()).x(),
            w.area->width() + w.Splitter1->handleWidth());
  // both end 8 pixels above the window's bottom edge, at the strip
  EXPECT_EQ(w.area->mapTo(&w, memo.bottomLeft()).y() + 1, w.height() - 8);
  EXPECT_EQ(w.Panel3->mapTo(&w, QPoint(0, w.Panel3->height())).y(), w.height() - 8);
  // sg fills Panel5 with 4 pixels to spare
  EXPECT_EQ(w.sg->geometry(), w.Panel5->rect().adjusted(4, 4, -4, -4));
  // resizing keeps the right panel's width and gives the rest to the middle
  const int panel = w.Panel3->width();
  const int memoWidth = memo.width();
  w.resize(w.width() + 100, w.height() + 50);
  // Lets pending resize and layout events run; without this the checks below could still read the
  // old geometry.
  QApplication::processEvents();
  EXPECT_EQ(w.Panel3->width(), panel);
  // The panel kept its width, so all 100 added pixels must turn up in Memo1.
  EXPECT_EQ(w.Memo1->width(), memoWidth + 100);
  EXPECT_EQ(w.area->mapTo(&w, w.Memo1->geometry().bottomLeft()).y() + 1, w.height() - 8);
}

// Texts that used to be cut: the sample of "Datum in ura" in its value box,
// the kind box, a device name in the port box, a date-time column of the
// grid; in a window as small as the sample vaga.ini's 900 x 600.
TEST_F(WindowTest, TextsAreShownWhole) {
  WriteIni(
      "[Povezava]\r\ncomname=/dev/ttyUSB0\r\n[Podatek]\r\ntip01=Datum in ura\r\n"
      "polje01=Cas\r\ntip02=P01Stevilo\r\npolje02=Teza\r\ntip03=P02Tekst\r\n"
      "polje03=Enota\r\ntip04=Ura\r\npolje04=Ura\r\ntip05=Datum\r\npolje05=Datum\r\n"
      "tip06=Poljubno\r\npolje06=Opomba\r\n"
      "[Forma]\r\nleft=0\r\ntop=0\r\nwidth=900\r\nheight=600\r\nstate=0\r\n");
  Tfedit& w = Open();
  w.PreparePreviewGrid();
  w.RefreshSampleValues();
  QApplication::processEvents();
  const auto fits = [](QWidget* box, const QString& text) {
    return box->width() >= box->fontMetrics().horizontalAdvance(text);
  };
  EXPECT_EQ(w.edata[1]->currentText(), "05.03.2024 14:07:09");
  EXPECT_TRUE(fits(w.edata[1]->lineEdit(), w.edata[1]->currentText()))
      << w.edata[1]->lineEdit()->width();
  for (int n = 1; n <= kFieldRows; ++n) {
    EXPECT_GE(w.cbdata[n]->width(), w.cbdata[n]->sizeHint().width()) << n;
  }
  EXPECT_TRUE(fits(w.cbdata[1], "Datum in ura"));
  EXPECT_TRUE(fits(w.cbcom->lineEdit(), "/dev/ttyUSB0")) << w.cbcom->lineEdit()->width();
  const int dateTime = w.sg->fontMetrics().horizontalAdvance("31.12.2026 22:31:36");
  EXPECT_GT(w.sg->columnWidth(0), dateTime);
  EXPECT_GT(w.sg->columnWidth(3), w.sg->fontMetrics().horizontalAdvance("22:31:36"));
  EXPECT_GT(w.sg->columnWidth(4), w.sg->fontMetrics().horizontalAdvance("31.12.2026"));
  // Read-only value boxes draw no arrow: they open no list.
  EXPECT_TRUE(w.edata[1]->SimpleStyle());
  EXPECT_FALSE(w.edata[6]->SimpleStyle());
}

// A message box with a short text ("Ni izbranega porta.") still has room for
// its caption (the window's, here with a port name) and the title
// bar's buttons.
TEST_F(WindowTest, MessageBoxKeepsRoomForItsCaption) {
  Tfedit& w = Open();
  w.messageBoxHook = nullptr;  // the real box, answered below
  w.setWindowTitle("Prekinjeno Kern (/dev/ttyUSB0)");
  int boxWidth = 0;
  int captionWidth = 0;
  QTimer answer;  // until the box is up
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxWidth = box->width();
      captionWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
      answer.stop();
      box->accept();
    }
  });
  answer.start();
  w.ShowMessage("", "Ni izbranega porta.", MessageIcon::None);
  ASSERT_GT(captionWidth, 0) << "no message box was shown";
  EXPECT_GE(boxWidth, captionWidth + 100);
}

TEST_F(WindowTest, LoadShowsEveryKeyOfTheFile) {
  WriteIni(kFullIni);
  Tfedit& w = Open();
  EXPECT_EQ(Text(w.etipvage), "Kern");
  EXPECT_EQ(Text(w.eip), "127.0.0.1");
  EXPECT_EQ(Text(w.eport), "4001");
  EXPECT_EQ(Text(w.eodgovor), "OK");
  EXPECT_EQ(Text(w.cbcom), "/dev/ttyUSB7");  // not among the machine's ports, still shown
  // Only the two ports the fixture reports are listed. The name from the file is shown as the
  // box's text without becoming an entry.
  ASSERT_EQ(w.cbcom->count(), 2);
  EXPECT_EQ(w.cbcom->itemText(0), "/dev/ttyS3");  // in the order the system lists them
  EXPECT_EQ(Text(w.cbbaudrate), "19200");
  EXPECT_EQ(Text(w.cbdatabits), "7");
  EXPECT_EQ(Text(w.cbflowcontrol), "Hardware");
  EXPECT_EQ(Text(w.cbparity), "Even");
  EXPECT_EQ(Text(w.cbstopbits), "2");
  EXPECT_EQ(Text(w.fne_excel), "/data/tehtanja.ods");
  EXPECT_EQ(w.ltip->text(), "LibreOffice/OpenOffice (*.ods)");
  EXPECT_TRUE(w.cbPisiLog->isChecked());
  EXPECT_EQ(Text(w.cbdata[1]), "Datum");
  EXPECT_EQ(Text(w.cbdata[3]), "P01Stevilo");
  EXPECT_EQ(Text(w.epolje[3]), "Teza");
  EXPECT_EQ(Text(w.edata[6]), "Tehtnica 1");
  // Field 6 has the type Poljubno in the file, and its data box takes typing. Fields 1 to 5 have
  // other types, so the loop below expects their data boxes to be read-only and plain.
  EXPECT_FALSE(w.edata[6]->ReadOnly());
  EXPECT_FALSE(w.edata[6]->SimpleStyle());
  for (int n = 1; n <= 5; ++n) {
    EXPECT_TRUE(w.edata[n]->ReadOnly()) << n;
    EXPECT_TRUE(w.edata[n]->SimpleStyle()) << n;
    EXPECT_EQ(w.edata[n]->palette().color(QPalette::Base), QColor(250, 250, 250)) << n;
  }
  // Fields 7 to 10 are checked in the loaded settings instead of in a box; the save must carry
  // them through unchanged.
  EXPECT_EQ(w.EditorSettings().fieldData[7], "sedmi");
  EXPECT_EQ(w.EditorSettings().fieldName[10], "Deset");
  // The settings hold the scale type in lower case, while the box above shows it as the file
  // spells it.
  EXPECT_EQ(w.EditorSettings().scaleType, "kern");
  EXPECT_EQ(w.pos(), QPoint(30, 40));
  EXPECT_EQ(w.size(), QSize(1150, 620));
  // The switch is off before the first load: only the lines after the read.
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"Tip vage: kern", "Berem ini - Konec "}));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(WindowTest, MissingFileShowsTheDefaults) {
  Tfedit& w = Open();
  EXPECT_EQ(Text(w.eport), "0");
  EXPECT_EQ(Text(w.cbbaudrate), "9600");
  EXPECT_EQ(Text(w.cbdatabits), "8");
  EXPECT_EQ(Text(w.cbflowcontrol), "None");
  EXPECT_EQ(Text(w.cbparity), "None");
  EXPECT_EQ(Text(w.cbstopbits), "1");
  EXPECT_EQ(Text(w.cbcom), "");
  EXPECT_TRUE(log_.Texts().empty());
  // Checked while the window is still open, because closing it saves and would create the file.
  EXPECT_FALSE(std::filesystem::exists(Ini()));
}

// A vaga.ini that cannot be read (here a folder of that name, which even
// root cannot read as a file) shows the defaults, as a missing one does, and
// says why; the closing save cannot write it either and leaves it alone.
TEST_F(WindowTest, UnreadableFileShowsTheDefaultsAndSaysWhy) {
  std::filesystem::create_directory(Ini());
  Tfedit& w = Open();
  EXPECT_EQ(Text(w.eport), "0");
  EXPECT_EQ(Text(w.cbbaudrate), "9600");
  EXPECT_EQ(Text(w.cbdatabits), "8");
  EXPECT_EQ(Text(w.cbflowcontrol), "None");
  EXPECT_EQ(Text(w.cbparity), "None");
  EXPECT_EQ(Text(w.cbstopbits), "1");
  EXPECT_EQ(Text(w.cbcom), "");
  for (int n = 1; n <= kFieldRows; ++n) {
    EXPECT_EQ(Text(w.cbdata[n]), "") << n;
  }
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].text.starts_with("Ne morem prebrati nastavitev.\n"))
      << messages_[0].text;
  EXPECT_NE(messages_[0].text.find("vaga.ini"), std::string::npos) << messages_[0].text;
  EXPECT_EQ(messages_[0].icon, MessageIcon::Error);
  Close();
  EXPECT_TRUE(std::filesystem::is_directory(Ini()));
}

// Kinds the service takes but the list does not offer ("poljubno" in lower
// case, P07Tekst) are shown as an extra entry of their row's box and written
// back unchanged; a row switched to a listed kind loses the extra entry at
// the next load.
TEST_F(WindowTest, KindTheListDoesNotOfferIsShownAndSavedBack) {
  WriteIni(
      "[Podatek]\r\ntip01=poljubno\r\npolje01=a\r\ndata01=x\r\ntip02=P07Tekst\r\n"
      "polje02=b\r\ntip03=Ura\r\npolje03=c\r\n");
  Tfedit& w = Open();
  const int offered = static_cast<int>(FieldKinds().size());
  EXPECT_EQ(Text(w.cbdata[1]), "poljubno");
  EXPECT_EQ(w.cbdata[1]->count(), offered + 1);
  EXPECT_EQ(Text(w.cbdata[2]), "P07Tekst");
  EXPECT_EQ(Text(w.cbdata[3]), "Ura");
  EXPECT_EQ(w.cbdata[3]->count(), offered);
  EXPECT_TRUE(w.edata[1]->ReadOnly());  // "poljubno" is not "Poljubno"
  w.cbdata[2]->setCurrentIndex(w.cbdata[2]->findText("Datum"));
  ASSERT_TRUE(w.SaveEditorSettings());
  const std::string saved = ReadIni();
  EXPECT_NE(saved.find("tip01=poljubno\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("tip02=Datum\r\n"), std::string::npos) << saved;
  w.LoadEditorSettings();
  EXPECT_EQ(w.cbdata[2]->count(), offered);
  EXPECT_EQ(w.cbdata[2]->findText("P07Tekst"), -1);
  EXPECT_EQ(Text(w.cbdata[1]), "poljubno");
  EXPECT_EQ(w.cbdata[1]->count(), offered + 1);
  Close();
  EXPECT_NE(ReadIni().find("tip01=poljubno\r\n"), std::string::npos) << ReadIni();
}

TEST_F(WindowTest, ChangesReachTheFileAtCloseAndComeBackAtTheNextStart) {
  WriteIni(kFullIni);
  Tfedit& w = Open();
  Type(w.eip, "192.168.5.5");
  // The blanks around ACK are cut before the value reaches the file. The blank typed after Space
  // in the parity box is handled differently: it is written as typed and is gone only after the
  // next load.
  Type(w.eodgovor, "  ACK  ");
  w.cbcom->setFocus();
  Type(w.cbcom, "/dev/ttyS1");
  Type(w.cbparity, "Space ");
  Type(w.epolje[4], "Enota");
  // The file had PisiLog=1, so this one click clears the box and 0 must be written.
  w.cbPisiLog->click();
  Close();  // press nothing, close

  const std::string file = ReadIni();
  EXPECT_NE(file.find("ip=192.168.5.5\r\n"), std::string::npos);
  EXPECT_NE(file.find("odgovor=ACK\r\n"), std::string::npos);
  EXPECT_NE(file.find("comname=/dev/ttyS1\r\n"), std::string::npos);
  EXPECT_NE(file.find("parity=Space \r\n"), std::string::npos);
  EXPECT_NE(file.find("polje04=Enota\r\n"), std::string::npos);
  EXPECT_NE(file.find("PisiLog=0\r\n"), std::string::npos);
  EXPECT_NE(file.find("data06=Tehtnica 1\r\n"), std::string::npos);
  // The starting file has no data01 key; the save adds it with an empty value.
  EXPECT_NE(file.find("data01=\r\n"), std::string::npos);
  // untouched: the comment, Cilj, SQL and fields 7 to 10, in their places
  EXPECT_TRUE(file.starts_with("; comment kept\r\n"));
  EXPECT_NE(file.find("[Cilj]\r\ntip=MySQL 5.6\r\n\r\n[Shranjevanje]"), std::string::npos);
  EXPECT_NE(file.find("[SQL]\r\nhost=db.local\r\nport=3306\r\nbaza=q\r\ntabela=t\r\nuser=u\r\n"
                      "pass=secret\r\nlimit=10\r\n"),
            std::string::npos);
  EXPECT_NE(file.find("tip07=Poljubno\r\npolje07=Sedem\r\ndata07=sedmi\r\ntip08=Ura\r\n"
                      "polje08=U8\r\ntip09=\r\npolje09=\r\ntip10=P10Tekst\r\npolje10=Deset\r\n"),
            std::string::npos);
  // keys keep their places: ip before port before comname in Povezava
  EXPECT_LT(file.find("ip=192"), file.find("comname="));

  Tfedit& again = Open();
  EXPECT_EQ(Text(again.eip), "192.168.5.5");
  EXPECT_EQ(Text(again.eodgovor), "ACK");
  EXPECT_EQ(Text(again.cbcom), "/dev/ttyS1");
  EXPECT_EQ(Text(again.cbparity), "Space");
  EXPECT_EQ(Text(again.epolje[4]), "Enota");
  EXPECT_FALSE(again.cbPisiLog->isChecked());
}

TEST_F(WindowTest, PlacementAndStateSurviveARestart) {
  Tfedit& w = Open();
  w.move(70, 80);
  w.resize(1100, 610);
  QApplication::processEvents();
  // Close writes the placement and the new window reads it back. The file read below is the one
  // this close wrote.
  Reopen();
  EXPECT_EQ(window_->pos(), QPoint(70, 80));
  EXPECT_EQ(window_->size(), QSize(1100, 610));
  EXPECT_NE(ReadIni().find("left=70\r\ntop=80\r\nheight=610\r\nwidth=1100\r\nstate=0\r\n"),
            std::string::npos);

  // Closing while maximised must store the state but keep the earlier normal size. If the
  // maximised size were written instead, the 610 by 1100 check below would fail.
  window_->showMaximized();
  QApplication::processEvents();
  Reopen();
  EXPECT_NE(ReadIni().find("state=2\r\n"), std::string::npos);
  EXPECT_TRUE(window_->windowState() & Qt::WindowMaximized);
  // made normal again, it returns to where it was before it was maximised
  EXPECT_NE(ReadIni().find("height=610\r\nwidth=1100\r\n"), std::string::npos);

  // This window came back maximised, and Qt keeps that flag when it is minimised. The file must
  // still say 1, not 2, and the state is tested with & because several flags can be set at once.
  window_->showMinimized();
  QApplication::processEvents();
  Reopen();
  EXPECT_NE(ReadIni().find("state=1\r\n"), std::string::npos);
  EXPECT_TRUE(window_->windowState() & Qt::WindowMinimized);
}

TEST_F(WindowTest, ThbScaleHidesMrezaAndWidensTheMessageView) {
  WriteIni("[Vaga]\r\ntip=tHb\r\n\r\n[Nastavitve]\r\nPisiLog=1\r\n");
  Tfedit& w = Open();
  EXPECT_FALSE(w.gMreza->isVisible());
  EXPECT_EQ(w.Memo1->x(), 5);
  EXPECT_GE(w.Memo1->y(), w.gCom->geometry().bottom());
  EXPECT_FALSE(w.Memo1->geometry().intersects(w.Label19->geometry()));
  EXPECT_FALSE(w.Memo1->geometry().intersects(w.Label20->geometry()));
  EXPECT_TRUE(w.Label19->isVisible());
  EXPECT_EQ(Text(w.etipvage), "tHb");
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"Tip vage: thb", "Berem ini - Konec "}));
  Close();
  EXPECT_NE(ReadIni().find("[Vaga]\r\ntip=tHb\r\n"), std::string::npos);  // as shown
}

TEST_F(WindowTest, HideSerialSettingsShowsThePictureAndSurvivesARestart) {
  Tfedit& w = Open();
  // Stops the test here if an entry is missing, since the next lines index both.
  ASSERT_EQ(w.PopupMenu1->actions().size(), 2);
  EXPECT_EQ(w.PopupMenu1->actions()[0]->text(), "Skrij nastavitve");
  EXPECT_EQ(w.PopupMenu1->actions()[1]->text(), "Avtomatsko poveži COM");
  w.miskrijcomnastavitve->trigger();
  EXPECT_TRUE(w.miskrijcomnastavitve->isChecked());
  EXPECT_TRUE(w.Image1->isVisible());
  EXPECT_EQ(w.StatusPictureIndex(), 0);
  EXPECT_EQ(w.Image1->pixmap().size(), QSize(128, 128));
  for (QWidget* box : {static_cast<QWidget*>(w.cbcom), static_cast<QWidget*>(w.cbstopbits)}) {
    EXPECT_FALSE(box->isVisible());
  }
  for (QLabel* label : w.serialLabels) {
    EXPECT_FALSE(label->isVisible());
  }
  // The button and the status text stay, so the port can still be opened and watched with its
  // settings hidden.
  EXPECT_TRUE(w.btPoveziCom->isVisible());
  EXPECT_TRUE(w.lstatus->isVisible());
  // the picture sits above the button inside the group
  EXPECT_LT(w.Image1->geometry().bottom(), w.btPoveziCom->geometry().top());
  EXPECT_TRUE(w.gCom->rect().contains(w.Image1->geometry()));

  Reopen();
  EXPECT_TRUE(window_->miskrijcomnastavitve->isChecked());
  EXPECT_TRUE(window_->Image1->isVisible());
  EXPECT_FALSE(window_->cbbaudrate->isVisible());

  window_->miskrijcomnastavitve->trigger();  // removing the tick brings them back
  EXPECT_FALSE(window_->Image1->isVisible());
  EXPECT_TRUE(window_->cbbaudrate->isVisible());
  // A second restart shows that a removed tick is saved too, not just a set one.
  Reopen();
  EXPECT_FALSE(window_->Image1->isVisible());
}

TEST_F(WindowTest, StatusPicturesAreThreeDistinctOnesAndAWrongIndexIsRefused) {
  Tfedit& w = Open();
  w.miskrijcomnastavitve->trigger();
  std::vector<QImage> seen;
  for (int i = 0; i < 3; ++i) {
    w.ShowStatusPicture(i);
    EXPECT_EQ(w.StatusPictureIndex(), i);
    seen.push_back(w.Image1->pixmap().toImage());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  // The nearest values outside the valid range 0 to 2. Each is refused with one message, and both
  // index and picture stay at 2, the last valid one.
  for (int wrong : {-1, 3}) {
    w.ShowStatusPicture(wrong);
    EXPECT_EQ(w.StatusPictureIndex(), 2);
    EXPECT_EQ(w.Image1->pixmap().toImage(), seen[2]);
  }
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].text, "Invalid image index.");
}

TEST_F(WindowTest, AutomaticSerialConnectAtStartAfterTheLoad) {
  quorin::test::PseudoTerminal scale;
  WriteIni("[Vaga]\r\ntip=Kern\r\n[Povezava]\r\ncomname=" + scale.SlavePath() + "\r\n");
  // The reference is not kept, because Reopen below destroys this window; window_ always leads to
  // the current one.
  Open();
  EXPECT_FALSE(window_->SerialConnection().Connected());
  window_->miavtomatskopovezicom->trigger();
  EXPECT_TRUE(window_->AutoConnectSerial());
  EXPECT_FALSE(window_->SerialConnection().Connected());  // takes effect at the next start
  // The close stores the tick. The new window must load the file before it connects, since both
  // the tick and the port name come from there.
  Reopen();
  EXPECT_TRUE(window_->miavtomatskopovezicom->isChecked());
  EXPECT_TRUE(window_->SerialConnection().Connected());
  EXPECT_EQ(window_->windowTitle().toStdString(), "Povezan Kern (" + scale.SlavePath() + ")");
  EXPECT_EQ(Text(window_->btPoveziCom), "Zapri");
}

TEST_F(WindowTest, InvalidPortAtCloseIsShownAndNothingIsWritten) {
  WriteIni(kFullIni);
  Tfedit& w = Open();
  Type(w.eip, "10.1.1.1");
  Type(w.eport, "");
  Close();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "\"\" ni veljavno celo število");
  EXPECT_EQ(messages_[0].icon, MessageIcon::Error);
  EXPECT_EQ(ReadIni(), kFullIni);
}

TEST_F(WindowTest, SaveThatCannotOpenTheFileIsShownAndTheWindowStillCloses) {
  // A folder named vaga.ini exists but cannot be opened as a file, for reading or for writing,
  // whatever rights the user running the tests has.
  std::filesystem::create_directory(Ini());
  Tfedit& w = Open();
  ASSERT_EQ(messages_.size(), 1u);  // the load could not read it either
  // Calls close directly, not the fixture's Close, which would also destroy the window before its
  // visibility can be checked.
  w.close();
  EXPECT_FALSE(w.isVisible());
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_TRUE(messages_[1].text.starts_with("Ne morem shranit nastavitev.\n\r"))
      << messages_[1].text;
  window_.reset();
  EXPECT_TRUE(std::filesystem::is_directory(Ini()));
}

TEST_F(WindowTest, LogSwitchTakesEffectOnlyAfterTheNextLoad) {
  WriteIni("[Nastavitve]\r\nPisiLog=0\r\n");
  Tfedit& w = Open();
  w.cbPisiLog->click();
  EXPECT_TRUE(w.SaveEditorSettings());
  EXPECT_TRUE(log_.Texts().empty());  // the save runs with the old switch
  // The save above put the new switch value in the file; this load makes it count. It comes on
  // only after the read, so no line for the start of the load appears.
  w.LoadEditorSettings();
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"Tip vage: ", "Berem ini - Konec "}));
  log_.Clear();
  EXPECT_TRUE(w.SaveEditorSettings());
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{"Shranjujem ini - Zacetek ", "Shranjujem ini - Konec "}));
}

// The program itself: --screenshot starts as usual, writes the PNG of the
// shown window and closes as the window closes, the closing save included.
TEST(QuorineditProgram, ScreenshotRendersTheWindowAndClosesWithTheSave) {
  quorin::test::TestFolder folder;
  quorin::test::WriteWholeFile(folder / "vaga.ini", "[Vaga]\r\ntip=Kern\r\n");
  const auto picture = folder / "shot.png";
  // The program looks for vaga.ini in its working folder, hence the cd. If the window never
  // closes, timeout ends it after 60 seconds and the status check fails.
  const quorin::test::CommandResult run =
      quorin::test::RunCommand("cd " + quorin::test::ShellQuote(folder.Path().string()) +
                               " && QT_QPA_PLATFORM=offscreen timeout 60 " + QUORINEDIT_EXE +
                               " --screenshot " + quorin::test::ShellQuote(picture.string()));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string png = quorin::test::ReadWholeFile(picture);
  // A PNG has 8 signature bytes, then a 4-byte length and the 4 letters IHDR, so width is at byte
  // 16 and height at byte 20, ending at byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Joins four bytes, highest first. Width 1185 is stored as 0, 0, 4, 161, and 4 * 256 + 161 =
  // 1185. Without the unsigned cast, 161 could turn negative where char is signed and spoil the
  // upper bits.
  auto be32 = [&png](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1185u);  // the designed size
  EXPECT_EQ(be32(20), 640u);
  const std::string ini = quorin::test::ReadWholeFile(folder / "vaga.ini");
  EXPECT_NE(ini.find("[Vaga]\r\ntip=Kern\r\n"), std::string::npos);
  // The starting file had no Forma section, so finding one proves that the closing save ran.
  EXPECT_NE(ini.find("[Forma]\r\n"), std::string::npos) << ini;  // saved on closing
}

}  // namespace
}  // namespace quorin::editor::test
