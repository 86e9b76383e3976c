// The door popup's geometry: where the popup is made and where it stands while
// viewers wait. Its window and page are declared in streaming.h.
#pragma once

#include <cstddef>

#include "host/webview/webwindow.h"

namespace vxshell {

// A length in device-independent pixels at the DPI, rounded to the nearest pixel.
int doorScaled(int dip, int dpi);
// The hidden popup: 360 x 220 at the DPI, 16 pixels from the top and right
// edges of the work area.
ScreenRect doorCreationRect(const ScreenRect& workArea, int dpi);
// The shown popup for `pending` requests (1 or more): 360 wide and 183 (one
// request) or 205 (more) high at the DPI, centred in the work area, 16 pixels
// below its top.
ScreenRect doorPlacement(const ScreenRect& workArea, int dpi, std::size_t pending);

// The popup's window once createDoorWindow made it (null before). UI thread.
WebWindow* doorWindow();

}  // namespace vxshell
