// The octal-SPI flash controller of the Versal: up to four flashes on one bus, reached through a direct-access
// window, queued indirect transfers through 1 KiB SRAMs (which a CSU DMA channel can drain), software-triggered
// commands with an optional memory bank, and the registers. Every flash access is a whole command, sent at once.

#include <algorithm>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/dma/xlnx_csu_dma.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr char TYPE_XILINX_VERSAL_OSPI[] = "xlnx.versal-ospi";

enum Addr : hwaddr {
    A_CONFIG_REG = 0x000,
    A_DEV_INSTR_RD_CONFIG_REG = 0x004,
    A_DEV_INSTR_WR_CONFIG_REG = 0x008,
    A_DEV_DELAY_REG = 0x00c,
    A_RD_DATA_CAPTURE_REG = 0x010,
    A_DEV_SIZE_CONFIG_REG = 0x014,
    A_SRAM_PARTITION_CFG_REG = 0x018,
    A_IND_AHB_ADDR_TRIGGER_REG = 0x01c,
    A_DMA_PERIPH_CONFIG_REG = 0x020,
    A_REMAP_ADDR_REG = 0x024,
    A_MODE_BIT_CONFIG_REG = 0x028,
    A_SRAM_FILL_REG = 0x02c,
    A_TX_THRESH_REG = 0x030,
    A_RX_THRESH_REG = 0x034,
    A_WRITE_COMPLETION_CTRL_REG = 0x038,
    A_NO_OF_POLLS_BEF_EXP_REG = 0x03c,
    A_IRQ_STATUS_REG = 0x040,
    A_IRQ_MASK_REG = 0x044,
    A_LOWER_WR_PROT_REG = 0x050,
    A_UPPER_WR_PROT_REG = 0x054,
    A_WR_PROT_CTRL_REG = 0x058,
    A_INDIRECT_READ_XFER_CTRL_REG = 0x060,
    A_INDIRECT_READ_XFER_WATERMARK_REG = 0x064,
    A_INDIRECT_READ_XFER_START_REG = 0x068,
    A_INDIRECT_READ_XFER_NUM_BYTES_REG = 0x06c,
    A_INDIRECT_WRITE_XFER_CTRL_REG = 0x070,
    A_INDIRECT_WRITE_XFER_WATERMARK_REG = 0x074,
    A_INDIRECT_WRITE_XFER_START_REG = 0x078,
    A_INDIRECT_WRITE_XFER_NUM_BYTES_REG = 0x07c,
    A_INDIRECT_TRIGGER_ADDR_RANGE_REG = 0x080,
    A_FLASH_COMMAND_CTRL_MEM_REG = 0x08c,
    A_FLASH_CMD_CTRL_REG = 0x090,
    A_FLASH_CMD_ADDR_REG = 0x094,
    A_FLASH_RD_DATA_LOWER_REG = 0x0a0,
    A_FLASH_RD_DATA_UPPER_REG = 0x0a4,
    A_FLASH_WR_DATA_LOWER_REG = 0x0a8,
    A_FLASH_WR_DATA_UPPER_REG = 0x0ac,
    A_POLLING_FLASH_STATUS_REG = 0x0b0,
    A_PHY_CONFIGURATION_REG = 0x0b4,
    A_PHY_MASTER_CONTROL_REG = 0x0b8,
    A_DLL_OBSERVABLE_LOWER_REG = 0x0bc,
    A_DLL_OBSERVABLE_UPPER_REG = 0x0c0,
    A_OPCODE_EXT_LOWER_REG = 0x0e0,
    A_OPCODE_EXT_UPPER_REG = 0x0e4,
    A_MODULE_ID_REG = 0x0fc,
};
// The last offset, 0xfc, gives 0xfc / 4 + 1 = 64 registers. The same count sizes the register
// arrays and, times four, the 256-byte MMIO region.
constexpr unsigned XILINX_VERSAL_OSPI_R_MAX = A_MODULE_ID_REG / 4 + 1;

// Shared by the command FIFO and the indirect SRAM of each direction. The largest
// software-triggered read, 512 bytes, therefore fits the command FIFOs in one go.
constexpr uint32_t RXFF_SZ = 1024;
constexpr uint32_t TXFF_SZ = 1024;
constexpr int NUM_CS = 4;
// Equals the largest bank read that ospi_stig_membank_rd_bytes can return, 16 << 5. Raising that
// limit without this one would let a command write past stig_membank.
constexpr unsigned MAX_STIG_MEMBANK = 512;

// CONFIG_REG
constexpr uint32_t CONFIG_ENB_SPI = 1u << 0;
constexpr uint32_t CONFIG_ENB_DIR_ACC_CTLR = 1u << 7;
constexpr uint32_t CONFIG_PERIPH_SEL_DEC = 1u << 9;
constexpr unsigned CONFIG_PERIPH_CS_LINES_SHIFT = 10;
constexpr uint32_t CONFIG_ENB_DMA_IF = 1u << 15;
constexpr uint32_t CONFIG_ENB_AHB_ADDR_REMAP = 1u << 16;
constexpr uint32_t CONFIG_ENABLE_AHB_DECODER = 1u << 23;
// DEV_INSTR_WR_CONFIG_REG
constexpr uint32_t WEL_DIS = 1u << 8;
// Interrupt bits.
constexpr uint32_t IRQ_INDIRECT_OP_DONE = 1u << 2;
constexpr uint32_t IRQ_INDIRECT_XFER_REJECT = 1u << 3;
constexpr uint32_t IRQ_PROT_WR_ATTEMPT = 1u << 4;
constexpr uint32_t IRQ_INDIRECT_XFER_LEVEL_BREACH = 1u << 6;
constexpr uint32_t IRQ_INDRD_SRAM_FULL = 1u << 12;
constexpr uint32_t IRQ_STIG_REQ = 1u << 14;
// Indirect control bits.
constexpr uint32_t IND_START = 1u << 0;
constexpr uint32_t IND_CANCEL = 1u << 1;
constexpr uint32_t IND_STATUS = 1u << 2;
constexpr uint32_t IND_SRAM_FULL = 1u << 3;
constexpr uint32_t IND_QUEUED = 1u << 4;
constexpr uint32_t IND_DONE_STATUS = 1u << 5;
constexpr unsigned IND_NUM_OPS_DONE_SHIFT = 6;
constexpr uint32_t IND_NUM_OPS_DONE = 0x3u << IND_NUM_OPS_DONE_SHIFT;
// FLASH_CMD_CTRL_REG
constexpr uint32_t STIG_CMD_EXEC = 1u << 0;
constexpr uint32_t STIG_MEM_BANK_EN = 1u << 2;
constexpr uint32_t STIG_ENB_WRITE_DATA = 1u << 15;
constexpr uint32_t STIG_ENB_COMD_ADDR = 1u << 19;
constexpr uint32_t STIG_ENB_READ_DATA = 1u << 23;

// One indirect transfer. Operations come in pairs per direction: slot 0 is the running one and
// slot 1 the one waiting behind it. done_bytes must stay at or below num_bytes, because the
// remaining length is computed by unsigned subtraction.
struct OSPIIndOp {
    uint32_t flash_addr = 0;
    uint32_t num_bytes = 0;
    uint32_t done_bytes = 0;
    // Doubles as the "slot is free" flag, so a fresh or cancelled slot reads as completed and can
    // be queued into.
    bool completed = true;
};

// rx_fifo and tx_fifo are scratch space for a single flash command and are emptied around each
// one. rx_sram and tx_sram live longer: they carry indirect data between the flash side and the
// window across several accesses. The rest is the register file, the two operation pairs and the
// routing flags that decide whether a window access is direct or indirect.
struct XlnxVersalOspi : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegion iomem_dac;
    uint8_t num_cs = 0;
    IRQ* cs_lines[NUM_CS] = {};
    SSIBus* spi = nullptr;
    Fifo8 rx_fifo;
    Fifo8 tx_fifo;
    Fifo8 rx_sram;
    Fifo8 tx_sram;
    IRQ* irq = nullptr;
    // Optional link to the DMA engine. While it is null, a DMA-driven indirect read only logs a
    // configuration error.
    Object* dma_src = nullptr;
    bool ind_write_disabled = false;
    bool dac_with_indac = false;
    // Driven by the "ospi-mux-sel" input and not by a register. Direct access needs both this and
    // the enable bit in CONFIG_REG.
    bool dac_enable = false;
    // True only while ospi_ind_rd_dma is inside its call to the DMA engine. Window reads arriving
    // in that time re-enter ospi_do_indirect_read, and this flag keeps them from starting a second
    // DMA or reporting the operation as finished.
    bool src_dma_inprog = false;
    OSPIIndOp rd_ind_op[2];
    OSPIIndOp wr_ind_op[2];
    uint32_t regs[XILINX_VERSAL_OSPI_R_MAX] = {};
    RegisterInfo regs_info[XILINX_VERSAL_OSPI_R_MAX];
    RegisterBlockPtr reg_array;
    uint8_t stig_membank[MAX_STIG_MEMBANK] = {};
};

constexpr ObjectCast<XlnxVersalOspi> XILINX_VERSAL_OSPI{TYPE_XILINX_VERSAL_OSPI};

XlnxVersalOspi* ospi_of(RegisterInfo* reg) { return XILINX_VERSAL_OSPI(reg->opaque); }
// Takes the byte offset from Addr and returns a reference, so callers can modify the stored
// register directly, bypassing the access masks and hooks of the register table.
uint32_t& oreg(XlnxVersalOspi* s, hwaddr addr) { return s->regs[addr / 4]; }
// Extracts a field, for example bits(0x101002, 4, 12) = 0x100. The width must stay below 32, or
// the shift that builds the mask is undefined.
constexpr uint32_t bits(uint32_t v, unsigned shift, unsigned width) { return (v >> shift) & ((1u << width) - 1); }

// An event that arrives while its mask bit is clear is lost, not held back: setting the mask later
// does not bring it up. This only latches the status; the output changes when ospi_update_irq_line
// runs.
void set_irq(XlnxVersalOspi* s, uint32_t set_mask) {
    // The status takes only what the mask lets through.
    oreg(s, A_IRQ_STATUS_REG) |= oreg(s, A_IRQ_MASK_REG) & set_mask;
}

// The mask is applied again here because a status bit may have been latched before its mask bit
// was cleared, and because the read watermark bit is set without looking at the mask.
void ospi_update_irq_line(XlnxVersalOspi* s) {
    zova_set_irq(s->irq, (oreg(s, A_IRQ_STATUS_REG) & oreg(s, A_IRQ_MASK_REG)) != 0);
}

uint8_t ospi_get_wr_opcode(XlnxVersalOspi* s) { return uint8_t(oreg(s, A_DEV_INSTR_WR_CONFIG_REG)); }
uint8_t ospi_get_rd_opcode(XlnxVersalOspi* s) { return uint8_t(oreg(s, A_DEV_INSTR_RD_CONFIG_REG)); }
// The field holds the count minus one. The reset value 0x101002 has 2 in its low nibble, so
// flashes start with 3-byte addresses.
unsigned ospi_get_num_addr_bytes(XlnxVersalOspi* s) { return (oreg(s, A_DEV_SIZE_CONFIG_REG) & 0xf) + 1; }
// The reset value 0x101002 gives 0x100, a 256-byte page. The field can be programmed to zero,
// which ospi_do_indirect_write has to allow for.
uint32_t ospi_get_page_sz(XlnxVersalOspi* s) { return bits(oreg(s, A_DEV_SIZE_CONFIG_REG), 4, 12); }

// Queues the address most significant byte first, as SPI flashes expect: 0x123456 with three bytes
// goes out as 0x12, 0x34, 0x56. The index is signed so that the loop can end below zero.
void ospi_stig_addr(XlnxVersalOspi* s, uint32_t addr, unsigned num_addr_bytes) {
    for (int i = int(num_addr_bytes) - 1; i >= 0 && !fifo8_is_full_check(&s->tx_fifo); i--) {
        fifo8_push(&s->tx_fifo, uint8_t(addr >> (8 * i)));
    }
}

// The size field can ask for up to 16 bytes, but the address has 32 bits. The cap at 4 keeps the
// shift in ospi_stig_addr within range.
void ospi_tx_fifo_push_address(XlnxVersalOspi* s, uint32_t flash_addr) {
    ospi_stig_addr(s, flash_addr, std::min(ospi_get_num_addr_bytes(s), 4u));
}

void ospi_tx_fifo_push(XlnxVersalOspi* s, uint8_t byte) {
    if (!fifo8_is_full_check(&s->tx_fifo)) {
        fifo8_push(&s->tx_fifo, byte);
    }
}

// SPI is full duplex, so each byte sent brings one back, including meaningless replies to the
// opcode and address. Callers must select a chip first and discard those replies before they
// collect data. When rx_fifo is full the bytes still go out and only the replies are dropped.
void ospi_flush_txfifo(XlnxVersalOspi* s) {
    while (!fifo8_is_empty_check(&s->tx_fifo)) {
        const uint32_t tx_rx = fifo8_pop(&s->tx_fifo);
        const uint8_t reply = uint8_t(ssi_transfer(s->spi, tx_rx));
        if (!fifo8_is_full_check(&s->rx_fifo)) {
            fifo8_push(&s->rx_fifo, reply);
        }
    }
}

// The chip selects are active low, so driving 1 everywhere ends the current command.
void ospi_disable_cs(XlnxVersalOspi* s) {
    for (int i = 0; i < s->num_cs; i++) {
        zova_set_irq(s->cs_lines[i], 1);
    }
}

void ospi_update_cs_lines(XlnxVersalOspi* s) {
    const uint32_t f = bits(oreg(s, A_CONFIG_REG), CONFIG_PERIPH_CS_LINES_SHIFT, 4);
    const uint32_t cs = (oreg(s, A_CONFIG_REG) & CONFIG_PERIPH_SEL_DEC) ? f : ((f | ~(f + 1)) & 0xf);
    for (int i = 0; i < s->num_cs; i++) {
        zova_set_irq(s->cs_lines[i], (cs >> i) & 1);
    }
}

// Each chip has a 2-bit code starting at bit 21: code 0 means 64 MiB and code 3 means 512 MiB.
uint64_t flash_sz(XlnxVersalOspi* s, int cs) {
    const uint32_t code = bits(oreg(s, A_DEV_SIZE_CONFIG_REG), 21 + 2 * unsigned(cs), 2);
    return uint64_t(64) * 1024 * 1024 << code;
}

// Treats the flashes as laid end to end and picks the first whose end lies above the address. With
// four 64 MiB chips, 0x05000000 (80 MiB) is past the first end and below the second, so chip 1 is
// selected. The address itself is not rebased to the chosen chip.
void ospi_ahb_decoder_enable_cs(XlnxVersalOspi* s, hwaddr addr) {
    uint64_t end = 0;
    for (int cs = 0; cs < s->num_cs; cs++) {
        end += flash_sz(s, cs);
        if (addr < end) {
            for (int i = 0; i < s->num_cs; i++) {
                zova_set_irq(s->cs_lines[i], i == cs ? 0 : 1);
            }
            return;
        }
    }
    // Past the last configured chip no line is touched, so the lines keep the level they had
    // before the call.
    log_guest_error("OSPI flash address does not fit in configuration\n");
}

bool ospi_ahb_decoder(XlnxVersalOspi* s) { return oreg(s, A_CONFIG_REG) & CONFIG_ENABLE_AHB_DECODER; }

// Only direct accesses pass by_addr, since they have a window address to decode. For the others,
// and with the decoder off, the chip comes from CONFIG_REG.
void ospi_select(XlnxVersalOspi* s, bool by_addr, hwaddr addr) {
    if (by_addr && ospi_ahb_decoder(s)) {
        ospi_ahb_decoder_enable_cs(s, addr);
    } else {
        ospi_update_cs_lines(s);
    }
}

// Builds the head of a read command but sends nothing. The caller selects the chip, flushes, and
// drops the replies before clocking in data.
void ospi_tx_fifo_push_rd_op_addr(XlnxVersalOspi* s, uint32_t flash_addr) {
    fifo8_empty_out(&s->tx_fifo);
    ospi_tx_fifo_push(s, ospi_get_rd_opcode(s));
    ospi_tx_fifo_push_address(s, flash_addr);
}

// Sends the write enable opcode 0x06 as a command of its own, with its own select and deselect,
// because SPI flashes set the write latch when the chip select rises. It empties both command
// FIFOs, so it has to run before the caller queues its program command.
void ospi_flash_write_enable(XlnxVersalOspi* s, bool by_addr, hwaddr addr) {
    if (oreg(s, A_DEV_INSTR_WR_CONFIG_REG) & WEL_DIS) {
        return;
    }
    fifo8_empty_out(&s->tx_fifo);
    ospi_tx_fifo_push(s, 0x06);
    ospi_select(s, by_addr, addr);
    ospi_flush_txfifo(s);
    ospi_disable_cs(s);
    fifo8_empty_out(&s->rx_fifo);
}

// Indirect operations.

bool ospi_ind_op_queue_up(OSPIIndOp (&ops)[2], uint32_t flash_addr, uint32_t num_bytes, Fifo8* sram) {
    // Slot 0 is tried first, so slot 1 is taken only while an operation is running. That keeps the
    // order of the two.
    for (int i = 0; i < 2; i++) {
        if (ops[i].completed) {
            // Only a new running operation may clear the SRAM. Doing so for a waiting one would
            // destroy bytes the running one still has in there. Data left unread from an earlier,
            // finished read is discarded at this point.
            if (i == 0) {
                fifo8_empty_out(sram);
            }
            ops[i] = {flash_addr, num_bytes, 0, false};
            // Logged only; the operation has already been accepted with its unaligned length.
            if (num_bytes % 4) {
                log_guest_error("OSPI indirect op num bytes not word aligned\n");
            }
            return true;
        }
    }
    // Both slots are busy. The callers turn this into the transfer-reject interrupt.
    return false;
}

// Promotes the waiting operation, or leaves both slots free if there was none. It does not start
// the promoted one, which proceeds at the next transfer call for that direction.
void ospi_ind_op_next(OSPIIndOp (&ops)[2]) {
    ops[0] = ops[1];
    // Without this the same operation would sit in both slots and run twice.
    ops[1].completed = true;
}

void ospi_ind_op_all_cancel(XlnxVersalOspi* s) {
    for (OSPIIndOp* ops : {s->rd_ind_op, s->wr_ind_op}) {
        ops[0].completed = true;
        ops[1].completed = true;
    }
}

// The count has two bits and saturates at 3, since a fourth completion would otherwise carry into
// bit 8. Example: 0x40 (one done) becomes 0xa0, that is count 2 plus the done flag.
uint32_t ospi_ind_done_count_up(uint32_t ctrl) {
    const uint32_t cnt = std::min<uint32_t>(((ctrl & IND_NUM_OPS_DONE) >> IND_NUM_OPS_DONE_SHIFT) + 1, 3);
    return (ctrl & ~IND_NUM_OPS_DONE) | (cnt << IND_NUM_OPS_DONE_SHIFT) | IND_DONE_STATUS;
}

// The slots are shifted before the interrupt test, so the test sees a promoted operation as still
// pending. With two reads queued, the first completion only raises the count; the interrupt waits
// until both directions are idle.
void ospi_ind_op_completed(XlnxVersalOspi* s, hwaddr ctrl, OSPIIndOp (&ops)[2]) {
    oreg(s, ctrl) = ospi_ind_done_count_up(oreg(s, ctrl));
    ospi_ind_op_next(ops);
    if (s->rd_ind_op[0].completed && s->wr_ind_op[0].completed) {
        set_irq(s, IRQ_INDIRECT_OP_DONE);
    }
}

// The range field is an exponent: the reset value 4 gives a 16-byte area, the maximum 15 gives 32
// KiB.
uint32_t ospi_get_ind_area_size(XlnxVersalOspi* s) {
    return 1u << std::min<uint32_t>(oreg(s, A_INDIRECT_TRIGGER_ADDR_RANGE_REG) & 0xf, 31);
}

void ospi_do_indirect_read(XlnxVersalOspi* s);

// Asks the DMA engine for the whole operation in one call, although the SRAM holds at most 1 KiB
// of it. Reads that reach the window during the call drain the SRAM through ospi_indac_read, which
// refills it from the flash, so the operation can run to its end inside this function.
void ospi_ind_rd_dma(XlnxVersalOspi* s) {
    const uint32_t burst = 1u << (oreg(s, A_DMA_PERIPH_CONFIG_REG) & 0xf);
    const uint32_t single = 1u << bits(oreg(s, A_DMA_PERIPH_CONFIG_REG), 8, 4);
    const uint32_t area = ospi_get_ind_area_size(s);
    OSPIIndOp& op = s->rd_ind_op[0];
    // Objects when the length is a multiple of neither size, or when a size exceeds the trigger
    // area. With burst 16 and single 4, 6 bytes give 6 & 15 & 3 = 2 and are reported, while 8
    // bytes give 0 and pass. The transfer is attempted either way.
    if ((op.num_bytes & (burst - 1) & (single - 1)) || burst > area || single > area) {
        log_guest_error("OSPI DMA burst size / single size config error\n");
    }
    // Must be set before the call and cleared after it, because the nested window reads test it.
    s->src_dma_inprog = true;
    if (!s->dma_src || XLNX_CSU_DMA_GET_CLASS(s->dma_src)->read(s->dma_src, 0, op.num_bytes) != MEMTX_OK) {
        log_guest_error("OSPI DMA configuration error\n");
    }
    s->src_dma_inprog = false;
}

// Fills rx_sram from the flash until it is full or the operation is done, one whole read command
// per chunk. A 2048-byte read without DMA loads 1024 bytes at the start; after that each 4-byte
// window read makes room and fetches 4 more from where done_bytes points. On entry slot 0 must
// hold an unfinished operation, or a completion would be counted twice.
void ospi_do_indirect_read(XlnxVersalOspi* s) {
    OSPIIndOp* op = &s->rd_ind_op[0];
    // Taken before the loop because done_bytes moves. It marks the outermost call that began the
    // operation, as opposed to refills nested inside the DMA.
    const bool top_level = op->done_bytes == 0 && !s->src_dma_inprog;
    while (!op->completed && !fifo8_is_full_check(&s->rx_sram)) {
        const uint32_t addr = op->flash_addr + op->done_bytes;
        const uint32_t n = std::min(fifo8_free_space(&s->rx_sram), op->num_bytes - op->done_bytes);
        ospi_tx_fifo_push_rd_op_addr(s, addr);
        ospi_update_cs_lines(s);
        ospi_flush_txfifo(s);
        // These are the replies to opcode and address, not flash data.
        fifo8_empty_out(&s->rx_fifo);
        // Data goes straight from the bus to rx_sram, one zero byte sent per byte read. n never
        // exceeds the free space, so the push cannot overflow.
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t b = uint8_t(ssi_transfer(s->spi, 0));
            fifo8_push(&s->rx_sram, b);
        }
        ospi_disable_cs(s);
        op->done_bytes += n;
        if (op->done_bytes >= op->num_bytes) {
            op->done_bytes = op->num_bytes;
            op->completed = true;
        }
        if (oreg(s, A_INDIRECT_READ_XFER_WATERMARK_REG)) {
            // The read side's watermark shows regardless of the mask.
            oreg(s, A_IRQ_STATUS_REG) |= IRQ_INDIRECT_XFER_LEVEL_BREACH;
        }
        // The DMA is started only once the first chunk is in the SRAM, and never from a nested
        // call.
        if ((oreg(s, A_CONFIG_REG) & CONFIG_ENB_DMA_IF) && !s->src_dma_inprog) {
            ospi_ind_rd_dma(s);
            // Nested refills work on this same slot, so after the DMA returns the operation may be
            // finished and must be checked again before another chunk is computed.
            op = &s->rd_ind_op[0];
            if (op->completed) {
                break;
            }
        }
        if (n == 0) {
            break;
        }
    }
    // Also true when the last chunk exactly fills the SRAM, for instance after a 1024-byte read
    // without DMA.
    if (fifo8_is_full_check(&s->rx_sram)) {
        oreg(s, A_INDIRECT_READ_XFER_CTRL_REG) |= IND_SRAM_FULL;
        set_irq(s, IRQ_INDRD_SRAM_FULL);
    }
    const bool dma_on = oreg(s, A_CONFIG_REG) & CONFIG_ENB_DMA_IF;
    // Without DMA, whichever call fetches the last byte reports completion. With DMA only the
    // outermost call does, so a nested refill cannot shift the slots while the outer calls still
    // use slot 0.
    if (s->rd_ind_op[0].completed && (!dma_on || top_level)) {
        ospi_ind_op_completed(s, A_INDIRECT_READ_XFER_CTRL_REG, s->rd_ind_op);
    }
}

// Drains tx_sram into page program commands. The call made when the operation is started finds the
// SRAM just emptied and sends nothing; the window writes that follow bring the data. A page size
// of zero keeps the loop from running. Slot 0 must be unfinished on entry, as for reads.
void ospi_do_indirect_write(XlnxVersalOspi* s) {
    OSPIIndOp* op = &s->wr_ind_op[0];
    const uint32_t pagesz = ospi_get_page_sz(s);
    while (!op->completed && !fifo8_is_empty_check(&s->tx_sram) && pagesz) {
        const uint32_t addr = op->flash_addr + op->done_bytes;
        uint32_t end = addr + std::min(fifo8_used_count(&s->tx_sram), pagesz);
        // Chunks stop at a page boundary, since a page program that runs past one wraps inside the
        // page. With 256-byte pages, address 0x1f0 and 64 bytes waiting, end is 0x230 and the
        // boundary 0x200, so 16 bytes go first and the other 48 start at 0x200. The mask relies on
        // the page size being a power of two.
        const uint32_t boundary = end & uint32_t(-int32_t(pagesz));
        if (boundary > addr) {
            end = boundary;
        }
        // The chunk must fit in the command FIFO with its opcode and address.
        const uint32_t room = TXFF_SZ - 1 - 4;
        const uint32_t n = std::min({end - addr, op->num_bytes - op->done_bytes, room});
        if (n == 0) {
            break;
        }
        // Needed for every chunk, because the flash drops its write latch after each program. It
        // comes before the opcode is queued since it empties tx_fifo.
        ospi_flash_write_enable(s, false, 0);
        fifo8_empty_out(&s->tx_fifo);
        fifo8_empty_out(&s->rx_fifo);
        ospi_tx_fifo_push(s, ospi_get_wr_opcode(s));
        ospi_tx_fifo_push_address(s, addr);
        for (uint32_t i = 0; i < n && !fifo8_is_empty_check(&s->tx_sram); i++) {
            ospi_tx_fifo_push(s, fifo8_pop(&s->tx_sram));
        }
        ospi_update_cs_lines(s);
        ospi_flush_txfifo(s);
        ospi_disable_cs(s);
        fifo8_empty_out(&s->rx_fifo);
        op->done_bytes += n;
        if (op->done_bytes >= op->num_bytes) {
            op->completed = true;
        }
    }
    if (oreg(s, A_INDIRECT_WRITE_XFER_WATERMARK_REG)) {
        set_irq(s, IRQ_INDIRECT_XFER_LEVEL_BREACH);
    }
    if (s->wr_ind_op[0].completed) {
        ospi_ind_op_completed(s, A_INDIRECT_WRITE_XFER_CTRL_REG, s->wr_ind_op);
    }
}

// Register hooks.

uint64_t ospi_sram_fill_postr(RegisterInfo* reg, uint64_t) {
    // The read level sits in the low half and the write level in the high half, so two full SRAMs
    // read as 0x04000400.
    XlnxVersalOspi* s = ospi_of(reg);
    return fifo8_used_count(&s->rx_sram) | (uint64_t(fifo8_used_count(&s->tx_sram)) << 16);
}

// Keeps software from writing the completion count directly. A write without the done bit carries
// over the stored count and flag. With stored 0xa0 (count 2, done), writing 0x20 yields 0x40: one
// completion left and the flag cleared. It depends on stored being the register's value from
// before the write.
uint64_t ospi_ind_xfer_ctrl_prew(uint32_t stored, uint64_t value) {
    // Acknowledging a completion takes one from the count.
    if (value & IND_DONE_STATUS) {
        uint32_t cnt = (stored & IND_NUM_OPS_DONE) >> IND_NUM_OPS_DONE_SHIFT;
        cnt = (cnt - 1) & 3;
        value = (value & ~uint64_t(IND_NUM_OPS_DONE | IND_DONE_STATUS)) | (uint64_t(cnt) << IND_NUM_OPS_DONE_SHIFT);
    } else {
        value =
            (value & ~uint64_t(IND_NUM_OPS_DONE | IND_DONE_STATUS)) | (stored & (IND_NUM_OPS_DONE | IND_DONE_STATUS));
    }
    return value;
}

uint64_t ospi_ind_rd_xfer_ctrl_prew(RegisterInfo* reg, uint64_t value) {
    return ospi_ind_xfer_ctrl_prew(oreg(ospi_of(reg), A_INDIRECT_READ_XFER_CTRL_REG), value);
}

uint64_t ospi_ind_wr_xfer_ctrl_prew(RegisterInfo* reg, uint64_t value) {
    return ospi_ind_xfer_ctrl_prew(oreg(ospi_of(reg), A_INDIRECT_WRITE_XFER_CTRL_REG), value);
}

// Runs the transfer inside the register write, as far as the SRAM or the DMA allows. START is
// handled before CANCEL, so a write with both bits starts an operation and then drops whatever is
// unfinished. Both bits clear themselves in the register. Cancelling adds nothing to the
// completion count and raises no interrupt.
void ospi_ind_rd_xfer_ctrl_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalOspi* s = ospi_of(reg);
    if (value & IND_START) {
        if (ospi_ind_op_queue_up(s->rd_ind_op, oreg(s, A_INDIRECT_READ_XFER_START_REG),
                                 oreg(s, A_INDIRECT_READ_XFER_NUM_BYTES_REG), &s->rx_sram)) {
            ospi_do_indirect_read(s);
        } else {
            set_irq(s, IRQ_INDIRECT_XFER_REJECT);
        }
        oreg(s, A_INDIRECT_READ_XFER_CTRL_REG) &= ~IND_START;
    }
    if (value & IND_CANCEL) {
        s->rd_ind_op[0].completed = true;
        s->rd_ind_op[1].completed = true;
        fifo8_empty_out(&s->rx_sram);
        oreg(s, A_INDIRECT_READ_XFER_CTRL_REG) &= ~IND_CANCEL;
    }
}

// Mirrors the read side, except that a start usually only queues, as the data has yet to arrive
// through the window. With indirect writes disabled by property, nothing is queued or cancelled.
void ospi_ind_wr_xfer_ctrl_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalOspi* s = ospi_of(reg);
    if (s->ind_write_disabled) {
        return;
    }
    if (value & IND_START) {
        if (ospi_ind_op_queue_up(s->wr_ind_op, oreg(s, A_INDIRECT_WRITE_XFER_START_REG),
                                 oreg(s, A_INDIRECT_WRITE_XFER_NUM_BYTES_REG), &s->tx_sram)) {
            ospi_do_indirect_write(s);
        } else {
            set_irq(s, IRQ_INDIRECT_XFER_REJECT);
        }
        oreg(s, A_INDIRECT_WRITE_XFER_CTRL_REG) &= ~IND_START;
    }
    if (value & IND_CANCEL) {
        s->wr_ind_op[0].completed = true;
        s->wr_ind_op[1].completed = true;
        fifo8_empty_out(&s->tx_sram);
        oreg(s, A_INDIRECT_WRITE_XFER_CTRL_REG) &= ~IND_CANCEL;
    }
}

// The busy and queued bits are worked out from the slots at each read, so the stored copies never
// matter. One running operation shows as 0x04, a second one behind it as 0x14.
uint64_t ospi_ind_status(const OSPIIndOp (&ops)[2], uint64_t value) {
    value &= ~uint64_t(IND_STATUS | IND_QUEUED);
    if (!ops[0].completed) {
        value |= IND_STATUS;
        if (!ops[1].completed) {
            value |= IND_QUEUED;
        }
    }
    return value;
}

uint64_t ospi_ind_rd_xfer_ctrl_postr(RegisterInfo* reg, uint64_t value) {
    return ospi_ind_status(ospi_of(reg)->rd_ind_op, value);
}

uint64_t ospi_ind_wr_xfer_ctrl_postr(RegisterInfo* reg, uint64_t value) {
    return ospi_ind_status(ospi_of(reg)->wr_ind_op, value);
}

// Codes 0 to 5 give 16 to 512 bytes, the last filling the bank exactly.
unsigned ospi_stig_membank_rd_bytes(XlnxVersalOspi* s) {
    const uint32_t code = bits(oreg(s, A_FLASH_COMMAND_CTRL_MEM_REG), 16, 3);
    // Sizes 6 and 7 are not defined; they read nothing.
    return code <= 5 ? 16u << code : 0;
}

// Runs one software-built command to its end within the register write. Writing 0x9fa00001 sends
// opcode 0x9f, then clocks in three bytes (field 2, plus one) and leaves them in the lower read
// data register, first byte lowest. If both the write and the read bit are set, write data is sent
// and no read bytes are clocked.
void ospi_flash_cmd_ctrl_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalOspi* s = ospi_of(reg);
    if (!(oreg(s, A_CONFIG_REG) & CONFIG_ENB_SPI) || !(value & STIG_CMD_EXEC)) {
        return;
    }
    const uint32_t cmd = uint32_t(value);
    fifo8_empty_out(&s->tx_fifo);
    fifo8_empty_out(&s->rx_fifo);
    ospi_tx_fifo_push(s, uint8_t(cmd >> 24));
    if (cmd & STIG_ENB_COMD_ADDR) {
        ospi_stig_addr(s, oreg(s, A_FLASH_CMD_ADDR_REG), bits(cmd, 16, 2) + 1);
    }
    ospi_update_cs_lines(s);
    unsigned rd_bytes = 0;
    if (cmd & STIG_ENB_WRITE_DATA) {
        const uint64_t data = uint64_t(oreg(s, A_FLASH_WR_DATA_UPPER_REG)) << 32 | oreg(s, A_FLASH_WR_DATA_LOWER_REG);
        // One to eight bytes, taken from the lowest byte of the lower register upwards.
        for (unsigned i = 0; i < bits(cmd, 12, 3) + 1; i++) {
            ospi_tx_fifo_push(s, uint8_t(data >> (8 * i)));
        }
    } else if (cmd & STIG_ENB_READ_DATA) {
        // Opcode and address go out first so their replies can be thrown away. The chip select
        // stays low until the data has been clocked, which makes both flushes one command to the
        // flash.
        ospi_flush_txfifo(s);
        fifo8_empty_out(&s->rx_fifo);
        rd_bytes = (cmd & STIG_MEM_BANK_EN) ? ospi_stig_membank_rd_bytes(s) : bits(cmd, 20, 3) + 1;
        for (unsigned i = 0; i < rd_bytes; i++) {
            ospi_tx_fifo_push(s, 0);
        }
    }
    ospi_flush_txfifo(s);
    ospi_disable_cs(s);
    if (cmd & STIG_ENB_READ_DATA) {
        if (cmd & STIG_MEM_BANK_EN) {
            for (unsigned i = 0; i < rd_bytes && !fifo8_is_empty_check(&s->rx_fifo); i++) {
                s->stig_membank[i] = fifo8_pop(&s->rx_fifo);
            }
            // The read data registers show the last eight bytes of a bank read: after 16 bytes
            // they start at offset 8. The max keeps the offset at 0 when nothing was read, instead
            // of pointing before the array.
            const uint8_t* last = s->stig_membank + std::max(rd_bytes, 8u) - 8;
            oreg(s, A_FLASH_RD_DATA_LOWER_REG) = load_le<uint32_t>(last);
            oreg(s, A_FLASH_RD_DATA_UPPER_REG) = load_le<uint32_t>(last + 4);
        } else {
            uint64_t data = 0;
            for (unsigned i = 0; i < rd_bytes && !fifo8_is_empty_check(&s->rx_fifo); i++) {
                data |= uint64_t(fifo8_pop(&s->rx_fifo)) << (8 * i);
            }
            oreg(s, A_FLASH_RD_DATA_LOWER_REG) = uint32_t(data);
            oreg(s, A_FLASH_RD_DATA_UPPER_REG) = uint32_t(data >> 32);
        }
    }
    // The command is already finished here, so software polling this bit sees it clear on its
    // first read.
    oreg(s, A_FLASH_CMD_CTRL_REG) &= ~STIG_CMD_EXEC;
    set_irq(s, IRQ_STIG_REQ);
}

// Fetches one byte of the bank that an earlier bank read filled. Writing 0x00300001 picks index 3
// and puts that byte in bits 8 to 15, then clears the request bit. The 9-bit index cannot go
// beyond 511.
void ospi_flash_cmd_ctrl_mem_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalOspi* s = ospi_of(reg);
    if (!(oreg(s, A_CONFIG_REG) & CONFIG_ENB_SPI) || !(value & 1)) {
        return;
    }
    const uint32_t idx = bits(uint32_t(value), 20, 9);
    uint32_t& r = oreg(s, A_FLASH_COMMAND_CTRL_MEM_REG);
    r = (r & ~0xff00u) | (uint32_t(s->stig_membank[idx % MAX_STIG_MEMBANK]) << 8);
    r &= ~1u;
}

// Returns the value from before the step and stores the next one, so software polling from zero
// sees 0, 1, 2 and so on, one step per read.
uint64_t ospi_dll_obs_upper_postr(RegisterInfo* reg, uint64_t value) {
    XlnxVersalOspi* s = ospi_of(reg);
    const uint32_t lock = uint32_t(value) & 0x7f;
    if (lock <= 7) {
        // A lock counter that settles at 8.
        oreg(s, A_DLL_OBSERVABLE_UPPER_REG) = (uint32_t(value) & ~0x7fu) | (lock + 1);
    }
    return value;
}

// ro marks bits a guest write cannot change and w1c those cleared by writing one. The hooks carry
// the behaviour: on the indirect control registers pre_write guards the completion count,
// post_write starts or cancels, and post_read overlays the live status. Code in this controller
// that updates registers through oreg is not bound by these masks.
constexpr RegisterAccessInfo ospi_regs_info[] = {
    {.name = "CONFIG_REG", .ro = 0x9c000000, .reset = 0x80780081, .addr = A_CONFIG_REG},
    {.name = "DEV_INSTR_RD_CONFIG_REG", .ro = 0xe0ecc800, .reset = 0x3, .addr = A_DEV_INSTR_RD_CONFIG_REG},
    {.name = "DEV_INSTR_WR_CONFIG_REG", .ro = 0xe0fcce00, .reset = 0x2, .addr = A_DEV_INSTR_WR_CONFIG_REG},
    {.name = "DEV_DELAY_REG", .addr = A_DEV_DELAY_REG},
    {.name = "RD_DATA_CAPTURE_REG", .ro = 0xfff0fec0, .reset = 0x1, .addr = A_RD_DATA_CAPTURE_REG},
    {.name = "DEV_SIZE_CONFIG_REG", .ro = 0xe0000000, .reset = 0x101002, .addr = A_DEV_SIZE_CONFIG_REG},
    {.name = "SRAM_PARTITION_CFG_REG", .ro = 0xffffff00, .reset = 0x80, .addr = A_SRAM_PARTITION_CFG_REG},
    {.name = "IND_AHB_ADDR_TRIGGER_REG", .addr = A_IND_AHB_ADDR_TRIGGER_REG},
    {.name = "DMA_PERIPH_CONFIG_REG", .ro = 0xfffff0f0, .addr = A_DMA_PERIPH_CONFIG_REG},
    {.name = "REMAP_ADDR_REG", .addr = A_REMAP_ADDR_REG},
    {.name = "MODE_BIT_CONFIG_REG", .ro = 0xffff7800, .reset = 0x200, .addr = A_MODE_BIT_CONFIG_REG},
    {.name = "SRAM_FILL_REG", .ro = 0xffffffff, .post_read = ospi_sram_fill_postr, .addr = A_SRAM_FILL_REG},
    {.name = "TX_THRESH_REG", .ro = 0xffffffe0, .reset = 0x1, .addr = A_TX_THRESH_REG},
    {.name = "RX_THRESH_REG", .ro = 0xffffffe0, .reset = 0x1, .addr = A_RX_THRESH_REG},
    {.name = "WRITE_COMPLETION_CTRL_REG", .ro = 0x1800, .reset = 0x10005, .addr = A_WRITE_COMPLETION_CTRL_REG},
    {.name = "NO_OF_POLLS_BEF_EXP_REG", .reset = 0xffffffff, .addr = A_NO_OF_POLLS_BEF_EXP_REG},
    {.name = "IRQ_STATUS_REG", .ro = 0xfff08000, .w1c = 0xf7fff, .addr = A_IRQ_STATUS_REG},
    {.name = "IRQ_MASK_REG", .ro = 0xfff08000, .addr = A_IRQ_MASK_REG},
    {.name = "LOWER_WR_PROT_REG", .addr = A_LOWER_WR_PROT_REG},
    {.name = "UPPER_WR_PROT_REG", .addr = A_UPPER_WR_PROT_REG},
    {.name = "WR_PROT_CTRL_REG", .ro = 0xfffffffc, .addr = A_WR_PROT_CTRL_REG},
    {.name = "INDIRECT_READ_XFER_CTRL_REG",
     .ro = 0xffffffd4,
     .w1c = 0x8,
     .pre_write = ospi_ind_rd_xfer_ctrl_prew,
     .post_write = ospi_ind_rd_xfer_ctrl_postw,
     .post_read = ospi_ind_rd_xfer_ctrl_postr,
     .addr = A_INDIRECT_READ_XFER_CTRL_REG},
    {.name = "INDIRECT_READ_XFER_WATERMARK_REG", .addr = A_INDIRECT_READ_XFER_WATERMARK_REG},
    {.name = "INDIRECT_READ_XFER_START_REG", .addr = A_INDIRECT_READ_XFER_START_REG},
    {.name = "INDIRECT_READ_XFER_NUM_BYTES_REG", .addr = A_INDIRECT_READ_XFER_NUM_BYTES_REG},
    {.name = "INDIRECT_WRITE_XFER_CTRL_REG",
     .ro = 0xffffffdc,
     .w1c = 0x20,
     .pre_write = ospi_ind_wr_xfer_ctrl_prew,
     .post_write = ospi_ind_wr_xfer_ctrl_postw,
     .post_read = ospi_ind_wr_xfer_ctrl_postr,
     .addr = A_INDIRECT_WRITE_XFER_CTRL_REG},
    {.name = "INDIRECT_WRITE_XFER_WATERMARK_REG", .reset = 0xffffffff, .addr = A_INDIRECT_WRITE_XFER_WATERMARK_REG},
    {.name = "INDIRECT_WRITE_XFER_START_REG", .addr = A_INDIRECT_WRITE_XFER_START_REG},
    {.name = "INDIRECT_WRITE_XFER_NUM_BYTES_REG", .addr = A_INDIRECT_WRITE_XFER_NUM_BYTES_REG},
    {.name = "INDIRECT_TRIGGER_ADDR_RANGE_REG",
     .ro = 0xfffffff0,
     .reset = 0x4,
     .addr = A_INDIRECT_TRIGGER_ADDR_RANGE_REG},
    {.name = "FLASH_COMMAND_CTRL_MEM_REG",
     .ro = 0xe008fffe,
     .post_write = ospi_flash_cmd_ctrl_mem_postw,
     .addr = A_FLASH_COMMAND_CTRL_MEM_REG},
    {.name = "FLASH_CMD_CTRL_REG", .ro = 0x7a, .post_write = ospi_flash_cmd_ctrl_postw, .addr = A_FLASH_CMD_CTRL_REG},
    {.name = "FLASH_CMD_ADDR_REG", .addr = A_FLASH_CMD_ADDR_REG},
    {.name = "FLASH_RD_DATA_LOWER_REG", .ro = 0xffffffff, .addr = A_FLASH_RD_DATA_LOWER_REG},
    {.name = "FLASH_RD_DATA_UPPER_REG", .ro = 0xffffffff, .addr = A_FLASH_RD_DATA_UPPER_REG},
    {.name = "FLASH_WR_DATA_LOWER_REG", .addr = A_FLASH_WR_DATA_LOWER_REG},
    {.name = "FLASH_WR_DATA_UPPER_REG", .addr = A_FLASH_WR_DATA_UPPER_REG},
    {.name = "POLLING_FLASH_STATUS_REG", .ro = 0xfff0ffff, .addr = A_POLLING_FLASH_STATUS_REG},
    {.name = "PHY_CONFIGURATION_REG", .ro = 0x1f80ff80, .reset = 0x40000000, .addr = A_PHY_CONFIGURATION_REG},
    {.name = "PHY_MASTER_CONTROL_REG", .ro = 0xfe08ff80, .reset = 0x800000, .addr = A_PHY_MASTER_CONTROL_REG},
    {.name = "DLL_OBSERVABLE_LOWER_REG", .ro = 0xffffffff, .addr = A_DLL_OBSERVABLE_LOWER_REG},
    {.name = "DLL_OBSERVABLE_UPPER_REG",
     .ro = 0xffffffff,
     .post_read = ospi_dll_obs_upper_postr,
     .addr = A_DLL_OBSERVABLE_UPPER_REG},
    {.name = "OPCODE_EXT_LOWER_REG", .reset = 0x13edfa00, .addr = A_OPCODE_EXT_LOWER_REG},
    {.name = "OPCODE_EXT_UPPER_REG", .ro = 0xffff, .reset = 0x6f90000, .addr = A_OPCODE_EXT_UPPER_REG},
    {.name = "MODULE_ID_REG", .ro = 0xffffffff, .reset = 0x300, .addr = A_MODULE_ID_REG},
};

// Hooks only latch status bits, and a write may also clear status or change the mask, so the
// output is recomputed once after the whole write has taken effect.
void ospi_reg_write(RegisterInfoArray* block, hwaddr addr, uint64_t value, unsigned size) {
    XlnxVersalOspi* s = XILINX_VERSAL_OSPI(block->r[0]->opaque);
    register_write_memory(block, addr, value, size);
    ospi_update_irq_line(s);
}

constexpr MemoryRegionOps ospi_ops{
    .read = hook<register_read_memory>,
    .write = hook<ospi_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The window.

bool ospi_is_indac_area(XlnxVersalOspi* s, hwaddr addr) {
    // With the mux set to direct access and no mixing allowed, the whole window is direct,
    // whatever the registers say.
    if (!s->dac_with_indac && s->dac_enable) {
        return false;
    }
    // Under DMA every offset counts as indirect, so the trigger address does not matter.
    if (oreg(s, A_CONFIG_REG) & CONFIG_ENB_DMA_IF) {
        return true;
    }
    const uint32_t trigger = oreg(s, A_IND_AHB_ADDR_TRIGGER_REG);
    // Window offsets lack the top address bits, so they are borrowed from the trigger. With
    // trigger 0xc0000000 and the reset range of 16 bytes, offset 0x8 is inside and 0x10 is not.
    // The 64-bit sums avoid wrapping for a trigger near the top of the range.
    const uint64_t a = addr + (trigger & 0xf0000000u);
    return a >= trigger && a < uint64_t(trigger) + ospi_get_ind_area_size(s);
}

bool ospi_dac_enabled(XlnxVersalOspi* s) { return (oreg(s, A_CONFIG_REG) & CONFIG_ENB_DIR_ACC_CTLR) && s->dac_enable; }

// Callers remap first, so write protection, chip decoding and the flash command work on the same
// remapped address.
hwaddr ospi_remap(XlnxVersalOspi* s, hwaddr addr) {
    if (oreg(s, A_CONFIG_REG) & CONFIG_ENB_AHB_ADDR_REMAP) {
        addr += oreg(s, A_REMAP_ADDR_REG);
    }
    return addr;
}

// One read command per 32-bit access. The first flush sends opcode and address, whose replies are
// dropped; the second clocks in four bytes under the same chip select. The byte at the lowest
// flash address ends up in the low bits.
uint64_t ospi_dac_read(XlnxVersalOspi* s, hwaddr addr) {
    if (!ospi_dac_enabled(s)) {
        log_guest_error("OSPI AHB rd while DAC disabled\n");
        return 0;
    }
    addr = ospi_remap(s, addr);
    ospi_tx_fifo_push_rd_op_addr(s, uint32_t(addr));
    ospi_select(s, true, addr);
    ospi_flush_txfifo(s);
    fifo8_empty_out(&s->rx_fifo);
    for (int i = 0; i < 4; i++) {
        ospi_tx_fifo_push(s, 0);
    }
    ospi_flush_txfifo(s);
    uint32_t value = 0;
    for (int i = 0; i < 4 && !fifo8_is_empty_check(&s->rx_fifo); i++) {
        value |= uint32_t(fifo8_pop(&s->rx_fifo)) << (8 * i);
    }
    ospi_disable_cs(s);
    return value;
}

// Bit 1 of the control register switches protection on and bit 0 inverts the range. Bounds count
// in blocks, and the upper one is inclusive, hence the + 1. At reset a block is 1 << 16 bytes, so
// lower 1 and upper 2 cover 0x10000 up to but not including 0x30000.
bool ospi_is_write_protected(XlnxVersalOspi* s, hwaddr addr) {
    const uint32_t ctrl = oreg(s, A_WR_PROT_CTRL_REG);
    if (!(ctrl & 2)) {
        return false;
    }
    const uint32_t block = 1u << std::min<uint32_t>(bits(oreg(s, A_DEV_SIZE_CONFIG_REG), 16, 5), 31);
    const uint32_t lower = oreg(s, A_LOWER_WR_PROT_REG) * block;
    const uint32_t upper = (oreg(s, A_UPPER_WR_PROT_REG) + 1) * block;
    const bool inside = addr >= lower && addr < upper;
    return (ctrl & 1) ? !inside : inside;
}

void ospi_dac_write(XlnxVersalOspi* s, hwaddr addr, uint64_t value) {
    if (!ospi_dac_enabled(s)) {
        log_guest_error("OSPI AHB wr while DAC disabled\n");
        return;
    }
    addr = ospi_remap(s, addr);
    if (ospi_is_write_protected(s, addr)) {
        set_irq(s, IRQ_PROT_WR_ATTEMPT);
        // Window writes do not pass through ospi_reg_write, so the output has to be updated here.
        ospi_update_irq_line(s);
        log_guest_error("OSPI writing into write protected area\n");
        return;
    }
    // Goes out as a separate command to the same chip, before the program command is queued,
    // because it empties tx_fifo.
    ospi_flash_write_enable(s, true, addr);
    fifo8_empty_out(&s->tx_fifo);
    fifo8_empty_out(&s->rx_fifo);
    ospi_tx_fifo_push(s, ospi_get_wr_opcode(s));
    ospi_tx_fifo_push_address(s, uint32_t(addr));
    for (int i = 0; i < 4; i++) {
        ospi_tx_fifo_push(s, uint8_t(value >> (8 * i)));
    }
    ospi_select(s, true, addr);
    ospi_flush_txfifo(s);
    ospi_disable_cs(s);
    fifo8_empty_out(&s->rx_fifo);
}

// Pops up to four bytes, lowest first; bytes missing from the SRAM read as zero. The refill comes
// after the pops, when there is room for it, and only while an operation is unfinished.
uint64_t ospi_indac_read(XlnxVersalOspi* s) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && !fifo8_is_empty_check(&s->rx_sram); i++) {
        value |= uint32_t(fifo8_pop(&s->rx_sram)) << (8 * i);
    }
    if (!s->rd_ind_op[0].completed) {
        ospi_do_indirect_read(s);
    }
    return value;
}

// Needs a running operation, as the target address comes from it and not from the window offset.
// The bytes are passed on to the flash at once, so tx_sram seldom holds more than one access.
void ospi_indac_write(XlnxVersalOspi* s, uint64_t value) {
    if (s->wr_ind_op[0].completed) {
        log_guest_error("OSPI wr into indac area while no ongoing indac wr\n");
        return;
    }
    for (int i = 0; i < 4 && !fifo8_is_full_check(&s->tx_sram); i++) {
        fifo8_push(&s->tx_sram, uint8_t(value >> (8 * i)));
    }
    ospi_do_indirect_write(s);
}

uint64_t ospi_dac_region_read(XlnxVersalOspi* s, hwaddr addr, unsigned) {
    if (!(oreg(s, A_CONFIG_REG) & CONFIG_ENB_SPI)) {
        log_guest_error("OSPI AHB rd while OSPI disabled\n");
        return 0;
    }
    return ospi_is_indac_area(s, addr) ? ospi_indac_read(s) : ospi_dac_read(s, addr);
}

// With indirect writes disabled, even a write inside the trigger area is handled as a direct one.
void ospi_dac_region_write(XlnxVersalOspi* s, hwaddr addr, uint64_t value, unsigned) {
    if (!(oreg(s, A_CONFIG_REG) & CONFIG_ENB_SPI)) {
        log_guest_error("OSPI AHB wr while OSPI disabled\n");
        return;
    }
    if (!s->ind_write_disabled && ospi_is_indac_area(s, addr)) {
        ospi_indac_write(s, value);
    } else {
        ospi_dac_write(s, addr, value);
    }
}

// Only 32-bit accesses are accepted, which matches handlers that move four bytes and ignore the
// size argument.
constexpr MemoryRegionOps ospi_dac_ops{
    .read = hook<ospi_dac_region_read>,
    .write = hook<ospi_dac_region_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void ospi_mux_sel(XlnxVersalOspi* s, int, int level) { s->dac_enable = level != 0; }

// The mux input level and the memory bank are left alone: dac_enable follows an outside line, not
// the controller's own state.
void xlnx_versal_ospi_reset(XlnxVersalOspi* s) {
    register_reset_all(s->regs_info);
    fifo8_empty_out(&s->rx_fifo);
    fifo8_empty_out(&s->tx_fifo);
    fifo8_empty_out(&s->rx_sram);
    fifo8_empty_out(&s->tx_sram);
    ospi_ind_op_all_cancel(s);
    // Has to follow register_reset_all, which would otherwise overwrite these bits.
    oreg(s, A_DLL_OBSERVABLE_LOWER_REG) |= 0x8001;
}

// The chip select outputs are registered here, after the interrupt output that the init function
// adds, which fixes their order among the device's lines.
void xlnx_versal_ospi_realize(XlnxVersalOspi* s, Error**) {
    s->num_cs = NUM_CS;
    s->spi = ssi_create_bus(s, "spi0");
    for (IRQ*& line : s->cs_lines) {
        sysbus_init_irq(s, &line);
    }
    fifo8_create(&s->rx_fifo, RXFF_SZ);
    fifo8_create(&s->tx_fifo, TXFF_SZ);
    fifo8_create(&s->rx_sram, RXFF_SZ);
    fifo8_create(&s->tx_sram, TXFF_SZ);
}

// The registers become the first MMIO region and the 512 MiB flash window the second. Whoever maps
// the device depends on that order.
void xlnx_versal_ospi_init(XlnxVersalOspi* s) {
    memory_region_init_container(&s->iomem, s, TYPE_XILINX_VERSAL_OSPI, XILINX_VERSAL_OSPI_R_MAX * 4);
    s->reg_array =
        register_init_block32(s, ospi_regs_info, s->regs_info, s->regs, &ospi_ops, false, XILINX_VERSAL_OSPI_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->reg_array->mem);
    sysbus_init_mmio(s, &s->iomem);
    memory_region_init_with_ops(&s->iomem_dac, s, &ospi_dac_ops, s, "xlnx.versal-ospi-dac", 0x20000000);
    sysbus_init_mmio(s, &s->iomem_dac);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in_named(s, hook<ospi_mux_sel>, "ospi-mux-sel", 1);
}

// Refuses a saved state with more bytes done than requested. The remaining length is unsigned, so
// resuming such an operation would give a huge count.
int xlnx_versal_ospi_post_load(XlnxVersalOspi* s, int) {
    for (const OSPIIndOp* ops : {s->rd_ind_op, s->wr_ind_op}) {
        for (int i = 0; i < 2; i++) {
            if (ops[i].done_bytes > ops[i].num_bytes) {
                return -1;
            }
        }
    }
    return 0;
}

constexpr VMStateField ospi_ind_op_fields[] = {
    VMSTATE(OSPIIndOp, flash_addr),
    VMSTATE(OSPIIndOp, num_bytes),
    VMSTATE(OSPIIndOp, done_bytes),
    VMSTATE(OSPIIndOp, completed),
};
constexpr VMStateDescription vmstate_ospi_ind_op{
    .name = "OSPIIndOp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ospi_ind_op_fields,
};

// Besides registers and FIFOs this keeps both operation pairs, so a half-finished indirect
// transfer resumes at its done_bytes. The two behaviour properties are saved too, so a loaded
// state overrides the configured values. num_cs is left out because realize always sets it to the
// same value.
constexpr VMStateField ospi_fields[] = {
    VMSTATE(XlnxVersalOspi, rx_fifo),
    VMSTATE(XlnxVersalOspi, tx_fifo),
    VMSTATE(XlnxVersalOspi, rx_sram),
    VMSTATE(XlnxVersalOspi, tx_sram),
    VMSTATE(XlnxVersalOspi, ind_write_disabled),
    VMSTATE(XlnxVersalOspi, dac_with_indac),
    VMSTATE(XlnxVersalOspi, dac_enable),
    VMSTATE(XlnxVersalOspi, src_dma_inprog),
    VMSTATE_STRUCT(XlnxVersalOspi, rd_ind_op, vmstate_ospi_ind_op),
    VMSTATE_STRUCT(XlnxVersalOspi, wr_ind_op, vmstate_ospi_ind_op),
    VMSTATE(XlnxVersalOspi, regs),
    VMSTATE(XlnxVersalOspi, stig_membank),
};
constexpr VMStateDescription vmstate_xlnx_versal_ospi{
    .name = TYPE_XILINX_VERSAL_OSPI,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xlnx_versal_ospi_post_load>,
    .fields = ospi_fields,
};

constexpr Property xlnx_versal_ospi_properties[] = {
    PROPERTY(XlnxVersalOspi, dac_with_indac, "dac-with-indac", false),
    PROPERTY(XlnxVersalOspi, ind_write_disabled, "indac-write-disabled", false),
    PROPERTY_LINK(XlnxVersalOspi, dma_src, "dma-src", TYPE_XLNX_CSU_DMA),
};

void xlnx_versal_ospi_class_init(DeviceClass* dc) {
    dc->reset = hook<xlnx_versal_ospi_reset>;
    dc->realize = hook<xlnx_versal_ospi_realize>;
    dc->vmsd = &vmstate_xlnx_versal_ospi;
    device_class_set_props(dc, xlnx_versal_ospi_properties);
}

const TypeRegistration<XlnxVersalOspi> xlnx_versal_ospi_type{{
    .name = TYPE_XILINX_VERSAL_OSPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_versal_ospi_init>,
    .class_init = hook<xlnx_versal_ospi_class_init>,
}};

}  // namespace
}  // namespace zova
