// The LPC controller of the Aspeed BMC SoCs, as far as its register file and its four KCS channels go. The BMC
// is the guest; the host side is the properties "idr1" to "str4", through which whoever plays the host puts
// bytes in and takes them out, with the status flags and channel interrupts of the KCS handshake.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest accesses are turned into word indexes into `regs`, while host accesses arrive as
// properties whose name picks the register. Both sides meet in the status word of a channel: a
// host write of data-in sets IBF and the guest's read of it clears IBF, a guest write of data-out
// sets OBF and the host's read of it clears OBF. The IBF interrupt goes out on the channel's own
// line. Separately, the levels on the GPIO inputs are gathered in a pending mask that drives the
// shared `irq` output.
constexpr char TYPE_ASPEED_LPC[] = "aspeed.lpc";
// 0x260 bytes make 152 words. The MMIO region is larger (0x1000), so the access hooks check the
// index themselves.
constexpr int ASPEED_LPC_NR_REGS = 0x260 >> 2;

// The values serve as indexes into `subdevice_irqs` and as bit numbers in
// `subdevice_irqs_pending`. The first four also index `kcs_channels`, so they must stay 0 to 3 in
// that order.
enum AspeedLpcSubdevice : int {
    ASPEED_LPC_KCS_1,
    ASPEED_LPC_KCS_2,
    ASPEED_LPC_KCS_3,
    ASPEED_LPC_KCS_4,
    ASPEED_LPC_IBT,
    ASPEED_LPC_NR_SUBDEVS,
};

constexpr int HICR0 = 0x000 / 4;
constexpr int HICR2 = 0x008 / 4;
constexpr int HICR4 = 0x010 / 4;
constexpr int HICR7 = 0x088 / 4;
constexpr int HICRB = 0x100 / 4;

constexpr uint32_t HICR0_LPC3E = 1u << 7;
constexpr uint32_t HICR0_LPC2E = 1u << 6;
constexpr uint32_t HICR0_LPC1E = 1u << 5;
constexpr uint32_t HICR2_IBFIE3 = 1u << 3;
constexpr uint32_t HICR2_IBFIE2 = 1u << 2;
constexpr uint32_t HICR2_IBFIE1 = 1u << 1;
constexpr uint32_t HICR4_KCSENBL = 1u << 2;
constexpr uint32_t HICRB_IBFIE4 = 1u << 1;
constexpr uint32_t HICRB_LPC4E = 1u << 0;

constexpr uint32_t STR_OBF = 1u << 0;
constexpr uint32_t STR_IBF = 1u << 1;

// `idr`, `odr` and `str` are word indexes into `regs`, not byte offsets: 0x024 / 4 is 9. Each name
// array holds four characters and the terminating zero.
struct KcsChannel {
    int idr, odr, str;
    char idr_name[5], odr_name[5], str_name[5];
};

constexpr KcsChannel kcs_channels[4] = {
    {0x024 / 4, 0x030 / 4, 0x03c / 4, "idr1", "odr1", "str1"},
    {0x028 / 4, 0x034 / 4, 0x040 / 4, "idr2", "odr2", "str2"},
    {0x02c / 4, 0x038 / 4, 0x044 / 4, "idr3", "odr3", "str3"},
    {0x114 / 4, 0x118 / 4, 0x11c / 4, "idr4", "odr4", "str4"},
};

struct AspeedLpc : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* subdevice_irqs[ASPEED_LPC_NR_SUBDEVS] = {};
    // Bit n mirrors the level last seen on GPIO input n; the shared `irq` is high while some bit
    // is set.
    uint32_t subdevice_irqs_pending = 0;
    uint32_t regs[ASPEED_LPC_NR_REGS] = {};
    // Configured value of the HICR7 register. It is kept apart from `regs` because reset zeroes
    // that array and then needs the value again.
    uint32_t hicr7 = 0;
};

constexpr ObjectCast<AspeedLpc> ASPEED_LPC{TYPE_ASPEED_LPC};

/// The channel whose data-in register is `reg`, or -1.
int kcs_channel_of_idr(int reg) {
    for (int i = 0; i < 4; i++) {
        if (kcs_channels[i].idr == reg) {
            return i;
        }
    }
    return -1;
}

// The counterpart of kcs_channel_of_idr for data-out registers. The result is -1 for other
// registers, which lets the write hook treat them as plain storage.
int kcs_channel_of_odr(int reg) {
    for (int i = 0; i < 4; i++) {
        if (kcs_channels[i].odr == reg) {
            return i;
        }
    }
    return -1;
}

// Enable bits are scattered over three registers, and channel 3 needs two of them: LPC3E in HICR0
// and KCSENBL in HICR4. With HICR0 = 0x80 and HICR4 = 0 it therefore counts as disabled.
bool aspeed_kcs_channel_enabled(AspeedLpc* s, int channel) {
    switch (channel) {
    case ASPEED_LPC_KCS_1: return s->regs[HICR0] & HICR0_LPC1E;
    case ASPEED_LPC_KCS_2: return s->regs[HICR0] & HICR0_LPC2E;
    case ASPEED_LPC_KCS_3: return (s->regs[HICR0] & HICR0_LPC3E) && (s->regs[HICR4] & HICR4_KCSENBL);
    case ASPEED_LPC_KCS_4: return s->regs[HICRB] & HICRB_LPC4E;
    default: return false;
    }
}

// An interrupt needs the channel enabled as well as its IBFIE bit. For channel 1, HICR2 = 0x02
// alone gives false; with HICR0 = 0x20 added it gives true.
bool aspeed_kcs_channel_ibf_irq_enabled(AspeedLpc* s, int channel) {
    if (!aspeed_kcs_channel_enabled(s, channel)) {
        return false;
    }
    switch (channel) {
    case ASPEED_LPC_KCS_1: return s->regs[HICR2] & HICR2_IBFIE1;
    case ASPEED_LPC_KCS_2: return s->regs[HICR2] & HICR2_IBFIE2;
    case ASPEED_LPC_KCS_3: return s->regs[HICR2] & HICR2_IBFIE3;
    case ASPEED_LPC_KCS_4: return s->regs[HICRB] & HICRB_IBFIE4;
    default: return false;
    }
}

uint64_t aspeed_lpc_read(AspeedLpc* s, hwaddr offset, unsigned) {
    const int reg = int(offset >> 2);
    if (reg >= ASPEED_LPC_NR_REGS) {
        log_guest_error("aspeed_lpc_read: Out-of-bounds read at offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
    // The BMC taking the host's byte empties the input buffer.
    if (const int channel = kcs_channel_of_idr(reg); channel >= 0) {
        // A reference, so that clearing the flag below changes the register file. A read at 0x024
        // is word 9, channel 0, whose status is word 15 (0x03c).
        uint32_t& str = s->regs[kcs_channels[channel].str];
        // The line is touched only if a byte was waiting, so reading an empty buffer has no effect
        // on the interrupt.
        if (str & STR_IBF) {
            zova_irq_lower(s->subdevice_irqs[channel]);
        }
        str &= ~STR_IBF;
    }
    return s->regs[reg];
}

void aspeed_lpc_write(AspeedLpc* s, hwaddr offset, uint64_t data, unsigned) {
    const int reg = int(offset >> 2);
    if (reg >= ASPEED_LPC_NR_REGS) {
        log_guest_error("aspeed_lpc_write: Out-of-bounds write at offset 0x%lx\n", uint64_t(offset));
        return;
    }
    // Writing data-out marks the output buffer full for the host, which sees the flag in the
    // "strN" property. The written value itself is stored by the common path below.
    if (const int channel = kcs_channel_of_odr(reg); channel >= 0) {
        s->regs[kcs_channels[channel].str] |= STR_OBF;
    }
    s->regs[reg] = uint32_t(data);
}

constexpr MemoryRegionOps aspeed_lpc_ops{
    .read = hook<aspeed_lpc_read>,
    .write = hook<aspeed_lpc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

/// The register and channel of a host-side property name.
bool kcs_property(const char* name, int* reg, int* channel, char* kind) {
    // A linear search over twelve names. The three outputs are written only on a match, so callers
    // give them initial values and must check the result.
    for (int i = 0; i < 4; i++) {
        const KcsChannel& c = kcs_channels[i];
        for (const auto& [n, r, k] : {std::tuple{c.idr_name, c.idr, 'i'}, std::tuple{c.odr_name, c.odr, 'o'},
                                      std::tuple{c.str_name, c.str, 's'}}) {
            if (!strcmp(name, n)) {
                *reg = r;
                *channel = i;
                *kind = k;
                return true;
            }
        }
    }
    return false;
}

void aspeed_kcs_get_register_property(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    AspeedLpc* s = ASPEED_LPC(obj);
    int reg = 0, channel = 0;
    char kind = 0;
    if (!kcs_property(name, &reg, &channel, &kind)) {
        return;
    }
    // The value is copied first; clearing OBF afterwards changes the status word and not the data
    // being handed out. Reading "idrN" or "strN" through this getter has no side effect.
    uint32_t value = s->regs[reg];
    // The host taking the BMC's byte empties the output buffer.
    if (kind == 'o') {
        s->regs[kcs_channels[channel].str] &= ~STR_OBF;
    }
    visit_type_uint32(v, name, &value, errp);
}

void aspeed_kcs_set_register_property(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    AspeedLpc* s = ASPEED_LPC(obj);
    uint32_t value = 0;
    // The value is parsed before any register is touched, so input that the visitor rejects leaves
    // the channel as it was.
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    int reg = 0, channel = 0;
    char kind = 0;
    if (!kcs_property(name, &reg, &channel, &kind) || kind == 's') {
        return;  // the status belongs to the BMC
    }
    // Data goes in before the flag and the interrupt, so that whoever reacts to the interrupt
    // finds the new byte.
    s->regs[reg] = value;
    if (kind == 'i') {
        s->regs[kcs_channels[channel].str] |= STR_IBF;
        // IBF is set even while the interrupt is disabled, which lets a guest that polls the
        // status word see the byte.
        if (aspeed_kcs_channel_ibf_irq_enabled(s, channel)) {
            zova_irq_raise(s->subdevice_irqs[channel]);
        }
    }
}

// Merges the sub-device inputs into one level. With inputs 0 and 4 high the mask is 0x11; dropping
// input 0 leaves 0x10, so the output stays high until input 4 drops too.
void aspeed_lpc_set_irq(AspeedLpc* s, int irq, int level) {
    if (level) {
        s->subdevice_irqs_pending |= 1u << irq;
    } else {
        s->subdevice_irqs_pending &= ~(1u << irq);
    }
    zova_set_irq(s->irq, s->subdevice_irqs_pending != 0);
}

void aspeed_lpc_reset(AspeedLpc* s) {
    s->subdevice_irqs_pending = 0;
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    // Must come after the fill, which would otherwise wipe the configured value.
    s->regs[HICR7] = s->hicr7;
}

void aspeed_lpc_realize(AspeedLpc* s, Error**) {
    // The shared line is registered first and the five sub-device lines follow in enum order.
    // Wiring that addresses outputs by number depends on this order.
    sysbus_init_irq(s, &s->irq);
    for (IRQ*& line : s->subdevice_irqs) {
        sysbus_init_irq(s, &line);
    }
    memory_region_init_with_ops(&s->iomem, s, &aspeed_lpc_ops, s, TYPE_ASPEED_LPC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<aspeed_lpc_set_irq>, ASPEED_LPC_NR_SUBDEVS);
}

// `hicr7` is left out because it is configuration, set by property; its effect on the guest is
// already in `regs`. A change to these fields changes the migration format and calls for a new
// version.
constexpr VMStateField aspeed_lpc_fields[] = {
    VMSTATE(AspeedLpc, regs),
    VMSTATE(AspeedLpc, subdevice_irqs_pending),
};
constexpr VMStateDescription aspeed_lpc_vmstate{
    .name = TYPE_ASPEED_LPC,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_lpc_fields,
};

constexpr Property aspeed_lpc_properties[] = {PROPERTY(AspeedLpc, hicr7, "hicr7", 0u)};

void aspeed_lpc_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed LPC Controller";
    dc->realize = hook<aspeed_lpc_realize>;
    dc->reset = hook<aspeed_lpc_reset>;
    dc->vmsd = &aspeed_lpc_vmstate;
    device_class_set_props(dc, aspeed_lpc_properties);
    // All twelve properties share one getter and one setter, which find the register again by
    // name. A channel added to the table gets its properties here, but the loops that count to 4
    // must grow with it.
    for (const KcsChannel& c : kcs_channels) {
        for (const char* name : {c.idr_name, c.odr_name, c.str_name}) {
            object_class_property_add(dc, name, "uint32", aspeed_kcs_get_register_property,
                                      aspeed_kcs_set_register_property);
        }
    }
}

const TypeRegistration<AspeedLpc> aspeed_lpc_type{{
    .name = TYPE_ASPEED_LPC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_lpc_class_init>,
}};

}  // namespace
}  // namespace zova
