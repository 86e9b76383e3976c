// Raw input: a message-only window of the reader's thread registers for the
// joystick, game pad and multi-axis collections (also in the background) and
// decodes each report with the system's HID parser.
#include "games/input/reader.h"

#include <windows.h>
// The headers declare the HID library's C functions without C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cstdio>
#include <cwctype>
#include <map>

#include "base/fileutil.h"

namespace vxshell {

using nlohmann::json;

namespace {

constexpr UINT kBridgeQuit = WM_APP + 40;
constexpr UINT_PTR kResendTimer = 1;
// Set by the reader thread and read by wakeReader on another one; null while no reader window
// exists.
std::atomic<HWND> bridgeWindow{nullptr};

// The ids after "VID_" and "PID_" of a device path.
void parseVidPid(const std::wstring& path, std::string& vid, std::string& pid) {
  std::wstring up = path;
  for (wchar_t& c : up) c = static_cast<wchar_t>(std::towupper(c));
  // Takes the four characters after the mark: VID_12AB gives 12AB. Without the mark, or with fewer
  // than four characters behind it, the output stays as it was, which listDevices uses to fall
  // back to the device info.
  auto take = [&](const wchar_t* mark, std::string& out) {
    const auto at = up.find(mark);
    if (at == std::wstring::npos || up.size() - at - 4 < 4) return;
    out = toUtf8(up.substr(at + 4, 4));
  };
  take(L"VID_", vid);
  take(L"PID_", pid);
}

std::wstring deviceName(HANDLE h) {
  UINT size = 0;
  // The first call only asks for the length in characters and returns 0 on success; the second one
  // fills the buffer.
  if (GetRawInputDeviceInfoW(h, RIDI_DEVICENAME, nullptr, &size) != 0 || size == 0) return {};
  std::wstring name(size, L'\0');
  if (GetRawInputDeviceInfoW(h, RIDI_DEVICENAME, name.data(), &size) == static_cast<UINT>(-1)) return {};
  // Cuts the string at the terminating zero, which would otherwise become part of the device path
  // and so of every input key.
  name.resize(wcsnlen(name.c_str(), name.size()));
  return name;
}

// Answers the reader's questions through the system's HID parser. It owns the preparsed data, and
// the pointer from pp leads into that buffer, so it is valid only as long as the decoder lives.
// The casts remove const because the parser's functions take plain pointers.
class HidpDecoder final : public HidReportDecoder {
 public:
  explicit HidpDecoder(std::vector<std::uint8_t> preparsed) : data_(std::move(preparsed)) {}
  PHIDP_PREPARSED_DATA pp() const { return reinterpret_cast<PHIDP_PREPARSED_DATA>(const_cast<std::uint8_t*>(data_.data())); }
  bool value(const HidValueCap& cap, std::uint16_t usage, std::span<const std::uint8_t> report,
             std::uint32_t& raw) const override {
    // The parser refuses a usage that the report's id does not carry; the false then makes
    // handleHidReport keep the last value. The value comes back unsigned, so -32768 in a 16-bit
    // field arrives as 32768 and normalizeHidValue restores the sign.
    ULONG v = 0;
    if (HidP_GetUsageValue(HidP_Input, cap.usagePage, 0, usage, &v, pp(),
                           reinterpret_cast<PCHAR>(const_cast<std::uint8_t*>(report.data())),
                           static_cast<ULONG>(report.size())) != HIDP_STATUS_SUCCESS)
      return false;
    raw = v;
    return true;
  }
  void held(std::uint16_t page, std::span<const std::uint8_t> report, std::vector<std::uint16_t>& out) const override {
    // n goes in as the room in the list and comes back as the number of held usages, so only the
    // first n entries count afterwards.
    ULONG n = HidP_MaxUsageListLength(HidP_Input, page, pp());
    if (n == 0) return;
    usages_.resize(n);
    if (HidP_GetUsages(HidP_Input, page, 0, usages_.data(), &n, pp(),
                       reinterpret_cast<PCHAR>(const_cast<std::uint8_t*>(report.data())),
                       static_cast<ULONG>(report.size())) != HIDP_STATUS_SUCCESS)
      return;
    for (ULONG i = 0; i < n; ++i) out.push_back(usages_[i]);
  }

 private:
  std::vector<std::uint8_t> data_;
  mutable std::vector<USAGE> usages_;  // reused between reports (reader thread only)
};

// Used on the reader thread only, through the window procedure, so it has no lock. References into
// a std::map stay valid when other devices are added.
std::map<HANDLE, HidDevice>& deviceCache() {
  static std::map<HANDLE, HidDevice> cache;
  return cache;
}

HidDevice& hidCaps(HANDLE h) {
  // Describes a device at its first report and answers from the cache after that. A device that
  // cannot be described is cached too, marked unusable, so the queries are not repeated for each
  // of its reports.
  auto& cache = deviceCache();
  if (auto it = cache.find(h); it != cache.end()) return it->second;
  HidDevice& d = cache[h];
  UINT size = 0;
  std::vector<std::uint8_t> pre;
  if (GetRawInputDeviceInfoW(h, RIDI_PREPARSEDDATA, nullptr, &size) != 0 || size == 0) {
    d.unusable = true;
  } else {
    pre.resize(size);
    if (GetRawInputDeviceInfoW(h, RIDI_PREPARSEDDATA, pre.data(), &size) == static_cast<UINT>(-1)) d.unusable = true;
  }
  if (!d.unusable) {
    auto decoder = std::make_shared<HidpDecoder>(std::move(pre));
    HIDP_CAPS caps{};
    if (HidP_GetCaps(decoder->pp(), &caps) != HIDP_STATUS_SUCCESS) {
      d.unusable = true;
    } else {
      // Sized from the capabilities; nv and nb go in as room and come back as the numbers filled.
      // The check for zero skips the call for a kind the device does not have, so a pad with no
      // values or no buttons is not marked unusable for that.
      std::vector<HIDP_VALUE_CAPS> values(caps.NumberInputValueCaps);
      std::vector<HIDP_BUTTON_CAPS> buttons(caps.NumberInputButtonCaps);
      USHORT nv = caps.NumberInputValueCaps, nb = caps.NumberInputButtonCaps;
      if ((nv && HidP_GetValueCaps(HidP_Input, values.data(), &nv, decoder->pp()) != HIDP_STATUS_SUCCESS) ||
          (nb && HidP_GetButtonCaps(HidP_Input, buttons.data(), &nb, decoder->pp()) != HIDP_STATUS_SUCCESS)) {
        d.unusable = true;
      } else {
        for (USHORT i = 0; i < nv; ++i) {
          const HIDP_VALUE_CAPS& v = values[i];
          HidValueCap c;
          c.reportId = v.ReportID;
          c.usagePage = v.UsagePage;
          c.isRange = v.IsRange;
          // Range and NotRange share their memory, so IsRange decides which one may be read; a
          // single usage gets equal ends.
          c.usageMin = v.IsRange ? v.Range.UsageMin : v.NotRange.Usage;
          c.usageMax = v.IsRange ? v.Range.UsageMax : v.NotRange.Usage;
          c.logicalMin = v.LogicalMin;
          c.logicalMax = v.LogicalMax;
          d.caps.values.push_back(c);
          // One id other than 0 is enough to mark the whole device, and handleHidReport then takes
          // a report's first byte as its id.
          d.caps.usesReportIds = d.caps.usesReportIds || v.ReportID != 0;
        }
        for (USHORT i = 0; i < nb; ++i) {
          const HIDP_BUTTON_CAPS& b = buttons[i];
          HidButtonCap c;
          c.reportId = b.ReportID;
          c.usagePage = b.UsagePage;
          c.isRange = b.IsRange;
          c.usageMin = b.IsRange ? b.Range.UsageMin : b.NotRange.Usage;
          c.usageMax = b.IsRange ? b.Range.UsageMax : b.NotRange.Usage;
          d.caps.buttons.push_back(c);
          d.caps.usesReportIds = d.caps.usesReportIds || b.ReportID != 0;
        }
        // Moved only here, after the last use of its preparsed data for the capabilities; a device
        // with an error above is left without a decoder.
        d.decoder = std::move(decoder);
      }
    }
  }
  const std::wstring name = deviceName(h);
  d.path = toUtf8(name);
  parseVidPid(name, d.vid, d.pid);
  return d;
}

void onRawInput(HRAWINPUT handle) {
  // Kept between reports to avoid an allocation for each; it is touched on the reader thread only.
  static std::vector<std::uint8_t> buffer;
  UINT size = 0;
  if (GetRawInputData(handle, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)) != 0 || size == 0) return;
  buffer.resize(size);
  if (GetRawInputData(handle, RID_INPUT, buffer.data(), &size, sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1)) return;
  const auto* in = reinterpret_cast<const RAWINPUT*>(buffer.data());
  if (in->header.dwType != RIM_TYPEHID) return;
  HidDevice& d = hidCaps(in->header.hDevice);
  const std::size_t length = in->data.hid.dwSizeHid;
  // Finds where the report begins inside the buffer, after the headers: 32 bytes in on 64-bit
  // Windows. A 64-byte report thus needs a buffer of at least 96 bytes, or it is dropped.
  const std::size_t offset = reinterpret_cast<const std::uint8_t*>(in->data.hid.bRawData) - buffer.data();
  if (offset + length > buffer.size()) return;
  handleHidReport(d, std::span<const std::uint8_t>(buffer.data() + offset, length));
}

LRESULT CALLBACK bridgeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INPUT:
      onRawInput(reinterpret_cast<HRAWINPUT>(lp));
      return 0;
    case WM_INPUT_DEVICE_CHANGE:
      // The device is already gone, so its ids and path come from the cache. The entry is erased
      // last, and a handle given out again later is then described afresh. An arrival needs no
      // work, as hidCaps fills the cache at the first report.
      if (wp == GIDC_REMOVAL) {
        auto& cache = deviceCache();
        if (auto it = cache.find(reinterpret_cast<HANDLE>(lp)); it != cache.end()) {
          handleHidRemoval(it->second);
          cache.erase(it);
        }
      }
      return 0;
    case WM_TIMER:
      if (wp == kResendTimer) inputReaderTick();
      return 0;
    case kBridgeQuit:
      // Only the thread that created a window may destroy it, which is why wakeReader posts a
      // message. Destroying it sends WM_DESTROY, that posts the quit message, and GetMessageW then
      // returns 0 and ends the loop.
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Registers or removes the joystick (4), game pad (5) and multi-axis (8) usages of page 1. With
// RIDEV_REMOVE the target window must be null.
void registerUsages(HWND target, DWORD flags) {
  RAWINPUTDEVICE devices[3] = {};
  const USHORT usages[3] = {4, 5, 8};
  for (int i = 0; i < 3; ++i) {
    devices[i].usUsagePage = 1;
    devices[i].usUsage = usages[i];
    devices[i].dwFlags = flags;
    devices[i].hwndTarget = target;
  }
  RegisterRawInputDevices(devices, 3, sizeof(RAWINPUTDEVICE));
}

std::string productString(const std::wstring& path) {
  // Asks for no read or write access, which is enough to query the name and does not depend on the
  // right to read the device.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[256] = {};
  std::string out;
  if (HidD_GetProductString(h, buf, sizeof buf)) out = toUtf8(std::wstring(buf, wcsnlen(buf, 255)));
  CloseHandle(h);
  return out;
}

}  // namespace

namespace reader_os {

void runReader(const std::atomic<bool>& running) {
  // A window class lasts for the whole process, so a restarted reader must not register it again.
  // A plain static is enough because startInputThread lets only one reader run at a time.
  static bool classRegistered = false;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!classRegistered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = bridgeWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"VarnixInputBridge";
    classRegistered = RegisterClassW(&wc) != 0;
  }
  HWND hwnd = CreateWindowExW(0, L"VarnixInputBridge", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  // Returning here ends the thread body, which clears the running flag, so a later start can try
  // again.
  if (!hwnd) return;
  // Stored before the loop first tests running, while stopInputThread clears running before it
  // looks for the window. A stop during start-up is therefore seen either by the test or as a
  // posted message.
  bridgeWindow.store(hwnd);
  // RIDEV_INPUTSINK delivers input while another window has the focus and needs the target window;
  // RIDEV_DEVNOTIFY brings the device change messages.
  registerUsages(hwnd, RIDEV_INPUTSINK | RIDEV_DEVNOTIFY);
  SetTimer(hwnd, kResendTimer, 100, nullptr);
  MSG msg;
  while (running.load() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window still exists when the loop ended because running was cleared; after the quit
  // message it has already been destroyed.
  if (IsWindow(hwnd)) {
    KillTimer(hwnd, kResendTimer);
    DestroyWindow(hwnd);
  }
  registerUsages(nullptr, RIDEV_REMOVE);
  bridgeWindow.store(nullptr);
}

void wakeReader() {
  if (HWND h = bridgeWindow.load()) PostMessageW(h, kBridgeQuit, 0, 0);
}

json listDevices() {
  json list = json::array();
  UINT count = 0;
  // The first call only counts. If the list grows before the second call, that one fails and the
  // answer is an empty list; if it shrinks, got is the smaller number and bounds the loop.
  if (GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)) != 0 || count == 0) return list;
  std::vector<RAWINPUTDEVICELIST> devices(count);
  const UINT got = GetRawInputDeviceList(devices.data(), &count, sizeof(RAWINPUTDEVICELIST));
  if (got == static_cast<UINT>(-1)) return list;
  for (UINT i = 0; i < got; ++i) {
    if (devices[i].dwType != RIM_TYPEHID) continue;
    RID_DEVICE_INFO info{};
    // The system requires the structure's size to be filled in before the query.
    info.cbSize = sizeof info;
    UINT size = sizeof info;
    if (GetRawInputDeviceInfoW(devices[i].hDevice, RIDI_DEVICEINFO, &info, &size) == static_cast<UINT>(-1)) continue;
    const USHORT usage = info.hid.usUsage;
    if (info.hid.usUsagePage != 1 || (usage != 4 && usage != 5 && usage != 8)) continue;
    const std::wstring path = deviceName(devices[i].hDevice);
    if (path.empty()) continue;
    std::string vid, pid;
    parseVidPid(path, vid, pid);
    char buf[8];
    // A device path without the id marks leaves these empty, so the numbers from the device info
    // fill in, written as four upper-case digits to match the form taken from paths.
    if (vid.empty()) {
      std::snprintf(buf, sizeof buf, "%04lX", static_cast<unsigned long>(info.hid.dwVendorId & 0xFFFF));
      vid = buf;
    }
    if (pid.empty()) {
      std::snprintf(buf, sizeof buf, "%04lX", static_cast<unsigned long>(info.hid.dwProductId & 0xFFFF));
      pid = buf;
    }
    std::string name = productString(path);
    // A device that gives no product string is named by its ids.
    if (name.empty()) name = "HID " + vid + ":" + pid;
    list.push_back({{"vid", vid}, {"pid", pid}, {"name", name}, {"usage", usage}});
  }
  return list;
}

}  // namespace reader_os

}  // namespace vxshell
