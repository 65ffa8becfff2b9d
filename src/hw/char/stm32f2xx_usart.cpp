// The USART of the STM32F2xx and F4xx microcontrollers: one receive data register and a character device. A byte
// written to the data register goes to the character device at once while it takes bytes; one that it cannot take
// waits in the transmit data register, with TXE and TC clear, until the device has room. Only the receive interrupt
// is modelled.

#include "base/util/hook.h"
#include "base/util/log.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Moves bytes between a character device and a set of registers selected by their byte offset. An
// incoming byte lands in usart_dr and sets RXNE, which holds back further input until the guest
// reads the data register or clears the flag. An outgoing byte passes through a transmit FIFO one
// byte deep, and TXE and TC follow whether that FIFO is empty. Both directions thus meet in
// usart_sr. BRR, CR2, CR3 and GTPR are stored and read back but change nothing else.
enum Reg : hwaddr {
    USART_SR = 0x00,
    USART_DR = 0x04,
    USART_BRR = 0x08,
    USART_CR1 = 0x0c,
    USART_CR2 = 0x10,
    USART_CR3 = 0x14,
    USART_GTPR = 0x18,
};

constexpr uint32_t USART_SR_RXNE = 1u << 5;
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;
// 0x80 | 0x40 = 0xc0: nothing received and the transmitter idle.
constexpr uint32_t USART_SR_RESET = USART_SR_TXE | USART_SR_TC;

constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint32_t USART_CR1_UE = 1u << 13;

struct STM32F2XXUsartState : SysBusDevice {
    MemoryRegion mmio;
    uint32_t usart_sr = USART_SR_RESET;
    uint32_t usart_dr = 0;
    uint32_t usart_brr = 0;
    uint32_t usart_cr1 = 0;
    uint32_t usart_cr2 = 0;
    uint32_t usart_cr3 = 0;
    uint32_t usart_gtpr = 0;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    /// The transmit data register, while the character device has not taken its byte.
    CharTxFifo tx;
};

[[maybe_unused]] constexpr ObjectCast<STM32F2XXUsartState> STM32F2XX_USART{"stm32f2xx-usart"};

// Offers room for one byte or none, which is why the receive handler reads just the first byte of
// its buffer. The enable bits are not consulted here, so a USART that is switched off still takes
// bytes and drops them.
int stm32f2xx_usart_can_receive(STM32F2XXUsartState* s) { return (s->usart_sr & USART_SR_RXNE) ? 0 : 1; }

void stm32f2xx_usart_receive(STM32F2XXUsartState* s, const uint8_t* buf, int) {
    if (!(s->usart_cr1 & USART_CR1_UE && s->usart_cr1 & USART_CR1_RE)) {
        return;  // the USART is not receiving: the byte is lost
    }
    s->usart_dr = *buf;
    // Set even with the interrupt disabled, so that a polling guest sees the byte and a later
    // write to CR1 can still raise the interrupt for it.
    s->usart_sr |= USART_SR_RXNE;
    if (s->usart_cr1 & USART_CR1_RXNEIE) {
        zova_irq_raise(s->irq);
    }
}

/// TXE and TC are set once the waiting byte has gone.
void stm32f2xx_usart_update_tx(STM32F2XXUsartState* s) {
    if (char_tx_fifo_empty(&s->tx)) {
        s->usart_sr |= USART_SR_TXE | USART_SR_TC;
    } else {
        s->usart_sr &= ~(USART_SR_TXE | USART_SR_TC);
    }
}

// The FIFO calls this when the device has taken the waiting byte, which is how TXE and TC come
// back without a register access.
void stm32f2xx_usart_tx_drained(STM32F2XXUsartState* s) { stm32f2xx_usart_update_tx(s); }

void stm32f2xx_usart_reset(STM32F2XXUsartState* s) {
    // The FIFO is emptied along with the status, because the reset value says that no byte is
    // waiting.
    char_tx_fifo_clear(&s->tx);
    s->usart_sr = USART_SR_RESET;
    s->usart_dr = 0;
    s->usart_brr = 0;
    s->usart_cr1 = 0;
    s->usart_cr2 = 0;
    s->usart_cr3 = 0;
    s->usart_gtpr = 0;
    zova_irq_lower(s->irq);
}

// An offset must match a register exactly: 0x05 is not part of the data register but is logged and
// reads as 0.
uint64_t stm32f2xx_usart_read(STM32F2XXUsartState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case USART_SR: {
        // Copied before the character device is told to go on, so the guest gets the status as it
        // stood at the time of the read.
        const uint32_t retvalue = s->usart_sr;
        zova_chr_fe_accept_input(&s->chr);
        return retvalue;
    }
    case USART_DR: {
        const uint32_t retvalue = s->usart_dr & 0x3ff;
        // Must be cleared before input is accepted again, since the can-receive handler refuses
        // bytes while it is set.
        s->usart_sr &= ~USART_SR_RXNE;
        zova_chr_fe_accept_input(&s->chr);
        zova_irq_lower(s->irq);
        return retvalue;
    }
    case USART_BRR: return s->usart_brr;
    case USART_CR1: return s->usart_cr1;
    case USART_CR2: return s->usart_cr2;
    case USART_CR3: return s->usart_cr3;
    case USART_GTPR: return s->usart_gtpr;
    default: log_guest_error("stm32f2xx_usart_read: Bad offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void stm32f2xx_usart_write(STM32F2XXUsartState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    switch (addr) {
    case USART_SR:
        // A value of up to ten bits replaces the status; a larger one is a mask of the bits to
        // keep. Writing 0xffffffdf to a status of 0xe0 leaves 0xc0, so only RXNE goes.
        if (value <= 0x3ff) {
            // TXE is read-only: it says whether the transmit data register is free.
            s->usart_sr = value | USART_SR_TXE;
            if (!char_tx_fifo_empty(&s->tx)) {
                s->usart_sr &= ~USART_SR_TXE;
            }
        } else {
            s->usart_sr &= value;
        }
        // The receive interrupt stands for RXNE, so it falls as soon as a write has cleared the
        // flag.
        if (!(s->usart_sr & USART_SR_RXNE)) {
            zova_irq_lower(s->irq);
        }
        return;
    case USART_DR:
        // Values from 0xf000 up send nothing. Below that the low byte is sent, so 0x141 sends
        // 0x41.
        if (value < 0xf000) {
            const uint8_t ch = uint8_t(value);
            // The new character is the one dropped; the byte already waiting keeps its place.
            if (!char_tx_fifo_empty(&s->tx)) {
                log_guest_error("stm32f2xx_usart_write: transmit data register full, character 0x%x lost\n", ch);
                return;
            }
            char_tx_fifo_push(&s->tx, &ch, 1);
            // If the device took the byte during the push, the FIFO is empty again and both flags
            // stay set; otherwise they clear until the drained callback runs.
            stm32f2xx_usart_update_tx(s);
        }
        return;
    case USART_BRR: s->usart_brr = value; return;
    case USART_CR1:
        s->usart_cr1 = value;
        // Covers a byte that arrived while the interrupt was disabled; without this the guest
        // would get no interrupt for it.
        if (s->usart_cr1 & USART_CR1_RXNEIE && s->usart_sr & USART_SR_RXNE) {
            zova_irq_raise(s->irq);
        }
        return;
    case USART_CR2: s->usart_cr2 = value; return;
    case USART_CR3: s->usart_cr3 = value; return;
    case USART_GTPR: s->usart_gtpr = value; return;
    default: log_guest_error("stm32f2xx_usart_write: Bad offset 0x%lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps stm32f2xx_usart_ops{
    .read = hook<stm32f2xx_usart_read>,
    .write = hook<stm32f2xx_usart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stm32f2xx_usart_init(STM32F2XXUsartState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mmio, s, &stm32f2xx_usart_ops, s, "stm32f2xx-usart", 0x400);
    sysbus_init_mmio(s, &s->mmio);
}

// The FIFO is tied to the back end that the chardev property chose, so that property has to be set
// before realize.
void stm32f2xx_usart_realize(STM32F2XXUsartState* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, 1, {stm32f2xx_usart_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {stm32f2xx_usart_can_receive, s}, {stm32f2xx_usart_receive, s}, nullptr, nullptr,
                             nullptr, true);
}

constexpr Property stm32f2xx_usart_properties[] = {
    PROPERTY(STM32F2XXUsartState, chr, "chardev"),
};

void stm32f2xx_usart_class_init(DeviceClass* dc, void*) {
    dc->reset = hook<stm32f2xx_usart_reset>;
    dc->realize = hook<stm32f2xx_usart_realize>;
    device_class_set_props(dc, stm32f2xx_usart_properties);
}

const TypeRegistration<STM32F2XXUsartState> stm32f2xx_usart_type{{
    .name = "stm32f2xx-usart",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f2xx_usart_init>,
    .class_init = hook<stm32f2xx_usart_class_init>,
}};

}  // namespace
}  // namespace zova
