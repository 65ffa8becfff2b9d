// The standard SD host controller: its register file, interrupts, card detection and commands. The data phase by
// programmed I/O, SDMA and the ADMA1 and ADMA2 descriptor engines, with the automatic CMD12, is in
// sdhci_transfer.cpp. The same core serves "generic-sdhci" on the system bus, its Samsung and i.MX register layouts,
// and "sdhci-pci".

#include "hw/sd/sdhci.h"

#include <atomic>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "hw/sd/sdhci_internal.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/map_budget.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(sdhci_access, "%s%u: addr[0x%04lx] %s 0x%08lx (%lu)");
ZOVA_TRACE_EVENT(sdhci_send_command, "CMD%02u ARG[0x%08x]");
ZOVA_TRACE_EVENT(sdhci_response4, "RSPREG[31..0]=0x%08x");
ZOVA_TRACE_EVENT(sdhci_response16,
                 "RSPREG[127..96]=0x%08x, RSPREG[95..64]=0x%08x, RSPREG[63..32]=0x%08x, RSPREG[31..0]=0x%08x");
ZOVA_TRACE_EVENT(sdhci_set_inserted, "card state changed: %s");
ZOVA_TRACE_EVENT(sdhci_capareg, "%s: %u");

// Joins the PCI function and the controller in one object, so PCI code reaches fields such as
// s->irq and s->config directly. The controller part follows the PCIDevice part, so a Device
// pointer to it has to go through sdhci_of and can't simply be reinterpreted.
struct PciSdhci : PCIDevice, SdhciController {};

/// The controller of either kind of device.
SdhciController* sdhci_of(Device* dev) {
    // A device that isn't the PCI type gives null here and is then taken for the system bus kind.
    // The return converts to the controller base, which adjusts the pointer past the PCIDevice
    // part.
    if (auto* pci = object_dynamic_cast<PciSdhci>(dev, TYPE_PCI_SDHCI)) {
        return pci;
    }
    return SYSBUS_SDHCI(dev);
}

}  // namespace

// The low 12 bits are the length and the bits above them the SDMA boundary, so code that needs a
// byte count must come through here. A blksize of 0x7200 gives 0x200, a block of 512 bytes.
uint32_t sdhci_block_size(const SdhciController* s) { return s->blksize & 0xfff; }

// Bits 3 and 4 of the host control byte, shifted down, so a hostctl1 of 0x10 gives 2. Callers
// compare the result with the unshifted SDHC_CTRL_ values.
unsigned sdhci_dma_select(const SdhciController* s) { return (s->hostctl1 >> 3) & 3; }

namespace {

bool sdhci_transfer_active(const SdhciController* s) { return (s->prnsts & (SDHC_DOING_READ | SDHC_DOING_WRITE)) != 0; }

}  // namespace

bool sdhci_is_read(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_READ) != 0; }

bool sdhci_multi(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_MULTI) != 0; }

bool sdhci_blkcnt_enabled(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_BLK_CNT_EN) != 0; }

namespace {

// A multiple-block SDMA run that stopped at the buffer boundary, waiting for the next address.
bool sdhci_sdma_waits_for_address(const SdhciController* s) {
    // sdhci_write asks this to decide whether a new SDMA address may be taken in the middle of a
    // transfer. A block count of zero means nothing is left to resume, so the address is then
    // refused as long as the transfer is still marked active.
    return sdhci_transfer_active(s) && (s->trnmod & SDHC_TRNS_DMA) && sdhci_dma_select(s) == SDHC_CTRL_SDMA &&
           sdhci_multi(s) && sdhci_blkcnt_enabled(s) && s->blkcnt != 0;
}

// ---- Interrupts ----

bool sdhci_slot_irq_level(const SdhciController* s) {
    // A status bit drives the line only where its signal enable is set as well. Insertion and
    // removal have a second way in: with the matching wakeup bit in wakcon they raise the line
    // even when norintsigen masks them.
    return (s->norintsts & s->norintsigen) || (s->errintsts & s->errintsigen) ||
           ((s->norintsts & SDHC_NIS_INSERT) && (s->wakcon & SDHC_WKUP_ON_INS)) ||
           ((s->norintsts & SDHC_NIS_REMOVE) && (s->wakcon & SDHC_WKUP_ON_RMV));
}

}  // namespace

/// Drives the line on every call, and returns its level.
bool sdhci_refresh_irq(SdhciController* s) {
    // The level is worked out afresh from the registers and not toggled, so calling this again
    // without a change is harmless. Code that sets or clears status bits calls it once after its
    // last change.
    const bool level = sdhci_slot_irq_level(s);
    zova_set_irq(s->irq, level);
    return level;
}

namespace {

// Keeps the summary bit in the normal status equal to "some error bit is set". With two errors
// latched, clearing one leaves the summary up; clearing the second takes it down.
void sdhci_update_error_summary(SdhciController* s) {
    if (s->errintsts) {
        s->norintsts |= SDHC_NIS_ERR;
    } else {
        s->norintsts &= ~SDHC_NIS_ERR;
    }
}

}  // namespace

// The error is latched only if the guest enabled its status; otherwise it leaves no trace in the
// registers. The line is refreshed in both cases.
void sdhci_raise_adma_error(SdhciController* s) {
    if (s->errintstsen & SDHC_EIS_ADMAERR) {
        trace_sdhci_error("Set ADMA error flag");
        s->errintsts |= SDHC_EIS_ADMAERR;
        s->norintsts |= SDHC_NIS_ERR;
    }
    sdhci_refresh_irq(s);
}

namespace {

// ---- Card presence ----

void sdhci_set_inserted_state(SdhciController* s) {
    // The whole word is replaced, so transfer flags and the write protect bit from before are lost
    // and take whatever SDHC_INSERTED_STATE holds. Code that needs its own write protect value
    // must set it after this call.
    s->prnsts = SDHC_INSERTED_STATE;
    if (s->norintstsen & SDHC_NIS_INSERT) {
        s->norintsts |= SDHC_NIS_INSERT;
    }
    sdhci_refresh_irq(s);
}

// Re-arms itself for as long as the removal status stays set. Clearing that status doesn't deliver
// the insertion at once; the guest sees the card when the timer next expires.
void sdhci_insert_timer_cb(SdhciController* s) {
    if (s->norintsts & SDHC_NIS_REMOVE) {
        // The guest has not yet taken note of the removal.
        timer_arm_ns(&s->insert_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_INSERTION_DELAY_NS);
    } else {
        sdhci_set_inserted_state(s);
    }
}

// Insertion and removal are not symmetric. A removal takes effect within the call, while an
// insertion is put off whenever a removal is still latched, so that a quick card swap shows up as
// two separate events.
void sdhci_set_inserted(SdhciController* s, bool inserted) {
    trace_sdhci_set_inserted(inserted ? "insert" : "eject");
    if (inserted) {
        if (s->norintsts & SDHC_NIS_REMOVE) {
            // Give the guest a second to see the removal first.
            timer_arm_ns(&s->insert_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_INSERTION_DELAY_NS);
        } else {
            sdhci_set_inserted_state(s);
        }
        return;
    }
    // Losing the card also drops bus power and the SD clock. Nothing on the insertion path turns
    // them on again, so the guest has to do it for the next card.
    s->prnsts = SDHC_NOCARD_STATE;
    s->pwrcon &= ~SDHC_POWER_ON;
    s->clkcon &= ~SDHC_CLOCK_SDCLK_EN;
    // With the enable clear the removal isn't latched, and a following insertion then finds no
    // SDHC_NIS_REMOVE to wait for and is shown immediately.
    if (s->norintstsen & SDHC_NIS_REMOVE) {
        s->norintsts |= SDHC_NIS_REMOVE;
    }
    sdhci_refresh_irq(s);
}

// The bit has the opposite sense to the argument: set means the card can be written, clear means
// it is protected.
void sdhci_set_write_protect(SdhciController* s, bool readonly) {
    if (readonly) {
        s->prnsts &= ~SDHC_WRITE_PROTECT;
    } else {
        s->prnsts |= SDHC_WRITE_PROTECT;
    }
}

// The bus knows only its host device, so this and the next function translate it to the controller
// of either device type. sdhci_bus_class_init installs them as the bus callbacks.
void sdhci_bus_set_inserted(Device* host, bool inserted) { sdhci_set_inserted(sdhci_of(host), inserted); }

void sdhci_bus_set_readonly(Device* host, bool readonly) { sdhci_set_write_protect(sdhci_of(host), readonly); }

// ---- Reset ----

void sdhci_reset_registers(SdhciController* s) {
    // Both timers stop first; one left pending would later act on registers that have been reset,
    // for instance by taking up a transfer that no longer exists.
    timer_cancel(&s->insert_timer);
    timer_cancel(&s->transfer_timer);
    s->sdmasysad = 0;
    s->blksize = 0;
    s->blkcnt = 0;
    s->argument = 0;
    s->trnmod = 0;
    s->cmdreg = 0;
    for (uint32_t& r : s->rspreg) {
        r = 0;
    }
    s->prnsts = 0;
    s->hostctl1 = 0;
    s->pwrcon = 0;
    s->blkgap = 0;
    s->wakcon = 0;
    s->clkcon = 0;
    s->timeoutcon = 0;
    s->admaerr = 0;
    // Has to be clear before sdhci_set_inserted runs below. A leftover SDHC_NIS_REMOVE would make
    // it arm the insertion timer, and a present card would be missing from prnsts after the reset.
    s->norintsts = 0;
    s->errintsts = 0;
    s->norintstsen = 0;
    s->errintstsen = 0;
    s->norintsigen = 0;
    s->errintsigen = 0;
    s->acmd12errsts = 0;
    s->hostctl2 = 0;
    s->admasysaddr = 0;
    s->vendspec = 0;
    // The enables are clear, so neither raises a status bit.
    sdhci_set_inserted(s, sdbus_get_inserted(&s->bus));
    // Comes after sdhci_set_inserted, which overwrites all of prnsts and with it the write protect
    // bit.
    sdhci_set_write_protect(s, sdbus_get_readonly(&s->bus));
    s->data_count = 0;
    s->stopped_state = 0;
    s->sdma_resume = SDMA_RESUME_NONE;
    s->pending_insert_state = false;
}

// The device reset does what a guest's SDHC_RESET_ALL does and one thing more: with the quirk it
// marks an insertion as pending. The flag is set after sdhci_reset_registers because that function
// clears it. sdhci_write delivers it once the guest enables the insertion status.
void sdhci_device_reset(Device* dev) {
    SdhciController* s = sdhci_of(dev);
    sdhci_reset_registers(s);
    if (s->pending_insert_quirk) {
        s->pending_insert_state = true;
    }
}

// ---- Commands ----

void sdhci_send_command(SdhciController* s) {
    // Errors of the previous command are dropped, so what the two registers hold afterwards
    // belongs to this command.
    s->errintsts = 0;
    s->acmd12errsts = 0;
    // The high byte of the command register is the command index: a cmdreg of 0x113a sends 0x11,
    // which is CMD17.
    SDRequest request{.cmd = uint8_t(s->cmdreg >> 8), .arg = s->argument};
    trace_sdhci_send_command(request.cmd, request.arg);
    uint8_t response[16] = {};
    const int rlen = sdbus_do_command(&s->bus, &request, response);
    bool timeout = false;
    if (s->cmdreg & SDHC_CMD_RESPONSE) {
        // The card layer reports the response by its length: 4 bytes for a short one, 16 for a
        // long one. Any other length, when the guest asked for a response, is handled as a
        // timeout.
        if (rlen == 4) {
            s->rspreg[0] = load_be<uint32_t>(response);
            s->rspreg[1] = s->rspreg[2] = s->rspreg[3] = 0;
            trace_sdhci_response4(s->rspreg[0]);
        } else if (rlen == 16) {
            // The last byte of a long response is its checksum and isn't shown to the guest, so
            // the other fifteen move down by eight bits. Bytes 11 to 14 go to rspreg[0], 7 to 10
            // to rspreg[1], 3 to 6 to rspreg[2], and bytes 0 to 2 fill the low 24 bits of
            // rspreg[3].
            s->rspreg[0] = load_be<uint32_t>(response + 11);
            s->rspreg[1] = load_be<uint32_t>(response + 7);
            s->rspreg[2] = load_be<uint32_t>(response + 3);
            s->rspreg[3] = uint32_t(response[0]) << 16 | uint32_t(response[1]) << 8 | response[2];
            trace_sdhci_response16(s->rspreg[3], s->rspreg[2], s->rspreg[1], s->rspreg[0]);
        } else {
            // Kept apart from the status bit, which is set only if enabled: the data phase below
            // must be skipped after a timeout even when the guest has masked the error.
            timeout = true;
            trace_sdhci_error("timeout waiting for command response");
            if (s->errintstsen & SDHC_EIS_CMDTIMEOUT) {
                s->errintsts |= SDHC_EIS_CMDTIMEOUT;
                s->norintsts |= SDHC_NIS_ERR;
            }
        }
        // A response with busy would end with the card releasing its data line. Busy time isn't
        // modelled here, so transfer complete is raised together with the response, unless the
        // quirk flag suppresses it, as "imx-usdhc" does.
        if (!(s->quirk_flags & SDHCI_QUIRK_NO_BUSY_IRQ) && (s->norintstsen & SDHC_NIS_TRSCMP) &&
            (s->cmdreg & SDHC_CMD_RESPONSE) == SDHC_CMD_RSP_WITH_BUSY) {
            s->norintsts |= SDHC_NIS_TRSCMP;
        }
    }
    if (s->norintstsen & SDHC_NIS_CMDCMP) {
        s->norintsts |= SDHC_NIS_CMDCMP;
    }
    sdhci_refresh_irq(s);
    // The command's own interrupt is already on the line at this point, ahead of anything the data
    // phase raises. A zero block size starts no transfer, and data_count goes back to zero so that
    // the first block starts at the front of the buffer.
    if (!timeout && s->blksize && (s->cmdreg & SDHC_CMD_DATA_PRESENT)) {
        s->data_count = 0;
        sdhci_run_transfer(s);
    }
}

/// Whether the command just written may go to the card now.
bool sdhci_can_issue_command(const SdhciController* s) {
    // Compares with the full mask because every bit in SDHC_CLOCK_RUNNING is required; a plain
    // nonzero test would accept a clock that is only partly set up.
    if ((s->clkcon & SDHC_CLOCK_RUNNING) != SDHC_CLOCK_RUNNING) {
        return false;
    }
    // While the data lines are taken, or a transfer is stopped at a block gap, only commands that
    // leave those lines alone may pass. CMD13 can ask for the status in the middle of a transfer.
    // The abort type is let through even with a busy response, or the guest couldn't end the
    // transfer with CMD12.
    if ((s->prnsts & SDHC_DATA_INHIBIT) || s->stopped_state) {
        const bool uses_dat =
            (s->cmdreg & SDHC_CMD_DATA_PRESENT) || (s->cmdreg & SDHC_CMD_RESPONSE) == SDHC_CMD_RSP_WITH_BUSY;
        if (uses_dat && (s->cmdreg & SDHC_CMD_TYPE_MASK) != SDHC_CMD_ABORT) {
            return false;
        }
    }
    return true;
}

// ---- The register window ----

/// Clears the written bytes of a register at bit `at` of the word and puts the written value in them.
template <class T>
void masked_write(T& reg, uint32_t mask, uint32_t value, unsigned at) {
    // Mask and value are placed as in the 32-bit word, and the cast to T drops what lies beyond
    // the register. Writing 8 to the upper half of the block size word gives mask 0xffff0000 and
    // value 0x00080000. For blkcnt at bit 16 that is bytes 0xffff and value 8; for blksize at bit
    // 0 the mask narrows to 0, so it stays unchanged.
    const T bytes = T(mask >> at);
    reg = T((reg & ~bytes) | (T(value >> at) & bytes));
}

// Runs at the start of each access through sdhci_reg_read and sdhci_write. It brings a transfer
// that is waiting for its timer forward to now, so the guest reads or changes registers that
// already reflect that step.
void sdhci_run_pending_transfer(SdhciController* s) {
    // An SDMA run that gave up its pass goes on from its timer alone: each access would otherwise run another pass,
    // and a guest polling its status would hold the machine as long as the run itself did.
    if (timer_pending(&s->transfer_timer) && s->sdma_resume == SDMA_RESUME_NONE) {
        timer_cancel(&s->transfer_timer);
        sdhci_run_transfer(s);
    }
}

void sdhci_check_power(SdhciController* s) {
    const unsigned voltage = (s->pwrcon >> 1) & 7;
    // Voltage codes 5, 6 and 7 map to capability bits 26, 25 and 24, so code 7 (3.3 V) looks at 31
    // - 7 = 24. Codes below 5 name no voltage and count as unsupported.
    const bool supported = voltage >= 5 && ((s->capareg >> (31 - voltage)) & 1);
    // The power bit is taken back instead of the write being refused; the guest finds out by
    // reading the register again.
    if (!(s->prnsts & SDHC_CARD_PRESENT) || !supported) {
        s->pwrcon &= ~SDHC_POWER_ON;
    }
}

void sdhci_software_reset(SdhciController* s, uint8_t what) {
    switch (what) {
    case SDHC_RESET_ALL: sdhci_reset_registers(s); break;
    case SDHC_RESET_CMD:
        // Touches the command side only, so a data transfer in progress carries on with its flags
        // and position.
        s->prnsts &= ~SDHC_CMD_INHIBIT;
        s->norintsts &= ~SDHC_NIS_CMDCMP;
        break;
    case SDHC_RESET_DATA:
        // A transfer between passes ends here, an SDMA run that gave up its pass or an ADMA chain that goes on from
        // the timer; the timer, or the next access, would otherwise take it up again after the reset.
        timer_cancel(&s->transfer_timer);
        s->sdma_resume = SDMA_RESUME_NONE;
        s->data_count = 0;
        s->prnsts &= ~(SDHC_SPACE_AVAILABLE | SDHC_DATA_AVAILABLE | SDHC_DOING_READ | SDHC_DOING_WRITE |
                       SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE);
        s->blkgap &= ~(SDHC_STOP_AT_GAP_REQ | SDHC_CONTINUE_REQ);
        s->stopped_state = 0;
        s->norintsts &= ~(SDHC_NIS_WBUFRDY | SDHC_NIS_RBUFRDY | SDHC_NIS_DMA | SDHC_NIS_TRSCMP | SDHC_NIS_BLKGAP);
        break;
    default: break;  // not a reset command
    }
}

void sdhci_write_block_size(SdhciController* s, uint32_t mask, uint32_t value) {
    // Remembered to tell at the end whether the block size really changed. Writing just the block
    // count must not disturb the position in the buffer.
    const uint16_t old = s->blksize;
    masked_write(s->blksize, mask, value & 0x7fff, 0);
    masked_write(s->blkcnt, mask, value, 16);
    // The block size bounds how far data_count runs into fifo_buffer, so it may never exceed the
    // buffer. With a 512-byte buffer, a write of 0x7400 (1024 bytes) is stored as 0x7200: the
    // boundary bits stay and the length is cut to 512.
    if (sdhci_block_size(s) > s->fifo_size) {
        log_guest_error("sdhci_write: Size 0x%x is larger than the maximum buffer 0x%x\n", s->blksize, s->fifo_size);
        s->blksize = uint16_t((s->blksize & 0x7000) | s->fifo_size);
    }
    if (s->blksize != old) {
        s->data_count = 0;
    }
}

}  // namespace

uint64_t sdhci_reg_read(SdhciController* s, hwaddr offset, unsigned size) {
    sdhci_run_pending_transfer(s);
    uint32_t word = 0;
    // Registers are gathered as whole 32-bit words, and narrower reads are cut out of the word
    // after the switch. An unknown offset leaves the word at zero.
    switch (offset & ~hwaddr{3}) {
    case SDHC_SYSAD: word = s->sdmasysad; break;
    case SDHC_BLKSIZE: word = s->blksize | uint32_t(s->blkcnt) << 16; break;
    case SDHC_ARGUMENT: word = s->argument; break;
    case SDHC_TRNMOD: word = s->trnmod | uint32_t(s->cmdreg) << 16; break;
    case SDHC_RSPREG0:
    case SDHC_RSPREG0 + 4:
    case SDHC_RSPREG0 + 8:
    case SDHC_RSPREG3: word = s->rspreg[((offset & ~hwaddr{3}) - SDHC_RSPREG0) / 4]; break;
    case SDHC_BDATA: {
        uint64_t value = 0;
        // Returns from within the case because the port delivers the next bytes of the buffer
        // whatever the offset; the shift by offset below would damage them. An access out of
        // sequence reads as zero and doesn't call sdhci_read_dataport, so it consumes nothing.
        if (sdhci_dataport_in_sequence(s, offset)) {
            value = sdhci_read_dataport(s, size);
        }
        trace_sdhci_access("rd", size * 8, offset, "->", value, value);
        return value;
    }
    case SDHC_PRNSTS:
        // The line levels are asked of the card at the time of the read and replace the stored
        // bits: DAT in bits 20 to 23, CMD in bit 24. With all lines high they contribute
        // 0x01f00000.
        word = (s->prnsts & ~SDHC_LINES_MASK) | uint32_t(sdbus_get_dat_lines(&s->bus) & 0xf) << 20 |
               uint32_t(sdbus_get_cmd_line(&s->bus)) << 24;
        break;
    case SDHC_HOSTCTL:
        word = s->hostctl1 | uint32_t(s->pwrcon) << 8 | uint32_t(s->blkgap) << 16 | uint32_t(s->wakcon) << 24;
        break;
    case SDHC_CLKCON: word = s->clkcon | uint32_t(s->timeoutcon) << 16; break;
    case SDHC_NORINTSTS: word = s->norintsts | uint32_t(s->errintsts) << 16; break;
    case SDHC_NORINTSTSEN: word = s->norintstsen | uint32_t(s->errintstsen) << 16; break;
    case SDHC_NORINTSIGEN: word = s->norintsigen | uint32_t(s->errintsigen) << 16; break;
    case SDHC_ACMD12ERRSTS: word = s->acmd12errsts | uint32_t(s->hostctl2) << 16; break;
    case SDHC_CAPAB: word = uint32_t(s->capareg); break;
    case SDHC_CAPAB_HI: word = uint32_t(s->capareg >> 32); break;
    case SDHC_MAXCURR: word = uint32_t(s->maxcurr); break;
    case SDHC_MAXCURR_HI: word = uint32_t(s->maxcurr >> 32); break;
    case SDHC_ADMAERR: word = s->admaerr; break;
    case SDHC_ADMASYSADDR: word = uint32_t(s->admasysaddr); break;
    case SDHC_ADMASYSADDR_HI: word = uint32_t(s->admasysaddr >> 32); break;
    // The controller version fills the upper half. Bit 0 is the interrupt level of this one slot,
    // computed anew, so it agrees with the status and enable registers at the time of the read.
    case SDHC_SLOT_INT_STATUS: word = uint32_t(s->hcver) << 16 | uint32_t(sdhci_slot_irq_level(s)); break;
    default: log_unimp("SDHC rd_%ub @0x%02lx not implemented\n", size, offset); break;
    }
    // A two-byte read at offset 2 of the block size word, with the word at 0x00087200, shifts by
    // 16 and returns 8, the block count.
    uint64_t value = word >> (8 * (offset & 3));
    if (size < 4) {
        value &= (uint64_t{1} << (8 * size)) - 1;
    }
    trace_sdhci_access("rd", size * 8, offset, "->", value, value);
    return value;
}

void sdhci_write(SdhciController* s, hwaddr offset, uint64_t val, unsigned size) {
    sdhci_run_pending_transfer(s);
    const unsigned shift = 8 * unsigned(offset & 3);
    // The shift is done in 64 bits because a four-byte access needs 1 << 32, which would overflow
    // a 32-bit type. Two bytes at offset 2 give shift 16 and mask 0xffff0000.
    const uint32_t mask = uint32_t(((uint64_t{1} << (8 * size)) - 1) << shift);
    uint32_t value = uint32_t(val << shift);
    switch (offset & ~hwaddr{3}) {
    case SDHC_SYSAD:
        // A running transfer uses sdmasysad as its own position, so a write in the middle is
        // ignored. The exception is a run halted at the boundary, for which a new address is just
        // what it waits for.
        if (sdhci_transfer_active(s) && !sdhci_sdma_waits_for_address(s)) {
            break;
        }
        masked_write(s->sdmasysad, mask, value, 0);
        // Writing the address's top byte starts SDMA.
        if ((mask & 0xff000000) && s->blkcnt && s->blksize && sdhci_dma_select(s) == SDHC_CTRL_SDMA) {
            // Serves both to start a run and to resume one that stopped at the buffer boundary.
            if (sdhci_multi(s)) {
                sdhci_sdma_multi(s);
            } else {
                sdhci_sdma_single(s);
            }
        }
        break;
    case SDHC_BLKSIZE:
        // Changing the length or count under an active transfer would move the limits it is
        // working with, so the write is dropped.
        if (!sdhci_transfer_active(s)) {
            sdhci_write_block_size(s, mask, value);
        }
        break;
    case SDHC_ARGUMENT: masked_write(s->argument, mask, value, 0); break;
    case SDHC_TRNMOD:
        // Without the SDMA capability the DMA enable never reaches trnmod through this path,
        // whatever the guest writes.
        if (!CAP_SDMA.get(s->capareg)) {
            value &= ~uint32_t(SDHC_TRNS_DMA);
        }
        masked_write(s->trnmod, mask, value & (0xffff0000u | SDHC_TRNMOD_MASK), 0);
        masked_write(s->cmdreg, mask, value, 16);
        // The command goes out when the byte holding its index is written. A guest that writes the
        // mode and then the command as two 16-bit halves starts it with the second write; one
        // 32-bit write does both. The argument must be in place by then. A refused command stays
        // readable in cmdreg but isn't sent later by itself.
        if ((mask & 0xff000000) && sdhci_can_issue_command(s)) {
            sdhci_send_command(s);
        }
        break;
    case SDHC_BDATA:
        if (sdhci_dataport_in_sequence(s, offset)) {
            // Hands over the unshifted val, as the port takes bytes in sequence and not by their
            // place in the word.
            sdhci_write_dataport(s, uint32_t(val), size);
        }
        break;
    case SDHC_HOSTCTL:
        // Block gap requests act when written, so sdhci_block_gap_control is called only if that
        // byte is part of the access, and storing blkgap is left to it.
        if (mask & 0xff0000) {
            sdhci_block_gap_control(s, uint8_t(value >> 16));
        }
        masked_write(s->hostctl1, mask, value, 0);
        masked_write(s->pwrcon, mask, value, 8);
        masked_write(s->wakcon, mask, value, 24);
        // Checked after each write to this word, even one that leaves pwrcon alone, so the power
        // bit can't stay set without a card or a supported voltage.
        sdhci_check_power(s);
        break;
    case SDHC_CLKCON:
        // The reset comes before the clock fields are stored. A 32-bit write that resets
        // everything and sets the clock therefore keeps its clock setting. The reset bits
        // themselves aren't stored and read back as zero, which tells a polling guest that the
        // reset is done.
        if (mask & 0xff000000) {
            sdhci_software_reset(s, uint8_t(value >> 24));
        }
        masked_write(s->clkcon, mask, value, 0);
        masked_write(s->timeoutcon, mask, value, 16);
        // The internal clock is stable as soon as it is enabled, so a guest that polls for this
        // bit gets it on its first read. The bit is derived here, which overrides whatever the
        // guest wrote to it.
        if (s->clkcon & SDHC_CLOCK_INT_EN) {
            s->clkcon |= SDHC_CLOCK_INT_STABLE;
        } else {
            s->clkcon &= ~SDHC_CLOCK_INT_STABLE;
        }
        break;
    case SDHC_NORINTSTS:
        // While the card interrupt is enabled, its status can't be acknowledged here. Clearing its
        // enable in SDHC_NORINTSTSEN takes it down.
        if (s->norintstsen & SDHC_NIS_CARDINT) {
            value &= ~uint32_t(SDHC_NIS_CARDINT);
        }
        // Writing a one clears a bit, and the mask protects bytes outside the access: a 16-bit
        // write of 0x0003 clears bits 0 and 1 of norintsts and leaves errintsts alone. The error
        // summary is worked out again afterwards, so clearing that bit by itself has no lasting
        // effect while an error remains.
        s->norintsts &= uint16_t(~(value & mask));
        s->errintsts &= uint16_t(~((value & mask) >> 16));
        sdhci_update_error_summary(s);
        sdhci_refresh_irq(s);
        break;
    case SDHC_NORINTSTSEN:
        masked_write(s->norintstsen, mask, value, 0);
        masked_write(s->errintstsen, mask, value, 16);
        // Turning a status enable off also drops what was already latched under it, so turning it
        // on again doesn't bring back an old event.
        s->norintsts &= s->norintstsen;
        s->errintsts &= s->errintstsen;
        sdhci_update_error_summary(s);
        // Delivers the insertion that sdhci_device_reset held back for the quirk. The flag is
        // cleared with it, so the guest gets the event once per device reset.
        if ((s->norintstsen & SDHC_NIS_INSERT) && s->pending_insert_state) {
            s->norintsts |= SDHC_NIS_INSERT;
            s->pending_insert_state = false;
        }
        sdhci_refresh_irq(s);
        break;
    case SDHC_NORINTSIGEN:
        masked_write(s->norintsigen, mask, value, 0);
        masked_write(s->errintsigen, mask, value, 16);
        sdhci_refresh_irq(s);
        break;
    case SDHC_ACMD12ERRSTS:
        masked_write(s->acmd12errsts, mask, value, 0);
        // The second host control half accepts writes only if the device was created with uhs set,
        // and stays zero after a reset otherwise. Writing it also switches the signal voltage of
        // the bus, given in millivolts.
        if (s->uhs && (mask & 0xffff0000)) {
            masked_write(s->hostctl2, mask, value, 16);
            sdbus_set_voltage(&s->bus, (s->hostctl2 & SDHC_CTRL2_V18_ENA) ? 1800 : 3300);
        }
        break;
    case SDHC_CAPAB:
    case SDHC_CAPAB_HI:
    case SDHC_MAXCURR:
    case SDHC_MAXCURR_HI:
        log_guest_error("SDHC wr_%ub @0x%02lx <- 0x%08x read-only\n", size, offset, uint32_t(val));
        break;
    case SDHC_FEAER:
        // Forces error events by adding bits to what is already there: the low half goes to the
        // automatic CMD12 errors, the high half to the error status where its enable allows it.
        // From there they reach the summary bit and the line as real errors do.
        s->acmd12errsts |= uint16_t(value & mask);
        s->errintsts |= uint16_t(((value & mask) >> 16) & s->errintstsen);
        if (s->acmd12errsts) {
            s->errintsts |= SDHC_EIS_ACMD12ERR;
        }
        if (s->errintsts) {
            s->norintsts |= SDHC_NIS_ERR;
        }
        sdhci_refresh_irq(s);
        break;
    case SDHC_ADMAERR: masked_write(s->admaerr, mask, value, 0); break;
    case SDHC_ADMASYSADDR: {
        // The 64-bit address is written in halves. Working on a 32-bit copy lets masked_write
        // handle byte and 16-bit writes while the other half stays as it was.
        uint32_t low = uint32_t(s->admasysaddr);
        masked_write(low, mask, value, 0);
        s->admasysaddr = (s->admasysaddr & 0xffffffff00000000u) | low;
        break;
    }
    case SDHC_ADMASYSADDR_HI: {
        uint32_t high = uint32_t(s->admasysaddr >> 32);
        masked_write(high, mask, value, 0);
        s->admasysaddr = (s->admasysaddr & 0xffffffffu) | uint64_t(high) << 32;
        break;
    }
    default: log_unimp("SDHC wr_%ub @0x%02lx <- 0x%08x not implemented\n", size, offset, uint32_t(val)); break;
    }
    trace_sdhci_access("wr", size * 8, offset, "<-", val, val);
}

namespace {

// The register functions depend on these limits. Aligned accesses of at most four bytes never
// cross a word, so one shift and one mask describe each of them.
constexpr MemoryRegionOps sdhci_mmio_ops{
    .read = hook<sdhci_reg_read>,
    .write = hook<sdhci_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

// ---- Realize-time checks of the read-only registers ----

bool sdhci_check_capab_freq_range(SdhciController* s, const char* desc, uint8_t freq, Error** errp) {
    // Only version 2 is checked. There 0 passes, and so do 10 to 63; 5 or 64 makes realize fail.
    if (s->sd_spec_version > 2) {
        return true;
    }
    if (freq != 0 && (freq < 10 || freq > 63)) {
        error_set_msg(errp, "SD %s clock frequency can have valuein range 0-63 only", desc);
        return false;
    }
    return true;
}

bool sdhci_check_capareg(SdhciController* s, Error** errp) {
    uint64_t msk = s->capareg;
    // Reads a field and also strikes it from msk, so each known field has to be taken even where
    // its value is just traced. Whatever is left at the end is reported as unknown.
    auto take = [&](CapField field) {
        const unsigned value = unsigned(field.get(msk));
        msk &= ~field.mask();
        return value;
    };
    // These fields are looked at for version 3 only. If they are set on a version 2 controller,
    // they remain in msk and end up in the log message below.
    if (s->sd_spec_version >= 3) {
        trace_sdhci_capareg("async interrupt", take(CAP_ASYNC_INT));
        const unsigned slot_type = take(CAP_SLOT_TYPE);
        if (slot_type != 0) {
            error_set_msg(errp, "slot-type not supported");
            return false;
        }
        trace_sdhci_capareg("slot type", slot_type);
        trace_sdhci_capareg("8-bit bus", take(CAP_EMBEDDED_8BIT));
        trace_sdhci_capareg("bus speed mask", take(CAP_BUS_SPEED));
        trace_sdhci_capareg("driver strength mask", take(CAP_DRIVER_STRENGTH));
        trace_sdhci_capareg("timer re-tuning", take(CAP_TIMER_RETUNING));
        trace_sdhci_capareg("use SDR50 tuning", take(CAP_SDR50_TUNING));
        trace_sdhci_capareg("re-tuning mode", take(CAP_RETUNING_MODE));
        trace_sdhci_capareg("clock multiplier", take(CAP_CLOCK_MULT));
    }
    trace_sdhci_capareg("ADMA2", take(CAP_ADMA2));
    trace_sdhci_capareg("ADMA1", take(CAP_ADMA1));
    trace_sdhci_capareg("64-bit system bus (v3)", take(CAP_64BIT));
    const bool mhz = take(CAP_TOUNIT) != 0;
    const unsigned timeout = take(CAP_TOCLKFREQ);
    trace_sdhci_capareg(mhz ? "timeout (MHz)" : "Timeout (KHz)", timeout);
    if (!sdhci_check_capab_freq_range(s, "timeout", uint8_t(timeout), errp)) {
        return false;
    }
    const unsigned base = take(CAP_BASECLKFREQ);
    trace_sdhci_capareg(mhz ? "base (MHz)" : "Base (KHz)", base);
    if (!sdhci_check_capab_freq_range(s, "base", uint8_t(base), errp)) {
        return false;
    }
    // The code is a power of two over 512, so 0, 1 and 2 mean 512, 1024 and 2048 bytes.
    // sdhci_realize_core sizes the buffer by the same formula, and rejecting 3 here keeps it to
    // those sizes.
    const unsigned block_length = take(CAP_MAXBLOCKLENGTH);
    if (block_length >= 3) {
        error_set_msg(errp, "block size can be 512, 1024 or 2048 only");
        return false;
    }
    trace_sdhci_capareg("max block length", 512u << block_length);
    trace_sdhci_capareg("high speed", take(CAP_HIGHSPEED));
    trace_sdhci_capareg("SDMA", take(CAP_SDMA));
    trace_sdhci_capareg("suspend/resume", take(CAP_SUSPRESUME));
    trace_sdhci_capareg("3.3v", take(CAP_V33));
    trace_sdhci_capareg("3.0v", take(CAP_V30));
    trace_sdhci_capareg("1.8v", take(CAP_V18));
    // Unknown bits are logged but don't stop the device from being created.
    if (msk) {
        log_unimp("SDHCI: unknown CAPAB mask: 0x%016lx\n", msk);
    }
    return true;
}

bool sdhci_init_readonly_registers(SdhciController* s, Error** errp) {
    if (s->sd_spec_version != 2 && s->sd_spec_version != 3) {
        error_set_msg(errp, "Only Spec v2/v3 are supported");
        return false;
    }
    // Version 2 gives 0x2401 and version 3 gives 0x2402. The guest reads it in the upper half of
    // SDHC_SLOT_INT_STATUS.
    s->hcver = uint16_t(0x2400 | (s->sd_spec_version - 1));
    return sdhci_check_capareg(s, errp);
}

// ---- Building blocks of the device types ----

void sdhci_init_core(SdhciController* s, Device* dev) {
    // Has to run before sdhci_realize_core, which uses dev and mmio_ops. The ops set here are the
    // default; the Samsung and i.MX types put their own in place from their instance_init, which
    // must therefore come after this.
    s->dev = dev;
    zbus_init(&s->bus, TYPE_SDHCI_BUS, dev, "sd-bus");
    timer_setup(&s->insert_timer, ZovaClockType::Virtual, SCALE_NS, {sdhci_insert_timer_cb, s});
    timer_setup(&s->transfer_timer, ZovaClockType::Virtual, SCALE_NS, {sdhci_run_transfer, s});
    s->mmio_ops = &sdhci_mmio_ops;
}

bool sdhci_realize_core(SdhciController* s, Error** errp) {
    // Checked before anything is allocated, so a failure leaves no buffer or window behind, and
    // the block length code used below is known to be valid.
    if (!sdhci_init_readonly_registers(s, errp)) {
        return false;
    }
    s->fifo_size = 512u << CAP_MAXBLOCKLENGTH.get(s->capareg);
    s->fifo_buffer.assign(s->fifo_size, 0);
    memory_region_init_with_ops(&s->mmio, s->dev, s->mmio_ops, s, "sdhci", SDHC_REGISTERS_MAP_SIZE);
    return true;
}

void sdhci_unrealize_core(SdhciController* s) {
    // Clearing a vector keeps its storage; shrink_to_fit is what asks for it to be given back.
    // Running this a second time on the empty buffer changes nothing, which the finalize path
    // relies on.
    s->fifo_buffer.clear();
    s->fifo_buffer.shrink_to_fit();
}

void sdhci_finalize_core(SdhciController* s) { sdhci_unrealize_core(s); }

// ---- Saved state ----

bool sdhci_pending_insert_vmstate_needed(SdhciController* s) { return s->pending_insert_state; }

// Refuses a saved state with -EINVAL when its values don't fit this controller. With 512-byte
// blocks data_count may be 0 to 511. With a block size of 0 the limit is raised to 1, so that
// position 0, the state after a reset, still loads.
template <class R>
int sdhci_post_load(R* s, int) {
    // The block size and the position index the buffer.
    if (s->fifo_buffer.size() != s->fifo_size || sdhci_block_size(s) > s->fifo_size ||
        s->data_count >= std::max<uint32_t>(sdhci_block_size(s), 1) || s->stopped_state > 2 ||
        s->sdma_resume > SDMA_RESUME_TO_BOUNDARY) {
        return -EINVAL;
    }
    // Only a controller with the quirk waits to deliver an insertion.
    s->pending_insert_state = s->pending_insert_state && s->pending_insert_quirk;
    return 0;
}

template <class R>
constexpr VMStateField sdhci_pending_insert_fields[] = {VMSTATE(R, pending_insert_state)};

template <class R>
bool sdhci_pending_insert_needed(R* s) {
    return sdhci_pending_insert_vmstate_needed(s);
}

template <class R>
constexpr VMStateDescription sdhci_pending_insert_vmstate{
    .name = "sdhci/pending-insert",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sdhci_pending_insert_needed<R>>,
    .fields = sdhci_pending_insert_fields<R>,
};

template <class R>
constexpr VMStateField sdhci_sdma_pass_fields[] = {VMSTATE(R, sdma_resume)};

/// How an SDMA run that gave up its pass goes on; a stream without it has none waiting.
template <class R>
bool sdhci_sdma_pass_needed(R* s) {
    return s->sdma_resume != SDMA_RESUME_NONE;
}

template <class R>
constexpr VMStateDescription sdhci_sdma_pass_vmstate{
    .name = "sdhci/sdma-pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sdhci_sdma_pass_needed<R>>,
    .fields = sdhci_sdma_pass_fields<R>,
};

// Both are sent only when their needed function says so, so an idle controller's stream carries
// neither.
template <class R>
constexpr const VMStateDescription* sdhci_subsections[] = {&sdhci_pending_insert_vmstate<R>,
                                                           &sdhci_sdma_pass_vmstate<R>};

// clang-format off
#define SDHCI_VMSTATE_ROWS(R)                                                                  \
    VMSTATE(R, sdmasysad), VMSTATE(R, blksize), VMSTATE(R, blkcnt), VMSTATE(R, argument),      \
    VMSTATE(R, trnmod), VMSTATE(R, cmdreg), VMSTATE(R, rspreg), VMSTATE(R, prnsts),            \
    VMSTATE(R, hostctl1), VMSTATE(R, pwrcon), VMSTATE(R, blkgap), VMSTATE(R, wakcon),          \
    VMSTATE(R, clkcon), VMSTATE(R, timeoutcon), VMSTATE(R, admaerr), VMSTATE(R, norintsts),    \
    VMSTATE(R, errintsts), VMSTATE(R, norintstsen), VMSTATE(R, errintstsen),                   \
    VMSTATE(R, norintsigen), VMSTATE(R, errintsigen), VMSTATE(R, acmd12errsts),                \
    VMSTATE(R, data_count), VMSTATE(R, admasysaddr), VMSTATE(R, stopped_state),                \
    VMSTATE_VBUFFER(R, fifo_buffer, fifo_size), VMSTATE(R, insert_timer), VMSTATE(R, transfer_timer)
// clang-format on

constexpr VMStateField sdhci_sysbus_fields[] = {SDHCI_VMSTATE_ROWS(SysBusSdhci)};

/// The function's configuration space travels first, or the guest would find its window unmapped after a move.
constexpr VMStateField sdhci_pci_fields[] = {
    VMSTATE_PARENT(PciSdhci, PCIDevice, vmstate_pci_device),
    SDHCI_VMSTATE_ROWS(PciSdhci),
};

// The general form holds the rows of the system bus type, whose field offsets fit that type alone.
// Another controller type needs its own specialization, as the PCI one has below.
template <class R>
constexpr std::span<const VMStateField> sdhci_fields = sdhci_sysbus_fields;
template <>
constexpr std::span<const VMStateField> sdhci_fields<PciSdhci> = sdhci_pci_fields;

template <class R>
constexpr VMStateDescription sdhci_vmstate{
    .name = "sdhci",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<sdhci_post_load<R>>,
    .fields = sdhci_fields<R>,
    .subsections = sdhci_subsections<R>,
};

// Shared by both device types: the saved state is chosen by R, while a single reset function
// serves both because it finds its controller through sdhci_of.
template <class R>
void sdhci_class_init_core(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    dc->vmsd = &sdhci_vmstate<R>;
    dc->reset = sdhci_device_reset;
}

// ---- "generic-sdhci" ----

void sdhci_sysbus_init(SysBusSdhci* s) { sdhci_init_core(s, s); }

void sdhci_sysbus_finalize(SysBusSdhci* s) {
    if (s->dma_region) {
        object_unparent(s->dma_region);
    }
    sdhci_finalize_core(s);
}

void sdhci_sysbus_realize(SysBusSdhci* s, Error** errp) {
    if (!sdhci_realize_core(s, errp)) {
        return;
    }
    // With the "dma" link set, the controller's memory accesses go through an address space built
    // on that region; otherwise they use the system's.
    if (s->dma_region) {
        address_space_setup(&s->dma_space_own, s->dma_region, "sdhci-dma");
        s->dma_space = &s->dma_space_own;
    } else {
        s->dma_space = &system_address_space;
    }
    // The window is exported last because sdhci_realize_core is what initializes s->mmio.
    sysbus_init_irq(s, &s->irq);
    sysbus_init_mmio(s, &s->mmio);
}

void sdhci_sysbus_unrealize(SysBusSdhci* s) {
    sdhci_unrealize_core(s);
    // The same condition as in realize: only the controller's own address space is torn down,
    // never the shared system one.
    if (s->dma_region) {
        address_space_teardown(&s->dma_space_own);
    }
}

constexpr Property sdhci_sysbus_properties[] = {
    PROPERTY(SysBusSdhci, sd_spec_version, "sd-spec-version", uint8_t{2}),
    PROPERTY(SysBusSdhci, uhs, "uhs", uint8_t{0}),
    PROPERTY(SysBusSdhci, vendor, "vendor", uint8_t{0}),
    PROPERTY(SysBusSdhci, capareg, "capareg", SDHCI_CAPAREG_DEFAULT),
    PROPERTY(SysBusSdhci, maxcurr, "maxcurr", uint64_t{0}),
    PROPERTY(SysBusSdhci, pending_insert_quirk, "pending-insert-quirk", false),
    PROPERTY_LINK(SysBusSdhci, dma_region, "dma", TYPE_MEMORY_REGION),
};

void sdhci_sysbus_class_init(DeviceClass* dc) {
    device_class_set_props(dc, sdhci_sysbus_properties);
    dc->realize = hook<sdhci_sysbus_realize>;
    dc->unrealize = hook<sdhci_sysbus_unrealize>;
    sdhci_class_init_core<SysBusSdhci>(dc);
}

const TypeRegistration<SysBusSdhci> sdhci_sysbus_type{{
    .name = TYPE_SYSBUS_SDHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sdhci_sysbus_init>,
    .instance_finalize = hook<sdhci_sysbus_finalize>,
    .class_init = hook<sdhci_sysbus_class_init>,
}};

// This is how a card event on the bus reaches the controller: the bus class calls these two
// functions, which update prnsts and, for insertion and removal, the interrupt line.
void sdhci_bus_class_init(SDBusClass* sbc) {
    sbc->set_inserted = sdhci_bus_set_inserted;
    sbc->set_readonly = sdhci_bus_set_readonly;
}

const TypeRegistration<SDBus> sdhci_bus_type{{
    .name = TYPE_SDHCI_BUS,
    .parent = TYPE_SD_BUS,
    .class_init = hook<sdhci_bus_class_init>,
}};

// ---- "s3c-sdhci": three vendor registers that read as zero ----

constexpr hwaddr S3C_SDHCI_CONTROL2 = 0x80;
constexpr hwaddr S3C_SDHCI_CONTROL3 = 0x84;
constexpr hwaddr S3C_SDHCI_CONTROL4 = 0x8c;

// Matches the exact offsets only. A byte access at 0x81 isn't taken for part of 0x80 and goes on
// to the standard register code.
bool s3c_sdhci_vendor_register(hwaddr offset) {
    return offset == S3C_SDHCI_CONTROL2 || offset == S3C_SDHCI_CONTROL3 || offset == S3C_SDHCI_CONTROL4;
}

uint64_t s3c_sdhci_read(SdhciController* s, hwaddr offset, unsigned size) {
    return s3c_sdhci_vendor_register(offset) ? 0 : sdhci_reg_read(s, offset, size);
}

// Writes to the three registers are dropped without a log message; anything else behaves as in the
// standard layout.
void s3c_sdhci_write(SdhciController* s, hwaddr offset, uint64_t value, unsigned size) {
    if (!s3c_sdhci_vendor_register(offset)) {
        sdhci_write(s, offset, value, size);
    }
}

constexpr MemoryRegionOps sdhci_s3c_mmio_ops{
    .read = hook<s3c_sdhci_read>,
    .write = hook<s3c_sdhci_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

// Replaces the ops that sdhci_init_core set. It takes effect because the memory region is built
// from mmio_ops later, at realize.
void sdhci_s3c_init(SysBusSdhci* s) { s->mmio_ops = &sdhci_s3c_mmio_ops; }

const TypeRegistration<SysBusSdhci> sdhci_s3c_type{{
    .name = TYPE_S3C_SDHCI,
    .parent = TYPE_SYSBUS_SDHCI,
    .instance_init = hook<sdhci_s3c_init>,
}};

// ---- "imx-usdhc": the i.MX layout folded onto the standard one ----

enum UsdhcReg : hwaddr {
    USDHC_MIX_CTRL = 0x48,
    USDHC_VENDOR_SPEC = 0xc0,
    USDHC_DLL_CTRL = 0x60,
    USDHC_TUNING_CTRL = 0xcc,
    USDHC_TUNE_CTRL_STATUS = 0x68,
    USDHC_WTMK_LVL = 0x44,
    USDHC_STROBE_DLL_CTRL = 0x70,
    USDHC_STROBE_DLL_STATUS = 0x74,
    USDHC_MMC_BOOT = 0x6c,
};

constexpr uint32_t USDHC_IMX_FRC_SDCLK_ON = 1u << 8;
constexpr uint32_t ESDHC_CTRL_8BITBUS = 1u << 2;
constexpr uint32_t ESDHC_CTRL_4BITBUS = 1u << 1;
constexpr unsigned ESDHC_CTRL_DMA_SHIFT = 8;
constexpr uint32_t ESDHC_PRNSTS_SDSTB = 1u << 3;

// The switch compares the full offset, so translation applies to accesses that begin at the
// register's first byte. Others fall through to the standard layout.
uint64_t imx_usdhc_read(SdhciController* s, hwaddr offset, unsigned size) {
    switch (offset) {
    case SDHC_PRNSTS: {
        uint32_t value = uint32_t(sdhci_reg_read(s, offset, size));
        // In this layout bit 3 of the present state says that the clock is stable. The standard
        // bit in that place is removed first and then filled from clkcon.
        value &= ~ESDHC_PRNSTS_SDSTB;
        if (s->clkcon & SDHC_CLOCK_INT_STABLE) {
            value |= ESDHC_PRNSTS_SDSTB;
        }
        return value;
    }
    case SDHC_HOSTCTL: {
        // Rebuilds the host control word in the i.MX arrangement: the DMA selection moves from
        // bits 3 and 4 to bits 8 and 9, the 8-bit bus flag from bit 5 to bit 2, and the 4-bit flag
        // stays at bit 1. A hostctl1 of 0x32 gives 0x206 in the low half. Power control isn't
        // shown.
        uint32_t value = uint32_t(s->wakcon) << 24 | uint32_t(s->blkgap) << 16;
        value |= uint32_t((s->hostctl1 >> 3) & 3) << ESDHC_CTRL_DMA_SHIFT;
        if (s->hostctl1 & (1u << 5)) {
            value |= ESDHC_CTRL_8BITBUS;
        }
        if (s->hostctl1 & (1u << 1)) {
            value |= ESDHC_CTRL_4BITBUS;
        }
        return value;
    }
    case USDHC_WTMK_LVL:
    case USDHC_MIX_CTRL:
    case USDHC_DLL_CTRL:
    case USDHC_TUNE_CTRL_STATUS:
    case USDHC_MMC_BOOT:
    case USDHC_TUNING_CTRL: return 0;
    case USDHC_VENDOR_SPEC: return s->vendspec;
    default: return sdhci_reg_read(s, offset, size);
    }
}

void imx_usdhc_write(SdhciController* s, hwaddr offset, uint64_t val, unsigned size) {
    uint32_t value = uint32_t(val);
    switch (offset) {
    case USDHC_WTMK_LVL:
    case USDHC_DLL_CTRL:
    case USDHC_TUNE_CTRL_STATUS:
    case USDHC_MMC_BOOT:
    case USDHC_TUNING_CTRL: break;
    case SDHC_BLKSIZE:
        // The controller always works with a 512 KiB SDMA boundary.
        sdhci_write(s, offset, value | (7u << 12), size);
        break;
    case SDHC_TRNMOD:
        // The transfer mode lives in the mixer register; the command half carries none.
        sdhci_write(s, offset, value | s->trnmod, size);
        break;
    case SDHC_HOSTCTL: {
        // The reverse of the translation in imx_usdhc_read. Bits 0, 6 and 7 keep their places and
        // the others are moved, so 0x206 becomes 0x32 again. Block gap and wakeup in the upper
        // half have the same place in both layouts.
        uint32_t host = value & 0xc1;
        if (value & ESDHC_CTRL_8BITBUS) {
            host |= 1u << 5;
        }
        if (value & ESDHC_CTRL_4BITBUS) {
            host |= 1u << 1;
        }
        host |= ((value >> ESDHC_CTRL_DMA_SHIFT) & 3) << 3;
        // Power control cannot be changed through this register.
        host |= uint32_t(s->pwrcon) << 8;
        host |= value & 0xffff0000u;
        sdhci_write(s, offset, host, size);
        break;
    }
    // Stored directly and starts nothing. The mode mask and the SDMA capability test of
    // sdhci_write act on it when the next SDHC_TRNMOD write merges it with the command, so the
    // guest must write the mixer register before the command.
    case USDHC_MIX_CTRL: s->trnmod = uint16_t(value); break;
    case USDHC_VENDOR_SPEC:
        s->vendspec = uint16_t(value);
        // Only with the "vendor" property at 1 does this register affect the present state:
        // forcing the clock on clears the gate-off bit, and releasing it sets the bit.
        if (s->vendor == 1) {
            if (value & USDHC_IMX_FRC_SDCLK_ON) {
                s->prnsts &= ~SDHC_IMX_CLOCK_GATE_OFF;
            } else {
                s->prnsts |= SDHC_IMX_CLOCK_GATE_OFF;
            }
        }
        break;
    default: sdhci_write(s, offset, value, size); break;
    }
}

constexpr MemoryRegionOps usdhc_mmio_ops{
    .read = hook<imx_usdhc_read>,
    .write = hook<imx_usdhc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

void imx_usdhc_init(SysBusSdhci* s) {
    s->mmio_ops = &usdhc_mmio_ops;
    // Makes sdhci_send_command leave out the transfer complete interrupt that otherwise follows a
    // response with busy.
    s->quirk_flags |= SDHCI_QUIRK_NO_BUSY_IRQ;
}

const TypeRegistration<SysBusSdhci> imx_usdhc_type{{
    .name = TYPE_IMX_USDHC,
    .parent = TYPE_SYSBUS_SDHCI,
    .instance_init = hook<imx_usdhc_init>,
}};

// ---- "sdhci-pci" ----

void pci_sdhci_realize(PciSdhci* s, Error** errp) {
    // The PCI type has no instance_init, so the core is set up here at the start of realize. That
    // is also why the failure path below undoes it itself.
    sdhci_init_core(s, s);
    if (!sdhci_realize_core(s, errp)) {
        sdhci_finalize_core(s);
        return;
    }
    s->config[PCI_CLASS_PROG] = 0x01;
    // Value 1 selects INTA, the line that pci_allocate_irq below stands for. The line belongs to
    // this device and is freed in pci_sdhci_exit.
    s->config[PCI_INTERRUPT_PIN] = 0x01;
    s->irq = pci_allocate_irq(s);
    s->dma_space = pci_get_address_space(s);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &static_cast<SdhciController*>(s)->mmio);
}

void pci_sdhci_exit(PciSdhci* s) {
    sdhci_unrealize_core(s);
    // Repeats the release of the buffer, which is harmless once it is empty. The interrupt goes
    // last and its pointer is cleared, so no stale handle remains.
    sdhci_finalize_core(s);
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

// Lacks two properties of the system bus type: the insertion quirk, and the "dma" link, since this
// function does its DMA through the address space the PCI layer gives it.
constexpr Property sdhci_pci_properties[] = {
    PROPERTY(PciSdhci, sd_spec_version, "sd-spec-version", uint8_t{2}),
    PROPERTY(PciSdhci, uhs, "uhs", uint8_t{0}),
    PROPERTY(PciSdhci, vendor, "vendor", uint8_t{0}),
    PROPERTY(PciSdhci, capareg, "capareg", SDHCI_CAPAREG_DEFAULT),
    PROPERTY(PciSdhci, maxcurr, "maxcurr", uint64_t{0}),
};

void sdhci_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_sdhci_realize>;
    k->exit = hook<pci_sdhci_exit>;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_SDHCI;
    k->revision = 0;
    k->class_id = PCI_CLASS_SYSTEM_SDHCI;
    device_class_set_props(k, sdhci_pci_properties);
    sdhci_class_init_core<PciSdhci>(k);
}

const TypeRegistration<PciSdhci, PCIDeviceClass> sdhci_pci_type{{
    .name = TYPE_PCI_SDHCI,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<sdhci_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
