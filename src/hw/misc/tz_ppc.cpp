// The TrustZone peripheral protection controller. Each port's upstream region forwards the accesses that its
// configuration allows to the peripheral behind it; the others read zero and drop writes, or end with a bus error,
// and set the controller's interrupt status.

#include "hw/misc/tz_ppc.h"

#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Filters accesses port by port, testing each one's security and privilege attributes against
// levels held in TZPPC. The input line handlers store those levels, the hooks of a port's upstream
// region call tz_ppc_check, and an access that passes goes on to the port's own address space with
// its attributes unchanged. A refusal can latch irq_status, and ppc_update_irq combines that with
// irq_enable to drive the output line. The port links must be set before realize, which creates
// one region per port up to the highest linked one.
ZOVA_TRACE_EVENT(tz_ppc_reset, "TZ PPC: reset");
ZOVA_TRACE_EVENT(tz_ppc_cfg_nonsec, "TZ PPC: cfg_nonsec[%d] = %d");
ZOVA_TRACE_EVENT(tz_ppc_cfg_ap, "TZ PPC: cfg_ap[%d] = %d");
ZOVA_TRACE_EVENT(tz_ppc_cfg_sec_resp, "TZ PPC: cfg_sec_resp = %d");
ZOVA_TRACE_EVENT(tz_ppc_irq_enable, "TZ PPC: int_enable = %d");
ZOVA_TRACE_EVENT(tz_ppc_irq_clear, "TZ PPC: int_clear = %d");
ZOVA_TRACE_EVENT(tz_ppc_update_irq, "TZ PPC: setting irq line to %d");
ZOVA_TRACE_EVENT(tz_ppc_read_blocked, "TZ PPC: port %d offset 0x%lx read (secure %d user %d) blocked");
ZOVA_TRACE_EVENT(tz_ppc_write_blocked, "TZ PPC: port %d offset 0x%lx write (secure %d user %d) blocked");

void ppc_update_irq(TZPPC* s) {
    // Status and enable are kept apart: a refusal while irq_enable is low stays latched, and the
    // line rises as soon as ppc_irq_enable sees a high level.
    const bool level = s->irq_status && s->irq_enable;
    trace_tz_ppc_update_irq(int(level));
    zova_set_irq(s->irq, level);
}

void ppc_cfg_nonsec(TZPPC* s, int n, int level) {
    trace_tz_ppc_cfg_nonsec(n, level);
    // The line number indexes a fixed array; ppc_init creates TZ_NUM_PORTS lines under this name,
    // so valid numbers are 0 to 15.
    assert(n < TZ_NUM_PORTS && "n < TZ_NUM_PORTS");
    s->cfg_nonsec[n] = level != 0;
}

void ppc_cfg_ap(TZPPC* s, int n, int level) {
    trace_tz_ppc_cfg_ap(n, level);
    assert(n < TZ_NUM_PORTS && "n < TZ_NUM_PORTS");
    s->cfg_ap[n] = level != 0;
}

void ppc_cfg_sec_resp(TZPPC* s, int, int level) {
    trace_tz_ppc_cfg_sec_resp(level);
    s->cfg_sec_resp = level != 0;
}

void ppc_irq_enable(TZPPC* s, int, int level) {
    trace_tz_ppc_irq_enable(level);
    s->irq_enable = level != 0;
    ppc_update_irq(s);
}

void ppc_irq_clear(TZPPC* s, int, int level) {
    trace_tz_ppc_irq_clear(level);
    s->irq_clear = level != 0;
    // A high level drops the latched status at once and, for as long as it is held, keeps
    // tz_ppc_check from latching a new one.
    if (s->irq_clear) {
        s->irq_status = false;
        ppc_update_irq(s);
    }
}

/// Whether an access through port `n` may pass; a refused one sets the interrupt status.
bool tz_ppc_check(TZPPC* s, int n, MemTxAttrs attrs) {
    // A set bit lifts the security test for that port but not the privilege test. With nonsec_mask
    // 0x5, ports 0 and 2 take both secure and non-secure accesses.
    const bool nonsec_ok = (s->nonsec_mask >> n) & 1;
    // The security match is exact in both directions: with cfg_nonsec[n] false a non-secure access
    // is refused (0 == 0), and with it true a secure one is refused (1 == 1). Apart from that, a
    // user access needs cfg_ap[n], while a privileged one passes whatever cfg_ap[n] holds.
    if ((!nonsec_ok && bool(attrs.secure) == s->cfg_nonsec[n]) || (attrs.user && !s->cfg_ap[n])) {
        if (!s->irq_clear) {
            s->irq_status = true;
            ppc_update_irq(s);
        }
        return false;
    }
    return true;
}

MemTxResult tz_ppc_read(TZPPCPort* p, hwaddr offset, uint64_t* pdata, unsigned size, MemTxAttrs attrs) {
    TZPPC* s = p->ppc;
    // The hooks receive only the port, so its number comes from its position in the controller's
    // array: a pointer to port[3] gives 3. This holds only while ports live inside that array.
    const int n = int(p - s->port.data());
    if (!tz_ppc_check(s, n, attrs)) {
        trace_tz_ppc_read_blocked(n, uint64_t(offset), int(attrs.secure), int(attrs.user));
        *pdata = 0;
        // cfg_sec_resp chooses only how the refusal looks to the master; tz_ppc_check has by now
        // dealt with the interrupt status in either case.
        return s->cfg_sec_resp ? MEMTX_ERROR : MEMTX_OK;
    }
    MemTxResult result = MEMTX_OK;
    *pdata = address_space_load(&p->downstream_as, offset, size, std::endian::little, attrs, &result);
    return result;
}

MemTxResult tz_ppc_write(TZPPCPort* p, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs attrs) {
    TZPPC* s = p->ppc;
    const int n = int(p - s->port.data());
    if (!tz_ppc_check(s, n, attrs)) {
        trace_tz_ppc_write_blocked(n, uint64_t(offset), int(attrs.secure), int(attrs.user));
        return s->cfg_sec_resp ? MEMTX_ERROR : MEMTX_OK;
    }
    MemTxResult result = MEMTX_OK;
    address_space_store(&p->downstream_as, offset, value, size, std::endian::little, attrs, &result);
    return result;
}

constexpr MemoryRegionOps ppc_ops{
    .read_with_attrs = hook<tz_ppc_read>,
    .write_with_attrs = hook<tz_ppc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

// Nothing maps a placeholder port: reaching one is a fault of the board.
[[noreturn]] void ppc_dummy_fault() {
    error_report_msg("tz-ppc: access to a port that has no peripheral");
    abort();
}

// All three hooks end in the same abort, so the result does not depend on which of them the memory
// core calls first.
bool tz_ppc_dummy_accepts(void*, hwaddr, unsigned, bool, MemTxAttrs) { ppc_dummy_fault(); }
uint64_t tz_ppc_dummy_read(void*, hwaddr, unsigned) { ppc_dummy_fault(); }
void tz_ppc_dummy_write(void*, hwaddr, uint64_t, unsigned) { ppc_dummy_fault(); }

constexpr MemoryRegionOps ppc_dummy_ops{
    .read = tz_ppc_dummy_read,
    .write = tz_ppc_dummy_write,
    .valid = {.accepts = tz_ppc_dummy_accepts},
};

// With these levels low, a port takes only secure privileged accesses, or any privileged access if
// its nonsec_mask bit is set, and refused ones read zero or are dropped without a bus error.
void ppc_reset(TZPPC* s) {
    trace_tz_ppc_reset();
    s->cfg_sec_resp = false;
    s->cfg_nonsec.fill(false);
    s->cfg_ap.fill(false);
}

void ppc_init(TZPPC* s) {
    zdev_init_gpio_in_named(s, hook<ppc_cfg_nonsec>, "cfg_nonsec", TZ_NUM_PORTS);
    zdev_init_gpio_in_named(s, hook<ppc_cfg_ap>, "cfg_ap", TZ_NUM_PORTS);
    zdev_init_gpio_in_named(s, hook<ppc_cfg_sec_resp>, "cfg_sec_resp", 1);
    zdev_init_gpio_in_named(s, hook<ppc_irq_enable>, "irq_enable", 1);
    zdev_init_gpio_in_named(s, hook<ppc_irq_clear>, "irq_clear", 1);
    zdev_init_gpio_out_named(s, &s->irq, "irq", 1);
}

void ppc_realize(TZPPC* s, Error**) {
    // Finds the highest linked port. With links on ports 0 and 3, regions 0 to 3 are created and 1
    // and 2 are placeholders; with no links at all, port 0 still gets a placeholder.
    int max_port = 0;
    for (int n = 0; n < TZ_NUM_PORTS; n++) {
        if (s->port_downstream[n]) {
            max_port = n;
        }
    }
    for (int n = 0; n <= max_port; n++) {
        TZPPCPort* p = &s->port[n];
        // The access hooks reach the controller through this pointer, so it has to be set before
        // the region can be used.
        p->ppc = s;
        p->downstream = s->port_downstream[n];
        if (!p->downstream) {
            // Keeps the region numbers equal to the port numbers.
            memory_region_init_with_ops(&p->upstream, s, &ppc_dummy_ops, p, string_printf("tz-ppc-dummy-port[%d]", n),
                                        0x10000);
        } else {
            const std::string name = string_printf("tz-ppc-port[%d]", n);
            address_space_setup(&p->downstream_as, p->downstream, name);
            memory_region_init_with_ops(&p->upstream, s, &ppc_ops, p, name, memory_region_size(p->downstream));
        }
        // Regions are numbered in the order of these calls, so one call per port, placeholders
        // included, makes region n belong to port n.
        sysbus_init_mmio(s, &p->upstream);
    }
}

constexpr VMStateField ppc_fields[] = {
    VMSTATE(TZPPC, cfg_nonsec), VMSTATE(TZPPC, cfg_ap),    VMSTATE(TZPPC, cfg_sec_resp),
    VMSTATE(TZPPC, irq_enable), VMSTATE(TZPPC, irq_clear), VMSTATE(TZPPC, irq_status),
};
constexpr VMStateDescription ppc_vmstate{
    .name = "tz-ppc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ppc_fields,
};

// The argument serves as both index and text: PPC_PORT(3) ties port_downstream[3] to the property
// "port[3]". The list below needs one entry for each of the TZ_NUM_PORTS ports.
#define PPC_PORT(n) PROPERTY_LINK(TZPPC, port_downstream[n], "port[" #n "]", TYPE_MEMORY_REGION)

constexpr Property ppc_properties[] = {
    PROPERTY(TZPPC, nonsec_mask, "NONSEC_MASK", 0),
    PPC_PORT(0),
    PPC_PORT(1),
    PPC_PORT(2),
    PPC_PORT(3),
    PPC_PORT(4),
    PPC_PORT(5),
    PPC_PORT(6),
    PPC_PORT(7),
    PPC_PORT(8),
    PPC_PORT(9),
    PPC_PORT(10),
    PPC_PORT(11),
    PPC_PORT(12),
    PPC_PORT(13),
    PPC_PORT(14),
    PPC_PORT(15),
};

// The views of the peripherals hold them; they go with the controller.
void ppc_unrealize(TZPPC* s) {
    for (TZPPCPort& p : s->port) {
        // Realize sets up an address space only for linked ports; placeholders and the ports above
        // the highest linked one have a null downstream and nothing to tear down.
        if (p.downstream) {
            address_space_teardown(&p.downstream_as);
        }
    }
}

void ppc_class_init(DeviceClass* dc) {
    dc->realize = hook<ppc_realize>;
    dc->unrealize = hook<ppc_unrealize>;
    dc->reset = hook<ppc_reset>;
    dc->vmsd = &ppc_vmstate;
    device_class_set_props(dc, ppc_properties);
}

const TypeRegistration<TZPPC> ppc_type{{
    .name = TYPE_TZ_PPC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<ppc_init>,
    .class_init = hook<ppc_class_init>,
}};

}  // namespace
}  // namespace zova
