// The page's media folder: the images that the library page keeps of its games
// (covers, heroes, icons) as files "<id>-<kind>-<tick>.<ext>", and the icon of a
// game's file for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/channels.h"

namespace vxshell {

// "store-media", "delete-media" and "get-file-icon".
std::span<const ChannelRecord> mediaChannels();

// <data folder>/media.
std::string mediaFolder();

// The tick part of a media file name: v in base 36 with the digits 0-9 and a-z.
std::string base36(std::uint64_t v);

// True for an id or kind that the page may name media files by: 1 to
// kMaxMediaIdBytes (ids) or kMaxMediaKindBytes (kinds) bytes, none of them a
// control character, no "\", "/", ":", "*" or "?", and no "..". Such a part
// keeps "<id>-<kind>-..." a plain file name inside the media folder.
inline constexpr std::size_t kMaxMediaIdBytes = 128;
inline constexpr std::size_t kMaxMediaKindBytes = 32;
bool isMediaNamePart(std::string_view part, std::size_t maxBytes);

// The file extension for the image type of a data URL (the text between
// "data:image/" and ";base64,", any case): png, jpg (jpeg), gif, webp, bmp,
// ico (x-icon, vnd.microsoft.icon), svg (svg+xml), avif. Nothing for any other
// type.
std::optional<std::string> mediaExtension(std::string_view subtype);

// The largest image that "store-media" takes (decoded bytes).
inline constexpr std::size_t kMaxMediaBytes = 16 * 1024 * 1024;

// An image of a data URL "data:image/<type>;base64,<text>", decoded: the
// extension of its type and its bytes. Nothing when the URL is no image data
// URL of a type above, the Base64 text holds anything but the alphabet, blanks
// and line breaks and its "=" fill (which may be missing), breaks off inside a
// byte, decodes to nothing, or to more than kMaxMediaBytes.
struct MediaImage {
  std::string extension;
  std::string bytes;
};
std::optional<MediaImage> decodeImageDataUrl(std::string_view dataUrl);

// Stores one image of the page in `folder` as "<id>-<kind>-<base36 tick>.<ext>"
// and answers the file's path; then removes the older files of the same id and
// kind ("<id>-<kind>.<...>" and "<id>-<kind>-<...>"; files of a kind that only
// begins alike stay). Nothing, and no file touched, when the id, kind or data
// URL is refused or the new file cannot be written.
std::optional<std::string> storeMediaFile(const std::string& folder, const std::string& id,
                                          const std::string& kind, std::string_view dataUrl, std::uint64_t tick);

// Removes every file "<id>-..." of `folder`; an id that isMediaNamePart refuses
// removes nothing.
void deleteMediaFiles(const std::string& folder, const std::string& id);

// The smallest image of a Steam app in Steam's library cache under steamFolder
// (files named by 40 hex digits and ".jpg"), as a JPEG data URL; "" when there
// is none.
std::string steamCacheIcon(const std::string& steamFolder, const std::string& appId);

}  // namespace vxshell
