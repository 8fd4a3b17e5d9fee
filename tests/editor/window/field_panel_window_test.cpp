// The field panel and the output file box of the real window.
#include "window_fixture.h"

namespace quorin::editor::test {
namespace {

const std::string kPanelIni =
    "[Podatek]\r\ntip01=Datum\r\npolje01=\r\ntip02=P03Stevilo\r\npolje02=\r\n"
    "tip03=Poljubno\r\npolje03=Tehtnica\r\ndata03=T1\r\ntip04=P03Tekst\r\npolje04=Teza\r\n"
    "tip05=P01Stevilo\r\npolje05=\r\ntip06=Poljubno\r\npolje06=Opomba\r\ndata06=\r\n";

// Chooses the kind box's next item with the keyboard, as the operator does.
void ChooseNextKind(QComboBox* box) {
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Down);
}

TEST_F(WindowTest, KindBoxesOfferTheSeventeenKinds) {
  Tfedit& w = Open();
  for (int n = 1; n <= kFieldRows; ++n) {
    ASSERT_EQ(w.cbdata[n]->count(), 17);
    EXPECT_FALSE(w.cbdata[n]->isEditable());
    EXPECT_EQ(w.cbdata[n]->itemText(3), "Datum in ura");
    EXPECT_EQ(w.cbdata[n]->itemText(16), "Poljubno");
    EXPECT_EQ(w.cbdata[n]->property("tag").toInt(), n);
    // sizes are minimums: a kind box shows "Datum in ura" whole
    EXPECT_GE(w.cbdata[n]->width(), 100);
    EXPECT_GE(w.cbdata[n]->width(), w.cbdata[n]->fontMetrics().horizontalAdvance("Datum in ura"));
    EXPECT_GE(w.edata[n]->width(), 109);
    EXPECT_GE(w.epolje[n]->width(), 106);
    EXPECT_EQ(w.epolje[n]->palette().color(QPalette::Base), QColor(192, 220, 192));
  }
}

TEST_F(WindowTest, KindChangeFillsABlankNameOnly) {
  WriteIni(kPanelIni);
  Tfedit& w = Open();
  ChooseNextKind(w.cbdata[1]);  // Datum -> Ura, name blank
  EXPECT_EQ(Text(w.cbdata[1]), "Ura");
  EXPECT_EQ(Text(w.epolje[1]), "Ura");
  ChooseNextKind(w.cbdata[1]);  // the name is no longer blank
  EXPECT_EQ(Text(w.cbdata[1]), "Datum in ura");
  EXPECT_EQ(Text(w.epolje[1]), "Ura");
  ChooseNextKind(w.cbdata[4]);  // a row with a name keeps it
  EXPECT_EQ(Text(w.epolje[4]), "Teza");
  // "<brez>" into a blank name
  Type(w.epolje[2], "  ");
  w.cbdata[2]->setFocus();
  QTest::keyClick(w.cbdata[2], Qt::Key_Home);
  EXPECT_EQ(Text(w.cbdata[2]), "<brez>");
  EXPECT_EQ(Text(w.epolje[2]), "<brez>");
  // nothing else changes at once: the value box keeps its look
  EXPECT_TRUE(w.edata[2]->ReadOnly());
}

TEST_F(WindowTest, RefreshSampleValuesShowsEachKindsSample) {
  WriteIni(kPanelIni);
  Tfedit& w = Open();
  w.Decoder().DecodeMessage("[0012.5;kg]");  // fills P01 and P02
  w.RefreshSampleValues();
  EXPECT_EQ(Text(w.edata[1]), "05.03.2024");
  EXPECT_TRUE(w.edata[1]->lineEdit()->alignment() & Qt::AlignRight);
  EXPECT_EQ(Text(w.edata[2]), "-999");  // P03 empty
  EXPECT_EQ(Text(w.edata[4]), "");      // P03Tekst
  EXPECT_FALSE(w.edata[4]->lineEdit()->alignment() & Qt::AlignRight);
  EXPECT_EQ(Text(w.edata[5]), "0012,5");
  EXPECT_EQ(Text(w.edata[3]), "T1");  // Poljubno unchanged

  // a row switched from Poljubno to Datum shows the date after the next
  // message, and stays editable until the next load
  w.cbdata[3]->setCurrentText("Datum");
  clock_.Set({2024, 3, 6, 8, 0, 1, 0});
  w.RefreshSampleValues();
  EXPECT_EQ(Text(w.edata[3]), "06.03.2024");
  EXPECT_FALSE(w.edata[3]->ReadOnly());
  // and a row switched to Poljubno becomes editable with the default colour
  w.cbdata[1]->setCurrentText("Poljubno");
  w.RefreshSampleValues();
  EXPECT_FALSE(w.edata[1]->ReadOnly());
  EXPECT_EQ(w.edata[1]->palette().color(QPalette::Base),
            QApplication::palette(w.edata[1]).color(QPalette::Base));
  EXPECT_TRUE(w.edata[1]->SimpleStyle());  // its style is unchanged
  w.LoadEditorSettings();
  EXPECT_TRUE(w.edata[1]->ReadOnly());
}

TEST_F(WindowTest, CustomTextFollowsTheBoxOnlyForRowsLoadedAsPoljubno) {
  WriteIni(kPanelIni);
  Tfedit& w = Open();
  Type(w.edata[3], "Tehtnica 2");
  EXPECT_EQ(w.EditorSettings().fieldData[3], "Tehtnica 2");
  // row 1 is not Poljubno: made editable by a refresh, its text stays its own
  w.cbdata[1]->setCurrentText("Poljubno");
  w.RefreshSampleValues();
  Type(w.edata[1], "zz");
  QTest::keyClick(w.edata[1], Qt::Key_Return);
  EXPECT_EQ(w.EditorSettings().fieldData[1], "");
  EXPECT_TRUE(w.ValueLists().Row(1).empty());
  // ... but the save stores it, since the kind box now shows Poljubno
  Close();
  EXPECT_NE(ReadIni().find("data01=zz\r\n"), std::string::npos);
  EXPECT_NE(ReadIni().find("data03=Tehtnica 2\r\n"), std::string::npos);
}

TEST_F(WindowTest, EnterAddsANewTextToTheListAndRewritesPoljubnoTxt) {
  WriteIni(kPanelIni);
  Tfedit& w = Open();
  const auto list = folder_ / "poljubno.txt";
  Type(w.edata[3], "Vaga B");
  QTest::keyClick(w.edata[3], Qt::Key_Return);
  Type(w.edata[3], "Vaga A ");
  QTest::keyClick(w.edata[3], Qt::Key_Return);
  Type(w.edata[3], "Vaga B");
  QTest::keyClick(w.edata[3], Qt::Key_Return);  // already there: nothing
  Type(w.edata[3], "   ");
  QTest::keyClick(w.edata[3], Qt::Key_Return);  // blanks only: nothing
  EXPECT_EQ(quorin::test::ReadWholeFile(list),
            "[edata1]\r\n[edata2]\r\n[edata3]\r\nVaga A \r\nVaga B\r\n[edata4]\r\n[edata5]\r\n"
            "[edata6]\r\n");
  ASSERT_EQ(w.edata[3]->count(), 2);
  EXPECT_EQ(w.edata[3]->itemText(0), "Vaga A ");
  // leaving the box finishes the edit as Enter does
  Type(w.edata[6], "Opomba X");
  w.epolje[1]->setFocus();
  EXPECT_EQ(w.ValueLists().Row(6), CustomValueLists::List{"Opomba X"});
  // a row not loaded as Poljubno never adds to its list
  Type(w.epolje[1], "x");
  EXPECT_TRUE(w.ValueLists().Row(1).empty());
}

TEST_F(WindowTest, EnteringAPoljubnoBoxReloadsEveryListAndRecreatesAMissingFile) {
  WriteIni(kPanelIni);
  quorin::test::WriteWholeFile(folder_ / "poljubno.txt",
                               "stray\r\n[edata3]\r\nb\r\na\r\n[edata7]\r\nseven\r\n"
                               "[edata6]\r\nop\r\n[edata3]\r\nc\r\n");
  Tfedit& w = Open();
  w.epolje[1]->setFocus();
  w.edata[3]->setFocus();  // entering row 3 reloads all six lists
  ASSERT_EQ(w.edata[3]->count(), 1);
  EXPECT_EQ(w.edata[3]->itemText(0), "c");  // the second group for row 3 replaced the first
  ASSERT_EQ(w.edata[6]->count(), 1);
  EXPECT_EQ(w.edata[6]->itemText(0), "op");
  EXPECT_EQ(Text(w.edata[3]), "T1");  // the box keeps its text

  // leaving row 3 finished its edit: its text joined the list
  std::filesystem::remove(folder_ / "poljubno.txt");
  w.epolje[1]->setFocus();
  w.edata[6]->setFocus();
  EXPECT_EQ(quorin::test::ReadWholeFile(folder_ / "poljubno.txt"),
            "[edata1]\r\n[edata2]\r\n[edata3]\r\nc\r\nT1\r\n[edata4]\r\n[edata5]\r\n"
            "[edata6]\r\nop\r\n");
  // entering a row that is not Poljubno reads nothing
  std::filesystem::remove(folder_ / "poljubno.txt");
  w.edata[1]->setFocus();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "poljubno.txt"));
}

TEST_F(WindowTest, UnwritableListFileIsShownAndTheWindowGoesOn) {
  WriteIni(kPanelIni);
  Tfedit& w = Open();
  std::filesystem::create_directory(folder_ / "poljubno.txt");
  Type(w.edata[3], "nov");
  QTest::keyClick(w.edata[3], Qt::Key_Return);
  // Entering the box reads the list (a folder cannot be read), Enter writes
  // it (a folder cannot be replaced): each failure is shown.
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].icon, MessageIcon::Error);
  EXPECT_NE(messages_[0].text.find("poljubno.txt"), std::string::npos) << messages_[0].text;
  EXPECT_EQ(messages_[1].icon, MessageIcon::Error);
  EXPECT_NE(messages_[1].text.find("poljubno.txt"), std::string::npos) << messages_[1].text;
  EXPECT_EQ(w.ValueLists().Row(3), CustomValueLists::List{"nov"});  // kept in memory
}

TEST_F(WindowTest, OutputFileNameChoosesTheFormatLabel) {
  Tfedit& w = Open();
  const std::pair<const char*, const char*> cases[] = {
      {"/d/t.xlsx", "Excel XML (*.xlsx)"},
      {"/d/t.xls", "Excel 97-2003 (*.xls)"},
      {"/d/t.ods", "LibreOffice/OpenOffice (*.ods)"},
      {"/d/t.csv", "Comma-delimited files (*.csv)"},
      {"/d/t.XLSX", "Comma-delimited files (*.csv)"},
      {"/d/t", "Comma-delimited files (*.csv)"},
  };
  for (const auto& [name, label] : cases) {
    Type(w.fne_excel, name);
    EXPECT_EQ(w.ltip->text(), label) << name;
    EXPECT_EQ(w.EditorSettings().workbookPath, name);
  }
  EXPECT_EQ(w.OutputFormat(), WorkbookFileFormat::DelimitedText);
}

TEST_F(WindowTest, SaveDialogOffersTheFourFiltersAndFillsTheBox) {
  Tfedit& w = Open();
  std::vector<FileFilter> offered;
  w.fileDialogHook = [&](const std::string&, const std::vector<FileFilter>& filters) {
    offered = filters;
    return std::optional<std::string>("/srv/vaga/tehtanja.xls");
  };
  QTest::mouseClick(w.fne_excelButton, Qt::LeftButton);
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered[0].label, "Excel XML (*.xlsx)");
  EXPECT_EQ(offered[1].label, "Excel 97-2003 (*.xls)");
  EXPECT_EQ(offered[2].label, "LibreOffice/OpenOffice (*.ods)");
  EXPECT_EQ(offered[3].label, "Comma-delimited files (*.csv)");
  EXPECT_EQ(Text(w.fne_excel), "/srv/vaga/tehtanja.xls");
  EXPECT_EQ(w.ltip->text(), "Excel 97-2003 (*.xls)");
  w.fileDialogHook = [](const std::string&, const std::vector<FileFilter>&) {
    return std::optional<std::string>();
  };
  QTest::mouseClick(w.fne_excelButton, Qt::LeftButton);  // cancelled: unchanged
  EXPECT_EQ(Text(w.fne_excel), "/srv/vaga/tehtanja.xls");
}

}  // namespace
}  // namespace quorin::editor::test
