/*
 * Walks a report descriptor item by item and turns its Input items into capabilities with fixed
 * bit positions, through which reports are then read. Global items stay in force until changed,
 * while local items collect up to the next main item, which uses and clears them. Positions
 * advance separately for each report id, so the order of the items decides where a field lies. The
 * reading functions keep no state; they need the capabilities and the usesReportIds flag of the
 * same description.
 */
#include "games/input/hiddescriptor.h"

#include <algorithm>
#include <map>

namespace vxshell {

namespace {

constexpr std::size_t kMaxDescriptor = 65536;
constexpr std::size_t kMaxUsages = 1024;   // local usages before one main item
constexpr std::size_t kMaxCaps = 4096;
constexpr int kMaxDepth = 32;
constexpr int kMaxPush = 16;
// Counted for each report id over its input fields, without the id byte. The limit also keeps the
// 32-bit position arithmetic below from overflowing.
constexpr std::uint32_t kMaxReportBits = 4096 * 8;

// The state that survives main items. Push and Pop save and restore it as a whole, the report id
// included.
struct Globals {
  std::uint16_t page = 0;
  std::int32_t logicalMin = 0;
  std::uint32_t maxData = 0;  // Logical Maximum as written, read at the main item
  std::size_t maxBytes = 0;
  std::uint32_t reportSize = 0, reportCount = 0;
  std::uint8_t reportId = 0;
};

struct Locals {
  std::vector<std::uint32_t> usages;  // page << 16 | usage
  bool hasMin = false, hasMax = false;
  std::uint32_t min = 0, max = 0;
  void clear() { *this = Locals{}; }
};

// Sign-extends from the item's own length: 0x81 in one byte is -127, in two bytes (0x0081) it is
// 129. An item without data counts as 0.
std::int32_t signedData(std::uint32_t v, std::size_t bytes) {
  switch (bytes) {
    case 1: return static_cast<std::int8_t>(v);
    case 2: return static_cast<std::int16_t>(v);
    case 4: return static_cast<std::int32_t>(v);
    default: return 0;
  }
}

// A usage as written: the current page unless the item carries its own (4 bytes).
std::uint32_t fullUsage(std::uint32_t data, std::size_t bytes, std::uint16_t page) {
  // With page 9 in force, a short item with data 3 becomes 0x00090003; a four-byte item already
  // has its page in the upper half.
  if (bytes == 4) return data;
  return (static_cast<std::uint32_t>(page) << 16) | (data & 0xFFFF);
}

// Returns false so that a caller can report and leave in one statement; the reason is dropped when
// no string was passed.
bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

bool readBits(std::span<const std::uint8_t> report, std::uint32_t bit, std::uint16_t size, std::uint32_t& out) {
  if (size == 0 || size > 32) return false;
  // Bytes needed, rounded up, in 64 bits so that the sum can't wrap: 4 bits from bit 10 need (10 +
  // 4 + 7) / 8 = 2 bytes. On failure out keeps its old value.
  if ((static_cast<std::uint64_t>(bit) + size + 7) / 8 > report.size()) return false;
  std::uint32_t v = 0;
  for (std::uint16_t i = 0; i < size; ++i) {
    const std::uint32_t b = bit + i;
    // Bits count from the lowest bit of each byte, and the first one read becomes bit 0 of the
    // result, so fields may cross byte borders.
    if ((report[b / 8] >> (b % 8)) & 1U) v |= (1U << i);
  }
  out = v;
  return true;
}

// Once a descriptor uses ids, the first byte of a report names its layout, and an empty report
// matches nothing.
bool reportMatches(std::uint8_t capId, std::span<const std::uint8_t> report, bool usesReportIds) {
  if (!usesReportIds) return capId == 0;
  return !report.empty() && report[0] == capId;
}

// Capability positions leave out the id byte, so reading has to skip its 8 bits.
std::uint32_t dataStart(bool usesReportIds) { return usesReportIds ? 8 : 0; }

class Parser {
 public:
  explicit Parser(std::string* error) : error_(error) {}

  bool run(std::span<const std::uint8_t> d, HidDescription& out) {
    if (d.size() > kMaxDescriptor) return fail(error_, "descriptor too long");
    std::size_t i = 0;
    while (i < d.size()) {
      const std::uint8_t prefix = d[i++];
      if (prefix == 0xFE) {  // long item: skipped
        // Lengths are compared with what is left, d.size() - i. As i never passes the end, this
        // can't underflow, and no sum with a device's length can overflow.
        if (d.size() - i < 2) return fail(error_, "long item cut off");
        const std::size_t size = d[i];
        i += 2;
        if (d.size() - i < size) return fail(error_, "long item cut off");
        i += size;
        continue;
      }
      // The prefix holds the length in bits 0-1 (3 stands for four bytes), the type in bits 2-3
      // and the tag above. 0x26 is two bytes, type 1, tag 2: a Logical Maximum, and the data FF 00
      // after it reads as 255.
      std::size_t bytes = prefix & 3;
      if (bytes == 3) bytes = 4;
      if (d.size() - i < bytes) return fail(error_, "item cut off");
      std::uint32_t data = 0;
      for (std::size_t k = 0; k < bytes; ++k) data |= static_cast<std::uint32_t>(d[i + k]) << (8 * k);
      i += bytes;
      const int type = (prefix >> 2) & 3, tag = prefix >> 4;
      bool ok = true;
      if (type == 0) ok = main(tag, data, out);
      else if (type == 1) ok = global(tag, data, bytes);
      else if (type == 2) ok = local(tag, data, bytes);
      if (!ok) return false;
    }
    if (depth_ != 0) return fail(error_, "collection not closed");
    // Known only at the end, because a Report ID item may come anywhere in the descriptor.
    out.usesReportIds = usesIds_;
    return true;
  }

 private:
  bool global(int tag, std::uint32_t data, std::size_t bytes) {
    switch (tag) {
      case 0: g_.page = static_cast<std::uint16_t>(data); break;
      case 1: g_.logicalMin = signedData(data, bytes); break;
      case 2: g_.maxData = data; g_.maxBytes = bytes; break;
      case 7: g_.reportSize = data; break;
      case 8:
        // An id has to fit the one byte in front of the report, and 0 is kept for fields without
        // an id.
        if (data == 0 || data > 255) return fail(error_, "bad report id");
        g_.reportId = static_cast<std::uint8_t>(data);
        usesIds_ = true;
        break;
      case 9: g_.reportCount = data; break;
      case 10:
        if (stack_.size() >= kMaxPush) return fail(error_, "push stack too deep");
        stack_.push_back(g_);
        break;
      case 11:
        if (stack_.empty()) return fail(error_, "pop without push");
        g_ = stack_.back();
        stack_.pop_back();
        break;
      default: break;  // physical range, units: not needed
    }
    return true;
  }

  bool local(int tag, std::uint32_t data, std::size_t bytes) {
    switch (tag) {
      case 0:
        if (l_.usages.size() >= kMaxUsages) return fail(error_, "too many usages");
        l_.usages.push_back(fullUsage(data, bytes, g_.page));
        break;
      case 1: l_.hasMin = true; l_.min = fullUsage(data, bytes, g_.page); break;
      case 2: l_.hasMax = true; l_.max = fullUsage(data, bytes, g_.page); break;
      default: break;
    }
    return true;
  }

  // The sign of the maximum depends on the minimum, which may be written after it, so it is
  // decided only when a field needs it. A single byte 0xFF is 255 with minimum 0 and -1 with a
  // negative minimum; four bytes are always read as signed.
  std::int32_t logicalMax() const {
    if (g_.logicalMin < 0 || g_.maxBytes == 4) return signedData(g_.maxData, g_.maxBytes);
    return static_cast<std::int32_t>(g_.maxData);
  }

  bool main(int tag, std::uint32_t data, HidDescription& out) {
    bool ok = true;
    if (tag == 10) {  // collection
      if (depth_ >= kMaxDepth) return fail(error_, "collections nest too deep");
      // Only an application collection (type 1) at the outermost level says what the device is;
      // nested ones just count towards the depth.
      if (depth_ == 0 && (data & 0xFF) == 1) {
        const std::uint32_t u = l_.usages.empty() ? (l_.hasMin ? l_.min : 0) : l_.usages.front();
        out.collections.emplace_back(static_cast<std::uint16_t>(u >> 16), static_cast<std::uint16_t>(u & 0xFFFF));
      }
      ++depth_;
    } else if (tag == 12) {
      if (depth_ == 0) return fail(error_, "end collection without collection");
      --depth_;
    } else if (tag == 8) {
      ok = input(data, out);
    }
    // Done for every main item, also the output and feature items that are otherwise ignored, so
    // their usages don't leak into the next input field.
    l_.clear();
    return ok;
  }

  bool input(std::uint32_t flags, HidDescription& out) {
    // Both factors come from the device and may fill 32 bits, so the product is taken in 64 bits
    // before it is compared with the limit.
    const std::uint64_t bits = static_cast<std::uint64_t>(g_.reportSize) * g_.reportCount;
    std::uint32_t& used = bitsUsed_[g_.reportId];
    if (used + bits > kMaxReportBits) return fail(error_, "report too long");
    const std::uint32_t start = used;
    // The space is claimed before the field is judged: padding and fields wider than 32 bits give
    // no capability, but still move everything after them.
    used += static_cast<std::uint32_t>(bits);
    const bool constant = flags & 1, variable = flags & 2;
    if (constant || bits == 0 || g_.reportSize > 32) return true;
    const std::uint16_t size = static_cast<std::uint16_t>(g_.reportSize);
    const std::uint32_t count = g_.reportCount;
    const std::int32_t lmin = g_.logicalMin, lmax = logicalMax();

    // The field's usages: a range, or the list (the last one repeating).
    const bool range = l_.usages.empty() && l_.hasMin && l_.hasMax;
    if (!range && l_.usages.empty()) return true;
    // Each listed usage can become a capability of its own, so the whole list is counted before
    // the field is added.
    if (out.values.size() + out.buttons.size() + l_.usages.size() > kMaxCaps) return fail(error_, "too many fields");

    // Each element of an array holds a number that selects a usage, so the whole field stays one
    // capability. The list keeps its order, because hidHeldUsages indexes it by the element's
    // value.
    if (!variable) {  // an array of held usages
      HidButtonCap c;
      c.reportId = g_.reportId;
      c.isArray = true;
      c.logicalMin = lmin;
      c.logicalMax = lmax;
      c.bitPos = start;
      c.bitSize = size;
      c.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 0xFFFF));
      if (range) {
        c.isRange = true;
        c.usagePage = static_cast<std::uint16_t>(l_.min >> 16);
        c.usageMin = static_cast<std::uint16_t>(l_.min);
        c.usageMax = std::max(c.usageMin, static_cast<std::uint16_t>(l_.max));
      } else {
        c.usagePage = static_cast<std::uint16_t>(l_.usages.front() >> 16);
        for (std::uint32_t u : l_.usages) c.arrayUsages.push_back(static_cast<std::uint16_t>(u));
        c.usageMin = c.arrayUsages.front();
        c.usageMax = c.arrayUsages.back();
      }
      out.buttons.push_back(std::move(c));
      return true;
    }

    auto addCap = [&](std::uint32_t firstUsage, std::uint32_t lastUsage, bool isRange, std::uint32_t element,
                      std::uint32_t elements) {
      const std::uint16_t page = static_cast<std::uint16_t>(firstUsage >> 16);
      // Three 8-bit usages in a field that starts at bit 16 get the positions 16, 24 and 32.
      const std::uint32_t pos = start + element * size;
      const std::uint16_t n = static_cast<std::uint16_t>(std::min<std::uint32_t>(elements, 0xFFFF));
      auto fill = [&](auto& c) {
        c.reportId = g_.reportId;
        c.usagePage = page;
        c.isRange = isRange;
        c.usageMin = static_cast<std::uint16_t>(firstUsage);
        c.usageMax = static_cast<std::uint16_t>(lastUsage);
        c.logicalMin = lmin;
        c.logicalMax = lmax;
        c.bitPos = pos;
        c.bitSize = size;
        c.count = n;
      };
      // The width alone decides: one bit is a button, anything wider is a value.
      if (size == 1) {
        HidButtonCap c;
        fill(c);
        out.buttons.push_back(std::move(c));
      } else {
        HidValueCap c;
        fill(c);
        out.values.push_back(c);
      }
    };
    if (range) {
      const std::uint32_t lo = l_.min & 0xFFFF, hi = std::max(lo, l_.max & 0xFFFF);
      // The range is cut to the elements that exist: usages 1 to 16 with a count of 12 become 1 to
      // 12. A maximum below the minimum leaves a single usage.
      const std::uint32_t n = std::min<std::uint32_t>(count, hi - lo + 1);
      addCap(l_.min, (l_.min & 0xFFFF0000U) | (lo + n - 1), true, 0, n);
      return true;
    }
    const std::uint32_t listed = static_cast<std::uint32_t>(l_.usages.size());
    for (std::uint32_t k = 0; k < listed && k < count; ++k) {
      const bool last = k + 1 == listed || k + 1 == count;
      // The last usage takes the elements left over: X and Y with a count of 4 give X one element
      // and Y three. Usages beyond the count are dropped.
      addCap(l_.usages[k], l_.usages[k], false, k, last ? count - k : 1);
    }
    return true;
  }

  std::string* error_;
  Globals g_;
  Locals l_;
  std::vector<Globals> stack_;
  // Input bits used so far for each report id, so a descriptor that returns to an earlier id
  // continues where that report left off.
  std::map<std::uint8_t, std::uint32_t> bitsUsed_;
  int depth_ = 0;
  bool usesIds_ = false;
};

}  // namespace

std::optional<HidDescription> parseReportDescriptor(std::span<const std::uint8_t> descriptor, std::string* error) {
  HidDescription d;
  Parser p(error);
  // Fields found before an error are thrown away with d; the caller gets a whole description or
  // none.
  if (!p.run(descriptor, d)) return std::nullopt;
  return d;
}

bool isGameController(const HidDescription& d) {
  for (const auto& [page, usage] : d.collections)
    if (page == 1 && (usage == 4 || usage == 5 || usage == 8)) return true;
  return false;
}

bool hidUsageValue(const HidValueCap& cap, std::uint16_t usage, std::span<const std::uint8_t> report,
                   bool usesReportIds, std::uint32_t& raw) {
  if (!reportMatches(cap.reportId, report, usesReportIds)) return false;
  std::uint32_t index = 0;
  if (cap.isRange) {
    if (usage < cap.usageMin || usage > cap.usageMax) return false;
    index = static_cast<std::uint32_t>(usage - cap.usageMin);
  } else if (usage != cap.usageMin) {
    return false;
  }
  if (index >= cap.count) return false;
  // For usage 0x32 in a range from 0x30 with 16-bit elements at position 0, the index is 2 and
  // reading starts at bit 32, or at bit 40 behind an id byte.
  return readBits(report, dataStart(usesReportIds) + cap.bitPos + index * cap.bitSize, cap.bitSize, raw);
}

void hidHeldUsages(const HidDescription& d, std::uint16_t usagePage, std::span<const std::uint8_t> report,
                   std::vector<std::uint16_t>& out) {
  const std::uint32_t base = dataStart(d.usesReportIds);
  for (const HidButtonCap& c : d.buttons) {
    if (c.usagePage != usagePage || !reportMatches(c.reportId, report, d.usesReportIds)) continue;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      std::uint32_t v = 0;
      // Later elements lie even further out, so the first one past the end finishes this field.
      if (!readBits(report, base + c.bitPos + i * c.bitSize, c.bitSize, v)) break;
      if (!c.isArray) {
        // A single usage with several elements is appended once for each set bit, so out may hold
        // duplicates.
        if (v) out.push_back(c.isRange ? static_cast<std::uint16_t>(c.usageMin + i) : c.usageMin);
        continue;
      }
      std::int64_t value = v;
      // readBits doesn't extend the sign: in an 8-bit field with a negative minimum, 0xFF becomes
      // 255 - 256 = -1.
      if (c.logicalMin < 0 && c.bitSize < 32 && (v >> (c.bitSize - 1)) & 1U) value -= (1LL << c.bitSize);
      if (c.bitSize == 32) value = static_cast<std::int32_t>(v);
      // A value outside the logical range means that this slot holds no button.
      if (value < c.logicalMin || value > c.logicalMax) continue;
      // The logical minimum selects the first usage: with minimum 1 and usages from 1, value 3
      // gives index 2 and usage 3.
      const std::int64_t index = value - c.logicalMin;
      std::int64_t usage = 0;
      if (c.isRange) usage = c.usageMin + index;
      else if (index < static_cast<std::int64_t>(c.arrayUsages.size())) usage = c.arrayUsages[static_cast<std::size_t>(index)];
      // Usage 0 means no button, which also covers an index beyond the end of the list.
      if (usage > 0 && (!c.isRange || usage <= c.usageMax)) out.push_back(static_cast<std::uint16_t>(usage));
    }
  }
}

}  // namespace vxshell
