/*
 * Places the left column from the top down, hangs the middle column off its right side and gives
 * the memo what remains. Later rectangles build on earlier ones, so the order of the statements
 * matters. Group heights pass through unchanged; only the middle width and the memo's size are
 * held at zero or more.
 */
#include "core/window_layout.h"

#include <algorithm>

namespace quorin::editor {
namespace {
constexpr int kEdge = 4;     // space from the window's edges
constexpr int kSpacing = 4;  // between groups of one column
// Memo1's margins: left, top (below GroupBox4), right (to the splitter).
constexpr int kMemoLeft = 5;
constexpr int kMemoTop = 5;
constexpr int kMemoRight = 1;
}  // namespace

AreaLayout LayOutArea(const AreaInput& in) {
  AreaLayout out;
  out.tipVage = {kEdge, kEdge, kLeftColumnWidth, in.tipVageHeight};
  out.com = {kEdge, out.tipVage.Bottom() + kSpacing, kLeftColumnWidth, in.comHeight};
  out.mrezaVisible = !in.thb;
  out.mreza = {kEdge, out.com.Bottom() + kSpacing, kLeftColumnWidth, in.mrezaHeight};
  // Placed from the bottom edge up: nit01 sits directly on nit02.
  out.nit02 = {kEdge + 2, in.height - kEdge - in.threadLabelHeight, kLeftColumnWidth - 2,
               in.threadLabelHeight};
  out.nit01 = {out.nit02.x, out.nit02.y - in.threadLabelHeight, out.nit02.width,
               in.threadLabelHeight};

  const int middle = out.tipVage.Right() + kSpacing;
  const int middleWidth = std::max(0, in.width - middle - kMemoRight);
  out.podatki = {middle, kEdge, middleWidth, in.podatkiHeight};
  out.shranjevanje = {middle, out.podatki.Bottom() + kSpacing, middleWidth, in.shranjevanjeHeight};

  int memoTop = out.shranjevanje.Bottom() + kMemoTop;
  int memoLeft = middle;
  if (in.thb) {
    memoLeft = kMemoLeft;
    // The memo now runs under both columns, so it starts below whichever reaches lower.
    memoTop = std::max(memoTop, out.com.Bottom() + kMemoTop);
  }
  const int memoRight = in.width - kMemoRight;
  out.memo = {memoLeft, memoTop, std::max(0, memoRight - memoLeft),
              std::max(0, in.height - memoTop)};
  return out;
}

}  // namespace quorin::editor
