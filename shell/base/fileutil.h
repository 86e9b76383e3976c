// File, folder and text helpers used at the shell's file-system and OS boundaries.
// Text is UTF-8 in std::string everywhere; UTF-16 appears only at Windows calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vxshell {

// Whole-file write by replacement: the content goes to "<path>.neu" first and is
// then renamed over the target, so readers see the old or the new file, never a
// part. Writers of one path are serialised inside the process. Only absolute
// paths are accepted (see isAbsolutePath); anything else is refused and logged.
bool writeFile(const std::string& path, std::string_view content);
// writeFile for a file that may hold secrets: readable and writable by the user
// only (mode 0600 on Linux; on Windows the files of the user's own folders
// already are).
bool writePrivateFile(const std::string& path, std::string_view content);

// Every byte of the file, unchanged; empty when it cannot be opened.
std::string readTextFile(const std::string& path);

// UTF-8 <-> wide conversions (UTF-16 on Windows, UTF-32 elsewhere). Malformed
// input is replaced with U+FFFD, never rejected.
std::string toUtf8(std::wstring_view text);
std::wstring toWide(std::string_view text);
// The first bytes of the UTF-8 text, at most maxBytes, cut before a character
// whose bytes would not all fit.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64Encode(const void* data, std::size_t length);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }

// "data:image/png;base64,..." of the whole file; empty for an empty path, a
// missing file or a file of fewer than 8 bytes.
std::string fileDataUrl(const std::string& path);

// The running program's path; empty when it cannot be read.
std::string currentExecutablePath();

// Per-user folders.
enum class KnownFolder { RoamingAppData, LocalAppData };
// The environment variable when set and not empty, else the platform's folder.
std::string knownFolderPath(const char* envVar, KnownFolder folder);
// The data folder ("<roaming app data>\varnix"; on Linux $XDG_CONFIG_HOME/varnix,
// default ~/.config/varnix). Empty when no base folder is known.
std::string appDataDir();
// The local application-data folder (Windows LOCALAPPDATA, Linux $XDG_DATA_HOME).
std::string localAppDataDir();
// The earlier product's data folder ("<roaming app data>\korvane"; on Linux
// $XDG_CONFIG_HOME/korvane). Empty on Linux when no base folder is known.
std::string legacyDataDir();
// The shell's private temporary folder, created on first use: %TEMP% on Windows,
// $XDG_RUNTIME_DIR/varnix (mode 0700) on Linux, or a 0700 folder of our own
// under /tmp when no runtime folder exists. Empty when none can be made.
std::string tempDir();
// tempDir() joined with a file name.
std::string tempPath(std::string_view name);

// Creates the folder that holds `path`, with all missing ancestors. Only the
// platform's separator counts. Failures are ignored.
void ensureParentDir(const std::string& path);

// 64 lower-case hex digits of the file's SHA-256, streamed in 64 KiB blocks;
// empty when the file cannot be read.
std::string fileSha256Hex(const std::string& path);

// Path rules of the platform.
// Windows: drive-absolute ("C:\..." or "C:/...", at least 4 characters; "C:foo"
// is drive-relative and refused); Linux: begins with "/".
bool isAbsolutePath(std::string_view path);
// The platform's separator ('\\' on Windows, '/' elsewhere), and every
// character that ends a folder name ("\\/" on Windows, "/" elsewhere).
extern const char kPathSeparator;
extern const char* const kPathSeparators;
// a + separator + b (no separator doubled when a already ends in one).
std::string joinPath(std::string_view a, std::string_view b);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
bool removeFile(const std::string& path);

// True for file extensions (without the dot, any case, "+xml" suffix allowed)
// that a browser shows as a document rather than an image: html, xhtml, xml and
// their kin.
bool isDocumentExtension(std::string_view ext);

// Lower-case hex of raw bytes.
std::string hexEncode(const void* data, std::size_t length);

}  // namespace vxshell
