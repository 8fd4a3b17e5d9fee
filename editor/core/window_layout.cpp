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
  const int left = std::max(kLeftColumnWidth, in.leftWidth);
  out.tipVage = {kEdge, kEdge, left, in.tipVageHeight};
  out.com = {kEdge, out.tipVage.Bottom() + kSpacing, left, in.comHeight};
  out.mrezaVisible = !in.thb;
  out.mreza = {kEdge, out.com.Bottom() + kSpacing, left, in.mrezaHeight};
  out.nit02 = {kEdge + 2, in.height - kEdge - in.threadLabelHeight, left - 2, in.threadLabelHeight};
  out.nit01 = {out.nit02.x, out.nit02.y - in.threadLabelHeight, out.nit02.width,
               in.threadLabelHeight};

  const int middle = out.tipVage.Right() + kSpacing;
  const int middleWidth = std::max(0, in.width - middle - kMemoRight);
  out.podatki = {middle, kEdge, middleWidth, in.podatkiHeight};
  out.shranjevanje = {middle, out.podatki.Bottom() + kSpacing, middleWidth, in.shranjevanjeHeight};

  int memoTop = out.shranjevanje.Bottom() + kMemoTop;
  int memoLeft = middle;
  int memoBottom = in.height;
  if (in.thb) {
    // Across the left column too, between the serial group and the thread
    // labels, which stay in sight.
    memoLeft = kMemoLeft;
    memoTop = std::max(memoTop, out.com.Bottom() + kMemoTop);
    memoBottom = out.nit01.y - kSpacing;
  }
  const int memoRight = in.width - kMemoRight;
  out.memo = {memoLeft, memoTop, std::max(0, memoRight - memoLeft),
              std::max(0, memoBottom - memoTop)};
  return out;
}

}  // namespace quorin::editor
