// An eight-channel RS-232 IndustryPack module built around an octal UART. The channels form four blocks of two,
// each block with an interrupt status and mask register; blocks A and B drive INT0, C and D INT1. Each channel has
// a three-byte receive FIFO and a transmit holding register, whose byte goes to the character device at once while
// it takes bytes, and otherwise waits there, with TxRDY clear, until the device has room.

#include <algorithm>
#include <cerrno>

#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "hw/ipack/ipack.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr char TYPE_IPOCTAL[] = "ipoctal232";

constexpr unsigned N_CHANNELS = 8;
constexpr unsigned N_BLOCKS = 4;
constexpr unsigned RX_FIFO_SIZE = 3;

// Registers, as the byte address within a block with the lane swap undone.
enum : uint8_t {
    REG_MRa = 0x01,
    REG_MRb = 0x11,
    REG_SRa = 0x03,
    REG_SRb = 0x13,
    REG_CSRa = REG_SRa,
    REG_CSRb = REG_SRb,
    REG_CRa = 0x05,
    REG_CRb = 0x15,
    REG_RHRa = 0x07,
    REG_RHRb = 0x17,
    REG_THRa = REG_RHRa,
    REG_THRb = REG_RHRb,
    REG_ACR = 0x09,
    REG_ISR = 0x0b,
    REG_IMR = REG_ISR,
    REG_OPCR = 0x1b,
};

constexpr uint8_t CR_ENABLE_RX = 0x01;
constexpr uint8_t CR_DISABLE_RX = 0x02;
constexpr uint8_t CR_ENABLE_TX = 0x04;
constexpr uint8_t CR_DISABLE_TX = 0x08;
constexpr uint8_t CR_CMD(uint8_t v) { return v >> 4; }

enum : uint8_t {
    CR_NO_OP = 0,
    CR_RESET_MR = 1,
    CR_RESET_RX = 2,
    CR_RESET_TX = 3,
    CR_RESET_ERR = 4,
    CR_RESET_BRKINT = 5,
};

constexpr uint8_t SR_RXRDY = 0x01;
constexpr uint8_t SR_TXRDY = 0x04;
constexpr uint8_t SR_TXEMT = 0x08;
constexpr uint8_t SR_OVERRUN = 0x10;
constexpr uint8_t SR_PARITY = 0x20;
constexpr uint8_t SR_FRAMING = 0x40;
constexpr uint8_t SR_BREAK = 0x80;

constexpr uint8_t ISR_TXRDY(unsigned ch) { return ch & 1 ? 0x10 : 0x01; }
constexpr uint8_t ISR_RXRDY(unsigned ch) { return ch & 1 ? 0x20 : 0x02; }
constexpr uint8_t ISR_BREAK(unsigned ch) { return ch & 1 ? 0x40 : 0x04; }

struct IPOctalState;

struct SCC2698Channel {
    IPOctalState* ipoctal = nullptr;
    CharFrontEnd dev;
    bool rx_enabled = false;
    uint8_t mr[2] = {};
    uint8_t mr_idx = 0;
    uint8_t sr = 0;
    uint8_t rhr[RX_FIFO_SIZE] = {};
    uint8_t rhr_idx = 0;
    uint8_t rx_pending = 0;
    /// Whether the transmitter is on, so that TxRDY comes back once a waiting byte has gone. Not saved: a loaded
    /// channel has it on while TxRDY is set or a byte waits.
    bool tx_enabled = false;
};

struct SCC2698Block {
    uint8_t imr = 0;
    uint8_t isr = 0;
};

struct IPOctalState : IPackModule {
    SCC2698Channel ch[N_CHANNELS];
    SCC2698Block blk[N_BLOCKS];
    uint8_t irq_vector = 0;
    /// Each channel's transmit holding register, while its character device has not taken the byte.
    CharTxFifo tx[N_CHANNELS];
};

constexpr ObjectCast<IPOctalState> IPOCTAL{TYPE_IPOCTAL};

constexpr uint8_t id_prom_data[] = {
    0x49, 0x50, 0x41, 0x43,  // "IPAC"
    0xf0, 0x22, 0xa1, 0x00, 0x00, 0x00, 0x0c, 0xcc,
};

unsigned channel_index(const SCC2698Channel* ch) { return unsigned(ch - ch->ipoctal->ch); }

// INT0 follows blocks A and B, INT1 blocks C and D.
void update_irq(IPOctalState* dev, unsigned block) {
    const unsigned intno = block / 2;
    const SCC2698Block* blk0 = &dev->blk[block];
    const SCC2698Block* blk1 = &dev->blk[block ^ 1];
    if ((blk0->isr & blk0->imr) || (blk1->isr & blk1->imr)) {
        zova_irq_raise(dev->irq[intno]);
    } else {
        zova_irq_lower(dev->irq[intno]);
    }
}

/// The waiting byte has gone: the holding register and the transmitter are empty, and ready while the transmitter
/// is on.
void ipoctal_tx_drained(SCC2698Channel* ch) {
    IPOctalState* dev = ch->ipoctal;
    const unsigned channel = channel_index(ch);
    if (!char_tx_fifo_empty(&dev->tx[channel])) {
        return;
    }
    ch->sr |= SR_TXEMT;
    if (ch->tx_enabled) {
        ch->sr |= SR_TXRDY;
        dev->blk[channel / 2].isr |= ISR_TXRDY(channel);
        update_irq(dev, channel / 2);
    }
}

void write_cr(IPOctalState* dev, unsigned channel, uint8_t val) {
    SCC2698Channel* ch = &dev->ch[channel];
    SCC2698Block* blk = &dev->blk[channel / 2];

    if (val & CR_ENABLE_RX) {
        ch->rx_enabled = true;
    }
    if (val & CR_DISABLE_RX) {
        ch->rx_enabled = false;
    }
    if (val & CR_ENABLE_TX) {
        ch->tx_enabled = true;
        if (char_tx_fifo_empty(&dev->tx[channel])) {
            ch->sr |= SR_TXRDY | SR_TXEMT;
            blk->isr |= ISR_TXRDY(channel);
        }
    }
    if (val & CR_DISABLE_TX) {
        ch->tx_enabled = false;
        ch->sr &= uint8_t(~(SR_TXRDY | SR_TXEMT));
        blk->isr &= uint8_t(~ISR_TXRDY(channel));
    }

    switch (CR_CMD(val)) {
    case CR_NO_OP: break;
    case CR_RESET_MR: ch->mr_idx = 0; break;
    case CR_RESET_RX:
        ch->rx_enabled = false;
        ch->rx_pending = 0;
        ch->sr &= uint8_t(~SR_RXRDY);
        blk->isr &= uint8_t(~ISR_RXRDY(channel));
        break;
    case CR_RESET_TX:
        ch->tx_enabled = false;
        char_tx_fifo_clear(&dev->tx[channel]);
        ch->sr &= uint8_t(~(SR_TXRDY | SR_TXEMT));
        blk->isr &= uint8_t(~ISR_TXRDY(channel));
        break;
    case CR_RESET_ERR: ch->sr &= uint8_t(~(SR_OVERRUN | SR_PARITY | SR_FRAMING | SR_BREAK)); break;
    case CR_RESET_BRKINT: blk->isr &= uint8_t(~(ISR_BREAK(0) | ISR_BREAK(1))); break;
    default: break;
    }
}

uint16_t io_read(IPackModule* ip, uint8_t addr) {
    IPOctalState* dev = IPOCTAL(ip);
    uint16_t ret = 0;
    const uint8_t reg = uint8_t((addr & 0x1f) ^ 1);  // the registers sit at odd bytes: a big-endian bus
    const unsigned block = addr >> 5;
    const unsigned channel = addr >> 4;
    SCC2698Channel* ch = &dev->ch[channel];
    SCC2698Block* blk = &dev->blk[block];
    const uint8_t old_isr = blk->isr;

    switch (reg) {
    case REG_MRa:
    case REG_MRb:
        ret = ch->mr[ch->mr_idx];
        ch->mr_idx = 1;
        break;
    case REG_SRa:
    case REG_SRb: ret = ch->sr; break;
    case REG_RHRa:
    case REG_RHRb:
        ret = ch->rhr[ch->rhr_idx];
        if (ch->rx_pending > 0) {
            ch->rx_pending--;
            if (ch->rx_pending == 0) {
                ch->sr &= uint8_t(~SR_RXRDY);
                blk->isr &= uint8_t(~ISR_RXRDY(channel));
                zova_chr_fe_accept_input(&ch->dev);
            } else {
                ch->rhr_idx = uint8_t((ch->rhr_idx + 1) % RX_FIFO_SIZE);
            }
            if (ch->sr & SR_BREAK) {
                ch->sr &= uint8_t(~SR_BREAK);
                blk->isr |= ISR_BREAK(channel);
            }
        }
        break;
    case REG_ISR: ret = blk->isr; break;
    default: break;
    }

    if (old_isr != blk->isr) {
        update_irq(dev, block);
    }
    return ret;
}

void io_write(IPackModule* ip, uint8_t addr, uint16_t val) {
    IPOctalState* dev = IPOCTAL(ip);
    const uint8_t reg8 = uint8_t(val);
    const uint8_t reg = uint8_t((addr & 0x1f) ^ 1);
    const unsigned block = addr >> 5;
    const unsigned channel = addr >> 4;
    SCC2698Channel* ch = &dev->ch[channel];
    SCC2698Block* blk = &dev->blk[block];
    const uint8_t old_isr = blk->isr;
    const uint8_t old_imr = blk->imr;

    switch (reg) {
    case REG_MRa:
    case REG_MRb:
        ch->mr[ch->mr_idx] = reg8;
        ch->mr_idx = 1;
        break;
    case REG_CSRa:
    case REG_CSRb: break;  // the baud-rate clock is not modelled
    case REG_CRa:
    case REG_CRb: write_cr(dev, channel, reg8); break;
    case REG_THRa:
    case REG_THRb:
        if (ch->sr & SR_TXRDY) {
            char_tx_fifo_push(&dev->tx[channel], &reg8, 1);
            if (!char_tx_fifo_empty(&dev->tx[channel])) {
                ch->sr &= uint8_t(~(SR_TXRDY | SR_TXEMT));
                blk->isr &= uint8_t(~ISR_TXRDY(channel));
            }
        }
        break;
    case REG_ACR: break;
    case REG_IMR: blk->imr = reg8; break;
    case REG_OPCR: break;
    default: break;
    }

    if (old_isr != blk->isr || old_imr != blk->imr) {
        update_irq(dev, block);
    }
}

uint16_t id_read(IPackModule*, uint8_t addr) {
    if (addr / 2 < sizeof(id_prom_data)) {
        return id_prom_data[addr / 2];
    }
    return 0;
}

void id_write(IPackModule* ip, uint8_t addr, uint16_t val) {
    if (addr == 1) {
        IPOCTAL(ip)->irq_vector = uint8_t(val);
    }
}

uint16_t int_read(IPackModule* ip, uint8_t addr) {
    IPOctalState* dev = IPOCTAL(ip);
    // Reading the vector acknowledges the interrupt of the block pair it belongs to.
    if (addr == 0 || addr == 2) {
        update_irq(dev, addr);
        return dev->irq_vector;
    }
    return 0;
}

void int_write(IPackModule*, uint8_t, uint16_t) {}

uint16_t mem_read16(IPackModule*, uint32_t) { return 0; }

void mem_write16(IPackModule*, uint32_t, uint16_t) {}

uint8_t mem_read8(IPackModule*, uint32_t) { return 0; }

void mem_write8(IPackModule* ip, uint32_t addr, uint8_t val) {
    if (addr == 1) {
        IPOCTAL(ip)->irq_vector = val;
    }
}

int hostdev_can_receive(SCC2698Channel* ch) { return ch->rx_enabled ? int(RX_FIFO_SIZE - ch->rx_pending) : 0; }

void hostdev_receive(SCC2698Channel* ch, const uint8_t* buf, int size) {
    IPOctalState* dev = ch->ipoctal;
    const unsigned channel = channel_index(ch);
    SCC2698Block* blk = &dev->blk[channel / 2];

    for (int i = 0; i < size; i++) {
        ch->rhr[(ch->rhr_idx + ch->rx_pending + i) % RX_FIFO_SIZE] = buf[i];
    }
    ch->rx_pending = uint8_t(ch->rx_pending + size);

    if (!(ch->sr & SR_RXRDY)) {
        blk->isr |= ISR_RXRDY(channel);
        ch->sr |= SR_RXRDY;
        update_irq(dev, channel / 2);
    }
}

void hostdev_event(SCC2698Channel* ch, CharEvent event) {
    if (event != CHAR_EVENT_BREAK) {
        return;
    }
    const unsigned channel = channel_index(ch);
    SCC2698Block* blk = &ch->ipoctal->blk[channel / 2];
    if (!(ch->sr & SR_BREAK)) {
        ch->sr |= SR_BREAK;
        blk->isr |= ISR_BREAK(channel);
    }
    // A break reads as a zero byte. With the FIFO full the byte is lost: no more than it holds may be stored.
    if (ch->rx_pending < RX_FIFO_SIZE) {
        const uint8_t zero = 0;
        hostdev_receive(ch, &zero, 1);
    }
}

void ipoctal_realize(IPackModule* ip, Error**) {
    IPOctalState* s = IPOCTAL(ip);
    for (unsigned i = 0; i < N_CHANNELS; i++) {
        SCC2698Channel* ch = &s->ch[i];
        ch->ipoctal = s;
        char_tx_fifo_init(&s->tx[i], &ch->dev, 1, {ipoctal_tx_drained, ch});
        if (zova_chr_fe_backend_connected(&ch->dev)) {
            zova_chr_fe_set_handlers(&ch->dev, {hostdev_can_receive, ch}, {hostdev_receive, ch}, {hostdev_event, ch},
                                     nullptr, nullptr, true);
        }
    }
}

// The front ends and interrupt lines go here, before the record does, so the bytes still waiting for them are
// forgotten now: a watch that ran later would send through a closed front end and raise a freed line.
void ipoctal_unrealize(IPackModule* ip) {
    IPOctalState* s = IPOCTAL(ip);
    for (unsigned i = 0; i < N_CHANNELS; i++) {
        char_tx_fifo_clear(&s->tx[i]);
        zova_chr_fe_deinit(&s->ch[i].dev, false);
    }
    // The module's own unrealize replaces the bus's, which would free the interrupt lines.
    zova_free_irqs(&ip->irq);
}

// Every channel returns to its state at power-on, receivers off and transmitter not ready, with a waiting byte
// dropped; the blocks' status and masks clear, so both lines fall.
void ipoctal_reset(IPOctalState* s) {
    for (unsigned i = 0; i < N_CHANNELS; i++) {
        SCC2698Channel& ch = s->ch[i];
        char_tx_fifo_clear(&s->tx[i]);
        ch.rx_enabled = false;
        ch.tx_enabled = false;
        std::fill(std::begin(ch.mr), std::end(ch.mr), uint8_t{0});
        ch.mr_idx = 0;
        ch.sr = 0;
        std::fill(std::begin(ch.rhr), std::end(ch.rhr), uint8_t{0});
        ch.rhr_idx = 0;
        ch.rx_pending = 0;
        zova_chr_fe_accept_input(&ch.dev);
    }
    for (SCC2698Block& blk : s->blk) {
        blk = {};
    }
    s->irq_vector = 0;
    for (unsigned block = 0; block < N_BLOCKS; block += 2) {
        update_irq(s, block);
    }
}

constexpr VMStateField scc2698_channel_fields[] = {
    VMSTATE(SCC2698Channel, rx_enabled), VMSTATE(SCC2698Channel, mr),  VMSTATE(SCC2698Channel, mr_idx),
    VMSTATE(SCC2698Channel, sr),         VMSTATE(SCC2698Channel, rhr), VMSTATE(SCC2698Channel, rhr_idx),
    VMSTATE(SCC2698Channel, rx_pending),
};
constexpr VMStateDescription vmstate_scc2698_channel{
    .name = "scc2698_channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = scc2698_channel_fields,
};

constexpr VMStateField scc2698_block_fields[] = {
    VMSTATE(SCC2698Block, imr),
    VMSTATE(SCC2698Block, isr),
};
constexpr VMStateDescription vmstate_scc2698_block{
    .name = "scc2698_block",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = scc2698_block_fields,
};

// A stream's counts are not checked against the FIFO by the rows alone.
int ipoctal_post_load(IPOctalState* s, int) {
    for (unsigned i = 0; i < N_CHANNELS; i++) {
        SCC2698Channel& ch = s->ch[i];
        if (ch.rx_pending > RX_FIFO_SIZE || ch.rhr_idx >= RX_FIFO_SIZE || ch.mr_idx > 1) {
            return -EINVAL;
        }
        ch.tx_enabled = (ch.sr & SR_TXRDY) || !char_tx_fifo_empty(&s->tx[i]);
    }
    return 0;
}

bool ipoctal_tx_needed(IPOctalState* s) {
    for (const CharTxFifo& tx : s->tx) {
        if (!char_tx_fifo_empty(&tx)) {
            return true;
        }
    }
    return false;
}

constexpr VMStateField ipoctal_tx_fields[] = {VMSTATE_STRUCT(IPOctalState, tx, char_tx_fifo_vmstate)};
constexpr VMStateDescription ipoctal_tx_vmstate{
    .name = "ipoctal232/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<ipoctal_tx_needed>,
    .fields = ipoctal_tx_fields,
};
constexpr const VMStateDescription* ipoctal_subsections[] = {&ipoctal_tx_vmstate};

constexpr VMStateField ipoctal_fields[] = {
    VMSTATE_PARENT_NAMED(IPOctalState, IPackModule, vmstate_ipack_device, "parent_obj"),
    VMSTATE_STRUCT(IPOctalState, ch, vmstate_scc2698_channel),
    VMSTATE_STRUCT(IPOctalState, blk, vmstate_scc2698_block),
    VMSTATE(IPOctalState, irq_vector),
};
constexpr VMStateDescription ipoctal_vmstate{
    .name = "ipoctal232",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ipoctal_post_load>,
    .fields = ipoctal_fields,
    .subsections = ipoctal_subsections,
};

constexpr Property ipoctal_properties[] = {
    PROPERTY(IPOctalState, ch[0].dev, "chardev0"), PROPERTY(IPOctalState, ch[1].dev, "chardev1"),
    PROPERTY(IPOctalState, ch[2].dev, "chardev2"), PROPERTY(IPOctalState, ch[3].dev, "chardev3"),
    PROPERTY(IPOctalState, ch[4].dev, "chardev4"), PROPERTY(IPOctalState, ch[5].dev, "chardev5"),
    PROPERTY(IPOctalState, ch[6].dev, "chardev6"), PROPERTY(IPOctalState, ch[7].dev, "chardev7"),
};

void ipoctal_class_init(IPackDeviceClass* ic) {
    ic->realize = ipoctal_realize;
    ic->unrealize = ipoctal_unrealize;
    ic->reset = hook<ipoctal_reset>;
    ic->io_read = io_read;
    ic->io_write = io_write;
    ic->id_read = id_read;
    ic->id_write = id_write;
    ic->int_read = int_read;
    ic->int_write = int_write;
    ic->mem_read16 = mem_read16;
    ic->mem_write16 = mem_write16;
    ic->mem_read8 = mem_read8;
    ic->mem_write8 = mem_write8;

    ic->categories |= DEVICE_CATEGORY_INPUT;
    ic->desc = "GE IP-Octal 232 8-channel RS-232 IndustryPack";
    ic->vmsd = &ipoctal_vmstate;
    device_class_set_props(ic, ipoctal_properties);
}

const TypeRegistration<IPOctalState, IPackDeviceClass> ipoctal_type{{
    .name = TYPE_IPOCTAL,
    .parent = TYPE_IPACK_DEVICE,
    .class_init = hook<ipoctal_class_init>,
}};

}  // namespace
}  // namespace zova
