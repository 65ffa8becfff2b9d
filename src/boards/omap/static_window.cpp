// Constant-value windows: reads return one 32-bit value, cycling through its bytes by offset for narrow reads.

#include "boards/omap/static_window.h"

namespace zova {

// Fills an address range with a region whose reads are computed from one stored value and whose
// writes are dropped. The creating function sets the value before mapping the region, and the
// owner's smart pointer retires the block through the free function.
struct OmapStaticWindow {
    MemoryRegion iomem;
    uint32_t value = 0;
};

namespace {

uint64_t static_read(OmapStaticWindow* s, hwaddr offset, unsigned size) {
    // A byte read gets mask 3: with value 0x0000e1a0, offset 1 shifts by 8 and yields 0xe1. A word
    // read gets mask 0 and no shift.
    const uint32_t mask = (4 / size) - 1;
    return s->value >> ((offset & mask) << 3);
}

void static_write(OmapStaticWindow*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps static_ops{
    .read = hook<static_read>,
    .write = hook<static_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

OmapStaticWindowPtr omap_static_window(MemoryRegion* sysmem, const char* name, hwaddr base, uint64_t size,
                                       uint32_t value) {
    OmapStaticWindowPtr s(new OmapStaticWindow);
    s->value = value;
    // The region keeps a raw pointer to the heap object, which stays put when the owning pointer
    // is moved.
    memory_region_init_with_ops(&s->iomem, nullptr, &static_ops, s.get(), name, size);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    return s;
}

void omap_static_window_free(OmapStaticWindow* s) { omap_block_retire(s, {&s->iomem}); }

}  // namespace zova
