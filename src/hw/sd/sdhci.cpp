// The standard SD host controller: its register file, interrupts, card detection and commands, and the data
// phase by programmed I/O, SDMA and the ADMA1 and ADMA2 descriptor engines, with the automatic CMD12. The same
// core serves "generic-sdhci" on the system bus, its Samsung and i.MX register layouts, and "sdhci-pci".

#include "hw/sd/sdhci.h"

#include <atomic>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/map_budget.h"

namespace zova {
namespace {

// ---- Registers ----

enum Reg : hwaddr {
    SDHC_SYSAD = 0x00,
    SDHC_BLKSIZE = 0x04,
    SDHC_ARGUMENT = 0x08,
    SDHC_TRNMOD = 0x0c,
    SDHC_RSPREG0 = 0x10,
    SDHC_RSPREG3 = 0x1c,
    SDHC_BDATA = 0x20,
    SDHC_PRNSTS = 0x24,
    SDHC_HOSTCTL = 0x28,
    SDHC_CLKCON = 0x2c,
    SDHC_NORINTSTS = 0x30,
    SDHC_NORINTSTSEN = 0x34,
    SDHC_NORINTSIGEN = 0x38,
    SDHC_ACMD12ERRSTS = 0x3c,
    SDHC_CAPAB = 0x40,
    SDHC_CAPAB_HI = 0x44,
    SDHC_MAXCURR = 0x48,
    SDHC_MAXCURR_HI = 0x4c,
    SDHC_FEAER = 0x50,
    SDHC_ADMAERR = 0x54,
    SDHC_ADMASYSADDR = 0x58,
    SDHC_ADMASYSADDR_HI = 0x5c,
    SDHC_SLOT_INT_STATUS = 0xfc,
};

constexpr uint64_t SDHC_REGISTERS_MAP_SIZE = 0x100;

// Present State.
constexpr uint32_t SDHC_CMD_INHIBIT = 1u << 0;
constexpr uint32_t SDHC_DATA_INHIBIT = 1u << 1;
constexpr uint32_t SDHC_DAT_LINE_ACTIVE = 1u << 2;
constexpr uint32_t SDHC_DOING_WRITE = 1u << 8;
constexpr uint32_t SDHC_DOING_READ = 1u << 9;
constexpr uint32_t SDHC_SPACE_AVAILABLE = 1u << 10;
constexpr uint32_t SDHC_DATA_AVAILABLE = 1u << 11;
constexpr uint32_t SDHC_CARD_PRESENT = 1u << 16;
constexpr uint32_t SDHC_WRITE_PROTECT = 1u << 19;
constexpr uint32_t SDHC_LINES_MASK = 0x01f00000;
constexpr uint32_t SDHC_IMX_CLOCK_GATE_OFF = 1u << 7;
constexpr uint32_t SDHC_NOCARD_STATE = 0x01fa0000;
constexpr uint32_t SDHC_INSERTED_STATE = 0x01ff0000;

// Normal Interrupt Status and its enables.
constexpr uint16_t SDHC_NIS_CMDCMP = 1u << 0;
constexpr uint16_t SDHC_NIS_TRSCMP = 1u << 1;
constexpr uint16_t SDHC_NIS_BLKGAP = 1u << 2;
constexpr uint16_t SDHC_NIS_DMA = 1u << 3;
constexpr uint16_t SDHC_NIS_WBUFRDY = 1u << 4;
constexpr uint16_t SDHC_NIS_RBUFRDY = 1u << 5;
constexpr uint16_t SDHC_NIS_INSERT = 1u << 6;
constexpr uint16_t SDHC_NIS_REMOVE = 1u << 7;
constexpr uint16_t SDHC_NIS_CARDINT = 1u << 8;
constexpr uint16_t SDHC_NIS_ERR = 1u << 15;

// Error Interrupt Status and its enables.
constexpr uint16_t SDHC_EIS_CMDTIMEOUT = 1u << 0;
constexpr uint16_t SDHC_EIS_ACMD12ERR = 1u << 8;
constexpr uint16_t SDHC_EIS_ADMAERR = 1u << 9;

// Transfer Mode.
constexpr uint16_t SDHC_TRNS_DMA = 1u << 0;
constexpr uint16_t SDHC_TRNS_BLK_CNT_EN = 1u << 1;
constexpr uint16_t SDHC_TRNS_ACMD12 = 1u << 2;
constexpr uint16_t SDHC_TRNS_READ = 1u << 4;
constexpr uint16_t SDHC_TRNS_MULTI = 1u << 5;
constexpr uint16_t SDHC_TRNMOD_MASK = 0x0037;

// Command.
constexpr uint16_t SDHC_CMD_RESPONSE = 3u << 0;
constexpr uint16_t SDHC_CMD_RSP_WITH_BUSY = 3u << 0;
constexpr uint16_t SDHC_CMD_DATA_PRESENT = 1u << 5;
constexpr uint16_t SDHC_CMD_ABORT = 3u << 6;
constexpr uint16_t SDHC_CMD_TYPE_MASK = 3u << 6;

// Host Control 1: DMA select.
enum DmaSelect : unsigned {
    SDHC_CTRL_SDMA = 0,
    SDHC_CTRL_ADMA1_32 = 1,
    SDHC_CTRL_ADMA2_32 = 2,
    SDHC_CTRL_ADMA2_64 = 3
};

constexpr uint8_t SDHC_POWER_ON = 1u << 0;
constexpr uint8_t SDHC_STOP_AT_GAP_REQ = 1u << 0;
constexpr uint8_t SDHC_CONTINUE_REQ = 1u << 1;
constexpr uint8_t SDHC_WKUP_ON_INS = 1u << 1;
constexpr uint8_t SDHC_WKUP_ON_RMV = 1u << 2;
constexpr uint16_t SDHC_CLOCK_INT_EN = 1u << 0;
constexpr uint16_t SDHC_CLOCK_INT_STABLE = 1u << 1;
constexpr uint16_t SDHC_CLOCK_SDCLK_EN = 1u << 2;
constexpr uint16_t SDHC_CLOCK_RUNNING = SDHC_CLOCK_INT_EN | SDHC_CLOCK_INT_STABLE | SDHC_CLOCK_SDCLK_EN;

constexpr uint8_t SDHC_RESET_ALL = 1;
constexpr uint8_t SDHC_RESET_CMD = 2;
constexpr uint8_t SDHC_RESET_DATA = 4;

constexpr uint16_t SDHC_CTRL2_V18_ENA = 1u << 3;
constexpr uint16_t SDHC_CTRL2_EXECUTE_TUNING = 1u << 6;
constexpr uint16_t SDHC_CTRL2_SAMPLING_CLKSEL = 1u << 7;

constexpr uint8_t SDHC_ADMAERR_STATE_ST_FDS = 1;
constexpr uint8_t SDHC_ADMAERR_STATE_MASK = 3;
constexpr uint8_t SDHC_ADMAERR_LENGTH_MISMATCH = 1u << 2;

// Capabilities: the fields examined at realize.
struct CapField {
    unsigned shift;
    unsigned width;
    constexpr uint64_t mask() const { return ((uint64_t{1} << width) - 1) << shift; }
    constexpr uint64_t get(uint64_t value) const { return (value >> shift) & ((uint64_t{1} << width) - 1); }
};
constexpr CapField CAP_TOCLKFREQ{0, 6};
constexpr CapField CAP_TOUNIT{7, 1};
constexpr CapField CAP_BASECLKFREQ{8, 8};
constexpr CapField CAP_MAXBLOCKLENGTH{16, 2};
constexpr CapField CAP_EMBEDDED_8BIT{18, 1};
constexpr CapField CAP_ADMA2{19, 1};
constexpr CapField CAP_ADMA1{20, 1};
constexpr CapField CAP_HIGHSPEED{21, 1};
constexpr CapField CAP_SDMA{22, 1};
constexpr CapField CAP_SUSPRESUME{23, 1};
constexpr CapField CAP_V33{24, 1};
constexpr CapField CAP_V30{25, 1};
constexpr CapField CAP_V18{26, 1};
constexpr CapField CAP_64BIT{28, 1};
constexpr CapField CAP_ASYNC_INT{29, 1};
constexpr CapField CAP_SLOT_TYPE{30, 2};
constexpr CapField CAP_BUS_SPEED{32, 3};
constexpr CapField CAP_DRIVER_STRENGTH{36, 3};
constexpr CapField CAP_TIMER_RETUNING{40, 4};
constexpr CapField CAP_SDR50_TUNING{45, 1};
constexpr CapField CAP_RETUNING_MODE{46, 2};
constexpr CapField CAP_CLOCK_MULT{48, 8};

// ADMA descriptor attributes.
constexpr uint8_t SDHC_ADMA_ATTR_VALID = 1u << 0;
constexpr uint8_t SDHC_ADMA_ATTR_END = 1u << 1;
constexpr uint8_t SDHC_ADMA_ATTR_INT = 1u << 2;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_MASK = 3u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_SET_LEN = 1u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_TRAN = 2u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_LINK = 3u << 4;

/// Descriptors handled before the engine gives up the CPU, and the virtual time until it goes on.
constexpr int SDHC_ADMA_DESCS_PER_DELAY = 5;
constexpr int64_t SDHC_TRANSFER_DELAY_NS = 100;
constexpr int64_t SDHC_INSERTION_DELAY_NS = NANOSECONDS_PER_SECOND;

/// What one pass of an SDMA run may move before it gives up the CPU and goes on from `transfer_timer`. A run to the
/// largest buffer boundary still ends within the access that starts it; one that starts off a boundary and runs to
/// its last block moves up to 128 MiB. A pass also ends once its writes have changed the memory map often enough.
constexpr uint32_t SDHC_SDMA_BYTES_PER_PASS = 512 * 1024;

/// How a multi-block SDMA run that gave up its pass goes on.
enum SdmaResume : uint8_t { SDMA_RESUME_NONE, SDMA_RESUME_TO_END, SDMA_RESUME_TO_BOUNDARY };

/// ADMA moves data with this attribute: the access must reach memory.
constexpr MemTxAttrs SDHC_ADMA_ATTRS{.memory = 1};

ZOVA_TRACE_EVENT(sdhci_access, "%s%u: addr[0x%04lx] %s 0x%08lx (%lu)");
ZOVA_TRACE_EVENT(sdhci_send_command, "CMD%02u ARG[0x%08x]");
ZOVA_TRACE_EVENT(sdhci_response4, "RSPREG[31..0]=0x%08x");
ZOVA_TRACE_EVENT(sdhci_response16,
                 "RSPREG[127..96]=0x%08x, RSPREG[95..64]=0x%08x, RSPREG[63..32]=0x%08x, RSPREG[31..0]=0x%08x");
ZOVA_TRACE_EVENT(sdhci_error, "%s");
ZOVA_TRACE_EVENT(sdhci_set_inserted, "card state changed: %s");
ZOVA_TRACE_EVENT(sdhci_capareg, "%s: %u");
ZOVA_TRACE_EVENT(sdhci_end_transfer, "Automatically issue CMD%02u 0x%08x");
ZOVA_TRACE_EVENT(sdhci_adma_loop, "addr=0x%08lx, len=%d, attr=0x%x");
ZOVA_TRACE_EVENT(sdhci_adma, "%s: admasysaddr=0x%x");
ZOVA_TRACE_EVENT(sdhci_adma_transfer_completed, "");
ZOVA_TRACE_EVENT(sdhci_read_dataport, "all %u bytes of data have been read from input buffer");
ZOVA_TRACE_EVENT(sdhci_write_dataport, "write buffer filled with %u bytes of data");

struct PciSdhci : PCIDevice, SdhciController {};

/// The controller of either kind of device.
SdhciController* sdhci_of(Device* dev) {
    if (auto* pci = object_dynamic_cast<PciSdhci>(dev, TYPE_PCI_SDHCI)) {
        return pci;
    }
    return SYSBUS_SDHCI(dev);
}

uint32_t sdhci_block_size(const SdhciController* s) { return s->blksize & 0xfff; }

unsigned sdhci_dma_select(const SdhciController* s) { return (s->hostctl1 >> 3) & 3; }

bool sdhci_transfer_active(const SdhciController* s) { return (s->prnsts & (SDHC_DOING_READ | SDHC_DOING_WRITE)) != 0; }

bool sdhci_is_read(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_READ) != 0; }

bool sdhci_multi(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_MULTI) != 0; }

bool sdhci_blkcnt_enabled(const SdhciController* s) { return (s->trnmod & SDHC_TRNS_BLK_CNT_EN) != 0; }

// A multiple-block SDMA run that stopped at the buffer boundary, waiting for the next address.
bool sdhci_sdma_waits_for_address(const SdhciController* s) {
    return sdhci_transfer_active(s) && (s->trnmod & SDHC_TRNS_DMA) && sdhci_dma_select(s) == SDHC_CTRL_SDMA &&
           sdhci_multi(s) && sdhci_blkcnt_enabled(s) && s->blkcnt != 0;
}

uint32_t be32_of(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ---- Interrupts ----

bool sdhci_slot_irq_level(const SdhciController* s) {
    return (s->norintsts & s->norintsigen) || (s->errintsts & s->errintsigen) ||
           ((s->norintsts & SDHC_NIS_INSERT) && (s->wakcon & SDHC_WKUP_ON_INS)) ||
           ((s->norintsts & SDHC_NIS_REMOVE) && (s->wakcon & SDHC_WKUP_ON_RMV));
}

/// Drives the line on every call, and returns its level.
bool sdhci_refresh_irq(SdhciController* s) {
    const bool level = sdhci_slot_irq_level(s);
    zova_set_irq(s->irq, level);
    return level;
}

void sdhci_update_error_summary(SdhciController* s) {
    if (s->errintsts) {
        s->norintsts |= SDHC_NIS_ERR;
    } else {
        s->norintsts &= ~SDHC_NIS_ERR;
    }
}

void sdhci_raise_adma_error(SdhciController* s) {
    if (s->errintstsen & SDHC_EIS_ADMAERR) {
        trace_sdhci_error("Set ADMA error flag");
        s->errintsts |= SDHC_EIS_ADMAERR;
        s->norintsts |= SDHC_NIS_ERR;
    }
    sdhci_refresh_irq(s);
}

// ---- Card presence ----

void sdhci_set_inserted_state(SdhciController* s) {
    s->prnsts = SDHC_INSERTED_STATE;
    if (s->norintstsen & SDHC_NIS_INSERT) {
        s->norintsts |= SDHC_NIS_INSERT;
    }
    sdhci_refresh_irq(s);
}

void sdhci_insert_timer_cb(SdhciController* s) {
    if (s->norintsts & SDHC_NIS_REMOVE) {
        // The guest has not yet taken note of the removal.
        timer_arm_ns(&s->insert_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_INSERTION_DELAY_NS);
    } else {
        sdhci_set_inserted_state(s);
    }
}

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
    s->prnsts = SDHC_NOCARD_STATE;
    s->pwrcon &= ~SDHC_POWER_ON;
    s->clkcon &= ~SDHC_CLOCK_SDCLK_EN;
    if (s->norintstsen & SDHC_NIS_REMOVE) {
        s->norintsts |= SDHC_NIS_REMOVE;
    }
    sdhci_refresh_irq(s);
}

void sdhci_set_write_protect(SdhciController* s, bool readonly) {
    if (readonly) {
        s->prnsts &= ~SDHC_WRITE_PROTECT;
    } else {
        s->prnsts |= SDHC_WRITE_PROTECT;
    }
}

void sdhci_bus_set_inserted(Device* host, bool inserted) { sdhci_set_inserted(sdhci_of(host), inserted); }

void sdhci_bus_set_readonly(Device* host, bool readonly) { sdhci_set_write_protect(sdhci_of(host), readonly); }

// ---- Reset ----

void sdhci_reset_registers(SdhciController* s) {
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
    sdhci_set_write_protect(s, sdbus_get_readonly(&s->bus));
    s->data_count = 0;
    s->stopped_state = 0;
    s->sdma_resume = SDMA_RESUME_NONE;
    s->pending_insert_state = false;
}

void sdhci_device_reset(Device* dev) {
    SdhciController* s = sdhci_of(dev);
    sdhci_reset_registers(s);
    if (s->pending_insert_quirk) {
        s->pending_insert_state = true;
    }
}

// ---- Data transfers ----

void sdhci_run_transfer(SdhciController* s);

/// Guest memory through the device's DMA space, each access behind a full barrier.
MemTxResult sdhci_dma(SdhciController* s, hwaddr addr, std::span<uint8_t> data, bool is_write, MemTxAttrs attrs) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return address_space_access(s->dma_space, addr, attrs, data, is_write);
}

std::span<uint8_t> sdhci_block(SdhciController* s) {
    return std::span(s->fifo_buffer).first(std::min<size_t>(sdhci_block_size(s), s->fifo_buffer.size()));
}

void sdhci_end_transfer(SdhciController* s) {
    if (s->trnmod & SDHC_TRNS_ACMD12) {
        SDRequest request{.cmd = 12, .arg = 0};
        uint8_t response[16] = {};
        trace_sdhci_end_transfer(request.cmd, request.arg);
        // A card that gives no answer leaves 0 in the register.
        sdbus_do_command(&s->bus, &request, response);
        s->rspreg[3] = be32_of(response);
    }
    s->prnsts &= ~(SDHC_DOING_READ | SDHC_DOING_WRITE | SDHC_DAT_LINE_ACTIVE | SDHC_DATA_INHIBIT |
                   SDHC_SPACE_AVAILABLE | SDHC_DATA_AVAILABLE);
    if (s->norintstsen & SDHC_NIS_TRSCMP) {
        s->norintsts |= SDHC_NIS_TRSCMP;
    }
    sdhci_refresh_irq(s);
}

/// One block from the card into the buffer.
void sdhci_fill_from_card(SdhciController* s) {
    if (sdhci_blkcnt_enabled(s) && sdhci_multi(s) && s->blkcnt == 0) {
        return;
    }
    if (s->hostctl2 & SDHC_CTRL2_EXECUTE_TUNING) {
        // The tuning block is not modelled: tuning always succeeds.
        s->prnsts &= ~(SDHC_DAT_LINE_ACTIVE | SDHC_DOING_READ | SDHC_DATA_INHIBIT);
        s->hostctl2 &= ~SDHC_CTRL2_EXECUTE_TUNING;
        s->hostctl2 |= SDHC_CTRL2_SAMPLING_CLKSEL;
        sdhci_refresh_irq(s);
        return;
    }
    sdbus_read_data(&s->bus, sdhci_block(s));
    s->prnsts |= SDHC_DATA_AVAILABLE;
    if (s->norintstsen & SDHC_NIS_RBUFRDY) {
        s->norintsts |= SDHC_NIS_RBUFRDY;
    }
    if (!sdhci_multi(s) || s->blkcnt == 1) {
        s->prnsts &= ~SDHC_DAT_LINE_ACTIVE;
    } else if (s->stopped_state == 1) {
        s->prnsts &= ~SDHC_DAT_LINE_ACTIVE;
        if (s->norintstsen & SDHC_NIS_BLKGAP) {
            s->norintsts |= SDHC_NIS_BLKGAP;
        }
    }
    sdhci_refresh_irq(s);
}

/// One block from the buffer to the card.
void sdhci_flush_to_card(SdhciController* s) {
    if (s->prnsts & SDHC_SPACE_AVAILABLE) {
        // The buffer still waits for the guest.
        if (s->norintstsen & SDHC_NIS_WBUFRDY) {
            s->norintsts |= SDHC_NIS_WBUFRDY;
        }
        sdhci_refresh_irq(s);
        return;
    }
    if (sdhci_blkcnt_enabled(s)) {
        if (s->blkcnt == 0) {
            return;
        }
        s->blkcnt--;
    }
    sdbus_write_data(&s->bus, sdhci_block(s));
    s->prnsts |= SDHC_SPACE_AVAILABLE;
    if (!sdhci_multi(s) || (sdhci_blkcnt_enabled(s) && s->blkcnt == 0)) {
        sdhci_end_transfer(s);
    } else if (s->norintstsen & SDHC_NIS_WBUFRDY) {
        s->norintsts |= SDHC_NIS_WBUFRDY;
    }
    if (s->stopped_state == 2 && sdhci_multi(s) && s->blkcnt) {
        s->prnsts &= ~SDHC_DOING_WRITE;
        if (s->norintstsen & SDHC_NIS_BLKGAP) {
            s->norintsts |= SDHC_NIS_BLKGAP;
        }
        sdhci_end_transfer(s);
    }
    sdhci_refresh_irq(s);
}

uint32_t sdhci_read_dataport(SdhciController* s, unsigned size) {
    if (!(s->prnsts & SDHC_DATA_AVAILABLE)) {
        trace_sdhci_error("read from empty buffer");
        return 0;
    }
    const uint32_t block_size = sdhci_block(s).size();
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        if (s->data_count >= block_size) {
            // Only a block size of 0 gets here; nothing is there to read.
            return value;
        }
        value |= uint32_t(s->fifo_buffer[s->data_count]) << (8 * i);
        s->data_count++;
        if (s->data_count < block_size) {
            continue;
        }
        trace_sdhci_read_dataport(s->data_count);
        s->prnsts &= ~SDHC_DATA_AVAILABLE;
        s->data_count = 0;
        if (sdhci_blkcnt_enabled(s)) {
            s->blkcnt--;
        }
        if (!sdhci_multi(s) || (sdhci_blkcnt_enabled(s) && s->blkcnt == 0) ||
            (s->stopped_state == 1 && !(s->prnsts & SDHC_DAT_LINE_ACTIVE))) {
            sdhci_end_transfer(s);
        } else {
            sdhci_fill_from_card(s);
        }
        // The bytes of the access past the block's end read as 0.
        return value;
    }
    return value;
}

void sdhci_write_dataport(SdhciController* s, uint32_t value, unsigned size) {
    if (!(s->prnsts & SDHC_SPACE_AVAILABLE)) {
        trace_sdhci_error("Can't write to data buffer: buffer full");
        return;
    }
    const uint32_t block_size = sdhci_block(s).size();
    for (unsigned i = 0; i < size; i++) {
        if (s->data_count >= block_size) {
            return;  // a block size of 0 takes nothing
        }
        s->fifo_buffer[s->data_count] = uint8_t(value >> (8 * i));
        s->data_count++;
        if (s->data_count < block_size) {
            continue;
        }
        trace_sdhci_write_dataport(s->data_count);
        s->data_count = 0;
        s->prnsts &= ~SDHC_SPACE_AVAILABLE;
        if (s->prnsts & SDHC_DOING_WRITE) {
            sdhci_flush_to_card(s);
        }
    }
}

/// The guest must go through the port's bytes in order.
bool sdhci_dataport_in_sequence(SdhciController* s, hwaddr offset) {
    if (offset - SDHC_BDATA == (s->data_count & 3u)) {
        return true;
    }
    trace_sdhci_error("Non-sequential access to Buffer Data Port registeris prohibited\n");
    return false;
}

void sdhci_sdma_single(SdhciController* s) {
    const std::span<uint8_t> block = sdhci_block(s);
    if (sdhci_is_read(s)) {
        sdbus_read_data(&s->bus, block);
        sdhci_dma(s, s->sdmasysad, block, true, MEMTXATTRS_UNSPECIFIED);
    } else {
        sdhci_dma(s, s->sdmasysad, block, false, MEMTXATTRS_UNSPECIFIED);
        sdbus_write_data(&s->bus, block);
    }
    // A count of 0 means one block here; it does not wrap round.
    if (s->blkcnt) {
        s->blkcnt--;
    }
    sdhci_end_transfer(s);
}

/// Moves the blocks of a multi-block SDMA run from `sdmasysad` on: to the buffer boundary for a run that began on
/// one, else to the last block. A pass that has moved enough leaves the run in progress and goes on from
/// `transfer_timer`, where it left off.
void sdhci_sdma_run(SdhciController* s, bool to_boundary) {
    s->sdma_resume = SDMA_RESUME_NONE;
    const uint32_t block_size = sdhci_block(s).size();
    if (block_size == 0 || s->blkcnt == 0) {
        return;
    }
    const uint64_t boundary = uint64_t{4096} << ((s->blksize >> 12) & 7);
    int64_t room = int64_t(boundary - s->sdmasysad % boundary);
    const bool is_read = sdhci_is_read(s);
    const MemoryMapBudget budget;
    uint32_t moved = 0;
    s->prnsts |= SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE | (is_read ? SDHC_DOING_READ : SDHC_DOING_WRITE);
    for (;;) {
        const uint32_t begin = s->data_count;
        if (is_read && begin == 0) {
            sdbus_read_data(&s->bus, sdhci_block(s));
        }
        if (to_boundary && begin + room < int64_t(block_size)) {
            s->data_count = uint16_t(begin + room);
            room = 0;
        } else {
            s->data_count = uint16_t(block_size);
            room -= block_size - begin;
            if (is_read) {
                s->blkcnt--;
            }
        }
        const std::span<uint8_t> piece = std::span(s->fifo_buffer).subspan(begin, s->data_count - begin);
        sdhci_dma(s, s->sdmasysad, piece, is_read, MEMTXATTRS_UNSPECIFIED);
        s->sdmasysad += uint32_t(piece.size());
        moved += uint32_t(piece.size());
        if (s->data_count == block_size) {
            if (!is_read) {
                sdbus_write_data(&s->bus, sdhci_block(s));
                s->blkcnt--;
            }
            s->data_count = 0;
        }
        if (to_boundary && room == 0) {
            break;  // the boundary: the guest gives the next address
        }
        if (s->blkcnt == 0) {
            break;
        }
        if (moved >= SDHC_SDMA_BYTES_PER_PASS || budget.spent()) {
            s->sdma_resume = to_boundary ? SDMA_RESUME_TO_BOUNDARY : SDMA_RESUME_TO_END;
            timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
            return;
        }
    }
    if (s->blkcnt == 0) {
        sdhci_end_transfer(s);
        return;
    }
    if (s->norintstsen & SDHC_NIS_DMA) {
        s->norintsts |= SDHC_NIS_DMA;
    }
    sdhci_refresh_irq(s);
}

void sdhci_sdma_multi(SdhciController* s) {
    if (!sdhci_blkcnt_enabled(s) || s->blkcnt == 0) {
        log_unimp("infinite transfer is not supported\n");
        return;
    }
    // Only a run that starts on a boundary stops at the next one.
    const uint64_t boundary = uint64_t{4096} << ((s->blksize >> 12) & 7);
    sdhci_sdma_run(s, s->sdmasysad % boundary == 0);
}

struct SdhciAdmaEntry {
    uint64_t addr = 0;
    uint16_t length = 0;  ///< 0 stands for 65536.
    uint8_t attr = 0;
    uint8_t incr = 0;
};

SdhciAdmaEntry sdhci_get_adma_description(SdhciController* s) {
    SdhciAdmaEntry dscr;
    AddressSpace* as = s->dma_space;
    const hwaddr entry_addr = s->admasysaddr;
    switch (sdhci_dma_select(s)) {
    case SDHC_CTRL_ADMA2_32: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t desc = address_space_load_u64_le(as, entry_addr);
        dscr.addr = (desc >> 32) & ~uint64_t{3};
        dscr.length = uint16_t(desc >> 16);
        dscr.attr = uint8_t(desc & 0x7f);
        dscr.incr = 8;
        break;
    }
    case SDHC_CTRL_ADMA2_64: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        dscr.attr = address_space_load_u8(as, entry_addr) & 0x3f;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        dscr.length = address_space_load_u16_le(as, entry_addr + 2);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        dscr.addr = address_space_load_u64_le(as, entry_addr + 4);
        dscr.incr = 12;
        break;
    }
    case SDHC_CTRL_ADMA1_32: {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint32_t desc = address_space_load_u32_le(as, entry_addr);
        dscr.addr = desc & 0xfffff000u;
        dscr.attr = uint8_t(desc & 0x7f);
        dscr.incr = 4;
        dscr.length = (dscr.attr & SDHC_ADMA_ATTR_ACT_MASK) == SDHC_ADMA_ATTR_SET_LEN ? uint16_t(desc >> 12) : 4096;
        break;
    }
    default: break;
    }
    return dscr;
}

void sdhci_run_adma(SdhciController* s) {
    if (sdhci_blkcnt_enabled(s) && s->blkcnt == 0) {
        sdhci_end_transfer(s);
        return;
    }
    const uint32_t block_size = sdhci_block(s).size();
    const bool is_read = sdhci_is_read(s);
    for (int i = 0; i < SDHC_ADMA_DESCS_PER_DELAY; i++) {
        s->admaerr &= ~SDHC_ADMAERR_LENGTH_MISMATCH;
        SdhciAdmaEntry dscr = sdhci_get_adma_description(s);
        trace_sdhci_adma_loop(dscr.addr, dscr.length, dscr.attr);
        if (!(dscr.attr & SDHC_ADMA_ATTR_VALID)) {
            s->admaerr = (s->admaerr & ~SDHC_ADMAERR_STATE_MASK) | SDHC_ADMAERR_STATE_ST_FDS;
            if (s->errintstsen & SDHC_EIS_ADMAERR) {
                s->errintsts |= SDHC_EIS_ADMAERR;
                s->norintsts |= SDHC_NIS_ERR;
            }
            sdhci_refresh_irq(s);
            return;
        }
        uint32_t remaining = dscr.length ? dscr.length : 65536;
        switch (dscr.attr & SDHC_ADMA_ATTR_ACT_MASK) {
        case SDHC_ADMA_ATTR_ACT_TRAN: {
            s->prnsts |= SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE | (is_read ? SDHC_DOING_READ : SDHC_DOING_WRITE);
            if (block_size == 0) {
                // No block to move the data through: the descriptor cannot be served.
                sdhci_raise_adma_error(s);
                return;
            }
            bool failed = false;
            while (remaining) {
                if (is_read && s->data_count == 0) {
                    sdbus_read_data(&s->bus, sdhci_block(s));
                }
                const uint32_t begin = s->data_count;
                if (begin + remaining < block_size) {
                    s->data_count = uint16_t(begin + remaining);
                    remaining = 0;
                } else {
                    remaining -= block_size - begin;
                    s->data_count = uint16_t(block_size);
                }
                const std::span<uint8_t> piece = std::span(s->fifo_buffer).subspan(begin, s->data_count - begin);
                if (sdhci_dma(s, dscr.addr, piece, is_read, SDHC_ADMA_ATTRS) != MEMTX_OK) {
                    sdhci_raise_adma_error(s);
                    failed = true;
                    break;
                }
                dscr.addr += piece.size();
                if (s->data_count == block_size) {
                    if (!is_read) {
                        sdbus_write_data(&s->bus, sdhci_block(s));
                    }
                    s->data_count = 0;
                    if (sdhci_blkcnt_enabled(s)) {
                        s->blkcnt--;
                        if (s->blkcnt == 0) {
                            break;
                        }
                    }
                }
            }
            if (!failed) {
                s->admasysaddr += dscr.incr;
            }
            break;
        }
        case SDHC_ADMA_ATTR_ACT_LINK:
            s->admasysaddr = dscr.addr;
            trace_sdhci_adma("link", uint32_t(s->admasysaddr));
            break;
        default: s->admasysaddr += dscr.incr; break;
        }
        if (dscr.attr & SDHC_ADMA_ATTR_INT) {
            trace_sdhci_adma("interrupt", uint32_t(s->admasysaddr));
            if (s->norintstsen & SDHC_NIS_DMA) {
                s->norintsts |= SDHC_NIS_DMA;
            }
            if (sdhci_refresh_irq(s) && !(dscr.attr & SDHC_ADMA_ATTR_END)) {
                // Let the guest see the interrupt before the engine goes on.
                timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
                return;
            }
        }
        const bool end = (dscr.attr & SDHC_ADMA_ATTR_END) != 0;
        if ((sdhci_blkcnt_enabled(s) && s->blkcnt == 0) || end) {
            trace_sdhci_adma_transfer_completed();
            if (remaining || (end && sdhci_blkcnt_enabled(s) && s->blkcnt)) {
                trace_sdhci_error("SD/MMC host ADMA length mismatch");
                s->admaerr |= SDHC_ADMAERR_LENGTH_MISMATCH | SDHC_ADMAERR_STATE_MASK;
                sdhci_raise_adma_error(s);
            }
            sdhci_end_transfer(s);
            return;
        }
    }
    // Give up the CPU; the rest of the chain follows shortly.
    timer_arm_ns(&s->transfer_timer, zova_clock_now_ns(ZovaClockType::Virtual) + SDHC_TRANSFER_DELAY_NS);
}

void sdhci_run_transfer(SdhciController* s) {
    if (s->sdma_resume != SDMA_RESUME_NONE) {
        sdhci_sdma_run(s, s->sdma_resume == SDMA_RESUME_TO_BOUNDARY);
        return;
    }
    if (s->trnmod & SDHC_TRNS_DMA) {
        switch (sdhci_dma_select(s)) {
        case SDHC_CTRL_SDMA:
            if (s->blkcnt == 1 || !sdhci_multi(s)) {
                sdhci_sdma_single(s);
            } else {
                sdhci_sdma_multi(s);
            }
            break;
        case SDHC_CTRL_ADMA1_32:
            if (!CAP_ADMA1.get(s->capareg)) {
                trace_sdhci_error("ADMA1 not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        case SDHC_CTRL_ADMA2_32:
            if (!CAP_ADMA2.get(s->capareg)) {
                trace_sdhci_error("ADMA2 not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        case SDHC_CTRL_ADMA2_64:
            if (!CAP_ADMA2.get(s->capareg) || !CAP_64BIT.get(s->capareg)) {
                trace_sdhci_error("64 bit ADMA not supported");
                break;
            }
            sdhci_run_adma(s);
            break;
        }
        return;
    }
    if (sdhci_is_read(s) && sdbus_data_ready(&s->bus)) {
        s->prnsts |= SDHC_DOING_READ | SDHC_DATA_INHIBIT | SDHC_DAT_LINE_ACTIVE;
        sdhci_fill_from_card(s);
    } else {
        s->prnsts |= SDHC_DOING_WRITE | SDHC_DAT_LINE_ACTIVE | SDHC_SPACE_AVAILABLE | SDHC_DATA_INHIBIT;
        sdhci_flush_to_card(s);
    }
}

void sdhci_block_gap_control(SdhciController* s, uint8_t value) {
    if (value & SDHC_STOP_AT_GAP_REQ) {
        if (s->blkgap & SDHC_STOP_AT_GAP_REQ) {
            return;
        }
        s->blkgap = SDHC_STOP_AT_GAP_REQ;
        if (s->stopped_state == 0) {
            if (s->prnsts & SDHC_DOING_READ) {
                s->stopped_state = 1;
            } else if (s->prnsts & SDHC_DOING_WRITE) {
                s->stopped_state = 2;
            }
        }
        return;
    }
    s->blkgap = 0;
    if ((value & SDHC_CONTINUE_REQ) && s->stopped_state) {
        if (s->stopped_state == 1) {
            s->prnsts |= SDHC_DAT_LINE_ACTIVE | SDHC_DOING_READ;
            sdhci_fill_from_card(s);
        } else {
            s->prnsts |= SDHC_DAT_LINE_ACTIVE | SDHC_DOING_WRITE;
            sdhci_flush_to_card(s);
        }
        s->stopped_state = 0;
    }
}

// ---- Commands ----

void sdhci_send_command(SdhciController* s) {
    s->errintsts = 0;
    s->acmd12errsts = 0;
    SDRequest request{.cmd = uint8_t(s->cmdreg >> 8), .arg = s->argument};
    trace_sdhci_send_command(request.cmd, request.arg);
    uint8_t response[16] = {};
    const int rlen = sdbus_do_command(&s->bus, &request, response);
    bool timeout = false;
    if (s->cmdreg & SDHC_CMD_RESPONSE) {
        if (rlen == 4) {
            s->rspreg[0] = be32_of(response);
            s->rspreg[1] = s->rspreg[2] = s->rspreg[3] = 0;
            trace_sdhci_response4(s->rspreg[0]);
        } else if (rlen == 16) {
            s->rspreg[0] = be32_of(response + 11);
            s->rspreg[1] = be32_of(response + 7);
            s->rspreg[2] = be32_of(response + 3);
            s->rspreg[3] = uint32_t(response[0]) << 16 | uint32_t(response[1]) << 8 | response[2];
            trace_sdhci_response16(s->rspreg[3], s->rspreg[2], s->rspreg[1], s->rspreg[0]);
        } else {
            timeout = true;
            trace_sdhci_error("timeout waiting for command response");
            if (s->errintstsen & SDHC_EIS_CMDTIMEOUT) {
                s->errintsts |= SDHC_EIS_CMDTIMEOUT;
                s->norintsts |= SDHC_NIS_ERR;
            }
        }
        if (!(s->quirk_flags & SDHCI_QUIRK_NO_BUSY_IRQ) && (s->norintstsen & SDHC_NIS_TRSCMP) &&
            (s->cmdreg & SDHC_CMD_RESPONSE) == SDHC_CMD_RSP_WITH_BUSY) {
            s->norintsts |= SDHC_NIS_TRSCMP;
        }
    }
    if (s->norintstsen & SDHC_NIS_CMDCMP) {
        s->norintsts |= SDHC_NIS_CMDCMP;
    }
    sdhci_refresh_irq(s);
    if (!timeout && s->blksize && (s->cmdreg & SDHC_CMD_DATA_PRESENT)) {
        s->data_count = 0;
        sdhci_run_transfer(s);
    }
}

/// Whether the command just written may go to the card now.
bool sdhci_can_issue_command(const SdhciController* s) {
    if ((s->clkcon & SDHC_CLOCK_RUNNING) != SDHC_CLOCK_RUNNING) {
        return false;
    }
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
    const T bytes = T(mask >> at);
    reg = T((reg & ~bytes) | (T(value >> at) & bytes));
}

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
    const bool supported = voltage >= 5 && ((s->capareg >> (31 - voltage)) & 1);
    if (!(s->prnsts & SDHC_CARD_PRESENT) || !supported) {
        s->pwrcon &= ~SDHC_POWER_ON;
    }
}

void sdhci_software_reset(SdhciController* s, uint8_t what) {
    switch (what) {
    case SDHC_RESET_ALL: sdhci_reset_registers(s); break;
    case SDHC_RESET_CMD:
        s->prnsts &= ~SDHC_CMD_INHIBIT;
        s->norintsts &= ~SDHC_NIS_CMDCMP;
        break;
    case SDHC_RESET_DATA:
        // An SDMA run that gave up its pass ends here; its timer would otherwise start it over.
        if (s->sdma_resume != SDMA_RESUME_NONE) {
            timer_cancel(&s->transfer_timer);
        }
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
    const uint16_t old = s->blksize;
    masked_write(s->blksize, mask, value & 0x7fff, 0);
    masked_write(s->blkcnt, mask, value, 16);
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
        if (sdhci_dataport_in_sequence(s, offset)) {
            value = sdhci_read_dataport(s, size);
        }
        trace_sdhci_access("rd", size * 8, offset, "->", value, value);
        return value;
    }
    case SDHC_PRNSTS:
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
    case SDHC_SLOT_INT_STATUS: word = uint32_t(s->hcver) << 16 | uint32_t(sdhci_slot_irq_level(s)); break;
    default: log_unimp("SDHC rd_%ub @0x%02lx not implemented\n", size, offset); break;
    }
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
    const uint32_t mask = uint32_t(((uint64_t{1} << (8 * size)) - 1) << shift);
    uint32_t value = uint32_t(val << shift);
    switch (offset & ~hwaddr{3}) {
    case SDHC_SYSAD:
        if (sdhci_transfer_active(s) && !sdhci_sdma_waits_for_address(s)) {
            break;
        }
        masked_write(s->sdmasysad, mask, value, 0);
        // Writing the address's top byte starts SDMA.
        if ((mask & 0xff000000) && s->blkcnt && s->blksize && sdhci_dma_select(s) == SDHC_CTRL_SDMA) {
            if (sdhci_multi(s)) {
                sdhci_sdma_multi(s);
            } else {
                sdhci_sdma_single(s);
            }
        }
        break;
    case SDHC_BLKSIZE:
        if (!sdhci_transfer_active(s)) {
            sdhci_write_block_size(s, mask, value);
        }
        break;
    case SDHC_ARGUMENT: masked_write(s->argument, mask, value, 0); break;
    case SDHC_TRNMOD:
        if (!CAP_SDMA.get(s->capareg)) {
            value &= ~uint32_t(SDHC_TRNS_DMA);
        }
        masked_write(s->trnmod, mask, value & (0xffff0000u | SDHC_TRNMOD_MASK), 0);
        masked_write(s->cmdreg, mask, value, 16);
        if ((mask & 0xff000000) && sdhci_can_issue_command(s)) {
            sdhci_send_command(s);
        }
        break;
    case SDHC_BDATA:
        if (sdhci_dataport_in_sequence(s, offset)) {
            sdhci_write_dataport(s, uint32_t(val), size);
        }
        break;
    case SDHC_HOSTCTL:
        if (mask & 0xff0000) {
            sdhci_block_gap_control(s, uint8_t(value >> 16));
        }
        masked_write(s->hostctl1, mask, value, 0);
        masked_write(s->pwrcon, mask, value, 8);
        masked_write(s->wakcon, mask, value, 24);
        sdhci_check_power(s);
        break;
    case SDHC_CLKCON:
        if (mask & 0xff000000) {
            sdhci_software_reset(s, uint8_t(value >> 24));
        }
        masked_write(s->clkcon, mask, value, 0);
        masked_write(s->timeoutcon, mask, value, 16);
        if (s->clkcon & SDHC_CLOCK_INT_EN) {
            s->clkcon |= SDHC_CLOCK_INT_STABLE;
        } else {
            s->clkcon &= ~SDHC_CLOCK_INT_STABLE;
        }
        break;
    case SDHC_NORINTSTS:
        if (s->norintstsen & SDHC_NIS_CARDINT) {
            value &= ~uint32_t(SDHC_NIS_CARDINT);
        }
        s->norintsts &= uint16_t(~(value & mask));
        s->errintsts &= uint16_t(~((value & mask) >> 16));
        sdhci_update_error_summary(s);
        sdhci_refresh_irq(s);
        break;
    case SDHC_NORINTSTSEN:
        masked_write(s->norintstsen, mask, value, 0);
        masked_write(s->errintstsen, mask, value, 16);
        s->norintsts &= s->norintstsen;
        s->errintsts &= s->errintstsen;
        sdhci_update_error_summary(s);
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

constexpr MemoryRegionOps sdhci_mmio_ops{
    .read = hook<sdhci_reg_read>,
    .write = hook<sdhci_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

// ---- Realize-time checks of the read-only registers ----

bool sdhci_check_capab_freq_range(SdhciController* s, const char* desc, uint8_t freq, Error** errp) {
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
    auto take = [&](CapField field) {
        const unsigned value = unsigned(field.get(msk));
        msk &= ~field.mask();
        return value;
    };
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
    s->hcver = uint16_t(0x2400 | (s->sd_spec_version - 1));
    return sdhci_check_capareg(s, errp);
}

// ---- Building blocks of the device types ----

void sdhci_init_core(SdhciController* s, Device* dev) {
    s->dev = dev;
    zbus_init(&s->bus, TYPE_SDHCI_BUS, dev, "sd-bus");
    timer_setup(&s->insert_timer, ZovaClockType::Virtual, SCALE_NS, {sdhci_insert_timer_cb, s});
    timer_setup(&s->transfer_timer, ZovaClockType::Virtual, SCALE_NS, {sdhci_run_transfer, s});
    s->mmio_ops = &sdhci_mmio_ops;
}

bool sdhci_realize_core(SdhciController* s, Error** errp) {
    if (!sdhci_init_readonly_registers(s, errp)) {
        return false;
    }
    s->fifo_size = 512u << CAP_MAXBLOCKLENGTH.get(s->capareg);
    s->fifo_buffer.assign(s->fifo_size, 0);
    memory_region_init_with_ops(&s->mmio, s->dev, s->mmio_ops, s, "sdhci", SDHC_REGISTERS_MAP_SIZE);
    return true;
}

void sdhci_unrealize_core(SdhciController* s) {
    s->fifo_buffer.clear();
    s->fifo_buffer.shrink_to_fit();
}

void sdhci_finalize_core(SdhciController* s) { sdhci_unrealize_core(s); }

// ---- Saved state ----

bool sdhci_pending_insert_vmstate_needed(SdhciController* s) { return s->pending_insert_state; }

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
    if (s->dma_region) {
        address_space_setup(&s->dma_space_own, s->dma_region, "sdhci-dma");
        s->dma_space = &s->dma_space_own;
    } else {
        s->dma_space = &system_address_space;
    }
    sysbus_init_irq(s, &s->irq);
    sysbus_init_mmio(s, &s->mmio);
}

void sdhci_sysbus_unrealize(SysBusSdhci* s) {
    sdhci_unrealize_core(s);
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

bool s3c_sdhci_vendor_register(hwaddr offset) {
    return offset == S3C_SDHCI_CONTROL2 || offset == S3C_SDHCI_CONTROL3 || offset == S3C_SDHCI_CONTROL4;
}

uint64_t s3c_sdhci_read(SdhciController* s, hwaddr offset, unsigned size) {
    return s3c_sdhci_vendor_register(offset) ? 0 : sdhci_reg_read(s, offset, size);
}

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

uint64_t imx_usdhc_read(SdhciController* s, hwaddr offset, unsigned size) {
    switch (offset) {
    case SDHC_PRNSTS: {
        uint32_t value = uint32_t(sdhci_reg_read(s, offset, size));
        value &= ~ESDHC_PRNSTS_SDSTB;
        if (s->clkcon & SDHC_CLOCK_INT_STABLE) {
            value |= ESDHC_PRNSTS_SDSTB;
        }
        return value;
    }
    case SDHC_HOSTCTL: {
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
    case USDHC_MIX_CTRL: s->trnmod = uint16_t(value); break;
    case USDHC_VENDOR_SPEC:
        s->vendspec = uint16_t(value);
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
    s->quirk_flags |= SDHCI_QUIRK_NO_BUSY_IRQ;
}

const TypeRegistration<SysBusSdhci> imx_usdhc_type{{
    .name = TYPE_IMX_USDHC,
    .parent = TYPE_SYSBUS_SDHCI,
    .instance_init = hook<imx_usdhc_init>,
}};

// ---- "sdhci-pci" ----

void pci_sdhci_realize(PciSdhci* s, Error** errp) {
    sdhci_init_core(s, s);
    if (!sdhci_realize_core(s, errp)) {
        sdhci_finalize_core(s);
        return;
    }
    s->config[PCI_CLASS_PROG] = 0x01;
    s->config[PCI_INTERRUPT_PIN] = 0x01;
    s->irq = pci_allocate_irq(s);
    s->dma_space = pci_get_address_space(s);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &static_cast<SdhciController*>(s)->mmio);
}

void pci_sdhci_exit(PciSdhci* s) {
    sdhci_unrealize_core(s);
    sdhci_finalize_core(s);
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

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
