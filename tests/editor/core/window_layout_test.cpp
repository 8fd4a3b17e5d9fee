// The window's geometry rules: anchors of the middle column and Memo1, and
// the THB layout.
#include "core/window_layout.h"

#include <gtest/gtest.h>

namespace quorin::editor {
namespace {

AreaInput Designed(bool thb) {
  AreaInput in;
  in.width = kDesignWidth - kSplitterWidth - kPreviewPanelWidth;
  in.height = kDesignHeight - kBottomStripHeight;
  in.thb = thb;
  in.tipVageHeight = 55;
  in.comHeight = 240;
  in.mrezaHeight = 140;
  in.podatkiHeight = 200;
  in.shranjevanjeHeight = 80;
  in.threadLabelHeight = 16;
  return in;
}

TEST(WindowLayout, ColumnsAndMemoFollowTheirAnchors) {
  for (int width : {611, 900}) {
    AreaInput in = Designed(false);
    in.width = width;
    const AreaLayout out = LayOutArea(in);
    SCOPED_TRACE(width);
    EXPECT_EQ(out.tipVage.width, kLeftColumnWidth);
    EXPECT_GT(out.com.y, out.tipVage.Bottom() - 1);
    EXPECT_GT(out.mreza.y, out.com.Bottom() - 1);
    EXPECT_TRUE(out.mrezaVisible);
    // the middle column: right of gTipVage, to the splitter
    EXPECT_GT(out.podatki.x, out.tipVage.Right() - 1);
    EXPECT_EQ(out.podatki.Right(), width - 1);
    EXPECT_EQ(out.shranjevanje.x, out.podatki.x);
    EXPECT_EQ(out.shranjevanje.Right(), out.podatki.Right());
    EXPECT_GT(out.shranjevanje.y, out.podatki.Bottom() - 1);
    // Memo1 fills the rest: from gbpodatki's left edge, 5 below GroupBox4,
    // 1 from the splitter, down to the bottom strip
    EXPECT_EQ(out.memo.x, out.podatki.x);
    EXPECT_EQ(out.memo.y, out.shranjevanje.Bottom() + 5);
    EXPECT_EQ(out.memo.Right(), width - 1);
    EXPECT_EQ(out.memo.Bottom(), in.height);
    // the thread labels one above the other at the bottom left
    EXPECT_EQ(out.nit01.Bottom(), out.nit02.y);
    EXPECT_LT(out.nit02.x, out.tipVage.Right());
    EXPECT_GT(out.nit02.Bottom(), in.height - 8);
  }
}

TEST(WindowLayout, ThbHidesMrezaAndWidensMemoToTheWindowsLeftEdge) {
  const AreaLayout plain = LayOutArea(Designed(false));
  const AreaLayout thb = LayOutArea(Designed(true));
  EXPECT_FALSE(thb.mrezaVisible);
  EXPECT_EQ(thb.memo.x, 5);
  EXPECT_EQ(thb.memo.Right(), plain.memo.Right());
  EXPECT_GT(thb.memo.width, plain.memo.width);
  EXPECT_GE(thb.memo.y, thb.com.Bottom());  // below the serial group, never over it
  // above the thread labels, never over them
  EXPECT_LE(thb.memo.Bottom(), thb.nit01.y);
  EXPECT_GT(thb.memo.height, 0);
}

TEST(WindowLayout, TooSmallAreaGivesNoNegativeSizes) {
  AreaInput in = Designed(true);
  in.width = 10;
  in.height = 10;
  const AreaLayout out = LayOutArea(in);
  EXPECT_GE(out.memo.width, 0);
  EXPECT_GE(out.memo.height, 0);
  EXPECT_GE(out.podatki.width, 0);
}

}  // namespace
}  // namespace quorin::editor
