// The security controller of the SSE subsystems. It has a secure register block and a non-secure one, holds the
// port masks of the protection controllers and drives them out on lines, and collects the controllers' interrupt
// status. Only the master security controllers' status drives an interrupt of its own.

#include "hw/misc/iotkit_secctl.h"

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// The read events give the offset rounded down to its word and the data already cut to the access
// size. The write events give the raw offset and the full value, and fire before the size check,
// so a write that is then ignored still shows up.
ZOVA_TRACE_EVENT(iotkit_secctl_s_read, "IoTKit SecCtl S regs read: offset 0x%x data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_secctl_s_write, "IoTKit SecCtl S regs write: offset 0x%x data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_secctl_ns_read, "IoTKit SecCtl NS regs read: offset 0x%x data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_secctl_ns_write, "IoTKit SecCtl NS regs write: offset 0x%x data 0x%lx size %u");

// Byte offsets in the secure block. The registers of one PPC group are consecutive words, so the
// handlers turn an offset into an array index with (offset - first) / 4: 0x68 gives (0x68 - 0x60)
// / 4 = 2, which is ahbexp[2]. A new register must not fall inside one of the EXP0 to EXP3 ranges.
enum SReg : uint32_t {
    SECRESPCFG = 0x10,
    NSCCFG = 0x14,
    SECMPCINTSTATUS = 0x1c,
    SECPPCINTSTAT = 0x20,
    SECPPCINTCLR = 0x24,
    SECPPCINTEN = 0x28,
    SECMSCINTSTAT = 0x30,
    SECMSCINTCLR = 0x34,
    SECMSCINTEN = 0x38,
    BRGINTSTAT = 0x40,
    BRGINTCLR = 0x44,
    BRGINTEN = 0x48,
    AHBNSPPC0 = 0x50,
    AHBNSPPCEXP0 = 0x60,
    AHBNSPPCEXP3 = 0x6c,
    APBNSPPC0 = 0x70,
    APBNSPPC1 = 0x74,
    APBNSPPCEXP0 = 0x80,
    APBNSPPCEXP3 = 0x8c,
    AHBSPPPC0 = 0x90,
    AHBSPPPCEXP0 = 0xa0,
    AHBSPPPCEXP3 = 0xac,
    APBSPPPC0 = 0xb0,
    APBSPPPC1 = 0xb4,
    APBSPPPCEXP0 = 0xc0,
    APBSPPPCEXP3 = 0xcc,
    NSMSCEXP = 0xd0,
};

// The non-secure block's own names of the same offsets.
constexpr uint32_t AHBNSPPPC0 = 0x90, AHBNSPPPCEXP0 = 0xa0, AHBNSPPPCEXP3 = 0xac, APBNSPPPC0 = 0xb0, APBNSPPPC1 = 0xb4,
                   APBNSPPPCEXP0 = 0xc0, APBNSPPPCEXP3 = 0xcc;

// The bits that secctl_init hands out as irq_bit_offset: 0 and 1 for apb, from 4 for apbexp and
// from 20 for ahbexp. A PPC given a bit outside this mask could be neither enabled nor
// acknowledged by the guest.
constexpr uint32_t SECPPCINT_MASK = 0x00f000f3;
constexpr uint32_t BRGINTEN_MASK = 0xffff0000;

/// PIDR0 and PIDR2 depend on the block and the version.
uint32_t secctl_id(const IoTKitSecCtl* s, uint32_t offset, bool secure_block) {
    // Versions 0 and 200 share the value 0x0b; 300 alone gets 0x2b.
    return sse_block_ids(secure_block ? 0x52 : 0x53, s->sse_version == 300 ? 0x2b : 0x0b).read(offset);
}

// Cuts the bytes of a narrow read out of the whole register, with the low two address bits as the
// byte position. A 2-byte read at 0x2a of 0x00f000f3 shifts by 16 and masks with 0xffff, giving
// 0x00f0.
uint32_t part_of_word(uint32_t value, hwaddr addr, unsigned size) {
    return size == 4 ? value : uint32_t((value >> ((addr & 3) * 8)) & ((uint64_t{1} << (size * 8)) - 1));
}

// Drives the ap lines from all three masks. The ns bit of a port chooses which privilege mask
// counts: nsp for a non-secure port, sp for a secure one. With three ports, ns = 0b001, nsp =
// 0b000 and sp = 0b011, port 0 takes nsp and goes low, port 1 takes sp and goes high, and port 2
// goes low.
void ppc_update_access_lines(IoTKitSecCtlPPC* ppc) {
    for (int i = 0; i < ppc->numports; i++) {
        const bool v = (ppc->ns >> i) & 1 ? (ppc->nsp >> i) & 1 : (ppc->sp >> i) & 1;
        zova_set_irq(ppc->ap[i], v);
    }
}

// One bit for each port the PPC has: 3 ports give 0x7, a single port gives 0x1. The shift needs
// numports to stay below 32.
uint32_t ppc_mask(const IoTKitSecCtlPPC* ppc) { return (1u << ppc->numports) - 1; }

// Bits beyond the last port are dropped before they are stored, so they read back as zero: writing
// 0xff to the one-port apb[1] leaves 1.
void ppc_ns_write(IoTKitSecCtlPPC* ppc, uint32_t value) {
    ppc->ns = value & ppc_mask(ppc);
    for (int i = 0; i < ppc->numports; i++) {
        zova_set_irq(ppc->nonsec[i], (ppc->ns >> i) & 1);
    }
    // The ns bits select between sp and nsp, so the ap lines can change here although neither of
    // those masks did.
    ppc_update_access_lines(ppc);
}

// For a port that is currently non-secure the new sp bit is stored but leaves its ap line alone;
// it takes effect once ppc_ns_write makes the port secure.
void ppc_sp_write(IoTKitSecCtlPPC* ppc, uint32_t value) {
    ppc->sp = value & ppc_mask(ppc);
    ppc_update_access_lines(ppc);
}

// The mirror image of ppc_sp_write: a new bit shows on the ap line while its port is non-secure,
// and otherwise waits in nsp.
void ppc_nsp_write(IoTKitSecCtlPPC* ppc, uint32_t value) {
    ppc->nsp = value & ppc_mask(ppc);
    ppc_update_access_lines(ppc);
}

/// Calls `f` on every PPC, in the order of their bits in SECPPCINTSTAT.
template <class F>
void for_each_ppc(IoTKitSecCtl* s, F f) {
    for (IoTKitSecCtlPPC& ppc : s->apb) {
        f(&ppc);
    }
    for (IoTKitSecCtlPPC& ppc : s->apbexp) {
        f(&ppc);
    }
    for (IoTKitSecCtlPPC& ppc : s->ahbexp) {
        f(&ppc);
    }
}

// The line is a level, high while some status bit is also enabled. It has to be recomputed after a
// change to either word, which the SECMSCINTEN write and secctl_mscexp_status both do.
void secctl_update_msc_irq(IoTKitSecCtl* s) { zova_set_irq(s->msc_irq, (s->secmscintstat & s->secmscinten) != 0); }

MemTxResult secctl_s_read(IoTKitSecCtl* s, hwaddr addr, uint64_t* pdata, unsigned size, MemTxAttrs) {
    // A byte or halfword read selects the register that contains it; part_of_word later uses the
    // unrounded address to pick the bytes.
    const uint32_t offset = uint32_t(addr) & ~3u;
    uint32_t r = 0;
    switch (offset) {
    case AHBNSPPC0:
    case AHBSPPPC0:
    case BRGINTSTAT: r = 0; break;
    case SECRESPCFG: r = s->secrespcfg; break;
    case NSCCFG: r = s->nsccfg; break;
    case SECMPCINTSTATUS: r = s->mpcintstatus; break;
    case SECPPCINTSTAT: r = s->secppcintstat; break;
    case SECPPCINTEN: r = s->secppcinten; break;
    case BRGINTEN: r = s->brginten; break;
    case SECMSCINTSTAT: r = s->secmscintstat; break;
    case SECMSCINTEN: r = s->secmscinten; break;
    case NSMSCEXP: r = s->nsmscexp; break;
    case AHBNSPPCEXP0 ... AHBNSPPCEXP3: r = s->ahbexp[(offset - AHBNSPPCEXP0) / 4].ns; break;
    // Offset 0x74 gives index (0x74 - 0x70) / 4 = 1, thus apb[1].
    case APBNSPPC0:
    case APBNSPPC1: r = s->apb[(offset - APBNSPPC0) / 4].ns; break;
    case APBNSPPCEXP0 ... APBNSPPCEXP3: r = s->apbexp[(offset - APBNSPPCEXP0) / 4].ns; break;
    case AHBSPPPCEXP0 ... AHBSPPPCEXP3: r = s->ahbexp[(offset - AHBSPPPCEXP0) / 4].sp; break;
    case APBSPPPC0:
    case APBSPPPC1: r = s->apb[(offset - APBSPPPC0) / 4].sp; break;
    case APBSPPPCEXP0 ... APBSPPPCEXP3: r = s->apbexp[(offset - APBSPPPCEXP0) / 4].sp; break;
    // Reading a write-only register is logged and yields the initial 0.
    case SECPPCINTCLR:
    case SECMSCINTCLR:
    case BRGINTCLR: log_guest_error("IotKit SecCtl S block read: write-only offset 0x%x\n", offset); break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            r = secctl_id(s, offset, true);
            break;
        }
        log_guest_error("IotKit SecCtl S block read: bad offset 0x%x\n", offset);
        break;
    }
    r = part_of_word(r, addr, size);
    trace_iotkit_secctl_s_read(offset, uint64_t{r}, size);
    *pdata = r;
    // Guest mistakes are logged and the access still succeeds, so software sees zeros here and not
    // a bus error.
    return MEMTX_OK;
}

MemTxResult secctl_s_write(IoTKitSecCtl* s, hwaddr addr, uint64_t value64, unsigned size, MemTxAttrs) {
    // The offset is not rounded as it is for reads, because anything narrower than a word is
    // dropped below and there is no partial update to merge.
    const uint32_t offset = uint32_t(addr);
    const uint32_t value = uint32_t(value64);
    trace_iotkit_secctl_s_write(offset, value64, size);
    if (size != 4) {
        log_guest_error("IotKit SecCtl S block write: bad size, ignored\n");
        return MEMTX_OK;
    }
    switch (offset) {
    case NSCCFG:
        s->nsccfg = value & 3;
        // The two-bit value travels as the level of a single line, so the receiver sees 0 to 3 and
        // must not treat it as a plain on or off.
        zova_set_irq(s->nsc_cfg_irq, int(s->nsccfg));
        break;
    case SECRESPCFG:
        s->secrespcfg = value & 1;
        zova_set_irq(s->sec_resp_cfg, int(s->secrespcfg));
        break;
    case SECPPCINTCLR:
        // Writing a one clears the bit: status 0x31 with 0x10 written becomes 0x21. The bits go
        // before the pulses below, so a status change that a PPC reports during its pulse is
        // applied afterwards and stands.
        s->secppcintstat &= ~(value & SECPPCINT_MASK);
        // A pulse on the clear line of each PPC acknowledged: it lowers its interrupt while the line is high.
        for_each_ppc(s, [value](IoTKitSecCtlPPC* ppc) {
            if ((value >> ppc->irq_bit_offset) & 1) {
                zova_set_irq(ppc->irq_clear, 1);
                zova_set_irq(ppc->irq_clear, 0);
            }
        });
        break;
    case SECPPCINTEN:
        // The enables are passed on to the PPCs and do not gate SECPPCINTSTAT here; its bits
        // follow the status inputs whether enabled or not.
        s->secppcinten = value & SECPPCINT_MASK;
        for_each_ppc(s, [s](IoTKitSecCtlPPC* ppc) {
            zova_set_irq(ppc->irq_enable, (s->secppcinten >> ppc->irq_bit_offset) & 1);
        });
        break;
    case BRGINTCLR: break;
    case BRGINTEN: s->brginten = value & BRGINTEN_MASK; break;
    // The clear lines follow the written bits as levels, line i from bit i + 16, so a line raised
    // here stays high until a later write with that bit zero. The status word is not touched: a
    // bit there falls when the controller lowers its mscexp_status input.
    case SECMSCINTCLR:
        for (int i = 0; i < IOTS_NUM_EXP_MSC; i++) {
            zova_set_irq(s->mscexp_clear[i], (value >> (i + 16)) & 1);
        }
        break;
    case SECMSCINTEN:
        s->secmscinten = value;
        // Enabling a status that is already pending raises the interrupt at once, and disabling
        // the last pending one lowers it. With status 0x10000, writing 0x10000 raises the line and
        // writing 0 drops it.
        secctl_update_msc_irq(s);
        break;
    // Line i is driven from bit i + 16, while the whole word is kept for reading back.
    case NSMSCEXP:
        s->nsmscexp = value;
        for (int i = 0; i < IOTS_NUM_EXP_MSC; i++) {
            zova_set_irq(s->mscexp_ns[i], (value >> (i + 16)) & 1);
        }
        break;
    case AHBNSPPCEXP0 ... AHBNSPPCEXP3: ppc_ns_write(&s->ahbexp[(offset - AHBNSPPCEXP0) / 4], value); break;
    case APBNSPPC0:
    case APBNSPPC1: ppc_ns_write(&s->apb[(offset - APBNSPPC0) / 4], value); break;
    case APBNSPPCEXP0 ... APBNSPPCEXP3: ppc_ns_write(&s->apbexp[(offset - APBNSPPCEXP0) / 4], value); break;
    case AHBSPPPCEXP0 ... AHBSPPPCEXP3: ppc_sp_write(&s->ahbexp[(offset - AHBSPPPCEXP0) / 4], value); break;
    case APBSPPPC0:
    case APBSPPPC1: ppc_sp_write(&s->apb[(offset - APBSPPPC0) / 4], value); break;
    case APBSPPPCEXP0 ... APBSPPPCEXP3: ppc_sp_write(&s->apbexp[(offset - APBSPPPCEXP0) / 4], value); break;
    case SECMPCINTSTATUS:
    case SECPPCINTSTAT:
    case SECMSCINTSTAT:
    case BRGINTSTAT:
    case AHBNSPPC0:
    case AHBSPPPC0: log_guest_error("IoTKit SecCtl S block write: read-only offset 0x%x\n", offset); break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            log_guest_error("IoTKit SecCtl S block write: read-only offset 0x%x\n", offset);
            break;
        }
        log_guest_error("IotKit SecCtl S block write: bad offset 0x%x\n", offset);
        break;
    }
    return MEMTX_OK;
}

// Of the port masks, this block exposes nsp and nothing else. The offsets that give sp in the
// secure block, such as 0xa0 to 0xac, give nsp here.
MemTxResult secctl_ns_read(IoTKitSecCtl* s, hwaddr addr, uint64_t* pdata, unsigned size, MemTxAttrs) {
    const uint32_t offset = uint32_t(addr) & ~3u;
    uint32_t r = 0;
    switch (offset) {
    case AHBNSPPPC0: r = 0; break;
    case AHBNSPPPCEXP0 ... AHBNSPPPCEXP3: r = s->ahbexp[(offset - AHBNSPPPCEXP0) / 4].nsp; break;
    case APBNSPPPC0:
    case APBNSPPPC1: r = s->apb[(offset - APBNSPPPC0) / 4].nsp; break;
    case APBNSPPPCEXP0 ... APBNSPPPCEXP3: r = s->apbexp[(offset - APBNSPPPCEXP0) / 4].nsp; break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            r = secctl_id(s, offset, false);
        }
        break;
    }
    r = part_of_word(r, addr, size);
    trace_iotkit_secctl_ns_read(offset, uint64_t{r}, size);
    *pdata = r;
    return MEMTX_OK;
}

// Non-secure software can change just the nsp masks, so it affects the ap lines of ports that the
// secure side has already marked non-secure in ns.
MemTxResult secctl_ns_write(IoTKitSecCtl* s, hwaddr addr, uint64_t value64, unsigned size, MemTxAttrs) {
    const uint32_t offset = uint32_t(addr);
    const uint32_t value = uint32_t(value64);
    trace_iotkit_secctl_ns_write(offset, value64, size);
    if (size != 4) {
        log_guest_error("IotKit SecCtl NS block write: bad size, ignored\n");
        return MEMTX_OK;
    }
    switch (offset) {
    case AHBNSPPPCEXP0 ... AHBNSPPPCEXP3: ppc_nsp_write(&s->ahbexp[(offset - AHBNSPPPCEXP0) / 4], value); break;
    case APBNSPPPC0:
    case APBNSPPPC1: ppc_nsp_write(&s->apb[(offset - APBNSPPPC0) / 4], value); break;
    case APBNSPPPCEXP0 ... APBNSPPPCEXP3: ppc_nsp_write(&s->apbexp[(offset - APBNSPPPCEXP0) / 4], value); break;
    case AHBNSPPPC0: log_guest_error("IoTKit SecCtl NS block write: read-only offset 0x%x\n", offset); break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            log_guest_error("IoTKit SecCtl NS block write: read-only offset 0x%x\n", offset);
            break;
        }
        log_guest_error("IotKit SecCtl NS block write: bad offset 0x%x\n", offset);
        break;
    }
    return MEMTX_OK;
}

// Accesses of 1 to 4 bytes are accepted, which is why the handlers deal with the size themselves:
// reads are narrowed and short writes are logged and ignored.
constexpr MemoryRegionOps secctl_s_ops{
    .read_with_attrs = hook<secctl_s_read>,
    .write_with_attrs = hook<secctl_s_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

constexpr MemoryRegionOps secctl_ns_ops{
    .read_with_attrs = hook<secctl_ns_read>,
    .write_with_attrs = hook<secctl_ns_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void secctl_reset(IoTKitSecCtl* s) {
    s->secppcintstat = 0;
    s->secppcinten = 0;
    s->secrespcfg = 0;
    s->nsccfg = 0;
    s->brginten = 0;
    // The masks are cleared in place and not through ppc_ns_write and its siblings, so no output
    // line is driven from here.
    for_each_ppc(s, [](IoTKitSecCtlPPC* ppc) { ppc->ns = ppc->sp = ppc->nsp = 0; });
}

/// A PPC's status input sets its bit of SECPPCINTSTAT.
void ppc_irq_status(IoTKitSecCtlPPC* ppc, int, int level) {
    IoTKitSecCtl* s = ppc->parent;
    // With irq_bit_offset 6, as apbexp[2] has, the bit is 0x40. The parent pointer leads back to
    // the shared status word, as the callback is handed just its PPC.
    const uint32_t bit = 1u << ppc->irq_bit_offset;
    s->secppcintstat = level ? s->secppcintstat | bit : s->secppcintstat & ~bit;
}

// Sets or clears bit n to match the input. The word is for the guest to read at SECMPCINTSTATUS
// and raises no interrupt here.
void secctl_mpc_status(IoTKitSecCtl* s, int n, int level) {
    s->mpcintstatus = level ? s->mpcintstatus | 1u << n : s->mpcintstatus & ~(1u << n);
}

// The expansion inputs use the upper half of the same word: input 1 becomes bit 17, 0x20000. This
// leaves room for at most 16 inputs in each half.
void secctl_mpcexp_status(IoTKitSecCtl* s, int n, int level) { secctl_mpc_status(s, n + 16, level); }

// Input 2 sets bit 18, 0x40000, the same numbering as the enable, clear and ns lines. Unlike the
// PPC and MPC status, a change here also updates the interrupt.
void secctl_mscexp_status(IoTKitSecCtl* s, int n, int level) {
    const uint32_t bit = 1u << (n + 16);
    s->secmscintstat = level ? s->secmscintstat | bit : s->secmscintstat & ~bit;
    secctl_update_msc_irq(s);
}

// Sets up one PPC: its fixed properties, then its lines, named with `name` as prefix. `numports`
// must fit the line arrays of the PPC, and `bit` must be unique among the PPCs and lie in
// SECPPCINT_MASK.
void secctl_init_ppc(IoTKitSecCtl* s, IoTKitSecCtlPPC* ppc, const std::string& name, int numports, int bit) {
    ppc->numports = numports;
    ppc->irq_bit_offset = bit;
    ppc->parent = s;
    zdev_init_gpio_out_named(s, ppc->nonsec.data(), name + "_nonsec", numports);
    zdev_init_gpio_out_named(s, ppc->ap.data(), name + "_ap", numports);
    zdev_init_gpio_out_named(s, &ppc->irq_enable, name + "_irq_enable", 1);
    zdev_init_gpio_out_named(s, &ppc->irq_clear, name + "_irq_clear", 1);
    // Each status input is a single line, so its n is 0 for every PPC and cannot tell them apart;
    // the lambda captures the PPC instead. The pointer stays valid because the PPCs are elements
    // of arrays inside the device.
    zdev_init_gpio_in_named_with_opaque(s, {[ppc](int n, int level) { ppc_irq_status(ppc, n, level); }},
                                        name + "_irq_status", 1);
}

void secctl_init(IoTKitSecCtl* s) {
    secctl_init_ppc(s, &s->apb[0], "apb_ppc0", 3, 0);
    secctl_init_ppc(s, &s->apb[1], "apb_ppc1", 1, 1);
    for (int i = 0; i < IOTS_NUM_EXP_PPC; i++) {
        // For i = 3 the bits are 7 and 23, the top of the two expansion groups in SECPPCINT_MASK.
        secctl_init_ppc(s, &s->apbexp[i], string_printf("apb_ppcexp%d", i), IOTS_PPC_NUM_PORTS, 4 + i);
        secctl_init_ppc(s, &s->ahbexp[i], string_printf("ahb_ppcexp%d", i), IOTS_PPC_NUM_PORTS, 20 + i);
    }
    zdev_init_gpio_out_named(s, &s->sec_resp_cfg, "sec_resp_cfg", 1);
    zdev_init_gpio_out_named(s, &s->nsc_cfg_irq, "nsc_cfg", 1);
    zdev_init_gpio_in_named(s, hook<secctl_mpc_status>, "mpc_status", IOTS_NUM_MPC);
    zdev_init_gpio_in_named(s, hook<secctl_mpcexp_status>, "mpcexp_status", IOTS_NUM_EXP_MPC);
    zdev_init_gpio_in_named(s, hook<secctl_mscexp_status>, "mscexp_status", IOTS_NUM_EXP_MSC);
    zdev_init_gpio_out_named(s, s->mscexp_clear.data(), "mscexp_clear", IOTS_NUM_EXP_MSC);
    zdev_init_gpio_out_named(s, s->mscexp_ns.data(), "mscexp_ns", IOTS_NUM_EXP_MSC);
    zdev_init_gpio_out_named(s, &s->msc_irq, "msc_irq", 1);
    memory_region_init_with_ops(&s->s_regs, s, &secctl_s_ops, s, "iotkit-secctl-s-regs", 0x1000);
    memory_region_init_with_ops(&s->ns_regs, s, &secctl_ns_ops, s, "iotkit-secctl-ns-regs", 0x1000);
    // The order of these two calls fixes the region numbers: the secure block is 0 and the
    // non-secure one 1. Swapping them would map each block at the other's address.
    sysbus_init_mmio(s, &s->s_regs);
    sysbus_init_mmio(s, &s->ns_regs);
}

// The version can be checked no earlier than this, since the property is set between instance init
// and realize. The default 0 passes as well as 200 and 300.
void iotkit_secctl_realize(IoTKitSecCtl* s, Error** errp) {
    if (s->sse_version != 0 && s->sse_version != 200 && s->sse_version != 300) {
        error_set_msg(errp, "invalid sse-version value %d", int(s->sse_version));
    }
}

// Just the guest-written masks are saved; the port count, bit offset and parent are set again by
// secctl_init_ppc when the device is created.
constexpr VMStateField secctl_ppc_fields[] = {
    VMSTATE(IoTKitSecCtlPPC, ns),
    VMSTATE(IoTKitSecCtlPPC, sp),
    VMSTATE(IoTKitSecCtlPPC, nsp),
};
constexpr VMStateDescription secctl_ppc_vmstate{
    .name = "iotkit-secctl-ppc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = secctl_ppc_fields,
};

constexpr VMStateField secctl_mpcintstatus_fields[] = {VMSTATE(IoTKitSecCtl, mpcintstatus)};
constexpr VMStateDescription secctl_mpcintstatus_vmstate{
    .name = "iotkit-secctl-mpcintstatus",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = secctl_mpcintstatus_fields,
};

constexpr VMStateField secctl_msc_fields[] = {
    VMSTATE(IoTKitSecCtl, secmscintstat),
    VMSTATE(IoTKitSecCtl, secmscinten),
    VMSTATE(IoTKitSecCtl, nsmscexp),
};
constexpr VMStateDescription secctl_msc_vmstate{
    .name = "iotkit-secctl/msc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = secctl_msc_fields,
};

// The MPC status and the three MSC words travel in subsections of their own, apart from the main
// field list.
constexpr const VMStateDescription* secctl_subsections[] = {&secctl_mpcintstatus_vmstate, &secctl_msc_vmstate};

constexpr VMStateField secctl_fields[] = {
    VMSTATE(IoTKitSecCtl, secppcintstat),
    VMSTATE(IoTKitSecCtl, secppcinten),
    VMSTATE(IoTKitSecCtl, secrespcfg),
    VMSTATE(IoTKitSecCtl, nsccfg),
    VMSTATE(IoTKitSecCtl, brginten),
    VMSTATE_STRUCT(IoTKitSecCtl, apb, secctl_ppc_vmstate),
    VMSTATE_STRUCT(IoTKitSecCtl, apbexp, secctl_ppc_vmstate),
    VMSTATE_STRUCT(IoTKitSecCtl, ahbexp, secctl_ppc_vmstate),
};
constexpr VMStateDescription secctl_vmstate{
    .name = "iotkit-secctl",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = secctl_fields,
    .subsections = secctl_subsections,
};

constexpr Property secctl_properties[] = {
    PROPERTY(IoTKitSecCtl, sse_version, "sse-version", 0),
};

void secctl_class_init(DeviceClass* dc) {
    dc->realize = hook<iotkit_secctl_realize>;
    dc->reset = hook<secctl_reset>;
    dc->vmsd = &secctl_vmstate;
    device_class_set_props(dc, secctl_properties);
}

const TypeRegistration<IoTKitSecCtl> secctl_type{{
    .name = TYPE_IOTKIT_SECCTL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<secctl_init>,
    .class_init = hook<secctl_class_init>,
}};

}  // namespace
}  // namespace zova
