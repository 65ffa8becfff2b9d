// The 82574 core's register file, PHY, EEPROM, link and interrupt unit. The transmit and receive rings are
// in their own file.

#include "hw/net/e1000e_core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "machine/runstate/runstate.h"

namespace zova {

ZOVA_TRACE_EVENT(e1000e_core_read, "Read from register 0x%lx, %d byte(s), value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_core_write, "Write to register 0x%lx, %d byte(s), value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_regs_read_trivial,
                 "WARNING: Reading register at offset: 0x%05x. It is not fully implemented.");
ZOVA_TRACE_EVENT(e1000e_wrn_regs_read_unknown, "WARNING: Reading unknown register 0x%lx, %d byte(s)");
ZOVA_TRACE_EVENT(e1000e_wrn_regs_write_trivial,
                 "WARNING: Writing to register at offset: 0x%05x. It is not fully implemented.");
ZOVA_TRACE_EVENT(e1000e_wrn_regs_write_ro, "WARNING: Write to RO register 0x%lx, %d byte(s), value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_wrn_regs_write_unknown, "WARNING: Writing to unknown register 0x%lx, %d byte(s), value: 0x%lx");
ZOVA_TRACE_EVENT(e1000e_irq_read_ims, "Current IMS: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_read_ics, "Current ICS: 0x%x");
ZOVA_TRACE_EVENT(e1000e_link_status, "Link up: %d, Duplex: %d, Speed: %d, ASDV: %d");
ZOVA_TRACE_EVENT(
    e1000e_link_read_params,
    "Get link parameters: autodetect: %d, speed: %d, force speed: %d, force duplex: %d, rx flow control %d, tx flow control %d");
ZOVA_TRACE_EVENT(
    e1000e_link_set_params,
    "Set link parameters: autodetect: %d, speed: %d, force speed: %d, force duplex: %d, rx flow control %d, tx flow control %d");
ZOVA_TRACE_EVENT(e1000e_link_set_ext_params, "Set extended link params: ASD check: %d, speed select bypass: %d");
ZOVA_TRACE_EVENT(e1000e_core_ctrl_write, "Write CTRL register 0x%lx, value: 0x%X");
ZOVA_TRACE_EVENT(e1000e_core_ctrl_sw_reset, "Doing SW reset");
ZOVA_TRACE_EVENT(e1000e_core_ctrl_phy_reset, "Doing PHY reset");
ZOVA_TRACE_EVENT(e1000e_vlan_vet, "Setting VLAN ethernet type 0x%X");
ZOVA_TRACE_EVENT(e1000e_mac_set_sw, "Set SW MAC: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(e1000e_rx_set_cso, "RX receive checksum offload enabled: %d");
ZOVA_TRACE_EVENT(e1000e_rx_set_rfctl, "Setting RFCTL=0x%X");
ZOVA_TRACE_EVENT(e1000e_wrn_iscsi_filtering_not_supported,
                 "WARNING: Guest requested iSCSI filtering which is not supported");
ZOVA_TRACE_EVENT(e1000e_wrn_nfsw_filtering_not_supported,
                 "WARNING: Guest requested NFS write filtering which is not supported");
ZOVA_TRACE_EVENT(e1000e_wrn_nfsr_filtering_not_supported,
                 "WARNING: Guest requested NFS read filtering which is not supported");

ZOVA_TRACE_EVENT(e1000e_core_mdic_read, "MDIC READ: PHY[%u][%u] = 0x%x");
ZOVA_TRACE_EVENT(e1000e_core_mdic_read_unhandled, "MDIC READ: PHY[%u][%u] UNHANDLED");
ZOVA_TRACE_EVENT(e1000e_core_mdic_write, "MDIC WRITE: PHY[%u][%u] = 0x%x");
ZOVA_TRACE_EVENT(e1000e_core_mdic_write_unhandled, "MDIC WRITE: PHY[%u][%u] UNHANDLED");
ZOVA_TRACE_EVENT(e1000e_link_status_changed, "New link status: %d");
ZOVA_TRACE_EVENT(e1000e_link_autoneg_flowctl, "Auto-negotiated flow control state: %d");

ZOVA_TRACE_EVENT(e1000e_irq_set_cause_entry, "Going to set IRQ cause 0x%x, ICR: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_set_cause_exit, "Set IRQ cause 0x%x, ICR: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_add_msi_other, "ICR OTHER bit added: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_fix_icr_asserted, "ICR_ASSERTED bit fixed: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_pending_interrupts, "ICR PENDING: 0x%x (ICR: 0x%x, IMS: 0x%x)");
ZOVA_TRACE_EVENT(e1000e_irq_msi_notify, "Sending MSI notification for vector 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_legacy_notify, "IRQ line state: %d");
ZOVA_TRACE_EVENT(e1000e_irq_postponed_by_xitr, "Interrupt postponed by [E]ITR register 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_rearm_timer, "Mitigation timer armed for register 0x%X, delay %ld ns");
ZOVA_TRACE_EVENT(e1000e_irq_msix_notify_vec, "MSI-X notify vector 0x%x");
ZOVA_TRACE_EVENT(e1000e_wrn_msix_vec_wrong, "Wrong MSI-X vector in IVAR: cause 0x%x, IVAR 0x%x");
ZOVA_TRACE_EVENT(e1000e_wrn_msix_invalid, "Invalid MSI-X vector in IVAR: cause 0x%x, IVAR 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_iam_clear_eiame, "Clearing IMS bits due to EIAME, IAM: 0x%X, cause: 0x%X");
ZOVA_TRACE_EVENT(e1000e_irq_icr_clear_eiac, "Clearing ICR bits due to EIAC, ICR: 0x%X, EIAC: 0x%X");
ZOVA_TRACE_EVENT(e1000e_irq_icr_read_entry, "Starting ICR read. Current ICR: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_icr_clear_zero_ims, "Clearing ICR on read due to zero IMS");
ZOVA_TRACE_EVENT(e1000e_irq_icr_clear_nonmsix_icr_read, "Clearing ICR on read due to non MSI-X int");
ZOVA_TRACE_EVENT(e1000e_irq_icr_clear_iame, "Clearing ICR on read due to IAME");
ZOVA_TRACE_EVENT(e1000e_irq_icr_clear_ims_cause, "Clearing ICR on read: an enabled cause is set (ICR 0x%x, IMS 0x%x)");
ZOVA_TRACE_EVENT(e1000e_irq_icr_process_iame, "Clearing IMS due to IAME");
ZOVA_TRACE_EVENT(e1000e_irq_clear_ims, "Clearing IMS bits 0x%x: 0x%x --> 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_icr_read_exit, "Ending ICR read. Current ICR: 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_icr_write, "Clearing ICR bits 0x%x: 0x%x --> 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_write_ics, "Adding ICR bits 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_set_ims, "Setting IMS bits 0x%x: 0x%x --> 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_msix_pending_clearing,
                 "Clearing MSI-X pending bit for cause 0x%x, IVAR config 0x%x, vector %u");
ZOVA_TRACE_EVENT(e1000e_irq_fire_all_timers,
                 "Firing all delay/throttling timers on all interrupts enable (0x%X written to IMS)");
ZOVA_TRACE_EVENT(e1000e_irq_adding_delayed_causes, "Merging delayed causes 0x%X to ICR 0x%X");
ZOVA_TRACE_EVENT(e1000e_irq_ims_clear_set_imc, "Clearing IMS bits due to IMC write 0x%x");
ZOVA_TRACE_EVENT(e1000e_irq_itr_set, "Setting ITR to 0x%X");
ZOVA_TRACE_EVENT(e1000e_irq_eitr_set, "Setting EITR[%d] to %u");
ZOVA_TRACE_EVENT(e1000e_irq_rdtr_fpd_running, "FPD written to RDTR when RDTR timer is running");
ZOVA_TRACE_EVENT(e1000e_irq_rdtr_fpd_not_running, "FPD written to RDTR when RDTR timer is not running");
ZOVA_TRACE_EVENT(e1000e_irq_tidv_fpd_running, "FPD written to TIDV when TIDV timer is running");
ZOVA_TRACE_EVENT(e1000e_irq_tidv_fpd_not_running, "FPD written to TIDV when TIDV timer is not running");
ZOVA_TRACE_EVENT(e1000e_irq_fire_delayed_interrupts, "Firing delayed interrupts");
ZOVA_TRACE_EVENT(e1000e_irq_throttling_timer, "Mitigation timer shot for register 0x%X");
ZOVA_TRACE_EVENT(e1000e_irq_throttling_no_pending_interrupts, "No pending interrupts to notify");
ZOVA_TRACE_EVENT(e1000e_irq_msi_notify_postponed, "Sending MSI postponed by ITR");
ZOVA_TRACE_EVENT(e1000e_irq_legacy_notify_postponed, "Raising legacy IRQ postponed by ITR");
ZOVA_TRACE_EVENT(e1000e_irq_throttling_no_pending_vec, "No pending interrupts for vector %d");
ZOVA_TRACE_EVENT(e1000e_irq_msix_notify_postponed_vec, "Sending MSI-X postponed by EITR[%d]");
ZOVA_TRACE_EVENT(e1000e_vm_state_running, "VM state is running");
ZOVA_TRACE_EVENT(e1000e_vm_state_stopped, "VM state is stopped");

namespace {

// Interrupt causes.
constexpr uint32_t E1000_ICR_TXDW = 0x00000001;
constexpr uint32_t E1000_ICR_LSC = 0x00000004;
constexpr uint32_t E1000_ICR_MDAC = 0x00000200;
constexpr uint32_t E1000_ICR_RXQ0 = 0x00100000;
constexpr uint32_t E1000_ICR_RXQ1 = 0x00200000;
constexpr uint32_t E1000_ICR_TXQ0 = 0x00400000;
constexpr uint32_t E1000_ICR_TXQ1 = 0x00800000;
constexpr uint32_t E1000_ICR_OTHER = 0x01000000;
constexpr uint32_t E1000_ICR_ASSERTED = 0x80000000;
// Causes that MSI-X delivers through the one OTHER entry of IVAR. LSC (0x4) and MDAC (0x200) are
// among them, as 0x70244 has both bits. update_interrupt_state derives OTHER from this mask and
// set_icr acknowledges the whole mask with it, so the two uses must stay in step.
constexpr uint32_t E1000_ICR_OTHER_CAUSES = 0x00070244;
// Bits that a write to IMS can set. ASSERTED (bit 31) lies outside the mask, so an enabled cause
// is not mistaken for that summary bit when ICR and IMS are combined.
constexpr uint32_t E1000_IMS_VALID_MASK = 0x01F782D7;
// The five causes with an IVAR entry, bits 20 to 24: RXQ0, RXQ1, TXQ0, TXQ1 and OTHER. They are
// the same five as in msix_causes.
constexpr uint32_t E1000_ICR_MSIX_MASK = 0x01F00000;

constexpr uint32_t E1000_CTRL_EXT_SPD_BYPS = 1u << 15;
constexpr uint32_t E1000_CTRL_EXT_ASDCHK = 1u << 12;
constexpr uint32_t E1000_CTRL_EXT_EE_RST = 1u << 13;
constexpr uint32_t E1000_CTRL_EXT_EIAME = 1u << 24;
constexpr uint32_t E1000_CTRL_EXT_IAME = 1u << 27;
constexpr uint32_t E1000_CTRL_EXT_INT_TIMERS_CLEAR_ENA = 1u << 29;
constexpr uint32_t E1000_CTRL_EXT_PBA_CLR = 1u << 31;

constexpr uint32_t E1000_CTRL_FD = 1u << 0;
constexpr uint32_t E1000_CTRL_GIO_MASTER_DISABLE = 1u << 2;
constexpr uint32_t E1000_CTRL_ASDE = 1u << 5;
constexpr unsigned E1000_CTRL_SPD_SHIFT = 8;
constexpr uint32_t E1000_CTRL_FRCSPD = 1u << 11;
constexpr uint32_t E1000_CTRL_FRCDPX = 1u << 12;
constexpr uint32_t E1000_CTRL_RFCE = 1u << 27;
constexpr uint32_t E1000_CTRL_TFCE = 1u << 28;
constexpr uint32_t E1000_CTRL_PHY_RST = 1u << 31;

constexpr uint32_t E1000_STATUS_FD = 1u << 0;
constexpr uint32_t E1000_STATUS_SPEED_100 = 0x40;
constexpr uint32_t E1000_STATUS_SPEED_1000 = 0x80;
constexpr uint32_t E1000_STATUS_ASDV_SHIFT = 8;
constexpr uint32_t E1000_STATUS_PHYRA = 1u << 10;
constexpr uint32_t E1000_STATUS_GIO_MASTER_ENABLE = 1u << 19;

// Top bit of a four-bit IVAR entry; the three bits below it hold the vector number.
constexpr uint32_t E1000_IVAR_INT_ALLOC_VALID = 0x8;

constexpr uint32_t E1000_RXCSUM_TUOFLD = 1u << 9;

// MDIC as set_mdic takes it apart: data in bits 0 to 15, PHY register in bits 16 to 20, PHY
// address in bits 21 to 25, then the operation and result flags.
constexpr uint32_t E1000_MDIC_DATA_MASK = 0xffff;
constexpr uint32_t E1000_MDIC_OP_WRITE = 1u << 26;
constexpr uint32_t E1000_MDIC_OP_READ = 1u << 27;
constexpr uint32_t E1000_MDIC_READY = 1u << 28;
constexpr uint32_t E1000_MDIC_INT_EN = 1u << 29;
constexpr uint32_t E1000_MDIC_ERROR = 1u << 30;

// Shared by EERD and EEWR: start in bit 0, done in bit 1, a 14-bit word address from bit 2 and the
// data word in bits 16 to 31.
constexpr uint32_t E1000_EERW_START = 1;
constexpr uint32_t E1000_EERW_DONE = 2;
constexpr unsigned E1000_EERW_ADDR_SHIFT = 2;
constexpr uint32_t E1000_EERW_ADDR_MASK = 0x3fff;
constexpr unsigned E1000_EERW_DATA_SHIFT = 16;

// PHY registers of page 0 beyond the shared ones.
constexpr unsigned PHY_PAGE = 22;
constexpr unsigned PHY_OEM_BITS = 25;
constexpr uint16_t PHY_OEM_BITS_ANRESTART = 1u << 10;
// BMCR bits that are stored. Restart (bit 9) and reset (bit 15) are left out, since they are
// commands and must read back as zero.
constexpr uint16_t PHY_CTRL_WRITE_MASK = 0x7dc0;
// Seven bits of page number are kept, so a page without any registers can be selected.
// phy_capability must therefore check the range before it indexes the table.
constexpr uint16_t PHY_PAGE_MASK = 0x7f;

// Floor for the throttling registers, in units of 256 ns: 500 * 256 = 128000 ns, so one timer lets
// through at most about 7800 interrupts per second.
constexpr uint32_t MIN_ITR = 500;

bool msix_on(E1000ECore* core) { return msix_enabled(core->owner); }
NetClientState* queue0(E1000ECore* core) { return zova_get_queue(core->owner_nic); }
E1000MacRegs macregs(E1000ECore* core) { return core->mac; }
E1000PhyRegs phy0(E1000ECore* core) { return core->phy[0]; }
// Deadlines are computed on the virtual clock because the timers are set up on that clock; the two
// must match.
int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// ---- Moderation timers ----

void intrmgr_rearm_timer(E1000EIntrTimer* timer) {
    const int64_t delay_ns = int64_t(timer->core->mac[timer->delay_reg]) * timer->delay_resolution_ns;
    trace_e1000e_irq_rearm_timer(timer->delay_reg << 2, delay_ns);
    timer_arm_ns(&timer->timer, now_ns() + delay_ns);
    timer->running = true;
}

// Counterpart of intrmgr_timer_pause. The time that had already passed before the pause is not
// credited: the full delay starts again.
void intrmgr_timer_resume(E1000EIntrTimer* timer) {
    if (timer->running) {
        intrmgr_rearm_timer(timer);
    }
}

// Cancels the host timer but leaves running set, which is how intrmgr_timer_resume knows what to
// arm again. The flag is also part of the saved state, so this works across a save and load.
void intrmgr_timer_pause(E1000EIntrTimer* timer) {
    if (timer->running) {
        timer_cancel(&timer->timer);
    }
}

// Unlike a pause, this forgets the timer: with running cleared, a later resume does not bring it
// back.
void intrmgr_stop_timer(E1000EIntrTimer* timer) {
    if (timer->running) {
        timer_cancel(&timer->timer);
        timer->running = false;
    }
}

// Stops the five timers that hold causes in delayed_causes. The throttling timers are left alone,
// because they space out interrupts and hold no causes.
void intrmgr_stop_delay_timers(E1000ECore* core) {
    intrmgr_stop_timer(&core->radv);
    intrmgr_stop_timer(&core->rdtr);
    intrmgr_stop_timer(&core->raid);
    intrmgr_stop_timer(&core->tidv);
    intrmgr_stop_timer(&core->tadv);
}

/// Nothing is held back while MSI-X is on; causes held from before it was enabled go out with the next ones.
uint32_t intrmgr_collect_delayed_causes(E1000ECore* core) {
    const uint32_t causes = core->delayed_causes;
    core->delayed_causes = 0;
    intrmgr_stop_delay_timers(core);
    return causes;
}

// Adding cause 0 is enough, because e1000e_set_interrupt_cause merges whatever is held in
// delayed_causes before it updates the interrupt state.
void intrmgr_fire_delayed_interrupts(E1000ECore* core) {
    trace_e1000e_irq_fire_delayed_interrupts();
    e1000e_set_interrupt_cause(core, 0);
}

// Expiry of any of the five delay timers. The first one to expire delivers all the held causes and
// stops the others, so a receive timer also flushes transmit causes.
void intrmgr_on_timer(E1000EIntrTimer* timer) {
    timer->running = false;
    trace_e1000e_irq_throttling_timer(timer->delay_reg << 2);
    intrmgr_fire_delayed_interrupts(timer->core);
}

// Expiry of the ITR timer, which serves MSI and the legacy line. It is also called directly by
// set_ims after that has cancelled the timer.
void intrmgr_on_throttling_timer(E1000EIntrTimer* timer) {
    E1000ECore* core = timer->core;
    // Must come before the cause update below: postpone_by_xitr looks at this flag and would hold
    // the interrupt back again if it were still set.
    timer->running = false;
    if (msix_on(core)) {
        return;  // MSI-X came on while the timer ran: its vectors have throttling timers of their own
    }
    if (!core->itr_intr_pending) {
        trace_e1000e_irq_throttling_no_pending_interrupts();
        return;
    }
    if (msi_enabled(core->owner)) {
        trace_e1000e_irq_msi_notify_postponed();
        // send_msi recorded these causes as signalled even though the message was held back.
        // Without this reset it would find no fresh cause and send nothing.
        core->msi_causes_pending = 0;  // the next update signals again
    } else {
        trace_e1000e_irq_legacy_notify_postponed();
    }
    e1000e_set_interrupt_cause(core, 0);
}

// Expiry of one vector's EITR timer. It sends the held message straight to the vector and does not
// go through ICR and IMS again, as the cause was already accepted when it was postponed.
void intrmgr_on_msix_throttling_timer(E1000EIntrTimer* timer) {
    E1000ECore* core = timer->core;
    // The vector number is the timer's position in core->eitr, so this handler may be attached
    // only to elements of that array.
    const int idx = int(timer - &core->eitr[0]);
    timer->running = false;
    if (!msix_on(core)) {
        return;  // MSI-X went off while the timer ran
    }
    if (!core->eitr_intr_pending[idx]) {
        trace_e1000e_irq_throttling_no_pending_vec(idx);
        return;
    }
    trace_e1000e_irq_msix_notify_postponed_vec(idx);
    msix_notify(core->owner, unsigned(idx));
}

// Binds a timer to its delay register. reg is an index into core->mac, not a byte offset, which is
// why the traces shift it left by 2. The timer object gets a pointer to itself as callback
// argument and so must not move afterwards.
void intrmgr_setup_timer(E1000ECore* core, E1000EIntrTimer* timer, uint32_t reg, uint32_t resolution,
                         void (*expiry)(E1000EIntrTimer*)) {
    timer->delay_reg = reg;
    timer->delay_resolution_ns = resolution;
    timer->core = core;
    timer_setup(&timer->timer, ZovaClockType::Virtual, SCALE_NS, {expiry, timer});
}

// Delay timers count in units of 1024 ns and throttling timers in units of 256 ns. Vector i is
// tied to register EITR + i, the same index that set_eitr and msix_notify_one use.
void intrmgr_pci_realize(E1000ECore* core) {
    intrmgr_setup_timer(core, &core->radv, RADV, 1024, intrmgr_on_timer);
    intrmgr_setup_timer(core, &core->rdtr, RDTR, 1024, intrmgr_on_timer);
    intrmgr_setup_timer(core, &core->raid, RAID, 1024, intrmgr_on_timer);
    intrmgr_setup_timer(core, &core->tadv, TADV, 1024, intrmgr_on_timer);
    intrmgr_setup_timer(core, &core->tidv, TIDV, 1024, intrmgr_on_timer);
    intrmgr_setup_timer(core, &core->itr, ITR, 256, intrmgr_on_throttling_timer);
    for (unsigned i = 0; i < E1000E_MSIX_VEC_NUM; i++) {
        intrmgr_setup_timer(core, &core->eitr[i], EITR + i, 256, intrmgr_on_msix_throttling_timer);
    }
}

template <class F>
void for_each_intr_timer(E1000ECore* core, F f) {
    for (E1000EIntrTimer* timer : {&core->radv, &core->rdtr, &core->raid, &core->tidv, &core->tadv, &core->itr}) {
        f(timer);
    }
    for (E1000EIntrTimer& timer : core->eitr) {
        f(&timer);
    }
}

// Held causes are dropped, not delivered, and the throttling timers stop too, so the first
// interrupt after a reset is not postponed.
void intrmgr_reset(E1000ECore* core) {
    core->delayed_causes = 0;
    for_each_intr_timer(core, intrmgr_stop_timer);
}

/// Whether a throttling timer holds this interrupt back; else it is sent and the timer spaces the next.
bool postpone_by_xitr(E1000EIntrTimer* timer, bool* pending) {
    if (timer->running) {
        trace_e1000e_irq_postponed_by_xitr(timer->delay_reg << 2);
        *pending = true;
        return true;
    }
    if (timer->core->mac[timer->delay_reg] != 0) {
        intrmgr_rearm_timer(timer);
    }
    return false;
}

// Delivers one cause to the vector in its IVAR entry and then applies the automatic clearing. An
// entry of 0xa has the valid bit 8 set and names vector 2. An entry that is not valid, or names a
// vector that does not exist, sends nothing but still reaches the clearing below.
void msix_notify_one(E1000ECore* core, uint32_t cause, uint32_t int_cfg) {
    if (int_cfg & E1000_IVAR_INT_ALLOC_VALID) {
        const unsigned vec = int_cfg & 7;
        if (vec < E1000E_MSIX_VEC_NUM) {
            if (!postpone_by_xitr(&core->eitr[vec], &core->eitr_intr_pending[vec])) {
                trace_e1000e_irq_msix_notify_vec(vec);
                msix_notify(core->owner, vec);
            }
        } else {
            trace_e1000e_wrn_msix_vec_wrong(cause, int_cfg);
        }
    } else {
        trace_e1000e_wrn_msix_invalid(cause, int_cfg);
    }
    uint32_t* mac = core->mac;
    // With EIAME set, delivery masks the cause if IAM selects it, which spares the driver a write
    // to IMC.
    if (mac[CTRL_EXT] & E1000_CTRL_EXT_EIAME) {
        trace_e1000e_irq_iam_clear_eiame(mac[IAM], cause);
        mac[IMS] &= ~(mac[IAM] & cause);
    }
    trace_e1000e_irq_icr_clear_eiac(mac[ICR], mac[EIAC]);
    // EIAC selects the causes that acknowledge themselves on delivery. They also leave
    // msi_causes_pending, so that the next occurrence counts as fresh in send_msi and is signalled
    // again.
    const uint32_t auto_clear = mac[EIAC] & cause;
    mac[ICR] &= ~auto_clear;
    core->msi_causes_pending &= ~auto_clear;
    // Without IAME the self-acknowledged causes are masked as well, and the driver enables them
    // again through IMS.
    if (!(mac[CTRL_EXT] & E1000_CTRL_EXT_IAME)) {
        mac[IMS] &= ~auto_clear;
    }
}

/// The IVAR entries of the MSI-X causes, in notification order.
struct MsixCause {
    uint32_t cause;
    unsigned ivar_shift;
};
constexpr MsixCause msix_causes[] = {
    {E1000_ICR_RXQ0, 0}, {E1000_ICR_RXQ1, 4}, {E1000_ICR_TXQ0, 8}, {E1000_ICR_TXQ1, 12}, {E1000_ICR_OTHER, 16},
};

// causes is a copy taken by the caller, so the changes that msix_notify_one makes to ICR and IMS
// for one cause do not hide the ones after it. Two causes may share a vector; the second is then
// subject to the throttling that the first has started.
void msix_notify_causes(E1000ECore* core, uint32_t causes) {
    for (const MsixCause& c : msix_causes) {
        if (causes & c.cause) {
            msix_notify_one(core, c.cause, (core->mac[IVAR] >> c.ivar_shift) & 0xf);
        }
    }
}

// Decodes the IVAR entry as msix_notify_one does, but withdraws the vector's pending bit instead
// of sending a message.
void msix_clear_pending_one(E1000ECore* core, uint32_t cause, uint32_t int_cfg) {
    if (int_cfg & E1000_IVAR_INT_ALLOC_VALID) {
        const unsigned vec = int_cfg & 7;
        if (vec < E1000E_MSIX_VEC_NUM) {
            trace_e1000e_irq_msix_pending_clearing(cause, int_cfg, vec);
            msix_clr_pending(core->owner, int(vec));
        } else {
            trace_e1000e_wrn_msix_vec_wrong(cause, int_cfg);
        }
    } else {
        trace_e1000e_wrn_msix_invalid(cause, int_cfg);
    }
}

// ASSERTED summarizes ICR: set when any other bit is set, whether or not that cause is enabled in
// IMS. It is cleared first so that it cannot keep itself alive once the last real cause is gone.
void fix_icr_asserted(E1000ECore* core) {
    uint32_t* mac = core->mac;
    mac[ICR] &= ~E1000_ICR_ASSERTED;
    if (mac[ICR]) {
        mac[ICR] |= E1000_ICR_ASSERTED;
    }
    trace_e1000e_irq_fix_icr_asserted(mac[ICR]);
}

// Messages are edges, so only causes that were not enabled and set at the last call trigger one.
// With causes 0x00500000 and 0x00100000 already signalled, fresh is 0x00400000, and only TXQ0 is
// notified.
void send_msi(E1000ECore* core, bool msix) {
    uint32_t* mac = core->mac;
    const uint32_t causes = mac[ICR] & mac[IMS] & ~E1000_ICR_ASSERTED;
    const uint32_t fresh = causes & ~core->msi_causes_pending;
    // Recorded before the notification, because msix_notify_one removes the self-acknowledged
    // causes from this field and a later assignment would put them back.
    core->msi_causes_pending = causes;
    if (!fresh) {
        return;
    }
    if (msix) {
        msix_notify_causes(core, fresh);
    } else if (!postpone_by_xitr(&core->itr, &core->itr_intr_pending)) {
        trace_e1000e_irq_msi_notify(fresh);
        msi_notify(core->owner, 0);
    }
}

// The single place where ICR and IMS are turned into a message or a line level. Code that changes
// either register must call it afterwards, or the guest sees an outdated interrupt state.
void update_interrupt_state(E1000ECore* core) {
    uint32_t* mac = core->mac;
    const bool msix = msix_on(core);
    // OTHER exists as a derived cause only with MSI-X on. It must be added before fix_icr_asserted
    // and before the pending test, since it is the bit that IMS and IVAR select.
    if (msix && (mac[ICR] & E1000_ICR_OTHER_CAUSES)) {
        mac[ICR] |= E1000_ICR_OTHER;
        trace_e1000e_irq_add_msi_other(mac[ICR]);
    }
    fix_icr_asserted(core);
    // Reads of ICS return this copy of ICR.
    mac[ICS] = mac[ICR];
    const uint32_t pending = mac[ICR] & mac[IMS];
    // Once nothing is pending, each cause may signal again when it next appears.
    if (!pending) {
        core->msi_causes_pending = 0;
    }
    trace_e1000e_irq_pending_interrupts(pending, mac[ICR], mac[IMS]);

    if (pending && (msix || msi_enabled(core->owner))) {
        send_msi(core, msix);
        return;
    }
    // With either kind of message enabled the legacy line is not touched, not even lowered.
    if (msix || msi_enabled(core->owner)) {
        return;
    }
    if (pending) {
        // Raising the line is throttled, while lowering it below is immediate. IAC counts an
        // interrupt only when the line is really raised, not when it is postponed.
        if (!postpone_by_xitr(&core->itr, &core->itr_intr_pending)) {
            trace_e1000e_irq_legacy_notify(1);
            e1000x_inc_reg_if_not_full(macregs(core), IAC);
            pci_set_irq(core->owner, 1);
        }
    } else {
        trace_e1000e_irq_legacy_notify(0);
        pci_set_irq(core->owner, 0);
    }
}

// ---- Interrupt registers ----

uint32_t mac_icr_read(E1000ECore* core, unsigned) {
    uint32_t* mac = core->mac;
    const uint32_t value = mac[ICR];
    trace_e1000e_irq_icr_read_entry(value);
    if (mac[IMS] == 0) {
        trace_e1000e_irq_icr_clear_zero_ims();
        mac[ICR] = 0;
    }
    if (!msix_on(core)) {
        trace_e1000e_irq_icr_clear_nonmsix_icr_read();
        mac[ICR] = 0;
    }
    if ((mac[ICR] & E1000_ICR_ASSERTED) && (mac[CTRL_EXT] & E1000_CTRL_EXT_IAME)) {
        trace_e1000e_irq_icr_clear_iame();
        mac[ICR] = 0;
        trace_e1000e_irq_icr_process_iame();
        trace_e1000e_irq_clear_ims(mac[IAM], mac[IMS], mac[IMS] & ~mac[IAM]);
        // With IAME set, reading ICR also masks the causes in IAM, so the handler runs with them
        // disabled until it writes IMS.
        mac[IMS] &= ~mac[IAM];
    } else if ((mac[ICR] & E1000_ICR_ASSERTED) && (mac[ICR] & mac[IMS])) {
        // The family's read-to-clear rule: a read clears ICR when a cause that it holds is enabled. Drivers
        // that leave auto-masking off acknowledge the other causes by this read alone.
        trace_e1000e_irq_icr_clear_ims_cause(mac[ICR], mac[IMS]);
        mac[ICR] = 0;
    }
    trace_e1000e_irq_icr_read_exit(mac[ICR]);
    // Needed after the clearing: it lowers the legacy line and lets the causes signal again.
    update_interrupt_state(core);
    return value;
}

// Writing 1 to a bit clears that cause. The IAME masking is decided on the old ICR value, before
// the write takes effect.
void set_icr(E1000ECore* core, unsigned, uint32_t val) {
    uint32_t* mac = core->mac;
    if ((mac[ICR] & E1000_ICR_ASSERTED) && (mac[CTRL_EXT] & E1000_CTRL_EXT_IAME)) {
        trace_e1000e_irq_icr_process_iame();
        mac[IMS] &= ~mac[IAM];
    }
    uint32_t icr = mac[ICR] & ~val;
    // Writing OTHER acknowledges every cause that it stands for.
    if (val & E1000_ICR_OTHER) {
        // If the underlying causes stayed set, update_interrupt_state would derive OTHER from them
        // again and the acknowledgement would have no effect under MSI-X.
        icr &= ~E1000_ICR_OTHER_CAUSES;
    }
    trace_e1000e_irq_icr_write(val, mac[ICR], icr);
    mac[ICR] = icr;
    update_interrupt_state(core);
}

// A software-triggered cause takes the same path as one from the hardware model, so it also
// flushes the causes that are being delayed.
void set_ics(E1000ECore* core, unsigned, uint32_t val) {
    trace_e1000e_irq_write_ics(val);
    e1000e_set_interrupt_cause(core, val);
}

// Ones enable causes and zeros change nothing; disabling goes through IMC. A cause that is already
// set in ICR signals from the update at the end.
void set_ims(E1000ECore* core, unsigned, uint32_t val) {
    uint32_t* mac = core->mac;
    const uint32_t valid = val & E1000_IMS_VALID_MASK;
    trace_e1000e_irq_set_ims(val, mac[IMS], mac[IMS] | valid);
    mac[IMS] |= valid;
    // With PBA_CLR set, enabling a queue cause also withdraws a message still pending on its
    // vector.
    if ((valid & E1000_ICR_MSIX_MASK) && (mac[CTRL_EXT] & E1000_CTRL_EXT_PBA_CLR) && msix_on(core)) {
        for (const MsixCause& c : msix_causes) {
            if (valid & c.cause) {
                msix_clear_pending_one(core, c.cause, (mac[IVAR] >> c.ivar_shift) & 0xf);
            }
        }
    }
    // Happens only when the write enables all the valid bits at once. For example, 0xffffffff is
    // cut to 0x01f782d7 and matches, while a write that leaves out one valid bit does not. IMS was
    // already updated above, so what is flushed here is judged by the new mask.
    if (valid == E1000_IMS_VALID_MASK && (mac[CTRL_EXT] & E1000_CTRL_EXT_INT_TIMERS_CLEAR_ENA)) {
        trace_e1000e_irq_fire_all_timers(val);
        const uint32_t delayed = intrmgr_collect_delayed_causes(core);
        trace_e1000e_irq_adding_delayed_causes(delayed, mac[ICR]);
        mac[ICR] |= delayed;
        if (core->itr.running) {
            // The timer is cancelled before its handler is called by hand; otherwise it would
            // expire a second time later.
            timer_cancel(&core->itr.timer);
            intrmgr_on_throttling_timer(&core->itr);
        }
        for (E1000EIntrTimer& timer : core->eitr) {
            if (timer.running) {
                timer_cancel(&timer.timer);
                intrmgr_on_msix_throttling_timer(&timer);
            }
        }
    }
    update_interrupt_state(core);
}

// Ones disable causes. The update can lower the legacy line, as ICR & IMS may become zero while
// ICR keeps its bits.
void set_imc(E1000ECore* core, unsigned, uint32_t val) {
    uint32_t* mac = core->mac;
    trace_e1000e_irq_ims_clear_set_imc(val);
    trace_e1000e_irq_clear_ims(val, mac[IMS], mac[IMS] & ~val);
    mac[IMS] &= ~val;
    update_interrupt_state(core);
}

// Reports the interval that the guest wrote, not the raised one that the timer uses.
uint32_t mac_itr_read(E1000ECore* core, unsigned) { return core->itr_guest_value; }

// Keeps two values: the guest's own for reading back and the effective one, at least MIN_ITR, in
// core->mac. A guest that writes 0 reads 0 but still gets 500 units, or 128 us, between
// interrupts.
void set_itr(E1000ECore* core, unsigned index, uint32_t val) {
    const uint32_t interval = val & 0xffff;
    trace_e1000e_irq_itr_set(val);
    core->itr_guest_value = interval;
    core->mac[index] = std::max(interval, MIN_ITR);
}

uint32_t mac_eitr_read(E1000ECore* core, unsigned index) { return core->eitr_guest_value[index - EITR]; }

// The same split as in set_itr, for each vector; index - EITR is the vector number. A timer that
// is already running keeps its old deadline.
void set_eitr(E1000ECore* core, unsigned index, uint32_t val) {
    const uint32_t interval = val & 0xffff;
    const unsigned eitr_num = index - EITR;
    trace_e1000e_irq_eitr_set(int(eitr_num), val);
    core->eitr_guest_value[eitr_num] = interval;
    core->mac[index] = std::max(interval, MIN_ITR);
}

constexpr uint32_t E1000_FPD = 1u << 31;

// The low 16 bits are the delay for later packets. Bit 31 is a command and is not stored: if the
// timer is running, the held causes go out now, and collecting them also stops the timer.
void set_rdtr(E1000ECore* core, unsigned index, uint32_t val) {
    core->mac[index] = val & 0xffff;
    if ((val & E1000_FPD) && core->rdtr.running) {
        trace_e1000e_irq_rdtr_fpd_running();
        intrmgr_fire_delayed_interrupts(core);
    } else {
        trace_e1000e_irq_rdtr_fpd_not_running();
    }
}

// Transmit counterpart of set_rdtr. The flush is not limited to transmit causes, since all the
// delayed causes share one field.
void set_tidv(E1000ECore* core, unsigned index, uint32_t val) {
    core->mac[index] = val & 0xffff;
    if ((val & E1000_FPD) && core->tidv.running) {
        trace_e1000e_irq_tidv_fpd_running();
        intrmgr_fire_delayed_interrupts(core);
    } else {
        trace_e1000e_irq_tidv_fpd_not_running();
    }
}

// One bit for each vector, bits 0 to 4. With MSI-X off the value is only stored and no pending bit
// is touched.
void set_pbaclr(E1000ECore* core, unsigned, uint32_t val) {
    core->mac[PBACLR] = val & 0x1f;
    if (!msix_on(core)) {
        return;
    }
    for (unsigned i = 0; i < E1000E_MSIX_VEC_NUM; i++) {
        if (core->mac[PBACLR] & (1u << i)) {
            msix_clr_pending(core->owner, int(i));
        }
    }
}

// ---- PHY, EEPROM and link ----

enum PhyCapability : uint8_t { PHY_R = 1, PHY_W = 2, PHY_ANYPAGE = 4, PHY_RW = PHY_R | PHY_W };

// Built at compile time and indexed by page, then register. Entries not named here stay 0.
// Register 22, the page selector, has to be ANYPAGE: otherwise a guest that has left page 0 could
// not get back.
constexpr std::array<std::array<uint8_t, E1000E_PHY_PAGE_SIZE>, E1000E_PHY_PAGES> phy_regcap = [] {
    std::array<std::array<uint8_t, E1000E_PHY_PAGE_SIZE>, E1000E_PHY_PAGES> caps{};
    auto& p0 = caps[0];
    for (unsigned r : {0u, 4u, 7u, 9u, 22u}) {
        p0[r] = PHY_RW | PHY_ANYPAGE;
    }
    for (unsigned r : {1u, 2u, 3u, 5u, 6u, 8u, 10u, 15u}) {
        p0[r] = PHY_R | PHY_ANYPAGE;
    }
    for (unsigned r : {16u, 18u, 20u, 25u, 26u, 29u, 30u}) {
        p0[r] = PHY_RW;
    }
    for (unsigned r : {17u, 19u, 21u}) {
        p0[r] = PHY_R;
    }
    caps[2][16] = caps[2][18] = caps[2][21] = PHY_RW;
    caps[2][19] = PHY_R;
    caps[3][16] = caps[3][17] = caps[3][18] = caps[3][19] = PHY_RW;
    caps[5][20] = caps[5][21] = PHY_R;
    caps[6][17] = PHY_R;
    return caps;
}();

// Clears all the pages first, which also selects page 0 again. BMCR 0x1140 has autonegotiation
// enabled and BMSR 0x794d has its complete bit (0x20) clear, so after a reset the next link change
// or VM start begins a negotiation.
void phy_reset_values(E1000ECore* core) {
    for (auto& page : core->phy) {
        std::fill(std::begin(page), std::end(page), 0);
    }
    uint16_t* p0 = core->phy[0];
    p0[MII_BMCR] = 0x1140;
    p0[MII_BMSR] = 0x794d;
    p0[MII_PHYID1] = 0x0141;
    p0[MII_PHYID2] = 0x0cb1;
    p0[MII_ANAR] = 0x0de1;
    p0[MII_ANLPAR] = 0x07e0;
    p0[MII_ANER] = 0x0004;
    p0[7] = 0x2001;
    p0[MII_CTRL1000] = 0x0f00;
    p0[MII_STAT1000] = 0x3c00;
    p0[15] = 0x3000;
    p0[16] = 0x3360;
    p0[17] = 0xac08;
    core->phy[2][16] = 0x0088;
    core->phy[2][21] = 0x1046;
    core->phy[3][18] = 0x4005;
}

/// The page that a register is on: page 0 for the any-page registers, else the selected one.
unsigned phy_page_of(const E1000ECore* core, unsigned addr) {
    return (phy_regcap[0][addr] & PHY_ANYPAGE) ? 0 : core->phy[0][PHY_PAGE];
}

// A page out of range gets no rights, which keeps set_mdic from indexing core->phy past its end.
uint8_t phy_capability(unsigned page, unsigned addr) { return page < E1000E_PHY_PAGES ? phy_regcap[page][addr] : 0; }

// Turns on both directions of flow control once a negotiation has completed. In the other case
// CTRL is left alone, so flow control bits set by the guest or by an earlier negotiation remain.
void update_flowctl_status(E1000ECore* core) {
    if (e1000e_autoneg_enabled(core) && (core->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
        trace_e1000e_link_autoneg_flowctl(true);
        core->mac[CTRL] |= E1000_CTRL_TFCE | E1000_CTRL_RFCE;
    } else {
        trace_e1000e_link_autoneg_flowctl(false);
    }
}

void link_down(E1000ECore* core) {
    e1000x_update_regs_on_link_down(macregs(core), phy0(core));
    update_flowctl_status(core);
}

void restart_autoneg(E1000ECore* core) { e1000x_restart_autoneg(macregs(core), phy0(core), &core->autoneg_timer); }

// The restart bit is tested in the written value, as the mask has already removed it from the
// stored one. A restart is ignored unless the same write also has autonegotiation enabled.
void set_phy_ctrl(E1000ECore* core, uint16_t val) {
    core->phy[0][MII_BMCR] = val & PHY_CTRL_WRITE_MASK;
    if ((val & MII_BMCR_ANRESTART) && (val & MII_BMCR_AUTOEN)) {
        restart_autoneg(core);
    }
}

// Stores the bits without the restart command, which therefore reads back as zero.
void set_phy_oem_bits(E1000ECore* core, uint16_t val) {
    core->phy[0][PHY_OEM_BITS] = val & ~PHY_OEM_BITS_ANRESTART;
    if (val & PHY_OEM_BITS_ANRESTART) {
        restart_autoneg(core);
    }
}

void set_phy_page(E1000ECore* core, uint16_t val) { core->phy[0][PHY_PAGE] = val & PHY_PAGE_MASK; }

// Returns true when a handler has stored the value itself; on false, set_mdic stores the raw data.
// BMCR and the page selector arrive here as page 0 from any selected page, while the OEM bits do
// so only when page 0 is selected.
bool phy_write_hook(E1000ECore* core, unsigned page, unsigned addr, uint16_t data) {
    if (page != 0) {
        return false;
    }
    switch (addr) {
    case MII_BMCR: set_phy_ctrl(core, data); return true;
    case PHY_PAGE: set_phy_page(core, data); return true;
    case PHY_OEM_BITS: set_phy_oem_bits(core, data); return true;
    default: return false;
    }
}

// Carries out a PHY access within the register write, so READY is already set when the guest first
// polls. After a reset, writing 0x08210000 (read, PHY 1, register 1) finds 0x794d and leaves
// 0x1821794d in MDIC.
void set_mdic(E1000ECore* core, unsigned, uint32_t val) {
    const uint32_t data = val & E1000_MDIC_DATA_MASK;
    const unsigned addr = (val >> 16) & 0x1f;
    // Only PHY address 1 answers. For another address the command is dropped, and MDIC keeps its
    // previous contents with the error flag added.
    if (((val >> 21) & 0x1f) != 1) {
        val = core->mac[MDIC] | E1000_MDIC_ERROR;
    } else if (val & E1000_MDIC_OP_READ) {
        const unsigned page = phy_page_of(core, addr);
        if (!(phy_capability(page, addr) & PHY_R)) {
            trace_e1000e_core_mdic_read_unhandled(page, addr);
            val |= E1000_MDIC_ERROR;
        } else {
            // val ^ data clears the low 16 bits and keeps the command fields, so the register
            // value can be merged in.
            val = (val ^ data) | core->phy[page][addr];
            trace_e1000e_core_mdic_read(page, addr, val);
        }
    } else if (val & E1000_MDIC_OP_WRITE) {
        const unsigned page = phy_page_of(core, addr);
        if (!(phy_capability(page, addr) & PHY_W)) {
            trace_e1000e_core_mdic_write_unhandled(page, addr);
            val |= E1000_MDIC_ERROR;
        } else {
            trace_e1000e_core_mdic_write(page, addr, data);
            if (!phy_write_hook(core, page, addr, uint16_t(data))) {
                core->phy[page][addr] = uint16_t(data);
            }
        }
    }
    core->mac[MDIC] = val | E1000_MDIC_READY;
    // The completion interrupt is also raised for an access that ended with the error flag.
    if (val & E1000_MDIC_INT_EN) {
        e1000e_set_interrupt_cause(core, E1000_ICR_MDAC);
    }
}

// The read completes at once. Writing 0xd starts a read of word 3; if that word holds 0x1234, EERD
// becomes 0x1234000e, with the address kept and DONE set. An address past the EEPROM, or a write
// without START, leaves DONE clear and the data zero.
void set_eerd(E1000ECore* core, unsigned, uint32_t val) {
    const uint32_t addr = (val >> E1000_EERW_ADDR_SHIFT) & E1000_EERW_ADDR_MASK;
    uint32_t flags = 0;
    uint32_t data = 0;
    if (addr < E1000_EEPROM_WORDS && (val & E1000_EERW_START)) {
        data = core->eeprom[addr];
        flags = E1000_EERW_DONE;
    }
    core->mac[EERD] = flags | addr << E1000_EERW_ADDR_SHIFT | data << E1000_EERW_DATA_SHIFT;
}

// Changes the EEPROM image in memory at once. An address past its end stores nothing and leaves
// DONE clear in the result.
void set_eewr(E1000ECore* core, unsigned, uint32_t val) {
    const uint32_t addr = (val >> E1000_EERW_ADDR_SHIFT) & E1000_EERW_ADDR_MASK;
    const uint32_t data = val >> E1000_EERW_DATA_SHIFT;
    uint32_t flags = 0;
    if (addr < E1000_EEPROM_WORDS && (val & E1000_EERW_START)) {
        core->eeprom[addr] = uint16_t(data);
        flags = E1000_EERW_DONE;
    }
    // The result lands in EERD; EEWR keeps its value.
    core->mac[EERD] = (val & ~3u) | flags;
}

// Negotiation finishes here, after the delay that restart_autoneg started. If the host side has
// lost its link meanwhile, nothing changes and no interrupt is raised.
void autoneg_timer(E1000ECore* core) {
    if (!queue0(core)->link_down) {
        e1000x_update_regs_on_autoneg_done(macregs(core), phy0(core));
        e1000e_start_recv(core);
        // Runs after the PHY registers are brought up to date, because it tests the negotiation
        // complete bit in BMSR.
        update_flowctl_status(core);
        e1000e_set_interrupt_cause(core, E1000_ICR_LSC);
    }
}

// ---- Other register handlers ----

uint32_t mac_readreg(E1000ECore* core, unsigned index) { return core->mac[index]; }

void mac_writereg(E1000ECore* core, unsigned index, uint32_t val) { core->mac[index] = val; }

uint32_t mac_ctrl_read(E1000ECore* core, unsigned) {
    const uint32_t ctrl = core->mac[CTRL];
    trace_e1000e_link_read_params(bool(ctrl & E1000_CTRL_ASDE), (ctrl >> E1000_CTRL_SPD_SHIFT) & 3,
                                  bool(ctrl & E1000_CTRL_FRCSPD), bool(ctrl & E1000_CTRL_FRCDPX),
                                  bool(ctrl & E1000_CTRL_RFCE), bool(ctrl & E1000_CTRL_TFCE));
    return ctrl;
}

// Serves both CTRL and CTRL_DUP and keeps the two equal. RST is not stored, so a guest that polls
// it finds the reset finished.
void set_ctrl(E1000ECore* core, unsigned index, uint32_t val) {
    trace_e1000e_core_ctrl_write(uint64_t(index), val);
    trace_e1000e_link_set_params(bool(val & E1000_CTRL_ASDE), (val >> E1000_CTRL_SPD_SHIFT) & 3,
                                 bool(val & E1000_CTRL_FRCSPD), bool(val & E1000_CTRL_FRCDPX),
                                 bool(val & E1000_CTRL_RFCE), bool(val & E1000_CTRL_TFCE));
    core->mac[CTRL] = core->mac[CTRL_DUP] = val & ~E1000_CTRL_RST;
    if (val & E1000_CTRL_RST) {
        trace_e1000e_core_ctrl_sw_reset();
        e1000x_reset_mac_addr(core->owner_nic, macregs(core), core->permanent_mac);
    }
    if (val & E1000_CTRL_PHY_RST) {
        trace_e1000e_core_ctrl_phy_reset();
        // PHYRA tells the guest that the PHY was reset. It stays set until the guest writes STATUS
        // with that bit clear.
        core->mac[STATUS] |= E1000_STATUS_PHYRA;
    }
}

// Derives duplex, speed and master enable from CTRL and CTRL_EXT at each read and does not store
// them. With the reset values and the link up, CTRL 0x00140241 forces neither duplex nor speed, so
// STATUS 0x202 reads as 0x80283: full duplex, 1000 Mb/s, master enabled.
uint32_t mac_status_read(E1000ECore* core, unsigned) {
    const uint32_t* mac = core->mac;
    uint32_t res = mac[STATUS];
    if (!(mac[CTRL] & E1000_CTRL_GIO_MASTER_DISABLE)) {
        res |= E1000_STATUS_GIO_MASTER_ENABLE;
    }
    if (mac[CTRL] & E1000_CTRL_FRCDPX) {
        res |= (mac[CTRL] & E1000_CTRL_FD) ? E1000_STATUS_FD : 0;
    } else {
        res |= E1000_STATUS_FD;
    }
    if ((mac[CTRL] & E1000_CTRL_FRCSPD) || (mac[CTRL_EXT] & E1000_CTRL_EXT_SPD_BYPS)) {
        // Speed field of CTRL: 0 adds no speed bit, 1 gives 100 Mb/s, and 2 and 3 both give 1000
        // Mb/s.
        switch ((mac[CTRL] >> E1000_CTRL_SPD_SHIFT) & 3) {
        case 0: break;
        case 1: res |= E1000_STATUS_SPEED_100; break;
        default: res |= E1000_STATUS_SPEED_1000; break;
        }
    } else {
        res |= E1000_STATUS_SPEED_1000;
    }
    trace_e1000e_link_status(bool(res & E1000_STATUS_LU), bool(res & E1000_STATUS_FD), (res >> 6) & 3,
                             (res >> E1000_STATUS_ASDV_SHIFT) & 3);
    return res;
}

// The one effect of a write is to clear PHYRA, by writing it as zero. The other bits are ignored.
void set_status(E1000ECore* core, unsigned, uint32_t val) {
    if (!(val & E1000_STATUS_PHYRA)) {
        core->mac[STATUS] &= ~E1000_STATUS_PHYRA;
    }
}

void set_eecd(E1000ECore* core, unsigned, uint32_t val) {
    // Presence, auto-read done and size are the device's own.
    constexpr uint32_t ro_bits = 0x7b00;
    core->mac[EECD] = (core->mac[EECD] & ro_bits) | (val & ~ro_bits);
}

void set_ctrlext(E1000ECore* core, unsigned, uint32_t val) {
    trace_e1000e_link_set_ext_params(bool(val & E1000_CTRL_EXT_ASDCHK), bool(val & E1000_CTRL_EXT_SPD_BYPS));
    // Software-initiated EEPROM reads are done at once.
    core->mac[CTRL_EXT] = val & ~(E1000_CTRL_EXT_ASDCHK | E1000_CTRL_EXT_EE_RST);
}

void set_vet(E1000ECore* core, unsigned, uint32_t val) {
    core->mac[VET] = val & 0xffff;
    trace_e1000e_vlan_vet(core->mac[VET]);
}

void set_16bit(E1000ECore* core, unsigned index, uint32_t val) { core->mac[index] = val & 0xffff; }
// Keeps the ring length a multiple of 128 bytes and below 1 MB; other bits are dropped without
// notice. For example, 0x10ff becomes 0x1080.
void set_dlen(E1000ECore* core, unsigned index, uint32_t val) { core->mac[index] = val & 0xfff80; }
// The low four bits are dropped, so a ring base is aligned to 16 bytes.
void set_dbal(E1000ECore* core, unsigned index, uint32_t val) { core->mac[index] = val & ~0xfu; }
void set_fcrtl(E1000ECore* core, unsigned, uint32_t val) { core->mac[FCRTL] = val & 0x8000fff8; }
void set_fcrth(E1000ECore* core, unsigned, uint32_t val) { core->mac[FCRTH] = val & 0xfff8; }
// A write to RXDCTL is copied to the second queue. A write to RXDCTL1 uses the plain handler and
// changes that queue alone.
void set_rxdctl(E1000ECore* core, unsigned, uint32_t val) { core->mac[RXDCTL] = core->mac[RXDCTL1] = val; }
void set_12bit(E1000ECore* core, unsigned index, uint32_t val) { core->mac[index] = val & 0xfff; }

// The read-only bits keep the value that the reset table gave them (0x06800200 there).
void set_gcr(E1000ECore* core, unsigned, uint32_t val) {
    constexpr uint32_t ro_bits = 0x06800000;
    core->mac[GCR] = (core->mac[GCR] & ro_bits) | (val & ~ro_bits);
}

// Reading tests and takes the semaphore in one step: the returned bit 0 tells whether it was
// already held. A caller that reads 0 owns it and releases it by writing the bit back to 0.
uint32_t mac_swsm_read(E1000ECore* core, unsigned) {
    const uint32_t value = core->mac[SWSM];
    core->mac[SWSM] = value | 1;  // the semaphore is taken by the read
    return value;
}

uint32_t mac_tarc_read(E1000ECore* core, unsigned index) { return core->mac[index] & 0x780007ff; }
uint32_t mac_ics_read(E1000ECore* core, unsigned) {
    trace_e1000e_irq_read_ics(core->mac[ICS]);
    return core->mac[ICS];
}
uint32_t mac_ims_read(E1000ECore* core, unsigned) {
    trace_e1000e_irq_read_ims(core->mac[IMS]);
    return core->mac[IMS];
}

template <uint32_t Mask>
uint32_t mac_low_read(E1000ECore* core, unsigned index) {
    return core->mac[index] & Mask;
}

// Read-to-clear for a 32-bit counter: the guest gets the count since its last read.
uint32_t mac_read_clr4(E1000ECore* core, unsigned index) {
    const uint32_t value = core->mac[index];
    core->mac[index] = 0;
    return value;
}

// For the upper half of a 64-bit counter, with the lower half at index - 1. Reading it clears both
// halves, so the guest has to read the lower half first.
uint32_t mac_read_clr8(E1000ECore* core, unsigned index) {
    const uint32_t value = core->mac[index];
    core->mac[index] = 0;
    core->mac[index - 1] = 0;
    return value;
}

// Writing the upper half completes the station address, so the host's description of the NIC is
// refreshed here and not on a write to the lower half. Both halves are little endian: 0x12005452
// and 0x5634 give 52:54:00:12:34:56.
void set_rah0(E1000ECore* core, unsigned index, uint32_t val) {
    core->mac[index] = val;
    uint8_t address[6];
    store_le<uint32_t>(address, core->mac[RA]);
    store_le<uint16_t>(address + 4, uint16_t(core->mac[RA + 1]));
    trace_e1000e_mac_set_sw(address[0], address[1], address[2], address[3], address[4], address[5]);
    zova_format_nic_info_str(queue0(core), address);
}

// Passes the guest's checksum choice on to the host peer, which is possible only with a vnet
// header. The other offloads are always requested as off.
void update_rx_offloads(E1000ECore* core) {
    const int cso_state = (core->mac[RXCSUM] & E1000_RXCSUM_TUOFLD) ? 1 : 0;
    trace_e1000e_rx_set_cso(cso_state);
    if (core->has_vnet) {
        zova_set_offload(queue0(core)->peer, cso_state, 0, 0, 0, 0);
    }
}

void set_rxcsum(E1000ECore* core, unsigned, uint32_t val) {
    core->mac[RXCSUM] = val;
    update_rx_offloads(core);
}

// Bits 0, 6 and 7 switch a filter off, so the warnings appear when the guest leaves them clear.
// The value is stored either way.
void set_rfctl(E1000ECore* core, unsigned, uint32_t val) {
    trace_e1000e_rx_set_rfctl(val);
    if (!(val & 1)) {
        trace_e1000e_wrn_iscsi_filtering_not_supported();
    }
    if (!(val & (1u << 6))) {
        trace_e1000e_wrn_nfsw_filtering_not_supported();
    }
    if (!(val & (1u << 7))) {
        trace_e1000e_wrn_nfsr_filtering_not_supported();
    }
    core->mac[RFCTL] = val;
}

// These adapters give the ring functions the one signature that the table needs. RDT and TDT also
// pass the index, since both queues share a handler and the index tells them apart.
void set_rctl(E1000ECore* core, unsigned, uint32_t val) { e1000e_set_rx_control(core, val); }
void set_psrctl(E1000ECore* core, unsigned, uint32_t val) { e1000e_set_psrctl(core, val); }
void set_rdt(E1000ECore* core, unsigned index, uint32_t val) { e1000e_set_rdt(core, index, val); }
void set_tdt(E1000ECore* core, unsigned index, uint32_t val) { e1000e_set_tdt(core, index, val); }
void set_tctl(E1000ECore* core, unsigned, uint32_t val) { e1000e_set_tctl(core, val); }

// ---- Access path ----

using ReadHandler = uint32_t (*)(E1000ECore*, unsigned);
using WriteHandler = void (*)(E1000ECore*, unsigned, uint32_t);

// Upper bound of the register indexes that can have a handler. It must cover the largest range in
// build_tables, the 10240 entries from PBM.
constexpr unsigned E1000E_NREGS = 0x6800;

// Dispatch tables indexed by register number (byte offset / 4). A missing read handler makes a
// register unknown to reads; a missing write handler makes it read-only or, without a read handler
// either, unknown.
struct RegisterTables {
    std::array<ReadHandler, E1000E_NREGS> read{};
    std::array<WriteHandler, E1000E_NREGS> write{};
    std::array<uint16_t, E1000E_MAC_REGS> access{};  ///< Displacement to the register reached, bit 0 partial.

    void both(unsigned index, ReadHandler r, WriteHandler w) {
        read[index] = r;
        write[index] = w;
    }
    void range(unsigned first, unsigned count, ReadHandler r, WriteHandler w) {
        for (unsigned i = 0; i < count; i++) {
            both(first + i, r, w);
        }
    }
    // Makes old addresses reach a register elsewhere. The displacement is kept modulo 0x10000, so
    // a target 0x10 lower is stored as 0xfff0 and still comes out right in target_of. Bit 0 is
    // taken by the partial mark, so to - from must be even.
    void alias(unsigned from, unsigned to, unsigned count = 1) {
        for (unsigned i = 0; i < count; i++) {
            access[from + i] = uint16_t((to - from) & 0xfffe);
        }
    }
    // Marks a register whose accesses are traced as not fully implemented. alias assigns the whole
    // entry, so the mark has to be set after any alias of the same index.
    void partial(unsigned index) { access[index] |= 1; }
};

// Later entries replace earlier ones, and several blocks depend on it: a broad range is filled
// first and its exceptions follow.
RegisterTables build_tables() {
    RegisterTables t;
    const ReadHandler R = mac_readreg;
    const WriteHandler W = mac_writereg;
    t.both(CTRL, mac_ctrl_read, set_ctrl);
    t.both(CTRL_DUP, nullptr, set_ctrl);
    t.both(STATUS, mac_status_read, set_status);
    t.both(EECD, R, set_eecd);
    t.both(EERD, R, set_eerd);
    t.both(CTRL_EXT, R, set_ctrlext);
    t.both(FLA, R, W);
    t.both(MDIC, R, set_mdic);
    t.both(FCAL, R, W);
    t.both(FCAH, R, set_16bit);
    t.both(FCT, R, set_16bit);
    t.both(VET, R, set_vet);
    t.both(ICR, mac_icr_read, set_icr);
    t.both(ITR, mac_itr_read, set_itr);
    t.both(ICS, mac_ics_read, set_ics);
    t.both(IMS, mac_ims_read, set_ims);
    t.both(IMC, nullptr, set_imc);
    t.range(EIAC, 3, R, W);  // EIAC, IAM, IVAR
    t.range(EITR, E1000E_MSIX_VEC_NUM, mac_eitr_read, set_eitr);
    t.both(RCTL, R, set_rctl);
    t.both(FCTTV, R, set_16bit);
    t.both(TCTL, R, set_tctl);
    t.both(TIPG, R, W);
    t.both(AIT, mac_low_read<0xffff>, W);
    t.both(LEDCTL, R, W);
    t.both(EXTCNF_CTRL, R, W);
    t.both(EXTCNF_SIZE, R, W);
    t.both(POEMB, R, W);
    t.both(PBA, R, W);
    t.both(PBS, mac_low_read<0x3f>, W);
    t.both(EEMNGCTL, R, W);
    t.range(EEMNGDATA, 4, R, nullptr);  // EEMNGDATA, FLMNGCTL, FLMNGDATA, FLMNGCNT
    t.both(FLASHT, R, set_16bit);
    t.both(EEWR, R, set_eewr);
    t.range(FLSWCTL, 4, R, W);  // FLSWCTL, FLSWDATA, FLSWCNT, FLOP
    t.both(FLASH_MISC, R, W);
    t.both(FCRTL, R, set_fcrtl);
    t.both(FCRTH, R, set_fcrth);
    t.both(PSRCTL, R, set_psrctl);
    for (unsigned r : {RDFH, RDFT, RDFHS, RDFTS, RDFPC}) {
        t.both(r, mac_low_read<0x1fff>, W);
    }
    // Both receive queues have the same layout from their base: address low, address high and
    // length at 0, 1 and 2, head at 4 and tail at 6.
    for (unsigned base : {unsigned(RDBAL), unsigned(RDBAL1)}) {
        t.both(base, R, set_dbal);
        t.both(base + 1, R, W);
        t.both(base + 2, R, set_dlen);
        t.both(base + 4, R, set_16bit);
        t.both(base + 6, R, set_rdt);
    }
    t.both(RDTR, R, set_rdtr);
    t.both(RXDCTL, R, set_rxdctl);
    t.both(RADV, R, set_16bit);
    t.both(RXDCTL1, R, W);
    t.both(RSRPD, R, set_12bit);
    t.both(RAID, R, set_16bit);
    for (unsigned r : {TDFH, TDFT, TDFHS, TDFTS, TDFPC}) {
        t.both(r, mac_low_read<0x1fff>, W);
    }
    // Laid out like the receive queues, with TXDCTL at 10 and the arbitration register at 16 in
    // addition.
    for (unsigned base : {unsigned(TDBAL), unsigned(TDBAL1)}) {
        t.both(base, R, set_dbal);
        t.both(base + 1, R, W);
        t.both(base + 2, R, set_dlen);
        t.both(base + 4, R, set_16bit);
        t.both(base + 6, R, set_tdt);
        t.both(base + 10, R, W);  // TXDCTL
        t.both(base + 16, mac_tarc_read, W);
    }
    t.both(TIDV, nullptr, set_tidv);
    t.both(TADV, R, set_16bit);
    // Statistics.
    for (unsigned r = CRCERRS; r <= TSCTFC; r++) {
        t.read[r] = R;
    }
    for (unsigned r = PRC64; r <= GPTC; r++) {
        t.read[r] = mac_read_clr4;
    }
    for (unsigned r = TPR; r <= TSCTC; r++) {
        t.read[r] = mac_read_clr4;
    }
    for (unsigned r : {unsigned(RUC), unsigned(ROC), unsigned(IAC)}) {
        t.read[r] = mac_read_clr4;
    }
    for (unsigned r : {GORCH, GOTCH, TORH, TOTH}) {
        t.read[r] = mac_read_clr8;
    }
    for (unsigned r : {0x04024u >> 2, 0x0402Cu >> 2, 0x04044u >> 2, 0x04084u >> 2, 0x04098u >> 2, 0x0409Cu >> 2}) {
        t.read[r] = nullptr;  // holes in the counter block
    }
    t.write[FCRUC] = W;
    t.both(RXCSUM, R, set_rxcsum);
    t.both(RFCTL, R, set_rfctl);
    t.range(MAVTV0, 4, R, W);
    t.range(MTA, E1000_MTA_WORDS, R, W);
    t.range(RA, 2 * E1000_RA_ENTRIES, R, W);
    // Must follow the range above, which would otherwise replace it with the plain write.
    t.write[RA + 1] = set_rah0;
    t.range(VFTA, E1000_VFTA_WORDS, R, W);
    t.both(WUC, R, W);
    t.both(WUFC, R, W);
    t.both(WUS, R, W);
    t.both(MRQC, R, W);
    t.both(MANC, R, W);
    t.both(MFVAL, R, W);
    t.both(MFUTP01, R, W);
    t.both(MFUTP23, R, W);
    t.both(IPAV, R, W);
    t.range(IP4AT, 7, R, W);
    t.both(MANC2H, R, W);
    t.range(IP6AT, 12, R, W);
    t.range(WUPM, 32, R, W);
    t.both(GCR, R, set_gcr);
    t.both(PCIE_MISC, R, W);
    t.range(GSCL_1, 8, R, W);
    t.both(FACTPS, R, W);
    t.both(SWSM, mac_swsm_read, W);
    t.both(GCR2, R, W);
    t.both(PBACLR, R, set_pbaclr);
    t.range(RETA, 32, R, W);
    t.range(RSSRK, 32, R, W);
    t.range(FFLT, 11, mac_low_read<0x7ff>, W);
    t.both(FILTER_MISC, R, set_16bit);
    t.range(FFMT, 255, mac_low_read<0xf>, W);
    t.range(FTFT, 255, R, W);
    t.range(FFVT, 255, R, W);
    t.range(SYSTIML, 15, R, W);  // the time-stamp block, RXCFGL and RXUDP
    t.range(PBM, 10240, R, W);

    t.alias(0x00040 >> 2, RA, 32);
    t.alias(0x00108 >> 2, RDTR);
    t.alias(0x00110 >> 2, RDBAL, 3);
    t.alias(0x00120 >> 2, RDH);
    t.alias(0x00128 >> 2, RDT);
    t.alias(0x00160 >> 2, FCRTH);
    t.alias(0x00168 >> 2, FCRTL);
    t.alias(0x00420 >> 2, TDBAL, 3);
    t.alias(0x00430 >> 2, TDH);
    t.alias(0x00438 >> 2, TDT);
    t.alias(0x00440 >> 2, TIDV);
    t.alias(0x00600 >> 2, VFTA, E1000_VFTA_WORDS);
    t.alias(0x08000 >> 2, RDFH);
    t.alias(0x08008 >> 2, RDFT);
    t.alias(0x08010 >> 2, TDFH);
    t.alias(0x08018 >> 2, TDFT);
    for (unsigned r :
         {unsigned(EECD),   unsigned(FLA),        unsigned(FCAL),       unsigned(FCAH),       unsigned(FCT),
          unsigned(FCTTV),  unsigned(FCRTL),      unsigned(FCRTH),      unsigned(RDFH),       unsigned(RDFT),
          unsigned(RDFHS),  unsigned(RDFTS),      unsigned(RDFPC),      unsigned(TDFH),       unsigned(TDFT),
          unsigned(TDFHS),  unsigned(TDFTS),      unsigned(TDFPC),      unsigned(TXDCTL),     unsigned(TXDCTL1),
          unsigned(MAVTV0), unsigned(MAVTV0 + 1), unsigned(MAVTV0 + 2), unsigned(MAVTV0 + 3), unsigned(FILTER_MISC),
          unsigned(PBM)}) {
        t.partial(r);
    }
    return t;
}

// Built on first use and shared by all the cores; it is read-only from then on.
const RegisterTables& tables() {
    static const RegisterTables t = build_tables();
    return t;
}

// Turns a byte address into the register index after aliasing. The low two address bits are
// dropped, and the mask limits the lookup to 0x7fff. Since handlers receive the target, both
// addresses of a register share one stored value: 0x00108 reaches RDTR.
unsigned target_of(uint64_t addr) {
    const unsigned index = unsigned(addr >> 2) & 0x7fff;
    return (index + (tables().access[index] & 0xfffe)) & 0xffff;
}

bool is_partial(unsigned target) { return target < E1000E_MAC_REGS && (tables().access[target] & 1); }

// ---- Reset values ----

struct ResetValue {
    unsigned index;
    uint32_t value;
};

// e1000e_core_reset zeroes all the registers before it applies this table, so only nonzero values
// need an entry.
constexpr ResetValue mac_reset_values[] = {
    {CTRL, 0x00140241},
    {STATUS, 0x00000202},
    {EECD, 0x00000300},
    {EERD, 0x00000002},
    {ITR, 500},
    {EITR + 0, 500},
    {EITR + 1, 500},
    {EITR + 2, 500},
    {EITR + 3, 500},
    {EITR + 4, 500},
    {TIPG, 0x00602008},
    {LEDCTL, 0x00068302},
    {EXTCNF_CTRL, 0x08},
    {POEMB, 0x0000030d},
    {PBA, 0x00140014},
    {PBS, 0x00000028},
    {EEMNGCTL, 0x80000000},
    {FLASHT, 0x00000002},
    {EEWR, 0x00000002},
    {FLSWCTL, 0xc0000000},
    {FLASH_MISC, 0x00000001},
    {PSRCTL, 0x00040402},
    {RXDCTL, 0x00010000},
    {RXDCTL1, 0x00010000},
    {TDFH, 0x600},
    {TDFT, 0x600},
    {TDFHS, 0x600},
    {TDFTS, 0x600},
    {TARC0, 0x403},
    {TARC1, 0x403},
    {RXCSUM, 0x00000300},
    {MANC, 0x10000000},
    {GCR, 0x06800200},
    {FACTPS, 0x20000004},
    {SWSM, 0x00000001},
    {RXCFGL, 0x000088f7},
    {RXUDP, 0x00000319},
};

// Keeps the timers from running while the machine is stopped. No record is kept of a cancelled
// negotiation: on resume it is recognized by BMSR, where autonegotiation is on but not complete.
void e1000e_vm_state_change(E1000ECore* core, bool running, RunState) {
    if (running) {
        trace_e1000e_vm_state_running();
        for_each_intr_timer(core, intrmgr_timer_resume);
        if (e1000e_autoneg_enabled(core) && !(core->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
            // autoneg_timer does nothing while the link is marked down, so the flag is cleared for
            // the negotiation to be able to finish.
            queue0(core)->link_down = false;
            timer_arm(&core->autoneg_timer, zova_clock_now_ms(ZovaClockType::Virtual) + E1000_AUTONEG_MS);
        }
    } else {
        trace_e1000e_vm_state_stopped();
        timer_cancel(&core->autoneg_timer);
        for_each_intr_timer(core, intrmgr_timer_pause);
    }
}

}  // namespace

// ---- Between the parts of the core ----

void e1000e_set_interrupt_cause(E1000ECore* core, uint32_t val) {
    trace_e1000e_irq_set_cause_entry(val, core->mac[ICR]);
    val |= intrmgr_collect_delayed_causes(core);
    core->mac[ICR] |= val;
    trace_e1000e_irq_set_cause_exit(val, core->mac[ICR]);
    update_interrupt_state(core);
}

bool e1000e_autoneg_enabled(const E1000ECore* core) { return (core->phy[0][MII_BMCR] & MII_BMCR_AUTOEN) != 0; }

ZOVA_TRACE_EVENT(e1000e_rx_interrupt_set, "Receive interrupt set (ICS): 0x%X");
ZOVA_TRACE_EVENT(e1000e_rx_interrupt_delayed, "Receive interrupt delayed: 0x%X");

// Decides whether a receive interrupt goes out now or waits for more packets. With MSI-X on there
// is no delay, as each vector has its own throttling timer.
void e1000e_rx_interrupt(E1000ECore* core, uint32_t causes) {
    if (msix_on(core)) {
        trace_e1000e_rx_interrupt_set(causes);
        e1000e_set_interrupt_cause(core, causes);
        return;
    }
    uint32_t* mac = core->mac;
    uint32_t delayable = E1000_ICR_RXQ0 | E1000_ICR_RXQ1 | 0x80;  // and RXT0
    constexpr uint32_t E1000_ICR_ACK = 0x00020000;
    // Small-packet ACK causes may be delayed too, unless the guest has set bit 12 of RFCTL.
    if (!(mac[RFCTL] & (1u << 12))) {
        delayable |= E1000_ICR_ACK;
    }
    core->delayed_causes |= causes & delayable;
    causes &= ~delayable;
    // Delivers at once if no delay is configured, if a cause that cannot wait is present, or if an
    // ACK is held and RAID is zero. The delayable causes are not lost here: they are already in
    // delayed_causes, and the call collects them.
    if (mac[RDTR] == 0 || causes != 0 || (mac[RAID] == 0 && (core->delayed_causes & E1000_ICR_ACK))) {
        trace_e1000e_rx_interrupt_set(causes);
        e1000e_set_interrupt_cause(core, causes);
        return;
    }
    // RDTR restarts with each packet and so measures silence: a value of 0x20 waits for 32768 ns
    // without traffic. RADV is not restarted while it runs, which bounds the wait during a steady
    // stream.
    intrmgr_rearm_timer(&core->rdtr);
    if (!core->radv.running && mac[RADV] != 0) {
        intrmgr_rearm_timer(&core->radv);
    }
    // RAID is nonzero here whenever an ACK is held, because the test above has already delivered
    // the other case.
    if (!core->raid.running && (core->delayed_causes & E1000_ICR_ACK)) {
        intrmgr_rearm_timer(&core->raid);
    }
    trace_e1000e_rx_interrupt_delayed(causes);
}

// ide is the descriptor's request to delay the interrupt; with MSI-X on it has no effect. TIDV
// restarts with each call while TADV runs on, the same pairing of silence and upper bound as on
// the receive side.
void e1000e_tx_interrupt(E1000ECore* core, uint32_t causes, bool ide) {
    if (ide && !msix_on(core)) {
        constexpr uint32_t tx_causes = E1000_ICR_TXQ0 | E1000_ICR_TXQ1 | 0x02 | E1000_ICR_TXDW;  // TXQE
        core->delayed_causes |= causes & tx_causes;
        intrmgr_rearm_timer(&core->tidv);
        if (!core->tadv.running && core->mac[TADV] != 0) {
            intrmgr_rearm_timer(&core->tadv);
        }
        return;
    }
    e1000e_set_interrupt_cause(core, causes);
}

// ---- Interfaces ----

uint64_t e1000e_core_read(E1000ECore* core, uint64_t addr, unsigned size) {
    const unsigned target = target_of(addr);
    if (target < E1000E_NREGS && tables().read[target]) {
        if (is_partial(target)) {
            trace_e1000e_wrn_regs_read_trivial(target << 2);
        }
        const uint32_t value = tables().read[target](core, target);
        trace_e1000e_core_read(uint64_t(target) << 2, int(size), uint64_t(value));
        return value;
    }
    trace_e1000e_wrn_regs_read_unknown(uint64_t(target) << 2, int(size));
    return 0;
}

// Only the low 32 bits of val reach the handler. Writes to read-only and unknown registers have no
// effect beyond a trace.
void e1000e_core_write(E1000ECore* core, uint64_t addr, uint64_t val, unsigned size) {
    const unsigned target = target_of(addr);
    if (target < E1000E_NREGS && tables().write[target]) {
        if (is_partial(target)) {
            trace_e1000e_wrn_regs_write_trivial(target << 2);
        }
        trace_e1000e_core_write(uint64_t(target) << 2, int(size), val);
        tables().write[target](core, target, uint32_t(val));
    } else if (target < E1000E_NREGS && tables().read[target]) {
        trace_e1000e_wrn_regs_write_ro(uint64_t(target) << 2, int(size), val);
    } else {
        trace_e1000e_wrn_regs_write_unknown(uint64_t(target) << 2, int(size), val);
    }
}

// Called once the queue's link_down flag has its new value. When a negotiation is started, the
// link comes up later in autoneg_timer, which raises its own LSC.
void e1000e_core_set_link_status(E1000ECore* core) {
    NetClientState* nc = queue0(core);
    const uint32_t old_status = core->mac[STATUS];
    trace_e1000e_link_status_changed(nc->link_down ? 0 : 1);
    if (nc->link_down) {
        link_down(core);
    } else if (e1000e_autoneg_enabled(core) && !(core->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
        restart_autoneg(core);
    } else {
        e1000x_update_regs_on_link_up(macregs(core), phy0(core));
        e1000e_start_recv(core);
    }
    // The interrupt depends on STATUS having really changed, so reporting the same link state
    // again stays silent.
    if (core->mac[STATUS] != old_status) {
        e1000e_set_interrupt_cause(core, E1000_ICR_LSC);
    }
}

// Creates what lives as long as the device. The owner, the NIC and has_vnet must be set before, as
// they are used here. The timers are set up before the run-state handler is registered, since that
// handler operates on them.
void e1000e_core_pci_realize(E1000ECore* core, const uint16_t* templ, uint32_t templ_size, const uint8_t* macaddr) {
    timer_setup(&core->autoneg_timer, ZovaClockType::Virtual, SCALE_MS, {autoneg_timer, core});
    intrmgr_pci_realize(core);
    core->vmstate = vm_state_change_handler_add({e1000e_vm_state_change, core});
    for (E1000ETxContext& tx : core->tx) {
        net_tx_pkt_init(&tx.tx_pkt, core->owner, E1000E_MAX_TX_FRAGS, core->has_vnet);
    }
    net_rx_pkt_init(&core->rx_pkt, core->has_vnet);
    core->tx_bh = main_loop_bh_create({e1000e_resume_xmit, core}, "e1000e_tx", &core->owner->mem_reentrancy_guard);
    e1000x_core_prepare_eeprom(core->eeprom, templ, templ_size, PCI_DEVICE_GET_CLASS(core->owner)->device_id, macaddr);
    update_rx_offloads(core);
}

void e1000e_core_pci_uninit(E1000ECore* core) {
    timer_cancel(&core->autoneg_timer);
    // Cancels without looking at running, so timers that are paused or idle are covered as well.
    for_each_intr_timer(core, [](E1000EIntrTimer* timer) { timer_cancel(&timer->timer); });
    vm_state_change_handler_remove(core->vmstate);
    core->vmstate = nullptr;
    core->tx_bh.reset();
    for (E1000ETxContext& tx : core->tx) {
        net_tx_pkt_reset(tx.tx_pkt);
        net_tx_pkt_uninit(tx.tx_pkt);
        tx.tx_pkt = nullptr;
    }
    core->rx_pkt.reset();
}

// Brings the core back to its power-on register state but leaves the EEPROM contents alone. The
// order matters: the registers are zeroed, then the table is applied, then the link state and the
// station address are written on top.
void e1000e_core_reset(E1000ECore* core) {
    timer_cancel(&core->autoneg_timer);
    // The bottom half exists only between realize and uninit, and a reset may come outside that
    // time.
    if (core->tx_bh) {
        bh_cancel(core->tx_bh);
    }
    std::fill(std::begin(core->tx_waiting), std::end(core->tx_waiting), false);
    intrmgr_reset(core);
    phy_reset_values(core);
    std::fill(std::begin(core->mac), std::end(core->mac), 0);
    for (const ResetValue& r : mac_reset_values) {
        core->mac[r.index] = r.value;
    }
    core->rxbuf_min_shift = 5;
    // The table describes a link that is up, so a host link that is down has to be applied
    // afterwards.
    if (queue0(core)->link_down) {
        link_down(core);
    }
    // Comes after the registers were zeroed, which also wiped the address registers.
    e1000x_reset_mac_addr(core->owner_nic, macregs(core), core->permanent_mac);
    for (E1000ETxContext& tx : core->tx) {
        net_tx_pkt_reset(tx.tx_pkt);
        tx.props = {};
        tx.skip_cp = false;
    }
}

// Works together with e1000e_core_post_load and e1000e_vm_state_change: with the complete bit set,
// the start after loading does not begin a negotiation that would mark a dead link as up.
void e1000e_core_pre_save(E1000ECore* core) {
    // With the link down and negotiation on, the complete bit lets the loading side tell the link state.
    if (queue0(core)->link_down && e1000e_autoneg_enabled(core)) {
        core->phy[0][MII_BMSR] |= MII_BMSR_AN_COMP;
        update_flowctl_status(core);
    }
    for (E1000ETxContext& tx : core->tx) {
        // A packet half gathered cannot move: the rest of it is skipped after loading.
        if (net_tx_pkt_has_fragments(tx.tx_pkt)) {
            tx.skip_cp = true;
        }
    }
}

int e1000e_core_post_load(E1000ECore* core) {
    // The host's link flag is not part of this state, so it is rebuilt from the link-up bit of the
    // loaded STATUS.
    queue0(core)->link_down = (core->mac[STATUS] & E1000_STATUS_LU) == 0;
    // A run saved between two passes goes on.
    for (bool waiting : core->tx_waiting) {
        if (waiting) {
            // One scheduling is enough for all the waiting queues, hence the break.
            bh_schedule(core->tx_bh);
            break;
        }
    }
    return 0;
}

// ---- Saved state of the core's parts ----

constexpr VMStateField e1000e_intr_timer_fields[] = {
    VMSTATE(E1000EIntrTimer, timer),
    VMSTATE(E1000EIntrTimer, running),
};
const VMStateDescription e1000e_vmstate_intr_timer{
    .name = "e1000e-intr-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = e1000e_intr_timer_fields,
};

// Holds the offload context of a transmit queue but not the gathered packet fragments; skip_cp
// tells the loading side to drop the rest of such a packet.
constexpr VMStateField e1000e_tx_fields[] = {
    VMSTATE(E1000ETxContext, sum_needed),  VMSTATE(E1000ETxContext, props.ipcss),
    VMSTATE(E1000ETxContext, props.ipcso), VMSTATE(E1000ETxContext, props.ipcse),
    VMSTATE(E1000ETxContext, props.tucss), VMSTATE(E1000ETxContext, props.tucso),
    VMSTATE(E1000ETxContext, props.tucse), VMSTATE(E1000ETxContext, props.hdr_len),
    VMSTATE(E1000ETxContext, props.mss),   VMSTATE(E1000ETxContext, props.paylen),
    VMSTATE(E1000ETxContext, props.ip),    VMSTATE(E1000ETxContext, props.tcp),
    VMSTATE(E1000ETxContext, props.tse),   VMSTATE(E1000ETxContext, cptse),
    VMSTATE(E1000ETxContext, skip_cp),
};
const VMStateDescription e1000e_vmstate_tx{
    .name = "e1000e-tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = e1000e_tx_fields,
};

}  // namespace zova
