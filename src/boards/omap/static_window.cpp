// Constant-value windows: reads return one 32-bit value, cycling through its bytes by offset for narrow reads.

#include "boards/omap/static_window.h"

namespace zova {
namespace {

struct StaticWindow {
    MemoryRegion iomem;
    uint32_t value = 0;
};

uint64_t static_read(StaticWindow* s, hwaddr offset, unsigned size) {
    const uint32_t mask = (4 / size) - 1;
    return s->value >> ((offset & mask) << 3);
}

void static_write(StaticWindow*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps static_ops{
    .read = hook<static_read>,
    .write = hook<static_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_static_window(MemoryRegion* sysmem, const char* name, hwaddr base, uint64_t size, uint32_t value) {
    auto* s = new StaticWindow;
    s->value = value;
    memory_region_init_with_ops(&s->iomem, nullptr, &static_ops, s, name, size);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
}

}  // namespace zova
