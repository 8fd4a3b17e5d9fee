// The geometry of the editor window's left and middle columns, as data.
//
// The window is a splitter (Splitter1, 10 pixels) between this area and
// the preview panel Panel3 on the right, above the 8-pixel strip Panel2.
// Here: the left column (gTipVage, gCom, gMreza, 208 pixels wide, and the
// thread labels at its bottom), the middle column anchored to the right
// side of gTipVage and to the splitter (gbpodatki, then GroupBox4), and
// Memo1 filling the rest down to the strip. For a THB scale gMreza is
// hidden and Memo1's left edge goes to the window's left edge, below the
// serial group, and its bottom edge above the thread labels so that it never
// covers them. Pure function, any thread.
#pragma once

namespace quorin::editor {

inline constexpr int kDesignWidth = 1185;
inline constexpr int kDesignHeight = 640;
inline constexpr int kLeftColumnWidth = 208;
inline constexpr int kSplitterWidth = 10;
inline constexpr int kPreviewPanelWidth = 564;  // Panel3 as designed
inline constexpr int kBottomStripHeight = 8;    // Panel2
inline constexpr int kStatusPictureSize = 128;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int Right() const { return x + width; }
  int Bottom() const { return y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct AreaInput {
  int width = 0;   // the area left of the splitter
  int height = 0;  // from the window's top to the bottom strip
  bool thb = false;
  // The left column's width: the designed 208 pixels, or what its groups
  // need when their texts do not fit in that (another font, a long device).
  int leftWidth = kLeftColumnWidth;
  int tipVageHeight = 0;  // the groups' own heights
  int comHeight = 0;
  int mrezaHeight = 0;
  int podatkiHeight = 0;
  int shranjevanjeHeight = 0;
  int threadLabelHeight = 0;
};

struct AreaLayout {
  Rect tipVage, com, mreza, podatki, shranjevanje, memo, nit01, nit02;
  bool mrezaVisible = true;
};

AreaLayout LayOutArea(const AreaInput& in);

}  // namespace quorin::editor
