// imx.serial: the UART of the i.MX SoCs, with a one-character receive register and a 32-byte transmit FIFO. A byte
// written to the transmitter reaches the character device at once while it takes bytes, and the transmitter flags
// fall and rise around it so that an enabled transmit interrupt is seen again; one that the device cannot take waits
// in the FIFO, which the status registers show, until the device has room.

#include <cinttypes>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_IMX_SERIAL[] = "imx.serial";

constexpr uint32_t URXD_CHARRDY = 1u << 15;
constexpr uint32_t URXD_ERR = 1u << 14;
constexpr uint32_t URXD_FRMERR = 1u << 12;
constexpr uint32_t URXD_BRK = 1u << 11;

constexpr uint32_t USR1_TRDY = 1u << 13;
constexpr uint32_t USR1_RRDY = 1u << 9;
constexpr uint32_t USR1_W1C = 0x9db0;

constexpr uint32_t USR2_TXFE = 1u << 14;
constexpr uint32_t USR2_TXDC = 1u << 3;
constexpr uint32_t USR2_BRCD = 1u << 2;
constexpr uint32_t USR2_RDR = 1u << 0;
constexpr uint32_t USR2_W1C = 0xbdd6;

constexpr uint32_t UCR1_UARTEN = 1u << 0;
constexpr uint32_t UCR1_TXMPTYEN = 1u << 6;
constexpr uint32_t UCR1_RRDYEN = 1u << 9;
constexpr uint32_t UCR1_TRDYEN = 1u << 13;

constexpr uint32_t UCR2_SRST = 1u << 0;
constexpr uint32_t UCR2_RXEN = 1u << 1;
constexpr uint32_t UCR2_TXEN = 1u << 2;

constexpr uint32_t UCR4_DREN = 1u << 0;
constexpr uint32_t UCR4_TCEN = 1u << 3;

constexpr uint32_t UTS1_TXFULL = 1u << 4;
constexpr uint32_t UTS1_RXEMPTY = 1u << 5;
constexpr uint32_t UTS1_TXEMPTY = 1u << 6;

constexpr int32_t IMX_TX_FIFO_LEN = 32;

struct IMXSerialState : SysBusDevice {
    MemoryRegion iomem;
    int32_t readbuff = 0;
    uint32_t usr1 = 0;
    uint32_t usr2 = 0;
    uint32_t ucr1 = 0;
    uint32_t ucr2 = 0;
    uint32_t uts1 = 0;
    // The remaining registers are stored and read back only.
    uint32_t onems = 0;
    uint32_t ufcr = 0;
    uint32_t ubmr = 0;
    uint32_t ubrc = 0;
    uint32_t ucr3 = 0;
    uint32_t ucr4 = 0;
    IRQ* irq = nullptr;
    CharFrontEnd chr;
    CharTxFifo tx;
};

[[maybe_unused]] inline constexpr ObjectCast<IMXSerialState> IMX_SERIAL{TYPE_IMX_SERIAL};

void imx_update(IMXSerialState* s) {
    // RRDY with RRDYEN and TRDY with TRDYEN; RDR with DREN, TXDC with TCEN and TXFE with TXMPTYEN.
    const uint32_t usr1 = s->usr1 & s->ucr1 & (USR1_TRDY | USR1_RRDY);
    const uint32_t mask = (s->ucr4 & (UCR4_DREN | UCR4_TCEN)) | ((s->ucr1 & UCR1_TXMPTYEN) << 8);
    const uint32_t usr2 = s->usr2 & mask;
    static_assert((UCR1_TXMPTYEN << 8) == USR2_TXFE);
    static_assert(UCR1_RRDYEN == USR1_RRDY && UCR1_TRDYEN == USR1_TRDY);
    zova_set_irq(s->irq, usr1 || usr2);
}

/// The transmitter flags follow the FIFO: TRDY below the UFCR threshold, TXFE, TXDC and TXEMPTY while empty, TXFULL
/// when full.
void imx_update_tx(IMXSerialState* s) {
    uint32_t threshold = (s->ufcr >> 10) & 0x3f;
    if (threshold < 2) {
        threshold = 2;  // the smallest level that the field may hold
    }
    s->usr1 &= ~USR1_TRDY;
    s->usr2 &= ~(USR2_TXFE | USR2_TXDC);
    s->uts1 &= ~(UTS1_TXEMPTY | UTS1_TXFULL);
    if (uint32_t(s->tx.count) < threshold) {
        s->usr1 |= USR1_TRDY;
    }
    if (char_tx_fifo_empty(&s->tx)) {
        s->usr2 |= USR2_TXFE | USR2_TXDC;
        s->uts1 |= UTS1_TXEMPTY;
    }
    if (char_tx_fifo_full(&s->tx, IMX_TX_FIFO_LEN)) {
        s->uts1 |= UTS1_TXFULL;
    }
    imx_update(s);
}

void imx_tx_drained(IMXSerialState* s) { imx_update_tx(s); }

void imx_serial_reset(IMXSerialState* s) {
    char_tx_fifo_clear(&s->tx);
    s->usr1 = USR1_TRDY | (1u << 14) | (1u << 6);  // TRDY, RTSS, RXDS
    s->usr2 = USR2_TXFE | USR2_TXDC | (1u << 5);   // and DCDIN
    s->uts1 = UTS1_RXEMPTY | (1u << 6);            // and TXEMPTY
    s->ucr1 = 0;
    s->ucr2 = UCR2_SRST;
    s->ucr3 = 0x700;
    s->ubmr = 0;
    s->ubrc = 4;
    s->readbuff = int32_t(URXD_ERR);
}

void imx_serial_reset_at_boot(IMXSerialState* s) {
    imx_serial_reset(s);
    // Firmware leaves the UART enabled with its transmitter on.
    s->ucr1 = UCR1_UARTEN;
    s->ucr2 = UCR2_TXEN;
    // UCR1's enables are gone but UCR4's stay, so the line follows the new registers rather than the old ones.
    imx_update(s);
}

uint32_t imx_urxd_read(IMXSerialState* s, hwaddr, uint32_t) {
    const uint32_t c = uint32_t(s->readbuff);
    if (!(s->uts1 & UTS1_RXEMPTY)) {
        // Character is valid.
        s->usr1 &= ~USR1_RRDY;
        s->usr2 &= ~USR2_RDR;
        s->uts1 |= UTS1_RXEMPTY;
        imx_update(s);
        zova_chr_fe_accept_input(&s->chr);
        return c | URXD_CHARRDY;
    }
    return c;
}

void imx_utxd_written(IMXSerialState* s, hwaddr, uint32_t, uint32_t value) {
    if (!(s->ucr2 & UCR2_TXEN)) {
        return;
    }
    const uint8_t ch = uint8_t(value);
    if (char_tx_fifo_full(&s->tx, IMX_TX_FIFO_LEN)) {
        log_guest_error("[imx.serial]imx_serial_write: transmit FIFO full, character 0x%x lost\n", ch);
        return;
    }
    const bool was_empty = char_tx_fifo_empty(&s->tx);
    char_tx_fifo_push(&s->tx, &ch, 1);
    if (was_empty && char_tx_fifo_empty(&s->tx)) {
        // The byte went out at once: the guest sees the transmitter busy for the length of the write.
        s->usr1 &= ~USR1_TRDY;
        s->usr2 &= ~USR2_TXDC;
        imx_update(s);
    }
    imx_update_tx(s);
}

void imx_interrupt_written(IMXSerialState* s, hwaddr, uint32_t, uint32_t) { imx_update(s); }

// Clearing SRST resets the UART; the bit then reads back set again.
uint32_t imx_ucr2_write(IMXSerialState* s, hwaddr, uint32_t value) {
    if (!(value & UCR2_SRST)) {
        imx_serial_reset(s);
        imx_update(s);
        value |= UCR2_SRST;
    }
    if ((value & UCR2_RXEN) && !(s->ucr2 & UCR2_RXEN)) {
        zova_chr_fe_accept_input(&s->chr);
    }
    return value;
}

// The transmitter threshold moves TRDY.
void imx_ufcr_written(IMXSerialState* s, hwaddr, uint32_t, uint32_t) { imx_update_tx(s); }

// A write of the increment register sets the rate's divider, which UBRC reads back.
void imx_ubir_written(IMXSerialState* s, hwaddr, uint32_t, uint32_t value) { s->ubrc = value & 0xffff; }

uint32_t imx_uts1_read(IMXSerialState* s, hwaddr, uint32_t) { return s->uts1; }

void imx_uts1_written(IMXSerialState*, hwaddr offset, uint32_t, uint32_t) {
    log_unimp("[imx.serial]imx_serial_write: Unimplemented reg 0x%" PRIx64 "\n", uint64_t(offset));
}

constexpr uint32_t HALF = 0xffff;  // the registers keep 16 bits

constexpr RegisterRow<IMXSerialState> imx_serial_rows[] = {
    {.offset = 0x00, .name = "URXD", .no_write = true, .post_read = imx_urxd_read},
    {.offset = 0x40, .name = "UTXD", .no_read = true, .post_write = imx_utxd_written},
    {.offset = 0x80,
     .name = "UCR1",
     .field = register_field<&IMXSerialState::ucr1>,
     .ro = ~HALF,
     .post_write = imx_interrupt_written},
    {.offset = 0x84,
     .name = "UCR2",
     .field = register_field<&IMXSerialState::ucr2>,
     .ro = ~HALF,
     .pre_write = imx_ucr2_write},
    {.offset = 0x88, .name = "UCR3", .field = register_field<&IMXSerialState::ucr3>, .ro = ~HALF},
    {.offset = 0x8c,
     .name = "UCR4",
     .field = register_field<&IMXSerialState::ucr4>,
     .ro = ~HALF,
     .post_write = imx_interrupt_written},
    {.offset = 0x90,
     .name = "UFCR",
     .field = register_field<&IMXSerialState::ufcr>,
     .ro = ~HALF,
     .post_write = imx_ufcr_written},
    {.offset = 0x94, .name = "USR1", .field = register_field<&IMXSerialState::usr1>, .ro = ~USR1_W1C, .w1c = USR1_W1C},
    {.offset = 0x98, .name = "USR2", .field = register_field<&IMXSerialState::usr2>, .ro = ~USR2_W1C, .w1c = USR2_W1C},
    {.offset = 0xa4, .name = "UBIR", .post_write = imx_ubir_written},
    {.offset = 0xa8, .name = "UBMR", .field = register_field<&IMXSerialState::ubmr>, .ro = ~HALF},
    {.offset = 0xac, .name = "UBRC", .field = register_field<&IMXSerialState::ubrc>, .no_write = true},
    {.offset = 0xb0, .name = "ONEMS", .field = register_field<&IMXSerialState::onems>, .ro = ~HALF},
    {.offset = 0xb4, .name = "UTS1", .post_write = imx_uts1_written, .post_read = imx_uts1_read},
};
static_assert(register_rows_valid(imx_serial_rows));

void imx_serial_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("[imx.serial]imx_serial_write: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
    } else {
        log_guest_error("[imx.serial]imx_serial_read: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
    }
}

// An access within a word reaches the word's register.
constexpr RegisterMap<IMXSerialState> imx_serial_map{
    .rows = imx_serial_rows,
    .read_prefix = "imx_serial_read",
    .write_prefix = "imx_serial_write",
    .word_access = true,
    .log_bad_offset = imx_serial_log_bad_offset,
};

int imx_can_receive(IMXSerialState* s) { return !(s->usr1 & USR1_RRDY); }

void imx_put_data(IMXSerialState* s, uint32_t value) {
    s->usr1 |= USR1_RRDY;
    s->usr2 |= USR2_RDR;
    s->uts1 &= ~UTS1_RXEMPTY;
    s->readbuff = int32_t(value);
    if (value & URXD_BRK) {
        s->usr2 |= USR2_BRCD;
    }
    imx_update(s);
}

void imx_receive(IMXSerialState* s, const uint8_t* buf, int size) {
    if (size > 0) {
        imx_put_data(s, buf[0]);
    }
}

void imx_event(IMXSerialState* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        imx_put_data(s, URXD_BRK | URXD_FRMERR | URXD_ERR);
    }
}

constexpr MemoryRegionOps imx_serial_ops = register_map_ops<imx_serial_map>;

void imx_serial_init(IMXSerialState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx_serial_ops, s, TYPE_IMX_SERIAL, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void imx_serial_realize(IMXSerialState* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, IMX_TX_FIFO_LEN, {imx_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {imx_can_receive, s}, {imx_receive, s}, {imx_event, s}, nullptr, nullptr, true);
}

constexpr VMStateField imx_serial_fields[] = {
    VMSTATE(IMXSerialState, readbuff), VMSTATE(IMXSerialState, usr1), VMSTATE(IMXSerialState, usr2),
    VMSTATE(IMXSerialState, ucr1),     VMSTATE(IMXSerialState, uts1), VMSTATE(IMXSerialState, onems),
    VMSTATE(IMXSerialState, ufcr),     VMSTATE(IMXSerialState, ubmr), VMSTATE(IMXSerialState, ubrc),
    VMSTATE(IMXSerialState, ucr3),     VMSTATE(IMXSerialState, ucr4),
};
bool imx_serial_tx_needed(IMXSerialState* s) { return !char_tx_fifo_empty(&s->tx); }

constexpr VMStateField imx_serial_tx_fields[] = {VMSTATE_STRUCT(IMXSerialState, tx, char_tx_fifo_vmstate)};
constexpr VMStateDescription vmstate_imx_serial_tx{
    .name = "imx.serial/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<imx_serial_tx_needed>,
    .fields = imx_serial_tx_fields,
};
constexpr const VMStateDescription* imx_serial_subsections[] = {&vmstate_imx_serial_tx};

constexpr VMStateDescription vmstate_imx_serial{
    .name = TYPE_IMX_SERIAL,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = imx_serial_fields,
    .subsections = imx_serial_subsections,
};

constexpr Property imx_serial_properties[] = {
    PROPERTY(IMXSerialState, chr, "chardev"),
};

void imx_serial_class_init(DeviceClass* dc) {
    dc->realize = hook<imx_serial_realize>;
    dc->vmsd = &vmstate_imx_serial;
    dc->reset = hook<imx_serial_reset_at_boot>;
    dc->desc = "i.MX series UART";
    dc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(dc, imx_serial_properties);
}

const TypeRegistration<IMXSerialState> imx_serial_type{{
    .name = TYPE_IMX_SERIAL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx_serial_init>,
    .class_init = hook<imx_serial_class_init>,
}};

}  // namespace
}  // namespace zova
