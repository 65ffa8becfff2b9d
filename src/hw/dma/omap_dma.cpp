// The OMAP system DMA: logical channels with source and destination ports, four addressing modes, element,
// frame, packet and block synchronisation on hardware request lines, chaining, auto-initialisation, constant
// fill and transparent copy. The SoC DMA engine times the transfers; this file says how many elements move
// before the next event and moves them element by element where the engine has no fast path.

#include "hw/dma/omap_dma.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/dma/soc_dma.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"

namespace zova {

namespace {

enum OmapDmaPortId { emiff_p = 0, emifs_p, imif_p, tipb_p, local_p, tipb_mpui_p };
enum AddrMode { constant = 0, post_incremented, single_index, double_index };

struct OmapDmaChannel {
    int burst[2] = {};
    int pack[2] = {};
    int endian[2] = {};
    int endian_lock[2] = {};
    int translate[2] = {};
    int port[2] = {};
    hwaddr addr[2] = {};
    int mode[2] = {};
    uint32_t elements = 0;
    uint16_t frames = 0;
    int32_t frame_index[2] = {};
    int16_t element_index[2] = {};
    int data_type = 0;

    int transparent_copy = 0;
    int constant_fill = 0;
    uint32_t color = 0;
    int prefetch = 0;

    int end_prog = 0;
    int repeat = 0;
    int auto_init = 0;
    int link_enabled = 0;
    int link_next_ch = 0;

    int interrupts = 0;
    int status = 0;
    int cstatus = 0;

    int active = 0;
    int enable = 0;
    int sync = 0;
    int src_sync = 0;
    int pending_request = 0;
    int waiting_end_prog = 0;
    uint16_t cpc = 0;
    int set_update = 0;

    int fs = 0;
    int bs = 0;

    int omap_3_1_compatible_disable = 0;

    IRQ* irq = nullptr;
    OmapDmaChannel* sibling = nullptr;

    struct {
        hwaddr src = 0, dest = 0;
        int frame = 0;
        int element = 0;
        int pck_element = 0;
        int frame_delta[2] = {};
        int elem_delta[2] = {};
        int frames = 0;
        int elements = 0;
        int pck_elements = 0;
    } active_set;

    SocDmaChannel* dma = nullptr;

    int write_mode = 0;
    int priority = 0;
    int interleave_disabled = 0;
    int type = 0;
    int suspend = 0;
    int buf_disable = 0;
};

}  // namespace

struct OmapDmaState {
    std::unique_ptr<SocDma> dma;
    MemoryRegion iomem;
    OmapMpuState* mpu = nullptr;
    OmapClk* clk = nullptr;
    IRQ* clk_change = nullptr;
    IRQ* irq[4] = {};
    std::vector<IRQ*> drq;  ///< The request inputs, one for each line.
    void (*intr_update)(OmapDmaState* s) = nullptr;
    OmapDmaModel model = omap_dma_3_0;
    int omap_3_1_mapping_disabled = 0;

    uint32_t gcr = 0;
    uint32_t ocp = 0;
    uint32_t caps[5] = {};
    uint32_t irqen[4] = {};
    uint32_t irqstat[4] = {};

    int chans = 0;
    std::array<OmapDmaChannel, 32> ch{};
    OmapDmaLcdChannel lcd_ch;
};

namespace {

// Channel status bits
constexpr int EVENT_DROP_INTR = 1 << 1;
constexpr int HALF_FRAME_INTR = 1 << 2;
constexpr int END_FRAME_INTR = 1 << 3;
constexpr int LAST_FRAME_INTR = 1 << 4;
constexpr int END_BLOCK_INTR = 1 << 5;
constexpr int SYNC = 1 << 6;
constexpr int END_PKT_INTR = 1 << 7;

OmapDmaState* state_of(SocDma* dma) { return static_cast<OmapDmaState*>(dma->opaque); }

void bad_register(const char* name, hwaddr addr) { log_guest_error("%s: Bad register %#08lx\n", name, uint64_t(addr)); }
void read_only(const char* name, hwaddr addr) {
    log_guest_error("%s: Read-only register %#08lx\n", name, uint64_t(addr));
}

void omap_dma_interrupts_update(OmapDmaState* s) { s->intr_update(s); }

void omap_dma_channel_load(OmapDmaChannel* ch) {
    const int omap_3_1 = !ch->omap_3_1_compatible_disable;
    // The active set is loaded from the programmed registers.
    ch->active_set.src = ch->addr[0];
    ch->active_set.dest = ch->addr[1];
    ch->active_set.frames = ch->frames;
    ch->active_set.elements = int(ch->elements);
    ch->active_set.pck_elements = ch->frame_index[ch->src_sync ? 0 : 1];
    ch->active_set.frame = 0;
    ch->active_set.element = 0;
    ch->active_set.pck_element = 0;

    if (ch->elements == 0 || ch->frames == 0) {
        log_guest_error("omap_dma_channel_load: bad DMA request\n");
        return;
    }
    for (int i = 0; i < 2; i++) {
        switch (ch->mode[i]) {
        case constant:
            ch->active_set.elem_delta[i] = 0;
            ch->active_set.frame_delta[i] = 0;
            break;
        case post_incremented:
            ch->active_set.elem_delta[i] = ch->data_type;
            ch->active_set.frame_delta[i] = 0;
            break;
        case single_index:
            ch->active_set.elem_delta[i] = ch->data_type + ch->element_index[omap_3_1 ? 0 : i] - 1;
            ch->active_set.frame_delta[i] = 0;
            break;
        case double_index:
            ch->active_set.elem_delta[i] = ch->data_type + ch->element_index[omap_3_1 ? 0 : i] - 1;
            ch->active_set.frame_delta[i] = ch->frame_index[omap_3_1 ? 0 : i] - ch->element_index[omap_3_1 ? 0 : i];
            break;
        }
    }
    const bool normal = !ch->transparent_copy && !ch->constant_fill &&
                        !(ch->endian[0] | ch->endian_lock[0]) == !(ch->endian[1] | ch->endian_lock[1]);
    for (int i = 0; i < 2; i++) {
        // The engine's fast paths need addresses that move steadily.
        if (normal && ch->active_set.elem_delta[i] == 0 && (ch->frames == 1 || ch->active_set.frame_delta[i] == 0)) {
            ch->dma->type[i] = soc_dma_access_const;
        } else if (normal && ch->active_set.elem_delta[i] == ch->data_type &&
                   (ch->frames == 1 || ch->active_set.frame_delta[i] == 0)) {
            ch->dma->type[i] = soc_dma_access_linear;
        } else {
            ch->dma->type[i] = soc_dma_access_other;
        }
        ch->dma->vaddr[i] = ch->addr[i];
    }
    soc_dma_channel_refresh(ch->dma);
}

void omap_dma_activate_channel(OmapDmaState*, OmapDmaChannel* ch) {
    if (!ch->active) {
        if (ch->set_update) {
            omap_dma_channel_load(ch);
            ch->set_update = 0;
        }
        ch->active = 1;
        soc_dma_request(ch->dma, 1);
        if (ch->sync) {
            ch->status |= SYNC;
        }
    }
}

/// Whether request line `line` is high. The guest can name more lines than the controller has, which stay low.
bool omap_dma_line_high(const OmapDmaState* s, int line) {
    return size_t(line) < s->drq.size() && (s->dma->drqbmp >> line) & 1;
}

void omap_dma_deactivate_channel(OmapDmaState* s, OmapDmaChannel* ch) {
    // Update the cpc.
    ch->cpc = uint16_t(ch->active_set.dest & 0xffff);
    if (ch->pending_request && !ch->waiting_end_prog && ch->enable) {
        // A pending request is taken instead of going idle.
        ch->pending_request = 0;
        return;
    }
    // Don't deactivate the channel while its request line is still high.
    if (ch->sync && ch->enable && omap_dma_line_high(s, ch->sync)) {
        return;
    }
    if (ch->active) {
        ch->active = 0;
        ch->status &= ~SYNC;
        soc_dma_request(ch->dma, 0);
    }
}

void omap_dma_enable_channel(OmapDmaState* s, OmapDmaChannel* ch) {
    if (!ch->enable) {
        ch->enable = 1;
        ch->waiting_end_prog = 0;
        omap_dma_channel_load(ch);
        // A channel without a request line, or whose line is high, starts at once.
        if (!ch->sync || omap_dma_line_high(s, ch->sync)) {
            omap_dma_activate_channel(s, ch);
        }
    }
}

void omap_dma_disable_channel(OmapDmaState* s, OmapDmaChannel* ch) {
    if (ch->enable) {
        ch->enable = 0;
        ch->pending_request = 0;
        omap_dma_deactivate_channel(s, ch);
    }
}

void omap_dma_channel_end_prog(OmapDmaState* s, OmapDmaChannel* ch) {
    if (ch->waiting_end_prog) {
        ch->waiting_end_prog = 0;
        if (!ch->sync || ch->pending_request) {
            ch->pending_request = 0;
            omap_dma_activate_channel(s, ch);
        }
    }
}

void omap_dma_interrupts_3_1_update(OmapDmaState* s) {
    OmapDmaChannel* ch = s->ch.data();
    // First three interrupts are shared between two channels each.
    if (ch[0].status | ch[6].status) {
        zova_irq_raise(ch[0].irq);
    }
    if (ch[1].status | ch[7].status) {
        zova_irq_raise(ch[1].irq);
    }
    if (ch[2].status | ch[8].status) {
        zova_irq_raise(ch[2].irq);
    }
    if (ch[3].status) {
        zova_irq_raise(ch[3].irq);
    }
    if (ch[4].status) {
        zova_irq_raise(ch[4].irq);
    }
    if (ch[5].status) {
        zova_irq_raise(ch[5].irq);
    }
}

void omap_dma_interrupts_3_2_update(OmapDmaState* s) {
    for (int i = 0; i < s->chans; i++) {
        if (s->ch[size_t(i)].status) {
            zova_irq_raise(s->ch[size_t(i)].irq);
        }
    }
}

void omap_dma_interrupts_4_update(OmapDmaState* s) {
    uint32_t bmp = 0;
    for (int i = 0; i < 32; i++) {
        OmapDmaChannel& ch = s->ch[size_t(i)];
        if (ch.status) {
            bmp |= 1u << i;
            ch.cstatus |= ch.status;
            ch.status = 0;
        }
    }
    for (int k = 0; k < 4; k++) {
        s->irqstat[k] |= s->irqen[k] & bmp;
        if (s->irqstat[k]) {
            zova_irq_raise(s->irq[k]);
        }
    }
}

void omap_dma_process_request(OmapDmaState* s, int request) {
    int drop_event = 0;
    for (int i = 0; i < s->chans; i++) {
        OmapDmaChannel* ch = &s->ch[size_t(i)];
        if (ch->enable && ch->sync == request) {
            if (!ch->active) {
                omap_dma_activate_channel(s, ch);
            } else if (!ch->pending_request) {
                ch->pending_request = 1;
            } else {
                // A request while one is still pending is dropped.
                ch->status |= EVENT_DROP_INTR;
                drop_event = 1;
            }
        }
    }
    if (drop_event) {
        omap_dma_interrupts_update(s);
    }
}

void omap_dma_transfer_generic(SocDmaChannel* dma) {
    auto* ch = static_cast<OmapDmaChannel*>(dma->opaque);
    uint8_t value[4];
    // The setup stopped a channel that has no element size; it still gets its (empty) turn.
    const int elements = ch->data_type > 0 ? dma->bytes / ch->data_type : 0;
    for (int n = 0; n < elements; n++) {
        if (!ch->constant_fill) {
            system_memory_read(ch->active_set.src, std::span<uint8_t>(value, size_t(ch->data_type)));
        } else {
            memcpy(value, &ch->color, size_t(ch->data_type));
        }
        if (!ch->transparent_copy || memcmp(value, &ch->color, size_t(ch->data_type)) != 0) {
            system_memory_write(ch->active_set.dest, std::span<const uint8_t>(value, size_t(ch->data_type)));
        }
        ch->active_set.src += hwaddr(int64_t(ch->active_set.elem_delta[0]));
        ch->active_set.dest += hwaddr(int64_t(ch->active_set.elem_delta[1]));
        ch->active_set.element++;
        if (ch->active_set.element == ch->active_set.elements) {
            // End of Frame
            ch->active_set.element = 0;
            ch->active_set.src += hwaddr(int64_t(ch->active_set.frame_delta[0]));
            ch->active_set.dest += hwaddr(int64_t(ch->active_set.frame_delta[1]));
            ch->active_set.frame++;
            if (ch->sync == 0) {
                ch->cpc = uint16_t(ch->active_set.dest & 0xffff);
            }
        }
    }
}

void omap_dma_transfer_setup(SocDmaChannel* dma) {
    auto* s = static_cast<OmapDmaState*>(dma->dma->opaque);
    auto* ch = static_cast<OmapDmaChannel*>(dma->opaque);
    OmapMpuState* mpu = s->mpu;
    const auto port_ok = [mpu](int port, hwaddr addr) {
        if (!mpu || port < 0 || port >= omap_dma_port_last || !mpu->port[size_t(port)].addr_valid) {
            return true;
        }
        return mpu->port[size_t(port)].addr_valid(mpu, addr);
    };
    if ((!ch->constant_fill && !port_ok(ch->port[0], ch->active_set.src)) ||
        !port_ok(ch->port[1], ch->active_set.dest)) {
        log_guest_error("omap_dma_transfer_setup: Bus time-out in DMA%i operation\n", dma->num);
    }

    auto& a = ch->active_set;
    if (a.elements <= 0 || a.frames <= 0 || ch->data_type <= 0) {
        // A channel enabled with nothing to move, or with no element size, would run for ever or divide by
        // zero: it stops at once.
        log_guest_error("omap_dma_transfer_setup: DMA%i enabled with %i elements of %i bytes in %i frames\n", dma->num,
                        a.elements, ch->data_type, a.frames);
        dma->bytes = 0;
        omap_dma_disable_channel(s, ch);
        return;
    }
    // The number of elements up to each event that can end this transfer.
    const int elements[8] = {
        1,
        (a.frames - a.frame - 2) * a.elements + (a.elements - a.element + 1),
        (a.elements >> 1) + (a.element >= (a.elements >> 1) ? a.elements : 0) - a.element,
        a.elements - a.element,
        a.elements - a.element,
        a.pck_elements - a.pck_element,
        a.pck_elements - a.pck_element,
        (a.frames - a.frame - 1) * a.elements + (a.elements - a.element),
    };
    const bool present[8] = {
        ch->sync && !ch->fs && !ch->bs,
        (ch->interrupts & LAST_FRAME_INTR) && ((a.frame < a.frames - 1) || !a.element),
        bool(ch->interrupts & HALF_FRAME_INTR),
        (ch->interrupts & END_FRAME_INTR) && ch->sync && ch->fs,
        ch->sync && ch->fs && !ch->bs,
        ch->fs && ch->bs && (ch->interrupts & END_PKT_INTR) && !ch->src_sync,
        ch->sync && ch->fs && ch->bs,
        true,
    };
    int count = elements[7];
    for (int i = 0; i < 8; i++) {
        if (present[i] && elements[i] > 0) {
            count = std::min(count, elements[i]);
        }
    }
    // Nothing left of the block: a transfer of nothing that ends it, reloading an auto-init channel.
    count = std::max(count, 0);
    dma->bytes = count * ch->data_type;
    soc_dma_channel_check_bytes(dma);

    if (present[0] && elements[0] == count) {
        omap_dma_deactivate_channel(s, ch);
    }
    if (present[1] && elements[1] == count) {
        ch->status |= LAST_FRAME_INTR;
    }
    if (present[2] && elements[2] == count) {
        ch->status |= HALF_FRAME_INTR;
    }
    if (present[3] && elements[3] == count) {
        ch->status |= END_FRAME_INTR;
    }
    if (present[4] && elements[4] == count) {
        omap_dma_deactivate_channel(s, ch);
    }
    if (present[5] && elements[5] == count) {
        ch->status |= END_PKT_INTR;
    }
    if (present[6] && elements[6] == count) {
        omap_dma_deactivate_channel(s, ch);
    }
    if (elements[7] == count) {
        // End of Block
        if (ch->omap_3_1_compatible_disable) {
            omap_dma_disable_channel(s, ch);
            // Only a channel that the model has is chained to.
            if (ch->link_enabled && (ch->link_next_ch & 31) < s->chans) {
                omap_dma_enable_channel(s, &s->ch[size_t(ch->link_next_ch & 31)]);
            } else if (ch->link_enabled) {
                log_guest_error("omap_dma_transfer_setup: link to DMA%i, beyond the %i channels\n",
                                ch->link_next_ch & 31, s->chans);
            }
        } else {
            if (!ch->auto_init) {
                omap_dma_disable_channel(s, ch);
            } else if (ch->repeat || ch->end_prog) {
                omap_dma_channel_load(ch);
            } else {
                ch->waiting_end_prog = 1;
                omap_dma_deactivate_channel(s, ch);
            }
        }
        if (ch->interrupts & END_BLOCK_INTR) {
            ch->status |= END_BLOCK_INTR;
        }
    }
    if (ch->fs && ch->bs && a.pck_elements > 0) {
        a.pck_element = (a.pck_element + count) % a.pck_elements;
    }
    if (dma->update) {
        a.element += count;
        const int frames = a.element / a.elements;
        a.element %= a.elements;
        a.frame += frames;
        a.src += hwaddr(int64_t(count) * a.elem_delta[0] + int64_t(frames) * a.frame_delta[0]);
        a.dest += hwaddr(int64_t(count) * a.elem_delta[1] + int64_t(frames) * a.frame_delta[1]);
        if (frames && ch->sync == 0) {
            ch->cpc = uint16_t(a.dest & 0xffff);
        }
    }
    omap_dma_interrupts_update(s);
}

void omap_dma_reset_channels(OmapDmaState* s) {
    for (int i = 0; i < s->chans; i++) {
        OmapDmaChannel& ch = s->ch[size_t(i)];
        IRQ* irq = ch.irq;
        OmapDmaChannel* sibling = ch.sibling;
        SocDmaChannel* dma = ch.dma;
        ch = OmapDmaChannel{};
        ch.irq = irq;
        ch.sibling = sibling;
        ch.dma = dma;
        ch.interrupts = s->model < omap_dma_4 ? 0x0003 : 0;
    }
}

void omap_dma_request(OmapDmaState* s, int drq, int req) {
    if (req) {
        if (!(s->dma->drqbmp & (1ull << drq))) {
            s->dma->drqbmp |= 1ull << drq;
            omap_dma_process_request(s, drq);
        }
    } else {
        s->dma->drqbmp &= ~(1ull << drq);
    }
}

void omap_dma_clk_update(OmapDmaState* s, int, int on) {
    s->dma->freq = int64_t(omap_clk_rate(s->clk));
    for (int i = 0; i < s->chans; i++) {
        if (s->ch[size_t(i)].active) {
            soc_dma_request(s->ch[size_t(i)].dma, on);
        }
    }
}

void omap_dma_setcaps(OmapDmaState* s) {
    switch (s->model) {
    case omap_dma_3_0:
    case omap_dma_3_1: break;
    case omap_dma_3_2:
    case omap_dma_4:
        s->caps[0] = (1 << 19) | (1 << 18);
        s->caps[1] = (1 << 1);
        s->caps[2] = (1 << 8) | (1 << 7) | (1 << 6) | (1 << 5) | (1 << 4) | (1 << 3) | (1 << 2) | (1 << 1) | (1 << 0);
        s->caps[3] = (1 << 7) | (1 << 6) | (1 << 5) | (1 << 4) | (1 << 3) | (1 << 2) | (1 << 1) | (1 << 0);
        s->caps[4] = (1 << 7) | (1 << 6) | (1 << 5) | (1 << 4) | (1 << 3) | (1 << 2) | (1 << 1) | (1 << 0);
        break;
    }
}

// ---- OMAP1 register windows ----

int omap_dma_data_type(const char* name, int code) {
    if (code == 3) {
        log_guest_error("%s: bad data_type for DMA channel\n", name);
        return 4;
    }
    return 1 << code;
}

int omap_dma_ch_reg_read(OmapDmaState* s, OmapDmaChannel* ch, int reg, uint16_t* value) {
    switch (reg) {
    case 0x00:  // SYS_DMA_CSDP_CH0
        *value = uint16_t((ch->burst[1] << 14) | (ch->pack[1] << 13) | (ch->port[1] << 9) | (ch->burst[0] << 7) |
                          (ch->pack[0] << 6) | (ch->port[0] << 2) | (ch->data_type >> 1));
        break;
    case 0x02:  // SYS_DMA_CCR_CH0
        if (s->model <= omap_dma_3_1) {
            *value = 0 << 10;  // FIFO_FLUSH reads as 0
        } else {
            *value = uint16_t(ch->omap_3_1_compatible_disable << 10);
        }
        *value |= uint16_t((ch->mode[1] << 14) | (ch->mode[0] << 12) | (ch->end_prog << 11) | (ch->repeat << 9) |
                           (ch->auto_init << 8) | (ch->enable << 7) | (ch->priority << 6) | (ch->fs << 5) | ch->sync);
        break;
    case 0x04: *value = uint16_t(ch->interrupts); break;  // SYS_DMA_CICR_CH0
    case 0x06:                                            // SYS_DMA_CSR_CH0
        *value = uint16_t(ch->status);
        ch->status &= SYNC;
        if (!ch->omap_3_1_compatible_disable && ch->sibling) {
            *value |= uint16_t((ch->sibling->status & 0x3f) << 6);
            ch->sibling->status &= SYNC;
        }
        zova_irq_lower(ch->irq);
        break;
    case 0x08: *value = uint16_t(ch->addr[0] & 0x0000ffff); break;  // SYS_DMA_CSSA_L_CH0
    case 0x0a: *value = uint16_t(ch->addr[0] >> 16); break;         // SYS_DMA_CSSA_U_CH0
    case 0x0c: *value = uint16_t(ch->addr[1] & 0x0000ffff); break;  // SYS_DMA_CDSA_L_CH0
    case 0x0e: *value = uint16_t(ch->addr[1] >> 16); break;         // SYS_DMA_CDSA_U_CH0
    case 0x10: *value = uint16_t(ch->elements); break;              // SYS_DMA_CEN_CH0
    case 0x12: *value = ch->frames; break;                          // SYS_DMA_CFN_CH0
    case 0x14: *value = uint16_t(ch->frame_index[0]); break;        // SYS_DMA_CSFI_CH0
    case 0x16: *value = uint16_t(ch->element_index[0]); break;      // SYS_DMA_CSEI_CH0
    case 0x18:                                                      // SYS_DMA_CPC_CH0 or DMA_CSAC
        *value = ch->omap_3_1_compatible_disable ? uint16_t(ch->active_set.src & 0xffff) : ch->cpc;
        break;
    case 0x1a: *value = uint16_t(ch->active_set.dest & 0xffff); break;  // DMA_CDAC
    case 0x1c: *value = uint16_t(ch->element_index[1]); break;          // DMA_CDEI
    case 0x1e: *value = uint16_t(ch->frame_index[1]); break;            // DMA_CDFI
    case 0x20: *value = uint16_t(ch->color & 0xffff); break;            // DMA_COLOR_L
    case 0x22: *value = uint16_t(ch->color >> 16); break;               // DMA_COLOR_U
    case 0x24:                                                          // DMA_CCR2
        *value = uint16_t((ch->bs << 2) | (ch->transparent_copy << 1) | ch->constant_fill);
        break;
    case 0x28:  // DMA_CLNK_CTRL
        *value = uint16_t((ch->link_enabled << 15) | (ch->link_next_ch & 0xf));
        break;
    case 0x2a:  // DMA_LCH_CTRL
        *value = uint16_t((ch->interleave_disabled << 15) | ch->type);
        break;
    default: return 1;
    }
    return 0;
}

int omap_dma_ch_reg_write(OmapDmaState* s, OmapDmaChannel* ch, int reg, uint16_t value) {
    switch (reg) {
    case 0x00:  // SYS_DMA_CSDP_CH0
        ch->burst[1] = (value & 0xc000) >> 14;
        ch->pack[1] = (value & 0x2000) >> 13;
        ch->port[1] = (value & 0x1e00) >> 9;
        ch->burst[0] = (value & 0x0180) >> 7;
        ch->pack[0] = (value & 0x0040) >> 6;
        ch->port[0] = (value & 0x003c) >> 2;
        if (ch->port[0] >= omap_dma_port_last) {
            log_guest_error("omap_dma_ch_reg_write: invalid DMA port %i\n", ch->port[0]);
        }
        if (ch->port[1] >= omap_dma_port_last) {
            log_guest_error("omap_dma_ch_reg_write: invalid DMA port %i\n", ch->port[1]);
        }
        ch->data_type = omap_dma_data_type("omap_dma_ch_reg_write", value & 3);
        break;
    case 0x02:  // SYS_DMA_CCR_CH0
        ch->mode[1] = (value & 0xc000) >> 14;
        ch->mode[0] = (value & 0x3000) >> 12;
        ch->end_prog = (value & 0x0800) >> 11;
        if (s->model >= omap_dma_3_2) {
            ch->omap_3_1_compatible_disable = (value >> 10) & 0x1;
        }
        ch->repeat = (value & 0x0200) >> 9;
        ch->auto_init = (value & 0x0100) >> 8;
        ch->priority = (value & 0x0040) >> 6;
        ch->fs = (value & 0x0020) >> 5;
        ch->sync = value & 0x001f;
        if (value & 0x0080) {
            omap_dma_enable_channel(s, ch);
        } else {
            omap_dma_disable_channel(s, ch);
        }
        if (ch->end_prog) {
            omap_dma_channel_end_prog(s, ch);
        }
        break;
    case 0x04: ch->interrupts = value & 0x3f; break;                     // SYS_DMA_CICR_CH0
    case 0x06: read_only("omap_dma_ch_reg_write", hwaddr(reg)); break;   // SYS_DMA_CSR_CH0
    case 0x08: ch->addr[0] = (ch->addr[0] & 0xffff0000) | value; break;  // SYS_DMA_CSSA_L_CH0
    case 0x0a: ch->addr[0] = (ch->addr[0] & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0x0c: ch->addr[1] = (ch->addr[1] & 0xffff0000) | value; break;  // SYS_DMA_CDSA_L_CH0
    case 0x0e: ch->addr[1] = (ch->addr[1] & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0x10: ch->elements = value; break;                                        // SYS_DMA_CEN_CH0
    case 0x12: ch->frames = value; break;                                          // SYS_DMA_CFN_CH0
    case 0x14: ch->frame_index[0] = int16_t(value); break;                         // SYS_DMA_CSFI_CH0
    case 0x16: ch->element_index[0] = int16_t(value); break;                       // SYS_DMA_CSEI_CH0
    case 0x18: read_only("omap_dma_ch_reg_write", hwaddr(reg)); break;             // SYS_DMA_CPC_CH0 or DMA_CSAC
    case 0x1c: ch->element_index[1] = int16_t(value); break;                       // DMA_CDEI
    case 0x1e: ch->frame_index[1] = int16_t(value); break;                         // DMA_CDFI
    case 0x20: ch->color = (ch->color & 0xffff0000) | value; break;                // DMA_COLOR_L
    case 0x22: ch->color = (ch->color & 0xffff) | (uint32_t(value) << 16); break;  // DMA_COLOR_U
    case 0x24:                                                                     // DMA_CCR2
        ch->bs = (value >> 2) & 0x1;
        ch->transparent_copy = (value >> 1) & 0x1;
        ch->constant_fill = value & 0x1;
        break;
    case 0x28:                    // DMA_CLNK_CTRL
        if (value & (1 << 14)) {  // Stop_Lnk
            ch->link_enabled = 0;
            omap_dma_disable_channel(s, ch);
        } else {
            ch->link_enabled = (value >> 15) & 0x1;
        }
        ch->link_next_ch = value & 0x1f;
        break;
    case 0x2a:  // DMA_LCH_CTRL
        ch->interleave_disabled = (value >> 15) & 0x1;
        ch->type = value & 0xf;
        break;
    default: return 1;
    }
    return 0;
}

int omap_dma_3_2_lcd_write(OmapDmaLcdChannel* s, int offset, uint16_t value) {
    switch (offset) {
    case 0xbc0:  // DMA_LCD_CSDP
        s->brust_f2 = (value >> 14) & 0x3;
        s->pack_f2 = (value >> 13) & 0x1;
        s->data_type_f2 = (1 << ((value >> 11) & 0x3));
        s->brust_f1 = (value >> 7) & 0x3;
        s->pack_f1 = (value >> 6) & 0x1;
        s->data_type_f1 = (1 << ((value >> 0) & 0x3));
        break;
    case 0xbc2:                         // DMA_LCD_CCR
        s->mode = (value >> 14) & 0x3;  // buffer 2 mode
        s->ctrl = value;
        s->end_prog = (value >> 11) & 0x1;
        s->omap_3_1_compatible_disable = (value >> 10) & 0x1;
        s->repeat = (value >> 9) & 0x1;
        s->auto_init = (value >> 8) & 0x1;
        s->running = (value >> 7) & 0x1;
        s->priority = (value >> 6) & 0x1;
        s->bs = (value >> 4) & 0x1;
        break;
    case 0xbc4:  // DMA_LCD_CTRL
        s->dst = (value >> 8) & 0x1;
        s->src = ((value >> 6) & 0x3) << 1;
        s->condition = 0;
        // Assume no bus errors and thus no BUS_ERROR irq bits.
        s->interrupts = (value >> 1) & 1;
        s->dual = value & 1;
        break;
    case 0xbc8: s->src_f1_top = (s->src_f1_top & 0xffff0000) | value; break;                    // TOP_B1_L
    case 0xbca: s->src_f1_top = (s->src_f1_top & 0x0000ffff) | (uint32_t(value) << 16); break;  // TOP_B1_U
    case 0xbcc: s->src_f1_bottom = (s->src_f1_bottom & 0xffff0000) | value; break;              // BOT_B1_L
    case 0xbce: s->src_f1_bottom = (s->src_f1_bottom & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0xbd0: s->src_f2_top = (s->src_f2_top & 0xffff0000) | value; break;  // TOP_B2_L
    case 0xbd2: s->src_f2_top = (s->src_f2_top & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0xbd4: s->src_f2_bottom = (s->src_f2_bottom & 0xffff0000) | value; break;  // BOT_B2_L
    case 0xbd6: s->src_f2_bottom = (s->src_f2_bottom & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0xbd8: s->element_index_f1 = int16_t(value); break;                          // DMA_LCD_SRC_EI_B1
    case 0xbda: s->frame_index_f1 = (s->frame_index_f1 & 0xffff0000) | value; break;  // DMA_LCD_SRC_FI_B1_L
    case 0xbf4: s->frame_index_f1 = int32_t((s->frame_index_f1 & 0xffff) | (uint32_t(value) << 16)); break;
    case 0xbdc: s->element_index_f2 = int16_t(value); break;                          // DMA_LCD_SRC_EI_B2
    case 0xbde: s->frame_index_f2 = (s->frame_index_f2 & 0xffff0000) | value; break;  // DMA_LCD_SRC_FI_B2_L
    case 0xbf6: s->frame_index_f2 = int32_t((s->frame_index_f2 & 0xffff) | (uint32_t(value) << 16)); break;
    case 0xbe0: s->elements_f1 = value; break;     // DMA_LCD_SRC_EN_B1
    case 0xbe4: s->frames_f1 = value; break;       // DMA_LCD_SRC_FN_B1
    case 0xbe2: s->elements_f2 = value; break;     // DMA_LCD_SRC_EN_B2
    case 0xbe6: s->frames_f2 = value; break;       // DMA_LCD_SRC_FN_B2
    case 0xbea: s->lch_type = value & 0xf; break;  // DMA_LCD_LCH_CTRL
    default: return 1;
    }
    return 0;
}

int omap_dma_3_2_lcd_read(OmapDmaLcdChannel* s, int offset, uint16_t* ret) {
    switch (offset) {
    case 0xbc0:  // DMA_LCD_CSDP
        *ret = uint16_t((s->brust_f2 << 14) | (s->pack_f2 << 13) | ((s->data_type_f2 >> 1) << 11) | (s->brust_f1 << 7) |
                        (s->pack_f1 << 6) | ((s->data_type_f1 >> 1) << 0));
        break;
    case 0xbc2:  // DMA_LCD_CCR
        *ret =
            uint16_t((s->mode << 14) | (s->mode << 12) | (s->end_prog << 11) | (s->omap_3_1_compatible_disable << 10) |
                     (s->repeat << 9) | (s->auto_init << 8) | (s->running << 7) | (s->priority << 6) | (s->bs << 4));
        break;
    case 0xbc4:  // DMA_LCD_CTRL
        zova_irq_lower(s->irq);
        *ret = uint16_t((s->dst << 8) | ((s->src & 0x6) << 5) | (s->condition << 3) | (s->interrupts << 1) | s->dual);
        break;
    case 0xbc8: *ret = uint16_t(s->src_f1_top & 0xffff); break;
    case 0xbca: *ret = uint16_t(s->src_f1_top >> 16); break;
    case 0xbcc: *ret = uint16_t(s->src_f1_bottom & 0xffff); break;
    case 0xbce: *ret = uint16_t(s->src_f1_bottom >> 16); break;
    case 0xbd0: *ret = uint16_t(s->src_f2_top & 0xffff); break;
    case 0xbd2: *ret = uint16_t(s->src_f2_top >> 16); break;
    case 0xbd4: *ret = uint16_t(s->src_f2_bottom & 0xffff); break;
    case 0xbd6: *ret = uint16_t(s->src_f2_bottom >> 16); break;
    case 0xbd8: *ret = uint16_t(s->element_index_f1); break;
    case 0xbda: *ret = uint16_t(s->frame_index_f1 & 0xffff); break;
    case 0xbf4: *ret = uint16_t(uint32_t(s->frame_index_f1) >> 16); break;
    case 0xbdc: *ret = uint16_t(s->element_index_f2); break;
    case 0xbde: *ret = uint16_t(s->frame_index_f2 & 0xffff); break;
    case 0xbf6: *ret = uint16_t(uint32_t(s->frame_index_f2) >> 16); break;
    case 0xbe0: *ret = s->elements_f1; break;
    case 0xbe4: *ret = s->frames_f1; break;
    case 0xbe2: *ret = s->elements_f2; break;
    case 0xbe6: *ret = s->frames_f2; break;
    case 0xbea: *ret = uint16_t(s->lch_type); break;
    default: return 1;
    }
    return 0;
}

int omap_dma_3_1_lcd_write(OmapDmaLcdChannel* s, int offset, uint16_t value) {
    switch (offset) {
    case 0x300:  // SYS_DMA_LCD_CTRL
        s->src = (value & 0x40) ? imif_p : emiff_p;
        s->condition = 0;
        // Assume no bus errors and thus no BUS_ERROR irq bits.
        s->interrupts = (value >> 1) & 1;
        s->dual = value & 1;
        break;
    case 0x302: s->src_f1_top = (s->src_f1_top & 0xffff0000) | value; break;  // SYS_DMA_LCD_TOP_F1_L
    case 0x304: s->src_f1_top = (s->src_f1_top & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0x306: s->src_f1_bottom = (s->src_f1_bottom & 0xffff0000) | value; break;  // SYS_DMA_LCD_BOT_F1_L
    case 0x308: s->src_f1_bottom = (s->src_f1_bottom & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0x30a: s->src_f2_top = (s->src_f2_top & 0xffff0000) | value; break;  // SYS_DMA_LCD_TOP_F2_L
    case 0x30c: s->src_f2_top = (s->src_f2_top & 0x0000ffff) | (uint32_t(value) << 16); break;
    case 0x30e: s->src_f2_bottom = (s->src_f2_bottom & 0xffff0000) | value; break;  // SYS_DMA_LCD_BOT_F2_L
    case 0x310: s->src_f2_bottom = (s->src_f2_bottom & 0x0000ffff) | (uint32_t(value) << 16); break;
    default: return 1;
    }
    return 0;
}

int omap_dma_3_1_lcd_read(OmapDmaLcdChannel* s, int offset, uint16_t* ret) {
    switch (offset) {
    case 0x300:  // SYS_DMA_LCD_CTRL
        *ret = uint16_t((s->src == imif_p) << 6);
        *ret |= uint16_t(s->condition << 3);
        *ret |= uint16_t(s->interrupts << 1);
        *ret |= uint16_t(s->dual);
        s->condition = 0;
        zova_irq_lower(s->irq);
        break;
    case 0x302: *ret = uint16_t(s->src_f1_top & 0xffff); break;
    case 0x304: *ret = uint16_t(s->src_f1_top >> 16); break;
    case 0x306: *ret = uint16_t(s->src_f1_bottom & 0xffff); break;
    case 0x308: *ret = uint16_t(s->src_f1_bottom >> 16); break;
    case 0x30a: *ret = uint16_t(s->src_f2_top & 0xffff); break;
    case 0x30c: *ret = uint16_t(s->src_f2_top >> 16); break;
    case 0x30e: *ret = uint16_t(s->src_f2_bottom & 0xffff); break;
    case 0x310: *ret = uint16_t(s->src_f2_bottom >> 16); break;
    default: return 1;
    }
    return 0;
}

void omap_dma_reset(OmapDmaState* s);

int omap_dma_sys_write(OmapDmaState* s, int offset, uint16_t value) {
    switch (offset) {
    case 0x400:  // SYS_DMA_GCR
        s->gcr = value;
        break;
    case 0x404:  // DMA_GSCR
        if (value & 0x8) {
            s->omap_3_1_mapping_disabled = 1;
            s->chans = 16;
            s->intr_update = omap_dma_interrupts_3_2_update;
        } else {
            s->omap_3_1_mapping_disabled = 0;
            s->chans = 9;
            s->intr_update = omap_dma_interrupts_3_1_update;
        }
        break;
    case 0x408:  // DMA_GRST
        if (value & 0x1) {
            omap_dma_reset(s);
        }
        break;
    default: return 1;
    }
    return 0;
}

int omap_dma_sys_read(OmapDmaState* s, int offset, uint16_t* ret) {
    switch (offset) {
    case 0x400: *ret = uint16_t(s->gcr); break;                             // SYS_DMA_GCR
    case 0x404: *ret = uint16_t(s->omap_3_1_mapping_disabled << 3); break;  // DMA_GSCR
    case 0x408: *ret = 0; break;                                            // DMA_GRST
    case 0x442:
    case 0x444:
    case 0x446:
    case 0x448:
    case 0x44a:
    case 0x44c:  // DMA_HW_ID and friends
        *ret = 1;
        break;
    case 0x44e: *ret = uint16_t(s->caps[0] >> 16); break;     // DMA_CAPS_0_U
    case 0x450: *ret = uint16_t(s->caps[0] & 0xffff); break;  // DMA_CAPS_0_L
    case 0x452: *ret = uint16_t(s->caps[1] >> 16); break;     // DMA_CAPS_1_U
    case 0x454: *ret = uint16_t(s->caps[1] & 0xffff); break;  // DMA_CAPS_1_L
    case 0x456: *ret = uint16_t(s->caps[2]); break;           // DMA_CAPS_2
    case 0x458: *ret = uint16_t(s->caps[3]); break;           // DMA_CAPS_3
    case 0x45a: *ret = uint16_t(s->caps[4]); break;           // DMA_CAPS_4
    case 0x460:
    case 0x480:
    case 0x482:
    case 0x4c0:  // DMA_PCh2_SR, DMA_PCh0_SR, DMA_PCh1_SR, DMA_PChD_SR_0
        log_unimp("%s: Physical Channel Status Registers not implemented\n", "omap_dma_sys_read");
        *ret = 0xff;
        break;
    default: return 1;
    }
    return 0;
}

uint64_t omap_dma_read(OmapDmaState* s, hwaddr addr, unsigned size) {
    uint16_t ret = 0;
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    const int offset = int(addr);
    if (offset >= 0x000 && offset < 0x300) {
        const int reg = offset & 0x3f;
        const int ch = (offset >> 6) & 0x0f;
        if (ch < s->chans && !omap_dma_ch_reg_read(s, &s->ch[size_t(ch)], reg, &ret)) {
            return ret;
        }
    } else if (offset >= 0x300 && offset < 0x400) {
        if (s->model == omap_dma_3_2 && s->omap_3_1_mapping_disabled) {
            const int reg = offset & 0x3f;
            const int ch = (offset >> 6) & 0x0f;
            if (ch < s->chans && !omap_dma_ch_reg_read(s, &s->ch[size_t(ch)], reg, &ret)) {
                return ret;
            }
        } else if (!omap_dma_3_1_lcd_read(&s->lcd_ch, offset, &ret)) {
            return ret;
        }
    } else if (offset == 0x400) {
        if (!omap_dma_sys_read(s, offset, &ret)) {
            return ret;
        }
    } else if (offset > 0x400 && offset < 0x500) {
        if (s->model >= omap_dma_3_2 && !omap_dma_sys_read(s, offset, &ret)) {
            return ret;
        }
    } else if (offset >= 0xb00 && offset < 0xc00) {
        if (s->model == omap_dma_3_2 && s->omap_3_1_mapping_disabled &&
            !omap_dma_3_2_lcd_read(&s->lcd_ch, offset, &ret)) {
            return ret;
        }
    }
    bad_register("omap_dma_read", addr);
    return 0;
}

void omap_dma_write(OmapDmaState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint16_t value = uint16_t(value64);
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    const int offset = int(addr);
    if (offset >= 0x000 && offset < 0x300) {
        const int reg = offset & 0x3f;
        const int ch = (offset >> 6) & 0x0f;
        if (ch < s->chans && !omap_dma_ch_reg_write(s, &s->ch[size_t(ch)], reg, value)) {
            return;
        }
    } else if (offset >= 0x300 && offset < 0x400) {
        if (s->model == omap_dma_3_2 && s->omap_3_1_mapping_disabled) {
            const int reg = offset & 0x3f;
            const int ch = (offset >> 6) & 0x0f;
            if (ch < s->chans && !omap_dma_ch_reg_write(s, &s->ch[size_t(ch)], reg, value)) {
                return;
            }
        } else if (!omap_dma_3_1_lcd_write(&s->lcd_ch, offset, value)) {
            return;
        }
    } else if (offset == 0x400) {
        if (!omap_dma_sys_write(s, offset, value)) {
            return;
        }
    } else if (offset > 0x400 && offset < 0x500) {
        if (s->model >= omap_dma_3_2 && !omap_dma_sys_write(s, offset, value)) {
            return;
        }
    } else if (offset >= 0xb00 && offset < 0xc00) {
        if (s->model == omap_dma_3_2 && s->omap_3_1_mapping_disabled &&
            !omap_dma_3_2_lcd_write(&s->lcd_ch, offset, value)) {
            return;
        }
    }
    bad_register("omap_dma_write", addr);
}

constexpr MemoryRegionOps omap_dma_ops{
    .read = hook<omap_dma_read>,
    .write = hook<omap_dma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- OMAP2 ----

uint64_t omap_dma4_read(OmapDmaState* s, hwaddr addr, unsigned size) {
    if (size == 1) {
        return omap_badwidth_read16(s, addr);
    }
    switch (addr) {
    case 0x00: return 0x40;  // DMA4_REVISION
    case 0x14:
    case 0x10:
    case 0x0c:
    case 0x08: return s->irqstat[(addr - 0x08) >> 2];  // DMA4_IRQSTATUS_Ln
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24: return s->irqen[(addr - 0x18) >> 2];  // DMA4_IRQENABLE_Ln
    case 0x28: return 1;                             // DMA4_SYSSTATUS: reset done
    case 0x2c: return s->ocp;                        // DMA4_OCP_SYSCONFIG
    case 0x64: return s->caps[0];                    // DMA4_CAPS_0
    case 0x6c: return s->caps[2];                    // DMA4_CAPS_2
    case 0x70: return s->caps[3];                    // DMA4_CAPS_3
    case 0x74: return s->caps[4];                    // DMA4_CAPS_4
    case 0x78: return s->gcr;                        // DMA4_GCR
    case 0x80 ... 0xfff: {
        const hwaddr off = addr - 0x80;
        const int chnum = int(off / 0x60);
        if (chnum >= s->chans) {
            break;
        }
        OmapDmaChannel* ch = &s->ch[size_t(chnum)];
        switch (off % 0x60) {
        case 0x00:  // DMA4_CCR
            return uint64_t((ch->buf_disable << 25) | (ch->src_sync << 24) | (ch->prefetch << 23) |
                            ((ch->sync & 0x60) << 14) | (ch->bs << 18) | (ch->transparent_copy << 17) |
                            (ch->constant_fill << 16) | (ch->mode[1] << 14) | (ch->mode[0] << 12) | (0 << 10) |
                            (0 << 9) | (ch->suspend << 8) | (ch->enable << 7) | (ch->priority << 6) | (ch->fs << 5) |
                            (ch->sync & 0x1f));
        case 0x04: return uint64_t((ch->link_enabled << 15) | ch->link_next_ch);  // DMA4_CLNK_CTRL
        case 0x08: return uint64_t(ch->interrupts);                               // DMA4_CICR
        case 0x0c: return uint64_t(ch->cstatus);                                  // DMA4_CSR
        case 0x10:                                                                // DMA4_CSDP
            return uint64_t((ch->endian[0] << 21) | (ch->endian_lock[0] << 20) | (ch->endian[1] << 19) |
                            (ch->endian_lock[1] << 18) | (ch->write_mode << 16) | (ch->burst[1] << 14) |
                            (ch->pack[1] << 13) | (ch->translate[1] << 9) | (ch->burst[0] << 7) | (ch->pack[0] << 6) |
                            (ch->translate[0] << 2) | (ch->data_type >> 1));
        case 0x14: return ch->elements;                      // DMA4_CEN
        case 0x18: return ch->frames;                        // DMA4_CFN
        case 0x1c: return ch->addr[0];                       // DMA4_CSSA
        case 0x20: return ch->addr[1];                       // DMA4_CDSA
        case 0x24: return uint16_t(ch->element_index[0]);    // DMA4_CSEI
        case 0x28: return uint32_t(ch->frame_index[0]);      // DMA4_CSFI
        case 0x2c: return uint16_t(ch->element_index[1]);    // DMA4_CDEI
        case 0x30: return uint32_t(ch->frame_index[1]);      // DMA4_CDFI
        case 0x34: return ch->active_set.src & 0xffff;       // DMA4_CSAC
        case 0x38: return ch->active_set.dest & 0xffff;      // DMA4_CDAC
        case 0x3c: return uint64_t(ch->active_set.element);  // DMA4_CCEN
        case 0x40: return uint64_t(ch->active_set.frame);    // DMA4_CCFN
        case 0x44: return ch->color;                         // DMA4_COLOR
        default: break;
        }
        break;
    }
    default: break;
    }
    bad_register("omap_dma4_read", addr);
    return 0;
}

void omap_dma4_write(OmapDmaState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (size == 1) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x14:
    case 0x10:
    case 0x0c:
    case 0x08: {  // DMA4_IRQSTATUS_Ln
        const int irqn = int(addr - 0x08) >> 2;
        s->irqstat[irqn] &= ~value;
        if (!s->irqstat[irqn]) {
            zova_irq_lower(s->irq[irqn]);
        }
        return;
    }
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24: s->irqen[(addr - 0x18) >> 2] = value; return;
    case 0x2c:            // DMA4_OCP_SYSCONFIG
        if (value & 2) {  // SOFTRESET
            omap_dma_reset(s);
        }
        s->ocp = value & 0x3321;
        if (((s->ocp >> 12) & 3) == 3) {
            log_guest_error("omap_dma4_write: invalid DMA power mode\n");
        }
        return;
    case 0x78:  // DMA4_GCR
        s->gcr = value & 0x00ff00ff;
        if ((value & 0xff) == 0x00) {  // MAX_CHANNEL_FIFO_DEPTH
            log_guest_error("omap_dma4_write: wrong FIFO depth in GCR\n");
        }
        return;
    case 0x80 ... 0xfff: {
        const hwaddr off = addr - 0x80;
        const int chnum = int(off / 0x60);
        if (chnum >= s->chans) {
            break;
        }
        OmapDmaChannel* ch = &s->ch[size_t(chnum)];
        switch (off % 0x60) {
        case 0x00:  // DMA4_CCR
            ch->buf_disable = (value >> 25) & 1;
            ch->src_sync = (value >> 24) & 1;
            if (ch->buf_disable && !ch->src_sync) {
                log_guest_error("omap_dma4_write: Buffering disable is not allowed in destination synchronised mode\n");
            }
            ch->prefetch = (value >> 23) & 1;
            ch->bs = (value >> 18) & 1;
            ch->transparent_copy = (value >> 17) & 1;
            ch->constant_fill = (value >> 16) & 1;
            ch->mode[1] = (value >> 14) & 3;
            ch->mode[0] = (value >> 12) & 3;
            ch->suspend = (value & 0x0100) >> 8;
            ch->priority = (value & 0x0040) >> 6;
            ch->fs = (value & 0x0020) >> 5;
            if (ch->fs && ch->bs && ch->mode[0] && ch->mode[1]) {
                log_guest_error(
                    "omap_dma4_write: For a packet transfer at least one port must be constant-addressed\n");
            }
            ch->sync = int((value & 0x001f) | ((value >> 14) & 0x0060));
            if (value & 0x0080) {
                omap_dma_enable_channel(s, ch);
            } else {
                omap_dma_disable_channel(s, ch);
            }
            return;
        case 0x04:  // DMA4_CLNK_CTRL
            ch->link_enabled = (value >> 15) & 0x1;
            ch->link_next_ch = value & 0x1f;
            return;
        case 0x08: ch->interrupts = value & 0x09be; return;  // DMA4_CICR
        case 0x0c: ch->cstatus &= ~int(value); return;       // DMA4_CSR
        case 0x10:                                           // DMA4_CSDP
            ch->endian[0] = (value >> 21) & 1;
            ch->endian_lock[0] = (value >> 20) & 1;
            ch->endian[1] = (value >> 19) & 1;
            ch->endian_lock[1] = (value >> 18) & 1;
            if (ch->endian[0] != ch->endian[1]) {
                log_guest_error("omap_dma4_write: DMA endianness conversion enable attempt\n");
            }
            ch->write_mode = (value >> 16) & 3;
            ch->burst[1] = (value & 0xc000) >> 14;
            ch->pack[1] = (value & 0x2000) >> 13;
            ch->translate[1] = (value & 0x1e00) >> 9;
            ch->burst[0] = (value & 0x0180) >> 7;
            ch->pack[0] = (value & 0x0040) >> 6;
            ch->translate[0] = (value & 0x003c) >> 2;
            if (ch->translate[0] | ch->translate[1]) {
                log_guest_error("omap_dma4_write: bad MReqAddressTranslate sideband signal\n");
            }
            ch->data_type = omap_dma_data_type("omap_dma4_write", value & 3);
            return;
        case 0x14:  // DMA4_CEN
            ch->set_update = 1;
            ch->elements = value & 0xffffff;
            return;
        case 0x18:
            ch->frames = uint16_t(value & 0xffff);
            ch->set_update = 1;
            return;  // DMA4_CFN
        case 0x1c:
            ch->addr[0] = value;
            ch->set_update = 1;
            return;  // DMA4_CSSA
        case 0x20:
            ch->addr[1] = value;
            ch->set_update = 1;
            return;  // DMA4_CDSA
        case 0x24:
            ch->element_index[0] = int16_t(value);
            ch->set_update = 1;
            return;  // DMA4_CSEI
        case 0x28:
            ch->frame_index[0] = int32_t(value);
            ch->set_update = 1;
            return;  // DMA4_CSFI
        case 0x2c:
            ch->element_index[1] = int16_t(value);
            ch->set_update = 1;
            return;  // DMA4_CDEI
        case 0x30:
            ch->frame_index[1] = int32_t(value);
            ch->set_update = 1;
            return;                            // DMA4_CDFI
        case 0x44: ch->color = value; return;  // DMA4_COLOR
        case 0x34:
        case 0x38:
        case 0x3c:
        case 0x40: read_only("omap_dma4_write", addr); return;
        default: break;
        }
        break;
    }
    case 0x00:
    case 0x28:
    case 0x64:
    case 0x6c:
    case 0x70:
    case 0x74: read_only("omap_dma4_write", addr); return;
    default: break;
    }
    bad_register("omap_dma4_write", addr);
}

constexpr MemoryRegionOps omap_dma4_ops{
    .read = hook<omap_dma4_read>,
    .write = hook<omap_dma4_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_dma_reset(OmapDmaState* s) {
    // No channel goes on transferring after a reset.
    for (int i = 0; i < s->dma->chnum; i++) {
        soc_dma_request(&s->dma->ch[size_t(i)], 0);
    }
    soc_dma_clear(s->dma.get());
    s->gcr = s->model < omap_dma_4 ? 0x0004 : 0x00010010;
    s->ocp = 0x00000000;
    memset(&s->irqstat, 0, sizeof(s->irqstat));
    memset(&s->irqen, 0, sizeof(s->irqen));
    s->lcd_ch.src = emiff_p;
    s->lcd_ch.condition = 0;
    s->lcd_ch.interrupts = 0;
    s->lcd_ch.dual = 0;
    if (s->model < omap_dma_4) {
        s->omap_3_1_mapping_disabled = 0;
        s->chans = 9;
        s->intr_update = omap_dma_interrupts_3_1_update;
    }
    omap_dma_reset_channels(s);
}

OmapDmaState* omap_dma_common(int chans, OmapMpuState* mpu, OmapClk* clk, OmapDmaModel model, int drqs) {
    auto* s = new OmapDmaState;
    s->model = model;
    s->mpu = mpu;
    s->clk = clk;
    s->chans = chans;
    s->dma = soc_dma_new(chans);
    s->dma->freq = int64_t(omap_clk_rate(clk));
    s->dma->transfer_fn = omap_dma_transfer_generic;
    s->dma->setup_fn = omap_dma_transfer_setup;
    s->dma->opaque = s;
    for (int i = 0; i < drqs; i++) {
        s->drq.push_back(zova_allocate_irq({omap_dma_request, s}, i));
    }
    if (mpu) {
        mpu->drq = s->drq.data();
    }
    for (int i = 0; i < chans; i++) {
        s->ch[size_t(i)].dma = &s->dma->ch[size_t(i)];
        s->dma->ch[size_t(i)].opaque = &s->ch[size_t(i)];
    }
    return s;
}

}  // namespace

OmapDmaPtr omap_dma_init(hwaddr base, IRQ** irqs, MemoryRegion* sysmem, IRQ* lcd_irq, OmapMpuState* mpu, OmapClk* clk,
                         OmapDmaModel model) {
    const int num_irqs = model <= omap_dma_3_1 ? 6 : 16;
    OmapDmaState* s = omap_dma_common(model <= omap_dma_3_1 ? 9 : 16, mpu, clk, model, 32);
    s->lcd_ch.irq = lcd_irq;
    for (int i = 0; i < num_irqs; i++) {
        s->ch[size_t(i)].irq = irqs[i];
    }
    for (int i = 0; i < 3; i++) {
        s->ch[size_t(i)].sibling = &s->ch[size_t(i + 6)];
        s->ch[size_t(i + 6)].sibling = &s->ch[size_t(i)];
    }
    omap_dma_setcaps(s);
    omap_dma_reset(s);
    s->clk_change = zova_allocate_irq({omap_dma_clk_update, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_dma_ops, s, "omap.dma",
                                model <= omap_dma_3_1 ? 0x800 : 0xc00);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    return OmapDmaPtr(s->dma.get());
}

OmapDmaPtr omap_dma4_init(hwaddr base, IRQ** irqs, MemoryRegion* sysmem, OmapMpuState* mpu, int, int chans, OmapClk*,
                          OmapClk* fclk) {
    OmapDmaState* s = omap_dma_common(chans, mpu, fclk, omap_dma_4, 64);
    for (int i = 0; i < 4; i++) {
        s->irq[i] = irqs[i];
    }
    s->intr_update = omap_dma_interrupts_4_update;
    omap_dma_setcaps(s);
    omap_dma_reset(s);
    s->clk_change = zova_allocate_irq({omap_dma_clk_update, s}, 0);
    omap_clk_add_listener(fclk, s->clk_change);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_dma4_ops, s, "omap.dma4", 0x1000);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    return OmapDmaPtr(s->dma.get());
}

void omap_dma_free(SocDma* dma) {
    OmapDmaState* s = state_of(dma);
    for (int i = 0; i < s->chans; i++) {
        timer_cancel(&dma->ch[size_t(i)].timer);
    }
    omap_clk_remove_listener(s->clk, s->clk_change);
    zova_free_irq(s->clk_change);
    if (s->mpu && s->mpu->drq == s->drq.data()) {
        s->mpu->drq = nullptr;
    }
    zova_free_irqs(&s->drq);
    omap_block_retire(s, {&s->iomem});
}

OmapDmaLcdChannel* omap_dma_lcd_channel(SocDma* dma) { return &state_of(dma)->lcd_ch; }
MemoryRegion* omap_dma_region(SocDma* dma) { return &state_of(dma)->iomem; }

void omap_dma_reset_state(SocDma* dma) { omap_dma_reset(state_of(dma)); }

IRQ* omap_dma_request_line(SocDma* dma, int n) {
    OmapDmaState* s = state_of(dma);
    return n >= 0 && size_t(n) < s->drq.size() ? s->drq[size_t(n)] : nullptr;
}

}  // namespace zova
