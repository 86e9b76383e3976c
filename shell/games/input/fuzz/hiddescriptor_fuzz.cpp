// Report descriptors and reports as devices send them: the first byte splits
// the input into a descriptor and a report, which is then read through it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "games/input/hiddescriptor.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = std::min<std::size_t>(size - 1, data[0] * 4u);
  const std::span<const std::uint8_t> descriptor(data + 1, split), report(data + 1 + split, size - 1 - split);
  const auto d = parseReportDescriptor(descriptor);
  if (!d) return 0;
  (void)isGameController(*d);
  std::uint32_t raw = 0;
  for (const HidValueCap& c : d->values)
    for (unsigned u = c.usageMin; u <= (c.isRange ? c.usageMax : c.usageMin); ++u)
      (void)hidUsageValue(c, static_cast<std::uint16_t>(u), report, d->usesReportIds, raw);
  std::vector<std::uint16_t> held;
  for (const HidButtonCap& c : d->buttons) hidHeldUsages(*d, c.usagePage, report, held);
  return 0;
}

}  // namespace vxshell
