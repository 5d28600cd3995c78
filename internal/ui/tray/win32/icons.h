// The icon's artwork, embedded in the program: one square PNG image per size, the images an .ico
// file of the program would hold.
#pragma once

#include <array>
#include <string_view>

namespace brennix::ui::tray::win32 {

struct IconImage {
  int size;  // pixels, square
  std::string_view png;
};

// 16, 24, 32, 48, 64, 128 and 256 pixels, smallest first.
extern const std::array<IconImage, 7> kIconImages;

}  // namespace brennix::ui::tray::win32
