// The SPI controller of the SmartFusion2 microcontroller subsystem in master mode: frame-counted transfers of
// frames up to 32 bits through FIFOs of 4 to 32 frames, one chip select and one interrupt. While the controller
// is enabled, each write of the transmit register drains the FIFO within the access until the frame count is
// reached.

#include <cerrno>

#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Joins a register array and two FIFOs of 32-bit frames to a synchronous SSI bus. Writing CONTROL
// sets the enable flag, the FIFO depth and the number of frames in a transfer. Writing the
// transmit register queues a frame and, if enabled, runs the flush loop, which sends frames,
// queues the replies and counts down until the transfer is done. Events collect in the raw status,
// from which an access derives the masked status and the interrupt line as its last step.
constexpr const char* TYPE_MSS_SPI = "mss-spi";

enum : unsigned {
    R_SPI_CONTROL = 0,
    R_SPI_DFSIZE = 1,
    R_SPI_STATUS = 2,
    R_SPI_INTCLR = 3,
    R_SPI_RX = 4,
    R_SPI_TX = 5,
    R_SPI_CLKGEN = 6,
    R_SPI_SS = 7,
    R_SPI_MIS = 8,
    R_SPI_RIS = 9,
    R_SPI_MAX = 16,
};

// Bits 0 to 2 have the same positions in STATUS, RIS, MIS and INTCLR, so these constants serve for
// those registers too.
constexpr uint32_t S_TXDONE = 1u << 0;
constexpr uint32_t S_RXRDY = 1u << 1;
constexpr uint32_t S_RXCHOVRF = 1u << 2;
constexpr uint32_t S_RXFIFOFUL = 1u << 4;
constexpr uint32_t S_RXFIFOFULNXT = 1u << 5;
constexpr uint32_t S_RXFIFOEMP = 1u << 6;
constexpr uint32_t S_TXFIFOFUL = 1u << 8;
constexpr uint32_t S_TXFIFOFULNXT = 1u << 9;
constexpr uint32_t S_TXFIFOEMP = 1u << 10;

constexpr uint32_t C_ENABLE = 1u << 0;
constexpr uint32_t C_INTRXDATA = 1u << 4;
constexpr uint32_t C_INTTXDATA = 1u << 5;
constexpr uint32_t C_INTRXOVRFLO = 1u << 6;
constexpr uint32_t C_SPS = 1u << 26;
constexpr uint32_t C_BIGFIFO = 1u << 29;
constexpr uint32_t C_RESET = 1u << 31;

constexpr uint32_t FRAMESZ_MASK = 0x3f;
constexpr uint32_t FMCOUNT_MASK = 0x00ffff00;
constexpr unsigned FMCOUNT_SHIFT = 8;
constexpr uint32_t FRAMESZ_MAX = 32;
// The largest depth that set_fifodepth chooses. Pushes are guarded by fifo_depth, so buffers of
// this many frames cannot overflow.
constexpr uint32_t FIFO_CAPACITY = 32;

struct MSSSpiState : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    IRQ* cs_line = nullptr;
    SSIBus* spi = nullptr;
    Fifo8 rx_fifo;
    Fifo8 tx_fifo;
    int32_t fifo_depth = 4;
    // Frames left in the current transfer: loaded from CONTROL, counted down by the flush and
    // loaded again when a transfer completes.
    int32_t frame_count = 1;
    bool enabled = false;
    uint32_t regs[R_SPI_MAX] = {};
};

[[maybe_unused]] constexpr ObjectCast<MSSSpiState> MSS_SPI{TYPE_MSS_SPI};

// The FIFOs hold frames of four bytes, least significant first.
uint32_t fifo_frames(const Fifo8* fifo) { return fifo8_used_count(fifo) / 4; }

void fifo_push_frame(Fifo8* fifo, uint32_t frame) {
    for (int i = 0; i < 4; i++) {
        fifo8_push(fifo, uint8_t(frame >> (8 * i)));
    }
}

uint32_t fifo_pop_frame(Fifo8* fifo) {
    uint32_t frame = 0;
    for (int i = 0; i < 4; i++) {
        frame |= uint32_t(fifo8_pop(fifo)) << (8 * i);
    }
    return frame;
}

void txfifo_reset(MSSSpiState* s) {
    fifo8_empty_out(&s->tx_fifo);
    s->regs[R_SPI_STATUS] &= ~(S_TXFIFOFUL | S_TXFIFOFULNXT);
    s->regs[R_SPI_STATUS] |= S_TXFIFOEMP;
}

void rxfifo_reset(MSSSpiState* s) {
    fifo8_empty_out(&s->rx_fifo);
    s->regs[R_SPI_STATUS] &= ~(S_RXFIFOFUL | S_RXFIFOFULNXT);
    s->regs[R_SPI_STATUS] |= S_RXFIFOEMP;
}

// With C_BIGFIFO the depth shrinks as frames grow: a size of 8 bits gives 32 frames, 9 gives 16
// and 17 gives 8. It runs on a CONTROL write, so a new frame size changes the depth there and not
// when DFSIZE is written.
void set_fifodepth(MSSSpiState* s) {
    const uint32_t size = s->regs[R_SPI_DFSIZE] & FRAMESZ_MASK;
    if (!(s->regs[R_SPI_CONTROL] & C_BIGFIFO)) {
        s->fifo_depth = 4;
    } else if (size <= 8) {
        s->fifo_depth = 32;
    } else if (size <= 16) {
        s->fifo_depth = 16;
    } else {
        s->fifo_depth = 8;
    }
}

// The enable bits do not line up with the status bits: CONTROL bit 5 enables status bit 0 and
// CONTROL bit 4 enables status bit 1, so a plain shift would swap the two.
void update_mis(MSSSpiState* s) {
    const uint32_t reg = s->regs[R_SPI_CONTROL];
    uint32_t mask = 0;
    if (reg & C_INTTXDATA) {
        mask |= 1u << 0;
    }
    if (reg & C_INTRXDATA) {
        mask |= 1u << 1;
    }
    if (reg & C_INTRXOVRFLO) {
        mask |= 1u << 2;
    }
    // The masked status follows the raw status: what INTCLR clears lowers the line.
    s->regs[R_SPI_MIS] = mask & s->regs[R_SPI_RIS];
}

void spi_update_irq(MSSSpiState* s) {
    update_mis(s);
    zova_set_irq(s->irq, s->regs[R_SPI_MIS] != 0);
}

void mss_spi_reset(MSSSpiState* s) {
    for (uint32_t& r : s->regs) {
        r = 0;
    }
    // The frame-count field of this value is 1 and C_ENABLE is clear, which matches frame_count
    // and enabled below. C_RESET reads as set until software writes CONTROL without it.
    s->regs[R_SPI_CONTROL] = 0x80000102;
    s->regs[R_SPI_DFSIZE] = 0x4;
    s->regs[R_SPI_STATUS] = 0x2440;
    s->regs[R_SPI_CLKGEN] = 0x7;
    s->fifo_depth = 4;
    s->frame_count = 1;
    s->enabled = false;
    rxfifo_reset(s);
    txfifo_reset(s);
}

// After a push: one frame from full, or full.
void fifo_level_flags(MSSSpiState* s, const Fifo8* fifo, uint32_t next_bit, uint32_t full_bit) {
    const int32_t frames = int32_t(fifo_frames(fifo));
    // With a depth of 4, the third frame sets next_bit and the fourth sets full_bit.
    if (frames == s->fifo_depth - 1) {
        s->regs[R_SPI_STATUS] |= next_bit;
    } else if (frames == s->fifo_depth) {
        s->regs[R_SPI_STATUS] |= full_bit;
    }
}

// Runs the transfer as far as the queued frames allow. With a frame count of 2, the first transmit
// write sends one frame and returns with 1 left; the second sends another, reaches 0, loads the
// count with 2 again and sets the done bits.
void spi_flush_txfifo(MSSSpiState* s) {
    for (;;) {
        if (fifo8_is_empty_check(&s->tx_fifo)) {
            if (s->frame_count) {
                return;  // waits for more data, with the chip select as it is
            }
            break;
        }
        if (!s->frame_count) {
            break;  // the rest waits in the FIFO
        }
        zova_set_irq(s->cs_line, 0);
        s->regs[R_SPI_STATUS] &= ~(S_TXDONE | S_RXRDY);
        const uint32_t tx = fifo_pop_frame(&s->tx_fifo);
        const uint32_t rx = ssi_transfer(s->spi, tx);
        // The reply is dropped when the FIFO is at its depth. The STATUS bit goes at the next read
        // of the receive register, while the RIS bit stays until it is cleared through INTCLR or
        // by a reset.
        if (int32_t(fifo_frames(&s->rx_fifo)) >= s->fifo_depth) {
            s->regs[R_SPI_STATUS] |= S_RXCHOVRF;
            s->regs[R_SPI_RIS] |= S_RXCHOVRF;
        } else {
            fifo_push_frame(&s->rx_fifo, rx);
            s->regs[R_SPI_STATUS] &= ~S_RXFIFOEMP;
            fifo_level_flags(s, &s->rx_fifo, S_RXFIFOFULNXT, S_RXFIFOFUL);
        }
        s->frame_count--;
        // Without C_SPS the chip select rises after each frame; with it, the chip stays selected
        // until the transfer ends.
        if (!(s->regs[R_SPI_CONTROL] & C_SPS)) {
            zova_set_irq(s->cs_line, 1);
        }
    }
    // The transfer is done.
    s->frame_count = int32_t((s->regs[R_SPI_CONTROL] & FMCOUNT_MASK) >> FMCOUNT_SHIFT);
    zova_set_irq(s->cs_line, 1);
    // Both registers are set because they are cleared apart: RIS through INTCLR, STATUS when the
    // next frame goes out.
    s->regs[R_SPI_RIS] |= S_TXDONE | S_RXRDY;
    s->regs[R_SPI_STATUS] |= S_TXDONE | S_RXRDY;
}

uint64_t spi_read(MSSSpiState* s, hwaddr addr, unsigned) {
    const unsigned index = unsigned(addr >> 2);
    uint32_t ret = 0;
    switch (index) {
    case R_SPI_RX:
        s->regs[R_SPI_STATUS] &= ~(S_RXFIFOFUL | S_RXCHOVRF);
        // An empty FIFO reads as 0 and nothing is popped, which keeps the byte count a multiple of
        // 4.
        if (fifo8_is_empty_check(&s->rx_fifo)) {
            log_guest_error("spi_read: Reading empty RX_FIFO\n");
        } else {
            ret = fifo_pop_frame(&s->rx_fifo);
        }
        // Tested after the pop, so the read that takes the last frame also sets the empty flag.
        if (fifo8_is_empty_check(&s->rx_fifo)) {
            s->regs[R_SPI_STATUS] |= S_RXFIFOEMP;
        }
        break;
    case R_SPI_MIS:
        update_mis(s);
        ret = s->regs[R_SPI_MIS];
        break;
    default:
        if (index < R_SPI_MAX) {
            ret = s->regs[index];
        }
        break;
    }
    spi_update_irq(s);
    return ret;
}

void spi_write(MSSSpiState* s, hwaddr addr, uint64_t val64, unsigned) {
    const unsigned index = unsigned(addr >> 2);
    const uint32_t value = uint32_t(val64);
    switch (index) {
    case R_SPI_CONTROL:
        s->regs[R_SPI_CONTROL] = value;
        // Reads C_BIGFIFO from the register, so the new value must be stored before this call.
        set_fifodepth(s);
        s->enabled = value & C_ENABLE;
        s->frame_count = int32_t((value & FMCOUNT_MASK) >> FMCOUNT_SHIFT);
        // Comes last because the reset replaces what was just set, including CONTROL itself, the
        // frame count and the enable flag.
        if (value & C_RESET) {
            mss_spi_reset(s);
        }
        break;
    case R_SPI_DFSIZE:
        // The frame size is fixed while the controller is enabled; a write then is ignored without
        // a log entry.
        if (s->enabled) {
            break;
        }
        // The frame size cannot exceed the width of a frame in the FIFOs.
        if ((value & FRAMESZ_MASK) > FRAMESZ_MAX) {
            log_guest_error("spi_write: Incorrect size %u provided.Maximum frame size is %u\n",
                            unsigned(value & FRAMESZ_MASK), unsigned(FRAMESZ_MAX));
            break;
        }
        s->regs[R_SPI_DFSIZE] = value;
        break;
    case R_SPI_STATUS:
    case R_SPI_MIS:
    case R_SPI_RIS: log_guest_error("spi_write: Write to read only register 0x%lx\n", uint64_t(addr)); break;
    case R_SPI_INTCLR:
        s->regs[R_SPI_INTCLR] = value;
        s->regs[R_SPI_RIS] &= ~(value & (S_TXDONE | S_RXRDY | S_RXCHOVRF));
        break;
    case R_SPI_TX:
        // A frame beyond the depth is dropped, also where the depth was lowered under frames already queued.
        if (int32_t(fifo_frames(&s->tx_fifo)) < s->fifo_depth) {
            s->regs[R_SPI_STATUS] &= ~S_TXFIFOEMP;
            fifo_push_frame(&s->tx_fifo, value);
            fifo_level_flags(s, &s->tx_fifo, S_TXFIFOFULNXT, S_TXFIFOFUL);
        }
        // Runs even if the frame above was dropped. Frames queued while the controller was
        // disabled also leave here, at the first transmit write after it is enabled, since a
        // CONTROL write does not flush.
        if (s->enabled) {
            spi_flush_txfifo(s);
        }
        break;
    default:
        if (index < R_SPI_MAX) {
            s->regs[index] = value;
        }
        break;
    }
    spi_update_irq(s);
}

constexpr MemoryRegionOps spi_ops{
    .read = hook<spi_read>,
    .write = hook<spi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void mss_spi_realize(MSSSpiState* s, Error**) {
    s->spi = ssi_create_bus(s, "spi");
    // The order of registration makes the interrupt the first outgoing line and the chip select
    // the second.
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->cs_line);
    memory_region_init_with_ops(&s->mmio, s, &spi_ops, s, TYPE_MSS_SPI, R_SPI_MAX * 4);
    sysbus_init_mmio(s, &s->mmio);
    fifo8_create(&s->tx_fifo, FIFO_CAPACITY * 4);
    fifo8_create(&s->rx_fifo, FIFO_CAPACITY * 4);
}

constexpr VMStateField mss_spi_fields[] = {
    VMSTATE(MSSSpiState, tx_fifo).named("tx_fifo.fifo"),
    VMSTATE(MSSSpiState, rx_fifo).named("rx_fifo.fifo"),
    VMSTATE(MSSSpiState, regs),
};
/// The FIFOs hold whole frames: a FIFO holding part of one had a byte taken from it that it did not hold, or one
/// pushed past its end.
int mss_spi_post_load(MSSSpiState* s, int) {
    if (fifo8_used_count(&s->tx_fifo) % 4 != 0 || fifo8_used_count(&s->rx_fifo) % 4 != 0) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateDescription mss_spi_vmstate{
    .name = TYPE_MSS_SPI,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<mss_spi_post_load>,
    .fields = mss_spi_fields,
};

void mss_spi_class_init(DeviceClass* dc) {
    dc->realize = hook<mss_spi_realize>;
    dc->reset = hook<mss_spi_reset>;
    dc->vmsd = &mss_spi_vmstate;
}

const TypeRegistration<MSSSpiState> mss_spi_type{{
    .name = TYPE_MSS_SPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<mss_spi_class_init>,
}};

}  // namespace
}  // namespace zova
