/*
 * Turns a path into a PNG data URL in up to two attempts. A name ending in .exe is first searched
 * for an icon of its own; when that yields nothing, and for other names, GIO names an icon for the
 * file and the GTK theme renders it. A failed lookup becomes an empty string, which the caller
 * receives as "no icon".
 */
#include "games/media/fileicon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/fileutil.h"
#include "games/media/peicon.h"

namespace vxshell {

namespace {

constexpr int kIconSize = 32;

template <class T>
struct GObjectFree {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectFree<T>>;

bool endsWithExe(const std::string& path) {
  // For a shorter path size() - 4 would wrap around and substr would throw.
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".exe";
}

// The desktop's icon theme; without a display (a mode without windows) a
// theme object of our own, which reads the same theme folders.
GtkIconTheme* iconTheme() {
  if (gdk_screen_get_default()) return gtk_icon_theme_get_default();
  static GtkIconTheme* own = gtk_icon_theme_new();
  return own;
}

std::string contentTypeIconPng(const std::string& path) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  // A missing file fails this query, which is how it ends up without an icon.
  GRef<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE,
                                         nullptr, nullptr));
  if (!info) return {};
  GIcon* icon = g_file_info_get_icon(info.get());  // owned by info
  if (!icon) return {};
  // The forced size makes GTK scale what the theme has, so a theme without a 32-pixel image still
  // gives one.
  GRef<GtkIconInfo> found(
      gtk_icon_theme_lookup_by_gicon(iconTheme(), icon, kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!found) return {};
  GRef<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(found.get(), nullptr));
  if (!pixbuf) return {};
  gchar* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", nullptr, nullptr)) return {};
  // The length is passed along because PNG data contains zero bytes.
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

}  // namespace

std::string fileIconDataUrl(const std::string& path) {
  if (path.empty()) return {};
  if (endsWithExe(path)) {
    if (auto ico = exeIconFile(path)) {
      if (auto best = bestIconPng(*ico)) return "data:image/png;base64," + base64Encode(best->png);
    }
  }
  const std::string png = contentTypeIconPng(path);
  if (png.empty()) return {};
  return "data:image/png;base64," + base64Encode(png);
}

}  // namespace vxshell
