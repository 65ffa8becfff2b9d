// The OMAP MMC/SD host: 16-bit registers, commands sent straight to its own card, and a 32-entry FIFO of
// 16-bit words, two card bytes each, with almost-full and almost-empty levels that request DMA or interrupt.

#include "hw/sd/omap_mmc.h"

#include <cstdio>
#include <cstdlib>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "hw/sd/sd.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

enum SdRspType { sd_nore = 0, sd_r1, sd_r2, sd_r3, sd_r4, sd_r5, sd_r6, sd_r7, sd_r1b = -1 };

// Card status bits an R1 response is checked for.
constexpr uint32_t CARD_STATUS_ERRORS = 0xfdf90000;
constexpr uint32_t AKE_SEQ_ERROR = 1 << 3;

void omap_mmc_interrupts_update(OmapMmc* host) { zova_set_irq(host->irq, (host->status & host->mask) != 0); }

void omap_mmc_fifolevel_update(OmapMmc* host) {
    if (!host->transfer && !host->fifo_len) {
        host->status &= 0xf3ff;
        return;
    }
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
    if (resptype == sd_r1 && busy) {
        resptype = sd_r1b;
    }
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
        rspstatus = (response[2] << 8) | (response[3] << 0);
        mask = 0xe008;
        break;
    default: break;
    }

    if (rspstatus & mask) {
        host->status |= 0x4000;
    } else {
        host->status &= 0xb000;
    }

    if (rsplen) {
        // Registers the card did not fill read 0.
        for (int i = 0; i < 8; i++) {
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

void omap_mmc_transfer(OmapMmc* host) {
    uint8_t value;
    if (!host->transfer) {
        return;
    }
    while (true) {
        if (host->ddir) {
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
            if (--host->blen_counter) {
                value = host->fifo[host->fifo_start] >> 8;
                sd_write_byte(host->card, value);
                host->blen_counter--;
            }
            host->fifo_start++;
            host->fifo_len--;
            host->fifo_start &= 31;
        }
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

void omap_mmc_update(OmapMmc* host) {
    omap_mmc_transfer(host);
    omap_mmc_fifolevel_update(host);
    omap_mmc_interrupts_update(host);
}

uint64_t omap_mmc_read(OmapMmc* s, hwaddr offset, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, offset);
    }
    switch (offset) {
    case 0x00: return s->last_cmd;          // MMC_CMD
    case 0x04: return s->arg & 0x0000ffff;  // MMC_ARGL
    case 0x08: return s->arg >> 16;         // MMC_ARGH
    case 0x0c:                              // MMC_CON
        return uint64_t((s->dw << 15) | (s->mode << 12) | (s->enable << 11) | (s->be << 10) | s->clkdiv);
    case 0x10: return s->status;  // MMC_STAT
    case 0x14: return s->mask;    // MMC_IE
    case 0x18: return s->cto;     // MMC_CTO
    case 0x1c: return s->dto;     // MMC_DTO
    case 0x20: {                  // MMC_DATA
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
    case 0x24: return s->blen_counter;  // MMC_BLEN
    case 0x28: return s->nblk_counter;  // MMC_NBLK
    case 0x2c:                          // MMC_BUF
        return uint64_t((s->rx_dma << 15) | (s->af_level << 8) | (s->tx_dma << 7) | s->ae_level);
    case 0x30: return 0x0000;                                                      // MMC_SPI
    case 0x34: return uint64_t((s->cdet_wakeup << 2) | s->sdio | s->cdet_enable);  // MMC_SDIO
    case 0x38: return 0x0000;                                                      // MMC_SYST
    case 0x3c: return uint64_t(s->rev);                                            // MMC_REV
    case 0x40:
    case 0x44:
    case 0x48:
    case 0x4c:
    case 0x50:
    case 0x54:
    case 0x58:
    case 0x5c:  // MMC_RSP0-7
        return s->rsp[(offset - 0x40) >> 2];
    // OMAP2-specific
    case 0x60: return 0x0000;  // MMC_IOSR
    case 0x64: return 0x0000;  // MMC_SYSC
    case 0x68: return 0x0001;  // MMC_SYSS: reset done
    default: break;
    }
    log_guest_error("omap_mmc_read: Bad register %#08lx\n", uint64_t(offset));
    return 0;
}

void omap_mmc_write(OmapMmc* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint16_t value = uint16_t(value64);
    if (size != 2) {
        omap_badwidth_write16(s, offset, value64);
        return;
    }
    switch (offset) {
    case 0x00:  // MMC_CMD
        if (!s->enable) {
            return;
        }
        s->last_cmd = value;
        for (uint16_t& r : s->rsp) {
            r = 0x0000;
        }
        if ((value & (1 << 7)) && (value & 0x3f) == 0) {
            // Initialisation stream: no command reaches the card.
            s->status |= 0x0001;
        } else {
            omap_mmc_command(s, value & 63, (value >> 15) & 1, (value >> 12) & 3, (value >> 11) & 1, (value >> 8) & 7);
        }
        omap_mmc_update(s);
        return;
    case 0x04: s->arg = (s->arg & 0xffff0000) | value; return;                    // MMC_ARGL
    case 0x08: s->arg = (s->arg & 0x0000ffff) | (uint32_t(value) << 16); return;  // MMC_ARGH
    case 0x0c:                                                                    // MMC_CON
        s->dw = (value >> 15) & 1;
        s->mode = (value >> 12) & 3;
        s->enable = (value >> 11) & 1;
        s->be = (value >> 10) & 1;
        s->clkdiv = (value >> 0) & (s->rev >= 2 ? 0x3ff : 0xff);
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
        return;
    case 0x10:  // MMC_STAT
        s->status &= ~value;
        omap_mmc_interrupts_update(s);
        return;
    case 0x14:  // MMC_IE
        s->mask = value & 0x7fff;
        omap_mmc_interrupts_update(s);
        return;
    case 0x18:  // MMC_CTO
        s->cto = value & 0xff;
        if (s->cto > 0xfd && s->rev <= 1) {
            log_guest_error("MMC: CTO of 0xff and 0xfe cannot be used!\n");
        }
        return;
    case 0x1c: s->dto = value; return;  // MMC_DTO
    case 0x20:                          // MMC_DATA
        if (s->fifo_len == 32) {
            return;
        }
        s->fifo[(s->fifo_start + s->fifo_len) & 31] = value;
        s->fifo_len++;
        omap_mmc_transfer(s);
        omap_mmc_fifolevel_update(s);
        omap_mmc_interrupts_update(s);
        return;
    case 0x24:  // MMC_BLEN
        s->blen = uint16_t((value & 0x07ff) + 1);
        s->blen_counter = s->blen;
        return;
    case 0x28:  // MMC_NBLK
        s->nblk = uint16_t((value & 0x07ff) + 1);
        s->nblk_counter = s->nblk;
        s->blen_counter = s->blen;
        return;
    case 0x2c:  // MMC_BUF
        s->rx_dma = (value >> 15) & 1;
        s->af_level = (value >> 8) & 0x1f;
        s->tx_dma = (value >> 7) & 1;
        s->ae_level = value & 0x1f;
        if (s->rx_dma) {
            s->status &= 0xfbff;
        }
        if (s->tx_dma) {
            s->status &= 0xf7ff;
        }
        omap_mmc_fifolevel_update(s);
        omap_mmc_interrupts_update(s);
        return;
    // The SPI, SDIO and test modes are not modelled.
    case 0x30: return;  // MMC_SPI (OMAP1 only)
    case 0x34:          // MMC_SDIO
        s->sdio = value & (s->rev >= 2 ? 0xfbf3 : 0x2020);
        s->cdet_wakeup = (value >> 9) & 1;
        s->cdet_enable = (value >> 2) & 1;
        return;
    case 0x38: return;  // MMC_SYST
    case 0x3c:          // MMC_REV
    case 0x40:
    case 0x44:
    case 0x48:
    case 0x4c:
    case 0x50:
    case 0x54:
    case 0x58:
    case 0x5c:  // MMC_RSPx
    case 0x68:  // MMC_SYSS
        log_guest_error("omap_mmc_write: Read-only register %#08lx\n", uint64_t(offset));
        return;
    // OMAP2-specific
    case 0x60:  // MMC_IOSR
        if (value & 0xf) {
            log_unimp("MMC: SDIO bits used!\n");
        }
        return;
    case 0x64:                   // MMC_SYSC
        if (value & (1 << 2)) {  // SRTS
            omap_mmc_reset(s);
        }
        return;
    default: break;
    }
    log_guest_error("omap_mmc_write: Bad register %#08lx\n", uint64_t(offset));
}

constexpr MemoryRegionOps omap_mmc_ops{
    .read = hook<omap_mmc_read>,
    .write = hook<omap_mmc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_mmc_cover_cb(OmapMmc* host, int, int level) {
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
    host->last_cmd = 0;
    for (uint16_t& r : host->rsp) {
        r = 0;
    }
    host->arg = 0;
    host->dw = 0;
    host->mode = 0;
    host->enable = 0;
    host->status = 0;
    host->mask = 0;
    host->cto = 0;
    host->dto = 0;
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
    sd_set_lines(s->card, nullptr, nullptr);
    object_unref(s->card);
    zova_free_irq(s->cdet);
    omap_block_retire(s, {&s->iomem});
}

void omap_mmc_set_handlers(OmapMmc* s, IRQ* ro, IRQ* cover) {
    if (s->cdet) {
        sd_set_lines(s->card, ro, s->cdet);
        s->coverswitch = cover;
        zova_set_irq(cover, s->cdet_state);
    } else {
        sd_set_lines(s->card, ro, cover);
    }
}

void omap_mmc_enable(OmapMmc* s, int enable) {
    if (SDCardClass* sc = SD_CARD_CLASS(object_get_class(s->card)); sc->enable) {
        sc->enable(s->card, enable != 0);
    }
}

}  // namespace zova
