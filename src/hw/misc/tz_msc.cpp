// The TrustZone master security controller: it gives the accesses of a bus master that knows nothing of TrustZone
// the security state that its configuration says, asking the attribution unit which addresses are secure, and
// blocks a non-secure master's accesses to secure ones.

#include "arm/cpu/idau.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Gives each access from the upstream region a verdict and either answers it here or forwards it
// with rewritten security attributes. The input line handlers only store levels in TZMSC;
// tz_msc_check combines those levels with the attribution unit's reply into an MscAction, which
// the read and write hooks carry out. A blocked access that ends in a bus error can also latch
// irq_status, which drives the output line until msc_irq_clear drops it. Both links must be set
// before realize, which sizes the upstream region from the downstream one.
ZOVA_TRACE_EVENT(tz_msc_reset, "TZ MSC: reset");
ZOVA_TRACE_EVENT(tz_msc_cfg_nonsec, "TZ MSC: cfg_nonsec = %d");
ZOVA_TRACE_EVENT(tz_msc_cfg_sec_resp, "TZ MSC: cfg_sec_resp = %d");
ZOVA_TRACE_EVENT(tz_msc_irq_clear, "TZ MSC: int_clear = %d");
ZOVA_TRACE_EVENT(tz_msc_update_irq, "TZ MSC: setting irq line to %d");
ZOVA_TRACE_EVENT(tz_msc_access_blocked, "TZ MSC: offset 0x%lx access blocked");

constexpr char TYPE_TZ_MSC[] = "tz-msc";

struct TZMSC : SysBusDevice {
    bool cfg_nonsec = false;
    bool cfg_sec_resp = false;
    bool irq_clear = false;
    bool irq_status = false;
    IRQ* irq = nullptr;
    MemoryRegion* downstream = nullptr;
    AddressSpace downstream_as;
    MemoryRegion upstream;
    // tz_msc_check uses this on each access with no null test, because realize refuses a device
    // whose link is unset.
    Object* idau = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<TZMSC> TZ_MSC{TYPE_TZ_MSC};

// BusError and RazWi end the access in the controller; Secure and NonSecure let it through and
// also name the state it carries downstream.
enum class MscAction { BusError, RazWi, Secure, NonSecure };

void msc_update_irq(TZMSC* s) {
    trace_tz_msc_update_irq(int(s->irq_status));
    zova_set_irq(s->irq, s->irq_status);
}

void msc_cfg_nonsec(TZMSC* s, int, int level) {
    trace_tz_msc_cfg_nonsec(level);
    s->cfg_nonsec = level != 0;
}

void msc_cfg_sec_resp(TZMSC* s, int, int level) {
    trace_tz_msc_cfg_sec_resp(level);
    s->cfg_sec_resp = level != 0;
}

void msc_irq_clear(TZMSC* s, int, int level) {
    trace_tz_msc_irq_clear(level);
    s->irq_clear = level != 0;
    // Only a high level clears the latched status. A low level just lets later blocked accesses
    // latch it again.
    if (level) {
        s->irq_status = false;
        msc_update_irq(s);
    }
}

MscAction tz_msc_check(TZMSC* s, hwaddr addr) {
    const IDAUAttribution a = IDAU_INTERFACE_GET_CLASS(s->idau)->check(s->idau, uint32_t(addr));
    // Exempt addresses are never blocked, so this test comes first and the master's own configured
    // state goes out with the access.
    if (a.exempt) {
        return s->cfg_nonsec ? MscAction::NonSecure : MscAction::Secure;
    }
    // The address decides here, not the master: with cfg_nonsec false, an access to a non-secure
    // address still goes out as non-secure.
    if (a.ns) {
        return MscAction::NonSecure;
    }
    if (!s->cfg_nonsec) {
        return MscAction::Secure;
    }
    // A non-secure master reaching for a secure address.
    trace_tz_msc_access_blocked(uint64_t(addr));
    // With cfg_sec_resp low the block is silent: the access appears to succeed and irq_status is
    // left as it was.
    if (!s->cfg_sec_resp) {
        return MscAction::RazWi;
    }
    // While the clear line is held high a new block does not latch the interrupt, yet the access
    // still ends in a bus error.
    if (!s->irq_clear) {
        s->irq_status = true;
        msc_update_irq(s);
    }
    return MscAction::BusError;
}

MemTxAttrs forwarded(MemTxAttrs attrs, MscAction action) {
    // The attributes now state a definite security state, so the unspecified mark has to go; the
    // other attributes of the master's access are kept.
    attrs.unspecified = 0;
    attrs.secure = action == MscAction::Secure;
    return attrs;
}

MemTxResult tz_msc_read(TZMSC* s, hwaddr addr, uint64_t* pdata, unsigned size, MemTxAttrs attrs) {
    const MscAction action = tz_msc_check(s, addr);
    switch (action) {
    case MscAction::BusError: *pdata = 0; return MEMTX_ERROR;
    case MscAction::RazWi: *pdata = 0; return MEMTX_OK;
    default: break;
    }
    // Only Secure and NonSecure get this far. The offset in the upstream region is used unchanged
    // as the downstream address, the same value that the attribution unit was asked about.
    MemTxResult result = MEMTX_OK;
    *pdata = address_space_load(&s->downstream_as, addr, size, std::endian::little, forwarded(attrs, action), &result);
    return result;
}

MemTxResult tz_msc_write(TZMSC* s, hwaddr addr, uint64_t value, unsigned size, MemTxAttrs attrs) {
    const MscAction action = tz_msc_check(s, addr);
    switch (action) {
    case MscAction::BusError: return MEMTX_ERROR;
    case MscAction::RazWi: return MEMTX_OK;
    default: break;
    }
    MemTxResult result = MEMTX_OK;
    address_space_store(&s->downstream_as, addr, value, size, std::endian::little, forwarded(attrs, action), &result);
    return result;
}

constexpr MemoryRegionOps msc_ops{
    .read_with_attrs = hook<tz_msc_read>,
    .write_with_attrs = hook<tz_msc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

void msc_reset(TZMSC* s) {
    trace_tz_msc_reset();
    s->cfg_sec_resp = false;
    s->cfg_nonsec = false;
    s->irq_clear = false;
    s->irq_status = false;
}

void msc_init(TZMSC* s) {
    zdev_init_gpio_in_named(s, hook<msc_cfg_nonsec>, "cfg_nonsec", 1);
    zdev_init_gpio_in_named(s, hook<msc_cfg_sec_resp>, "cfg_sec_resp", 1);
    zdev_init_gpio_in_named(s, hook<msc_irq_clear>, "irq_clear", 1);
    zdev_init_gpio_out_named(s, &s->irq, "irq", 1);
}

void tz_msc_realize(TZMSC* s, Error** errp) {
    // Both links are tested before anything is built, so a failed realize leaves no address space
    // to tear down.
    if (!s->downstream) {
        error_set_msg(errp, "MSC 'downstream' link not set");
        return;
    }
    if (!s->idau) {
        error_set_msg(errp, "MSC 'idau' link not set");
        return;
    }
    address_space_setup(&s->downstream_as, s->downstream, "tz-msc-downstream");
    memory_region_init_with_ops(&s->upstream, s, &msc_ops, s, "tz-msc-downstream", memory_region_size(s->downstream));
    sysbus_init_mmio(s, &s->upstream);
}

// Only the line levels and the latched status are saved; the links are properties that the board
// sets.
constexpr VMStateField msc_fields[] = {
    VMSTATE(TZMSC, cfg_nonsec),
    VMSTATE(TZMSC, cfg_sec_resp),
    VMSTATE(TZMSC, irq_clear),
    VMSTATE(TZMSC, irq_status),
};
constexpr VMStateDescription msc_vmstate{
    .name = "tz-msc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = msc_fields,
};

constexpr Property msc_properties[] = {
    PROPERTY_LINK(TZMSC, downstream, "downstream", TYPE_MEMORY_REGION),
    PROPERTY_LINK(TZMSC, idau, "idau", TYPE_IDAU_INTERFACE),
};

// The view of the downstream memory holds it; it goes with the controller.
void tz_msc_unrealize(TZMSC* s) { address_space_teardown(&s->downstream_as); }

void msc_class_init(DeviceClass* dc) {
    dc->realize = hook<tz_msc_realize>;
    dc->unrealize = hook<tz_msc_unrealize>;
    dc->reset = hook<msc_reset>;
    dc->vmsd = &msc_vmstate;
    device_class_set_props(dc, msc_properties);
}

const TypeRegistration<TZMSC> msc_type{{
    .name = TYPE_TZ_MSC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<msc_init>,
    .class_init = hook<msc_class_init>,
}};

}  // namespace
}  // namespace zova
