// The icon that the desktop shows for a file, as a PNG data URL.
//   Windows: the shell's large icon of the file (SHGetFileInfo), saved as PNG
//            with GDI+.
//   Linux:   for a Windows program (.exe, a game run with Wine) the best icon of
//            its resources (peicon.h); else the icon of the file's content type
//            (GIO) from the GTK icon theme at 32 x 32, saved as PNG.
// Called on the UI thread only.
#pragma once

#include <string>

namespace vxshell {

// "data:image/png;base64,..." or "" when the file has no icon (a missing file
// has none).
std::string fileIconDataUrl(const std::string& path);

}  // namespace vxshell
