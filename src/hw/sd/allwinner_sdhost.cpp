// The SD/MMC host controller of Allwinner SoCs: a command runs in full inside the write that starts it, with the
// data moved by the internal DMA engine over a chain of descriptors in guest memory (going on from a bottom half
// once a pass has moved a slice of it), or 32 bits at a time through the FIFO port. The sun4i and sun5i variants differ
// in how much one descriptor may cover and in what offset 0x100 is.

#include <algorithm>
#include <array>
#include <utility>

#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps the guest-visible registers as plain fields of one device struct and does the work in the
// write handler. A command write with its load bit set sends the command over the SD bus, walks
// the descriptor chain, and then sends the automatic stop if the byte count has run out, so the
// argument, byte count and chain base must be programmed first. FIFO accesses share the same
// counting and stop steps. Interrupt causes gather in `irq_status`, and the line is recomputed
// after they change. A transfer cut off between passes lives in `dma_running` and `dma_next`,
// which reset, new commands and migration all handle.
constexpr char TYPE_AW_SDHOST[] = "allwinner-sdhost";
constexpr char TYPE_AW_SDHOST_SUN4I[] = "allwinner-sdhost-sun4i";
constexpr char TYPE_AW_SDHOST_SUN5I[] = "allwinner-sdhost-sun5i";
constexpr char TYPE_AW_SDHOST_BUS[] = "allwinner-sdhost-bus";

// Byte offsets within the 4 KiB register window. Offsets 0x114 to 0x130 hold eight CRC words of
// which only the first and last have names; the handlers reach the ones between as
// REG_SD_DATA7_CRC plus a multiple of 4.
enum Reg : hwaddr {
    REG_SD_GCTL = 0x00,
    REG_SD_CKCR = 0x04,
    REG_SD_TMOR = 0x08,
    REG_SD_BWDR = 0x0c,
    REG_SD_BKSR = 0x10,
    REG_SD_BYCR = 0x14,
    REG_SD_CMDR = 0x18,
    REG_SD_CAGR = 0x1c,
    REG_SD_RESP0 = 0x20,
    REG_SD_RESP1 = 0x24,
    REG_SD_RESP2 = 0x28,
    REG_SD_RESP3 = 0x2c,
    REG_SD_IMKR = 0x30,
    REG_SD_MISR = 0x34,
    REG_SD_RISR = 0x38,
    REG_SD_STAR = 0x3c,
    REG_SD_FWLR = 0x40,
    REG_SD_FUNS = 0x44,
    REG_SD_DBGC = 0x50,
    REG_SD_A12A = 0x58,
    REG_SD_NTSR = 0x5c,
    REG_SD_SDBG = 0x60,
    REG_SD_HWRST = 0x78,
    REG_SD_DMAC = 0x80,
    REG_SD_DLBA = 0x84,
    REG_SD_IDST = 0x88,
    REG_SD_IDIE = 0x8c,
    REG_SD_THLDC = 0x100,
    REG_SD_DSBD = 0x10c,
    REG_SD_RES_CRC = 0x110,
    REG_SD_DATA7_CRC = 0x114,
    REG_SD_DATA0_CRC = 0x130,
    REG_SD_CRC_STA = 0x134,
    REG_SD_FIFO = 0x200,
};

// Reset values.
constexpr uint32_t REG_SD_GCTL_RST = 0x00000300;
constexpr uint32_t REG_SD_TMOR_RST = 0xffffff40;
constexpr uint32_t REG_SD_BKSR_RST = 0x00000200;
constexpr uint32_t REG_SD_BYCR_RST = 0x00000200;
constexpr uint32_t REG_SD_STAR_RST = 0x00000100;
constexpr uint32_t REG_SD_FWLR_RST = 0x000f0000;
constexpr uint32_t REG_SD_A12A_RST = 0x0000ffff;
constexpr uint32_t REG_SD_NTSR_RST = 0x00000001;
constexpr uint32_t REG_SD_HWRST_RST = 0x00000001;

// Fields.
constexpr uint32_t SD_GCTL_DMA_ENB = 1u << 5;
constexpr uint32_t SD_GCTL_INT_ENB = 1u << 4;
constexpr uint32_t SD_GCTL_DMA_RST = 1u << 2;
constexpr uint32_t SD_GCTL_FIFO_RST = 1u << 1;
constexpr uint32_t SD_GCTL_SOFT_RST = 1u << 0;

// Starts the command when written as one. A write without it only stores the value, and the bit
// reads back clear once the command has been taken.
constexpr uint32_t SD_CMDR_LOAD = 1u << 31;
constexpr uint32_t SD_CMDR_CLKCHANGE = 1u << 21;
constexpr uint32_t SD_CMDR_WRITE = 1u << 10;
constexpr uint32_t SD_CMDR_AUTOSTOP = 1u << 12;
constexpr uint32_t SD_CMDR_RESPONSE_LONG = 1u << 7;
constexpr uint32_t SD_CMDR_RESPONSE = 1u << 6;
constexpr uint32_t SD_CMDR_CMDID_MASK = 0x3f;

constexpr uint32_t SD_RISR_CARD_REMOVE = 1u << 31;
constexpr uint32_t SD_RISR_CARD_INSERT = 1u << 30;
constexpr uint32_t SD_RISR_SDIO_INTR = 1u << 16;
constexpr uint32_t SD_RISR_AUTOCMD_DONE = 1u << 14;
constexpr uint32_t SD_RISR_DATA_COMPLETE = 1u << 3;
constexpr uint32_t SD_RISR_CMD_COMPLETE = 1u << 2;
constexpr uint32_t SD_RISR_NO_RESPONSE = 1u << 1;

// The two FIFO bits are never stored in `status`: a read of the register adds one or the other,
// depending on whether the card has data at that moment.
constexpr uint32_t SD_STAR_FIFO_EMPTY = 1u << 2;
constexpr uint32_t SD_STAR_CARD_PRESENT = 1u << 8;
constexpr uint32_t SD_STAR_FIFO_LEVEL_1 = 1u << 17;

constexpr uint32_t SD_IDST_INT_SUMMARY = 1u << 8;
constexpr uint32_t SD_IDST_RECEIVE_IRQ = 1u << 1;
constexpr uint32_t SD_IDST_TRANSMIT_IRQ = 1u << 0;
// Limits what a guest write can clear in `dmac_status` to the low ten bits, which include the
// summary, receive and transmit bits above.
constexpr uint32_t SD_IDST_WR_MASK = 0x3ff;

constexpr uint32_t DESC_STATUS_HOLD = 1u << 31;
// Ends the chain at this descriptor even if `byte_count` is not used up; its `next` is then not
// followed.
constexpr uint32_t DESC_STATUS_LAST = 1u << 2;

// Size of the stack buffer that data passes through between card and guest memory. A larger
// descriptor goes in pieces: 3616 bytes take three of 1024 and one of 544.
constexpr size_t DMA_CHUNK = 1024;
/// What one pass of the DMA engine moves before it lets the machine run again: a transfer can be 4 GiB over a chain
/// of descriptors. A pass also ends once its writes have changed the memory map often enough.
constexpr uint32_t DMA_BYTES_PER_PASS = 1u << 20;

ZOVA_TRACE_EVENT(allwinner_sdhost_read, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_sdhost_write, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_sdhost_update_irq, "IRQ bits 0x%x");
ZOVA_TRACE_EVENT(allwinner_sdhost_set_inserted, "inserted %u");
ZOVA_TRACE_EVENT(allwinner_sdhost_process_desc, "desc_addr 0x%lx desc_size %u is_write %u max_bytes %u");

struct AwSdhostClass : SysBusDeviceClass {
    // Most bytes one descriptor may cover. Each concrete variant must set it above zero: it also
    // replaces a descriptor size of 0, and with a limit of 0 the DMA loop would move nothing and
    // never end by its count.
    size_t desc_size_limit = 0;
    // Whether offset 0x100 is a second FIFO port or a plain threshold register.
    bool threshold_is_fifo = false;
};

struct AwSdhost : SysBusDevice {
    SDBus bus;
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    // Memory that descriptors and data are reached through. It is set by the `dma-memory` link,
    // and realize builds `dma_space` over it.
    MemoryRegion* dma_region = nullptr;
    AddressSpace dma_space;

    // Bytes still to move by either path. It is loaded together with `byte_count`, but FIFO
    // accesses lower only this one, so this is the count that decides on the automatic stop.
    uint32_t transfer_cnt = 0;

    uint32_t global_ctl = 0;
    uint32_t clock_ctl = 0;
    uint32_t timeout = 0;
    uint32_t bus_width = 0;
    uint32_t block_size = 0;
    // Bytes left for the DMA engine. It drops with each descriptor, so the guest reads back the
    // remainder and not the value it wrote.
    uint32_t byte_count = 0;
    uint32_t command = 0;
    uint32_t command_arg = 0;
    uint32_t response[4] = {};
    uint32_t irq_mask = 0;
    // Raw interrupt causes, collected whatever the mask says, so that unmasking one later can
    // still raise the line.
    uint32_t irq_status = 0;
    uint32_t status = 0;
    uint32_t fifo_wlevel = 0;
    uint32_t fifo_func_sel = 0;
    uint32_t debug_enable = 0;
    uint32_t auto12_arg = 0;
    uint32_t newtiming_set = 0;
    uint32_t newtiming_debug = 0;
    uint32_t hardware_rst = 0;
    uint32_t dmac = 0;
    uint32_t desc_base = 0;
    uint32_t dmac_status = 0;
    uint32_t dmac_irq = 0;
    uint32_t card_threshold = 0;
    uint32_t startbit_detect = 0;
    uint32_t response_crc = 0;
    uint32_t data_crc[8] = {};
    uint32_t status_crc = 0;
    bool dma_running = false;  ///< A pass ran out: the transfer goes on at `dma_next`.
    // Guest address of the next descriptor to process; it has meaning only while `dma_running` is
    // set.
    uint32_t dma_next = 0;
    BottomHalfPtr dma_bh;
};

// Host-order copy of a descriptor. In guest memory it is four little-endian words in this order,
// converted one by one on the way in and out.
struct AwSdhostDescriptor {
    uint32_t status;
    uint32_t size;
    uint32_t addr;
    uint32_t next;
};
static_assert(sizeof(AwSdhostDescriptor) == 16);

constexpr ObjectCast<AwSdhost> AW_SDHOST{TYPE_AW_SDHOST};
constexpr ClassOf<AwSdhostClass> AW_SDHOST_GET_CLASS{TYPE_AW_SDHOST};

// Recomputes the line from the raw status, the mask and the global enable. Callers run it after
// changing one of these: status 0xc with mask 0x8 raises the line, and clearing SD_GCTL_INT_ENB
// drops it while the status stays.
void allwinner_sdhost_update_irq(AwSdhost* s) {
    uint32_t irq = 0;
    if (s->global_ctl & SD_GCTL_INT_ENB) {
        irq = s->irq_status & s->irq_mask;
    }
    trace_allwinner_sdhost_update_irq(irq);
    zova_set_irq(s->irq, irq != 0);
}

// Takes moved bytes off the count, stopping at zero instead of wrapping, because a FIFO word may
// be larger than what is left: a count of 10 goes to 6, 2 and then 0. The interrupt line is left
// to the caller.
void allwinner_sdhost_count_down(AwSdhost* s, uint32_t bytes) {
    if (s->transfer_cnt > bytes) {
        s->transfer_cnt -= bytes;
    } else {
        s->transfer_cnt = 0;
    }
    if (s->transfer_cnt == 0) {
        s->irq_status |= SD_RISR_DATA_COMPLETE;
    }
}

// The SD bus class calls this when a card comes or goes. The insert and remove causes exclude each
// other, so after a quick swap only the latest event is still flagged.
void allwinner_sdhost_set_inserted(Device* dev, bool inserted) {
    AwSdhost* s = AW_SDHOST(dev);
    trace_allwinner_sdhost_set_inserted(inserted);
    if (inserted) {
        s->irq_status |= SD_RISR_CARD_INSERT;
        s->irq_status &= ~SD_RISR_CARD_REMOVE;
        s->status |= SD_STAR_CARD_PRESENT;
    } else {
        s->irq_status &= ~SD_RISR_CARD_INSERT;
        s->irq_status |= SD_RISR_CARD_REMOVE;
        s->status &= ~SD_STAR_CARD_PRESENT;
    }
    allwinner_sdhost_update_irq(s);
}

// Sends `command` with `command_arg` and records the outcome in `irq_status`, leaving the line to
// the caller. The automatic stop reuses it by putting its own values into those two fields for a
// moment.
void allwinner_sdhost_run_command(AwSdhost* s) {
    // The command is taken; it runs to its end now.
    s->command &= ~SD_CMDR_LOAD;
    // A run raises either this cause or SD_RISR_NO_RESPONSE, never both: the error value replaces
    // it.
    uint32_t result = SD_RISR_CMD_COMPLETE;

    // A clock change only updates the card clock, which is not modelled.
    if (!(s->command & SD_CMDR_CLKCHANGE)) {
        SDRequest request;
        request.cmd = uint8_t(s->command & SD_CMDR_CMDID_MASK);
        request.arg = s->command_arg;
        uint8_t resp[16] = {};
        const int rlen = sdbus_do_command(&s->bus, &request, resp);
        if (rlen < 0) {
            result = SD_RISR_NO_RESPONSE;
        } else if (s->command & SD_CMDR_RESPONSE) {
            // The length of the reply must match what the guest asked for, or the command counts
            // as unanswered. When no response was asked for, a reply of any length is a success
            // and the response registers keep their old contents.
            if (rlen == 4 && !(s->command & SD_CMDR_RESPONSE_LONG)) {
                s->response[0] = load_be<uint32_t>(&resp[0]);
                s->response[1] = s->response[2] = s->response[3] = 0;
            } else if (rlen == 16 && (s->command & SD_CMDR_RESPONSE_LONG)) {
                // The reply has its most significant word first, while RESP0 takes the least
                // significant one, so the words are stored in reverse: bytes 12 to 15 go to RESP0
                // and bytes 0 to 3 to RESP3.
                s->response[0] = load_be<uint32_t>(&resp[12]);
                s->response[1] = load_be<uint32_t>(&resp[8]);
                s->response[2] = load_be<uint32_t>(&resp[4]);
                s->response[3] = load_be<uint32_t>(&resp[0]);
            } else {
                result = SD_RISR_NO_RESPONSE;
            }
        }
    }
    s->irq_status |= result;
}

// Sends the automatic stop if the command asked for it and no bytes are left. A transfer that
// still has bytes to go, such as one the FIFO port is working through, gets its stop from a later
// call.
void allwinner_sdhost_stop_command(AwSdhost* s) {
    // The stop command follows the data at once, with the data command's response flags.
    if ((s->command & SD_CMDR_AUTOSTOP) && s->transfer_cnt == 0) {
        // allwinner_sdhost_run_command() works on the live registers, so the data command and its
        // argument are set aside and put back for the guest to read.
        const uint32_t saved_cmd = s->command;
        const uint32_t saved_arg = s->command_arg;
        // Command 12 is STOP_TRANSMISSION in the SD standard. Only the index changes, so the bits
        // above it still apply to this command.
        s->command = (s->command & ~SD_CMDR_CMDID_MASK) | 12;
        s->command_arg = 0;
        allwinner_sdhost_run_command(s);
        s->irq_status |= SD_RISR_AUTOCMD_DONE;
        s->command = saved_cmd;
        s->command_arg = saved_arg;
    }
}

// Loads one descriptor, moves its data and writes it back, returning the bytes moved, which never
// exceed `max_bytes`. With 20000 bytes to go and sizes of 0 on sun4i, three calls return 8192,
// 8192 and 3616. The caller finds the last flag and the next address in `desc`.
uint32_t allwinner_sdhost_process_desc(AwSdhost* s, hwaddr desc_addr, AwSdhostDescriptor* desc, bool is_write,
                                       uint32_t max_bytes) {
    const AwSdhostClass* klass = AW_SDHOST_GET_CLASS(s);
    uint8_t buf[DMA_CHUNK];

    uint8_t raw[16];
    address_space_read_bytes(&s->dma_space, desc_addr, MEMTXATTRS_UNSPECIFIED, raw);
    desc->status = load_le<uint32_t>(raw);
    desc->size = load_le<uint32_t>(raw + 4);
    desc->addr = load_le<uint32_t>(raw + 8);
    desc->next = load_le<uint32_t>(raw + 12);

    // Zero stands for the variant's limit, 65536 bytes on sun5i, and larger sizes are cut to that
    // limit. From here on the size is at least 1, which the caller's loop relies on to make
    // progress. The adjusted size is also what goes back to guest memory.
    if (desc->size == 0) {
        desc->size = uint32_t(klass->desc_size_limit);
    } else if (desc->size > klass->desc_size_limit) {
        log_guest_error("allwinner_sdhost_process_desc: DMA descriptor buffer size  is out-of-bounds: %u > %zu",
                        desc->size, klass->desc_size_limit);
        desc->size = uint32_t(klass->desc_size_limit);
    }
    const uint32_t num_bytes = std::min(desc->size, max_bytes);
    trace_allwinner_sdhost_process_desc(uint64_t(desc_addr), desc->size, is_write, max_bytes);

    // The two low address bits are ignored, so 0x40001003 means 0x40001000. `desc->addr` keeps
    // them for the write-back.
    const hwaddr base = desc->addr & ~hwaddr{3};
    for (uint32_t num_done = 0; num_done < num_bytes;) {
        const uint32_t chunk = std::min<uint32_t>(num_bytes - num_done, DMA_CHUNK);
        const std::span<uint8_t> piece(buf, chunk);
        // The direction is the card's: a write reads guest memory and feeds the card, a read does
        // the reverse.
        if (is_write) {
            address_space_read_bytes(&s->dma_space, base + num_done, MEMTXATTRS_UNSPECIFIED, piece);
            sdbus_write_data(&s->bus, piece);
        } else {
            sdbus_read_data(&s->bus, piece);
            address_space_write(&s->dma_space, base + num_done, MEMTXATTRS_UNSPECIFIED, piece);
        }
        num_done += chunk;
    }

    // The descriptor goes back to the driver.
    desc->status &= ~DESC_STATUS_HOLD;
    // All four words are stored again, though only the status and perhaps the size differ. The
    // last flag survives in `desc->status`, where the caller still tests it.
    for (int i = 0; const uint32_t word : {desc->status, desc->size, desc->addr, desc->next}) {
        store_le<uint32_t>(raw + 4 * i, word);
        i++;
    }
    address_space_write(&s->dma_space, desc_addr, MEMTXATTRS_UNSPECIFIED, raw);
    return num_bytes;
}

/// Moves the data over the descriptor chain, from its base or from where the last pass stopped; false when this
/// pass ran out first and a bottom half goes on with it.
bool allwinner_sdhost_run_dma(AwSdhost* s) {
    const bool is_write = (s->command & SD_CMDR_WRITE) != 0;
    // Taking the flag down first means that every return below leaves no transfer pending, except
    // the one that sets it again. The old value tells whether to start at `dma_next` or at the
    // chain's base.
    const bool resumed = std::exchange(s->dma_running, false);
    // The guest can write registers between two passes, so a resumed transfer is tested again as
    // well. True means that no pass is pending, not that data has moved.
    if (s->byte_count == 0 || s->block_size == 0 || !(s->global_ctl & SD_GCTL_DMA_ENB)) {
        return true;
    }
    // A read waits for the card to have data.
    if (!is_write && !sdbus_data_ready(&s->bus)) {
        return true;
    }
    // Each descriptor moves at least one byte, so the chain ends within byte_count descriptors.
    AwSdhostDescriptor desc;
    hwaddr desc_addr = resumed ? s->dma_next : s->desc_base;
    uint32_t moved = 0;
    const MemoryMapBudget budget;
    while (s->byte_count > 0) {
        // Tested only between descriptors, so the saved address is enough to go on from, and a
        // pass may overshoot by part of a descriptor. Full descriptors of 64 KiB end a pass after
        // 16 of them, those of 8 KiB after 128, unless the map budget is spent sooner.
        if (moved >= DMA_BYTES_PER_PASS || budget.spent()) {
            s->dma_running = true;
            s->dma_next = uint32_t(desc_addr);
            bh_schedule(s->dma_bh);
            return false;
        }
        const uint32_t bytes_done = allwinner_sdhost_process_desc(s, desc_addr, &desc, is_write, s->byte_count);
        moved += bytes_done;
        allwinner_sdhost_count_down(s, bytes_done);
        s->byte_count = bytes_done <= s->byte_count ? s->byte_count - bytes_done : 0;
        if (desc.status & DESC_STATUS_LAST) {
            break;
        }
        desc_addr = desc.next;
    }
    // Both ways out of the loop come here, so a chain ended by its last flag reports completion
    // even with bytes left in the count. The interrupt line sees the end of the DMA through these
    // `irq_status` bits.
    s->irq_status |= SD_RISR_DATA_COMPLETE | SD_RISR_SDIO_INTR;
    s->dmac_status |= SD_IDST_INT_SUMMARY | (is_write ? SD_IDST_TRANSMIT_IRQ : SD_IDST_RECEIVE_IRQ);
    return true;
}

/// Goes on with a transfer whose pass ran out, and ends its command when it is done.
void allwinner_sdhost_resume_dma(AwSdhost* s) {
    // A controller reset or a new command may have cleared the flag after the bottom half was
    // scheduled; then there is nothing to go on with. The stop command is sent only once the whole
    // transfer is over, not after each pass.
    if (s->dma_running && allwinner_sdhost_run_dma(s)) {
        allwinner_sdhost_stop_command(s);
    }
    allwinner_sdhost_update_irq(s);
}

// Takes four bytes from the card, the first into the low bits: 0x11, 0x22, 0x33, 0x44 give
// 0x44332211. The read that uses up the count also sets data complete and sends the automatic stop
// before it returns.
uint32_t allwinner_sdhost_fifo_read(AwSdhost* s) {
    if (!sdbus_data_ready(&s->bus)) {
        log_guest_error("allwinner_sdhost_fifo_read: no data ready on SD bus\n");
        // Nothing was taken from the card, so the count stays as it is.
        return 0;
    }
    uint32_t res = 0;
    for (int i = 0; i < 4; i++) {
        res |= uint32_t(sdbus_read_byte(&s->bus)) << (8 * i);
    }
    allwinner_sdhost_count_down(s, sizeof(res));
    allwinner_sdhost_stop_command(s);
    allwinner_sdhost_update_irq(s);
    return res;
}

// The mirror of the FIFO read: the low byte goes to the card first, and the word that uses up the
// count triggers the automatic stop.
void allwinner_sdhost_fifo_put(AwSdhost* s, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        sdbus_write_byte(&s->bus, uint8_t(value >> (8 * i)));
    }
    allwinner_sdhost_count_down(s, sizeof(value));
    allwinner_sdhost_stop_command(s);
    allwinner_sdhost_update_irq(s);
}

// Reads return stored values without side effects, except at the FIFO port and, on variants where
// it is a FIFO too, at offset 0x100: there each read consumes card data.
uint64_t allwinner_sdhost_read(AwSdhost* s, hwaddr offset, unsigned size) {
    const AwSdhostClass* klass = AW_SDHOST_GET_CLASS(s);
    uint32_t res = 0;
    switch (offset) {
    case REG_SD_GCTL: res = s->global_ctl; break;
    case REG_SD_CKCR: res = s->clock_ctl; break;
    case REG_SD_TMOR: res = s->timeout; break;
    case REG_SD_BWDR: res = s->bus_width; break;
    case REG_SD_BKSR: res = s->block_size; break;
    case REG_SD_BYCR: res = s->byte_count; break;
    case REG_SD_CMDR: res = s->command; break;
    case REG_SD_CAGR: res = s->command_arg; break;
    case REG_SD_RESP0: res = s->response[0]; break;
    case REG_SD_RESP1: res = s->response[1]; break;
    case REG_SD_RESP2: res = s->response[2]; break;
    case REG_SD_RESP3: res = s->response[3]; break;
    case REG_SD_IMKR: res = s->irq_mask; break;
    // The masked view leaves out SD_GCTL_INT_ENB, so it can show causes while the line is held
    // low.
    case REG_SD_MISR: res = s->irq_status & s->irq_mask; break;
    case REG_SD_RISR: res = s->irq_status; break;
    case REG_SD_STAR:
        res = s->status;
        res |= sdbus_data_ready(&s->bus) ? SD_STAR_FIFO_LEVEL_1 : SD_STAR_FIFO_EMPTY;
        break;
    case REG_SD_FWLR: res = s->fifo_wlevel; break;
    case REG_SD_FUNS: res = s->fifo_func_sel; break;
    case REG_SD_DBGC: res = s->debug_enable; break;
    case REG_SD_A12A: res = s->auto12_arg; break;
    case REG_SD_NTSR: res = s->newtiming_set; break;
    case REG_SD_SDBG: res = s->newtiming_debug; break;
    case REG_SD_HWRST: res = s->hardware_rst; break;
    case REG_SD_DMAC: res = s->dmac; break;
    case REG_SD_DLBA: res = s->desc_base; break;
    case REG_SD_IDST: res = s->dmac_status; break;
    case REG_SD_IDIE: res = s->dmac_irq; break;
    case REG_SD_THLDC: res = klass->threshold_is_fifo ? allwinner_sdhost_fifo_read(s) : s->card_threshold; break;
    case REG_SD_DSBD: res = s->startbit_detect; break;
    case REG_SD_RES_CRC: res = s->response_crc; break;
    case REG_SD_DATA7_CRC:
    case REG_SD_DATA7_CRC + 4:
    case REG_SD_DATA7_CRC + 8:
    case REG_SD_DATA7_CRC + 12:
    case REG_SD_DATA7_CRC + 16:
    case REG_SD_DATA7_CRC + 20:
    case REG_SD_DATA7_CRC + 24:
    // The names count down while the offsets go up: DATA7 at 0x114 is element 0, and DATA0 at
    // 0x130 is element (0x130 - 0x114) / 4 = 7.
    case REG_SD_DATA0_CRC: res = s->data_crc[(offset - REG_SD_DATA7_CRC) / 4]; break;
    case REG_SD_CRC_STA: res = s->status_crc; break;
    case REG_SD_FIFO: res = allwinner_sdhost_fifo_read(s); break;
    default: log_guest_error("allwinner_sdhost_read: out-of-bounds offset %lx\n", uint64_t(offset)); break;
    }
    trace_allwinner_sdhost_read(uint64_t(offset), uint64_t(res), size);
    return res;
}

void allwinner_sdhost_write(AwSdhost* s, hwaddr offset, uint64_t value64, unsigned size) {
    const AwSdhostClass* klass = AW_SDHOST_GET_CLASS(s);
    const uint32_t value = uint32_t(value64);
    trace_allwinner_sdhost_write(uint64_t(offset), value64, size);
    switch (offset) {
    case REG_SD_GCTL:
        // The reset requests complete at once.
        s->global_ctl = value & ~(SD_GCTL_DMA_RST | SD_GCTL_FIFO_RST | SD_GCTL_SOFT_RST);
        // Either reset stops a transfer under way.
        if (value & (SD_GCTL_DMA_RST | SD_GCTL_SOFT_RST)) {
            s->dma_running = false;
        }
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_CKCR: s->clock_ctl = value; break;
    case REG_SD_TMOR: s->timeout = value; break;
    case REG_SD_BWDR: s->bus_width = value; break;
    case REG_SD_BKSR: s->block_size = value; break;
    case REG_SD_BYCR:
        s->byte_count = value;
        s->transfer_cnt = value;
        break;
    case REG_SD_CMDR:
        // Stored before anything runs, because the command, DMA and stop steps all take their
        // flags from this field.
        s->command = value;
        if (value & SD_CMDR_LOAD) {
            // A new command starts its data at the chain's base.
            s->dma_running = false;
            allwinner_sdhost_run_command(s);
            // On false the transfer is still under way, and allwinner_sdhost_resume_dma() calls
            // the stop step once it ends.
            if (allwinner_sdhost_run_dma(s)) {
                allwinner_sdhost_stop_command(s);
            }
        }
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_CAGR: s->command_arg = value; break;
    case REG_SD_RESP0: s->response[0] = value; break;
    case REG_SD_RESP1: s->response[1] = value; break;
    case REG_SD_RESP2: s->response[2] = value; break;
    case REG_SD_RESP3: s->response[3] = value; break;
    case REG_SD_IMKR:
        s->irq_mask = value;
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_MISR:
    case REG_SD_RISR:
        // Writing ones clears causes. Both offsets act on the raw status, so a write to the masked
        // view also clears bits that the mask hides.
        s->irq_status &= ~value;
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_STAR:
        s->status &= ~value;
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_FWLR: s->fifo_wlevel = value; break;
    case REG_SD_FUNS: s->fifo_func_sel = value; break;
    case REG_SD_DBGC: s->debug_enable = value; break;
    case REG_SD_A12A: s->auto12_arg = value; break;
    case REG_SD_NTSR: s->newtiming_set = value; break;
    case REG_SD_SDBG: s->newtiming_debug = value; break;
    case REG_SD_HWRST: s->hardware_rst = value; break;
    case REG_SD_DMAC:
        s->dmac = value;
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_DLBA: s->desc_base = value; break;
    case REG_SD_IDST:
        s->dmac_status &= ~(value & SD_IDST_WR_MASK);
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_IDIE:
        s->dmac_irq = value;
        allwinner_sdhost_update_irq(s);
        break;
    case REG_SD_THLDC:
        if (klass->threshold_is_fifo) {
            allwinner_sdhost_fifo_put(s, value);
        } else {
            s->card_threshold = value;
        }
        break;
    case REG_SD_DSBD: s->startbit_detect = value; break;
    case REG_SD_FIFO: allwinner_sdhost_fifo_put(s, value); break;
    case REG_SD_RES_CRC:
    case REG_SD_DATA7_CRC:
    case REG_SD_DATA7_CRC + 4:
    case REG_SD_DATA7_CRC + 8:
    case REG_SD_DATA7_CRC + 12:
    case REG_SD_DATA7_CRC + 16:
    case REG_SD_DATA7_CRC + 20:
    case REG_SD_DATA7_CRC + 24:
    case REG_SD_DATA0_CRC:
    case REG_SD_CRC_STA: break;  // read-only
    default: log_guest_error("allwinner_sdhost_write: out-of-bounds offset %lx\n", uint64_t(offset)); break;
    }
}

// Only 4-byte accesses are let through, so the handlers can match exact offsets and treat each
// register as a whole.
constexpr MemoryRegionOps allwinner_sdhost_ops{
    .read = hook<allwinner_sdhost_read>,
    .write = hook<allwinner_sdhost_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void allwinner_sdhost_reset_regs(AwSdhost* s) {
    s->global_ctl = REG_SD_GCTL_RST;
    s->clock_ctl = 0;
    s->timeout = REG_SD_TMOR_RST;
    s->bus_width = 0;
    s->block_size = REG_SD_BKSR_RST;
    s->byte_count = REG_SD_BYCR_RST;
    s->transfer_cnt = 0;
    s->command = 0;
    s->command_arg = 0;
    for (uint32_t& r : s->response) {
        r = 0;
    }
    s->irq_mask = 0;
    s->irq_status = 0;
    s->status = REG_SD_STAR_RST;
    s->fifo_wlevel = REG_SD_FWLR_RST;
    s->fifo_func_sel = 0;
    s->debug_enable = 0;
    s->auto12_arg = REG_SD_A12A_RST;
    s->newtiming_set = REG_SD_NTSR_RST;
    s->newtiming_debug = 0;
    s->hardware_rst = REG_SD_HWRST_RST;
    s->dmac = 0;
    s->desc_base = 0;
    s->dmac_status = 0;
    s->dma_running = false;
    s->dma_next = 0;
    // The bottom half is made in realize, so a reset that comes earlier finds none to cancel.
    if (s->dma_bh) {
        bh_cancel(s->dma_bh);
    }
    s->dmac_irq = 0;
    s->card_threshold = 0;
    s->startbit_detect = 0;
    s->response_crc = 0;
    for (uint32_t& r : s->data_crc) {
        r = 0;
    }
    s->status_crc = 0;
}

// Runs at instance creation, before properties are set; whatever needs the `dma-memory` link waits
// for realize.
void allwinner_sdhost_setup(AwSdhost* s) {
    zbus_init(&s->bus, TYPE_AW_SDHOST_BUS, s, "sd-bus");
    memory_region_init_with_ops(&s->mmio, s, &allwinner_sdhost_ops, s, TYPE_AW_SDHOST, 4 * 1024);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
}

void allwinner_sdhost_realize(AwSdhost* s, Error** errp) {
    if (!s->dma_region) {
        error_set_msg(errp, "allwinner-sdhost 'dma-memory' link not set");
        return;
    }
    address_space_setup(&s->dma_space, s->dma_region, "sdhost-dma");
    // The bottom half carries the device's own reentrancy guard, since its DMA goes to addresses
    // chosen by the guest, as the DMA of a command write does.
    s->dma_bh = main_loop_bh_create({allwinner_sdhost_resume_dma, s}, "allwinner_sdhost_dma", &s->mem_reentrancy_guard);
}

// `dma_running` and `dma_next` are left out on purpose: they travel in a subsection of their own,
// present only when a pass is pending.
constexpr VMStateField allwinner_sdhost_fields[] = {
    VMSTATE(AwSdhost, global_ctl),      VMSTATE(AwSdhost, clock_ctl),       VMSTATE(AwSdhost, timeout),
    VMSTATE(AwSdhost, bus_width),       VMSTATE(AwSdhost, block_size),      VMSTATE(AwSdhost, byte_count),
    VMSTATE(AwSdhost, transfer_cnt),    VMSTATE(AwSdhost, command),         VMSTATE(AwSdhost, command_arg),
    VMSTATE(AwSdhost, response),        VMSTATE(AwSdhost, irq_mask),        VMSTATE(AwSdhost, irq_status),
    VMSTATE(AwSdhost, status),          VMSTATE(AwSdhost, fifo_wlevel),     VMSTATE(AwSdhost, fifo_func_sel),
    VMSTATE(AwSdhost, debug_enable),    VMSTATE(AwSdhost, auto12_arg),      VMSTATE(AwSdhost, newtiming_set),
    VMSTATE(AwSdhost, newtiming_debug), VMSTATE(AwSdhost, hardware_rst),    VMSTATE(AwSdhost, dmac),
    VMSTATE(AwSdhost, desc_base),       VMSTATE(AwSdhost, dmac_status),     VMSTATE(AwSdhost, dmac_irq),
    VMSTATE(AwSdhost, card_threshold),  VMSTATE(AwSdhost, startbit_detect), VMSTATE(AwSdhost, response_crc),
    VMSTATE(AwSdhost, data_crc),        VMSTATE(AwSdhost, status_crc),
};
/// A transfer saved between two passes; a stream without it has none.
bool allwinner_sdhost_dma_pass_needed(AwSdhost* s) { return s->dma_running; }

constexpr VMStateField allwinner_sdhost_dma_pass_fields[] = {
    VMSTATE(AwSdhost, dma_running),
    VMSTATE(AwSdhost, dma_next),
};
constexpr VMStateDescription allwinner_sdhost_dma_pass_vmstate{
    .name = "allwinner-sdhost/dma-pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<allwinner_sdhost_dma_pass_needed>,
    .fields = allwinner_sdhost_dma_pass_fields,
};
constexpr const VMStateDescription* allwinner_sdhost_subsections[] = {&allwinner_sdhost_dma_pass_vmstate};

// A scheduled bottom half is not part of the saved state. Without scheduling it again, a transfer
// saved between passes would never finish and its completion interrupt would not come.
int allwinner_sdhost_post_load(AwSdhost* s, int) {
    if (s->dma_running) {
        bh_schedule(s->dma_bh);
    }
    return 0;
}

constexpr VMStateDescription allwinner_sdhost_vmstate{
    .name = TYPE_AW_SDHOST,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<allwinner_sdhost_post_load>,
    .fields = allwinner_sdhost_fields,
    .subsections = allwinner_sdhost_subsections,
};

constexpr Property allwinner_sdhost_properties[] = {
    PROPERTY_LINK(AwSdhost, dma_region, "dma-memory", TYPE_MEMORY_REGION),
};

// Sets what both variants share; their own class inits add just the descriptor limit and the role
// of offset 0x100.
void allwinner_sdhost_class_init(AwSdhostClass* klass) {
    klass->realize = hook<allwinner_sdhost_realize>;
    klass->reset = hook<allwinner_sdhost_reset_regs>;
    klass->vmsd = &allwinner_sdhost_vmstate;
    device_class_set_props(klass, allwinner_sdhost_properties);
}

void allwinner_sdhost_sun4i_class_init(AwSdhostClass* klass) {
    klass->desc_size_limit = 8 * 1024;
    klass->threshold_is_fifo = true;
}

void allwinner_sdhost_sun5i_class_init(AwSdhostClass* klass) {
    klass->desc_size_limit = 64 * 1024;
    klass->threshold_is_fifo = false;
}

// The bus type exists to carry this hook, through which card changes reach the controller's status
// and interrupt bits.
void allwinner_sdhost_bus_class_init(SDBusClass* sbc) { sbc->set_inserted = allwinner_sdhost_set_inserted; }

// Abstract because its class leaves the descriptor limit at 0; only the variants below can be
// instantiated.
const TypeRegistration<AwSdhost, AwSdhostClass> allwinner_sdhost_type{{
    .name = TYPE_AW_SDHOST,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_sdhost_setup>,
    .abstract = true,
    .class_init = hook<allwinner_sdhost_class_init>,
}};

const TypeRegistration<> allwinner_sdhost_sun4i_type{{
    .name = TYPE_AW_SDHOST_SUN4I,
    .parent = TYPE_AW_SDHOST,
    .class_init = hook<allwinner_sdhost_sun4i_class_init>,
}};

const TypeRegistration<> allwinner_sdhost_sun5i_type{{
    .name = TYPE_AW_SDHOST_SUN5I,
    .parent = TYPE_AW_SDHOST,
    .class_init = hook<allwinner_sdhost_sun5i_class_init>,
}};

const TypeRegistration<SDBus> allwinner_sdhost_bus_type{{
    .name = TYPE_AW_SDHOST_BUS,
    .parent = TYPE_SD_BUS,
    .class_init = hook<allwinner_sdhost_bus_class_init>,
}};

}  // namespace
}  // namespace zova
