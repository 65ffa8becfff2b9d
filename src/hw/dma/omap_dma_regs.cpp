// The OMAP system DMA's register files: the OMAP1 controller's 16-bit registers in their four windows (the
// channels', the LCD channel's of the 3.1 and 3.2 mappings and the global ones) and the OMAP2 controller's 32-bit
// registers, which program the channels that the engine in omap_dma.cpp runs.

#include <algorithm>
#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/dma/omap_dma.h"
#include "hw/dma/omap_dma_internal.h"
#include "hw/dma/soc_dma.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// ---- OMAP1 register windows ----

int omap_dma_data_type(const char* name, int code) {
    // Codes 0, 1 and 2 give 1, 2 and 4 bytes. Code 3 would give 8, which the four-byte buffer in
    // omap_dma_transfer_generic can't hold, so it is logged and taken as 4.
    if (code == 3) {
        log_guest_error("%s: bad data_type for DMA channel\n", name);
        return 4;
    }
    // The register reads turn the size back into its code with a shift right by one: 1, 2 and 4
    // become 0, 1 and 2. A guest that wrote code 3 therefore reads back 2.
    return 1 << code;
}

// ---- OMAP1 registers ----

// 16-bit registers side by side, in four windows: a channel's every 0x40 bytes, the LCD channel's of the 3.1
// mapping at 0x300, the global ones at 0x400 and the LCD channel's of the 3.2 mapping at 0xbc0.

constexpr uint32_t RO = ~uint32_t{0};
// The half-word written to either half of a 32-bit register. The handlers for the upper half shift
// it up by 16 themselves.
constexpr BitField HALF_LOW{0, 16};
// Both controllers share this field, as they do the pack and burst fields and several of the CCR
// fields below. A change to one of these positions moves the OMAP2 registers too.
constexpr BitField CSDP_DATA_TYPE{0, 2};
constexpr BitField CSDP_SRC_PORT{2, 4};
constexpr BitField CSDP_SRC_PACK{6};
constexpr BitField CSDP_SRC_BURST{7, 2};
constexpr BitField CSDP_DST_PORT{9, 4};
constexpr BitField CSDP_DST_PACK{13};
constexpr BitField CSDP_DST_BURST{14, 2};
// Number of the hardware request line that starts the channel's transfers. Zero means no line:
// such a channel starts as soon as it is enabled.
constexpr BitField CCR_SYNC{0, 5};
// Together with BS in CCR2 this picks how much one request moves: neither bit gives an element, FS
// a frame, BS a block and both a packet.
constexpr BitField CCR_FS{5};
constexpr BitField CCR_PRIO{6};
constexpr BitField CCR_EN{7};
constexpr BitField CCR_AUTO_INIT{8};
constexpr BitField CCR_REPEAT{9};
constexpr BitField CCR_OMAP_3_1_COMPATIBLE_DISABLE{10};  // FIFO_FLUSH on 3.0 and 3.1, which reads 0
constexpr BitField CCR_END_PROG{11};
constexpr BitField CCR_SRC_AMODE{12, 2};
constexpr BitField CCR_DST_AMODE{14, 2};
// Bits 0 to 5, which take in the event-drop, half-frame, end-of-frame, last-frame and end-of-block
// interrupts. END_PKT_INTR is bit 7, so a packet interrupt can't be enabled through this register.
constexpr uint32_t CICR_KEPT = 0x3f;
constexpr BitField CSR_SIBLING{6, 6};  // the paired channel's status, in the 3.1 mapping
constexpr BitField CCR2_CONSTANT_FILL{0};
constexpr BitField CCR2_TRANSPARENT_COPY{1};
constexpr BitField CCR2_BS{2};
constexpr BitField CLNK_NEXT_CH{0, 5};  // reads back 4 bits
constexpr BitField CLNK_STOP_LNK{14};
constexpr BitField CLNK_ENABLE_LNK{15};
constexpr BitField LCH_TYPE{0, 4};
constexpr BitField LCH_INTERLEAVE_DISABLED{15};
constexpr BitField GSCR_OMAP_3_1_MAPPING_DISABLE{3};
constexpr BitField GRST_RESET{0};

// Channels lie 0x40 bytes apart, so offset 0x84 is register 0x04 of channel 2. The index is not
// held against s->chans here: omap_dma_window has to turn away the channels that the current
// mapping lacks before a handler runs.
OmapDmaChannel* omap_dma_ch_at(OmapDmaState* s, hwaddr offset) { return &s->ch[size_t((offset >> 6) & 0x0f)]; }

// Builds the value from the decoded fields instead of keeping the raw word, so it shows what the
// engine works with. The size code sits at bit 0 and needs no field shift.
uint32_t omap_dma_csdp_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    return uint16_t(CSDP_DST_BURST.make(uint32_t(ch->burst[1])) | CSDP_DST_PACK.make(uint32_t(ch->pack[1])) |
                    CSDP_DST_PORT.make(uint32_t(ch->port[1])) | CSDP_SRC_BURST.make(uint32_t(ch->burst[0])) |
                    CSDP_SRC_PACK.make(uint32_t(ch->pack[0])) | CSDP_SRC_PORT.make(uint32_t(ch->port[0])) |
                    uint32_t(ch->data_type >> 1));
}

// Takes effect piecemeal on a running channel: the ports and the element size are read again at
// each transfer set-up, while the address steps worked out from the size stay until the next
// omap_dma_channel_load.
void omap_dma_csdp_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    ch->burst[1] = int(CSDP_DST_BURST.get(value));
    ch->pack[1] = int(CSDP_DST_PACK.get(value));
    ch->port[1] = int(CSDP_DST_PORT.get(value));
    ch->burst[0] = int(CSDP_SRC_BURST.get(value));
    ch->pack[0] = int(CSDP_SRC_PACK.get(value));
    ch->port[0] = int(CSDP_SRC_PORT.get(value));
    // A port number out of range is only logged and is still stored, so it reads back.
    // omap_dma_transfer_setup accepts such a port without an address check, which keeps it from
    // indexing past the processor's port table.
    if (ch->port[0] >= omap_dma_port_last) {
        log_guest_error("omap_dma_ch_reg_write: invalid DMA port %i\n", ch->port[0]);
    }
    if (ch->port[1] >= omap_dma_port_last) {
        log_guest_error("omap_dma_ch_reg_write: invalid DMA port %i\n", ch->port[1]);
    }
    ch->data_type = omap_dma_data_type("omap_dma_ch_reg_write", int(CSDP_DATA_TYPE.get(value)));
}

uint32_t omap_dma_ccr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    // The 3.0 and 3.1 models never store this bit in omap_dma_ccr_written, and here it is forced
    // to zero for them as well.
    const uint32_t compat = s->model <= omap_dma_3_1 ? 0 : uint32_t(ch->omap_3_1_compatible_disable);
    return uint16_t(CCR_OMAP_3_1_COMPATIBLE_DISABLE.make(compat) | CCR_DST_AMODE.make(uint32_t(ch->mode[1])) |
                    CCR_SRC_AMODE.make(uint32_t(ch->mode[0])) | CCR_END_PROG.make(uint32_t(ch->end_prog)) |
                    CCR_REPEAT.make(uint32_t(ch->repeat)) | CCR_AUTO_INIT.make(uint32_t(ch->auto_init)) |
                    CCR_EN.make(uint32_t(ch->enable)) | CCR_PRIO.make(uint32_t(ch->priority)) |
                    CCR_FS.make(uint32_t(ch->fs)) | uint32_t(ch->sync));
}

// Control register of an OMAP1 channel. The fields are stored first and the enable bit is acted on
// after them, because omap_dma_enable_channel loads the active set from the addressing modes and
// looks at the request line to decide whether to start at once.
void omap_dma_ccr_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    ch->mode[1] = int(CCR_DST_AMODE.get(value));
    ch->mode[0] = int(CCR_SRC_AMODE.get(value));
    ch->end_prog = int(CCR_END_PROG.get(value));
    // Only the 3.2 model lets the guest leave 3.1 compatibility. The bit changes which indexes the
    // destination uses, how a block ends (linking instead of auto-initialisation) and what the
    // status and CPC registers show.
    if (s->model >= omap_dma_3_2) {
        ch->omap_3_1_compatible_disable = int(CCR_OMAP_3_1_COMPATIBLE_DISABLE.get(value));
    }
    ch->repeat = int(CCR_REPEAT.get(value));
    ch->auto_init = int(CCR_AUTO_INIT.get(value));
    ch->priority = int(CCR_PRIO.get(value));
    ch->fs = int(CCR_FS.get(value));
    ch->sync = int(CCR_SYNC.get(value));
    // Enabling a channel that is already enabled does nothing, so rewriting this register during a
    // transfer doesn't restart it. New addressing modes then wait for the next load, while the
    // request line and FS count from the next event.
    if (CCR_EN.get(value)) {
        omap_dma_enable_channel(s, ch);
    } else {
        omap_dma_disable_channel(s, ch);
    }
    // Comes after the enable step, which clears waiting_end_prog on a fresh start. What is left is
    // an auto-init channel that finished its block and waits for the guest to finish programming:
    // it goes on if it has no request line or a request is pending.
    if (ch->end_prog) {
        omap_dma_channel_end_prog(s, ch);
    }
}

uint32_t omap_dma_cicr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint16_t(omap_dma_ch_at(s, offset)->interrupts);
}

// Bits outside the mask are dropped and read back as zero. The transfer set-up tests these bits
// when it looks for the next event, so enabling the half-frame interrupt, for one, also splits
// transfers at the middle of a frame.
void omap_dma_cicr_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma_ch_at(s, offset)->interrupts = int(value & CICR_KEPT);
}

// Reading the status clears it but for the synchronisation bit; in the 3.1 mapping it shows and clears the
// paired channel's too.
uint32_t omap_dma_csr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    uint16_t value = uint16_t(ch->status);
    // SYNC tells that a request is being served and isn't an event to acknowledge. It stays until
    // omap_dma_deactivate_channel takes the channel out of service.
    ch->status &= SYNC;
    // In this mapping channels 0 to 2 share their interrupt lines with channels 6 to 8, so one
    // read has to report and acknowledge both. With 0x20 in channel 0 and 0x08 in channel 6, a
    // read of channel 0 gives 0x20 | 0x08 << 6 = 0x220.
    if (!ch->omap_3_1_compatible_disable && ch->sibling) {
        value |= uint16_t(CSR_SIBLING.make(uint32_t(ch->sibling->status & 0x3f)));
        ch->sibling->status &= SYNC;
    }
    // Lowered only after the status bits are gone. The line rises again when a later call of
    // intr_update finds a status bit set.
    zova_irq_lower(ch->irq);
    return value;
}

// A 32-bit address or colour as two halves, the low one first.
template <int Which, unsigned Half>
uint32_t omap_dma_address_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    // Which is 0 for the source and 1 for the destination. This is the programmed start address;
    // the moving one is in active_set and is read through the CPC and CDAC registers.
    return uint16_t(omap_dma_ch_at(s, offset)->addr[Which] >> (16 * Half));
}

// Replaces one half and keeps the other, so the guest may write them in either order. A running
// channel goes on with its active set and takes the new address at its next load.
template <int Which, unsigned Half>
void omap_dma_address_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    hwaddr& addr = omap_dma_ch_at(s, offset)->addr[Which];
    // With 0x10203040 stored, writing 0x5566 gives 0x10205566 through the low half and 0x55663040
    // through the upper one. The masks also keep the address within 32 bits.
    addr = Half ? (addr & 0x0000ffff) | (hwaddr(HALF_LOW.get(value)) << 16) : (addr & 0xffff0000) | HALF_LOW.get(value);
}

// The colour serves two features: constant fill writes it in place of source data, and transparent
// copy leaves out elements equal to it.
template <unsigned Half>
uint32_t omap_dma_color_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint16_t(omap_dma_ch_at(s, offset)->color >> (16 * Half));
}

// Unlike the addresses, the colour has no copy in the active set. omap_dma_transfer_generic reads
// it for each element, so between the writes of the two halves a running channel can see a mix of
// old and new.
template <unsigned Half>
void omap_dma_color_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    uint32_t& color = omap_dma_ch_at(s, offset)->color;
    color =
        Half ? (color & 0xffff) | (uint32_t(HALF_LOW.get(value)) << 16) : (color & 0xffff0000) | HALF_LOW.get(value);
}

// The programmed count, not the number of elements left.
uint32_t omap_dma_cen_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint16_t(omap_dma_ch_at(s, offset)->elements);
}

// Elements in a frame, at most 65535 on this controller. Zero is accepted here;
// omap_dma_channel_load logs it, and the transfer set-up then disables the channel at once.
void omap_dma_cen_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma_ch_at(s, offset)->elements = uint16_t(value);
}

uint32_t omap_dma_cfn_read(OmapDmaState* s, hwaddr offset, uint32_t) { return omap_dma_ch_at(s, offset)->frames; }

// Frames in a block, with zero treated like a zero element count: the channel stops at its first
// transfer set-up without moving anything.
void omap_dma_cfn_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma_ch_at(s, offset)->frames = uint16_t(value);
}

// The indexes are signed 16-bit values.
template <int Which>
uint32_t omap_dma_frame_index_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    // The cut to 16 bits undoes the sign extension of the 32-bit field: a stored -2 reads as
    // 0xfffe.
    return uint16_t(omap_dma_ch_at(s, offset)->frame_index[Which]);
}

// Sign-extends the 16-bit value, so 0xfffe steps back by 2 bytes. In 3.1 compatibility the
// source's index serves both ports. Outside double-index addressing the field still matters, since
// omap_dma_channel_load takes the packet size from it.
template <int Which>
void omap_dma_frame_index_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma_ch_at(s, offset)->frame_index[Which] = int16_t(value);
}

template <int Which>
uint32_t omap_dma_element_index_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint16_t(omap_dma_ch_at(s, offset)->element_index[Which]);
}

// The index counts from the last byte of an element, and the step is size + index - 1. With 4-byte
// elements an index of 1 gives a step of 4, adjacent elements, an index of 5 gives 8, and an index
// of -3 gives 0.
template <int Which>
void omap_dma_element_index_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma_ch_at(s, offset)->element_index[Which] = int16_t(value);
}

// SYS_DMA_CPC in the 3.1 mapping, DMA_CSAC outside it.
uint32_t omap_dma_cpc_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    // The two values move differently. active_set.src is the live source address, while cpc is a
    // snapshot of the low half of the destination, taken when a frame ends on a channel without a
    // request line and when the engine goes to deactivate the channel.
    return ch->omap_3_1_compatible_disable ? uint16_t(ch->active_set.src & 0xffff) : ch->cpc;
}

// Low half of the live destination address, which moves on with the transfer and starts again from
// the programmed one at each load.
uint32_t omap_dma_cdac_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint16_t(omap_dma_ch_at(s, offset)->active_set.dest & 0xffff);
}

uint32_t omap_dma_ccr2_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    return uint16_t(CCR2_BS.make(uint32_t(ch->bs)) | CCR2_TRANSPARENT_COPY.make(uint32_t(ch->transparent_copy)) |
                    CCR2_CONSTANT_FILL.make(uint32_t(ch->constant_fill)));
}

// The engine looks at constant fill and transparent copy when it loads a channel, to decide
// whether its fast paths may be used. They belong before the enable bit in CCR; set on a running
// channel, they change that choice only at the next load.
void omap_dma_ccr2_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    ch->bs = int(CCR2_BS.get(value));
    ch->transparent_copy = int(CCR2_TRANSPARENT_COPY.get(value));
    ch->constant_fill = int(CCR2_CONSTANT_FILL.get(value));
}

// The stop bit is an action and reads as zero.
uint32_t omap_dma_clnk_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    return uint16_t(CLNK_ENABLE_LNK.make(uint32_t(ch->link_enabled)) | uint32_t(ch->link_next_ch & 0xf));
}

// Sets which channel is started when this one ends its block. The link is followed only when the
// channel has left 3.1 compatibility, and the engine checks the number against the channel count
// at that time, so a number out of range can be stored here.
void omap_dma_clnk_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    // Stop wins over enable: writing 0xc002 drops the link and disables this channel, though the
    // next channel still becomes 2.
    if (CLNK_STOP_LNK.get(value)) {
        ch->link_enabled = 0;
        omap_dma_disable_channel(s, ch);
    } else {
        ch->link_enabled = int(CLNK_ENABLE_LNK.get(value));
    }
    ch->link_next_ch = int(CLNK_NEXT_CH.get(value));
}

// Type and interleave bit only; bits 4 to 14 read as zero whatever was written.
uint32_t omap_dma_lch_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    return uint16_t(LCH_INTERLEAVE_DISABLED.make(uint32_t(ch->interleave_disabled)) | uint32_t(ch->type));
}

void omap_dma_lch_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma_ch_at(s, offset);
    ch->interleave_disabled = int(LCH_INTERLEAVE_DISABLED.get(value));
    ch->type = int(LCH_TYPE.get(value));
}

// One channel's registers, by offset within its 0x40 bytes. The rows name no backing field: each
// handler finds its channel from the offset in the whole window, so that offset must reach it
// unreduced.
constexpr RegisterRow<OmapDmaState> omap_dma_ch_rows[] = {
    {.offset = 0x00, .name = "SYS_DMA_CSDP", .post_write = omap_dma_csdp_written, .post_read = omap_dma_csdp_read},
    {.offset = 0x02, .name = "SYS_DMA_CCR", .post_write = omap_dma_ccr_written, .post_read = omap_dma_ccr_read},
    {.offset = 0x04, .name = "SYS_DMA_CICR", .post_write = omap_dma_cicr_written, .post_read = omap_dma_cicr_read},
    {.offset = 0x06, .name = "SYS_DMA_CSR", .ro = RO, .post_read = omap_dma_csr_read},
    {.offset = 0x08,
     .name = "SYS_DMA_CSSA_L",
     .post_write = omap_dma_address_written<0, 0>,
     .post_read = omap_dma_address_read<0, 0>},
    {.offset = 0x0a,
     .name = "SYS_DMA_CSSA_U",
     .post_write = omap_dma_address_written<0, 1>,
     .post_read = omap_dma_address_read<0, 1>},
    {.offset = 0x0c,
     .name = "SYS_DMA_CDSA_L",
     .post_write = omap_dma_address_written<1, 0>,
     .post_read = omap_dma_address_read<1, 0>},
    {.offset = 0x0e,
     .name = "SYS_DMA_CDSA_U",
     .post_write = omap_dma_address_written<1, 1>,
     .post_read = omap_dma_address_read<1, 1>},
    {.offset = 0x10, .name = "SYS_DMA_CEN", .post_write = omap_dma_cen_written, .post_read = omap_dma_cen_read},
    {.offset = 0x12, .name = "SYS_DMA_CFN", .post_write = omap_dma_cfn_written, .post_read = omap_dma_cfn_read},
    {.offset = 0x14,
     .name = "SYS_DMA_CSFI",
     .post_write = omap_dma_frame_index_written<0>,
     .post_read = omap_dma_frame_index_read<0>},
    {.offset = 0x16,
     .name = "SYS_DMA_CSEI",
     .post_write = omap_dma_element_index_written<0>,
     .post_read = omap_dma_element_index_read<0>},
    {.offset = 0x18, .name = "SYS_DMA_CPC", .ro = RO, .post_read = omap_dma_cpc_read},  // or DMA_CSAC
    {.offset = 0x1a, .name = "DMA_CDAC", .no_write = true, .post_read = omap_dma_cdac_read},
    {.offset = 0x1c,
     .name = "DMA_CDEI",
     .post_write = omap_dma_element_index_written<1>,
     .post_read = omap_dma_element_index_read<1>},
    {.offset = 0x1e,
     .name = "DMA_CDFI",
     .post_write = omap_dma_frame_index_written<1>,
     .post_read = omap_dma_frame_index_read<1>},
    {.offset = 0x20,
     .name = "DMA_COLOR_L",
     .post_write = omap_dma_color_written<0>,
     .post_read = omap_dma_color_read<0>},
    {.offset = 0x22,
     .name = "DMA_COLOR_U",
     .post_write = omap_dma_color_written<1>,
     .post_read = omap_dma_color_read<1>},
    {.offset = 0x24, .name = "DMA_CCR2", .post_write = omap_dma_ccr2_written, .post_read = omap_dma_ccr2_read},
    {.offset = 0x28, .name = "DMA_CLNK_CTRL", .post_write = omap_dma_clnk_written, .post_read = omap_dma_clnk_read},
    {.offset = 0x2a, .name = "DMA_LCH_CTRL", .post_write = omap_dma_lch_written, .post_read = omap_dma_lch_read},
};
// Checks the table at compile time with the same 2-byte step that omap_dma_ch_map uses; the two
// numbers have to agree.
static_assert(register_rows_valid(omap_dma_ch_rows, 2));

// A write to a read-only channel register names the register within its channel.
void omap_dma_ch_log_read_only(const char*, hwaddr offset, uint32_t) {
    // The mask takes the channel's base off, so a write to the status register of channel 2, at
    // 0x86, is logged as 0x06.
    register_map_log_read_only("omap_dma_ch_reg_write", offset & 0x3f);
}

// The 0x40-byte window lets the single table stand for every channel. The map itself doesn't know
// how many channels there are, which is why omap_dma_window decides that beforehand.
constexpr RegisterMap<OmapDmaState> omap_dma_ch_map{
    .rows = omap_dma_ch_rows,
    .read_prefix = "omap_dma_read",
    .write_prefix = "omap_dma_write",
    .step = 2,
    .window = 0x40,
    .log_read_only = omap_dma_ch_log_read_only,
};

// ---- The LCD channel ----

// Its addresses and frame indexes as two halves, the low one first.
template <auto Member, unsigned Half>
uint32_t omap_dma_lcd_half_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    // The cast to 32 bits comes before the shift so that a negative frame index is split by its
    // bit pattern: -2 reads as 0xfffe in the low half and 0xffff in the upper.
    return uint16_t(uint32_t(s->*Member) >> (16 * Half));
}

// Works for the unsigned addresses and the signed 32-bit frame indexes alike, since the member's
// own type is taken from the pointer. Until both halves are written the member holds a mix of old
// and new.
template <auto Member, unsigned Half>
void omap_dma_lcd_half_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    auto& m = s->*Member;
    using T = std::remove_reference_t<decltype(m)>;
    // The merge is done on an unsigned word and cast back at the end. For a frame index, writing
    // 0xfffe low and then 0xffff high leaves -2.
    const uint32_t word = uint32_t(m);
    m = T(Half ? (word & 0x0000ffff) | (HALF_LOW.get(value) << 16) : (word & 0xffff0000) | HALF_LOW.get(value));
}

constexpr BitField LCD_CTRL_DUAL{0};
constexpr BitField LCD_CTRL_INTERRUPTS{1};    // BLOCK_IT_IE; no bus error is modelled
constexpr BitField LCD_CTRL_CONDITION{3, 3};  // the frames done, one bit each, and the bus error
// Overlaps the two-bit source field of the next line: the mappings put different fields at bit 6,
// and each is used only by its own handlers.
constexpr BitField LCD_CTRL_SRC_IMIF{6};      // the 3.1 mapping
constexpr BitField LCD_CTRL_SRC{6, 2};        // the 3.2 mapping
constexpr BitField LCD_CTRL_DST{8};

// The part of a control write that both mappings share. Any write, whatever its value, clears the
// recorded conditions.
void omap_dma_lcd_ctrl_common(OmapDmaLcdChannel* s, uint32_t value) {
    s->condition = 0;
    s->interrupts = int(LCD_CTRL_INTERRUPTS.get(value));
    s->dual = int(LCD_CTRL_DUAL.get(value));
}

// This mapping has one source bit, so only two ports can be chosen. They are stored under the same
// port numbers that the other mapping uses, and whoever reads lcd_ch.src needn't know the mapping.
void omap_dma_3_1_lcd_ctrl_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->src = LCD_CTRL_SRC_IMIF.get(value) ? imif_p : emiff_p;
    omap_dma_lcd_ctrl_common(s, value);
}

// Reading acknowledges: it returns the conditions, then clears them and lowers the interrupt line.
uint32_t omap_dma_3_1_lcd_ctrl_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    const uint32_t value =
        uint32_t(LCD_CTRL_SRC_IMIF.make(s->src == imif_p) | LCD_CTRL_CONDITION.make(uint32_t(s->condition)) |
                 LCD_CTRL_INTERRUPTS.make(uint32_t(s->interrupts)) | uint32_t(s->dual));
    // Must follow the building of the value, or the guest would never see which frame was done.
    s->condition = 0;
    zova_irq_lower(s->irq);
    return uint16_t(value);
}

// Offsets here count from the start of the controller, not from 0x300, because this map has no
// repeating window. Each address takes two rows, the low half at the lower offset.
constexpr RegisterRow<OmapDmaLcdChannel> omap_dma_3_1_lcd_rows[] = {
    {.offset = 0x300,
     .name = "SYS_DMA_LCD_CTRL",
     .post_write = omap_dma_3_1_lcd_ctrl_written,
     .post_read = omap_dma_3_1_lcd_ctrl_read},
    {.offset = 0x302,
     .name = "SYS_DMA_LCD_TOP_F1_L",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f1_top, 0>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f1_top, 0>},
    {.offset = 0x304,
     .name = "SYS_DMA_LCD_TOP_F1_U",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f1_top, 1>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f1_top, 1>},
    {.offset = 0x306,
     .name = "SYS_DMA_LCD_BOT_F1_L",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f1_bottom, 0>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f1_bottom, 0>},
    {.offset = 0x308,
     .name = "SYS_DMA_LCD_BOT_F1_U",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f1_bottom, 1>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f1_bottom, 1>},
    {.offset = 0x30a,
     .name = "SYS_DMA_LCD_TOP_F2_L",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f2_top, 0>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f2_top, 0>},
    {.offset = 0x30c,
     .name = "SYS_DMA_LCD_TOP_F2_U",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f2_top, 1>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f2_top, 1>},
    {.offset = 0x30e,
     .name = "SYS_DMA_LCD_BOT_F2_L",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f2_bottom, 0>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f2_bottom, 0>},
    {.offset = 0x310,
     .name = "SYS_DMA_LCD_BOT_F2_U",
     .post_write = omap_dma_lcd_half_written<&OmapDmaLcdChannel::src_f2_bottom, 1>,
     .post_read = omap_dma_lcd_half_read<&OmapDmaLcdChannel::src_f2_bottom, 1>},
};
static_assert(register_rows_valid(omap_dma_3_1_lcd_rows, 2));

// Works on the LCD channel's record alone, so its handlers can't reach the controller or the other
// channels.
constexpr RegisterMap<OmapDmaLcdChannel> omap_dma_3_1_lcd_map{
    .rows = omap_dma_3_1_lcd_rows, .read_prefix = "omap_dma_read", .write_prefix = "omap_dma_write", .step = 2};

// This layout differs from a normal channel's CSDP: each of the two buffers has its own size, pack
// and burst fields, and there are no port fields.
constexpr BitField LCD_CSDP_DATA_TYPE_F1{0, 2};
constexpr BitField LCD_CSDP_PACK_F1{6};
constexpr BitField LCD_CSDP_BRUST_F1{7, 2};
constexpr BitField LCD_CSDP_DATA_TYPE_F2{11, 2};
constexpr BitField LCD_CSDP_PACK_F2{13};
constexpr BitField LCD_CSDP_BRUST_F2{14, 2};
constexpr BitField LCD_CCR_BS{4};
constexpr BitField LCD_CCR_MODE{12, 2};  // reads back buffer 2's mode in both fields
constexpr BitField LCD_CCR_MODE_F2{14, 2};

// Turns each size back into its code, as omap_dma_csdp_read does: 4 bytes in buffer 2 become code
// 2 at bit 11, which is 0x1000.
uint32_t omap_dma_3_2_lcd_csdp_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    return uint16_t(LCD_CSDP_BRUST_F2.make(uint32_t(s->brust_f2)) | LCD_CSDP_PACK_F2.make(uint32_t(s->pack_f2)) |
                    (uint32_t(s->data_type_f2 >> 1) << LCD_CSDP_DATA_TYPE_F2.shift) |
                    LCD_CSDP_BRUST_F1.make(uint32_t(s->brust_f1)) | LCD_CSDP_PACK_F1.make(uint32_t(s->pack_f1)) |
                    uint32_t(s->data_type_f1 >> 1));
}

// Stores sizes in bytes: codes 0, 1 and 2 become 1, 2 and 4 for each buffer on its own.
void omap_dma_3_2_lcd_csdp_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->brust_f2 = int(LCD_CSDP_BRUST_F2.get(value));
    s->pack_f2 = int(LCD_CSDP_PACK_F2.get(value));
    s->data_type_f2 = 1 << LCD_CSDP_DATA_TYPE_F2.get(value);
    s->brust_f1 = int(LCD_CSDP_BRUST_F1.get(value));
    s->pack_f1 = int(LCD_CSDP_PACK_F1.get(value));
    s->data_type_f1 = 1 << LCD_CSDP_DATA_TYPE_F1.get(value);
}

// The enable bit shows running, the flag last written. With mode 1 and nothing else set, the
// register reads 0x5000: 1 at bit 14 and again at bit 12.
uint32_t omap_dma_3_2_lcd_ccr_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    return uint16_t(LCD_CCR_MODE_F2.make(uint32_t(s->mode)) | LCD_CCR_MODE.make(uint32_t(s->mode)) |
                    CCR_END_PROG.make(uint32_t(s->end_prog)) |
                    CCR_OMAP_3_1_COMPATIBLE_DISABLE.make(uint32_t(s->omap_3_1_compatible_disable)) |
                    CCR_REPEAT.make(uint32_t(s->repeat)) | CCR_AUTO_INIT.make(uint32_t(s->auto_init)) |
                    CCR_EN.make(uint32_t(s->running)) | CCR_PRIO.make(uint32_t(s->priority)) |
                    LCD_CCR_BS.make(uint32_t(s->bs)));
}

// Only records the settings. The LCD channel isn't one of the engine's channels, so setting the
// enable bit here calls neither omap_dma_enable_channel nor any other part of the engine.
void omap_dma_3_2_lcd_ccr_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->mode = int(LCD_CCR_MODE_F2.get(value));  // buffer 2 mode
    // The whole half-word is kept beside the decoded fields, including the bits that no field here
    // takes.
    s->ctrl = int(uint16_t(value));
    s->end_prog = int(CCR_END_PROG.get(value));
    s->omap_3_1_compatible_disable = int(CCR_OMAP_3_1_COMPATIBLE_DISABLE.get(value));
    s->repeat = int(CCR_REPEAT.get(value));
    s->auto_init = int(CCR_AUTO_INIT.get(value));
    s->running = int(CCR_EN.get(value));
    s->priority = int(CCR_PRIO.get(value));
    s->bs = int(LCD_CCR_BS.get(value));
}

// Lowers the interrupt line but, unlike the read in the 3.1 mapping, leaves the conditions set.
// They stay until the next write to this register.
uint32_t omap_dma_3_2_lcd_ctrl_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    zova_irq_lower(s->irq);
    return uint16_t(LCD_CTRL_DST.make(uint32_t(s->dst)) | LCD_CTRL_SRC.make(uint32_t((s->src & 0x6) >> 1)) |
                    LCD_CTRL_CONDITION.make(uint32_t(s->condition)) |
                    LCD_CTRL_INTERRUPTS.make(uint32_t(s->interrupts)) | uint32_t(s->dual));
}

void omap_dma_3_2_lcd_ctrl_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->dst = int(LCD_CTRL_DST.get(value));
    // The field is half the port number: 0 gives port 0, emiff_p, and 1 gives port 2, imif_p. The
    // read divides by two again, so the pair must change together.
    s->src = int(LCD_CTRL_SRC.get(value) << 1);
    omap_dma_lcd_ctrl_common(s, value);
}

template <auto Member>
uint32_t omap_dma_lcd_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) {
    return uint16_t(s->*Member);
}

// For members that fit one register. The cast to the member's type gives the element indexes their
// sign: 0xffff is stored as -1 and reads back as 0xffff.
template <auto Member>
void omap_dma_lcd_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->*Member = std::remove_reference_t<decltype(s->*Member)>(uint16_t(value));
}

uint32_t omap_dma_3_2_lcd_lch_read(OmapDmaLcdChannel* s, hwaddr, uint32_t) { return uint16_t(s->lch_type); }

void omap_dma_3_2_lcd_lch_written(OmapDmaLcdChannel* s, hwaddr, uint32_t, uint32_t value) {
    s->lch_type = int(LCH_TYPE.get(value));
}

// Builds the row for half of a 32-bit member. The half must be a template argument of the
// handlers, while here it is an ordinary parameter, so both versions are named and one is picked;
// any value but 0 means the upper half.
template <auto Member>
constexpr RegisterRow<OmapDmaLcdChannel> lcd_half_row(hwaddr offset, const char* name, unsigned half) {
    return {.offset = offset,
            .name = name,
            .post_write = half ? omap_dma_lcd_half_written<Member, 1> : omap_dma_lcd_half_written<Member, 0>,
            .post_read = half ? omap_dma_lcd_half_read<Member, 1> : omap_dma_lcd_half_read<Member, 0>};
}

// The same for a member held in a single 16-bit register.
template <auto Member>
constexpr RegisterRow<OmapDmaLcdChannel> lcd_row(hwaddr offset, const char* name) {
    return {.offset = offset,
            .name = name,
            .post_write = omap_dma_lcd_written<Member>,
            .post_read = omap_dma_lcd_read<Member>};
}

using Lcd = OmapDmaLcdChannel;

// The halves of the frame indexes aren't neighbours: buffer 1 has its low half at 0xbda and the
// upper one at 0xbf4, buffer 2 at 0xbde and 0xbf6. A guest has to write both places to set a
// negative index.
constexpr RegisterRow<OmapDmaLcdChannel> omap_dma_3_2_lcd_rows[] = {
    {.offset = 0xbc0,
     .name = "DMA_LCD_CSDP",
     .post_write = omap_dma_3_2_lcd_csdp_written,
     .post_read = omap_dma_3_2_lcd_csdp_read},
    {.offset = 0xbc2,
     .name = "DMA_LCD_CCR",
     .post_write = omap_dma_3_2_lcd_ccr_written,
     .post_read = omap_dma_3_2_lcd_ccr_read},
    {.offset = 0xbc4,
     .name = "DMA_LCD_CTRL",
     .post_write = omap_dma_3_2_lcd_ctrl_written,
     .post_read = omap_dma_3_2_lcd_ctrl_read},
    lcd_half_row<&Lcd::src_f1_top>(0xbc8, "DMA_LCD_TOP_B1_L", 0),
    lcd_half_row<&Lcd::src_f1_top>(0xbca, "DMA_LCD_TOP_B1_U", 1),
    lcd_half_row<&Lcd::src_f1_bottom>(0xbcc, "DMA_LCD_BOT_B1_L", 0),
    lcd_half_row<&Lcd::src_f1_bottom>(0xbce, "DMA_LCD_BOT_B1_U", 1),
    lcd_half_row<&Lcd::src_f2_top>(0xbd0, "DMA_LCD_TOP_B2_L", 0),
    lcd_half_row<&Lcd::src_f2_top>(0xbd2, "DMA_LCD_TOP_B2_U", 1),
    lcd_half_row<&Lcd::src_f2_bottom>(0xbd4, "DMA_LCD_BOT_B2_L", 0),
    lcd_half_row<&Lcd::src_f2_bottom>(0xbd6, "DMA_LCD_BOT_B2_U", 1),
    {.offset = 0xbd8,
     .name = "DMA_LCD_SRC_EI_B1",
     .post_write = omap_dma_lcd_written<&Lcd::element_index_f1>,
     .post_read = omap_dma_lcd_read<&Lcd::element_index_f1>},
    lcd_half_row<&Lcd::frame_index_f1>(0xbda, "DMA_LCD_SRC_FI_B1_L", 0),
    {.offset = 0xbdc,
     .name = "DMA_LCD_SRC_EI_B2",
     .post_write = omap_dma_lcd_written<&Lcd::element_index_f2>,
     .post_read = omap_dma_lcd_read<&Lcd::element_index_f2>},
    lcd_half_row<&Lcd::frame_index_f2>(0xbde, "DMA_LCD_SRC_FI_B2_L", 0),
    lcd_row<&Lcd::elements_f1>(0xbe0, "DMA_LCD_SRC_EN_B1"),
    lcd_row<&Lcd::elements_f2>(0xbe2, "DMA_LCD_SRC_EN_B2"),
    lcd_row<&Lcd::frames_f1>(0xbe4, "DMA_LCD_SRC_FN_B1"),
    lcd_row<&Lcd::frames_f2>(0xbe6, "DMA_LCD_SRC_FN_B2"),
    {.offset = 0xbea,
     .name = "DMA_LCD_LCH_CTRL",
     .post_write = omap_dma_3_2_lcd_lch_written,
     .post_read = omap_dma_3_2_lcd_lch_read},
    lcd_half_row<&Lcd::frame_index_f1>(0xbf4, "DMA_LCD_SRC_FI_B1_U", 1),
    lcd_half_row<&Lcd::frame_index_f2>(0xbf6, "DMA_LCD_SRC_FI_B2_U", 1),
};
static_assert(register_rows_valid(omap_dma_3_2_lcd_rows, 2));

// Serves the same record as the 3.1 map. What was written through one mapping, such as the frame
// addresses, is still there when the guest switches to the other.
constexpr RegisterMap<OmapDmaLcdChannel> omap_dma_3_2_lcd_map{
    .rows = omap_dma_3_2_lcd_rows, .read_prefix = "omap_dma_read", .write_prefix = "omap_dma_write", .step = 2};

// ---- The global registers ----

uint32_t omap_dma_gcr_read(OmapDmaState* s, hwaddr, uint32_t) { return uint16_t(s->gcr); }

// Keeps the low 16 bits as written; a controller reset puts 0x0004 back.
void omap_dma_gcr_written(OmapDmaState* s, hwaddr, uint32_t, uint32_t value) { s->gcr = uint16_t(value); }

uint32_t omap_dma_gscr_read(OmapDmaState* s, hwaddr, uint32_t) {
    return uint16_t(GSCR_OMAP_3_1_MAPPING_DISABLE.make(uint32_t(s->omap_3_1_mapping_disabled)));
}

// Switches between the two mappings. Three things change together: the number of channels, the way
// interrupts are raised and, through omap_dma_window, the registers that can be reached.
void omap_dma_gscr_written(OmapDmaState* s, hwaddr, uint32_t, uint32_t value) {
    if (GSCR_OMAP_3_1_MAPPING_DISABLE.get(value)) {
        s->omap_3_1_mapping_disabled = 1;
        s->chans = 16;
        // In this mapping each of the 16 channels raises its own line. Only the 3.2 model is given
        // 16 lines, and omap_dma_window keeps the older models away from this register.
        s->intr_update = omap_dma_interrupts_3_2_update;
    } else {
        s->omap_3_1_mapping_disabled = 0;
        // From here on the engine's loops and the register window stop at channel 8, so channels 9
        // to 15 get no more requests and their registers count as bad offsets.
        s->chans = 9;
        s->intr_update = omap_dma_interrupts_3_1_update;
    }
}

void omap_dma_grst_written(OmapDmaState* s, hwaddr, uint32_t, uint32_t value) {
    // Writing 0 does nothing. The reset also puts the controller back into the 3.1 mapping with
    // nine channels, so a guest that wants the other one must set DMA_GSCR again afterwards.
    if (GRST_RESET.get(value)) {
        omap_dma_reset(s);
    }
}

template <int I, unsigned Half>
uint32_t omap_dma_caps_read(OmapDmaState* s, hwaddr, uint32_t) {
    // The capability words are filled in once by omap_dma_setcaps. Word 0 is 0x000c0000 on the 3.2
    // model, so its upper register reads 0x000c and its lower one 0.
    return uint16_t(s->caps[I] >> (16 * Half));
}

uint32_t omap_dma_physical_status_read(OmapDmaState*, hwaddr, uint32_t) {
    // Each read logs and gives the same fixed value, whatever the channels are doing.
    log_unimp("omap_dma_sys_read: Physical Channel Status Registers not implemented\n");
    return 0xff;
}

// The registers past DMA_GCR are the 3.2 controller's.
constexpr RegisterRow<OmapDmaState> omap_dma_sys_rows[] = {
    {.offset = 0x400, .name = "SYS_DMA_GCR", .post_write = omap_dma_gcr_written, .post_read = omap_dma_gcr_read},
    {.offset = 0x404, .name = "DMA_GSCR", .post_write = omap_dma_gscr_written, .post_read = omap_dma_gscr_read},
    {.offset = 0x408, .name = "DMA_GRST", .post_write = omap_dma_grst_written},
    {.offset = 0x442, .name = "DMA_HW_ID", .count = 6, .reset = 1, .no_write = true},  // and the IDs after it
    {.offset = 0x44e, .name = "DMA_CAPS_0_U", .no_write = true, .post_read = omap_dma_caps_read<0, 1>},
    {.offset = 0x450, .name = "DMA_CAPS_0_L", .no_write = true, .post_read = omap_dma_caps_read<0, 0>},
    {.offset = 0x452, .name = "DMA_CAPS_1_U", .no_write = true, .post_read = omap_dma_caps_read<1, 1>},
    {.offset = 0x454, .name = "DMA_CAPS_1_L", .no_write = true, .post_read = omap_dma_caps_read<1, 0>},
    {.offset = 0x456, .name = "DMA_CAPS_2", .no_write = true, .post_read = omap_dma_caps_read<2, 0>},
    {.offset = 0x458, .name = "DMA_CAPS_3", .no_write = true, .post_read = omap_dma_caps_read<3, 0>},
    {.offset = 0x45a, .name = "DMA_CAPS_4", .no_write = true, .post_read = omap_dma_caps_read<4, 0>},
    {.offset = 0x460, .name = "DMA_PCh2_SR", .no_write = true, .post_read = omap_dma_physical_status_read},
    {.offset = 0x480, .name = "DMA_PCh0_SR", .no_write = true, .post_read = omap_dma_physical_status_read},
    {.offset = 0x482, .name = "DMA_PCh1_SR", .no_write = true, .post_read = omap_dma_physical_status_read},
    {.offset = 0x4c0, .name = "DMA_PChD_SR_0", .no_write = true, .post_read = omap_dma_physical_status_read},
};
static_assert(register_rows_valid(omap_dma_sys_rows, 2));

// Takes the controller as its state and whole-window offsets, so the table's 0x400 is the address
// the guest uses.
constexpr RegisterMap<OmapDmaState> omap_dma_sys_map{
    .rows = omap_dma_sys_rows, .read_prefix = "omap_dma_read", .write_prefix = "omap_dma_write", .step = 2};

// Which of the windows an offset is in, for the model and its mapping; None for no register.
enum class OmapDmaWindow { None, Channel, Lcd31, System, Lcd32 };

// Sorts an offset by model and mapping before a table is looked at. The tables know nothing of
// either, so this is the one place that hides registers a model or mapping doesn't have.
OmapDmaWindow omap_dma_window(const OmapDmaState* s, hwaddr offset) {
    // Both conditions are needed, so the older models always get the 3.1 layout whatever the flag
    // holds.
    const bool mapping_3_2 = s->model == omap_dma_3_2 && s->omap_3_1_mapping_disabled;
    if (offset < 0x400) {
        // Must come before the channel test: in this mapping 0x300 to 0x3ff belongs to the LCD
        // channel, while in the other the same offsets are channels 12 to 15.
        if (offset >= 0x300 && !mapping_3_2) {
            return OmapDmaWindow::Lcd31;
        }
        // With nine channels, offset 0x200 is channel 8 and is let through, while 0x240 would be
        // channel 9 and is a bad offset.
        return int((offset >> 6) & 0x0f) < s->chans ? OmapDmaWindow::Channel : OmapDmaWindow::None;
    }
    // DMA_GCR exists on every model; the rest of the range up to 0x4ff only from 3.2 on.
    if (offset == 0x400 || (offset < 0x500 && s->model >= omap_dma_3_2)) {
        return OmapDmaWindow::System;
    }
    if (offset >= 0xb00 && offset < 0xc00 && mapping_3_2) {
        return OmapDmaWindow::Lcd32;
    }
    return OmapDmaWindow::None;
}

uint64_t omap_dma_read(OmapDmaState* s, hwaddr addr, unsigned size) {
    // The registers are 16 bits wide, so any other access size goes to the bad-width helper before
    // a handler can run, and no read side effect of this file happens.
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (omap_dma_window(s, addr)) {
    case OmapDmaWindow::Channel: return register_map_read(omap_dma_ch_map, s, addr, size);
    case OmapDmaWindow::Lcd31: return register_map_read(omap_dma_3_1_lcd_map, &s->lcd_ch, addr, size);
    case OmapDmaWindow::System: return register_map_read(omap_dma_sys_map, s, addr, size);
    case OmapDmaWindow::Lcd32: return register_map_read(omap_dma_3_2_lcd_map, &s->lcd_ch, addr, size);
    case OmapDmaWindow::None: break;
    }
    // Only offsets outside the windows come here. A hole inside a window, such as 0x26 of a
    // channel, is left to the register map.
    register_map_log_bad_offset("omap_dma_read", addr, false);
    return 0;
}

void omap_dma_write(OmapDmaState* s, hwaddr addr, uint64_t value64, unsigned size) {
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    // The access is two bytes wide, so nothing above bit 15 may reach the handlers.
    const uint32_t value = uint16_t(value64);
    switch (omap_dma_window(s, addr)) {
    case OmapDmaWindow::Channel: register_map_write(omap_dma_ch_map, s, addr, value, size); return;
    case OmapDmaWindow::Lcd31: register_map_write(omap_dma_3_1_lcd_map, &s->lcd_ch, addr, value, size); return;
    case OmapDmaWindow::System: register_map_write(omap_dma_sys_map, s, addr, value, size); return;
    case OmapDmaWindow::Lcd32: register_map_write(omap_dma_3_2_lcd_map, &s->lcd_ch, addr, value, size); return;
    case OmapDmaWindow::None: break;
    }
    register_map_log_bad_offset("omap_dma_write", addr, true);
}

}  // namespace

// Must stay outside the unnamed namespace. A constexpr object has internal linkage by default; the
// extern declaration in omap_dma_internal.h, seen first, gives this one external linkage so that
// omap_dma_init can name it.
constexpr MemoryRegionOps omap_dma_ops{
    .read = hook<omap_dma_read>,
    .write = hook<omap_dma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

namespace {

// ---- OMAP2 ----

constexpr BitField OCP_SOFTRESET{1};
constexpr BitField OCP_MIDLEMODE{12, 2};
// Bits 0, 5, 8, 9, 12 and 13. The soft-reset bit, bit 1, isn't among them, so it acts when written
// but never reads back as set.
constexpr uint32_t OCP_KEPT = 0x3321;
constexpr BitField GCR_MAX_CHANNEL_FIFO_DEPTH{0, 8};
// Two byte-wide fields, at bits 0 and 16. The reset value 0x00010010 lies within them.
constexpr uint32_t GCR_KEPT = 0x00ff00ff;
constexpr BitField CCR4_SYNCHRO_CONTROL{0, 5};
constexpr BitField CCR4_SUSPEND{8};
constexpr BitField CCR4_CONSTANT_FILL{16};
constexpr BitField CCR4_TRANSPARENT_COPY{17};
constexpr BitField CCR4_BS{18};
constexpr BitField CCR4_SYNCHRO_CONTROL_UPPER{19, 2};  // bits 6 and 5 of the request line
constexpr BitField CCR4_PREFETCH{23};
constexpr BitField CCR4_SEL_SRC_DST_SYNC{24};
constexpr BitField CCR4_BUFFERING_DISABLE{25};
// Bits 1 to 5, 7, 8 and 11. Unlike the OMAP1 mask it takes in END_PKT_INTR, bit 7, so packet
// interrupts can be enabled here; bit 6, SYNC, stays out.
constexpr uint32_t CICR4_KEPT = 0x09be;
constexpr BitField CSDP4_SRC_TRANSLATE{2, 4};
constexpr BitField CSDP4_DST_TRANSLATE{9, 4};
constexpr BitField CSDP4_WRITE_MODE{16, 2};
constexpr BitField CSDP4_DST_ENDIAN_LOCK{18};
constexpr BitField CSDP4_DST_ENDIAN{19};
constexpr BitField CSDP4_SRC_ENDIAN_LOCK{20};
constexpr BitField CSDP4_SRC_ENDIAN{21};
// An element count has 24 bits here against 16 on OMAP1, and still fits the int that the active
// set keeps it in.
constexpr uint32_t CEN4_KEPT = 0xffffff;

constexpr hwaddr DMA4_CH0 = 0x80;
// Channel n starts at 0x80 + n * 0x60. The last of 32 channels ends at 0xc80, within the 0x1000
// bytes of the region.
constexpr hwaddr DMA4_CH_STRIDE = 0x60;

// Runs before the register is stored. omap_dma_reset clears ocp, and returning the value lets the
// other bits of the same write take hold after the reset.
uint32_t omap_dma4_ocp_write(OmapDmaState* s, hwaddr, uint32_t value) {
    if (OCP_SOFTRESET.get(value)) {
        omap_dma_reset(s);
    }
    return value;
}

// Runs after the store and checks what was kept. Mode 3 is reported but stays in the register.
void omap_dma4_ocp_written(OmapDmaState* s, hwaddr, uint32_t, uint32_t) {
    if (OCP_MIDLEMODE.get(s->ocp) == 3) {
        log_guest_error("omap_dma4_write: invalid DMA power mode\n");
    }
}

void omap_dma4_irqstatus_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t) {
    const size_t line = (offset - 0x08) >> 2;
    // The written ones have already cleared their bits by now. The line drops only when no channel
    // is left in this status word, so acknowledging one channel doesn't hide another.
    if (!s->irqstat[line]) {
        zova_irq_lower(s->irq[line]);
    }
}

// A depth of zero is only logged; the register keeps it.
void omap_dma4_gcr_written(OmapDmaState*, hwaddr, uint32_t, uint32_t value) {
    if (GCR_MAX_CHANNEL_FIFO_DEPTH.get(value) == 0x00) {
        log_guest_error("omap_dma4_write: wrong FIFO depth in GCR\n");
    }
}

// Needs an offset of at least 0x80, since the subtraction is unsigned. For 0x1a4 it gives 0x124 /
// 0x60 = 3, register 0x04 of channel 3. omap_dma4_has has by then refused channels beyond the
// controller's.
OmapDmaChannel* omap_dma4_ch_at(OmapDmaState* s, hwaddr offset) {
    return &s->ch[size_t((offset - DMA4_CH0) / DMA4_CH_STRIDE)];
}

// Gathers the control word from the channel's fields, with the request line split over two places
// as the write takes it apart.
uint32_t omap_dma4_ccr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    return uint32_t(CCR4_BUFFERING_DISABLE.make(uint32_t(ch->buf_disable)) |
                    CCR4_SEL_SRC_DST_SYNC.make(uint32_t(ch->src_sync)) | CCR4_PREFETCH.make(uint32_t(ch->prefetch)) |
                    CCR4_SYNCHRO_CONTROL_UPPER.make(uint32_t(ch->sync & 0x60) >> 5) | CCR4_BS.make(uint32_t(ch->bs)) |
                    CCR4_TRANSPARENT_COPY.make(uint32_t(ch->transparent_copy)) |
                    CCR4_CONSTANT_FILL.make(uint32_t(ch->constant_fill)) | CCR_DST_AMODE.make(uint32_t(ch->mode[1])) |
                    CCR_SRC_AMODE.make(uint32_t(ch->mode[0])) | CCR4_SUSPEND.make(uint32_t(ch->suspend)) |
                    CCR_EN.make(uint32_t(ch->enable)) | CCR_PRIO.make(uint32_t(ch->priority)) |
                    CCR_FS.make(uint32_t(ch->fs)) | CCR4_SYNCHRO_CONTROL.make(uint32_t(ch->sync)));
}

// Unlike the OMAP1 register this one holds everything about how a channel runs, the copy flags and
// BS included, so one write can set it up and start it. The enable bit must be acted on last for
// that reason.
void omap_dma4_ccr_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    ch->buf_disable = int(CCR4_BUFFERING_DISABLE.get(value));
    // Also picks the packet size: omap_dma_channel_load takes it from the source's frame index
    // when this is set and from the destination's otherwise.
    ch->src_sync = int(CCR4_SEL_SRC_DST_SYNC.get(value));
    if (ch->buf_disable && !ch->src_sync) {
        log_guest_error("omap_dma4_write: Buffering disable is not allowed in destination synchronised mode\n");
    }
    ch->prefetch = int(CCR4_PREFETCH.get(value));
    ch->bs = int(CCR4_BS.get(value));
    ch->transparent_copy = int(CCR4_TRANSPARENT_COPY.get(value));
    ch->constant_fill = int(CCR4_CONSTANT_FILL.get(value));
    ch->mode[1] = int(CCR_DST_AMODE.get(value));
    ch->mode[0] = int(CCR_SRC_AMODE.get(value));
    ch->suspend = int(CCR4_SUSPEND.get(value));
    ch->priority = int(CCR_PRIO.get(value));
    ch->fs = int(CCR_FS.get(value));
    // Mode 0 is constant addressing, so this asks whether both ports move. It is only logged, and
    // the channel runs as programmed.
    if (ch->fs && ch->bs && ch->mode[0] && ch->mode[1]) {
        log_guest_error("omap_dma4_write: For a packet transfer at least one port must be constant-addressed\n");
    }
    // The line number has 7 bits: 5 in the low field and 2 in the upper one give 5 | 2 << 5 = 69.
    // It may name a line beyond the controller's 64; the engine takes such a line as low, so the
    // channel waits.
    ch->sync = int(CCR4_SYNCHRO_CONTROL.get(value) | (CCR4_SYNCHRO_CONTROL_UPPER.get(value) << 5));
    if (CCR_EN.get(value)) {
        omap_dma_enable_channel(s, ch);
    } else {
        omap_dma_disable_channel(s, ch);
    }
}

uint32_t omap_dma4_clnk_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    return uint32_t(CLNK_ENABLE_LNK.make(uint32_t(ch->link_enabled)) | uint32_t(ch->link_next_ch));
}

// There is no stop bit here, so a write never disables the channel, as one on OMAP1 can.
void omap_dma4_clnk_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    ch->link_enabled = int(CLNK_ENABLE_LNK.get(value));
    ch->link_next_ch = int(CLNK_NEXT_CH.get(value));
}

uint32_t omap_dma4_cicr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint32_t(omap_dma4_ch_at(s, offset)->interrupts);
}

void omap_dma4_cicr_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma4_ch_at(s, offset)->interrupts = int(value & CICR4_KEPT);
}

// Reads the status gathered for the guest. omap_dma_interrupts_4_update moves new events from
// status into cstatus, and reading clears nothing here.
uint32_t omap_dma4_csr_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return uint32_t(omap_dma4_ch_at(s, offset)->cstatus);
}

// Each written one clears its bit. The interrupt line isn't touched: it depends on irqstat, which
// the guest acknowledges separately through IRQSTATUS.
void omap_dma4_csr_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma4_ch_at(s, offset)->cstatus &= ~int(value);
}

// The port fields of OMAP1 have no place here: the same bits carry the address translation values
// instead.
uint32_t omap_dma4_csdp_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    const OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    return uint32_t(CSDP4_SRC_ENDIAN.make(uint32_t(ch->endian[0])) |
                    CSDP4_SRC_ENDIAN_LOCK.make(uint32_t(ch->endian_lock[0])) |
                    CSDP4_DST_ENDIAN.make(uint32_t(ch->endian[1])) |
                    CSDP4_DST_ENDIAN_LOCK.make(uint32_t(ch->endian_lock[1])) |
                    CSDP4_WRITE_MODE.make(uint32_t(ch->write_mode)) | CSDP_DST_BURST.make(uint32_t(ch->burst[1])) |
                    CSDP_DST_PACK.make(uint32_t(ch->pack[1])) | CSDP4_DST_TRANSLATE.make(uint32_t(ch->translate[1])) |
                    CSDP_SRC_BURST.make(uint32_t(ch->burst[0])) | CSDP_SRC_PACK.make(uint32_t(ch->pack[0])) |
                    CSDP4_SRC_TRANSLATE.make(uint32_t(ch->translate[0]))) |
           uint32_t(ch->data_type >> 1);
}

// None of the checks below refuses a value. The guest reads back what it wrote, except for size
// code 3, which becomes a size of 4 bytes.
void omap_dma4_csdp_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    ch->endian[0] = int(CSDP4_SRC_ENDIAN.get(value));
    ch->endian_lock[0] = int(CSDP4_SRC_ENDIAN_LOCK.get(value));
    ch->endian[1] = int(CSDP4_DST_ENDIAN.get(value));
    ch->endian_lock[1] = int(CSDP4_DST_ENDIAN_LOCK.get(value));
    // The elements are moved without swapping bytes. Settings that differ between the ports can
    // still keep the engine off its fast paths, because omap_dma_channel_load compares them.
    if (ch->endian[0] != ch->endian[1]) {
        log_guest_error("omap_dma4_write: DMA endianness conversion enable attempt\n");
    }
    ch->write_mode = int(CSDP4_WRITE_MODE.get(value));
    ch->burst[1] = int(CSDP_DST_BURST.get(value));
    ch->pack[1] = int(CSDP_DST_PACK.get(value));
    ch->translate[1] = int(CSDP4_DST_TRANSLATE.get(value));
    ch->burst[0] = int(CSDP_SRC_BURST.get(value));
    ch->pack[0] = int(CSDP_SRC_PACK.get(value));
    ch->translate[0] = int(CSDP4_SRC_TRANSLATE.get(value));
    if (ch->translate[0] | ch->translate[1]) {
        log_guest_error("omap_dma4_write: bad MReqAddressTranslate sideband signal\n");
    }
    ch->data_type = omap_dma_data_type("omap_dma4_write", int(CSDP_DATA_TYPE.get(value)));
}

// The transfer set: a write makes the channel take it up again.
template <auto Get>
uint32_t omap_dma4_set_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    // Get is one of the small accessors below, passed as a template argument so that one handler
    // of the signature the table wants serves them all.
    return Get(omap_dma4_ch_at(s, offset));
}

template <auto Set>
void omap_dma4_set_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    OmapDmaChannel* ch = omap_dma4_ch_at(s, offset);
    Set(ch, value);
    // The flag is taken up by omap_dma_activate_channel when the channel next goes from idle to
    // active: it reloads the set and starts at its first element. A transfer under way keeps the
    // old set.
    ch->set_update = 1;
}

uint32_t dma4_cen(const OmapDmaChannel* ch) { return ch->elements; }
void dma4_set_cen(OmapDmaChannel* ch, uint32_t v) { ch->elements = v & CEN4_KEPT; }
uint32_t dma4_cfn(const OmapDmaChannel* ch) { return ch->frames; }
// Frames stay at 16 bits on this controller too; higher bits are dropped.
void dma4_set_cfn(OmapDmaChannel* ch, uint32_t v) { ch->frames = uint16_t(v & 0xffff); }
template <int Which>
uint32_t dma4_address(const OmapDmaChannel* ch) {
    return uint32_t(ch->addr[Which]);
}
template <int Which>
void dma4_set_address(OmapDmaChannel* ch, uint32_t v) {
    // Written as one 32-bit word, so there is no half-updated address as there can be on OMAP1.
    ch->addr[Which] = v;
}
template <int Which>
uint32_t dma4_element_index(const OmapDmaChannel* ch) {
    return uint16_t(ch->element_index[Which]);
}
template <int Which>
void dma4_set_element_index(OmapDmaChannel* ch, uint32_t v) {
    // Still a signed 16-bit value in a 32-bit register: the upper half of what is written is lost
    // and reads back as zero.
    ch->element_index[Which] = int16_t(v);
}
template <int Which>
uint32_t dma4_frame_index(const OmapDmaChannel* ch) {
    return uint32_t(ch->frame_index[Which]);
}
template <int Which>
void dma4_set_frame_index(OmapDmaChannel* ch, uint32_t v) {
    // Takes the full 32 bits as a signed number, so 0xfffffff0 is -16 and frames can lie further
    // apart than OMAP1's 16 bits allow.
    ch->frame_index[Which] = int32_t(v);
}

// Reads that belong to no transfer set: the progress of the active set and the colour.
template <auto Get>
uint32_t omap_dma4_ch_read(OmapDmaState* s, hwaddr offset, uint32_t) {
    return Get(omap_dma4_ch_at(s, offset));
}

// Only the low 16 bits of the live address are given, so the guest has to add the upper half from
// the start address it programmed.
uint32_t dma4_csac(const OmapDmaChannel* ch) { return uint32_t(ch->active_set.src & 0xffff); }
uint32_t dma4_cdac(const OmapDmaChannel* ch) { return uint32_t(ch->active_set.dest & 0xffff); }
// Counts the elements done in the current frame from zero, and goes back to zero at each frame's
// end.
uint32_t dma4_ccen(const OmapDmaChannel* ch) { return uint32_t(ch->active_set.element); }
uint32_t dma4_ccfn(const OmapDmaChannel* ch) { return uint32_t(ch->active_set.frame); }
uint32_t dma4_color(const OmapDmaChannel* ch) { return ch->color; }

// Doesn't set set_update: the colour isn't part of the active set, and the element loop reads it
// straight from the channel.
void omap_dma4_color_written(OmapDmaState* s, hwaddr offset, uint32_t, uint32_t value) {
    omap_dma4_ch_at(s, offset)->color = value;
}

using OmapDmaRow = RegisterRow<OmapDmaState>;

// A channel's registers, at their offsets within its 0x60 bytes.
constexpr OmapDmaRow omap_dma4_ch_rows[] = {
    {.offset = 0x00, .name = "DMA4_CCR", .post_write = omap_dma4_ccr_written, .post_read = omap_dma4_ccr_read},
    {.offset = 0x04, .name = "DMA4_CLNK_CTRL", .post_write = omap_dma4_clnk_written, .post_read = omap_dma4_clnk_read},
    {.offset = 0x08, .name = "DMA4_CICR", .post_write = omap_dma4_cicr_written, .post_read = omap_dma4_cicr_read},
    {.offset = 0x0c, .name = "DMA4_CSR", .post_write = omap_dma4_csr_written, .post_read = omap_dma4_csr_read},
    {.offset = 0x10, .name = "DMA4_CSDP", .post_write = omap_dma4_csdp_written, .post_read = omap_dma4_csdp_read},
    {.offset = 0x14,
     .name = "DMA4_CEN",
     .post_write = omap_dma4_set_written<dma4_set_cen>,
     .post_read = omap_dma4_set_read<dma4_cen>},
    {.offset = 0x18,
     .name = "DMA4_CFN",
     .post_write = omap_dma4_set_written<dma4_set_cfn>,
     .post_read = omap_dma4_set_read<dma4_cfn>},
    {.offset = 0x1c,
     .name = "DMA4_CSSA",
     .post_write = omap_dma4_set_written<dma4_set_address<0>>,
     .post_read = omap_dma4_set_read<dma4_address<0>>},
    {.offset = 0x20,
     .name = "DMA4_CDSA",
     .post_write = omap_dma4_set_written<dma4_set_address<1>>,
     .post_read = omap_dma4_set_read<dma4_address<1>>},
    {.offset = 0x24,
     .name = "DMA4_CSEI",
     .post_write = omap_dma4_set_written<dma4_set_element_index<0>>,
     .post_read = omap_dma4_set_read<dma4_element_index<0>>},
    {.offset = 0x28,
     .name = "DMA4_CSFI",
     .post_write = omap_dma4_set_written<dma4_set_frame_index<0>>,
     .post_read = omap_dma4_set_read<dma4_frame_index<0>>},
    {.offset = 0x2c,
     .name = "DMA4_CDEI",
     .post_write = omap_dma4_set_written<dma4_set_element_index<1>>,
     .post_read = omap_dma4_set_read<dma4_element_index<1>>},
    {.offset = 0x30,
     .name = "DMA4_CDFI",
     .post_write = omap_dma4_set_written<dma4_set_frame_index<1>>,
     .post_read = omap_dma4_set_read<dma4_frame_index<1>>},
    {.offset = 0x34, .name = "DMA4_CSAC", .ro = RO, .post_read = omap_dma4_ch_read<dma4_csac>},
    {.offset = 0x38, .name = "DMA4_CDAC", .ro = RO, .post_read = omap_dma4_ch_read<dma4_cdac>},
    {.offset = 0x3c, .name = "DMA4_CCEN", .ro = RO, .post_read = omap_dma4_ch_read<dma4_ccen>},
    {.offset = 0x40, .name = "DMA4_CCFN", .ro = RO, .post_read = omap_dma4_ch_read<dma4_ccfn>},
    {.offset = 0x44,
     .name = "DMA4_COLOR",
     .post_write = omap_dma4_color_written,
     .post_read = omap_dma4_ch_read<dma4_color>},
};

// Mostly registers kept in a field of the controller. IRQENABLE needs no handler: the mask is
// applied when a new event is gathered, so enabling a channel later doesn't bring up its earlier
// events. The row at 0x6c covers capability words 2 to 4.
constexpr OmapDmaRow omap_dma4_global_rows[] = {
    {.offset = 0x00, .name = "DMA4_REVISION", .reset = 0x40, .ro = RO},
    {.offset = 0x08,
     .name = "DMA4_IRQSTATUS_L",
     .field = register_field<&OmapDmaState::irqstat>,
     .count = 4,
     .w1c = ~uint32_t{0},
     .post_write = omap_dma4_irqstatus_written},
    {.offset = 0x18, .name = "DMA4_IRQENABLE_L", .field = register_field<&OmapDmaState::irqen>, .count = 4},
    {.offset = 0x28, .name = "DMA4_SYSSTATUS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x2c,
     .name = "DMA4_OCP_SYSCONFIG",
     .field = register_field<&OmapDmaState::ocp>,
     .ro = ~OCP_KEPT,
     .pre_write = omap_dma4_ocp_write,
     .post_write = omap_dma4_ocp_written},
    {.offset = 0x64, .name = "DMA4_CAPS_0", .field = register_field<&OmapDmaState::caps, 0>, .ro = RO},
    {.offset = 0x6c, .name = "DMA4_CAPS_2", .field = register_field<&OmapDmaState::caps, 2>, .count = 3, .ro = RO},
    {.offset = 0x78,
     .name = "DMA4_GCR",
     .field = register_field<&OmapDmaState::gcr>,
     .ro = ~GCR_KEPT,
     .post_write = omap_dma4_gcr_written},
};

// The global registers, then those of as many channels as a controller can have, each 0x60 bytes from 0x80 on.
constexpr auto omap_dma4_rows = [] {
    constexpr size_t per_channel = std::size(omap_dma4_ch_rows);
    // Sized for the 32 entries of OmapDmaState::ch, whatever the real controller has;
    // omap_dma4_has cuts off the rest at run time. If the channel array grows, the 32 here and in
    // the loop below must grow with it.
    std::array<OmapDmaRow, std::size(omap_dma4_global_rows) + 32 * per_channel> rows{};
    size_t n = 0;
    for (const OmapDmaRow& row : omap_dma4_global_rows) {
        rows[n++] = row;
    }
    for (hwaddr c = 0; c < 32; c++) {
        // The row is copied on purpose, since its offset is changed below and the template table
        // is constant.
        for (OmapDmaRow row : omap_dma4_ch_rows) {
            // The status register at 0x0c of channel 2 ends up at 0x0c + 0x80 + 0xc0 = 0x14c. The
            // global rows stay below 0x80, so the whole table is in ascending order.
            row.offset += DMA4_CH0 + c * DMA4_CH_STRIDE;
            rows[n++] = row;
        }
    }
    return rows;
}();
static_assert(register_rows_valid(std::span<const OmapDmaRow>(omap_dma4_rows)));

// Has no repeating window: the rows are written out for each channel because a stride of 0x60
// starting at 0x80 doesn't line up with one.
constexpr RegisterMap<OmapDmaState> omap_dma4_map{
    .rows = omap_dma4_rows, .read_prefix = "omap_dma4_read", .write_prefix = "omap_dma4_write"};

// The registers of a channel the controller lacks are bad registers.
bool omap_dma4_has(const OmapDmaState* s, hwaddr addr) {
    // With 24 channels the first refused address is 0x80 + 24 * 0x60 = 0x980. The end of the
    // region past 0xc80 is refused as well, as that would be channel 32 or higher.
    return addr < DMA4_CH0 || int((addr - DMA4_CH0) / DMA4_CH_STRIDE) < s->chans;
}

uint64_t omap_dma4_read(OmapDmaState* s, hwaddr addr, unsigned size) {
    // Only byte accesses are turned away here; 16-bit ones go on to the register map with their
    // size, unlike on OMAP1, where exactly two bytes are required.
    if (size == 1) {
        return omap_badwidth_read16(s, addr);
    }
    // Checked before the map because the table has rows for 32 channels, and a handler would
    // otherwise run on a channel that the engine's loops never visit.
    if (!omap_dma4_has(s, addr)) {
        register_map_log_bad_offset("omap_dma4_read", addr, false);
        return 0;
    }
    return register_map_read(omap_dma4_map, s, addr, size);
}

void omap_dma4_write(OmapDmaState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size == 1) {
        omap_badwidth_write16(s, addr, value);
        return;
    }
    if (!omap_dma4_has(s, addr)) {
        register_map_log_bad_offset("omap_dma4_write", addr, true);
        return;
    }
    // The registers are 32 bits wide, so the upper half of the bus value is dropped.
    register_map_write(omap_dma4_map, s, addr, uint32_t(value), size);
}

}  // namespace

constexpr MemoryRegionOps omap_dma4_ops{
    .read = hook<omap_dma4_read>,
    .write = hook<omap_dma4_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace zova
