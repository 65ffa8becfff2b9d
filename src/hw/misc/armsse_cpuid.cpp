// The CPU identity block of the SSE subsystems: each CPU's private view maps its own, which reads that CPU's number.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(armsse_cpuid_read, "SSE-200 CPU_IDENTITY read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(armsse_cpuid_write, "SSE-200 CPU_IDENTITY write: offset 0x%lx data 0x%lx size %u");

constexpr char TYPE_ARMSSE_CPUID[] = "armsse-cpuid";

// Nothing here changes at the guest's request: the number comes from a property, so the class sets
// neither a reset hook nor a saved state.
struct ARMSSECPUID : SysBusDevice {
    MemoryRegion iomem;
    uint32_t cpuid = 0;
};

[[maybe_unused]] constexpr ObjectCast<ARMSSECPUID> ARMSSE_CPUID{TYPE_ARMSSE_CPUID};

constexpr hwaddr CPUID = 0x0;
constexpr CoreSightIds cpuid_ids = sse_block_ids(0x58);

// Expects the offset of a whole word, which cpuid_read provides by clearing the low two bits. The
// size serves the trace alone; a bad offset is logged and gives 0.
uint64_t cpuid_read_word(ARMSSECPUID* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    if (offset == CPUID) {
        r = s->cpuid;
    } else if (CoreSightIds::holds_through_last(offset)) {
        r = cpuid_ids.read(offset);
    } else {
        log_guest_error("SSE CPU_IDENTITY read: bad offset 0x%x\n", unsigned(offset));
    }
    trace_armsse_cpuid_read(uint64_t(offset), r, size);
    return r;
}

// The device is left unnamed because no write changes it: each one, whatever its offset, is traced
// and then logged as a guest error.
void cpuid_write_word(ARMSSECPUID*, hwaddr offset, uint64_t value, unsigned size) {
    trace_armsse_cpuid_write(uint64_t(offset), value, size);
    log_guest_error("SSE CPU_IDENTITY: write to RO offset 0x%x\n", unsigned(offset));
}

/// The registers are words: a narrower access is served as one of the whole word.
uint64_t cpuid_read(ARMSSECPUID* s, hwaddr offset, unsigned size) {
    // The low two offset bits choose the byte within the word. A one-byte read at offset 0x2
    // fetches the word at 0x0, shifts it right by 16 and keeps the low 8 bits; a two-byte read
    // there keeps 16.
    const unsigned shift = unsigned(offset & 3) * 8;
    const uint64_t word = cpuid_read_word(s, offset & ~hwaddr{3}, size);
    return size == 4 ? word : (word >> shift) & ((uint64_t{1} << (size * 8)) - 1);
}

void cpuid_write(ARMSSECPUID* s, hwaddr offset, uint64_t value, unsigned size) {
    // Moves a narrow value to its place in the word, so the trace shows it as a word write: byte
    // 0xab at offset 0x1 becomes 0xab00 at offset 0x0.
    cpuid_write_word(s, offset & ~hwaddr{3}, size == 4 ? value : value << (offset & 3) * 8, size);
}

constexpr MemoryRegionOps cpuid_ops{
    .read = hook<cpuid_read>,
    .write = hook<cpuid_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void cpuid_init(ARMSSECPUID* s) {
    memory_region_init_with_ops(&s->iomem, s, &cpuid_ops, s, "armsse-cpuid", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The creator of the block sets this for each CPU; if it is left alone, the block reads as CPU 0.
constexpr Property cpuid_properties[] = {
    PROPERTY(ARMSSECPUID, cpuid, "CPUID", 0),
};

void cpuid_class_init(DeviceClass* dc) { device_class_set_props(dc, cpuid_properties); }

const TypeRegistration<ARMSSECPUID> cpuid_type{{
    .name = TYPE_ARMSSE_CPUID,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<cpuid_init>,
    .class_init = hook<cpuid_class_init>,
}};

}  // namespace
}  // namespace zova
