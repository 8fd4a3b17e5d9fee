// The three status pictures of the serial group (128 × 128): 0 closed,
// 1 open, 2 lost. Drawn here in code for this program. GUI thread only.
#pragma once

#include <QPixmap>
#include <vector>

namespace quorin::editor {

std::vector<QPixmap> MakeStatusPictures();

}  // namespace quorin::editor
