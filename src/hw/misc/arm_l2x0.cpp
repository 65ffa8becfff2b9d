// The register file of an L2C-310 level-2 cache controller, so that guests find what they probe. There is no
// cache behind it.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest stores are kept in plain fields and loads return them, with no effect on memory or
// caching. The cache type word is the exception: it starts from a property, and its size fields
// are filled in from the auxiliary control when it is read. Maintenance offsets are recognised by
// a shared helper, so that both handlers pass over them silently and log only the unknown ones.
constexpr char TYPE_ARM_L2X0[] = "l2x0";

constexpr uint32_t CACHE_ID = 0x410000c8;

enum Reg : hwaddr {
    CACHE_ID_REG = 0x000,
    CACHE_TYPE = 0x004,
    CTRL = 0x100,
    AUX_CTRL = 0x104,
    TAG_CTRL = 0x108,
    DATA_CTRL = 0x10c,
    FILTER_START = 0xc00,
    FILTER_END = 0xc04,
};

struct L2x0State : SysBusDevice {
    MemoryRegion iomem;
    uint32_t cache_type = 0x1c100100;
    uint32_t ctrl = 0;
    uint32_t aux_ctrl = 0;
    uint32_t data_ctrl = 0;
    uint32_t tag_ctrl = 0;
    uint32_t filter_start = 0;
    uint32_t filter_end = 0;
};

[[maybe_unused]] constexpr ObjectCast<L2x0State> ARM_L2X0{TYPE_ARM_L2X0};

/// The cache maintenance operations and the debug and prefetch controls: accepted, with nothing to do.
bool l2x0_ignored(hwaddr offset) {
    // 0x730 to 0x7ff is taken as one block, so unassigned offsets inside it are silent too.
    return (offset >= 0x730 && offset < 0x800) || offset == 0xf40 || offset == 0xf60 || offset == 0xf80;
}

uint64_t l2x0_priv_read(L2x0State* s, hwaddr offset, unsigned) {
    // The region is 0x1000 bytes long, so the mask leaves its offsets unchanged.
    offset &= 0xfff;
    switch (offset) {
    case CACHE_ID_REG: return CACHE_ID;
    case CACHE_TYPE: {
        // The way size and associativity of the auxiliary control show in both the data and the instruction fields.
        const uint32_t d = ((s->aux_ctrl & (7u << 17)) >> 15) | ((s->aux_ctrl & (1u << 16)) >> 16);
        // Bits 17 to 19 of aux_ctrl become bits 2 to 4 of d, and bit 16 becomes bit 0. The reset
        // value 0x02020000 gives d = 4, hence 0x00100000 and 0x00000100, which the default
        // 0x1c100100 already contains. An aux_ctrl of 0x02060000 gives d = 12 and turns that
        // default into 0x1c300300.
        s->cache_type |= (d << 18) | (d << 6);
        return s->cache_type;
    }
    case CTRL: return s->ctrl;
    case AUX_CTRL: return s->aux_ctrl;
    case TAG_CTRL: return s->tag_ctrl;
    case DATA_CTRL: return s->data_ctrl;
    case FILTER_START: return s->filter_start;
    case FILTER_END: return s->filter_end;
    default:
        if (l2x0_ignored(offset)) {
            return 0;
        }
        log_guest_error("l2x0_priv_read: Bad offset %x\n", unsigned(offset));
        return 0;
    }
}

void l2x0_priv_write(L2x0State* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    offset &= 0xfff;
    switch (offset) {
    // Only the enable bit is stored, so writing 0xff reads back as 1.
    case CTRL: s->ctrl = value & 1; break;
    case AUX_CTRL: s->aux_ctrl = value; break;
    case TAG_CTRL: s->tag_ctrl = value; break;
    case DATA_CTRL: s->data_ctrl = value; break;
    case FILTER_START: s->filter_start = value; break;
    case FILTER_END: s->filter_end = value; break;
    default:
        // The two identification registers have no case above, so a store to them ends here and is
        // logged as a bad offset.
        if (!l2x0_ignored(offset)) {
            log_guest_error("l2x0_priv_write: Bad offset %x\n", unsigned(offset));
        }
        break;
    }
}

constexpr MemoryRegionOps l2x0_mem_ops{
    .read = hook<l2x0_priv_read>,
    .write = hook<l2x0_priv_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The cache_type field is not set here, since its starting value comes from the property.
void l2x0_priv_reset(L2x0State* s) {
    s->ctrl = 0;
    s->aux_ctrl = 0x02020000;
    s->tag_ctrl = 0;
    s->data_ctrl = 0;
    s->filter_start = 0;
    s->filter_end = 0;
}

void l2x0_priv_init(L2x0State* s) {
    memory_region_init_with_ops(&s->iomem, s, &l2x0_mem_ops, s, "l2x0_cc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// This default repeats the initializer in L2x0State; the two should change together.
constexpr Property l2x0_properties[] = {PROPERTY(L2x0State, cache_type, "cache-type", 0x1c100100)};

// The cache_type field is not saved: the property supplies its base, and a read adds the size bits
// from aux_ctrl, which is saved.
constexpr VMStateField l2x0_fields[] = {
    VMSTATE(L2x0State, ctrl),     VMSTATE(L2x0State, aux_ctrl),     VMSTATE(L2x0State, data_ctrl),
    VMSTATE(L2x0State, tag_ctrl), VMSTATE(L2x0State, filter_start), VMSTATE(L2x0State, filter_end),
};
constexpr VMStateDescription l2x0_vmstate{
    .name = "l2x0",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = l2x0_fields,
};

void l2x0_class_init(DeviceClass* dc) {
    dc->reset = hook<l2x0_priv_reset>;
    dc->vmsd = &l2x0_vmstate;
    device_class_set_props(dc, l2x0_properties);
}

const TypeRegistration<L2x0State> l2x0_type{{
    .name = TYPE_ARM_L2X0,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<l2x0_priv_init>,
    .class_init = hook<l2x0_class_init>,
}};

}  // namespace
}  // namespace zova
