// The OMAP MMC/SD host: 16-bit registers, commands sent straight to its own card, and a 32-entry FIFO of
// 16-bit words, two card bytes each, with almost-full and almost-empty levels that request DMA or interrupt.

#include "hw/sd/omap_mmc.h"

#include <cstdio>
#include <cstdlib>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "hw/sd/sd.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// Models a 16-bit MMC/SD host register block that drives one card directly. A write to the command
// register sends the command at once, stores the response halves and sets status bits; a data
// command also opens a transfer, which moves bytes between the card and the FIFO when the guest
// touches the data register or issues a command. After each such step the FIFO level is turned
// into status bits or DMA requests, and then the interrupt line is recomputed from status and
// mask. Block sizes have to be programmed before the data command. Two constructors set a revision
// that the register hooks consult.
enum SdRspType { sd_nore = 0, sd_r1, sd_r2, sd_r3, sd_r4, sd_r5, sd_r6, sd_r7, sd_r1b = -1 };

// Card status bits an R1 response is checked for.
constexpr uint32_t CARD_STATUS_ERRORS = 0xfdf90000;
constexpr uint32_t AKE_SEQ_ERROR = 1 << 3;

// The line is a level, not a pulse: it stays up while an enabled status bit is set, so code that
// changes `status` or `mask` has to come through here afterwards.
void omap_mmc_interrupts_update(OmapMmc* host) { zova_set_irq(host->irq, (host->status & host->mask) != 0); }

// Status bit 0x0400 reports an almost-full FIFO when reading from the card and 0x0800 an
// almost-empty one when writing to it. With DMA on for that direction, the request line dma[1] or
// dma[0] is raised in place of the bit.
void omap_mmc_fifolevel_update(OmapMmc* host) {
    // With no transfer open and nothing queued, neither level means anything. Without this exit an
    // idle write direction with ae_level 8 would pass the test 0 < 8 and report room for data.
    if (!host->transfer && !host->fifo_len) {
        host->status &= 0xf3ff;
        return;
    }
    // The comparison is strict: with af_level 15 the request starts at 16 words, and the reset
    // level 31 asks only when all 32 entries are full.
    if (host->fifo_len > host->af_level && host->ddir) {
        if (host->rx_dma) {
            host->status &= 0xfbff;
            zova_irq_raise(host->dma[1]);
        } else {
            host->status |= 0x0400;
        }
    } else {
        host->status &= 0xfbff;
        zova_irq_lower(host->dma[1]);
    }
    if (host->fifo_len < host->ae_level && !host->ddir) {
        if (host->tx_dma) {
            host->status &= 0xf7ff;
            zova_irq_raise(host->dma[0]);
        } else {
            host->status |= 0x0800;
        }
    } else {
        zova_irq_lower(host->dma[0]);
        host->status &= 0xf7ff;
    }
}

void omap_mmc_command(OmapMmc* host, int cmd, int dir, int type, int busy, int resptype) {
    // The register's three-bit field yields 0 to 7, so sd_r1b, which is -1, arises only here. The
    // switch below checks both forms alike.
    if (resptype == sd_r1 && busy) {
        resptype = sd_r1b;
    }
    // A data command starts with an empty FIFO and records the direction, 1 meaning card to host.
    // Other command types close an open transfer, so that omap_mmc_transfer moves nothing more.
    if (type == 3) {  // the data transfer commands
        host->fifo_start = 0;
        host->fifo_len = 0;
        host->transfer = 1;
        host->ddir = dir;
    } else {
        host->transfer = 0;
    }
    SDRequest request;
    request.cmd = uint8_t(cmd);
    request.arg = host->arg;
    request.crc = 0;  // the card does not check it
    uint8_t response[16] = {};
    const int rsplen = sd_do_command(host->card, &request, response);

    int timeout = 0;
    uint32_t mask = 0;
    uint32_t rspstatus = 0;
    switch (resptype) {
    case sd_nore: break;
    case sd_r1:
    case sd_r1b:
        // Too few bytes count as no answer. `rspstatus` and `mask` then stay 0, so the error test
        // further down cannot fire.
        if (rsplen < 4) {
            timeout = 1;
            break;
        }
        rspstatus = (uint32_t(response[0]) << 24) | (response[1] << 16) | (response[2] << 8) | response[3];
        mask = CARD_STATUS_ERRORS | ((host->sdio & (1 << 13)) ? AKE_SEQ_ERROR : 0);
        break;
    case sd_r2:
        if (rsplen < 16) {
            timeout = 1;
        }
        break;
    case sd_r3:
        if (rsplen < 4) {
            timeout = 1;
            break;
        }
        rspstatus = (uint32_t(response[0]) << 24) | (response[1] << 16) | (response[2] << 8) | response[3];
        // Bit 31 set means the card has finished powering up. `mask` stays 0 for this type, so the
        // clean-up below runs with 0xb000, which keeps the busy bit 0x1000.
        if (rspstatus & 0x80000000) {
            host->status &= 0xe000;
        } else {
            host->status |= 0x1000;  // card busy
        }
        break;
    case sd_r6:
        if (rsplen < 4) {
            timeout = 1;
            break;
        }
        // Only the low half of this response holds status bits; the upper half is the card's
        // relative address.
        rspstatus = (response[2] << 8) | (response[3] << 0);
        mask = 0xe008;
        break;
    default: break;
    }

    // A good response drops the error bit 0x4000 and the completion and FIFO bits of earlier
    // commands, keeping just 0xb000. This has to precede the completion bits set at the end.
    if (rspstatus & mask) {
        host->status |= 0x4000;
    } else {
        host->status &= 0xb000;
    }

    if (rsplen) {
        // Registers the card did not fill read 0.
        for (int i = 0; i < 8; i++) {
            // The halves are stored in reverse, with the first two bytes in rsp[7]. A 4-byte
            // response AA BB CC DD gives rsp[7] = 0xAABB and rsp[6] = 0xCCDD; for i = 5, `hi` is
            // 4, past the end, so that half and the lower ones are 0.
            const int hi = 2 * (7 - i);
            host->rsp[i] = hi < rsplen ? uint16_t((response[hi] << 8) | (hi + 1 < rsplen ? response[hi + 1] : 0)) : 0;
        }
    }

    if (timeout) {
        host->status |= 0x0080;
    } else if (cmd == 12) {
        host->status |= 0x0005;  // the end of busy comes with the response
    } else {
        host->status |= 0x0001;
    }
}

// Moves as much as the FIFO allows in one call, with no modelled delay. It returns when a read has
// filled past the almost-full level, a write has emptied the FIFO, or the last block is done.
void omap_mmc_transfer(OmapMmc* host) {
    uint8_t value;
    if (!host->transfer) {
        return;
    }
    while (true) {
        if (host->ddir) {
            // This test is also the bound on the ring: af_level comes from a five-bit field, at
            // most 31, so a word is added only while at most 31 are held.
            if (host->fifo_len > host->af_level) {
                break;
            }
            value = sd_read_byte(host->card);
            host->fifo[(host->fifo_start + host->fifo_len) & 31] = value;
            if (--host->blen_counter) {
                value = sd_read_byte(host->card);
                host->fifo[(host->fifo_start + host->fifo_len) & 31] |= uint16_t(value << 8);
                host->blen_counter--;
            }
            host->fifo_len++;
        } else {
            if (!host->fifo_len) {
                break;
            }
            value = host->fifo[host->fifo_start] & 0xff;
            sd_write_byte(host->card, value);
            // A block of 3 bytes takes two words: the first sends both bytes and leaves the
            // counter at 1, the second sends its low byte alone, and its high byte is discarded.
            if (--host->blen_counter) {
                value = host->fifo[host->fifo_start] >> 8;
                sd_write_byte(host->card, value);
                host->blen_counter--;
            }
            host->fifo_start++;
            host->fifo_len--;
            host->fifo_start &= 31;
        }
        // With blen 512 and nblk 2, 256 words bring the byte counter to 0 and reload it; after 256
        // more the block counter reaches 0 too. Both are reloaded then, so the next data command
        // can reuse the sizes, and 0x0008 reports the end.
        if (host->blen_counter == 0) {
            host->nblk_counter--;
            host->blen_counter = host->blen;
            if (host->nblk_counter == 0) {
                host->nblk_counter = host->nblk;
                host->transfer = 0;
                host->status |= 0x0008;
                break;
            }
        }
    }
}

// The order matters: the transfer changes the FIFO and status, the level check reads the new FIFO
// length, and the interrupt line has to see the final status.
void omap_mmc_update(OmapMmc* host) {
    omap_mmc_transfer(host);
    omap_mmc_fifolevel_update(host);
    omap_mmc_interrupts_update(host);
}

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField CMD_INDEX{0, 6};
constexpr BitField CMD_INIT{7};
constexpr BitField CMD_RSP_TYPE{8, 3};
constexpr BitField CMD_BUSY{11};
constexpr BitField CMD_TYPE{12, 2};
constexpr BitField CMD_DDIR{15};
constexpr BitField ARG_HALF{0, 16};
constexpr BitField CON_CLKDIV{0, 10};  // 8 bits wide on the OMAP1 host
constexpr BitField CON_BE{10};
constexpr BitField CON_POWER_UP{11};
constexpr BitField CON_MODE{12, 2};
constexpr BitField CON_DW{15};
constexpr BitField STAT_EOC{0};  // the end of a command
constexpr BitField BLEN_LENGTH{0, 11};
constexpr BitField BUF_AE_LEVEL{0, 5};
constexpr BitField BUF_TXDE{7};
constexpr BitField BUF_AF_LEVEL{8, 5};
constexpr BitField BUF_RXDE{15};
constexpr BitField SDIO_CDET_EN{2};
constexpr BitField SDIO_CDET_WAKEUP{9};
constexpr BitField IOSR_BITS{0, 4};
constexpr BitField SYSC_SRTS{2};

uint32_t omap_mmc_cmd_read(OmapMmc* s, hwaddr, uint32_t) { return s->last_cmd; }

// A disabled host takes no command.
void omap_mmc_cmd_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    if (!s->enable) {
        return;
    }
    s->last_cmd = uint16_t(value);
    // omap_mmc_command stores a response only if the card sent some bytes, so an earlier one would
    // stay readable without this.
    for (uint16_t& r : s->rsp) {
        r = 0x0000;
    }
    if (CMD_INIT.get(value) && CMD_INDEX.get(value) == 0) {
        // Initialisation stream: no command reaches the card.
        s->status |= uint16_t(STAT_EOC.mask());
    } else {
        omap_mmc_command(s, int(CMD_INDEX.get(value)), int(CMD_DDIR.get(value)), int(CMD_TYPE.get(value)),
                         int(CMD_BUSY.get(value)), int(CMD_RSP_TYPE.get(value)));
    }
    omap_mmc_update(s);
}

template <unsigned Half>
uint32_t omap_mmc_arg_read(OmapMmc* s, hwaddr, uint32_t) {
    return ARG_HALF.get(s->arg >> (16 * Half));
}

template <unsigned Half>
void omap_mmc_arg_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    // Replaces one half and keeps the other: with `arg` 0x12345678, writing 0xABCD through Half 1
    // gives 0xABCD5678. The command takes `arg` as it stands, so both halves must be written
    // first.
    const uint32_t mask = uint32_t(ARG_HALF.mask()) << (16 * Half);
    s->arg = (s->arg & ~mask) | ((value << (16 * Half)) & mask);
}

uint32_t omap_mmc_con_read(OmapMmc* s, hwaddr, uint32_t) {
    return uint32_t(CON_DW.make(uint32_t(s->dw)) | CON_MODE.make(uint32_t(s->mode)) |
                    CON_POWER_UP.make(uint32_t(s->enable)) | CON_BE.make(uint32_t(s->be))) |
           uint32_t(s->clkdiv);
}

void omap_mmc_con_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    s->dw = int(CON_DW.get(value));
    s->mode = int(CON_MODE.get(value));
    s->enable = int(CON_POWER_UP.get(value));
    s->be = int(CON_BE.get(value));
    s->clkdiv = int(CON_CLKDIV.get(value) & (s->rev >= 2 ? 0x3ff : 0xff));
    if (s->mode != 0) {
        log_unimp("omap_mmc_wr: mode #%i unimplemented\n", s->mode);
    }
    if (s->be) {
        log_unimp("omap_mmc_wr: Big Endian not implemented\n");
    }
    if (s->dw != 0 && s->lines < 4) {
        log_guest_error("4-bit SD bus enabled\n");
    }
    if (!s->enable) {
        s->fifo_len = 0;
        s->status = 0;
    }
}

void omap_mmc_interrupt_written(OmapMmc* s, hwaddr, uint32_t, uint32_t) { omap_mmc_interrupts_update(s); }

void omap_mmc_cto_written(OmapMmc* s, hwaddr, uint32_t, uint32_t) {
    if (s->cto > 0xfd && s->rev <= 1) {
        log_guest_error("MMC: CTO of 0xff and 0xfe cannot be used!\n");
    }
}

uint32_t omap_mmc_data_read(OmapMmc* s, hwaddr, uint32_t) {
    // The word is picked up before the indices move, because the transfer below may refill its
    // slot.
    const uint16_t i = s->fifo[s->fifo_start];
    if (s->fifo_len == 0) {
        log_guest_error("MMC: FIFO underrun\n");
        return i;
    }
    s->fifo_start++;
    s->fifo_len--;
    s->fifo_start &= 31;
    omap_mmc_transfer(s);
    omap_mmc_fifolevel_update(s);
    omap_mmc_interrupts_update(s);
    return i;
}

void omap_mmc_data_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    if (s->fifo_len == 32) {
        return;
    }
    s->fifo[(s->fifo_start + s->fifo_len) & 31] = uint16_t(value);
    s->fifo_len++;
    omap_mmc_transfer(s);
    omap_mmc_fifolevel_update(s);
    omap_mmc_interrupts_update(s);
}

uint32_t omap_mmc_blen_read(OmapMmc* s, hwaddr, uint32_t) { return s->blen_counter; }

void omap_mmc_blen_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    // The field holds the length minus one: 0x1ff means 512 bytes, and the largest, 0x7ff, means
    // 2048.
    s->blen = uint16_t(BLEN_LENGTH.get(value) + 1);
    s->blen_counter = s->blen;
}

uint32_t omap_mmc_nblk_read(OmapMmc* s, hwaddr, uint32_t) { return s->nblk_counter; }

void omap_mmc_nblk_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    // Counts blocks with the same minus-one encoding, and restarts the byte counter so that the
    // first block is a whole one.
    s->nblk = uint16_t(BLEN_LENGTH.get(value) + 1);
    s->nblk_counter = s->nblk;
    s->blen_counter = s->blen;
}

uint32_t omap_mmc_buf_read(OmapMmc* s, hwaddr, uint32_t) {
    return uint32_t(BUF_RXDE.make(uint32_t(s->rx_dma)) | BUF_AF_LEVEL.make(uint32_t(s->af_level)) |
                    BUF_TXDE.make(uint32_t(s->tx_dma)) | BUF_AE_LEVEL.make(uint32_t(s->ae_level)));
}

void omap_mmc_buf_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    s->rx_dma = int(BUF_RXDE.get(value));
    s->af_level = int(BUF_AF_LEVEL.get(value));
    s->tx_dma = int(BUF_TXDE.get(value));
    s->ae_level = int(BUF_AE_LEVEL.get(value));
    if (s->rx_dma) {
        s->status &= 0xfbff;
    }
    if (s->tx_dma) {
        s->status &= 0xf7ff;
    }
    omap_mmc_fifolevel_update(s);
    omap_mmc_interrupts_update(s);
}

// The card-detect bits read back where the host has always shown them: the wake-up at bit 2, the enable at bit 0.
uint32_t omap_mmc_sdio_read(OmapMmc* s, hwaddr, uint32_t) {
    return uint32_t((s->cdet_wakeup << 2) | s->sdio | s->cdet_enable);
}

void omap_mmc_sdio_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    s->sdio = uint16_t(value & (s->rev >= 2 ? 0xfbf3 : 0x2020));
    s->cdet_wakeup = int(SDIO_CDET_WAKEUP.get(value));
    s->cdet_enable = int(SDIO_CDET_EN.get(value));
}

uint32_t omap_mmc_rev_read(OmapMmc* s, hwaddr, uint32_t) { return uint32_t(s->rev); }

void omap_mmc_iosr_written(OmapMmc*, hwaddr, uint32_t, uint32_t value) {
    if (IOSR_BITS.get(value)) {
        log_unimp("MMC: SDIO bits used!\n");
    }
}

void omap_mmc_sysc_written(OmapMmc* s, hwaddr, uint32_t, uint32_t value) {
    if (SYSC_SRTS.get(value)) {
        omap_mmc_reset(s);
    }
}

// The SPI, SDIO and test modes are not modelled; MMC_IOSR and the system registers are the OMAP2 host's.
constexpr RegisterRow<OmapMmc> omap_mmc_rows[] = {
    {.offset = 0x00, .name = "MMC_CMD", .post_write = omap_mmc_cmd_written, .post_read = omap_mmc_cmd_read},
    {.offset = 0x04, .name = "MMC_ARGL", .post_write = omap_mmc_arg_written<0>, .post_read = omap_mmc_arg_read<0>},
    {.offset = 0x08, .name = "MMC_ARGH", .post_write = omap_mmc_arg_written<1>, .post_read = omap_mmc_arg_read<1>},
    {.offset = 0x0c, .name = "MMC_CON", .post_write = omap_mmc_con_written, .post_read = omap_mmc_con_read},
    {.offset = 0x10,
     .name = "MMC_STAT",
     .field = register_field<&OmapMmc::status>,
     .w1c = ~uint32_t{0},
     .post_write = omap_mmc_interrupt_written},
    {.offset = 0x14,
     .name = "MMC_IE",
     .field = register_field<&OmapMmc::mask>,
     .ro = ~uint32_t{0x7fff},
     .post_write = omap_mmc_interrupt_written},
    {.offset = 0x18,
     .name = "MMC_CTO",
     .field = register_field<&OmapMmc::cto>,
     .ro = ~uint32_t{0xff},
     .post_write = omap_mmc_cto_written},
    {.offset = 0x1c, .name = "MMC_DTO", .field = register_field<&OmapMmc::dto>},
    {.offset = 0x20, .name = "MMC_DATA", .post_write = omap_mmc_data_written, .post_read = omap_mmc_data_read},
    {.offset = 0x24, .name = "MMC_BLEN", .post_write = omap_mmc_blen_written, .post_read = omap_mmc_blen_read},
    {.offset = 0x28, .name = "MMC_NBLK", .post_write = omap_mmc_nblk_written, .post_read = omap_mmc_nblk_read},
    {.offset = 0x2c, .name = "MMC_BUF", .post_write = omap_mmc_buf_written, .post_read = omap_mmc_buf_read},
    {.offset = 0x30, .name = "MMC_SPI"},
    {.offset = 0x34, .name = "MMC_SDIO", .post_write = omap_mmc_sdio_written, .post_read = omap_mmc_sdio_read},
    {.offset = 0x38, .name = "MMC_SYST"},
    {.offset = 0x3c, .name = "MMC_REV", .ro = RO, .post_read = omap_mmc_rev_read},
    {.offset = 0x40, .name = "MMC_RSP", .field = register_field<&OmapMmc::rsp>, .count = 8, .ro = RO},
    {.offset = 0x60, .name = "MMC_IOSR", .post_write = omap_mmc_iosr_written},
    {.offset = 0x64, .name = "MMC_SYSC", .post_write = omap_mmc_sysc_written},
    {.offset = 0x68, .name = "MMC_SYSS", .reset = 0x0001, .ro = RO},  // reset done
};
static_assert(register_rows_valid(omap_mmc_rows));

constexpr RegisterMap<OmapMmc> omap_mmc_map{
    .rows = omap_mmc_rows, .read_prefix = "omap_mmc_read", .write_prefix = "omap_mmc_write"};

constexpr MemoryRegionOps omap_mmc_ops = register_map_ops<omap_mmc_map, omap_access16>;

void omap_mmc_cover_cb(OmapMmc* host, int, int level) {
    // Only a rising level latches status bit 0x0002; a falling one just moves the cover line. The
    // old state is compared before it is replaced, so a repeated level does nothing.
    if (!host->cdet_state && level) {
        host->status |= 0x0002;
        omap_mmc_interrupts_update(host);
    }
    if (host->cdet_state != level) {
        zova_set_irq(host->coverswitch, level);
        host->cdet_state = level;
    }
}

Device* omap_mmc_card(BlockBackend* blk) {
    Device* card = sd_init(blk, false);
    if (!card) {
        exit(1);
    }
    return card;
}

}  // namespace

void omap_mmc_reset(OmapMmc* host) {
    register_map_reset(omap_mmc_map, host, RegisterReset::Cold);
    host->last_cmd = 0;
    host->arg = 0;
    host->dw = 0;
    host->mode = 0;
    host->enable = 0;
    host->fifo_len = 0;
    host->blen = 0;
    host->blen_counter = 0;
    host->nblk = 0;
    host->nblk_counter = 0;
    host->tx_dma = 0;
    host->rx_dma = 0;
    host->ae_level = 0x00;
    host->af_level = 0x1f;
    host->transfer = 0;
    host->cdet_wakeup = 0;
    host->cdet_enable = 0;
    // `cdet_state` survives the reset because it mirrors the card line, and the cover output is
    // driven from it again.
    zova_set_irq(host->coverswitch, host->cdet_state);
    host->clkdiv = 0;
    // The card is not on a bus, so it follows its host's reset.
    device_cold_reset(host->card);
}

OmapMmcPtr omap_mmc_init(hwaddr base, MemoryRegion* sysmem, BlockBackend* blk, IRQ* irq, IRQ** dma, OmapClk* clk) {
    OmapMmcPtr owner(new OmapMmc);
    OmapMmc* s = owner.get();
    s->irq = irq;
    s->dma = dma;
    s->clk = clk;
    s->lines = 1;
    s->rev = 1;
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mmc_ops, s, "omap.mmc", 0x800);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    // The card has to exist before the reset, which passes the reset on to it. `cdet` stays null
    // on this host, and omap_mmc_set_handlers tells the two kinds apart by that.
    s->card = omap_mmc_card(blk);
    omap_mmc_reset(s);
    return owner;
}

OmapMmcPtr omap2_mmc_init(OmapTargetAgent* ta, BlockBackend* blk, IRQ* irq, IRQ** dma, OmapClk* fclk, OmapClk*) {
    OmapMmcPtr owner(new OmapMmc);
    OmapMmc* s = owner.get();
    s->irq = irq;
    s->dma = dma;
    s->clk = fclk;
    s->lines = 4;
    s->rev = 2;
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mmc_ops, s, "omap.mmc", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    s->card = omap_mmc_card(blk);
    s->cdet = zova_allocate_irq({omap_mmc_cover_cb, s}, 0);
    sd_set_lines(s->card, nullptr, s->cdet);
    omap_mmc_reset(s);
    return owner;
}

// The card is the host's own.
void omap_mmc_free(OmapMmc* s) {
    // Detaching the lines first keeps the card, which may have other references, from signalling
    // through `cdet` after it is freed.
    sd_set_lines(s->card, nullptr, nullptr);
    object_unref(s->card);
    zova_free_irq(s->cdet);
    omap_block_retire(s, {&s->iomem});
}

void omap_mmc_set_handlers(OmapMmc* s, IRQ* ro, IRQ* cover) {
    if (s->cdet) {
        // The host keeps the detect line for itself and relays changes to `cover`. As the callback
        // reports changes only, the present level is sent right away.
        sd_set_lines(s->card, ro, s->cdet);
        s->coverswitch = cover;
        zova_set_irq(cover, s->cdet_state);
    } else {
        sd_set_lines(s->card, ro, cover);
    }
}

void omap_mmc_enable(OmapMmc* s, int enable) {
    // A card class without an enable hook ignores the call.
    if (SDCardClass* sc = SD_CARD_CLASS(object_get_class(s->card)); sc->enable) {
        sc->enable(s->card, enable != 0);
    }
}

}  // namespace zova
