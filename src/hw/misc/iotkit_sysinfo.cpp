// The system information block of the SSE subsystems: read-only registers that say which subsystem this is and
// how it is configured. The subsystem sets every value as a property.

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Answers reads of a 4 KiB register block from fields that are filled by properties, and logs and
// drops every write. The bus functions align the offset for the word functions, and sse_version
// decides which offsets exist. As no access changes a field, the class sets neither a reset hook
// nor a saved state.
ZOVA_TRACE_EVENT(iotkit_sysinfo_read, "IoTKit SysInfo read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_sysinfo_write, "IoTKit SysInfo write: offset 0x%lx data 0x%lx size %u");

constexpr char TYPE_IOTKIT_SYSINFO[] = "iotkit-sysinfo";

struct IoTKitSysInfo : SysBusDevice {
    MemoryRegion iomem;
    uint32_t sys_version = 0;
    uint32_t sys_config = 0;
    uint32_t sse_version = 0;
    uint32_t iidr = 0;
};

[[maybe_unused]] constexpr ObjectCast<IoTKitSysInfo> IOTKIT_SYSINFO{TYPE_IOTKIT_SYSINFO};

// The last two exist on the SSE-300 only; on the other variants reading them is logged as a bad
// offset.
enum Reg : hwaddr { SYS_VERSION = 0x0, SYS_CONFIG = 0x4, SYS_CONFIG1 = 0x8, IIDR = 0xfc8 };

uint64_t sysinfo_read_word(IoTKitSysInfo* s, hwaddr offset, unsigned size) {
    const bool sse300 = s->sse_version == 300;
    uint64_t r = 0;
    if (offset == SYS_VERSION) {
        r = s->sys_version;
    } else if (offset == SYS_CONFIG) {
        r = s->sys_config;
    } else if (offset == SYS_CONFIG1 && sse300) {
        // Reads as zero without a message. Without this branch the SSE-300 would log the offset as
        // bad.
        r = 0;
    } else if (offset == IIDR && sse300) {
        r = s->iidr;
    } else if (CoreSightIds::holds_through_last(offset)) {
        // In this block the SSE-200 shares its ID values with version 0, and the SSE-300 alone
        // differs.
        r = sse_block_ids(0x58, sse300 ? 0x1b : 0x0b).read(offset);
    } else {
        log_guest_error("IoTKit SysInfo read: bad offset %x\n", unsigned(offset));
    }
    trace_iotkit_sysinfo_read(uint64_t(offset), r, size);
    return r;
}

void sysinfo_write_word(IoTKitSysInfo*, hwaddr offset, uint64_t value, unsigned size) {
    trace_iotkit_sysinfo_write(uint64_t(offset), value, size);
    log_guest_error("IoTKit SysInfo: write to RO offset 0x%x\n", unsigned(offset));
}

/// The registers are words: a narrower access is served as one of the whole word.
uint64_t sysinfo_read(IoTKitSysInfo* s, hwaddr offset, unsigned size) {
    // With 0x11223344 in SYS_VERSION, a byte read at 0x1 shifts by 8 and gives 0x33, and a
    // two-byte read at 0x2 gives 0x1122.
    const unsigned shift = unsigned(offset & 3) * 8;
    const uint64_t word = sysinfo_read_word(s, offset & ~hwaddr{3}, size);
    return size == 4 ? word : (word >> shift) & ((uint64_t{1} << (size * 8)) - 1);
}

// The shift matters only for the trace, as nothing is stored: byte 0x12 written at 0x5 is traced
// as 0x1200 at offset 0x4, size 1.
void sysinfo_write(IoTKitSysInfo* s, hwaddr offset, uint64_t value, unsigned size) {
    sysinfo_write_word(s, offset & ~hwaddr{3}, size == 4 ? value : value << (offset & 3) * 8, size);
}

constexpr MemoryRegionOps sysinfo_ops{
    .read = hook<sysinfo_read>,
    .write = hook<sysinfo_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void sysinfo_init(IoTKitSysInfo* s) {
    memory_region_init_with_ops(&s->iomem, s, &sysinfo_ops, s, "iotkit-sysinfo", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The rest of the code only tests for 300, so an unknown version would pass for an older variant
// if it were not refused here.
void iotkit_sysinfo_realize(IoTKitSysInfo* s, Error** errp) {
    if (s->sse_version != 0 && s->sse_version != 200 && s->sse_version != 300) {
        error_set_msg(errp, "invalid sse-version value %d", int(s->sse_version));
    }
}

// Values that are left unset read as 0, and the variant is then the IoTKit.
constexpr Property sysinfo_properties[] = {
    PROPERTY(IoTKitSysInfo, sys_version, "SYS_VERSION", 0),
    PROPERTY(IoTKitSysInfo, sys_config, "SYS_CONFIG", 0),
    PROPERTY(IoTKitSysInfo, sse_version, "sse-version", 0),
    PROPERTY(IoTKitSysInfo, iidr, "IIDR", 0),
};

void sysinfo_class_init(DeviceClass* dc) {
    dc->realize = hook<iotkit_sysinfo_realize>;
    device_class_set_props(dc, sysinfo_properties);
}

const TypeRegistration<IoTKitSysInfo> sysinfo_type{{
    .name = TYPE_IOTKIT_SYSINFO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sysinfo_init>,
    .class_init = hook<sysinfo_class_init>,
}};

}  // namespace
}  // namespace zova
