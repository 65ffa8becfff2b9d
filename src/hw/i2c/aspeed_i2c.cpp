// The I2C controller of the Aspeed BMC SoCs: 14 or 16 bus engines, each the master of its own bus and also a
// target on it, a shared buffer pool and, on the later models, DMA to and from DRAM. One bit of the global
// control register switches every engine between the old register layout and the new one with separate master
// and target registers. Every step of a command completes within the register write that starts it.

#include "hw/i2c/aspeed_i2c.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_I2C[] = "aspeed.i2c";
constexpr char TYPE_ASPEED_I2C_BUS[] = "aspeed.i2c.bus";
constexpr char TYPE_ASPEED_I2C_SLAVE[] = "aspeed.i2c.slave";

constexpr int ASPEED_I2C_NR_BUSSES = 16;
// Sized for the new layout, whose last index, I2CC_DMA_LEN, is 21. The old layout uses the first
// 11 words of the same array.
constexpr int ASPEED_I2C_NR_REGS = 22;
constexpr size_t ASPEED_I2C_MAX_POOL_SIZE = 0x800;
// Larger than any bus index, so the `i < gap` test in realize holds for every bus and the register
// windows follow one another without a hole.
constexpr uint8_t ASPEED_I2C_NO_GAP = 255;

ZOVA_TRACE_EVENT(aspeed_i2c_bus_read, "bus[%d]: To 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i2c_bus_write, "bus[%d]: To 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_i2c_bus_raise_interrupt, "handled intr=0x%x %s");
ZOVA_TRACE_EVENT(aspeed_i2c_bus_cmd, "handling cmd=0x%x %s count=%d intr=0x%x");
ZOVA_TRACE_EVENT(aspeed_i2c_bus_send, "%s send %d/%d 0x%02x");
ZOVA_TRACE_EVENT(aspeed_i2c_bus_recv, "%s recv %d/%d 0x%02x");

// Controller registers.
constexpr hwaddr I2C_CTRL_STATUS = 0x00;
constexpr hwaddr I2C_CTRL_GLOBAL = 0x0c;
constexpr hwaddr I2C_CTRL_NEW_CLK_DIVIDER = 0x10;
constexpr uint32_t SRAM_EN = 1u << 0;
constexpr uint32_t REG_MODE = 1u << 2;

// Bus registers, old layout (index = offset / 4).
enum : int {
    I2CD_FUN_CTRL,
    I2CD_AC_TIMING1,
    I2CD_AC_TIMING2,
    I2CD_INTR_CTRL,
    I2CD_INTR_STS,
    I2CD_CMD,
    I2CD_DEV_ADDR,
    I2CD_POOL_CTRL,
    I2CD_BYTE_BUF,
    I2CD_DMA_ADDR,
    I2CD_DMA_LEN,
};

// Bus registers, new layout.
enum : int {
    I2CC_FUN_CTRL,
    I2CC_AC_TIMING,
    I2CC_MS_TXRX_BYTE_BUF,
    I2CC_POOL_CTRL,
    I2CM_INTR_CTRL,
    I2CM_INTR_STS,
    I2CM_CMD,
    I2CM_DMA_LEN,
    I2CS_INTR_CTRL,
    I2CS_INTR_STS,
    I2CS_CMD,
    I2CS_DMA_LEN,
    I2CM_DMA_TX_ADDR,
    I2CM_DMA_RX_ADDR,
    I2CS_DMA_TX_ADDR,
    I2CS_DMA_RX_ADDR,
    I2CS_DEV_ADDR,
    I2C_NEW_RESERVED,  // the word between the slave address and the DMA lengths
    I2CM_DMA_LEN_STS,
    I2CS_DMA_LEN_STS,
    I2CC_DMA_ADDR,
    I2CC_DMA_LEN,
};
// Pins the enum to the register offsets: without the reserved word before it, this and the later
// indices would be one word too low.
static_assert(I2CM_DMA_LEN_STS == 0x48 / 4);

// Function control.
constexpr uint32_t MASTER_EN = 1u << 0;
constexpr uint32_t SLAVE_EN = 1u << 1;
constexpr BitField POOL_PAGE_SEL{20, 3};

// Interrupt status.
constexpr uint32_t TX_ACK = 1u << 0;
constexpr uint32_t TX_NAK = 1u << 1;
constexpr uint32_t RX_DONE = 1u << 2;
constexpr uint32_t NORMAL_STOP = 1u << 4;
constexpr uint32_t ABNORMAL = 1u << 5;
constexpr uint32_t SLAVE_ADDR_RX_MATCH = 1u << 7;
constexpr uint32_t PKT_CMD_DONE = 1u << 16;
constexpr uint32_t PKT_CMD_FAIL = 1u << 17;

// Command.
constexpr uint32_t M_START_CMD = 1u << 0;
constexpr uint32_t M_TX_CMD = 1u << 1;
constexpr uint32_t M_RX_CMD = 1u << 3;
constexpr uint32_t M_S_RX_CMD_LAST = 1u << 4;
constexpr uint32_t M_STOP_CMD = 1u << 5;
constexpr uint32_t TX_BUFF_EN = 1u << 6;
constexpr uint32_t RX_BUFF_EN = 1u << 7;
constexpr uint32_t TX_DMA_EN = 1u << 8;
constexpr uint32_t RX_DMA_EN = 1u << 9;
constexpr uint32_t BUS_BUSY_STS = 1u << 16;
// Shares bit 16 with BUS_BUSY_STS. The guest writes the bit to select packet mode, while a read of
// the command register replaces it with the live busy state, so the stored bit has to be tested in
// regs and not in a value read back.
constexpr uint32_t PKT_OP_EN = 1u << 16;
constexpr BitField PKT_DEV_ADDR{24, 7};
constexpr unsigned TX_STATE_SHIFT = 19;
// Bits 19 to 22 hold the engine state, in the command register of the old layout and in the byte
// buffer register of the new one. Guest writes to either register must leave these bits alone.
constexpr uint32_t TX_STATE = 0xfu << TX_STATE_SHIFT;
constexpr uint32_t W1_CTRL = 1u << 31;
constexpr uint32_t I2CS_RX_DMA_EN = 1u << 9;

// Byte buffer.
constexpr uint32_t TX_BUF = 0xff;
constexpr unsigned RX_BUF = 8;

// Pool control. The driver asks for a transmit of `TX_COUNT` + 1 bytes, the address included, and for a receive
// of `RX_SIZE` + 1 bytes; the device reports the bytes it received in `RX_COUNT`, which the guest cannot write.
constexpr BitField TX_COUNT{8, 6};
constexpr BitField RX_SIZE{16, 5};
constexpr BitField RX_COUNT{24, 6};
constexpr BitField POOL_OFFSET{2, 6};

// DMA lengths of the new layout.
constexpr uint32_t TX_BUF_LEN = 0x7ff;
constexpr unsigned RX_BUF_LEN_SHIFT = 16;
constexpr uint32_t RX_BUF_LEN = 0x7ffu << RX_BUF_LEN_SHIFT;
constexpr uint32_t TX_BUF_LEN_W1T = 1u << 15;
constexpr uint32_t RX_BUF_LEN_W1T = 1u << 31;
constexpr uint32_t TX_LEN = 0x1fff;
constexpr unsigned RX_LEN_SHIFT = 16;
constexpr uint32_t RX_LEN = 0x1fffu << RX_LEN_SHIFT;

// Engine states.
enum : uint32_t {
    // The master states, 8 to 14, all have bit 3 set, while I2CD_IDLE and I2CD_STXD do not. `state
    // & I2CD_MACTIVE` is therefore a test for any master state, and a new state has to keep to
    // that split.
    I2CD_IDLE = 0,
    I2CD_STXD = 6,  ///< A byte written by a master waits for the guest.
    I2CD_MACTIVE = 8,
    I2CD_MSTART = 9,
    I2CD_MSTARTR = 10,
    I2CD_MSTOP = 11,
    I2CD_MTXD = 12,
    I2CD_MRXD = 14,
};

struct AspeedI2CState;

// One engine. Its regs array serves both layouts, so what an index means depends on the mode bit
// in the controller's global register at the time of the access.
struct AspeedI2CBus : SysBusDevice {
    AspeedI2CState* controller = nullptr;
    I2CSlave* slave = nullptr;
    MemoryRegion mr;
    I2CBus* bus = nullptr;
    uint8_t id = 0;
    // Registered for every bus, but driven only on the models whose bus_get_irq returns it; the
    // others use the controller's line.
    IRQ* irq = nullptr;
    uint32_t regs[ASPEED_I2C_NR_REGS] = {};
};

// The engines are embedded, not allocated, and the array has room for the largest model. On a
// model with 14 buses the last two elements are never initialised as objects.
struct AspeedI2CState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    uint32_t intr_status = 0;
    uint32_t ctrl_global = 0;
    uint32_t new_clk_divider = 0;
    MemoryRegion pool_iomem;
    uint8_t pool[ASPEED_I2C_MAX_POOL_SIZE] = {};
    std::array<AspeedI2CBus, ASPEED_I2C_NR_BUSSES> busses;
    MemoryRegion* dram_mr = nullptr;
    AddressSpace dram_as;
};

// The constants and hooks by which the models differ. aspeed_i2c_model_class_init fills them from
// the model table, and the engine code asks the class instead of testing for a model.
struct AspeedI2CClass : SysBusDeviceClass {
    uint8_t num_busses = 0;
    uint8_t reg_size = 0;
    uint8_t gap = 0;
    IRQ* (*bus_get_irq)(AspeedI2CBus* bus) = nullptr;
    uint64_t pool_size = 0;
    hwaddr pool_base = 0;
    uint8_t* (*bus_pool_base)(AspeedI2CBus* bus) = nullptr;
    bool check_sram = false;
    bool has_dma = false;
};

constexpr ObjectCast<AspeedI2CState> ASPEED_I2C{TYPE_ASPEED_I2C};
constexpr ClassCast<AspeedI2CClass> ASPEED_I2C_CLASS{TYPE_ASPEED_I2C};
constexpr ClassOf<AspeedI2CClass> ASPEED_I2C_GET_CLASS{TYPE_ASPEED_I2C};
constexpr ObjectCast<AspeedI2CBus> ASPEED_I2C_BUS{TYPE_ASPEED_I2C_BUS};

/// Which registers play each role in the layout in force.
struct BusRoles {
    int status, cmd, state, pool_ctrl, byte_buf, dma_addr, dma_len, intr_ctrl;
};
constexpr BusRoles old_roles{I2CD_INTR_STS, I2CD_CMD,      I2CD_CMD,     I2CD_POOL_CTRL,
                             I2CD_BYTE_BUF, I2CD_DMA_ADDR, I2CD_DMA_LEN, I2CD_INTR_CTRL};
constexpr BusRoles new_roles{I2CM_INTR_STS,         I2CM_CMD,      I2CC_MS_TXRX_BYTE_BUF, I2CC_POOL_CTRL,
                             I2CC_MS_TXRX_BYTE_BUF, I2CC_DMA_ADDR, I2CC_DMA_LEN,          I2CM_INTR_CTRL};

bool aspeed_i2c_is_new_mode(const AspeedI2CState* s) { return s->ctrl_global & REG_MODE; }
const BusRoles& roles(const AspeedI2CBus* bus) {
    return aspeed_i2c_is_new_mode(bus->controller) ? new_roles : old_roles;
}
// This and the accessors below, except the one for interrupt control, return references into regs,
// so callers update the register in place. A reference taken in one layout names a different
// register once the mode bit changes.
uint32_t& reg_status(AspeedI2CBus* bus) { return bus->regs[roles(bus).status]; }
uint32_t& reg_cmd(AspeedI2CBus* bus) { return bus->regs[roles(bus).cmd]; }
uint32_t& reg_pool_ctrl(AspeedI2CBus* bus) { return bus->regs[roles(bus).pool_ctrl]; }
uint32_t& reg_byte_buf(AspeedI2CBus* bus) { return bus->regs[roles(bus).byte_buf]; }
uint32_t& reg_dma_addr(AspeedI2CBus* bus) { return bus->regs[roles(bus).dma_addr]; }
uint32_t& reg_dma_len(AspeedI2CBus* bus) { return bus->regs[roles(bus).dma_len]; }
uint32_t reg_intr_ctrl(AspeedI2CBus* bus) { return bus->regs[roles(bus).intr_ctrl]; }

// The mode check must come first: index 6 is I2CM_CMD in the new layout but I2CD_DEV_ADDR in the
// old one, where bit 16 has nothing to do with packets.
bool aspeed_i2c_bus_pkt_mode_en(AspeedI2CBus* bus) {
    return aspeed_i2c_is_new_mode(bus->controller) && (bus->regs[I2CM_CMD] & PKT_OP_EN);
}

uint32_t aspeed_i2c_get_state(AspeedI2CBus* bus) { return (bus->regs[roles(bus).state] & TX_STATE) >> TX_STATE_SHIFT; }
void aspeed_i2c_set_state(AspeedI2CBus* bus, uint32_t state) {
    uint32_t& r = bus->regs[roles(bus).state];
    r = (r & ~TX_STATE) | (state << TX_STATE_SHIFT);
}

/// The bytes a pool transmit sends, the address included: never more than the pool holds from the bus's part on.
uint32_t tx_count(AspeedI2CBus* bus) {
    AspeedI2CState* s = bus->controller;
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    const size_t base = size_t(aic->bus_pool_base(bus) - s->pool);
    // On a model with a 0x200-byte pool and parts of 0x20 bytes, bus 15 starts at 0x1e0 and has 32
    // bytes left. A TX_COUNT of 63 asks for 64 bytes and is cut to 32.
    const size_t room = base < aic->pool_size ? size_t(aic->pool_size) - base : 0;
    return uint32_t(std::min<size_t>(TX_COUNT.get(reg_pool_ctrl(bus)) + 1, room));
}
// At most 32 bytes, from a five-bit field, which fits without clamping on every model in the
// table: the tightest case is base 0x1e0 + 0x20 = 0x200, the end of that pool.
uint32_t rx_size(AspeedI2CBus* bus) { return RX_SIZE.get(reg_pool_ctrl(bus)) + 1; }

void aspeed_i2c_bus_raise_interrupt(AspeedI2CBus* bus) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    uint32_t& status = reg_status(bus);
    // A target address match counts as enabled whatever the guest wrote. With interrupt control
    // 0x1 the mask is 0x81, so outside packet mode a status of 0x11 becomes 0x1: the acknowledge
    // stays and the stop bit is dropped.
    const uint32_t mask = reg_intr_ctrl(bus) | SLAVE_ADDR_RX_MATCH;
    const uint32_t pending = status & mask;
    const bool pkt = aspeed_i2c_bus_pkt_mode_en(bus);
    if (trace_aspeed_i2c_bus_raise_interrupt_enabled()) {
        std::string flags;
        if (pkt && (status & PKT_CMD_DONE)) {
            flags += "pktdone|";
        }
        if (status & TX_NAK) {
            flags += "nak|";
        }
        if (status & TX_ACK) {
            flags += "ack|";
        }
        if (status & RX_DONE) {
            flags += "done|";
        }
        if (status & SLAVE_ADDR_RX_MATCH) {
            flags += "slave-match|";
        }
        if (status & NORMAL_STOP) {
            flags += "stop|";
        }
        if (status & ABNORMAL) {
            flags += "abnormal";
        }
        trace_aspeed_i2c_bus_raise_interrupt(status, flags.c_str());
    }
    // Outside packet mode the bits that are not enabled are dropped.
    if (!pkt) {
        status &= mask;
    }
    // In packet mode a status bit that is not enabled stays readable but does not raise the line
    // by itself.
    if (pending) {
        bus->controller->intr_status |= 1u << bus->id;
        zova_set_irq(aic->bus_get_irq(bus), 1);
    }
}

// The target side has its own status register but shares the bus's interrupt line and its bit in
// the controller status with the master side. Code that lowers the line for one side has to give
// the other a chance to raise it again.
void aspeed_i2c_bus_raise_slave_interrupt(AspeedI2CBus* bus) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    if (bus->regs[I2CS_INTR_STS]) {
        bus->controller->intr_status |= 1u << bus->id;
        zova_set_irq(aic->bus_get_irq(bus), 1);
    }
}

void aspeed_i2c_bus_lower_interrupt(AspeedI2CBus* bus) {
    AspeedI2CState* s = bus->controller;
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    s->intr_status &= ~(1u << bus->id);
    // The bus's own bit is already cleared at this point, so what is left in intr_status belongs
    // to other buses.
    IRQ* irq = aic->bus_get_irq(bus);
    // The models whose buses share the controller's line keep it up while another bus is pending.
    if (irq == s->irq && s->intr_status) {
        return;
    }
    zova_set_irq(irq, 0);
}

/// Reads one byte at the DMA address, and moves address and length on when it could. A length of 0 has no byte
/// left to fetch: it is not wrapped round into one of billions.
bool aspeed_i2c_dma_read(AspeedI2CBus* bus, uint8_t* data) {
    AspeedI2CState* s = bus->controller;
    uint32_t& addr = reg_dma_addr(bus);
    if (!reg_dma_len(bus)) {
        log_guest_error("aspeed_i2c_dma_read: DMA length is 0\n");
        return false;
    }
    const MemTxResult result = address_space_read_bytes(&s->dram_as, addr, MEMTXATTRS_UNSPECIFIED, {data, 1});
    if (result != MEMTX_OK) {
        log_guest_error("aspeed_i2c_dma_read: DRAM read failed @%08x\n", addr);
        return false;
    }
    // Both registers move only after a successful read. After a failure they still point at the
    // byte that could not be fetched, which is what the guest then sees.
    addr++;
    reg_dma_len(bus)--;
    return true;
}

// Returns 0 when the bytes were accepted and non-zero otherwise. `start` skips a pool byte already
// used as the address; the DMA path needs no such skip, because fetching the address has already
// moved the DMA registers on.
int aspeed_i2c_bus_send(AspeedI2CBus* bus, int start) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    uint32_t& cmd = reg_cmd(bus);
    // Starts as a failure, so a pool or DMA transmit with nothing to send is reported as not
    // acknowledged. Callers that may legitimately have nothing left must clear M_TX_CMD instead of
    // calling.
    int ret = -1;
    if (cmd & TX_BUFF_EN) {
        const uint8_t* pool = aic->bus_pool_base(bus);
        const int count = int(tx_count(bus));
        for (int i = start; i < count; i++) {
            trace_aspeed_i2c_bus_send("BUF", i + 1, count, pool[i]);
            ret = i2c_send(bus->bus, pool[i]);
            if (ret) {
                break;
            }
        }
        cmd &= ~TX_BUFF_EN;
    } else if (cmd & TX_DMA_EN) {
        const bool new_mode = aspeed_i2c_is_new_mode(bus->controller);
        if (new_mode) {
            // The status field counts the bytes the target took in this transmit: it is zeroed
            // here and raised only after a send succeeded, so a refused byte is not counted.
            bus->regs[I2CM_DMA_LEN_STS] &= ~TX_LEN;
        }
        while (reg_dma_len(bus)) {
            uint8_t data = 0;
            const uint32_t len = reg_dma_len(bus);
            if (!aspeed_i2c_dma_read(bus, &data)) {
                // The byte could not be fetched: the transmit ends here.
                ret = -1;
                break;
            }
            trace_aspeed_i2c_bus_send("DMA", int(len), int(len), data);
            ret = i2c_send(bus->bus, data);
            // The refused byte has already been taken off the DMA length, since the fetch comes
            // before the send.
            if (ret) {
                break;
            }
            if (new_mode) {
                const uint32_t sent = ((bus->regs[I2CM_DMA_LEN_STS] & TX_LEN) + 1) & TX_LEN;
                bus->regs[I2CM_DMA_LEN_STS] = (bus->regs[I2CM_DMA_LEN_STS] & ~TX_LEN) | sent;
            }
        }
        cmd &= ~TX_DMA_EN;
    } else {
        // A byte transmit sends the low byte of the buffer register and has no enable flag to
        // clear.
        const uint8_t data = reg_byte_buf(bus) & TX_BUF;
        trace_aspeed_i2c_bus_send("BYTE", start, 1, data);
        ret = i2c_send(bus->bus, data);
    }
    return ret;
}

// Carries out one receive through the pool, DMA or the byte buffer, chosen by the enable bits in
// the command. It is called from the command handler, and also from the interrupt status write
// when a receive had to wait for the guest to take the previous data.
void aspeed_i2c_bus_recv(AspeedI2CBus* bus) {
    AspeedI2CState* s = bus->controller;
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    uint32_t& cmd = reg_cmd(bus);
    aspeed_i2c_set_state(bus, I2CD_MRXD);
    if (cmd & RX_BUFF_EN) {
        uint8_t* pool = aic->bus_pool_base(bus);
        const uint32_t count = rx_size(bus);
        for (uint32_t i = 0; i < count; i++) {
            pool[i] = i2c_recv(bus->bus);
            trace_aspeed_i2c_bus_recv("BUF", int(i + 1), int(count), pool[i]);
        }
        // RX_COUNT has six bits, so the largest receive of 32 bytes can be reported as it is.
        // Guest writes to the pool control register leave this field untouched.
        RX_COUNT.set(reg_pool_ctrl(bus), count);
        cmd &= ~RX_BUFF_EN;
    } else if (cmd & RX_DMA_EN) {
        const bool new_mode = aspeed_i2c_is_new_mode(s);
        if (new_mode) {
            // Cleared first so that the field ends up with the number of bytes stored by this
            // receive alone.
            bus->regs[I2CM_DMA_LEN_STS] &= ~RX_LEN;
        }
        while (reg_dma_len(bus)) {
            const uint8_t data = i2c_recv(bus->bus);
            const uint32_t len = reg_dma_len(bus);
            trace_aspeed_i2c_bus_recv("DMA", int(len), int(len), data);
            uint32_t& addr = reg_dma_addr(bus);
            if (address_space_write(&s->dram_as, addr, MEMTXATTRS_UNSPECIFIED, {&data, 1}) != MEMTX_OK) {
                log_guest_error("aspeed_i2c_bus_recv: DRAM write failed @%08x\n", addr);
                return;
            }
            addr++;
            reg_dma_len(bus)--;
            if (new_mode) {
                const uint32_t got = (((bus->regs[I2CM_DMA_LEN_STS] & RX_LEN) >> RX_LEN_SHIFT) + 1) & 0x1fff;
                bus->regs[I2CM_DMA_LEN_STS] = (bus->regs[I2CM_DMA_LEN_STS] & ~RX_LEN) | (got << RX_LEN_SHIFT);
            }
        }
        cmd &= ~RX_DMA_EN;
    } else {
        const uint8_t data = i2c_recv(bus->bus);
        trace_aspeed_i2c_bus_recv("BYTE", 1, 1, reg_byte_buf(bus) & 0xff);
        // The received byte goes into bits 8 to 15 and the rest is kept: the low byte belongs to
        // the transmit side, and in the new layout the same register also holds the engine state.
        reg_byte_buf(bus) = (reg_byte_buf(bus) & ~(0xffu << RX_BUF)) | (uint32_t(data) << RX_BUF);
    }
    // Also blocks the next receive: the command handler does not start one until the guest has
    // cleared this bit.
    reg_status(bus) |= RX_DONE;
    if (cmd & M_S_RX_CMD_LAST) {
        // The last byte is not acknowledged.
        i2c_nack(bus->bus);
    }
    cmd &= ~(M_RX_CMD | M_S_RX_CMD_LAST);
    aspeed_i2c_set_state(bus, I2CD_MACTIVE);
}

// Returns the address byte as it goes on the wire, seven address bits followed by the read bit. In
// packet mode it is built from the command: PKT_DEV_ADDR 0x50 gives 0xa1 with M_RX_CMD set and
// 0xa0 without. Otherwise it is the first byte of whatever source the transmit uses.
uint8_t aspeed_i2c_get_addr(AspeedI2CBus* bus) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    const uint32_t cmd = reg_cmd(bus);
    if (aspeed_i2c_bus_pkt_mode_en(bus)) {
        return uint8_t((PKT_DEV_ADDR.get(cmd) << 1) | ((cmd & M_RX_CMD) ? 1 : 0));
    }
    if (cmd & TX_BUFF_EN) {
        return aic->bus_pool_base(bus)[0];
    }
    if (cmd & TX_DMA_EN) {
        uint8_t data = 0;
        // This consumes a byte: a DMA length of 3 leaves 2, and the transmit that follows starts
        // directly at the data.
        aspeed_i2c_dma_read(bus, &data);
        return data;
    }
    return reg_byte_buf(bus) & TX_BUF;
}

bool aspeed_i2c_check_sram(AspeedI2CBus* bus) {
    AspeedI2CState* s = bus->controller;
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    // Set for one model in the table; on the others the SRAM bit of the global register has no
    // effect on commands.
    if (!aic->check_sram) {
        return true;
    }
    // The pool and DMA need the SRAM enabled.
    if (!(s->ctrl_global & SRAM_EN) && (reg_cmd(bus) & (TX_BUFF_EN | RX_BUFF_EN | TX_DMA_EN | RX_DMA_EN))) {
        log_guest_error("aspeed_i2c_check_sram: SRAM is not enabled\n");
        return false;
    }
    return true;
}

void aspeed_i2c_bus_cmd_dump(AspeedI2CBus* bus) {
    // Leaves before the flag string is built, so a command costs no allocation while the trace is
    // off.
    if (!trace_aspeed_i2c_bus_cmd_enabled()) {
        return;
    }
    const uint32_t cmd = reg_cmd(bus);
    std::string flags;
    const std::pair<uint32_t, const char*> names[] = {
        {M_START_CMD, "start|"}, {RX_DMA_EN, "rxdma|"},      {TX_DMA_EN, "txdma|"},
        {RX_BUFF_EN, "rxbuf|"},  {TX_BUFF_EN, "txbuf|"},     {M_TX_CMD, "tx|"},
        {M_RX_CMD, "rx|"},       {M_S_RX_CMD_LAST, "last|"}, {M_STOP_CMD, "stop|"},
    };
    for (const auto& [bit, name] : names) {
        if (cmd & bit) {
            flags += name;
        }
    }
    // A plain byte transfer counts as 1. When both directions are set the receive length is shown,
    // as RX_BUFF_EN is tested first.
    int count = 1;
    if (cmd & RX_BUFF_EN) {
        count = int(rx_size(bus));
    } else if (cmd & TX_BUFF_EN) {
        count = int(tx_count(bus));
    } else if (cmd & RX_DMA_EN) {
        count = int(reg_dma_len(bus));
    }
    trace_aspeed_i2c_bus_cmd(cmd, flags.c_str(), count, reg_status(bus));
}

/// Runs the command in the command register: start, transmit, receive and stop, in that order.
void aspeed_i2c_bus_handle_cmd(AspeedI2CBus* bus) {
    if (!aspeed_i2c_check_sram(bus)) {
        // The command is dropped without touching status, so the refusal alone gives the guest no
        // interrupt.
        return;
    }
    aspeed_i2c_bus_cmd_dump(bus);
    const bool pkt = aspeed_i2c_bus_pkt_mode_en(bus);
    // Both must be references. In the old layout the command register also holds the engine state,
    // and aspeed_i2c_set_state changes it between the steps below; writing back a local copy would
    // undo those changes.
    uint32_t& cmd = reg_cmd(bus);
    uint32_t& status = reg_status(bus);
    int start = 0;

    if (cmd & M_START_CMD) {
        // A start while the engine is in any master state is a repeated start; from I2CD_IDLE it
        // is a first start.
        aspeed_i2c_set_state(bus, (aspeed_i2c_get_state(bus) & I2CD_MACTIVE) ? I2CD_MSTARTR : I2CD_MSTART);
        const uint8_t addr = aspeed_i2c_get_addr(bus);
        // A non-zero result means the address was not acknowledged. The byte is split again here:
        // 0xa1 becomes address 0x50 with the read direction.
        if (i2c_start_transfer(bus->bus, addr >> 1, addr & 1)) {
            status |= TX_NAK;
            if (pkt) {
                status |= PKT_CMD_FAIL;
            }
        } else if (!pkt) {
            status |= TX_ACK;
        }
        cmd &= ~M_START_CMD;
        // The address went out as the first byte of the transmit.
        if (cmd & TX_BUFF_EN) {
            // A count of 1 was the address alone. M_TX_CMD has to go in that case, because a send
            // that finds no bytes returns -1 and would be reported as a NAK.
            if (tx_count(bus) == 1) {
                cmd &= ~M_TX_CMD;
            } else {
                start = 1;
            }
        } else if (cmd & TX_DMA_EN) {
            // The same case for DMA: the address was the last byte, so there is no data phase.
            if (!reg_dma_len(bus)) {
                cmd &= ~M_TX_CMD;
            }
        } else {
            // In byte mode the buffer held the address itself, so data needs a further command
            // after this one.
            cmd &= ~M_TX_CMD;
        }
        // No target answered: the rest of the command is not carried out.
        if (!i2c_bus_busy(bus->bus)) {
            if (pkt) {
                // The done bit is set here as well because this return skips the one at the end,
                // and a packet mode driver waits for it.
                status |= PKT_CMD_FAIL | PKT_CMD_DONE;
            }
            return;
        }
        aspeed_i2c_set_state(bus, I2CD_MACTIVE);
    }

    // Runs either straight after the start above or alone, when the guest sends further bytes on a
    // transfer that is already open.
    if (cmd & M_TX_CMD) {
        aspeed_i2c_set_state(bus, I2CD_MTXD);
        if (aspeed_i2c_bus_send(bus, start)) {
            status |= TX_NAK;
            // The transfer ends as soon as the target refuses a byte; the receive and stop steps
            // below are still looked at.
            i2c_end_transfer(bus->bus);
        } else {
            status |= TX_ACK;
        }
        cmd &= ~M_TX_CMD;
        aspeed_i2c_set_state(bus, I2CD_MACTIVE);
    }

    // A receive waits while the last byte received is still unread.
    if ((cmd & (M_RX_CMD | M_S_RX_CMD_LAST)) && !(status & RX_DONE)) {
        aspeed_i2c_bus_recv(bus);
    }

    if (cmd & M_STOP_CMD) {
        // A stop is normal only from a master state. From I2CD_IDLE or I2CD_STXD there is no
        // transfer of this master to end, so the bus is left alone.
        if (!(aspeed_i2c_get_state(bus) & I2CD_MACTIVE)) {
            log_guest_error("aspeed_i2c_bus_handle_cmd: abnormal stop\n");
            status |= ABNORMAL;
            if (pkt) {
                status |= PKT_CMD_FAIL;
            }
        } else {
            aspeed_i2c_set_state(bus, I2CD_MSTOP);
            i2c_end_transfer(bus->bus);
            status |= NORMAL_STOP;
        }
        cmd &= ~M_STOP_CMD;
        // Returning to idle makes the next start a first start and not a repeated one.
        aspeed_i2c_set_state(bus, I2CD_IDLE);
    }

    if (pkt) {
        // Set last, once all steps have run, and also when one of them failed; PKT_CMD_FAIL is
        // what tells the two apart.
        status |= PKT_CMD_DONE;
    }
}

/// The checks before a command is taken; false when it is refused.
bool aspeed_i2c_bus_check_cmd(AspeedI2CBus* bus, uint32_t fun_ctrl, uint64_t value, const char* func) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    // With both roles off the command is dropped silently; with only the target role on it is
    // logged, since the guest then asks for something the engine is not set up to do.
    if (!(fun_ctrl & (MASTER_EN | SLAVE_EN))) {
        return false;
    }
    if (!(fun_ctrl & MASTER_EN)) {
        log_guest_error("%s: Master mode is not enabled\n", func);
        return false;
    }
    if (!aic->has_dma && (value & (RX_DMA_EN | TX_DMA_EN))) {
        log_guest_error("%s: No DMA support\n", func);
        return false;
    }
    return true;
}

void aspeed_i2c_bus_old_write(AspeedI2CBus* bus, hwaddr offset, uint64_t value) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    const char* func = "aspeed_i2c_bus_old_write";
    uint32_t* regs = bus->regs;
    switch (offset) {
    case I2CD_FUN_CTRL * 4:
        if (value & SLAVE_EN) {
            // The target takes its address when the function control register is written with
            // SLAVE_EN, so the guest has to write the device address register first. Changing that
            // register later has no effect until the next such write.
            i2c_slave_set_address(bus->slave, uint8_t(regs[I2CD_DEV_ADDR]));
        }
        // The bits kept include 20 to 22, the pool page that the 2400 model uses to find a bus's
        // pool area.
        regs[I2CD_FUN_CTRL] = uint32_t(value) & 0x0071c3ff;
        break;
    case I2CD_AC_TIMING1 * 4: regs[I2CD_AC_TIMING1] = uint32_t(value) & 0x0fffff0f; break;
    case I2CD_AC_TIMING2 * 4: regs[I2CD_AC_TIMING2] = uint32_t(value) & 0x7; break;
    case I2CD_INTR_CTRL * 4: regs[I2CD_INTR_CTRL] = uint32_t(value) & 0x7fff; break;
    case I2CD_INTR_STS * 4: {
        // Sampled before the clear below, which wipes the bit. Both values are needed: only a
        // write that really acknowledges received data may start a waiting receive or release the
        // master.
        const bool rx_pending = (regs[I2CD_INTR_STS] & RX_DONE) && (value & RX_DONE);
        // Writing a one clears a bit. Status 0x5 with a write of 0x4 leaves 0x1, and the line
        // stays up until that bit is cleared too.
        regs[I2CD_INTR_STS] &= ~(uint32_t(value) & 0x7fff);
        if (!regs[I2CD_INTR_STS]) {
            aspeed_i2c_bus_lower_interrupt(bus);
        }
        if (rx_pending) {
            // A receive that found RX_DONE still set left its command bits behind. Now that the
            // guest has taken the data it runs here, and sets RX_DONE again.
            if (regs[I2CD_CMD] & (M_RX_CMD | M_S_RX_CMD_LAST)) {
                aspeed_i2c_bus_recv(bus);
                aspeed_i2c_bus_raise_interrupt(bus);
            } else if (aspeed_i2c_get_state(bus) == I2CD_STXD) {
                // The guest has read the byte from the master: acknowledge it.
                i2c_ack(bus->bus);
            }
        }
        break;
    }
    case I2CD_DEV_ADDR * 4: regs[I2CD_DEV_ADDR] = uint32_t(value); break;
    case I2CD_POOL_CTRL * 4:
        // The top byte holds RX_COUNT, which only the device may change.
        regs[I2CD_POOL_CTRL] = (regs[I2CD_POOL_CTRL] & 0xff000000u) | (uint32_t(value) & 0x00ffffffu);
        break;
    // Only the transmit byte is writable; the received byte in bits 8 to 15 is kept.
    case I2CD_BYTE_BUF * 4: regs[I2CD_BYTE_BUF] = (regs[I2CD_BYTE_BUF] & ~0xffu) | (uint32_t(value) & 0xff); break;
    case I2CD_CMD * 4:
        if (!aspeed_i2c_bus_check_cmd(bus, regs[I2CD_FUN_CTRL], value, func)) {
            break;
        }
        // The upper half holds the engine state and survives the write. The handler needs it to
        // tell a first start from a repeated one. The low half is replaced, which also discards a
        // receive still waiting there.
        regs[I2CD_CMD] = (regs[I2CD_CMD] & 0xffff0000u) | (uint32_t(value) & 0xffff);
        aspeed_i2c_bus_handle_cmd(bus);
        // Commands finish inside this register write, so the interrupt for all their steps is
        // raised once, after the last one.
        aspeed_i2c_bus_raise_interrupt(bus);
        break;
    case I2CD_DMA_ADDR * 4:
        if (!aic->has_dma) {
            log_guest_error("%s: No DMA support\n", func);
            break;
        }
        // The mask limits the start address to 30 bits and aligns it to a word; the engine then
        // advances it byte by byte.
        regs[I2CD_DMA_ADDR] = uint32_t(value) & 0x3ffffffc;
        break;
    case I2CD_DMA_LEN * 4:
        if (!aic->has_dma) {
            log_guest_error("%s: No DMA support\n", func);
            break;
        }
        // In the old layout this is the real number of bytes, at most 4095, and counts down as
        // they move. The new layout stores the length minus one instead.
        regs[I2CD_DMA_LEN] = uint32_t(value) & 0xfff;
        if (!regs[I2CD_DMA_LEN]) {
            log_unimp("%s: invalid DMA length\n", func);
        }
        break;
    default: log_guest_error("%s: Bad offset 0x%lx\n", func, uint64_t(offset)); break;
    }
}

// Handles the master and target register sets side by side. Both feed one interrupt line, and both
// load their DMA transfers into the single working pair I2CC_DMA_ADDR and I2CC_DMA_LEN.
void aspeed_i2c_bus_new_write(AspeedI2CBus* bus, hwaddr offset, uint64_t value) {
    const char* func = "aspeed_i2c_bus_new_write";
    uint32_t* regs = bus->regs;
    const uint32_t v = uint32_t(value);
    switch (offset) {
    case I2CC_FUN_CTRL * 4: regs[I2CC_FUN_CTRL] = v; break;
    case I2CC_AC_TIMING * 4: regs[I2CC_AC_TIMING] = v & 0x1ffff0ff; break;
    case I2CC_MS_TXRX_BYTE_BUF * 4:
        // Keeps the received byte and also the engine state in bits 19 to 22, which this layout
        // stores here.
        regs[I2CC_MS_TXRX_BYTE_BUF] = (regs[I2CC_MS_TXRX_BYTE_BUF] & ~0xffu) | (v & 0xff);
        break;
    case I2CC_POOL_CTRL * 4: regs[I2CC_POOL_CTRL] = (regs[I2CC_POOL_CTRL] & 0xff000000u) | (v & 0x00ffffffu); break;
    case I2CM_INTR_CTRL * 4: regs[I2CM_INTR_CTRL] = v & 0x0007f07f; break;
    case I2CM_INTR_STS * 4: {
        const bool rx_pending = (regs[I2CM_INTR_STS] & RX_DONE) && (v & RX_DONE);
        // In packet mode one write of PKT_CMD_DONE acknowledges the whole command: everything
        // outside 0xf0001000 is cleared, whatever other bits the guest wrote.
        if ((regs[I2CM_CMD] & PKT_OP_EN) && (v & PKT_CMD_DONE)) {
            regs[I2CM_INTR_STS] &= 0xf0001000u;
            if (!regs[I2CM_INTR_STS]) {
                aspeed_i2c_bus_lower_interrupt(bus);
            }
            // The line may just have been lowered for the master side, so it is raised again if
            // the target side still has something pending.
            aspeed_i2c_bus_raise_slave_interrupt(bus);
            break;
        }
        regs[I2CM_INTR_STS] &= ~(v & 0xf007f07fu);
        if (!regs[I2CM_INTR_STS]) {
            aspeed_i2c_bus_lower_interrupt(bus);
        }
        if (rx_pending && (regs[I2CM_CMD] & (M_RX_CMD | M_S_RX_CMD_LAST))) {
            aspeed_i2c_bus_recv(bus);
            aspeed_i2c_bus_raise_interrupt(bus);
        }
        break;
    }
    case I2CM_CMD * 4:
        if (!aspeed_i2c_bus_check_cmd(bus, regs[I2CC_FUN_CTRL], value, func)) {
            break;
        }
        // The upper half includes PKT_CMD_DONE and PKT_CMD_FAIL, so a new command is refused until
        // the guest has acknowledged the previous packet.
        if (regs[I2CM_INTR_STS] & 0xffff0000u) {
            log_unimp("%s: Packet mode is not implemented\n", func);
            break;
        }
        if (regs[I2CM_CMD] & W1_CTRL) {
            regs[I2CM_CMD] |= v & 0xff0ffbfbu;
        } else {
            regs[I2CM_CMD] = v & 0xff0ffbfbu;
        }
        aspeed_i2c_bus_handle_cmd(bus);
        aspeed_i2c_bus_raise_interrupt(bus);
        break;
    case I2CM_DMA_LEN * 4:
        // Without a write-enable bit the whole word is replaced. With one, only the matching field
        // changes: 0x80030000 sets the receive length field to 3 and leaves the transmit field as
        // it was.
        if (!(v & (RX_BUF_LEN_W1T | TX_BUF_LEN_W1T))) {
            regs[I2CM_DMA_LEN] = v;
            break;
        }
        if (v & RX_BUF_LEN_W1T) {
            regs[I2CM_DMA_LEN] = (regs[I2CM_DMA_LEN] & ~RX_BUF_LEN) | (v & RX_BUF_LEN);
        }
        if (v & TX_BUF_LEN_W1T) {
            regs[I2CM_DMA_LEN] = (regs[I2CM_DMA_LEN] & ~TX_BUF_LEN) | (v & TX_BUF_LEN);
        }
        break;
    case I2CS_INTR_CTRL * 4: regs[I2CS_INTR_CTRL] = v; break;
    case I2CS_INTR_STS * 4:
        // With the packet interrupt enabled, only PKT_CMD_DONE acknowledges, and it clears bits 0
        // to 17 together; other writes change nothing. Without it each bit is cleared by writing a
        // one.
        if (regs[I2CS_INTR_CTRL] & PKT_CMD_DONE) {
            if ((v & PKT_CMD_DONE) && (regs[I2CS_INTR_STS] & PKT_CMD_DONE)) {
                regs[I2CS_INTR_STS] &= ~0x3ffffu;
            }
        } else {
            regs[I2CS_INTR_STS] &= ~v;
        }
        if (!regs[I2CS_INTR_STS]) {
            aspeed_i2c_bus_lower_interrupt(bus);
        }
        // The counterpart of the master case: the line may have been lowered for the target side,
        // so pending master status raises it again.
        aspeed_i2c_bus_raise_interrupt(bus);
        break;
    case I2CS_CMD * 4:
        if (v & W1_CTRL) {
            regs[I2CS_CMD] |= v;
        } else {
            regs[I2CS_CMD] = v;
        }
        // The address is handed to the target on each write of this register, so I2CS_DEV_ADDR has
        // to be written before I2CS_CMD.
        i2c_slave_set_address(bus->slave, uint8_t(regs[I2CS_DEV_ADDR]));
        break;
    case I2CS_DMA_LEN * 4:
        if (v & TX_BUF_LEN) {
            // Transmit DMA of the target side does not exist here.
            log_unimp("%s: Slave mode DMA TX is not implemented\n", func);
            break;
        }
        if (v & RX_BUF_LEN_W1T) {
            regs[I2CS_DMA_LEN] = (regs[I2CS_DMA_LEN] & ~RX_BUF_LEN) | (v & RX_BUF_LEN);
        } else {
            regs[I2CS_DMA_LEN] = v;
        }
        break;
    case I2CM_DMA_TX_ADDR * 4:
        regs[I2CM_DMA_TX_ADDR] = v & 0x7fffffff;
        // Writing the address is what arms the transfer: it copies address and length into the
        // working pair. The length must be written first, as a later change is not picked up. Both
        // directions share the pair, so the most recent address write decides what the next DMA
        // uses.
        regs[I2CC_DMA_ADDR] = regs[I2CM_DMA_TX_ADDR];
        regs[I2CC_DMA_LEN] = (regs[I2CM_DMA_LEN] & TX_BUF_LEN) + 1;
        // The field holds the length minus one: a write of 0x8004 to I2CM_DMA_LEN stores 4, and 5
        // bytes are then sent.
        break;
    case I2CM_DMA_RX_ADDR * 4:
        regs[I2CM_DMA_RX_ADDR] = v & 0x7fffffff;
        regs[I2CC_DMA_ADDR] = regs[I2CM_DMA_RX_ADDR];
        regs[I2CC_DMA_LEN] = ((regs[I2CM_DMA_LEN] & RX_BUF_LEN) >> RX_BUF_LEN_SHIFT) + 1;
        break;
    case I2CS_DMA_TX_ADDR * 4: log_unimp("%s: Slave mode DMA TX is not implemented\n", func); break;
    case I2CS_DMA_RX_ADDR * 4: regs[I2CS_DMA_RX_ADDR] = v; break;
    case I2CS_DEV_ADDR * 4: regs[I2CS_DEV_ADDR] = v; break;
    // Any write clears the counts, whatever its value.
    case I2CM_DMA_LEN_STS * 4: regs[I2CM_DMA_LEN_STS] = 0; break;
    case I2CS_DMA_LEN_STS * 4: regs[I2CS_DMA_LEN_STS] = 0; break;
    case I2CC_DMA_ADDR * 4:
    case I2CC_DMA_LEN * 4: break;  // read-only
    default: log_guest_error("%s: Bad offset 0x%lx\n", func, uint64_t(offset)); break;
    }
}

uint64_t aspeed_i2c_bus_old_read(AspeedI2CBus* bus, hwaddr offset) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    const char* func = "aspeed_i2c_bus_old_read";
    switch (offset) {
    case I2CD_FUN_CTRL * 4:
    case I2CD_AC_TIMING1 * 4:
    case I2CD_AC_TIMING2 * 4:
    case I2CD_INTR_CTRL * 4:
    case I2CD_INTR_STS * 4:
    case I2CD_DEV_ADDR * 4:
    case I2CD_POOL_CTRL * 4:
    case I2CD_BYTE_BUF * 4: return bus->regs[offset / 4];
    // The busy bit is never taken from the stored register; it is asked of the bus at each read.
    case I2CD_CMD * 4: return (bus->regs[I2CD_CMD] & ~BUS_BUSY_STS) | (i2c_bus_busy(bus->bus) ? BUS_BUSY_STS : 0);
    case I2CD_DMA_ADDR * 4:
    case I2CD_DMA_LEN * 4:
        if (!aic->has_dma) {
            log_guest_error("%s: No DMA support\n", func);
            return UINT64_MAX;
        }
        return bus->regs[offset / 4];
    default: log_guest_error("%s: Bad offset 0x%lx\n", func, uint64_t(offset)); return UINT64_MAX;
    }
}

uint64_t aspeed_i2c_bus_new_read(AspeedI2CBus* bus, hwaddr offset) {
    switch (offset) {
    case I2CM_CMD * 4: return (bus->regs[I2CM_CMD] & ~BUS_BUSY_STS) | (i2c_bus_busy(bus->bus) ? BUS_BUSY_STS : 0);
    case I2CS_DMA_TX_ADDR * 4:
    case I2C_NEW_RESERVED * 4: break;
    default:
        // This bound keeps offset / 4 inside regs, as the register window is larger than the array
        // on the models with 0x80 bytes per bus.
        if (offset <= I2CC_DMA_LEN * 4) {
            return bus->regs[offset / 4];
        }
        break;
    }
    log_guest_error("aspeed_i2c_bus_new_read: Bad offset 0x%lx\n", uint64_t(offset));
    return UINT64_MAX;
}

// An unaligned access does not reach the register handlers: it is logged under the name of the
// layout in force and reads as all ones, like other bad offsets.
uint64_t aspeed_i2c_bus_read(AspeedI2CBus* bus, hwaddr offset, unsigned size) {
    uint64_t value = UINT64_MAX;
    const bool new_mode = aspeed_i2c_is_new_mode(bus->controller);
    if (offset & 3) {
        if (new_mode) {
            log_guest_error("aspeed_i2c_bus_new_read: Bad offset 0x%lx\n", uint64_t(offset));
        } else {
            log_guest_error("aspeed_i2c_bus_old_read: Bad offset 0x%lx\n", uint64_t(offset));
        }
    } else {
        value = new_mode ? aspeed_i2c_bus_new_read(bus, offset) : aspeed_i2c_bus_old_read(bus, offset);
    }
    trace_aspeed_i2c_bus_read(bus->id, uint64_t(offset), size, value);
    return value;
}

void aspeed_i2c_bus_write(AspeedI2CBus* bus, hwaddr offset, uint64_t value, unsigned size) {
    trace_aspeed_i2c_bus_write(bus->id, uint64_t(offset), size, value);
    const bool new_mode = aspeed_i2c_is_new_mode(bus->controller);
    if (offset & 3) {
        if (new_mode) {
            log_guest_error("aspeed_i2c_bus_new_write: Bad offset 0x%lx\n", uint64_t(offset));
        } else {
            log_guest_error("aspeed_i2c_bus_old_write: Bad offset 0x%lx\n", uint64_t(offset));
        }
        return;
    }
    if (new_mode) {
        aspeed_i2c_bus_new_write(bus, offset, value);
    } else {
        aspeed_i2c_bus_old_write(bus, offset, value);
    }
}

constexpr MemoryRegionOps aspeed_i2c_bus_ops{
    .read = hook<aspeed_i2c_bus_read>,
    .write = hook<aspeed_i2c_bus_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

uint64_t aspeed_i2c_ctrl_read(AspeedI2CState* s, hwaddr offset, unsigned) {
    switch (offset) {
    // Bit n is set while bus n has an interrupt raised. The write function has no case for this
    // register; the bits go away when the status of the bus is acknowledged.
    case I2C_CTRL_STATUS: return s->intr_status;
    case I2C_CTRL_GLOBAL: return s->ctrl_global;
    case I2C_CTRL_NEW_CLK_DIVIDER:
        if (aspeed_i2c_is_new_mode(s)) {
            return s->new_clk_divider;
        }
        break;
    default: break;
    }
    log_guest_error("aspeed_i2c_ctrl_read: Bad offset 0x%lx\n", uint64_t(offset));
    return UINT64_MAX;
}

void aspeed_i2c_ctrl_write(AspeedI2CState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    // Takes effect at once for every bus, and regs is not converted. Index 4, for example, is the
    // interrupt status in the old layout and I2CM_INTR_CTRL in the new one, so the guest should
    // choose the layout before it programs the engines.
    case I2C_CTRL_GLOBAL: s->ctrl_global = uint32_t(value); return;
    case I2C_CTRL_NEW_CLK_DIVIDER:
        if (aspeed_i2c_is_new_mode(s)) {
            s->new_clk_divider = uint32_t(value);
            return;
        }
        break;
    default: break;
    }
    log_guest_error("aspeed_i2c_ctrl_write: Bad offset 0x%lx\n", uint64_t(offset));
}

constexpr MemoryRegionOps aspeed_i2c_ctrl_ops{
    .read = hook<aspeed_i2c_ctrl_read>,
    .write = hook<aspeed_i2c_ctrl_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

uint64_t aspeed_i2c_pool_read(AspeedI2CState* s, hwaddr offset, unsigned size) {
    // Builds the value with the lowest address in the lowest byte: bytes 11 22 33 44 read as
    // 0x44332211 on any host.
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= uint64_t(s->pool[offset + i]) << (8 * i);
    }
    return value;
}

void aspeed_i2c_pool_write(AspeedI2CState* s, hwaddr offset, uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; i++) {
        s->pool[offset + i] = uint8_t(value >> (8 * i));
    }
}

constexpr MemoryRegionOps aspeed_i2c_pool_ops{
    .read = hook<aspeed_i2c_pool_read>,
    .write = hook<aspeed_i2c_pool_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// The target side: what a master on the bus writes to this engine.

AspeedI2CBus* slave_bus(I2CSlave* slave) {
    // The target device sits on the bus that its engine created, so the parent of that bus is the
    // engine itself.
    return ASPEED_I2C_BUS(static_cast<Device*>(zdev_get_parent_bus(slave)->parent));
}

// In the new layout a write from another master goes straight to DRAM. The start event loads the
// working DMA pair, the bytes are stored as they come, and the guest hears of it once, at the
// finish event.
int aspeed_i2c_bus_new_slave_event(AspeedI2CBus* bus, i2c_event event) {
    const char* func = "aspeed_i2c_bus_new_slave_event";
    switch (event) {
    case I2C_START_SEND_ASYNC:
        // Refusing the start with -1 keeps the master from sending data that would have no place
        // to go.
        if (!(bus->regs[I2CS_CMD] & I2CS_RX_DMA_EN)) {
            log_guest_error("%s: Slave mode RX DMA is not enabled\n", func);
            return -1;
        }
        bus->regs[I2CS_DMA_LEN_STS] &= ~RX_LEN;
        bus->regs[I2CC_DMA_ADDR] = bus->regs[I2CS_DMA_RX_ADDR] & 0x7fffffff;
        // The same length minus one encoding as on the master side: a stored 0x1f means 32 bytes.
        bus->regs[I2CC_DMA_LEN] = ((bus->regs[I2CS_DMA_LEN] & RX_BUF_LEN) >> RX_BUF_LEN_SHIFT) + 1;
        // The target is asynchronous, so the master waits for this before it sends the first byte.
        i2c_ack(bus->bus);
        return 0;
    case I2C_FINISH:
        // All the bits are set together, so the guest handles address match, data and stop in a
        // single interrupt.
        bus->regs[I2CS_INTR_STS] |= PKT_CMD_DONE | SLAVE_ADDR_RX_MATCH | NORMAL_STOP | RX_DONE;
        aspeed_i2c_bus_raise_slave_interrupt(bus);
        return 0;
    default: log_unimp("%s: i2c event %d unimplemented\n", func, int(event)); return -1;
    }
}

int aspeed_i2c_bus_slave_event(I2CSlave* slave, i2c_event event) {
    AspeedI2CBus* bus = slave_bus(slave);
    if (aspeed_i2c_is_new_mode(bus->controller)) {
        return aspeed_i2c_bus_new_slave_event(bus, event);
    }
    switch (event) {
    case I2C_START_SEND_ASYNC:
        // The address byte of a write to this engine.
        bus->regs[I2CD_BYTE_BUF] =
            (bus->regs[I2CD_BYTE_BUF] & ~0xff00u) | (((bus->regs[I2CD_DEV_ADDR] & 0x7f) << 1) << 8);
        // The address arrives like a data byte: 0x10 in the device address register shows as 0x20
        // in bits 8 to 15. No acknowledge is sent here.
        bus->regs[I2CD_INTR_STS] |= SLAVE_ADDR_RX_MATCH | RX_DONE;
        // This state makes the guest's next clear of RX_DONE acknowledge the byte, which lets the
        // master continue.
        aspeed_i2c_set_state(bus, I2CD_STXD);
        break;
    case I2C_FINISH:
        bus->regs[I2CD_INTR_STS] |= NORMAL_STOP;
        aspeed_i2c_set_state(bus, I2CD_IDLE);
        break;
    default: return -1;
    }
    aspeed_i2c_bus_raise_interrupt(bus);
    return 0;
}

void aspeed_i2c_bus_slave_send_async(I2CSlave* slave, uint8_t data) {
    AspeedI2CBus* bus = slave_bus(slave);
    if (aspeed_i2c_is_new_mode(bus->controller)) {
        address_space_write(&bus->controller->dram_as, bus->regs[I2CC_DMA_ADDR], MEMTXATTRS_UNSPECIFIED, {&data, 1});
        bus->regs[I2CC_DMA_ADDR]++;
        bus->regs[I2CC_DMA_LEN]--;
        const uint32_t got = (((bus->regs[I2CS_DMA_LEN_STS] & RX_LEN) >> RX_LEN_SHIFT) + 1) & 0x1fff;
        // Counts the bytes stored since the start event cleared the field, so the guest can tell
        // how long the message was.
        bus->regs[I2CS_DMA_LEN_STS] = (bus->regs[I2CS_DMA_LEN_STS] & ~RX_LEN) | (got << RX_LEN_SHIFT);
        // The byte is already in DRAM, so it is acknowledged at once. In the old layout below, the
        // master has to wait until the guest has read the byte buffer and cleared RX_DONE.
        i2c_ack(bus->bus);
        return;
    }
    bus->regs[I2CD_BYTE_BUF] = (bus->regs[I2CD_BYTE_BUF] & ~0xff00u) | (uint32_t(data) << 8);
    bus->regs[I2CD_INTR_STS] |= RX_DONE;
    aspeed_i2c_bus_raise_interrupt(bus);
}

void aspeed_i2c_slave_class_init(I2CSlaveClass* sc) {
    sc->desc = "Aspeed I2C Bus Slave";
    sc->event = aspeed_i2c_bus_slave_event;
    sc->send_async = aspeed_i2c_bus_slave_send_async;
}

const TypeRegistration<I2CSlave> aspeed_i2c_slave_type{{
    .name = TYPE_ASPEED_I2C_SLAVE,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<aspeed_i2c_slave_class_init>,
}};

// The bus engine.

void aspeed_i2c_bus_reset(AspeedI2CBus* bus) {
    // Zero is also I2CD_IDLE, so in either layout clearing the registers resets the engine state
    // as well.
    std::fill(std::begin(bus->regs), std::end(bus->regs), 0u);
    i2c_end_transfer(bus->bus);
}

void aspeed_i2c_bus_realize(AspeedI2CBus* bus, Error** errp) {
    if (!bus->controller) {
        error_set_msg(errp, "aspeed.i2c.bus: 'controller' link not set");
        return;
    }
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(bus->controller);
    const std::string name = string_printf("aspeed.i2c.bus.%d", bus->id);
    // The order matters: the I2C bus must exist before the target can be created on it, and the
    // register handlers rely on both.
    sysbus_init_irq(bus, &bus->irq);
    bus->bus = i2c_init_bus(bus, name);
    // 0xff cannot be matched by a seven-bit address, so the target answers nobody until the guest
    // programs an address.
    bus->slave = i2c_slave_create_simple(bus->bus, TYPE_ASPEED_I2C_SLAVE, 0xff);
    memory_region_init_with_ops(&bus->mr, bus, &aspeed_i2c_bus_ops, bus, name, aic->reg_size);
    sysbus_init_mmio(bus, &bus->mr);
}

constexpr Property aspeed_i2c_bus_properties[] = {
    PROPERTY(AspeedI2CBus, id, "bus-id", uint8_t(0)),
};

void aspeed_i2c_bus_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed I2C Bus";
    dc->realize = hook<aspeed_i2c_bus_realize>;
    dc->reset = hook<aspeed_i2c_bus_reset>;
    device_class_set_props(dc, aspeed_i2c_bus_properties);
    // The controller embeds its buses, so a reference from a bus would keep both for ever.
    object_class_property_add_link(dc, "controller", TYPE_ASPEED_I2C, offsetof(AspeedI2CBus, controller),
                                   zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_WEAK);
}

const TypeRegistration<AspeedI2CBus> aspeed_i2c_bus_type{{
    .name = TYPE_ASPEED_I2C_BUS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_i2c_bus_class_init>,
}};

// The controller.

void aspeed_i2c_reset(AspeedI2CState* s) { s->intr_status = 0; }

void aspeed_i2c_instance_init(AspeedI2CState* s) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    // The count comes from the model's class, which is why only that many engines become child
    // objects.
    for (int i = 0; i < aic->num_busses; i++) {
        object_initialize_child(s, "bus[*]", &s->busses[size_t(i)], TYPE_ASPEED_I2C_BUS);
    }
}

void aspeed_i2c_realize(AspeedI2CState* s, Error** errp) {
    const AspeedI2CClass* aic = ASPEED_I2C_GET_CLASS(s);
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &aspeed_i2c_ctrl_ops, s, "aspeed.i2c", 0x1000);
    sysbus_init_mmio(s, &s->iomem);

    for (int i = 0; i < aic->num_busses; i++) {
        AspeedI2CBus* bus = &s->busses[size_t(i)];
        // Slot 0 holds the controller's registers, so bus i normally takes slot i + 1. On the
        // models with a gap after 7 buses, bus 6 is at 7 * 0x40 = 0x1c0 and bus 7 at 12 * 0x40 =
        // 0x300; on the 2500 model the pool lies in between, at 0x200.
        const int offset = i < aic->gap ? 1 : 5;
        // Must precede realize, which fails without the link and reads the register window size
        // through it.
        object_property_set_link(bus, "controller", s, &error_abort);
        zdev_prop_set_uint8(bus, "bus-id", uint8_t(i));
        if (!sysbus_realize(bus, errp)) {
            return;
        }
        memory_region_attach_subregion(&s->iomem, hwaddr(aic->reg_size) * hwaddr(i + offset), &bus->mr);
    }

    // Only pool_size bytes are mapped for the guest, although the backing array has the size of
    // the largest pool.
    memory_region_init_with_ops(&s->pool_iomem, s, &aspeed_i2c_pool_ops, s, "aspeed.i2c-pool", aic->pool_size);
    memory_region_attach_subregion(&s->iomem, aic->pool_base, &s->pool_iomem);

    // Only models with DMA need the DRAM link, so a board with the 2400 model may leave it unset.
    if (aic->has_dma) {
        if (!s->dram_mr) {
            error_set_msg(errp, "aspeed.i2c: 'dram' link not set");
            return;
        }
        address_space_setup(&s->dram_as, s->dram_mr, "aspeed.i2c-dma-dram");
    }
}

void aspeed_i2c_unrealize(AspeedI2CState* s) {
    // Follows the condition in realize, so an address space that was never set up is not torn
    // down.
    if (ASPEED_I2C_GET_CLASS(s)->has_dma) {
        address_space_teardown(&s->dram_as);
    }
}

constexpr VMStateField aspeed_i2c_bus_fields[] = {VMSTATE(AspeedI2CBus, regs)};
constexpr VMStateDescription aspeed_i2c_bus_vmstate{
    .name = TYPE_ASPEED_I2C,
    .version_id = 5,
    .minimum_version_id = 5,
    .fields = aspeed_i2c_bus_fields,
};

constexpr VMStateField aspeed_i2c_fields[] = {
    VMSTATE(AspeedI2CState, intr_status),
    VMSTATE_STRUCT(AspeedI2CState, busses, aspeed_i2c_bus_vmstate),
    VMSTATE(AspeedI2CState, pool),
};
constexpr VMStateDescription aspeed_i2c_vmstate{
    .name = TYPE_ASPEED_I2C,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_i2c_fields,
};

constexpr Property aspeed_i2c_properties[] = {
    PROPERTY_LINK(AspeedI2CState, dram_mr, "dram", TYPE_MEMORY_REGION),
};

void aspeed_i2c_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed I2C Controller";
    dc->realize = hook<aspeed_i2c_realize>;
    dc->unrealize = hook<aspeed_i2c_unrealize>;
    dc->reset = hook<aspeed_i2c_reset>;
    dc->vmsd = &aspeed_i2c_vmstate;
    device_class_set_props(dc, aspeed_i2c_properties);
}

const TypeRegistration<AspeedI2CState, AspeedI2CClass> aspeed_i2c_type{{
    .name = TYPE_ASPEED_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aspeed_i2c_instance_init>,
    .abstract = true,
    .class_init = hook<aspeed_i2c_class_init>,
}};

IRQ* aspeed_i2c_controller_irq(AspeedI2CBus* bus) { return bus->controller->irq; }
IRQ* aspeed_i2c_bus_own_irq(AspeedI2CBus* bus) { return bus->irq; }

uint8_t* aspeed_2400_i2c_bus_pool_base(AspeedI2CBus* bus) {
    // Here the guest chooses the place: page 2 and offset 5 give 0x205. The largest choice, 7 *
    // 0x100 + 63 = 0x73f, still leaves room for a full 64-byte transmit in the 0x800-byte pool.
    const uint32_t page = POOL_PAGE_SEL.get(bus->regs[I2CD_FUN_CTRL]);
    const uint32_t offset = POOL_OFFSET.get(bus->regs[I2CD_POOL_CTRL]);
    return &bus->controller->pool[page * 0x100 + offset];
}
// A fixed start for each bus, 16 bytes apart: bus 13 begins at 0xd0 of the 0x100-byte pool.
uint8_t* aspeed_2500_i2c_bus_pool_base(AspeedI2CBus* bus) { return &bus->controller->pool[bus->id * 0x10]; }
// The parts are 32 bytes here, as long as the largest pool receive; the sixteen of them fill the
// 0x200-byte pool exactly.
uint8_t* aspeed_2600_i2c_bus_pool_base(AspeedI2CBus* bus) { return &bus->controller->pool[bus->id * 0x20]; }

// One row of the model table. The fields after desc match those of AspeedI2CClass, into which they
// are copied when the class is set up.
struct I2CModel {
    const char* name;
    const char* desc;
    uint8_t num_busses;
    uint8_t reg_size;
    uint8_t gap;
    IRQ* (*bus_get_irq)(AspeedI2CBus*);
    uint64_t pool_size;
    hwaddr pool_base;
    uint8_t* (*bus_pool_base)(AspeedI2CBus*);
    bool check_sram;
    bool has_dma;
};

constexpr I2CModel i2c_models[] = {
    {"aspeed.i2c-ast2400", "ASPEED 2400 I2C Controller", 14, 0x40, 7, aspeed_i2c_controller_irq, 0x800, 0x800,
     aspeed_2400_i2c_bus_pool_base, false, false},
    {"aspeed.i2c-ast2500", "ASPEED 2500 I2C Controller", 14, 0x40, 7, aspeed_i2c_controller_irq, 0x100, 0x200,
     aspeed_2500_i2c_bus_pool_base, true, true},
    {"aspeed.i2c-ast2600", "ASPEED 2600 I2C Controller", 16, 0x80, ASPEED_I2C_NO_GAP, aspeed_i2c_bus_own_irq, 0x200,
     0xc00, aspeed_2600_i2c_bus_pool_base, false, true},
    {"aspeed.i2c-ast1030", "ASPEED 1030 I2C Controller", 14, 0x80, ASPEED_I2C_NO_GAP, aspeed_i2c_bus_own_irq, 0x200,
     0xc00, aspeed_2600_i2c_bus_pool_base, false, true},
};

// Runs for each concrete model, with its table row as class data. The shared handlers come from
// the abstract parent type, so a new model needs only a row, provided its pool layout and
// interrupt wiring fit an existing hook.
void aspeed_i2c_model_class_init(ObjectClass* oc, const I2CModel* m) {
    AspeedI2CClass* aic = ASPEED_I2C_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    aic->num_busses = m->num_busses;
    aic->reg_size = m->reg_size;
    aic->gap = m->gap;
    aic->bus_get_irq = m->bus_get_irq;
    aic->pool_size = m->pool_size;
    aic->pool_base = m->pool_base;
    aic->bus_pool_base = m->bus_pool_base;
    aic->check_sram = m->check_sram;
    aic->has_dma = m->has_dma;
}

const TypeFamilyRegistration aspeed_i2c_models{[] {
    // Must iterate by reference: the address of m is registered as class data and has to point
    // into the static table, not at a loop copy that is gone after the round.
    for (const I2CModel& m : i2c_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_I2C,
                       .class_init = hook<aspeed_i2c_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace

I2CBus* aspeed_i2c_get_bus(SysBusDevice* controller, int n) {
    AspeedI2CState* s = ASPEED_I2C(controller);
    // The limit is the model's own count, not the array size, so on a model with 14 buses index 14
    // gives nullptr. The bus pointer is created in realize, so before that even a valid index
    // yields null.
    if (n < 0 || n >= ASPEED_I2C_GET_CLASS(s)->num_busses) {
        return nullptr;
    }
    return s->busses[size_t(n)].bus;
}

int aspeed_i2c_num_busses(SysBusDevice* controller) { return ASPEED_I2C_GET_CLASS(controller)->num_busses; }

// The caller must pass an index below aspeed_i2c_num_busses, as only those elements are real
// devices. Unlike the function above, this returns the engine and not the I2C bus it drives.
SysBusDevice* aspeed_i2c_bus_device(SysBusDevice* controller, int n) {
    return &ASPEED_I2C(controller)->busses[size_t(n)];
}

}  // namespace zova
