// The custom SD host controller of the BCM2835 family. A command goes to the card at once when the guest writes
// the command register with its "new" bit; data moves between the card and a 16-word FIFO that the guest drains
// or fills through the data register, counted down from the block size times the block count. The FIFO's data
// request paces the DMA channel that the guest points at the data register.

#include <array>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Turns guest register accesses into SD bus commands and byte transfers, with
// bcm2835_sdhost_fifo_run as the hub. A new command, a configuration or block count write and each
// data register access end in that function. It moves as many bytes as the FIFO and the remaining
// count allow, then recomputes the interrupt line, the fill level in SDEDM and the DMA request.
// The guest has to write SDHBCT before SDHBLC, because the latter write fixes the length of the
// transfer.
constexpr char TYPE_BCM2835_SDHOST[] = "bcm2835-sdhost";
constexpr char TYPE_BCM2835_SDHOST_BUS[] = "bcm2835-sdhost-bus";

enum Reg : hwaddr {
    SDCMD = 0x00,
    SDARG = 0x04,
    SDTOUT = 0x08,
    SDCDIV = 0x0c,
    SDRSP0 = 0x10,
    SDRSP1 = 0x14,
    SDRSP2 = 0x18,
    SDRSP3 = 0x1c,
    SDHSTS = 0x20,
    SDVDD = 0x30,
    SDEDM = 0x34,
    SDHCFG = 0x38,
    SDHBCT = 0x3c,
    SDDATA = 0x40,
    SDHBLC = 0x50,
};

constexpr uint32_t SDCMD_NEW_FLAG = 0x8000;
constexpr uint32_t SDCMD_FAIL_FLAG = 0x4000;
constexpr uint32_t SDCMD_BUSYWAIT = 0x800;
constexpr uint32_t SDCMD_NO_RESPONSE = 0x400;
constexpr uint32_t SDCMD_LONG_RESPONSE = 0x200;
constexpr uint32_t SDCMD_WRITE_CMD = 0x80;
constexpr uint32_t SDCMD_READ_CMD = 0x40;
constexpr uint32_t SDCMD_CMD_MASK = 0x3f;

constexpr uint32_t SDHSTS_BUSY_IRPT = 0x400;
constexpr uint32_t SDHSTS_BLOCK_IRPT = 0x200;
constexpr uint32_t SDHSTS_SDIO_IRPT = 0x100;
constexpr uint32_t SDHSTS_CMD_TIME_OUT = 0x40;
constexpr uint32_t SDHSTS_DATA_FLAG = 0x01;
// Only these three bits drive the interrupt line. SDHSTS_CMD_TIME_OUT and SDHSTS_DATA_FLAG can be
// seen by reading the status but raise nothing themselves.
constexpr uint32_t SDHSTS_IRPT_MASK = SDHSTS_BUSY_IRPT | SDHSTS_BLOCK_IRPT | SDHSTS_SDIO_IRPT;

constexpr uint32_t SDHCFG_BUSY_IRPT_EN = 1u << 10;
constexpr uint32_t SDHCFG_BLOCK_IRPT_EN = 1u << 8;
constexpr uint32_t SDHCFG_DATA_IRPT_EN = 1u << 4;

constexpr uint32_t SDEDM_FSM_MASK = 0xf;
constexpr uint32_t SDEDM_FSM_DATAMODE = 0x1;
constexpr unsigned SDEDM_FIFO_FILL_SHIFT = 4;
// Five bits wide because the level runs from 0 to 16, and 16 does not fit in four.
constexpr uint32_t SDEDM_FIFO_FILL_MASK = 0x1f;

// Has to stay a power of two: push and pop wrap the ring index by masking with this length less
// one.
constexpr int BCM2835_SDHOST_FIFO_LEN = 16;

ZOVA_TRACE_EVENT(bcm2835_sdhost_read, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(bcm2835_sdhost_write, "offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(bcm2835_sdhost_edm_change, "(%s) EDM now 0x%x");
ZOVA_TRACE_EVENT(bcm2835_sdhost_update_irq, "IRQ bits 0x%x");

struct BCM2835SDHostState : SysBusDevice {
    SDBus sdbus;
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* dreq = nullptr;  ///< The data request to the DMA controller.

    uint32_t cmd = 0;
    uint32_t cmdarg = 0;
    uint32_t status = 0;
    uint32_t rsp[4] = {};
    uint32_t config = 0;
    uint32_t edm = 0;
    uint32_t vdd = 0;
    // Bytes per block, with the number of blocks in hblc. A write here leaves datacnt alone until
    // SDHBLC is written.
    uint32_t hbct = 0;
    uint32_t hblc = 0;
    // Index of the oldest word, kept within 0 to 15. The next free slot lies fifo_len places
    // further on, wrapped.
    int32_t fifo_pos = 0;
    int32_t fifo_len = 0;
    uint32_t fifo[BCM2835_SDHOST_FIFO_LEN] = {};
    // Bytes still to pass between the card and the FIFO. It can be 0 while the last words of a
    // read still wait for the guest to pop them.
    uint32_t datacnt = 0;
};

[[maybe_unused]] constexpr ObjectCast<BCM2835SDHostState> BCM2835_SDHOST{TYPE_BCM2835_SDHOST};

// The enable bits in SDHCFG are applied when a status bit is set, not here, so clearing an enable
// does not take back an interrupt that is already latched. The guest drops the line by clearing
// the status bits.
void bcm2835_sdhost_update_irq(BCM2835SDHostState* s) {
    const uint32_t irq = s->status & SDHSTS_IRPT_MASK;
    trace_bcm2835_sdhost_update_irq(irq);
    zova_set_irq(s->irq, irq != 0);
}

/// The data request is up while a read has words in the FIFO for the DMA to take, or a write has room in it for
/// more. It follows every change of the command and the FIFO.
void bcm2835_sdhost_update_dreq(BCM2835SDHostState* s) {
    bool level = false;
    // The read flag is tested first, so a command with both flags counts as a read here, just as
    // it does in bcm2835_sdhost_fifo_run.
    if (s->cmd & SDCMD_READ_CMD) {
        level = s->fifo_len > 0;
    } else if (s->cmd & SDCMD_WRITE_CMD) {
        level = s->fifo_len < BCM2835_SDHOST_FIFO_LEN;
    }
    zova_set_irq(s->dreq, level);
}

// Appends behind the newest word. With fifo_pos 14 and fifo_len 3 the slot is 17 & 15 = 1.
void bcm2835_sdhost_fifo_push(BCM2835SDHostState* s, uint32_t value) {
    if (s->fifo_len == BCM2835_SDHOST_FIFO_LEN) {
        // A full FIFO drops the word.
        return;
    }
    const int n = (s->fifo_pos + s->fifo_len) & (BCM2835_SDHOST_FIFO_LEN - 1);
    s->fifo_len++;
    s->fifo[n] = value;
}

// An empty FIFO yields 0 and keeps its position, so a guest that reads too often does not disturb
// the ring.
uint32_t bcm2835_sdhost_fifo_pop(BCM2835SDHostState* s) {
    if (s->fifo_len == 0) {
        return 0;
    }
    const uint32_t value = s->fifo[s->fifo_pos];
    s->fifo_len--;
    s->fifo_pos = (s->fifo_pos + 1) & (BCM2835_SDHOST_FIFO_LEN - 1);
    return value;
}

// Latches the status bits only. The caller has to reach bcm2835_sdhost_update_irq afterwards for
// the line to follow.
void bcm2835_sdhost_data_flag(BCM2835SDHostState* s) {
    s->status |= SDHSTS_DATA_FLAG;
    if (s->config & SDHCFG_DATA_IRPT_EN) {
        s->status |= SDHSTS_SDIO_IRPT;
    }
}

// Advances the transfer as far as it can go now and may be called at any time. With no bytes left
// it still refreshes the interrupt line, the fill level and the DMA request, which is why callers
// use it after changes that move no data.
void bcm2835_sdhost_fifo_run(BCM2835SDHostState* s) {
    if (s->datacnt != 0) {
        bool is_read = false;
        bool run = true;
        // A command with the write flag runs without asking the card first. A plain read waits
        // until the card has data, and a command with neither flag moves nothing even if a count
        // is set.
        if (s->cmd & SDCMD_WRITE_CMD) {
            is_read = (s->cmd & SDCMD_READ_CMD) != 0;
        } else if (sdbus_data_ready(&s->sdbus)) {
            is_read = (s->cmd & SDCMD_READ_CMD) != 0;
            run = is_read;
        } else {
            run = false;
        }
        if (run) {
            uint32_t value = 0;
            int n = 0;
            if (is_read) {
                // Bytes are packed lowest first. Six bytes 01 to 06 become the words 0x04030201
                // and 0x00000605. The FIFO length changes only on a whole word, so a full FIFO
                // stops the loop with n at 0 and no byte is lost.
                while (s->datacnt != 0 && s->fifo_len < BCM2835_SDHOST_FIFO_LEN) {
                    value |= uint32_t(sdbus_read_byte(&s->sdbus)) << (n * 8);
                    s->datacnt--;
                    n++;
                    if (n == 4) {
                        bcm2835_sdhost_fifo_push(s, value);
                        bcm2835_sdhost_data_flag(s);
                        n = 0;
                        value = 0;
                    }
                }
                // Reached only when the count ran out inside a word. That word was started with
                // room in the FIFO, so this push is not dropped.
                if (n != 0) {
                    bcm2835_sdhost_fifo_push(s, value);
                    bcm2835_sdhost_data_flag(s);
                }
            } else {
                // The loop stops for want of data only between words, so no part of a popped word
                // needs to be kept for the next run. When the count ends inside a word, its
                // remaining upper bytes are discarded.
                while (s->datacnt != 0) {
                    if (n == 0) {
                        if (s->fifo_len == 0) {
                            break;
                        }
                        value = bcm2835_sdhost_fifo_pop(s);
                        bcm2835_sdhost_data_flag(s);
                        n = 4;
                    }
                    n--;
                    s->datacnt--;
                    sdbus_write_byte(&s->sdbus, uint8_t(value));
                    value >>= 8;
                }
            }
            if (s->datacnt == 0) {
                s->edm = (s->edm & ~SDEDM_FSM_MASK) | SDEDM_FSM_DATAMODE;
                trace_bcm2835_sdhost_edm_change("datacnt 0", s->edm);
            }
            if (s->cmd & SDCMD_WRITE_CMD) {
                // The test for zero guards the remainder. With 512-byte blocks and a count of
                // 1024, feeding one word at a time brings datacnt to 512 after 128 words, which is
                // a block boundary. The test sees only the count left at the end of a run.
                if (s->hbct != 0 && s->datacnt % s->hbct == 0 && (s->config & SDHCFG_BLOCK_IRPT_EN)) {
                    s->status |= SDHSTS_BLOCK_IRPT;
                }
                // Set even if this run found the FIFO empty, so that a guest polling after the
                // write command learns that it can supply words.
                bcm2835_sdhost_data_flag(s);
            }
        }
    }
    bcm2835_sdhost_update_irq(s);
    // Replaces bits 4 to 8 and keeps the rest. A full FIFO of 16 words shows as 0x100.
    s->edm &= ~(SDEDM_FIFO_FILL_MASK << SDEDM_FIFO_FILL_SHIFT);
    s->edm |= (uint32_t(s->fifo_len) & SDEDM_FIFO_FILL_MASK) << SDEDM_FIFO_FILL_SHIFT;
    trace_bcm2835_sdhost_edm_change("fifo run", s->edm);
    bcm2835_sdhost_update_dreq(s);
}

// Sends the command held in cmd and cmdarg, stores the reply and then starts any data phase.
// Failure is reported through both the status and the command register.
void bcm2835_sdhost_send_command(BCM2835SDHostState* s) {
    SDRequest request;
    request.cmd = uint8_t(s->cmd & SDCMD_CMD_MASK);
    request.arg = s->cmdarg;
    uint8_t rsp[16] = {};
    const int rlen = sdbus_do_command(&s->sdbus, &request, rsp);
    bool failed = rlen < 0;
    if (!failed && !(s->cmd & SDCMD_NO_RESPONSE)) {
        // A reply is expected here, so none at all is a failure, as are four bytes where the long
        // form was asked for and any length other than 4 or 16.
        if (rlen == 0 || (rlen == 4 && (s->cmd & SDCMD_LONG_RESPONSE)) || (rlen != 4 && rlen != 16)) {
            failed = true;
        } else if (rlen == 4) {
            s->rsp[0] = load_be<uint32_t>(&rsp[0]);
            s->rsp[1] = s->rsp[2] = s->rsp[3] = 0;
        } else {
            // The card sends the most significant byte first, while SDRSP0 holds the lowest word,
            // so the four words are stored in reverse order.
            s->rsp[0] = load_be<uint32_t>(&rsp[12]);
            s->rsp[1] = load_be<uint32_t>(&rsp[8]);
            s->rsp[2] = load_be<uint32_t>(&rsp[4]);
            s->rsp[3] = load_be<uint32_t>(&rsp[0]);
        }
    }
    if (failed) {
        s->status |= SDHSTS_CMD_TIME_OUT;
        s->cmd |= SDCMD_FAIL_FLAG;
        bcm2835_sdhost_fifo_run(s);
        s->cmd &= ~SDCMD_NEW_FLAG;
        return;
    }
    // The card never holds the line busy: a busy wait is over at once.
    if ((s->cmd & SDCMD_BUSYWAIT) && (s->config & SDHCFG_BUSY_IRPT_EN)) {
        // Has to be set before the run below, which is what brings the interrupt line up to date.
        s->status |= SDHSTS_BUSY_IRPT;
    }
    bcm2835_sdhost_fifo_run(s);
    s->cmd &= ~SDCMD_NEW_FLAG;
}

uint64_t bcm2835_sdhost_read(BCM2835SDHostState* s, hwaddr offset, unsigned size) {
    uint32_t res = 0;
    switch (offset) {
    case SDCMD: res = s->cmd; break;
    case SDHSTS: res = s->status; break;
    case SDRSP0: res = s->rsp[0]; break;
    case SDRSP1: res = s->rsp[1]; break;
    case SDRSP2: res = s->rsp[2]; break;
    case SDRSP3: res = s->rsp[3]; break;
    case SDEDM: res = s->edm; break;
    case SDVDD: res = s->vdd; break;
    case SDDATA:
        // Pop before running: the freed slot lets a read in progress fetch the next word from the
        // card.
        res = bcm2835_sdhost_fifo_pop(s);
        bcm2835_sdhost_fifo_run(s);
        break;
    case SDHBCT: res = s->hbct; break;
    case SDHBLC: res = s->hblc; break;
    default: log_guest_error("bcm2835_sdhost_read: Bad offset %lx\n", uint64_t(offset)); break;
    }
    trace_bcm2835_sdhost_read(uint64_t(offset), uint64_t(res), size);
    return res;
}

void bcm2835_sdhost_write(BCM2835SDHostState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    trace_bcm2835_sdhost_write(uint64_t(offset), value64, size);
    switch (offset) {
    case SDCMD:
        s->cmd = value;
        if (value & SDCMD_NEW_FLAG) {
            bcm2835_sdhost_send_command(s);
        } else {
            // Without the new flag nothing is sent, but the read and write flags may have changed
            // and the DMA request depends on them.
            bcm2835_sdhost_update_dreq(s);
        }
        break;
    case SDARG: s->cmdarg = value; break;
    case SDTOUT:
    case SDCDIV: break;
    case SDHSTS:
        // Writing a one clears that status bit, and zeros leave theirs alone.
        s->status &= ~value;
        bcm2835_sdhost_update_irq(s);
        break;
    case SDVDD: s->vdd = value; break;
    case SDEDM:
        // A state field of all ones is stored as zero, so writing 0x1f leaves 0x10.
        if ((value & SDEDM_FSM_MASK) == SDEDM_FSM_MASK) {
            s->edm = value & ~SDEDM_FSM_MASK;
        } else {
            s->edm = value;
        }
        trace_bcm2835_sdhost_edm_change("guest register write", s->edm);
        break;
    case SDHCFG:
        s->config = value;
        bcm2835_sdhost_fifo_run(s);
        break;
    case SDHBCT: s->hbct = value; break;
    case SDHBLC:
        s->hblc = value;
        // Loads the byte count: SDHBCT 512 and SDHBLC 2 give 1024. The product is kept in 32 bits
        // and wraps beyond that.
        s->datacnt = s->hblc * s->hbct;
        bcm2835_sdhost_fifo_run(s);
        break;
    case SDDATA:
        // During a write the run drains this word straight to the card. Without a write under way
        // words pile up, and the seventeenth is dropped.
        bcm2835_sdhost_fifo_push(s, value);
        bcm2835_sdhost_fifo_run(s);
        break;
    default: log_guest_error("bcm2835_sdhost_write: Bad offset %lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps bcm2835_sdhost_ops{
    .read = hook<bcm2835_sdhost_read>,
    .write = hook<bcm2835_sdhost_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The DMA request is a named output, so whoever wires the DMA channel has to ask for "dreq".
void bcm2835_sdhost_init(BCM2835SDHostState* s) {
    zbus_init(&s->sdbus, TYPE_BCM2835_SDHOST_BUS, s, "sd-bus");
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_sdhost_ops, s, TYPE_BCM2835_SDHOST, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_out_named(s, &s->dreq, "dreq", 1);
}

void bcm2835_sdhost_reset(BCM2835SDHostState* s) {
    s->cmd = 0;
    s->cmdarg = 0;
    // The fill level bits of this value are zero, which agrees with the FIFO emptied below.
    s->edm = 0x0000c60f;
    trace_bcm2835_sdhost_edm_change("device reset", s->edm);
    s->config = 0;
    s->hbct = 0;
    s->hblc = 0;
    s->datacnt = 0;
    s->fifo_pos = 0;
    s->fifo_len = 0;
    // Runs last because it reads the command and the FIFO length. With the command cleared the
    // request goes low.
    bcm2835_sdhost_update_dreq(s);
}

/// The FIFO position and length become indices: a stream must keep them within the FIFO.
int bcm2835_sdhost_post_load(BCM2835SDHostState* s, int) {
    // A length of 16 is a full FIFO and valid, but a position of 16 would already lie past the
    // array.
    if (s->fifo_pos < 0 || s->fifo_pos >= BCM2835_SDHOST_FIFO_LEN || s->fifo_len < 0 ||
        s->fifo_len > BCM2835_SDHOST_FIFO_LEN) {
        return -1;
    }
    // The request is not saved: it follows from the command and the FIFO.
    bcm2835_sdhost_update_dreq(s);
    return 0;
}

constexpr VMStateField bcm2835_sdhost_fields[] = {
    VMSTATE(BCM2835SDHostState, cmd),      VMSTATE(BCM2835SDHostState, cmdarg),   VMSTATE(BCM2835SDHostState, status),
    VMSTATE(BCM2835SDHostState, rsp),      VMSTATE(BCM2835SDHostState, config),   VMSTATE(BCM2835SDHostState, edm),
    VMSTATE(BCM2835SDHostState, vdd),      VMSTATE(BCM2835SDHostState, hbct),     VMSTATE(BCM2835SDHostState, hblc),
    VMSTATE(BCM2835SDHostState, fifo_pos), VMSTATE(BCM2835SDHostState, fifo_len), VMSTATE(BCM2835SDHostState, fifo),
    VMSTATE(BCM2835SDHostState, datacnt),
};
constexpr VMStateDescription bcm2835_sdhost_vmstate{
    .name = TYPE_BCM2835_SDHOST,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_sdhost_post_load>,
    .fields = bcm2835_sdhost_fields,
};

void bcm2835_sdhost_class_init(DeviceClass* dc) {
    dc->reset = hook<bcm2835_sdhost_reset>;
    dc->vmsd = &bcm2835_sdhost_vmstate;
}

const TypeRegistration<BCM2835SDHostState> bcm2835_sdhost_type{{
    .name = TYPE_BCM2835_SDHOST,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_sdhost_init>,
    .class_init = hook<bcm2835_sdhost_class_init>,
}};

const TypeRegistration<SDBus> bcm2835_sdhost_bus_type{{
    .name = TYPE_BCM2835_SDHOST_BUS,
    .parent = TYPE_SD_BUS,
}};

}  // namespace
}  // namespace zova
