// The security ID block of Allwinner SoCs: it shows a 16-byte chip identifier, four bytes at a time, through
// its control and read-key registers.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/util/uuid.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Fetching part of the identifier takes two guest accesses: a store to the control register at
// 0x40 copies four identifier bytes into rdkey, and a load at 0x60 then returns them. The control
// and rdkey fields carry the state between the handlers, so the order matters: a load made first
// returns the result of the previous request, or 0 after reset. The identifier itself is set as a
// property, and no guest store changes it.
constexpr char TYPE_AW_SID[] = "allwinner-sid";

enum Reg : hwaddr { REG_PRCTL = 0x40, REG_RDKEY = 0x60 };

constexpr uint32_t REG_PRCTL_LOCK = 0xac00;  // the key that unlocks a read
constexpr uint32_t REG_PRCTL_OP_READ = 0x2;
constexpr unsigned REG_PRCTL_OFFSET_SHIFT = 16;

ZOVA_TRACE_EVENT(allwinner_sid_read, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_sid_write, "offset 0x%lx data 0x%lx size %u");

struct AwSidState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t control = 0;
    uint32_t rdkey = 0;
    ZovaUUID identifier;
};

[[maybe_unused]] constexpr ObjectCast<AwSidState> AW_SID{TYPE_AW_SID};

uint64_t allwinner_sid_read(AwSidState* s, hwaddr offset, unsigned size) {
    uint64_t value = 0;
    switch (offset) {
    case REG_PRCTL: value = s->control; break;
    case REG_RDKEY: value = s->rdkey; break;
    default: log_guest_error("allwinner_sid_read: out-of-bounds offset 0x%04x\n", unsigned(offset)); return 0;
    }
    // Bad offsets have already returned and leave no trace event here, while the write handler
    // traces before its switch and so records them too.
    trace_allwinner_sid_read(uint64_t(offset), value, size);
    return value;
}

void allwinner_sid_write(AwSidState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    trace_allwinner_sid_write(uint64_t(offset), value64, size);
    switch (offset) {
    case REG_PRCTL:
        s->control = value;
        if ((s->control & REG_PRCTL_LOCK) && (s->control & REG_PRCTL_OP_READ)) {
            // The upper 16 bits are a byte position in the identifier, which need not be a
            // multiple of 4.
            const uint32_t id = s->control >> REG_PRCTL_OFFSET_SHIFT;
            // With 16 identifier bytes the last position that still has four bytes is 12; 13 would
            // run past the array. A larger position leaves rdkey as it was.
            if (id <= sizeof(s->identifier.bytes) - 4) {
                const uint8_t* b = &s->identifier.bytes[id];
                // The first byte goes to the top, whatever the host's byte order. Control
                // 0x0004ac02 gives position 4, and bytes 12 34 56 78 (hex) found there become
                // 0x12345678.
                s->rdkey = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
            }
        }
        // The read completes at once.
        s->control &= ~REG_PRCTL_OP_READ;
        // In that example control now reads back as 0x0004ac00, so a guest that polls the read bit
        // finds it clear.
        break;
    case REG_RDKEY: break;  // read-only
    default: log_guest_error("allwinner_sid_write: out-of-bounds offset 0x%04x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps allwinner_sid_ops{
    .read = hook<allwinner_sid_read>,
    .write = hook<allwinner_sid_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

// The identifier is configuration, not run-time state, so it has to survive a reset.
void allwinner_sid_reset(AwSidState* s) {
    s->control = 0;
    s->rdkey = 0;
}

void allwinner_sid_init(AwSidState* s) {
    memory_region_init_with_ops(&s->iomem, s, &allwinner_sid_ops, s, TYPE_AW_SID, 1 * 0x400);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField allwinner_sid_fields[] = {
    VMSTATE(AwSidState, control),
    VMSTATE(AwSidState, rdkey),
    VMSTATE_BUFFER(AwSidState, identifier.bytes).since(1),
};
constexpr VMStateDescription allwinner_sid_vmstate{
    .name = TYPE_AW_SID,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_sid_fields,
};

constexpr Property allwinner_sid_properties[] = {
    PROPERTY_AS(AwSidState, identifier, "identifier", zdev_prop_uuid),
};

void allwinner_sid_class_init(DeviceClass* dc) {
    dc->reset = hook<allwinner_sid_reset>;
    dc->vmsd = &allwinner_sid_vmstate;
    device_class_set_props(dc, allwinner_sid_properties);
}

const TypeRegistration<AwSidState> allwinner_sid_type{{
    .name = TYPE_AW_SID,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_sid_init>,
    .class_init = hook<allwinner_sid_class_init>,
}};

}  // namespace
}  // namespace zova
