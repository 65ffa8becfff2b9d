// The Zynq-7000 device configuration interface: a register file with lock bits that freeze parts of the
// control register, an unlock register that opens or closes the whole window, and a small DMA engine with a
// queue of commands that reads configuration data and, in loopback mode, writes it back. The queue starts within
// the register write that adds a command and goes on from a bottom half once a pass has moved a slice of it.

#include <algorithm>
#include <array>

#include "base/async/bottom_half.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_XLNX_ZYNQ_DEVCFG[] = "xlnx.ps7-dev-cfg";

enum Addr : hwaddr {
    A_CTRL = 0x00,
    A_LOCK = 0x04,
    A_CFG = 0x08,
    A_INT_STS = 0x0c,
    A_INT_MASK = 0x10,
    A_STATUS = 0x14,
    A_DMA_SRC_ADDR = 0x18,
    A_DMA_DST_ADDR = 0x1c,
    A_DMA_SRC_LEN = 0x20,
    A_DMA_DST_LEN = 0x24,
    A_ROM_SHADOW = 0x28,
    A_SW_ID = 0x30,
    A_UNLOCK = 0x34,
    A_MCTRL = 0x80,
};
constexpr unsigned XLNX_ZYNQ_DEVCFG_R_MAX = 0x100 / 4;
constexpr int XLNX_ZYNQ_DEVCFG_DMA_CMD_FIFO_LEN = 10;

constexpr uint32_t CTRL_PCAP_PR = 1u << 27;
constexpr uint32_t CTRL_AES_EN_SHIFT = 9;
constexpr uint32_t CTRL_AES_EN = 7u << CTRL_AES_EN_SHIFT;
constexpr uint32_t INT_STS_DMA_DONE = 1u << 13;
constexpr uint32_t INT_STS_DMA_P_DONE = 1u << 12;
constexpr uint32_t MCTRL_PCAP_LPBK = 1u << 4;
constexpr uint32_t R_INT_STS_RSVD = 0x07080000;

constexpr uint32_t UNLOCK_MAGIC = 0x975abc2b;
constexpr uint32_t BTT_MAX = 0x400;  // the most a piece of a command moves
/// The pieces one pass of the queue moves before it lets the machine run again: a command can be 4 GiB, and the queue
/// ten of them. A pass also ends once its writes have changed the memory map often enough.
constexpr unsigned PIECES_PER_PASS = 1024;

/// The control bits that each lock bit freezes.
constexpr std::array<uint32_t, 5> lock_ctrl_map = {0x7f, 0x80, 0x100, 0xe00, 0x1000};

struct XlnxPs7DevCfgDMACmd {
    uint32_t src_addr = 0;
    uint32_t dest_addr = 0;
    uint32_t src_len = 0;
    uint32_t dest_len = 0;
};

struct XlnxPs7DevCfg : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    std::array<XlnxPs7DevCfgDMACmd, XLNX_ZYNQ_DEVCFG_DMA_CMD_FIFO_LEN> dma_cmd_fifo{};
    uint8_t dma_cmd_fifo_num = 0;
    std::array<uint32_t, XLNX_ZYNQ_DEVCFG_R_MAX> regs{};
    std::array<RegisterInfo, XLNX_ZYNQ_DEVCFG_R_MAX> regs_info;
    RegisterBlockPtr block;
    BottomHalfPtr dma_bh;  ///< Goes on with a queue whose pass ran out.
};

inline constexpr ObjectCast<XlnxPs7DevCfg> XLNX_ZYNQ_DEVCFG{TYPE_XLNX_ZYNQ_DEVCFG};

XlnxPs7DevCfg* devcfg_of(RegisterInfo* reg) { return XLNX_ZYNQ_DEVCFG(reg->opaque); }
uint32_t& dreg(XlnxPs7DevCfg* s, hwaddr addr) { return s->regs[addr / 4]; }

void xlnx_zynq_devcfg_update_ixr(XlnxPs7DevCfg* s) {
    zova_set_irq(s->irq, (dreg(s, A_INT_STS) & ~dreg(s, A_INT_MASK)) != 0);
}

void xlnx_zynq_devcfg_dma_go(XlnxPs7DevCfg* s) {
    unsigned pieces = PIECES_PER_PASS;
    const MemoryMapBudget budget;
    while (s->dma_cmd_fifo_num) {
        if (pieces-- == 0 || budget.spent()) {
            bh_schedule(s->dma_bh);
            break;
        }
        XlnxPs7DevCfgDMACmd* dmah = &s->dma_cmd_fifo[0];
        const bool loopback = dreg(s, A_MCTRL) & MCTRL_PCAP_LPBK;
        uint32_t btt = std::min(dmah->src_len, BTT_MAX);
        if (loopback) {
            btt = std::min(btt, dmah->dest_len);
        }
        const bool done = !dmah->src_len && !dmah->dest_len;
        if (btt == 0 && !done) {
            // One length is spent and the other can never be: the command would never end.
            log_guest_error("xlnx.ps7-dev-cfg: DMA command with lengths 0x%x and 0x%x cannot complete, dropped\n",
                            dmah->src_len, dmah->dest_len);
        } else if (!done) {
            std::array<uint8_t, BTT_MAX> buf;
            address_space_read_bytes(&system_address_space, dmah->src_addr, MEMTXATTRS_UNSPECIFIED,
                                     std::span(buf.data(), btt));
            dmah->src_len -= btt;
            dmah->src_addr += btt;
            if (loopback && (dmah->src_len || dmah->dest_len)) {
                address_space_write(&system_address_space, dmah->dest_addr, MEMTXATTRS_UNSPECIFIED,
                                    std::span<const uint8_t>(buf.data(), btt));
                dmah->dest_len -= btt;
                dmah->dest_addr += btt;
            }
            if (dmah->src_len || dmah->dest_len) {
                xlnx_zynq_devcfg_update_ixr(s);
                continue;
            }
            dreg(s, A_INT_STS) |= INT_STS_DMA_DONE | INT_STS_DMA_P_DONE;
        }
        s->dma_cmd_fifo_num--;
        std::move(s->dma_cmd_fifo.begin() + 1, s->dma_cmd_fifo.end(), s->dma_cmd_fifo.begin());
        xlnx_zynq_devcfg_update_ixr(s);
    }
    xlnx_zynq_devcfg_update_ixr(s);
}

void r_ixr_post_write(RegisterInfo* reg, uint64_t) { xlnx_zynq_devcfg_update_ixr(devcfg_of(reg)); }

uint64_t r_ctrl_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxPs7DevCfg* s = devcfg_of(reg);
    const uint32_t lock = dreg(s, A_LOCK);
    for (size_t i = 0; i < lock_ctrl_map.size(); i++) {
        if (lock & (1u << i)) {
            const uint32_t m = lock_ctrl_map[i];
            val = (val & ~m) | (dreg(s, A_CTRL) & m);
        }
    }
    return val;
}

void r_ctrl_post_write(RegisterInfo* reg, uint64_t val) {
    const uint32_t aes_en = (uint32_t(val) & CTRL_AES_EN) >> CTRL_AES_EN_SHIFT;
    if (aes_en != 0 && aes_en != 7) {
        log_unimp("xlnx.ps7-dev-cfg: warning, aes-en bits inconsistent,unimplemented security reset should happen!\n");
    }
    (void)reg;
}

/// Lock bits, once set, stay set.
uint64_t r_lock_pre_write(RegisterInfo* reg, uint64_t val) { return val | dreg(devcfg_of(reg), A_LOCK); }

bool devcfg_resetting = false;  ///< The unlock check and the command queue act on guest writes only.

void r_unlock_post_write(RegisterInfo* reg, uint64_t val) {
    if (devcfg_resetting) {
        return;
    }
    XlnxPs7DevCfg* s = devcfg_of(reg);
    if (uint32_t(val) == UNLOCK_MAGIC) {
        dreg(s, A_CTRL) |= CTRL_PCAP_PR | CTRL_AES_EN;
        memory_region_set_enabled_flag(&s->iomem, true);
    } else {
        log_guest_error("xlnx.ps7-dev-cfg: failed unlock\n");
        dreg(s, A_CTRL) &= ~(CTRL_PCAP_PR | CTRL_AES_EN);
        memory_region_set_enabled_flag(&s->iomem, false);
    }
}

void r_dma_dst_len_post_write(RegisterInfo* reg, uint64_t) {
    if (devcfg_resetting) {
        return;
    }
    XlnxPs7DevCfg* s = devcfg_of(reg);
    if (s->dma_cmd_fifo_num >= XLNX_ZYNQ_DEVCFG_DMA_CMD_FIFO_LEN) {
        log_guest_error("xlnx.ps7-dev-cfg: DMA command queue full, command dropped\n");
        return;
    }
    // The lengths are in words.
    s->dma_cmd_fifo[s->dma_cmd_fifo_num] = {
        .src_addr = dreg(s, A_DMA_SRC_ADDR) & ~3u,
        .dest_addr = dreg(s, A_DMA_DST_ADDR) & ~3u,
        .src_len = dreg(s, A_DMA_SRC_LEN) << 2,
        .dest_len = dreg(s, A_DMA_DST_LEN) << 2,
    };
    s->dma_cmd_fifo_num++;
    xlnx_zynq_devcfg_dma_go(s);
}

constexpr RegisterAccessInfo xlnx_zynq_devcfg_regs_info[] = {
    {.name = "CTRL",
     .reset = 0x0c006000,
     .rsvd = 0x107fe000,
     .pre_write = r_ctrl_pre_write,
     .post_write = r_ctrl_post_write,
     .addr = A_CTRL},
    {.name = "LOCK", .rsvd = ~uint64_t(0x1f) & 0xffffffff, .pre_write = r_lock_pre_write, .addr = A_LOCK},
    {.name = "CFG", .reset = 0x50b, .rsvd = 0xfffff00f, .addr = A_CFG},
    {.name = "INT_STS",
     .w1c = ~uint64_t(R_INT_STS_RSVD) & 0xffffffff,
     .reset = 0x88020000,
     .rsvd = R_INT_STS_RSVD,
     .post_write = r_ixr_post_write,
     .addr = A_INT_STS},
    {.name = "INT_MASK",
     .reset = 0xffffffff,
     .rsvd = R_INT_STS_RSVD,
     .post_write = r_ixr_post_write,
     .addr = A_INT_MASK},
    {.name = "STATUS", .ro = 0xffffffff, .reset = 0x40000820, .addr = A_STATUS},
    {.name = "DMA_SRC_ADDR", .addr = A_DMA_SRC_ADDR},
    {.name = "DMA_DST_ADDR", .addr = A_DMA_DST_ADDR},
    {.name = "DMA_SRC_LEN", .ro = 0xf8000000, .addr = A_DMA_SRC_LEN},
    {.name = "DMA_DST_LEN", .ro = 0xf8000000, .post_write = r_dma_dst_len_post_write, .addr = A_DMA_DST_LEN},
    {.name = "ROM_SHADOW", .rsvd = 0xffffffff, .addr = A_ROM_SHADOW},
    {.name = "SW_ID", .addr = A_SW_ID},
    {.name = "UNLOCK", .post_write = r_unlock_post_write, .addr = A_UNLOCK},
    {.name = "MCTRL",
     .ro = ~uint64_t(MCTRL_PCAP_LPBK) & 0xffffffff,
     .reset = 0x20800008,
     .rsvd = 0x00f00303,
     .addr = A_MCTRL},
};

void xlnx_zynq_devcfg_reset(XlnxPs7DevCfg* s) {
    devcfg_resetting = true;
    register_reset_all(s->regs_info);
    devcfg_resetting = false;
    // The commands under way stop.
    s->dma_cmd_fifo_num = 0;
    if (s->dma_bh) {
        bh_cancel(s->dma_bh);
    }
    xlnx_zynq_devcfg_update_ixr(s);
}

void xlnx_zynq_devcfg_init(XlnxPs7DevCfg* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_container(&s->iomem, s, "devcfg", XLNX_ZYNQ_DEVCFG_R_MAX * 4);
    s->block = register_init_block32(s, xlnx_zynq_devcfg_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                     XLNX_ZYNQ_DEVCFG_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->block->mem);
    sysbus_init_mmio(s, &s->iomem);
}

// The bottom half belongs to the main loop, which a device made only to list its options does not have.
void xlnx_zynq_devcfg_realize(XlnxPs7DevCfg* s, Error**) {
    s->dma_bh = main_loop_bh_create({xlnx_zynq_devcfg_dma_go, s}, "xlnx_zynq_devcfg_dma", &s->mem_reentrancy_guard);
}

/// The queue count indexes the queue; a queue saved between two passes goes on.
int xlnx_zynq_devcfg_post_load(XlnxPs7DevCfg* s, int) {
    if (s->dma_cmd_fifo_num > XLNX_ZYNQ_DEVCFG_DMA_CMD_FIFO_LEN) {
        return -1;
    }
    if (s->dma_cmd_fifo_num) {
        bh_schedule(s->dma_bh);
    }
    return 0;
}

constexpr VMStateField xlnx_zynq_devcfg_dma_cmd_fields[] = {
    VMSTATE(XlnxPs7DevCfgDMACmd, src_addr),
    VMSTATE(XlnxPs7DevCfgDMACmd, dest_addr),
    VMSTATE(XlnxPs7DevCfgDMACmd, src_len),
    VMSTATE(XlnxPs7DevCfgDMACmd, dest_len),
};
constexpr VMStateDescription xlnx_zynq_devcfg_dma_cmd_vmstate{
    .name = "xlnx_zynq_devcfg_dma_cmd",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xlnx_zynq_devcfg_dma_cmd_fields,
};

constexpr VMStateField xlnx_zynq_devcfg_fields[] = {
    VMSTATE_STRUCT(XlnxPs7DevCfg, dma_cmd_fifo, xlnx_zynq_devcfg_dma_cmd_vmstate),
    VMSTATE(XlnxPs7DevCfg, dma_cmd_fifo_num),
    VMSTATE(XlnxPs7DevCfg, regs),
};
constexpr VMStateDescription xlnx_zynq_devcfg_vmstate{
    .name = "xlnx_zynq_devcfg",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xlnx_zynq_devcfg_post_load>,
    .fields = xlnx_zynq_devcfg_fields,
};

void xlnx_zynq_devcfg_class_init(DeviceClass* dc) {
    dc->realize = hook<xlnx_zynq_devcfg_realize>;
    dc->reset = hook<xlnx_zynq_devcfg_reset>;
    dc->vmsd = &xlnx_zynq_devcfg_vmstate;
}

const TypeRegistration<XlnxPs7DevCfg> xlnx_zynq_devcfg_type{{
    .name = TYPE_XLNX_ZYNQ_DEVCFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_zynq_devcfg_init>,
    .class_init = hook<xlnx_zynq_devcfg_class_init>,
}};

}  // namespace
}  // namespace zova
