#include "tools/cfbtool/layout.h"

namespace cfbtool {
namespace {

constexpr uint64_t kSector = 512, kMiniSector = 64, kMiniCutoff = 4096;
constexpr uint64_t kPerTableSector = 128;  // FAT and MiniFAT entries a sector
constexpr uint64_t kHeaderSlots = 109;     // FAT sector numbers in the header
constexpr uint64_t kDifatSlots = 127;      // in each DIFAT sector
constexpr uint64_t kEntriesPerSector = 4;

uint64_t CeilDiv(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit; }

}  // namespace

void AddStream(DocumentCounts &counts, uint64_t size) {
  counts.entries += 1;
  if (size >= kMiniCutoff) counts.sectors += CeilDiv(size, kSector);
  else counts.miniSectors += CeilDiv(size, kMiniSector);
}

// The FAT and DIFAT sector counts follow the writer's commit: a first guess
// from the table's size, raised until the FAT describes every sector up to
// the last DIFAT sector and the DIFAT lists every FAT sector.
uint64_t DocumentBytes(const DocumentCounts &counts) {
  const uint64_t miniStream = CeilDiv(counts.miniSectors, kSector / kMiniSector);
  const uint64_t miniFat = counts.miniSectors ? CeilDiv(counts.miniSectors, kPerTableSector) : 1;
  const uint64_t first = counts.sectors + miniStream + CeilDiv(counts.entries, kEntriesPerSector) + miniFat;
  if (first > UINT32_MAX) return 0;
  const uint64_t table = first ? CeilDiv(first, kPerTableSector) : 1;  // the FAT's sectors so far
  uint64_t n = table + table / kPerTableSector + 1;
  uint64_t k = 0;
  if (n > kHeaderSlots) {
    k = (n - kHeaderSlots) / kDifatSlots + 1;
    n = n + 1 + k / kPerTableSector;
    const uint64_t again = (n - kHeaderSlots) / kDifatSlots + 1;
    if (again > k) k = again;
  }
  for (;;) {
    const uint64_t total = first + n + (n > kHeaderSlots ? k : 0);
    uint64_t needed = CeilDiv(total, kPerTableSector);
    if (needed < table) needed = table;
    const uint64_t difatNeeded = n > kHeaderSlots ? CeilDiv(n - kHeaderSlots, kDifatSlots) : 0;
    if (needed <= n && difatNeeded <= k) break;
    if (needed > UINT32_MAX / kSector) return 0;
    if (needed > n) n = needed;
    if (difatNeeded > k) k = difatNeeded;
  }
  if (n > kHeaderSlots) k = CeilDiv(n - kHeaderSlots, kDifatSlots);
  else k = 0;
  return kSector * (1 + first + n + k);
}

}  // namespace cfbtool
