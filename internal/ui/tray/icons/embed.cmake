# cmake -DOUT=<file.cpp> -DDIR=<icons folder> [-DNS=<backend>] -P embed.cmake: writes the images
# <DIR>/brennix-<N>.png as byte arrays, smallest first, for the backend folder NS (gtk, win32).
if(NOT NS)
  set(NS gtk)
endif()
set(sizes 16 24 32 48 64 128 256)
set(body "")
set(entries "")
foreach(size ${sizes})
  file(READ ${DIR}/brennix-${size}.png hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes ${hex})
  string(APPEND body "const unsigned char kIcon${size}[] = {${bytes}};\n")
  string(APPEND entries "    IconImage{${size}, std::string_view(reinterpret_cast<const char*>(kIcon${size}), sizeof(kIcon${size}))},\n")
endforeach()
list(LENGTH sizes count)
file(WRITE ${OUT}.tmp "// Generated from internal/ui/tray/icons by embed.cmake.
#include \"internal/ui/tray/${NS}/icons.h\"

namespace brennix::ui::tray::${NS} {
namespace {
${body}}  // namespace

const std::array<IconImage, ${count}> kIconImages = {
${entries}};

}  // namespace brennix::ui::tray::${NS}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
