// The OMAP system DMA: logical channels with source and destination ports, four addressing modes, element,
// frame, packet and block synchronisation on hardware request lines, chaining, auto-initialisation, constant
// fill and transparent copy. The SoC DMA engine times the transfers; this file says how many elements move
// before the next event (or at most a slice of them in one turn) and moves them element by element where the engine
// has no fast path. The registers that program the channels are in omap_dma_regs.cpp.

#include "hw/dma/omap_dma.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/dma/omap_dma_internal.h"
#include "hw/dma/soc_dma.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

/// The elements one turn of a channel's timer moves at most: a block of 65535 frames of 65535 elements would otherwise
/// move within one turn. Through guest memory, where each element may land in a device that changes the memory map (a
/// flash switching its mode), a turn moves fewer. The channel stays enabled in between, and its events fall where they
/// did.
constexpr int64_t OMAP_DMA_ELEMENTS_PER_TURN = 1 << 24;
constexpr int OMAP_DMA_ELEMENTS_PER_TURN_THROUGH_MEMORY = 256;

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

}  // namespace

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

namespace {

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

void omap_dma_transfer_generic(OmapDmaState* s, SocDmaChannel* dma) {
    OmapDmaChannel* ch = &s->ch[size_t(dma->num)];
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

void omap_dma_transfer_setup(OmapDmaState* s, SocDmaChannel* dma) {
    OmapDmaChannel* ch = &s->ch[size_t(dma->num)];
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
    const int64_t elements[8] = {
        1,
        int64_t(a.frames - a.frame - 2) * a.elements + (a.elements - a.element + 1),
        (a.elements >> 1) + (a.element >= (a.elements >> 1) ? a.elements : 0) - a.element,
        a.elements - a.element,
        a.elements - a.element,
        a.pck_elements - a.pck_element,
        a.pck_elements - a.pck_element,
        int64_t(a.frames - a.frame - 1) * a.elements + (a.elements - a.element),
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
    int64_t until_event = elements[7];
    for (int i = 0; i < 8; i++) {
        if (present[i] && elements[i] > 0) {
            until_event = std::min(until_event, elements[i]);
        }
    }
    // Nothing left of the block: a transfer of nothing that ends it, reloading an auto-init channel. A long stretch
    // before the next event moves in slices, one each turn of the channel's timer; the event comes with the last.
    int count = int(std::clamp<int64_t>(until_event, 0, OMAP_DMA_ELEMENTS_PER_TURN));
    dma->bytes = count * ch->data_type;
    soc_dma_channel_check_bytes(dma);
    if (!dma->transfer_fn || dma->transfer_fn == dma->dma->transfer_fn) {
        count = std::min(count, OMAP_DMA_ELEMENTS_PER_TURN_THROUGH_MEMORY);
        dma->bytes = count * ch->data_type;
    }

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

}  // namespace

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

namespace {

OmapDmaState* omap_dma_common(int chans, OmapMpuState* mpu, OmapClk* clk, OmapDmaModel model, int drqs) {
    auto* s = new OmapDmaState;
    s->model = model;
    s->mpu = mpu;
    s->clk = clk;
    s->chans = chans;
    s->dma = soc_dma_new(chans);
    s->dma->freq = int64_t(omap_clk_rate(clk));
    s->dma->transfer_fn = {omap_dma_transfer_generic, s};
    s->dma->setup_fn = {omap_dma_transfer_setup, s};
    for (int i = 0; i < drqs; i++) {
        s->drq.push_back(zova_allocate_irq({omap_dma_request, s}, i));
    }
    if (mpu) {
        mpu->drq = s->drq.data();
    }
    for (int i = 0; i < chans; i++) {
        s->ch[size_t(i)].dma = &s->dma->ch[size_t(i)];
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
    return OmapDmaPtr(s);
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
    return OmapDmaPtr(s);
}

void omap_dma_free(OmapDmaState* s) {
    for (int i = 0; i < s->chans; i++) {
        timer_cancel(&s->dma->ch[size_t(i)].timer);
    }
    omap_clk_remove_listener(s->clk, s->clk_change);
    zova_free_irq(s->clk_change);
    if (s->mpu && s->mpu->drq == s->drq.data()) {
        s->mpu->drq = nullptr;
    }
    zova_free_irqs(&s->drq);
    omap_block_retire(s, {&s->iomem});
}

SocDma* omap_dma_engine(OmapDmaState* s) { return s->dma.get(); }
OmapDmaLcdChannel* omap_dma_lcd_channel(OmapDmaState* s) { return &s->lcd_ch; }
MemoryRegion* omap_dma_region(OmapDmaState* s) { return &s->iomem; }

void omap_dma_reset_state(OmapDmaState* s) { omap_dma_reset(s); }

IRQ* omap_dma_request_line(OmapDmaState* s, int n) {
    return n >= 0 && size_t(n) < s->drq.size() ? s->drq[size_t(n)] : nullptr;
}

}  // namespace zova
