// The enhanced configurable SPI controller of the i.MX6 and i.MX7 SoCs in master mode: four chip selects,
// 64-word FIFOs each way and a programmable burst length. Data moves inside the register access that starts an
// exchange; a burst is cut into bytes sent most significant first.

#include <cerrno>

#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Puts a register file and two FIFOs between the guest and a synchronous SSI bus. A guest write
// queues a word or starts an exchange, and the flush routine then pops words, shifts them out and
// queues the replies before the write returns. A burst that runs out of data keeps its remaining
// length in the state and goes on at the next flush. Accesses to an enabled controller end by
// working out the FIFO status bits and the interrupt line again, and a write that clears the
// enable bit resets the controller.
constexpr const char* TYPE_IMX_SPI = "imx.spi";

enum : unsigned {
    ECSPI_RXDATA = 0,
    ECSPI_TXDATA = 1,
    ECSPI_CONREG = 2,
    ECSPI_CONFIGREG = 3,
    ECSPI_INTREG = 4,
    ECSPI_DMAREG = 5,
    ECSPI_STATREG = 6,
    ECSPI_PERIODREG = 7,
    ECSPI_TESTREG = 8,
    ECSPI_MSGDATA = 16,
    // Sizes the register array, so offsets from 0x44 on are refused. Indexes 9 to 15 have no name
    // and are stored as plain words.
    ECSPI_MAX = 17,
};

constexpr uint32_t ECSPI_CONREG_EN = 1u << 0;
constexpr uint32_t ECSPI_CONREG_XCH = 1u << 2;
constexpr uint32_t ECSPI_CONREG_SMC = 1u << 3;

constexpr uint32_t ECSPI_STATREG_TE = 1u << 0;
constexpr uint32_t ECSPI_STATREG_TDR = 1u << 1;
constexpr uint32_t ECSPI_STATREG_TF = 1u << 2;
constexpr uint32_t ECSPI_STATREG_RR = 1u << 3;
constexpr uint32_t ECSPI_STATREG_RF = 1u << 5;
constexpr uint32_t ECSPI_STATREG_RO = 1u << 6;
constexpr uint32_t ECSPI_STATREG_TC = 1u << 7;

constexpr int ECSPI_NUM_CS = 4;
constexpr uint32_t ECSPI_FIFO_WORDS = 64;

struct IMXSPIState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[ECSPI_MAX] = {};
    Fifo8 rx_fifo;
    Fifo8 tx_fifo;
    // Bits of the current burst still to be sent. Zero or less means that the next word starts a
    // new burst. The longest burst is 4096 bits, which fits.
    int16_t burst_length = 0;
    IRQ* irq = nullptr;
    IRQ* cs_lines[ECSPI_NUM_CS] = {};
    SSIBus* bus = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<IMXSPIState> IMX_SPI{TYPE_IMX_SPI};

// The FIFOs hold 32-bit words as four bytes each, least significant first.
bool fifo_word_room(const Fifo8* fifo) { return fifo8_free_space(fifo) >= 4; }

// The caller must have checked fifo_word_room, because the four pushes are not tested.
void fifo_push_word(Fifo8* fifo, uint32_t word) {
    for (int i = 0; i < 4; i++) {
        fifo8_push(fifo, uint8_t(word >> (8 * i)));
    }
}

uint32_t fifo_pop_word(Fifo8* fifo) {
    uint32_t word = 0;
    for (int i = 0; i < 4; i++) {
        word |= uint32_t(fifo8_pop(fifo)) << (8 * i);
    }
    return word;
}

// Two bits give 0 to 3, so the result can index cs_lines without a check.
unsigned imx_spi_selected_channel(const IMXSPIState* s) { return (s->regs[ECSPI_CONREG] >> 18) & 3; }

// The field holds the length in bits minus one: 7 means 8 bits and 0xfff means 4096.
uint32_t imx_spi_burst_length(const IMXSPIState* s) { return ((s->regs[ECSPI_CONREG] >> 20) & 0xfff) + 1; }

bool imx_spi_channel_is_master(const IMXSPIState* s) {
    return (s->regs[ECSPI_CONREG] >> (4 + imx_spi_selected_channel(s))) & 1;
}

// When true, one start runs burst after burst until the transmit FIFO is empty. Otherwise a flush
// stops after one burst.
bool imx_spi_is_multiple_master_burst(const IMXSPIState* s) {
    const bool ss_ctl = (s->regs[ECSPI_CONFIGREG] >> (8 + imx_spi_selected_channel(s))) & 1;
    return imx_spi_channel_is_master(s) && !(s->regs[ECSPI_CONREG] & ECSPI_CONREG_SMC) && ss_ctl;
}

bool imx_spi_is_enabled(const IMXSPIState* s) { return s->regs[ECSPI_CONREG] & ECSPI_CONREG_EN; }

// Derives RR, RF, TE and TF from the FIFO levels, so callers change the FIFOs first and call this
// last. RO and TC record events and are left as they are.
void imx_spi_update_irq(IMXSPIState* s) {
    uint32_t& stat = s->regs[ECSPI_STATREG];
    auto set = [&](uint32_t bit, bool on) { stat = on ? stat | bit : stat & ~bit; };
    set(ECSPI_STATREG_RR, !fifo8_is_empty_check(&s->rx_fifo));
    set(ECSPI_STATREG_RF, !fifo_word_room(&s->rx_fifo));
    set(ECSPI_STATREG_TE, fifo8_is_empty_check(&s->tx_fifo));
    set(ECSPI_STATREG_TF, !fifo_word_room(&s->tx_fifo));
    zova_set_irq(s->irq, (stat & s->regs[ECSPI_INTREG]) != 0);
}

// Sends queued words until the FIFO is empty or a single burst is complete. If the data runs out
// first, burst_length keeps the remainder: with a 64-bit burst and one word queued, 32 bits go out
// now and the next flush sends the other 32.
void imx_spi_flush_txfifo(IMXSPIState* s) {
    while (!fifo8_is_empty_check(&s->tx_fifo)) {
        if (s->burst_length <= 0) {
            // Rounds up to whole bytes: a programmed length of 12 bits becomes 16.
            s->burst_length = int16_t((imx_spi_burst_length(s) + 7) & ~7u);
            if (imx_spi_is_multiple_master_burst(s)) {
                s->regs[ECSPI_CONREG] |= ECSPI_CONREG_XCH;
            }
        }
        const uint32_t tx = fifo_pop_word(&s->tx_fifo);
        uint32_t rx = 0;
        // The odd part of a burst goes first, which leaves full words for the rest. A 40-bit burst
        // gives 40 % 32 = 8, so one byte of the first word is sent and then four bytes of the
        // second. A remainder of 0 stands for a full word.
        int tx_burst = s->burst_length % 32;
        if (tx_burst == 0) {
            tx_burst = 32;
        }
        while (tx_burst > 0) {
            // A short word sends its low bits: with 16 bits the shifts are 8 and 0, so bits 15 to
            // 8 go out before bits 7 to 0.
            const uint8_t byte = uint8_t(tx >> (tx_burst - 8));
            rx = (rx << 8) | (ssi_transfer(s->bus, byte) & 0xff);
            tx_burst -= 8;
            s->burst_length = int16_t(s->burst_length - 8);
        }
        // The bus transfer has already taken place, so without room the reply is lost and RO
        // records it.
        if (fifo_word_room(&s->rx_fifo)) {
            fifo_push_word(&s->rx_fifo, rx);
        } else {
            s->regs[ECSPI_STATREG] |= ECSPI_STATREG_RO;
        }
        if (s->burst_length <= 0 && !imx_spi_is_multiple_master_burst(s)) {
            s->regs[ECSPI_STATREG] |= ECSPI_STATREG_TC;
            break;
        }
    }
    if (fifo8_is_empty_check(&s->tx_fifo)) {
        s->regs[ECSPI_STATREG] |= ECSPI_STATREG_TC;
        s->regs[ECSPI_CONREG] &= ~ECSPI_CONREG_XCH;
    }
}

// Serves both the device reset and a guest write that clears the enable bit. CONREG is spared
// because in the second case it already holds the value just written.
void imx_spi_soft_reset(IMXSPIState* s) {
    for (unsigned i = 0; i < ECSPI_MAX; i++) {
        if (i != ECSPI_CONREG && i != ECSPI_STATREG) {
            s->regs[i] = 0;
        }
    }
    s->regs[ECSPI_STATREG] = ECSPI_STATREG_TE | ECSPI_STATREG_TDR;
    fifo8_empty_out(&s->tx_fifo);
    fifo8_empty_out(&s->rx_fifo);
    s->burst_length = 0;
}

void imx_spi_reset(IMXSPIState* s) {
    imx_spi_soft_reset(s);
    s->regs[ECSPI_CONREG] = 0;
}

uint64_t imx_spi_read(IMXSPIState* s, hwaddr offset, unsigned) {
    const unsigned index = unsigned(offset >> 2);
    if (index >= ECSPI_MAX) {
        log_guest_error("[imx.spi]imx_spi_read: Bad register at offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
    uint32_t value = s->regs[index];
    // Reading a disabled controller pops nothing and leaves the interrupt alone.
    if (!imx_spi_is_enabled(s)) {
        return value;
    }
    switch (index) {
    // An empty FIFO yields a fixed pattern, since a pop would take bytes that are not there.
    case ECSPI_RXDATA: value = fifo8_is_empty_check(&s->rx_fifo) ? 0xdeadbeef : fifo_pop_word(&s->rx_fifo); break;
    case ECSPI_TXDATA: log_guest_error("[imx.spi]imx_spi_read: Trying to read from TX FIFO\n"); break;
    case ECSPI_MSGDATA: log_guest_error("[imx.spi]imx_spi_read: Trying to read from MSG FIFO\n"); break;
    default: break;
    }
    imx_spi_update_irq(s);
    return value;
}

void imx_spi_write(IMXSPIState* s, hwaddr offset, uint64_t val64, unsigned) {
    const unsigned index = unsigned(offset >> 2);
    const uint32_t value = uint32_t(val64);
    if (index >= ECSPI_MAX) {
        log_guest_error("[imx.spi]imx_spi_write: Bad register at offset 0x%lx\n", uint64_t(offset));
        return;
    }
    // A disabled controller takes only the write that enables it.
    if (!imx_spi_is_enabled(s) && index != ECSPI_CONREG) {
        return;
    }
    switch (index) {
    case ECSPI_RXDATA: log_guest_error("[imx.spi]imx_spi_write: Trying to write to RX FIFO\n"); break;
    case ECSPI_TXDATA:
        if (!fifo_word_room(&s->tx_fifo)) {
            break;  // a full FIFO drops the word
        }
        fifo_push_word(&s->tx_fifo, value);
        // With SMC set, writing data starts the exchange by itself; with SMC clear, the word waits
        // for a start through CONREG.
        if (imx_spi_channel_is_master(s) && (s->regs[ECSPI_CONREG] & ECSPI_CONREG_SMC)) {
            imx_spi_flush_txfifo(s);
        }
        break;
    case ECSPI_STATREG:
        // Only RO and TC are cleared by writing 1.
        s->regs[ECSPI_STATREG] &= ~(value & (ECSPI_STATREG_RO | ECSPI_STATREG_TC));
        break;
    case ECSPI_CONREG: {
        const uint32_t old = s->regs[ECSPI_CONREG];
        // Stored first, since the helpers below read the channel, burst length and enable bit from
        // the register and not from value.
        s->regs[ECSPI_CONREG] = value;
        const uint32_t burst = imx_spi_burst_length(s);
        if (burst % 8) {
            log_unimp("[imx.spi]imx_spi_write: burst length %d not supported: rounding up to next multiple of 8\n",
                      int(burst));
        }
        if (!imx_spi_is_enabled(s)) {
            // The reset zeroes INTREG, so the update after it drops the interrupt line. The chip
            // selects are active low, and 1 releases them.
            imx_spi_soft_reset(s);
            imx_spi_update_irq(s);
            for (IRQ* cs : s->cs_lines) {
                zova_set_irq(cs, 1);
            }
            return;
        }
        if (imx_spi_channel_is_master(s)) {
            for (unsigned i = 0; i < ECSPI_NUM_CS; i++) {
                zova_set_irq(s->cs_lines[i], i == imx_spi_selected_channel(s) ? 0 : 1);
            }
            // Holds the low-byte bits that go from 0 to 1, so writing an already set bit again
            // starts nothing.
            const uint32_t change_mask = (old ^ value) & value & 0xff;
            if ((change_mask & ECSPI_CONREG_SMC) && !fifo8_is_empty_check(&s->tx_fifo)) {
                imx_spi_flush_txfifo(s);
            } else if ((change_mask & ECSPI_CONREG_XCH) && !(value & ECSPI_CONREG_SMC)) {
                imx_spi_flush_txfifo(s);
            }
        }
        break;
    }
    case ECSPI_MSGDATA: log_unimp("[imx.spi]imx_spi_write: Trying to write to MSGDATA, ignoring\n"); break;
    default: s->regs[index] = value; break;
    }
    imx_spi_update_irq(s);
}

constexpr MemoryRegionOps imx_spi_ops{
    .read = hook<imx_spi_read>,
    .write = hook<imx_spi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void imx_spi_realize(IMXSPIState* s, Error**) {
    s->bus = ssi_create_bus(s, "spi");
    memory_region_init_with_ops(&s->iomem, s, &imx_spi_ops, s, TYPE_IMX_SPI, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The interrupt is registered ahead of the chip selects, so it comes first among the outgoing
    // lines, followed by channels 0 to 3.
    sysbus_init_irq(s, &s->irq);
    for (IRQ*& cs : s->cs_lines) {
        sysbus_init_irq(s, &cs);
    }
    fifo8_create(&s->tx_fifo, ECSPI_FIFO_WORDS * 4);
    fifo8_create(&s->rx_fifo, ECSPI_FIFO_WORDS * 4);
}

constexpr VMStateField imx_spi_fields[] = {
    VMSTATE(IMXSPIState, tx_fifo).named("tx_fifo.fifo"),
    VMSTATE(IMXSPIState, rx_fifo).named("rx_fifo.fifo"),
    VMSTATE(IMXSPIState, burst_length),
    VMSTATE(IMXSPIState, regs),
};
/// The FIFOs hold whole words, and a burst goes on a byte at a time: a FIFO holding part of a word had a byte
/// taken from it that it did not hold, and a burst left in the middle of a byte shifted its word by a negative
/// count.
int imx_spi_post_load(IMXSPIState* s, int) {
    if (fifo8_used_count(&s->tx_fifo) % 4 != 0 || fifo8_used_count(&s->rx_fifo) % 4 != 0 || s->burst_length % 8 != 0) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateDescription imx_spi_vmstate{
    .name = TYPE_IMX_SPI,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<imx_spi_post_load>,
    .fields = imx_spi_fields,
};

void imx_spi_class_init(DeviceClass* dc) {
    dc->desc = "i.MX SPI Controller";
    dc->realize = hook<imx_spi_realize>;
    dc->reset = hook<imx_spi_reset>;
    dc->vmsd = &imx_spi_vmstate;
}

const TypeRegistration<IMXSPIState> imx_spi_type{{
    .name = TYPE_IMX_SPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_spi_class_init>,
}};

}  // namespace
}  // namespace zova
