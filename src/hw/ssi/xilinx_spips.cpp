// The SPI and quad-SPI controllers of the Zynq-7000, and the generic QSPI controller of the ZynqMP built on them.
// Bytes move from a transmit FIFO over one or two SPI buses into a receive FIFO within the register access that
// starts them. The quad-SPI types watch the flash commands go by, so that dummy bytes become the right number of
// dummy clocks and the link widens to two or four lanes when the command asks; they can stripe bits over two
// buses, and they serve a linear window of flash, 1 KiB at a time. The generic controller runs 32-bit entries
// from a command FIFO, and can hand what it receives to a stream sink.

#include <algorithm>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/interfaces.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Three device types share one engine: a register write fills tx_fifo, sets the chip selects and
// calls xilinx_spips_check_flush, which has xilinx_spips_flush_txfifo exchange the bytes and queue
// the replies in rx_fifo. The quad type adds a flash window, whose reads build a command and push
// it through the same engine. The ZynqMP type sends offsets below 0x100 down that path and keeps a
// second register file and FIFOs for its generic mode, where xlnx_zynqmp_qspips_flush_fifo_g runs
// the entries. Status and interrupt lines are recomputed from the FIFOs after the accesses that
// change them.
constexpr char TYPE_XILINX_SPIPS[] = "xlnx.ps7-spi";
constexpr char TYPE_XILINX_QSPIPS[] = "xlnx.ps7-qspi";
constexpr char TYPE_XLNX_ZYNQMP_QSPIPS[] = "xlnx.usmp-gqspi";

constexpr int MAX_NUM_BUSSES = 2;
constexpr unsigned XLNX_SPIPS_R_MAX = 0x100 / 4;
constexpr unsigned XLNX_ZYNQMP_SPIPS_R_MAX = 0x200 / 4;
constexpr unsigned LQSPI_CACHE_SIZE = 1024;
constexpr unsigned LQSPI_ADDRESS_BITS = 24;
constexpr uint64_t LQSPI_WINDOW_SIZE = 0x2000000;
constexpr unsigned RXFF_A_Q = 64 * 4;
constexpr unsigned TXFF_A_Q = 64 * 4;
constexpr unsigned ZYNQMP_GQSPI_FIFO_SIZE = 256;
constexpr unsigned ZYNQMP_GQSPI_CMD_FIFO_SIZE = 128;
constexpr uint32_t QSPI_DMA_MAX_BURST_SIZE = 2048;
// Counted in passes of the loop in xlnx_zynqmp_qspips_flush_fifo_g; one pass moves at most one
// byte on each of the two buses.
constexpr unsigned GQSPI_RUN_BUDGET = 1u << 16;

// Registers of the Zynq-7000 part, as word indices.
enum : unsigned {
    R_CONFIG = 0x00 / 4,
    R_INTR_STATUS = 0x04 / 4,
    R_INTR_EN = 0x08 / 4,
    R_INTR_DIS = 0x0c / 4,
    R_INTR_MASK = 0x10 / 4,
    R_EN = 0x14 / 4,
    R_DELAY = 0x18 / 4,
    R_TX_DATA = 0x1c / 4,
    R_RX_DATA = 0x20 / 4,
    R_SLAVE_IDLE_COUNT = 0x24 / 4,
    R_TX_THRES = 0x28 / 4,
    R_RX_THRES = 0x2c / 4,
    R_GPIO = 0x30 / 4,
    R_LPBK_DLY_ADJ = 0x38 / 4,
    R_TXD1 = 0x80 / 4,
    R_TXD2 = 0x84 / 4,
    R_TXD3 = 0x88 / 4,
    R_LQSPI_CFG = 0xa0 / 4,
    R_LQSPI_STS = 0xa4 / 4,
    R_CMND = 0xc0 / 4,
    R_TRANSFER_SIZE = 0xc4 / 4,
    R_DUMMY_CYCLE_EN = 0xc8 / 4,
    R_ECO = 0xf8 / 4,
    R_MOD_ID = 0xfc / 4,
};

// These bits read as 0 and keep their old value on a write. R_CONFIG_MANSTRT, bit 16, is one of
// them, so a start request is acted on but not stored.
constexpr uint32_t R_CONFIG_RSVD = 0x7bf50000;
constexpr uint32_t R_CONFIG_ENDIAN = 1u << 26;
constexpr uint32_t R_CONFIG_MODEFAIL_GEN_EN = 1u << 17;
constexpr uint32_t R_CONFIG_MANSTRT = 1u << 16;
constexpr uint32_t R_CONFIG_MANSTRTEN = 1u << 15;
constexpr uint32_t R_CONFIG_MANUAL_CS = 1u << 14;
constexpr uint32_t R_CONFIG_CS = 0xfu << 10;
constexpr unsigned R_CONFIG_CS_SHIFT = 10;

constexpr uint32_t IXR_RX_FIFO_FULL = 1u << 5;
constexpr uint32_t IXR_RX_FIFO_NOT_EMPTY = 1u << 4;
constexpr uint32_t IXR_TX_FIFO_FULL = 1u << 3;
constexpr uint32_t IXR_TX_FIFO_NOT_FULL = 1u << 2;
constexpr uint32_t IXR_RX_FIFO_OVERFLOW = 1u << 0;
constexpr uint32_t IXR_ALL = 0x1fff;
// The bits that xilinx_spips_update_ixr rebuilds from the FIFOs; bits 7 to 11 include the empty
// flag of the transmit side, bit 8. The overflow bit is left out and so stays latched.
constexpr uint32_t IXR_SELF_CLEAR =
    IXR_RX_FIFO_NOT_EMPTY | IXR_TX_FIFO_FULL | IXR_TX_FIFO_NOT_FULL | IXR_RX_FIFO_FULL | (0x1fu << 7);
constexpr uint32_t IXR_TX_FIFO_EMPTY = 1u << 8;

constexpr uint32_t LQSPI_CFG_LQ_MODE = 1u << 31;
constexpr uint32_t LQSPI_CFG_TWO_MEM = 1u << 30;
constexpr uint32_t LQSPI_CFG_SEP_BUS = 1u << 29;
// Despite its name, this bit is used in R_LQSPI_STS, where it says which of two stacked flashes is
// addressed.
constexpr uint32_t LQSPI_CFG_U_PAGE = 1u << 28;
constexpr uint32_t LQSPI_CFG_ADDR4 = 1u << 27;
constexpr uint32_t LQSPI_CFG_MODE_EN = 1u << 25;
constexpr unsigned LQSPI_CFG_MODE_SHIFT = 16;
constexpr uint32_t LQSPI_CFG_MODE_WIDTH = 8;
constexpr unsigned LQSPI_CFG_DUMMY_SHIFT = 8;
constexpr uint32_t LQSPI_CFG_DUMMY_WIDTH = 3;
constexpr uint32_t LQSPI_CFG_INST_CODE = 0xff;

constexpr uint32_t R_CMND_RXFIFO_DRAIN = 1u << 19;
constexpr uint32_t R_CMND_EXT_ADD = 1u << 15;
constexpr unsigned R_CMND_RX_DISCARD_SHIFT = 8;
constexpr uint32_t R_CMND_RX_DISCARD_WIDTH = 7;
constexpr uint32_t R_CMND_DMA_EN = 1u << 1;
constexpr uint32_t R_CMND_PUSH_WAIT = 1u << 0;

constexpr uint32_t MOD_ID_RESET = 0x01090106;
constexpr uint32_t LQSPI_CFG_RESET = 0x03a002eb;

// What the snooper expects of the next byte.
constexpr uint8_t SNOOP_CHECKING = 0xff;
// Address bytes are counted down to this value: a 3-byte address starts at 0xf2 and passes 0xf1, a
// 4-byte one starts at 0xf3.
constexpr uint8_t SNOOP_ADDR = 0xf0;
constexpr uint8_t SNOOP_NONE = 0xee;
// Small values above 0 are the number of dummy bytes still to come, so counting them down arrives
// at the data phase by itself.
constexpr uint8_t SNOOP_STRIPING = 0;

// Registers of the generic part, as word indices into its own file.
enum : unsigned {
    R_GQSPI_CFG = 0x100 / 4,
    R_GQSPI_ISR = 0x104 / 4,
    R_GQSPI_IER = 0x108 / 4,
    R_GQSPI_IDR = 0x10c / 4,
    R_GQSPI_IMR = 0x110 / 4,
    R_GQSPI_TX_THRESH = 0x128 / 4,
    R_GQSPI_RX_THRESH = 0x12c / 4,
    R_GQSPI_TXD = 0x11c / 4,
    R_GQSPI_RXD = 0x120 / 4,
    R_GQSPI_GPIO = 0x130 / 4,
    R_GQSPI_LPBK_DLY_ADJ = 0x138 / 4,
    R_GQSPI_GEN_FIFO = 0x140 / 4,
    R_GQSPI_SELECT = 0x144 / 4,
    R_GQSPI_FIFO_CTRL = 0x14c / 4,
    R_GQSPI_GFIFO_THRESH = 0x150 / 4,
    R_GQSPI_DATA_STS = 0x15c / 4,
    R_GQSPI_GF_SNAPSHOT = 0x160 / 4,
    R_GQSPI_MOD_ID = 0x1fc / 4,
};

constexpr uint32_t R_GQSPI_CFG_MODE_EN_SHIFT = 30;
constexpr uint32_t R_GQSPI_CFG_MODE_EN_DMA = 2;
constexpr uint32_t R_GQSPI_CFG_GEN_FIFO_START_MODE = 1u << 29;
constexpr uint32_t R_GQSPI_CFG_START_GEN_FIFO = 1u << 28;
constexpr uint32_t R_GQSPI_CFG_ENDIAN = 1u << 26;
constexpr uint32_t R_GQSPI_SELECT_GENERIC = 1u << 0;
constexpr uint32_t R_GQSPI_FIFO_CTRL_RX_RESET = 1u << 2;
constexpr uint32_t R_GQSPI_FIFO_CTRL_TX_RESET = 1u << 1;
constexpr uint32_t R_GQSPI_FIFO_CTRL_GENERIC_FIFO_RESET = 1u << 0;
constexpr uint32_t GQSPI_IXR_MASK = 0xfbe;
// Differs from GQSPI_IXR_MASK in bit 1 alone, which the update does not recompute.
constexpr uint32_t GQSPI_IXR_SELF_CLEAR = 0xfbc;
constexpr uint32_t IXR_GENERIC_FIFO_EMPTY = 1u << 7;
constexpr uint32_t IXR_GENERIC_FIFO_NOT_FULL = 1u << 9;
constexpr uint32_t IXR_GENERIC_FIFO_FULL = 1u << 10;
constexpr uint32_t IXR_RX_FIFO_EMPTY = 1u << 11;

// Fields of a generic FIFO entry.
constexpr uint32_t GF_IMMEDIATE_DATA = 0xff;
constexpr uint32_t GF_DATA_XFER = 1u << 8;
constexpr uint32_t GF_EXPONENT = 1u << 9;
constexpr uint32_t GF_LOW_CS = 1u << 12;
constexpr uint32_t GF_UP_CS = 1u << 13;
constexpr uint32_t GF_LOW_BUS = 1u << 14;
constexpr uint32_t GF_UP_BUS = 1u << 15;
constexpr uint32_t GF_TRANSMIT = 1u << 16;
constexpr uint32_t GF_RECIEVE = 1u << 17;
constexpr uint32_t GF_STRIPE = 1u << 18;

struct XilinxSPIPS : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    // The level last driven; -1 matches neither level, so the first update after realize drives
    // the line.
    int irqline = -1;
    uint8_t num_cs = 0;
    uint8_t num_busses = 0;
    uint8_t snoop_state = 0;
    // Dummy bytes expected after the address, or -1 when the command is not followed.
    int cmd_dummies = 0;
    // Lanes in use: 1, 2 or 4. The engine divides by it, so it must not be 0 when bytes move.
    uint8_t link_state = 0;
    uint8_t link_state_next = 0;
    // Bytes still to pass before link_state_next takes effect; 0 means no change is due.
    uint8_t link_state_next_when = 0;
    std::vector<IRQ*> cs_lines;
    // True for a selected line, the opposite of the level driven on it, as the outputs are active
    // low.
    std::vector<bool> cs_lines_state;
    SSIBus* spi[MAX_NUM_BUSSES] = {};
    Fifo8 rx_fifo;
    Fifo8 tx_fifo;
    uint8_t num_txrx_bytes = 0;
    // Replies still to drop, counted in clock cycles and not in bytes: a byte on 4 lanes uses up
    // 2.
    int rx_discard = 0;
    uint32_t regs[XLNX_SPIPS_R_MAX] = {};
    // A manual start the guest has asked for. It outlives one access, so that a long transfer can
    // carry on when the receive FIFO has been read.
    bool man_start_com = false;
};

struct XilinxQSPIPS : XilinxSPIPS {
    MemoryRegion mmlqspi;
    uint8_t lqspi_buf[LQSPI_CACHE_SIZE] = {};
    // Window address of the line held in lqspi_buf, or -1 for none.
    int64_t lqspi_cached_addr = -1;
};

struct XlnxZynqMPQSPIPS : XilinxQSPIPS {
    Object* dma = nullptr;
    int gqspi_irqline = 0;
    // Hides the regs of XilinxSPIPS. Through an XlnxZynqMPQSPIPS pointer, `regs` is this file; the
    // older registers need the qualified name or a pointer to the base type.
    uint32_t regs[XLNX_ZYNQMP_SPIPS_R_MAX] = {};
    Fifo8 rx_fifo_g;
    Fifo8 tx_fifo_g;
    struct {
        Fifo8 fifo;  ///< 32-bit entries, least significant byte first
    } fifo_g;
    // Bytes moved so far, of which only the remainder by 4 is used. Wrapping from 255 to 0 does no
    // harm, since 256 is a multiple of 4.
    uint8_t rx_fifo_g_align = 0;
    uint8_t tx_fifo_g_align = 0;
    bool man_start_com_g = false;
    uint32_t dma_burst_size = 0;
    uint8_t dma_buf[QSPI_DMA_MAX_BURST_SIZE] = {};
};

// Lets one realize function build all three types: each class supplies its register handlers and
// FIFO sizes.
struct XilinxSPIPSClass : SysBusDeviceClass {
    const MemoryRegionOps* reg_ops = nullptr;
    uint32_t rx_fifo_size = 0;
    uint32_t tx_fifo_size = 0;
};

[[maybe_unused]] constexpr ObjectCast<XilinxSPIPS> XILINX_SPIPS{TYPE_XILINX_SPIPS};
[[maybe_unused]] constexpr ObjectCast<XilinxQSPIPS> XILINX_QSPIPS{TYPE_XILINX_QSPIPS};
[[maybe_unused]] constexpr ObjectCast<XlnxZynqMPQSPIPS> XLNX_ZYNQMP_QSPIPS{TYPE_XLNX_ZYNQMP_QSPIPS};
[[maybe_unused]] constexpr ClassCast<XilinxSPIPSClass> XILINX_SPIPS_CLASS{TYPE_XILINX_SPIPS};

constexpr ClassOf<XilinxSPIPSClass> XILINX_SPIPS_GET_CLASS{TYPE_XILINX_SPIPS};

// With the reset value 0x03a002eb, shift 8 and width 3 give 2, and shift 16 and width 8 give 0xa0.
// The width must stay below 32 for the shift to be defined.
constexpr uint32_t field(uint32_t value, unsigned shift, unsigned width) {
    return (value >> shift) & ((1u << width) - 1);
}

// Two only when the guest has asked for two memories on separate buses and the device really has
// both; otherwise the engine uses spi[0] alone.
int num_effective_busses(const XilinxSPIPS* s) {
    return (s->regs[R_LQSPI_CFG] & LQSPI_CFG_SEP_BUS) && (s->regs[R_LQSPI_CFG] & LQSPI_CFG_TWO_MEM) &&
                   s->num_busses == 2
               ? 2
               : 1;
}

void xilinx_spips_update_cs(XilinxSPIPS* s, int field) {
    const int lines = s->num_cs * s->num_busses;
    for (int i = 0; i < lines; i++) {
        // Bit 31 is the sign bit of the mask, so lines from 31 up count as unselected and are not
        // shifted for.
        const bool new_state = i < 31 && (field & (1 << i));
        if (s->cs_lines_state[size_t(i)] != new_state) {
            s->cs_lines_state[size_t(i)] = new_state;
            // A change in either direction reloads the discard count, so it starts anew with each
            // command. The parameter hides the function of the same name, hence the qualified
            // call.
            s->rx_discard = int(::zova::field(s->regs[R_CMND], R_CMND_RX_DISCARD_SHIFT, R_CMND_RX_DISCARD_WIDTH));
        }
        zova_set_irq(s->cs_lines[size_t(i)], !new_state);
    }
    // The test looks only at bits that belong to real lines: with 4 lines the mask is 0xf. Higher
    // bits may be set in the argument and must not count as a selection.
    if (!(field & (lines >= 31 ? ~0 : (1 << lines) - 1))) {
        // Nothing selected: the next byte begins a new command, on one lane.
        s->snoop_state = SNOOP_CHECKING;
        s->cmd_dummies = 0;
        s->link_state = 1;
        s->link_state_next = 1;
        s->link_state_next_when = 0;
    }
}

/// The chip-select lines that the registers and the FIFO select now, bit i for line i.
int xilinx_spips_selected_lines(const XilinxSPIPS* s) {
    int f = int(~((s->regs[R_CONFIG] & R_CONFIG_CS) >> R_CONFIG_CS_SHIFT));
    if (num_effective_busses(s) == 2) {
        // One chip select drives the flash of each bus.
        f &= 0x1;
        f |= f << 3;
    } else if ((s->regs[R_LQSPI_CFG] & LQSPI_CFG_TWO_MEM) && (s->regs[R_LQSPI_STS] & LQSPI_CFG_U_PAGE)) {
        // The upper page of stacked flash is the second chip select.
        f &= 0x1;
        f <<= 1;
    }
    // Under automatic chip select the lines are active only while there is something to send, so
    // an empty FIFO ends the command.
    if (!(s->regs[R_CONFIG] & R_CONFIG_MANUAL_CS) && fifo8_is_empty_check(&s->tx_fifo)) {
        f = 0;
    }
    return f;
}

void xilinx_spips_update_cs_lines(XilinxSPIPS* s) { xilinx_spips_update_cs(s, xilinx_spips_selected_lines(s)); }

void xilinx_spips_update_ixr(XilinxSPIPS* s) {
    // In linear mode the FIFO bits stay as they are, since the window uses the same FIFOs for its
    // own reads; only the line is worked out again.
    if (!(s->regs[R_LQSPI_CFG] & LQSPI_CFG_LQ_MODE)) {
        s->regs[R_INTR_STATUS] &= ~IXR_SELF_CLEAR;
        // Two flags go by a threshold and not by their name. At the reset thresholds of 1,
        // RX_FIFO_NOT_EMPTY needs one byte, but TX_FIFO_NOT_FULL is on only while the transmit
        // FIFO is empty.
        s->regs[R_INTR_STATUS] |= (fifo8_is_full_check(&s->rx_fifo) ? IXR_RX_FIFO_FULL : 0) |
                                  (s->rx_fifo.num >= s->regs[R_RX_THRES] ? IXR_RX_FIFO_NOT_EMPTY : 0) |
                                  (fifo8_is_full_check(&s->tx_fifo) ? IXR_TX_FIFO_FULL : 0) |
                                  (fifo8_is_empty_check(&s->tx_fifo) ? IXR_TX_FIFO_EMPTY : 0) |
                                  (s->tx_fifo.num < s->regs[R_TX_THRES] ? IXR_TX_FIFO_NOT_FULL : 0);
    }
    const int new_irqline = (s->regs[R_INTR_STATUS] & s->regs[R_INTR_MASK] & IXR_ALL) != 0;
    if (new_irqline != s->irqline) {
        s->irqline = new_irqline;
        zova_set_irq(s->irq, s->irqline);
    }
}

void xilinx_spips_reset(XilinxSPIPS* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0);
    fifo8_empty_out(&s->rx_fifo);
    fifo8_empty_out(&s->tx_fifo);
    s->regs[R_CONFIG] |= R_CONFIG_MODEFAIL_GEN_EN;
    s->regs[R_SLAVE_IDLE_COUNT] = 0xff;
    s->regs[R_TX_THRES] = 1;
    s->regs[R_RX_THRES] = 1;
    s->regs[R_MOD_ID] = MOD_ID_RESET;
    s->regs[R_LQSPI_CFG] = LQSPI_CFG_RESET;
    s->link_state = 1;
    s->link_state_next = 1;
    s->link_state_next_when = 0;
    s->snoop_state = SNOOP_CHECKING;
    s->cmd_dummies = 0;
    s->man_start_com = false;
    // Comes after the thresholds and FIFOs are in place, because the status is computed from them.
    xilinx_spips_update_ixr(s);
    xilinx_spips_update_cs_lines(s);
}

// Deals the bits of `num` bytes round-robin over `num` bytes, most significant first, or gathers them back.
void stripe8(uint8_t* x, int num, bool dir) {
    uint8_t r[MAX_NUM_BUSSES] = {};
    assert(num <= MAX_NUM_BUSSES && "num <= MAX_NUM_BUSSES");
    // Spreading two bytes 0xaa, 0x00 gives 0xf0, 0x00: the first byte's bits 7, 5, 3 and 1 go to
    // output byte 0 and its other bits to byte 1. With `dir` true the same index pairs are used
    // the other way round, so the result is the exact inverse. For one byte nothing changes.
    for (int k = 0; k < 8 * num; k++) {
        const int in_byte = dir ? k % num : k / 8;
        const int in_bit = dir ? 7 - k / num : 7 - k % 8;
        const int out_byte = dir ? k / 8 : k % num;
        const int out_bit = dir ? 7 - k % 8 : 7 - k / num;
        if (x[in_byte] & (1 << in_bit)) {
            // Collected in a separate buffer, as writing into x would destroy bits still to be
            // read.
            r[out_byte] |= uint8_t(1 << out_bit);
        }
    }
    std::memcpy(x, r, size_t(num));
}

// Returns how many bytes of the transmit FIFO stand for dummy cycles after the address. 0 is a
// known command without any, while -1 tells the snooper to stop following the command altogether.
int xilinx_spips_num_dummies(const XilinxSPIPS* s, uint8_t command) {
    // Only the quad controller knows the flash commands.
    if (!object_dynamic_cast(const_cast<XilinxSPIPS*>(s), TYPE_XILINX_QSPIPS)) {
        return -1;
    }
    switch (command) {
    case 0x03:
    case 0x02:
    case 0xa2:
    case 0x32:
    case 0x13:
    case 0x12:
    case 0x34: return 0;
    case 0x0b:
    case 0x3b:
    case 0x6b:
    case 0x0c:
    case 0x3c:
    case 0x6c: return 1;
    case 0xbb:
    case 0xbc: return 2;
    case 0xeb:
    case 0xec: return 4;
    default: return -1;
    }
}

// These commands carry a 4-byte address by definition; for the others the guest chooses with
// EXT_ADD.
unsigned get_addr_length(const XilinxSPIPS* s, uint8_t cmd) {
    switch (cmd) {
    case 0x0c:
    case 0x12:
    case 0x13:
    case 0x34:
    case 0x3c:
    case 0x6c:
    case 0xbc:
    case 0xec: return 4;
    default: return (s->regs[R_CMND] & R_CMND_EXT_ADD) ? 4 : 3;
    }
}

// Sends until the transmit FIFO is empty, one byte per bus and pass. The state in snoop_state on
// entry decides how the byte is treated, and it is advanced only at the end of the pass, so the
// receive half still sees the state under which the byte was sent.
void xilinx_spips_flush_txfifo(XilinxSPIPS* s) {
    for (;;) {
        uint8_t tx[MAX_NUM_BUSSES] = {};
        uint8_t rx[MAX_NUM_BUSSES] = {};
        const int n = num_effective_busses(s);
        int dummy_cycles = 0;

        if (fifo8_is_empty_check(&s->tx_fifo)) {
            xilinx_spips_update_ixr(s);
            return;
        }
        if (s->snoop_state == SNOOP_STRIPING || s->snoop_state == SNOOP_NONE) {
            for (int i = 0; i < n; i++) {
                // A missing second byte is sent as 0, so an odd count still fills both buses.
                tx[i] = fifo8_is_empty_check(&s->tx_fifo) ? 0 : fifo8_pop(&s->tx_fifo);
            }
            stripe8(tx, n, false);
        } else if (s->snoop_state >= SNOOP_ADDR) {
            // Command and address go to both flashes unstriped, since each has to decode them in
            // full.
            tx[0] = fifo8_pop(&s->tx_fifo);
            for (int i = 1; i < n; i++) {
                tx[i] = tx[0];
            }
        } else {
            // A dummy byte: it is not sent; the link clocks its dummy cycles instead.
            fifo8_pop(&s->tx_fifo);
            // One lane needs 8 clocks for the byte, two need 4 and four need 2.
            dummy_cycles = 8 / s->link_state;
        }

        for (int i = 0; i < n; i++) {
            // The order is reversed: with two buses tx[0] goes out on spi[1]. Its reply is stored
            // under the same index, so striping and gathering agree.
            SSIBus* bus = s->spi[n - 1 - i];
            if (dummy_cycles) {
                for (int d = 0; d < dummy_cycles; d++) {
                    // One call stands for one clock here. rx[0] remains 0, and that zero still
                    // takes the receive path below, so a dummy byte counts in the replies like any
                    // other.
                    tx[0] = uint8_t(ssi_transfer(bus, tx[0]));
                }
            } else {
                rx[i] = uint8_t(ssi_transfer(bus, tx[i]));
            }
        }

        if (s->regs[R_CMND] & R_CMND_RXFIFO_DRAIN) {
            // The reply is not wanted.
        } else if (s->rx_discard) {
            // A count that is no multiple of a byte's cycles ends with this byte, not below zero.
            s->rx_discard = std::max(0, s->rx_discard - 8 / s->link_state);
        } else if (fifo8_is_full_check(&s->rx_fifo)) {
            // Only the reply is lost. The bit stays on until the guest reads the status register
            // or writes a one to it.
            s->regs[R_INTR_STATUS] |= IXR_RX_FIFO_OVERFLOW;
        } else if (s->snoop_state == SNOOP_STRIPING) {
            stripe8(rx, n, true);
            for (int i = 0; i < n; i++) {
                // With room for one of the two bytes, the second is lost like any other that finds the FIFO full.
                if (fifo8_is_full_check(&s->rx_fifo)) {
                    s->regs[R_INTR_STATUS] |= IXR_RX_FIFO_OVERFLOW;
                    break;
                }
                fifo8_push(&s->rx_fifo, rx[i]);
            }
        } else {
            fifo8_push(&s->rx_fifo, rx[0]);
        }

        // Stands before the switch, so the command byte that sets the count is not itself counted.
        // For 0x6b with a 3-byte address the count is 3 + 1 = 4: address and dummy byte go on one
        // lane, the data on four.
        if (s->link_state_next_when) {
            s->link_state_next_when--;
            if (!s->link_state_next_when) {
                s->link_state = s->link_state_next;
            }
        }

        switch (s->snoop_state) {
        case SNOOP_CHECKING: {
            const uint8_t command = tx[0];
            s->cmd_dummies = xilinx_spips_num_dummies(s, command);
            const unsigned addr_length = get_addr_length(s, command);
            // For 0x6b with a 3-byte address the state runs 0xf2, 0xf1, 0xf0, then 1 for the dummy
            // byte and 0 for the data.
            s->snoop_state = s->cmd_dummies < 0 ? SNOOP_NONE : uint8_t(SNOOP_ADDR + addr_length - 1);
            switch (command) {
            case 0xa2:
            case 0x3b:
            case 0x3c:
                s->link_state_next = 2;
                s->link_state_next_when = uint8_t(int(addr_length) + s->cmd_dummies);
                break;
            case 0x32:
            case 0x34:
            case 0x6b:
            case 0x6c:
                s->link_state_next = 4;
                s->link_state_next_when = uint8_t(int(addr_length) + s->cmd_dummies);
                break;
            // For these commands the address already uses the wider link, so the change is
            // immediate and not counted down.
            case 0xbb:
            case 0xbc: s->link_state = 2; break;
            case 0xeb:
            case 0xec: s->link_state = 4; break;
            default: break;
            }
            break;
        }
        case SNOOP_ADDR:
            // The address has gone: the dummy bytes follow, if the command has any.
            s->snoop_state = s->cmd_dummies < 0 ? SNOOP_NONE : uint8_t(s->cmd_dummies);
            break;
        case SNOOP_STRIPING:
        case SNOOP_NONE: break;
        // Counts address bytes down to SNOOP_ADDR and dummy bytes down to SNOOP_STRIPING alike.
        default: s->snoop_state--; break;
        }
    }
}

// Big-endian order takes bytes from the top: two bytes of 0x11223344 are 0x11, 0x22, but 0x44,
// 0x33 otherwise. What does not fit in the FIFO is dropped without a sign to the guest.
void tx_data_bytes(Fifo8* fifo, uint32_t value, int num, bool be) {
    for (int i = 0; i < num && !fifo8_is_full_check(fifo); i++) {
        if (be) {
            fifo8_push(fifo, uint8_t(value >> 24));
            value <<= 8;
        } else {
            fifo8_push(fifo, uint8_t(value));
            value >>= 8;
        }
    }
}

void xilinx_spips_check_zero_pump(XilinxSPIPS* s) {
    if (!s->regs[R_TRANSFER_SIZE]) {
        return;
    }
    // With PUSH_WAIT set, the guest's own bytes must leave before zeros are added behind them.
    if (!fifo8_is_empty_check(&s->tx_fifo) && (s->regs[R_CMND] & R_CMND_PUSH_WAIT)) {
        return;
    }
    // The receive side clocks zeros out of the transmit side until the transfer size runs out.
    while (s->regs[R_TRANSFER_SIZE] && s->rx_fifo.num + s->tx_fifo.num < RXFF_A_Q - 3) {
        // The loop condition allows at most 252 bytes in both FIFOs together, so these four fit,
        // and so do the replies to all of them. A transfer size of 12 takes three rounds: 12, 8,
        // 4, 0.
        tx_data_bytes(&s->tx_fifo, 0, 4, false);
        const uint32_t whole = s->regs[R_TRANSFER_SIZE] & ~uint32_t(0x03);
        // A size that is not a whole number of words ends with its last word, rather than wrapping.
        s->regs[R_TRANSFER_SIZE] = whole > 4 ? whole - 4 : 0;
    }
}

// Starts the engine either on a pending manual start or, without manual mode, as soon as bytes are
// queued. Both register paths call it: a write may add bytes, and a read of the receive FIFO may
// make room for more zeros.
void xilinx_spips_check_flush(XilinxSPIPS* s) {
    if (s->man_start_com || (!fifo8_is_empty_check(&s->tx_fifo) && !(s->regs[R_CONFIG] & R_CONFIG_MANSTRTEN))) {
        // Zeros are added first so that the flush sends them in the same run.
        xilinx_spips_check_zero_pump(s);
        xilinx_spips_flush_txfifo(s);
    }
    // The request ends only when nothing is queued and no transfer size is left; until then later
    // accesses continue it.
    if (fifo8_is_empty_check(&s->tx_fifo) && !s->regs[R_TRANSFER_SIZE]) {
        s->man_start_com = false;
    }
    xilinx_spips_update_ixr(s);
}

// Pops up to `max` bytes into `value`; returns how many it lacked.
int rx_data_bytes(Fifo8* fifo, uint8_t* value, int max) {
    int i = 0;
    for (; i < max && !fifo8_is_empty_check(fifo); i++) {
        value[i] = fifo8_pop(fifo);
    }
    return max - i;
}

// Missing bytes leave the low end of the word empty. From two bytes 0x11, 0x22 out of four, the
// little-endian result is 0x22110000 and the big-endian one 0x11220000. A shortfall of 4 is
// handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t rx_word(const uint8_t* buf, int shortfall, bool be) {
    const uint32_t word = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
    if (be) {
        return __builtin_bswap32(word);
    }
    return shortfall >= 4 ? 0 : word << (8 * shortfall);
}

uint64_t xilinx_spips_read(XilinxSPIPS* s, hwaddr addr, unsigned) {
    addr >>= 2;
    // The memory region is 0x200 bytes long for all types, twice the size of this register file.
    if (addr >= XLNX_SPIPS_R_MAX) {
        return 0;
    }
    uint32_t ret;
    switch (addr) {
    case R_CONFIG: return s->regs[addr] & ~R_CONFIG_RSVD;
    case R_INTR_STATUS:
        ret = s->regs[addr] & IXR_ALL;
        // Reading clears the latched bits; the update then puts back those that the FIFOs still
        // justify, unless linear mode is on.
        s->regs[addr] = 0;
        xilinx_spips_update_ixr(s);
        return ret;
    case R_INTR_MASK: return s->regs[addr] & IXR_ALL;
    case R_EN: return s->regs[addr] & 0x1;
    case R_SLAVE_IDLE_COUNT: return s->regs[addr] & 0xff;
    case R_MOD_ID: return s->regs[addr] & 0x01ffffff;
    case R_INTR_EN:
    case R_INTR_DIS:
    case R_TX_DATA: return 0;
    case R_RX_DATA: {
        uint8_t rx_buf[4] = {};
        const int shortfall = rx_data_bytes(&s->rx_fifo, rx_buf, std::min<int>(s->num_txrx_bytes, 4));
        ret = rx_word(rx_buf, shortfall, s->regs[R_CONFIG] & R_CONFIG_ENDIAN);
        // Taking bytes out may let the zero pump go on with a transfer that the full receive FIFO
        // had held up.
        xilinx_spips_check_flush(s);
        xilinx_spips_update_ixr(s);
        return ret;
    }
    default: return s->regs[addr];
    }
}

void xilinx_spips_write(XilinxSPIPS* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    addr >>= 2;
    if (addr >= XLNX_SPIPS_R_MAX) {
        return;
    }
    const bool be = s->regs[R_CONFIG] & R_CONFIG_ENDIAN;
    switch (addr) {
    case R_CONFIG:
        // Manual mode is judged by the old register value, so it must have been enabled by an
        // earlier write.
        if ((value & R_CONFIG_MANSTRT) && (s->regs[R_CONFIG] & R_CONFIG_MANSTRTEN)) {
            s->man_start_com = true;
        }
        s->regs[R_CONFIG] = (value & ~R_CONFIG_RSVD) | (s->regs[R_CONFIG] & R_CONFIG_RSVD);
        break;
    case R_INTR_STATUS: s->regs[R_INTR_STATUS] &= ~(value & IXR_ALL); break;
    case R_INTR_DIS: s->regs[R_INTR_MASK] &= ~(value & IXR_ALL); break;
    case R_INTR_EN: s->regs[R_INTR_MASK] |= value & IXR_ALL; break;
    case R_INTR_MASK: break;
    case R_EN: s->regs[R_EN] = value & 0x1; break;
    case R_SLAVE_IDLE_COUNT: s->regs[R_SLAVE_IDLE_COUNT] = value & 0xff; break;
    case R_RX_DATA:
    case R_MOD_ID: break;
    case R_TX_DATA: tx_data_bytes(&s->tx_fifo, value, s->num_txrx_bytes, be); break;
    case R_TXD1: tx_data_bytes(&s->tx_fifo, value, 1, be); break;
    case R_TXD2: tx_data_bytes(&s->tx_fifo, value, 2, be); break;
    case R_TXD3: tx_data_bytes(&s->tx_fifo, value, 3, be); break;
    // Registers that only hold their value.
    case R_GPIO:
    case R_LPBK_DLY_ADJ:
    case 0x3c / 4:
    case R_DUMMY_CYCLE_EN:
    // Returns before the steps below: these registers have no effect on chip selects or FIFOs.
    case R_ECO: s->regs[addr] = value; return;
    default: s->regs[addr] = value; break;
    }
    // The order is essential. Bytes just queued must select the flash before they are sent, and
    // once the flush has emptied the FIFO the second call releases an automatic chip select, which
    // also readies the snooper for the next command.
    xilinx_spips_update_cs_lines(s);
    xilinx_spips_check_flush(s);
    xilinx_spips_update_cs_lines(s);
    xilinx_spips_update_ixr(s);
}

void lqspi_invalidate_cache(XilinxQSPIPS* q) { q->lqspi_cached_addr = -1; }

void xilinx_qspips_write(XilinxQSPIPS* q, hwaddr addr, uint64_t value, unsigned size) {
    xilinx_spips_write(q, addr, value, size);
    addr >>= 2;
    // The configuration decides which flash and command a line is read with, so the line kept may
    // no longer match.
    if (addr == R_LQSPI_CFG) {
        lqspi_invalidate_cache(q);
    }
    if (addr == R_CMND && (q->regs[R_CMND] & R_CMND_RXFIFO_DRAIN)) {
        // Done after the common write, so replies produced by that same write are thrown away too.
        fifo8_empty_out(&q->rx_fifo);
    }
}

constexpr MemoryRegionOps spips_ops{
    .read = hook<xilinx_spips_read>,
    .write = hook<xilinx_spips_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

constexpr MemoryRegionOps qspips_ops{
    .read = hook<xilinx_spips_read>,
    .write = hook<xilinx_qspips_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// The linear window: each 1 KiB line of flash is read whole through the same engine and kept.

void lqspi_load_cache(XilinxQSPIPS* q, hwaddr addr) {
    XilinxSPIPS* s = q;
    const int n = num_effective_busses(s);
    // The line start is divided over the flashes: with two striped buses, window address 0x1000 is
    // 0x800 in each flash.
    const uint32_t flash_addr = uint32_t((addr & ~hwaddr(LQSPI_CACHE_SIZE - 1)) / hwaddr(n));
    // Past 16 MiB, flash address 0x1000000 and up, the second of two stacked flashes is meant.
    const bool upper = flash_addr >> LQSPI_ADDRESS_BITS;
    const uint32_t u_page_save = s->regs[R_LQSPI_STS] & ~LQSPI_CFG_U_PAGE;

    lqspi_invalidate_cache(q);
    s->regs[R_LQSPI_STS] &= ~LQSPI_CFG_U_PAGE;
    s->regs[R_LQSPI_STS] |= upper ? LQSPI_CFG_U_PAGE : 0;

    // Anything the guest had queued is lost: a line load takes both FIFOs for itself.
    fifo8_empty_out(&s->tx_fifo);
    fifo8_empty_out(&s->rx_fifo);

    const uint32_t cfg = s->regs[R_LQSPI_CFG];
    // With the reset configuration this queues seven bytes: 0xeb, three of address, the mode byte
    // 0xa0 and two zeros.
    fifo8_push(&s->tx_fifo, uint8_t(cfg & LQSPI_CFG_INST_CODE));
    if (cfg & LQSPI_CFG_ADDR4) {
        fifo8_push(&s->tx_fifo, uint8_t(flash_addr >> 24));
    }
    fifo8_push(&s->tx_fifo, uint8_t(flash_addr >> 16));
    fifo8_push(&s->tx_fifo, uint8_t(flash_addr >> 8));
    fifo8_push(&s->tx_fifo, uint8_t(flash_addr));
    if (cfg & LQSPI_CFG_MODE_EN) {
        fifo8_push(&s->tx_fifo, uint8_t(field(cfg, LQSPI_CFG_MODE_SHIFT, LQSPI_CFG_MODE_WIDTH)));
    }
    for (uint32_t i = field(cfg, LQSPI_CFG_DUMMY_SHIFT, LQSPI_CFG_DUMMY_WIDTH); i > 0; i--) {
        fifo8_push(&s->tx_fifo, 0);
    }
    // Must follow the pushes, because an automatic chip select is active only while the FIFO holds
    // something.
    xilinx_spips_update_cs_lines(s);
    xilinx_spips_flush_txfifo(s);
    // Drops the replies to command, address, mode and dummy bytes, so that the buffer starts with
    // the first data byte.
    fifo8_empty_out(&s->rx_fifo);

    unsigned cache_entry = 0;
    while (cache_entry < LQSPI_CACHE_SIZE) {
        // Each zero sent clocks a data byte in. Going 64 at a time, a 1024-byte line takes 16
        // rounds when all replies arrive.
        for (int i = 0; i < 64 && !fifo8_is_full_check(&s->tx_fifo); i++) {
            fifo8_push(&s->tx_fifo, 0);
        }
        xilinx_spips_flush_txfifo(s);
        const unsigned before = cache_entry;
        for (int i = 0; i < 64 && cache_entry < LQSPI_CACHE_SIZE && !fifo8_is_empty_check(&s->rx_fifo); i++) {
            q->lqspi_buf[cache_entry++] = fifo8_pop(&s->rx_fifo);
        }
        if (cache_entry == before) {
            // Nothing came back; the rest of the line stays as it was rather than spinning.
            break;
        }
    }

    s->regs[R_LQSPI_STS] = (u_page_save | s->regs[R_LQSPI_STS]) & ~LQSPI_CFG_U_PAGE;
    // The FIFO is empty by now, so an automatic chip select ends the read command here.
    xilinx_spips_update_cs_lines(s);
    // Multiplying by the number of buses turns 0x800 back into window address 0x1000.
    q->lqspi_cached_addr = int64_t(flash_addr) * n;
}

MemTxResult lqspi_read(XilinxQSPIPS* q, hwaddr addr, uint64_t* value, unsigned, MemTxAttrs) {
    const auto in_cache = [q, addr] {
        // All four bytes must lie inside the line, so the last offset accepted is 1020.
        return q->lqspi_cached_addr >= 0 && int64_t(addr) >= q->lqspi_cached_addr &&
               int64_t(addr) <= q->lqspi_cached_addr + int64_t(LQSPI_CACHE_SIZE) - 4;
    };
    if (!in_cache()) {
        lqspi_load_cache(q, addr);
    }
    // Loading cannot help a read that crosses the end of its line, such as one at offset 1022; it
    // yields 0.
    if (!in_cache()) {
        *value = 0;
        return MEMTX_OK;
    }
    const uint8_t* p = q->lqspi_buf + (int64_t(addr) - q->lqspi_cached_addr);
    *value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return MEMTX_OK;
}

MemTxResult lqspi_write(XilinxQSPIPS*, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs) {
    // The window is read-only: a write is a mistake of the guest.
    log_guest_error("lqspi_write Unexpected %u-bit access to 0x%lx (value: 0x%lx\n", size << 3, uint64_t(offset),
                    value);
    return MEMTX_ERROR;
}

constexpr MemoryRegionOps lqspi_ops{
    .read_with_attrs = hook<lqspi_read>,
    .write_with_attrs = hook<lqspi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void xilinx_spips_realize(XilinxSPIPS* s, Error** errp) {
    const XilinxSPIPSClass* xsc = XILINX_SPIPS_GET_CLASS(s);
    // The spi array has MAX_NUM_BUSSES entries, so a larger count would make the loop below write
    // past it.
    if (s->num_busses > MAX_NUM_BUSSES) {
        error_set_msg(errp, "requested number of SPI busses %u exceeds maximum %d", s->num_busses, MAX_NUM_BUSSES);
        return;
    }
    if (s->num_busses < 1) {
        error_set_msg(errp, "requested number of SPI busses %u is below minimum %d", s->num_busses, 1);
        return;
    }
    for (int i = 0; i < s->num_busses; i++) {
        char bus_name[16];
        std::snprintf(bus_name, sizeof bus_name, "spi%d", i);
        s->spi[i] = ssi_create_bus(s, bus_name);
    }
    const size_t lines = size_t(s->num_cs) * s->num_busses;
    // Sized before the loop below passes out the addresses of the elements, which a later resize
    // could move.
    s->cs_lines.assign(lines, nullptr);
    s->cs_lines_state.assign(lines, false);
    sysbus_init_irq(s, &s->irq);
    for (IRQ*& line : s->cs_lines) {
        sysbus_init_irq(s, &line);
    }
    memory_region_init_with_ops(&s->iomem, s, xsc->reg_ops, s, "spi", XLNX_ZYNQMP_SPIPS_R_MAX * 4);
    sysbus_init_mmio(s, &s->iomem);
    s->irqline = -1;
    fifo8_create(&s->rx_fifo, xsc->rx_fifo_size);
    fifo8_create(&s->tx_fifo, xsc->tx_fifo_size);
}

void xilinx_qspips_realize(XilinxQSPIPS* q, Error** errp) {
    // Overwrites whatever the properties set: the quad types have a fixed layout of two lines on
    // each of two buses and 4-byte data accesses.
    q->num_cs = 2;
    q->num_busses = 2;
    q->num_txrx_bytes = 4;
    LocalError err;
    xilinx_spips_realize(q, err.out());
    // The window is mapped only if the common part came up, as the engine behind it needs the
    // buses and FIFOs.
    if (err) {
        err.forward(errp);
        return;
    }
    memory_region_init_with_ops(&q->mmlqspi, q, &lqspi_ops, q, "lqspi", LQSPI_WINDOW_SIZE);
    sysbus_init_mmio(q, &q->mmlqspi);
    q->lqspi_cached_addr = -1;
}

// The interrupt and chip-select outputs are derived from registers and FIFOs, so they are rebuilt
// here and not saved.
int xilinx_spips_post_load(XilinxSPIPS* s, int) {
    xilinx_spips_update_ixr(s);
    xilinx_spips_update_cs_lines(s);
    return 0;
}

/// A stream without the command subsection has no command under way.
int xilinx_spips_pre_load(XilinxSPIPS* s) {
    s->cmd_dummies = 0;
    s->link_state = 1;
    s->link_state_next = 1;
    s->link_state_next_when = 0;
    s->rx_discard = 0;
    return 0;
}

// A command under way on a selected flash: the snooper's place in it is saved, and so are the lanes, the dummy
// cycles and the replies still to drop, which it has counted since the command byte.
bool xilinx_spips_command_needed(XilinxSPIPS* s) { return s->snoop_state != SNOOP_CHECKING || s->rx_discard != 0; }

int xilinx_spips_command_post_load(XilinxSPIPS* s, int) {
    // The engine computes 8 / link_state, so a 0 from a damaged stream would divide by zero.
    if (s->link_state != 1 && s->link_state != 2 && s->link_state != 4) {
        return -EINVAL;
    }
    if (s->link_state_next != 1 && s->link_state_next != 2 && s->link_state_next != 4) {
        return -EINVAL;
    }
    // The lines were selected when the command began: selecting them again starts no new one.
    const int f = xilinx_spips_selected_lines(s);
    for (size_t i = 0; i < s->cs_lines_state.size(); i++) {
        // With the states already equal to what the registers select, xilinx_spips_update_cs finds
        // no change and leaves the loaded rx_discard alone.
        s->cs_lines_state[i] = i < 31 && (f & (1 << i));
    }
    return 0;
}

constexpr VMStateField xilinx_spips_command_fields[] = {
    VMSTATE(XilinxSPIPS, cmd_dummies),          VMSTATE(XilinxSPIPS, link_state), VMSTATE(XilinxSPIPS, link_state_next),
    VMSTATE(XilinxSPIPS, link_state_next_when), VMSTATE(XilinxSPIPS, rx_discard),
};
constexpr VMStateDescription vmstate_xilinx_spips_command{
    .name = "xilinx_spips/command",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xilinx_spips_command_post_load>,
    .needed = hook<xilinx_spips_command_needed>,
    .fields = xilinx_spips_command_fields,
};
constexpr const VMStateDescription* xilinx_spips_subsections[] = {&vmstate_xilinx_spips_command};

constexpr VMStateField xilinx_spips_fields[] = {
    VMSTATE(XilinxSPIPS, tx_fifo),
    VMSTATE(XilinxSPIPS, rx_fifo),
    VMSTATE(XilinxSPIPS, regs),
    VMSTATE(XilinxSPIPS, snoop_state),
};
constexpr VMStateDescription vmstate_xilinx_spips{
    .name = "xilinx_spips",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = hook<xilinx_spips_pre_load>,
    .post_load = hook<xilinx_spips_post_load>,
    .fields = xilinx_spips_fields,
    .subsections = xilinx_spips_subsections,
};

constexpr VMStateField xilinx_qspips_fields[] = {
    VMSTATE_PARENT(XilinxQSPIPS, XilinxSPIPS, vmstate_xilinx_spips),
};
constexpr VMStateDescription vmstate_xilinx_qspips{
    .name = "xilinx_qspips",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xilinx_qspips_fields,
};

// Defaults for the plain controller: one bus, four chip selects and one byte for each data
// register access.
constexpr Property xilinx_spips_properties[] = {
    PROPERTY(XilinxSPIPS, num_busses, "num-busses", 1),
    PROPERTY(XilinxSPIPS, num_cs, "num-ss-bits", 4),
    PROPERTY(XilinxSPIPS, num_txrx_bytes, "num-txrx-bytes", 1),
};

void xilinx_spips_class_init(XilinxSPIPSClass* xsc) {
    xsc->realize = hook<xilinx_spips_realize>;
    xsc->reset = hook<xilinx_spips_reset>;
    device_class_set_props(xsc, xilinx_spips_properties);
    xsc->vmsd = &vmstate_xilinx_spips;
    xsc->reg_ops = &spips_ops;
    xsc->rx_fifo_size = 128;
    xsc->tx_fifo_size = 128;
}

// Sets only what differs from the plain controller; the deeper FIFOs match the 256 bytes that the
// zero pump reckons with.
void xilinx_qspips_class_init(XilinxSPIPSClass* xsc) {
    xsc->realize = hook<xilinx_qspips_realize>;
    xsc->reg_ops = &qspips_ops;
    xsc->rx_fifo_size = RXFF_A_Q;
    xsc->tx_fifo_size = TXFF_A_Q;
}

// The generic controller.

bool gqspi_generic_mode(const XlnxZynqMPQSPIPS* s) { return s->regs[R_GQSPI_SELECT] & R_GQSPI_SELECT_GENERIC; }

// Rebuilds the FIFO bits in the status and then the interrupt line, whose last level is remembered
// apart from that of the older registers.
void xlnx_zynqmp_qspips_update_ixr(XlnxZynqMPQSPIPS* s) {
    uint32_t& isr = s->regs[R_GQSPI_ISR];
    const uint32_t gfifo_level = s->fifo_g.fifo.num;
    isr &= ~GQSPI_IXR_SELF_CLEAR;
    isr |= fifo8_is_empty_check(&s->fifo_g.fifo) ? IXR_GENERIC_FIFO_EMPTY : 0;
    // An entry takes four bytes, so less than that free already means full.
    isr |= fifo8_free_space(&s->fifo_g.fifo) < 4 ? IXR_GENERIC_FIFO_FULL : 0;
    isr |= gfifo_level < s->regs[R_GQSPI_GFIFO_THRESH] ? IXR_GENERIC_FIFO_NOT_FULL : 0;
    isr |= fifo8_is_empty_check(&s->rx_fifo_g) ? IXR_RX_FIFO_EMPTY : 0;
    isr |= fifo8_is_full_check(&s->rx_fifo_g) ? IXR_RX_FIFO_FULL : 0;
    isr |= s->rx_fifo_g.num >= s->regs[R_GQSPI_RX_THRESH] ? IXR_RX_FIFO_NOT_EMPTY : 0;
    isr |= fifo8_is_empty_check(&s->tx_fifo_g) ? IXR_TX_FIFO_EMPTY : 0;
    isr |= fifo8_is_full_check(&s->tx_fifo_g) ? IXR_TX_FIFO_FULL : 0;
    isr |= s->tx_fifo_g.num < s->regs[R_GQSPI_TX_THRESH] ? IXR_TX_FIFO_NOT_FULL : 0;
    // A set bit in this mask silences its source, the reverse of R_INTR_MASK in the older
    // registers.
    const int new_irqline = (isr & ~s->regs[R_GQSPI_IMR] & GQSPI_IXR_MASK) != 0;
    if (new_irqline != s->gqspi_irqline) {
        s->gqspi_irqline = new_irqline;
        zova_set_irq(s->irq, new_irqline);
    }
}

void xlnx_zynqmp_qspips_update_cs_lines(XlnxZynqMPQSPIPS* s) {
    const uint32_t snap = s->regs[R_GQSPI_GF_SNAPSHOT];
    // After reset or a delay entry there is nothing to decode, and the lines stay as the last real
    // entry left them.
    if (!snap) {
        return;
    }
    const bool lower_cs = snap & GF_LOW_CS, upper_cs = snap & GF_UP_CS;
    const bool lower_bus = snap & GF_LOW_BUS, upper_bus = snap & GF_UP_BUS;
    int f = 0;
    if (lower_bus && upper_bus) {
        f = (lower_cs ? 1 << 0 : 0) | (upper_cs ? 1 << 3 : 0);
    } else if (lower_bus) {
        f = (lower_cs ? 1 << 0 : 0) | (upper_cs ? 1 << 1 : 0);
    } else if (upper_bus) {
        f = (lower_cs ? 1 << 2 : 0) | (upper_cs ? 1 << 3 : 0);
    }
    xilinx_spips_update_cs(s, f);
}

void xlnx_zynqmp_qspips_flush_fifo_g(XlnxZynqMPQSPIPS* s) {
    // The count left to move is the register itself, so a run that stops early resumes from it on
    // a later access.
    uint32_t& data_sts = s->regs[R_GQSPI_DATA_STS];
    // The guest can write any count into DATA_STS: one run moves a bounded number of bytes, and the rest waits
    // for the next access.
    for (unsigned budget = GQSPI_RUN_BUDGET; budget && (data_sts || !fifo8_is_empty_check(&s->fifo_g.fifo)); budget--) {
        // A new entry is fetched only when the one before has moved all its bytes; the snapshot
        // holds its flags in the meantime.
        if (!data_sts) {
            uint32_t entry = 0;
            for (int i = 0; i < 4 && !fifo8_is_empty_check(&s->fifo_g.fifo); i++) {
                entry |= uint32_t(fifo8_pop(&s->fifo_g.fifo)) << (8 * i);
            }
            s->regs[R_GQSPI_GF_SNAPSHOT] = entry;
            if (!entry) {
                continue;  // a delay entry
            }
            xlnx_zynqmp_qspips_update_cs_lines(s);
            const uint32_t imm = entry & GF_IMMEDIATE_DATA;
            if (!(entry & GF_DATA_XFER)) {
                // Without DATA_XFER the immediate field is the byte itself, so the count is 1. If
                // neither direction is asked for, the entry merely sets the chip selects.
                data_sts = (entry & (GF_TRANSMIT | GF_RECIEVE)) ? 1 : 0;
            } else if (entry & GF_EXPONENT) {
                if (imm > 31) {
                    log_unimp("QSPI exponential transfer too long - 2 ^ %d requested\n", int(imm));
                }
                // An immediate of 5 gives 32 bytes. From 32 to 63 the result is cut to 0 and the
                // entry moves nothing; the remainder by 64 keeps the shift defined.
                data_sts = uint32_t(uint64_t(1) << (imm % 64));
            } else {
                data_sts = imm;
            }
            if (!data_sts) {
                continue;
            }
        }
        const uint32_t snap = s->regs[R_GQSPI_GF_SNAPSHOT];
        if ((snap & GF_RECIEVE) && fifo8_is_full_check(&s->rx_fifo_g)) {
            return;  // resumes when the receive FIFO drains
        }
        const int num_stripes = (snap & GF_STRIPE) && (snap & (GF_TRANSMIT | GF_RECIEVE)) ? 2 : 1;
        uint8_t tx_rx[MAX_NUM_BUSSES] = {};
        if (!(snap & GF_DATA_XFER)) {
            tx_rx[0] = uint8_t(snap & GF_IMMEDIATE_DATA);
        } else if (snap & GF_TRANSMIT) {
            // Striping takes two bytes at once, so a single one waits until its partner is queued.
            if (fifo8_used_count(&s->tx_fifo_g) < uint32_t(num_stripes)) {
                return;  // resumes when the guest writes more data
            }
            for (int i = 0; i < num_stripes; i++) {
                tx_rx[i] = fifo8_pop(&s->tx_fifo_g);
                s->tx_fifo_g_align++;
            }
        }
        if (num_stripes == 1) {
            // Unstriped, both buses carry the same byte.
            tx_rx[1] = tx_rx[0];
        }
        for (int i = 0; i < MAX_NUM_BUSSES; i++) {
            // Both buses are clocked whatever the entry says, which is possible because
            // xilinx_qspips_realize always creates two. The bus flags choose below whose reply is
            // kept.
            tx_rx[i] = uint8_t(ssi_transfer(s->spi[i], tx_rx[i]));
        }
        const bool both_busses = (snap & GF_LOW_BUS) && (snap & GF_UP_BUS);
        // Striping over both buses moves two bytes in a pass. A last odd byte counts as one, so
        // the count cannot wrap below 0.
        if (data_sts > 1 && both_busses && num_stripes == 2) {
            data_sts -= 2;
        } else {
            data_sts -= 1;
        }
        if (snap & GF_RECIEVE) {
            if ((snap & GF_LOW_BUS) && !fifo8_is_full_check(&s->rx_fifo_g)) {
                fifo8_push(&s->rx_fifo_g, tx_rx[0]);
                s->rx_fifo_g_align++;
            }
            if ((snap & GF_UP_BUS) && !fifo8_is_full_check(&s->rx_fifo_g)) {
                fifo8_push(&s->rx_fifo_g, tx_rx[1]);
                s->rx_fifo_g_align++;
            }
        }
        if (!data_sts) {
            // Each phase ends on a whole word in both data FIFOs.
            for (; s->tx_fifo_g_align % 4; s->tx_fifo_g_align++) {
                // After a phase of 5 transmitted bytes, 3 more are thrown away: the guest writes
                // whole words, and the next entry must start on one.
                if (!fifo8_is_empty_check(&s->tx_fifo_g)) {
                    fifo8_pop(&s->tx_fifo_g);
                }
            }
            // After 5 received bytes, 3 zeros follow as long as there is room, so the guest can
            // read two whole words.
            for (; s->rx_fifo_g_align % 4; s->rx_fifo_g_align++) {
                if (!fifo8_is_full_check(&s->rx_fifo_g)) {
                    fifo8_push(&s->rx_fifo_g, 0);
                }
            }
        }
    }
}

void xlnx_zynqmp_qspips_check_flush(XlnxZynqMPQSPIPS* s) {
    // Bytes left over from an interrupted run count as work even when the command FIFO is empty.
    const bool gqspi_has_work = s->regs[R_GQSPI_DATA_STS] || !fifo8_is_empty_check(&s->fifo_g.fifo);
    if (gqspi_generic_mode(s)) {
        if (s->man_start_com_g || (gqspi_has_work && !(s->regs[R_GQSPI_CFG] & R_GQSPI_CFG_GEN_FIFO_START_MODE))) {
            xlnx_zynqmp_qspips_flush_fifo_g(s);
        }
    } else {
        // Outside generic mode the older engine runs, and the generic FIFOs are left alone.
        xilinx_spips_check_flush(s);
    }
    if (!gqspi_has_work) {
        s->man_start_com_g = false;
    }
    xlnx_zynqmp_qspips_update_ixr(s);
}

void xlnx_zynqmp_qspips_notify(XlnxZynqMPQSPIPS* s) {
    Fifo8* recv_fifo;
    if (gqspi_generic_mode(s)) {
        // The mode is the top two bits of the register, so the shift leaves nothing else to mask
        // off.
        if ((s->regs[R_GQSPI_CFG] >> R_GQSPI_CFG_MODE_EN_SHIFT) != R_GQSPI_CFG_MODE_EN_DMA) {
            return;
        }
        recv_fifo = &s->rx_fifo_g;
    } else {
        // The qualified name is needed: plain regs would index the generic register file.
        if (!(s->XilinxSPIPS::regs[R_CMND] & R_CMND_DMA_EN)) {
            return;
        }
        recv_fifo = &s->rx_fifo;
    }
    // Without a sink the loop does nothing. A sink that is busy is given this function as a
    // callback, to take up the transfer when it can accept data.
    while (s->dma && recv_fifo->num >= 4 && stream_can_push(s->dma, [s] { xlnx_zynqmp_qspips_notify(s); })) {
        const uint32_t len = std::min(recv_fifo->num, s->dma_burst_size);
        const std::span<const uint8_t> run = fifo8_pop_buf(recv_fifo, len);
        // The size of the run is used from here on and not len, so a shorter run than asked for is
        // passed on correctly.
        std::memcpy(s->dma_buf, run.data(), run.size());
        stream_push(s->dma, std::span<const uint8_t>(s->dma_buf, run.size()), false);
        // The room just made may let a halted transfer continue and refill the FIFO for the next
        // round.
        xlnx_zynqmp_qspips_check_flush(s);
        if (run.empty()) {
            break;
        }
    }
}

uint64_t xlnx_zynqmp_qspips_read(XlnxZynqMPQSPIPS* s, hwaddr addr, unsigned size) {
    if (addr < 0x100) {
        return xilinx_spips_read(s, addr, size);
    }
    const hwaddr reg = addr / 4;
    if (reg >= XLNX_ZYNQMP_SPIPS_R_MAX) {
        return 0;
    }
    if (reg == R_GQSPI_RXD) {
        if (fifo8_is_empty_check(&s->rx_fifo_g)) {
            log_guest_error("Read from empty GQSPI RX FIFO\n");
            return 0;
        }
        uint8_t rx_buf[4] = {};
        const int shortfall = rx_data_bytes(&s->rx_fifo_g, rx_buf, std::min<int>(s->num_txrx_bytes, 4));
        // Byte order comes from the generic configuration register, separate from the setting of
        // the older part.
        const uint32_t ret = rx_word(rx_buf, shortfall, s->regs[R_GQSPI_CFG] & R_GQSPI_CFG_ENDIAN);
        xlnx_zynqmp_qspips_check_flush(s);
        xlnx_zynqmp_qspips_update_ixr(s);
        return ret;
    }
    return s->regs[reg];
}

void xlnx_zynqmp_qspips_write(XlnxZynqMPQSPIPS* s, hwaddr addr, uint64_t value64, unsigned size) {
    if (addr < 0x100) {
        xilinx_qspips_write(s, addr, value64, size);
        // The write may have moved data into the receive FIFO that the sink is waiting for.
        xlnx_zynqmp_qspips_notify(s);
        return;
    }
    const uint32_t value = uint32_t(value64);
    const hwaddr reg = addr / 4;
    if (reg >= XLNX_ZYNQMP_SPIPS_R_MAX) {
        return;
    }
    switch (reg) {
    case R_GQSPI_CFG:
        if ((value & R_GQSPI_CFG_START_GEN_FIFO) && (s->regs[R_GQSPI_CFG] & R_GQSPI_CFG_GEN_FIFO_START_MODE)) {
            s->man_start_com_g = true;
        }
        // The start bit is a request and not a setting, so it is left out of the stored value.
        s->regs[R_GQSPI_CFG] = value & ~R_GQSPI_CFG_START_GEN_FIFO;
        break;
    case R_GQSPI_GEN_FIFO:
        // An entry goes in whole or not at all, which keeps the FIFO in step with its four-byte
        // entries.
        if (fifo8_free_space(&s->fifo_g.fifo) >= 4) {
            for (int i = 0; i < 4; i++) {
                fifo8_push(&s->fifo_g.fifo, uint8_t(value >> (8 * i)));
            }
        }
        break;
    case R_GQSPI_TXD: tx_data_bytes(&s->tx_fifo_g, value, 4, s->regs[R_GQSPI_CFG] & R_GQSPI_CFG_ENDIAN); break;
    case R_GQSPI_FIFO_CTRL:
        if (value & R_GQSPI_FIFO_CTRL_GENERIC_FIFO_RESET) {
            fifo8_empty_out(&s->fifo_g.fifo);
        }
        if (value & R_GQSPI_FIFO_CTRL_TX_RESET) {
            fifo8_empty_out(&s->tx_fifo_g);
        }
        if (value & R_GQSPI_FIFO_CTRL_RX_RESET) {
            fifo8_empty_out(&s->rx_fifo_g);
        }
        break;
    // Writing ones to IDR sets mask bits and to IER clears them, since a set bit means silenced.
    case R_GQSPI_IDR: s->regs[R_GQSPI_IMR] |= value; break;
    case R_GQSPI_IER: s->regs[R_GQSPI_IMR] &= ~value; break;
    case R_GQSPI_ISR: s->regs[R_GQSPI_ISR] &= ~value; break;
    case R_GQSPI_IMR:
    case R_GQSPI_RXD:
    case R_GQSPI_GF_SNAPSHOT:
    case R_GQSPI_MOD_ID: break;
    default: s->regs[reg] = value; break;
    }
    // Lines are set from the current snapshot before the run and again after it, when the run may
    // have left a newer entry there.
    xlnx_zynqmp_qspips_update_cs_lines(s);
    xlnx_zynqmp_qspips_check_flush(s);
    xlnx_zynqmp_qspips_update_cs_lines(s);
    xlnx_zynqmp_qspips_update_ixr(s);
    xlnx_zynqmp_qspips_notify(s);
}

constexpr MemoryRegionOps gqspi_ops{
    .read = hook<xlnx_zynqmp_qspips_read>,
    .write = hook<xlnx_zynqmp_qspips_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void xlnx_zynqmp_qspips_reset(XlnxZynqMPQSPIPS* s) {
    // Resets the older registers through the base type; the fill that follows clears the generic
    // file, which has the same member name.
    xilinx_spips_reset(s);
    std::fill(std::begin(s->regs), std::end(s->regs), 0);
    fifo8_empty_out(&s->rx_fifo_g);
    fifo8_empty_out(&s->tx_fifo_g);
    fifo8_empty_out(&s->fifo_g.fifo);
    s->regs[R_GQSPI_GFIFO_THRESH] = 0x10;
    // Starts with all sources silenced.
    s->regs[R_GQSPI_IMR] = GQSPI_IXR_MASK;
    s->regs[R_GQSPI_TX_THRESH] = 1;
    s->regs[R_GQSPI_RX_THRESH] = 1;
    s->regs[R_GQSPI_GPIO] = 1;
    s->regs[R_GQSPI_LPBK_DLY_ADJ] = 0x33;
    s->regs[R_GQSPI_MOD_ID] = 0x010a0000;
    s->man_start_com_g = false;
    s->gqspi_irqline = 0;
    xlnx_zynqmp_qspips_update_ixr(s);
}

void xlnx_zynqmp_qspips_realize(XlnxZynqMPQSPIPS* s, Error** errp) {
    // A burst of nothing would leave the receive FIFO as full as it found it, for ever.
    if (s->dma_burst_size == 0) {
        error_set_msg(errp, "qspi dma burst size 0 is below minimum 1");
        return;
    }
    // A burst is copied into dma_buf, so it must not be longer than that buffer.
    if (s->dma_burst_size > QSPI_DMA_MAX_BURST_SIZE) {
        error_set_msg(errp, "qspi dma burst size %u exceeds maximum limit %d", s->dma_burst_size,
                      QSPI_DMA_MAX_BURST_SIZE);
        return;
    }
    LocalError err;
    xilinx_qspips_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    fifo8_create(&s->rx_fifo_g, ZYNQMP_GQSPI_FIFO_SIZE);
    fifo8_create(&s->tx_fifo_g, ZYNQMP_GQSPI_FIFO_SIZE);
    // 128 bytes, or 32 entries.
    fifo8_create(&s->fifo_g.fifo, ZYNQMP_GQSPI_CMD_FIFO_SIZE);
}

int xlnx_zynqmp_qspips_post_load(XlnxZynqMPQSPIPS* s, int) {
    // The lines are taken from the generic state only when that mode is in use and the older FIFOs
    // hold nothing.
    if (gqspi_generic_mode(s) && fifo8_is_empty_check(&s->rx_fifo) && fifo8_is_empty_check(&s->tx_fifo)) {
        xlnx_zynqmp_qspips_update_ixr(s);
        xlnx_zynqmp_qspips_update_cs_lines(s);
    }
    return 0;
}

constexpr VMStateField xlnx_zynqmp_qspips_fields[] = {
    VMSTATE_PARENT(XlnxZynqMPQSPIPS, XilinxQSPIPS, vmstate_xilinx_qspips),
    VMSTATE(XlnxZynqMPQSPIPS, tx_fifo_g),
    VMSTATE(XlnxZynqMPQSPIPS, rx_fifo_g),
    VMSTATE(XlnxZynqMPQSPIPS, fifo_g.fifo),
    VMSTATE(XlnxZynqMPQSPIPS, regs),
};
constexpr VMStateDescription vmstate_xlnx_zynqmp_qspips{
    .name = "xlnx_zynqmp_qspips",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xlnx_zynqmp_qspips_post_load>,
    .fields = xlnx_zynqmp_qspips_fields,
};

// The sink is optional: left unset, received data waits in the FIFO for the guest.
constexpr Property xlnx_zynqmp_qspips_properties[] = {
    PROPERTY(XlnxZynqMPQSPIPS, dma_burst_size, "dma-burst-size", 64),
    PROPERTY_LINK(XlnxZynqMPQSPIPS, dma, "stream-connected-dma", TYPE_STREAM_SINK),
};

void xlnx_zynqmp_qspips_class_init(XilinxSPIPSClass* xsc) {
    xsc->realize = hook<xlnx_zynqmp_qspips_realize>;
    xsc->reset = hook<xlnx_zynqmp_qspips_reset>;
    xsc->vmsd = &vmstate_xlnx_zynqmp_qspips;
    device_class_set_props(xsc, xlnx_zynqmp_qspips_properties);
    xsc->reg_ops = &gqspi_ops;
    xsc->rx_fifo_size = RXFF_A_Q;
    xsc->tx_fifo_size = TXFF_A_Q;
}

const TypeRegistration<XilinxSPIPS, XilinxSPIPSClass> xilinx_spips_type{{
    .name = TYPE_XILINX_SPIPS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<xilinx_spips_class_init>,
}};

const TypeRegistration<XilinxQSPIPS, XilinxSPIPSClass> xilinx_qspips_type{{
    .name = TYPE_XILINX_QSPIPS,
    .parent = TYPE_XILINX_SPIPS,
    .class_init = hook<xilinx_qspips_class_init>,
}};

// As a child of the quad type, this one also passes the dynamic cast in xilinx_spips_num_dummies,
// so flash commands are followed on its older path too.
const TypeRegistration<XlnxZynqMPQSPIPS, XilinxSPIPSClass> xlnx_zynqmp_qspips_type{{
    .name = TYPE_XLNX_ZYNQMP_QSPIPS,
    .parent = TYPE_XILINX_QSPIPS,
    .class_init = hook<xlnx_zynqmp_qspips_class_init>,
}};

}  // namespace
}  // namespace zova
