// The PL181 multimedia card interface: commands go to the card at once when the command register is written,
// and data moves between the card and a 16-word FIFO whenever the guest touches the FIFO or starts a transfer.

#include <cstdio>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a PL181 SD host with its own card bus, two interrupt lines and two board lines for card
// presence and write protection. Writing the command register sends the command and then runs the
// data engine; enabling data control loads the byte count and runs it too. The engine moves bytes
// through the FIFO and recomputes the FIFO status bits, after which the interrupt lines are
// derived again from status and masks. Reading the FIFO holds back refilling until the guest reads
// the status or the FIFO count. The data length has to be set before data control is enabled.
constexpr char TYPE_PL181[] = "pl181";
constexpr char TYPE_PL181_BUS[] = "pl181-bus";

constexpr int PL181_FIFO_LEN = 16;

constexpr uint32_t PL181_CMD_INDEX = 0x3f;
constexpr uint32_t PL181_CMD_RESPONSE = 1u << 6;
constexpr uint32_t PL181_CMD_LONGRESP = 1u << 7;
constexpr uint32_t PL181_CMD_INTERRUPT = 1u << 8;
constexpr uint32_t PL181_CMD_PENDING = 1u << 9;
constexpr uint32_t PL181_CMD_ENABLE = 1u << 10;

constexpr uint32_t PL181_DATA_ENABLE = 1u << 0;
constexpr uint32_t PL181_DATA_DIRECTION = 1u << 1;

constexpr uint32_t PL181_STATUS_CMDTIMEOUT = 1u << 2;
constexpr uint32_t PL181_STATUS_CMDRESPEND = 1u << 6;
constexpr uint32_t PL181_STATUS_CMDSENT = 1u << 7;
constexpr uint32_t PL181_STATUS_DATAEND = 1u << 8;
constexpr uint32_t PL181_STATUS_DATABLOCKEND = 1u << 10;
constexpr uint32_t PL181_STATUS_TXACTIVE = 1u << 12;
constexpr uint32_t PL181_STATUS_RXACTIVE = 1u << 13;
constexpr uint32_t PL181_STATUS_TXFIFOHALFEMPTY = 1u << 14;
constexpr uint32_t PL181_STATUS_RXFIFOHALFFULL = 1u << 15;
constexpr uint32_t PL181_STATUS_TXFIFOFULL = 1u << 16;
constexpr uint32_t PL181_STATUS_RXFIFOFULL = 1u << 17;
constexpr uint32_t PL181_STATUS_TXFIFOEMPTY = 1u << 18;
constexpr uint32_t PL181_STATUS_RXFIFOEMPTY = 1u << 19;
constexpr uint32_t PL181_STATUS_TXDATAAVLBL = 1u << 20;
constexpr uint32_t PL181_STATUS_RXDATAAVLBL = 1u << 21;

// The two groups mirror each other, one per direction. pl181_fifo_run clears both and sets bits
// from the one that matches the transfer.
constexpr uint32_t PL181_STATUS_TX_FIFO = PL181_STATUS_TXACTIVE | PL181_STATUS_TXFIFOHALFEMPTY |
                                          PL181_STATUS_TXFIFOFULL | PL181_STATUS_TXFIFOEMPTY | PL181_STATUS_TXDATAAVLBL;
constexpr uint32_t PL181_STATUS_RX_FIFO = PL181_STATUS_RXACTIVE | PL181_STATUS_RXFIFOHALFFULL |
                                          PL181_STATUS_RXFIFOFULL | PL181_STATUS_RXFIFOEMPTY | PL181_STATUS_RXDATAAVLBL;

constexpr PrimeCellIds pl181_ids{{0x81, 0x11, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};

ZOVA_TRACE_EVENT(pl181_command_send, "sending CMD%02d arg 0x%08x");
ZOVA_TRACE_EVENT(pl181_command_sent, "command sent");
ZOVA_TRACE_EVENT(pl181_command_response_pending, "response received");
ZOVA_TRACE_EVENT(pl181_command_timeout, "command timeouted");
ZOVA_TRACE_EVENT(pl181_fifo_push, "FIFO push 0x%08x");
ZOVA_TRACE_EVENT(pl181_fifo_pop, "FIFO pop 0x%08x");
ZOVA_TRACE_EVENT(pl181_fifo_transfer_complete, "FIFO transfer complete");
ZOVA_TRACE_EVENT(pl181_data_engine_idle, "data engine idle");

// The FIFO is a ring: `fifo_pos` is the oldest word and `fifo_len` the number held, from 0 to 16.
// `datacnt` counts the bytes still to cross the card bus, so words already read from the card are
// no longer in it. Each irq line has the mask of the same index.
struct PL181State : SysBusDevice {
    MemoryRegion iomem;
    SDBus sdbus;
    uint32_t clock = 0;
    uint32_t power = 0;
    uint32_t cmdarg = 0;
    uint32_t cmd = 0;
    uint32_t datatimer = 0;
    uint32_t datalength = 0;
    uint32_t respcmd = 0;
    uint32_t response[4] = {};
    uint32_t datactrl = 0;
    uint32_t datacnt = 0;
    uint32_t status = 0;
    uint32_t mask[2] = {};
    int32_t fifo_pos = 0;
    int32_t fifo_len = 0;
    /// Set when the guest pops a FIFO word: no more card data enters the FIFO until it reads the status or
    /// the FIFO count. Its driver counts on that.
    int32_t linux_hack = 0;
    uint32_t fifo[PL181_FIFO_LEN] = {};
    IRQ* irq[2] = {};
    IRQ* card_readonly = nullptr;
    IRQ* card_inserted = nullptr;
};

constexpr ObjectCast<PL181State> PL181{TYPE_PL181};

// Both lines share one status and differ only in their mask. pl181_fifo_run changes the status
// without calling this, so its callers have to see that it runs afterwards.
void pl181_update(PL181State* s) {
    for (int i = 0; i < 2; i++) {
        zova_set_irq(s->irq[i], (s->status & s->mask[i]) != 0);
    }
}

void pl181_fifo_push(PL181State* s, uint32_t value) {
    if (s->fifo_len == PL181_FIFO_LEN) {
        error_print_fmt("%s: FIFO overflow\n", "pl181_fifo_push");
        return;
    }
    // The mask wraps the index and works because 16 is a power of two: position 14 with 5 words
    // held gives 19, which wraps to slot 3.
    const int n = (s->fifo_pos + s->fifo_len) & (PL181_FIFO_LEN - 1);
    s->fifo_len++;
    s->fifo[n] = value;
    trace_pl181_fifo_push(value);
}

uint32_t pl181_fifo_pop(PL181State* s) {
    if (s->fifo_len == 0) {
        error_print_fmt("%s: FIFO underflow\n", "pl181_fifo_pop");
        return 0;
    }
    const uint32_t value = s->fifo[s->fifo_pos];
    s->fifo_len--;
    s->fifo_pos = (s->fifo_pos + 1) & (PL181_FIFO_LEN - 1);
    trace_pl181_fifo_pop(value);
    return value;
}

void pl181_fifo_run(PL181State* s);

// Sends the command in `cmd` and records the outcome by setting one of three status bits:
// responded, timed out or sent. Bits from earlier commands stay until they are cleared.
void pl181_do_command(PL181State* s) {
    SDRequest request;
    request.cmd = uint8_t(s->cmd & PL181_CMD_INDEX);
    request.arg = s->cmdarg;
    trace_pl181_command_send(request.cmd, request.arg);
    uint8_t response[16] = {};
    const int rlen = sdbus_do_command(&s->sdbus, &request, response);
    if (s->cmd & PL181_CMD_RESPONSE) {
        // The reply's length decides how it is stored. No reply, or 4 bytes when a long response
        // was asked for, ends in the time-out branch and leaves the response registers as they
        // were.
        if (rlen == 4 && !(s->cmd & PL181_CMD_LONGRESP)) {
            s->response[0] = load_be<uint32_t>(response);
            s->response[1] = s->response[2] = s->response[3] = 0;
        } else if (rlen == 16) {
            for (int i = 0; i < 4; i++) {
                s->response[i] = load_be<uint32_t>(response + 4 * i);
            }
            s->response[3] &= ~1u;
        } else {
            trace_pl181_command_timeout();
            s->status |= PL181_STATUS_CMDTIMEOUT;
            return;
        }
        trace_pl181_command_response_pending();
        s->status |= PL181_STATUS_CMDRESPEND;
    } else {
        // No response was asked for, so the reply's length is not looked at and a silent card is
        // no error.
        trace_pl181_command_sent();
        s->status |= PL181_STATUS_CMDSENT;
    }
}

/// Moves data between the card and the FIFO. Transfers happen at once, and the block boundaries are not
/// modelled: a block-end comes with the end of the whole transfer.
void pl181_fifo_run(PL181State* s) {
    const bool is_read = (s->datactrl & PL181_DATA_DIRECTION) != 0;
    // Data moves only with bytes left, no hold, and, for a read, a card that has data. The status
    // below is recomputed even when nothing moves, since the guest may just have popped a word.
    if (s->datacnt != 0 && !s->linux_hack && (!is_read || sdbus_data_ready(&s->sdbus))) {
        uint32_t bits = 0;
        uint32_t value = 0;
        int n = 0;
        if (is_read) {
            // Bytes fill a word from the low end: 11 22 33 44 becomes 0x44332211. The FIFO length
            // changes just when a word is pushed, so the loop cannot stop for lack of room with a
            // word half built.
            while (s->datacnt && s->fifo_len < PL181_FIFO_LEN) {
                value |= uint32_t(sdbus_read_byte(&s->sdbus)) << bits;
                s->datacnt--;
                n++;
                bits += 8;
                if (n == 4) {
                    pl181_fifo_push(s, value);
                    n = 0;
                    bits = 0;
                    value = 0;
                }
            }
            // Reached with a length that is no multiple of four: 6 bytes give one full word and
            // one whose upper half is zero.
            if (n != 0) {
                pl181_fifo_push(s, value);
            }
        } else {
            // `n` counts the unsent bytes of the popped word; testing it lets the last word finish
            // although the FIFO is empty by then. If `datacnt` runs out first, as with a length of
            // 5, the second word's other three bytes are dropped.
            while (s->datacnt > 0 && (s->fifo_len > 0 || n > 0)) {
                if (n == 0) {
                    value = pl181_fifo_pop(s);
                    n = 4;
                }
                n--;
                s->datacnt--;
                sdbus_write_byte(&s->sdbus, uint8_t(value));
                value >>= 8;
            }
        }
    }
    // These bits describe the present FIFO and are rebuilt on each run. The end bits are outside
    // both groups, so they last until something else clears them.
    s->status &= ~(PL181_STATUS_RX_FIFO | PL181_STATUS_TX_FIFO);
    if (s->datacnt == 0) {
        s->status |= PL181_STATUS_DATAEND | PL181_STATUS_DATABLOCKEND;
        trace_pl181_fifo_transfer_complete();
    }
    // A finished read stays active while words remain in the FIFO, so the guest still sees data
    // available after `datacnt` reaches 0. The enable bit drops when the last one is popped.
    if (s->datacnt == 0 && s->fifo_len == 0) {
        s->datactrl &= ~PL181_DATA_ENABLE;
        trace_pl181_data_engine_idle();
    } else {
        // Bits for both directions are gathered first and then cut to the active one. With 8 words
        // held both half-way tests pass, so a read shows half full and a write half empty.
        uint32_t bits = PL181_STATUS_TXACTIVE | PL181_STATUS_RXACTIVE;
        if (s->fifo_len == 0) {
            bits |= PL181_STATUS_TXFIFOEMPTY | PL181_STATUS_RXFIFOEMPTY;
        } else {
            bits |= PL181_STATUS_TXDATAAVLBL | PL181_STATUS_RXDATAAVLBL;
        }
        if (s->fifo_len == PL181_FIFO_LEN) {
            bits |= PL181_STATUS_TXFIFOFULL | PL181_STATUS_RXFIFOFULL;
        }
        if (s->fifo_len <= PL181_FIFO_LEN / 2) {
            bits |= PL181_STATUS_TXFIFOHALFEMPTY;
        }
        if (s->fifo_len >= PL181_FIFO_LEN / 2) {
            bits |= PL181_STATUS_RXFIFOHALFFULL;
        }
        bits &= is_read ? PL181_STATUS_RX_FIFO : PL181_STATUS_TX_FIFO;
        s->status |= bits;
    }
}

void pl181_release_hold(PL181State* s) {
    if (s->linux_hack) {
        // The hold has to be cleared before the run, which moves nothing while it is set.
        s->linux_hack = 0;
        pl181_fifo_run(s);
        pl181_update(s);
    }
}

// ---- Registers ----

void pl181_command_written(PL181State* s, hwaddr, uint32_t, uint32_t) {
    if (s->cmd & PL181_CMD_ENABLE) {
        if (s->cmd & PL181_CMD_INTERRUPT) {
            log_unimp("pl181: Interrupt mode not implemented\n");
        }
        if (s->cmd & PL181_CMD_PENDING) {
            log_unimp("pl181: Pending commands not implemented\n");
        } else {
            pl181_do_command(s);
            // The guest may have enabled the data path before sending the command. A read that
            // found no data then can get its first words here.
            pl181_fifo_run(s);
        }
        // The command has been sent.
        s->cmd &= ~PL181_CMD_ENABLE;
    }
}

void pl181_data_control_written(PL181State* s, hwaddr, uint32_t, uint32_t value) {
    if (value & PL181_DATA_ENABLE) {
        // Each enabling write restarts the count from the length register, which is why the length
        // must be in place by then.
        s->datacnt = s->datalength;
        pl181_fifo_run(s);
    }
}

uint32_t pl181_status_read(PL181State* s, hwaddr, uint32_t value) {
    // `value` was fetched before the hold is released, so the guest sees the state after its last
    // pop; data moved in by the release shows in the next read.
    pl181_release_hold(s);
    return value;
}

// Writing a 1 clears the status bit, of the first eleven.
constexpr uint32_t PL181_STATUS_CLEARABLE = 0x7ff;

void pl181_clear_written(PL181State* s, hwaddr, uint32_t, uint32_t value) {
    s->status &= ~(value & PL181_STATUS_CLEARABLE);
}

// The count of words still to move, which the guest's driver polls.
uint32_t pl181_fifo_count(PL181State* s, hwaddr, uint32_t) {
    // Rounded up to words, so 5 bytes count as 2. It is taken before the release, as the refill
    // would lower `datacnt`.
    const uint32_t count = (s->datacnt + 3) >> 2;
    pl181_release_hold(s);
    return count;
}

constexpr uint32_t BYTE_BITS = ~0xffu;
constexpr uint32_t HALF_BITS = ~0xffffu;

// The command's response registers, the data counter and the status take no writes; the clear register reads
// as a bad offset. The reset leaves the clock.
constexpr RegisterRow<PL181State> pl181_rows[] = {
    {.offset = 0x00, .name = "MCIPower", .field = register_field<&PL181State::power>, .ro = BYTE_BITS},
    {.offset = 0x04, .name = "MCIClock", .field = register_field<&PL181State::clock>, .ro = BYTE_BITS, .cold = true},
    {.offset = 0x08, .name = "MCIArgument", .field = register_field<&PL181State::cmdarg>},
    {.offset = 0x0c,
     .name = "MCICommand",
     .field = register_field<&PL181State::cmd>,
     .post_write = pl181_command_written},
    {.offset = 0x10, .name = "MCIRespCmd", .field = register_field<&PL181State::respcmd>, .no_write = true},
    {.offset = 0x14,
     .name = "MCIResponse",
     .field = register_field<&PL181State::response>,
     .count = 4,
     .no_write = true},
    {.offset = 0x24, .name = "MCIDataTimer", .field = register_field<&PL181State::datatimer>},
    {.offset = 0x28, .name = "MCIDataLength", .field = register_field<&PL181State::datalength>, .ro = HALF_BITS},
    {.offset = 0x2c,
     .name = "MCIDataCtrl",
     .field = register_field<&PL181State::datactrl>,
     .ro = BYTE_BITS,
     .post_write = pl181_data_control_written},
    {.offset = 0x30, .name = "MCIDataCnt", .field = register_field<&PL181State::datacnt>, .no_write = true},
    {.offset = 0x34,
     .name = "MCIStatus",
     .field = register_field<&PL181State::status>,
     .no_write = true,
     .post_read = pl181_status_read},
    {.offset = 0x38, .name = "MCIClear", .no_read = true, .post_write = pl181_clear_written},
    {.offset = 0x3c, .name = "MCIMask", .field = register_field<&PL181State::mask>, .count = 2},
    {.offset = 0x48, .name = "MCIFifoCnt", .no_write = true, .post_read = pl181_fifo_count},
};
static_assert(register_rows_valid(pl181_rows));

constexpr RegisterMap<PL181State> pl181_map{
    .rows = pl181_rows,
    .read_prefix = "pl181_read",
    .write_prefix = "pl181_write",
    .log_bad_offset = register_map_log_bad_offset_hex,
};

// The FIFO and the identification bytes answer at any offset within them.
constexpr hwaddr FIFO_START = 0x80;
// The 64 bytes are one FIFO port: a read at 0x80 and one at 0xbc both pop the oldest word.
constexpr hwaddr FIFO_END = 0xc0;

uint64_t pl181_read(PL181State* s, hwaddr offset, unsigned size) {
    if (PrimeCellIds::holds(offset)) {
        return pl181_ids.read(offset);
    }
    if (offset >= FIFO_START && offset < FIFO_END) {
        if (s->fifo_len == 0) {
            log_guest_error("pl181: Unexpected FIFO read\n");
            return 0;
        }
        const uint32_t value = pl181_fifo_pop(s);
        // Setting the hold before the run keeps the FIFO from refilling: after a pop from 16 words
        // the run sees 15 and clears the full bit, even if the card has more.
        s->linux_hack = 1;
        pl181_fifo_run(s);
        pl181_update(s);
        return value;
    }
    return register_map_read(pl181_map, s, offset, size);
}

void pl181_write(PL181State* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (offset >= FIFO_START && offset < FIFO_END) {
        if (s->datacnt == 0) {
            log_guest_error("pl181: Unexpected FIFO write\n");
        } else {
            pl181_fifo_push(s, value);
            pl181_fifo_run(s);
        }
    } else {
        register_map_write(pl181_map, s, offset, value, size);
    }
    // One update covers the whole write path, which is why the register write hooks need not call
    // it for themselves.
    pl181_update(s);
}

constexpr MemoryRegionOps pl181_ops{
    .read = hook<pl181_read>,
    .write = hook<pl181_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl181_set_readonly(Device* host, bool readonly) { zova_set_irq(PL181(host)->card_readonly, readonly); }

void pl181_set_inserted(Device* host, bool inserted) { zova_set_irq(PL181(host)->card_inserted, inserted); }

void pl181_reset(PL181State* s) {
    // A warm reset skips the row marked cold, which keeps the clock register. The hold has no
    // register row, so it is cleared by hand.
    register_map_reset(pl181_map, s, RegisterReset::Warm);
    s->linux_hack = 0;
    // Tell the board where the card stands.
    zova_set_irq(s->card_inserted, sdbus_get_inserted(&s->sdbus));
    zova_set_irq(s->card_readonly, sdbus_get_readonly(&s->sdbus));
}

void pl181_init(PL181State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl181_ops, s, "pl181", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The order fixes the numbering: output 0 obeys mask[0] and output 1 obeys mask[1].
    sysbus_init_irq(s, &s->irq[0]);
    sysbus_init_irq(s, &s->irq[1]);
    zdev_init_gpio_out_named(s, &s->card_readonly, "card-read-only", 1);
    zdev_init_gpio_out_named(s, &s->card_inserted, "card-inserted", 1);
    zbus_init(&s->sdbus, TYPE_PL181_BUS, s, "sd-bus");
}

/// The position and length index the FIFO: a stream must keep them within it.
int pl181_post_load(PL181State* s, int) {
    // A length of 16 is a full FIFO and allowed; a position of 16 would already be past the array.
    if (s->fifo_pos < 0 || s->fifo_pos >= PL181_FIFO_LEN || s->fifo_len < 0 || s->fifo_len > PL181_FIFO_LEN) {
        return -1;
    }
    return 0;
}

// The hold travels with the FIFO, so a guest stopped between a pop and its status read resumes
// with refilling still paused.
constexpr VMStateField pl181_fields[] = {
    VMSTATE(PL181State, clock),    VMSTATE(PL181State, power),     VMSTATE(PL181State, cmdarg),
    VMSTATE(PL181State, cmd),      VMSTATE(PL181State, datatimer), VMSTATE(PL181State, datalength),
    VMSTATE(PL181State, respcmd),  VMSTATE(PL181State, response),  VMSTATE(PL181State, datactrl),
    VMSTATE(PL181State, datacnt),  VMSTATE(PL181State, status),    VMSTATE(PL181State, mask),
    VMSTATE(PL181State, fifo_pos), VMSTATE(PL181State, fifo_len),  VMSTATE(PL181State, linux_hack),
    VMSTATE(PL181State, fifo),
};
constexpr VMStateDescription pl181_vmstate{
    .name = "pl181",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl181_post_load>,
    .fields = pl181_fields,
};

void pl181_class_init(DeviceClass* dc) {
    dc->vmsd = &pl181_vmstate;
    dc->reset = hook<pl181_reset>;
    dc->user_creatable = false;
}

void pl181_bus_class_init(SDBusClass* sbc) {
    sbc->set_inserted = pl181_set_inserted;
    sbc->set_readonly = pl181_set_readonly;
}

const TypeRegistration<PL181State> pl181_type{{
    .name = TYPE_PL181,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl181_init>,
    .class_init = hook<pl181_class_init>,
}};

// A bus type of its own is needed because the two card-change hooks are set on the bus class.
const TypeRegistration<SDBus> pl181_bus_type{{
    .name = TYPE_PL181_BUS,
    .parent = TYPE_SD_BUS,
    .class_init = hook<pl181_bus_class_init>,
}};

}  // namespace
}  // namespace zova
