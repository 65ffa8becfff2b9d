// The PL080 (eight channels) and PL081 (two channels) DMA controllers. Peripheral request lines are not modelled,
// so only memory-to-memory channels move data; they start inside the register write that enables them and go on from
// a bottom half once a pass has moved a slice of their lists.

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <utility>

#include "base/async/bottom_half.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"

namespace zova {
namespace {

constexpr char TYPE_PL080[] = "pl080";
constexpr char TYPE_PL081[] = "pl081";
constexpr int PL080_MAX_CHANNELS = 8;

/// A chain that comes back to an earlier item would keep copying for ever: a list this long is cut off.
constexpr uint32_t PL080_MAX_DESCRIPTORS = 1u << 16;
/// The elements one pass of the channels copies before it lets the machine run again: a list of 65536 items of 4095
/// elements each would otherwise be copied within the one register write that enables its channel. A pass also ends
/// once its copies have changed the memory map often enough. The channels stay enabled meanwhile.
constexpr uint32_t PL080_ELEMENTS_PER_PASS = 256 * 1024;

struct PL080Channel {
    uint32_t src = 0;
    uint32_t dest = 0;
    uint32_t lli = 0;
    uint32_t ctrl = 0;
    uint32_t conf = 0;
};

struct PL080State : SysBusDevice {
    MemoryRegion iomem;
    uint8_t tc_int = 0;
    uint8_t tc_mask = 0;
    uint8_t err_int = 0;
    uint8_t err_mask = 0;
    uint32_t conf = 0;
    uint32_t sync = 0;
    uint32_t req_single = 0;
    uint32_t req_burst = 0;
    PL080Channel chan[PL080_MAX_CHANNELS];
    int nchannels = 0;
    int32_t running = 0;
    MemoryRegion* downstream = nullptr;
    AddressSpace downstream_as;
    IRQ* irq = nullptr;
    IRQ* interr = nullptr;
    IRQ* inttc = nullptr;
    std::array<uint32_t, PL080_MAX_CHANNELS> run_descriptors{};  ///< The items each channel's run has loaded.
    BottomHalfPtr resume_bh;                                     ///< Goes on with channels whose pass ran out.
};

[[maybe_unused]] constexpr ObjectCast<PL080State> PL080{TYPE_PL080};

constexpr uint32_t CCONF_E = 1u << 0;
constexpr uint32_t CCONF_M1 = 1u << 1;
constexpr uint32_t CCONF_M2 = 1u << 2;
constexpr uint32_t CCONF_ITC = 1u << 15;
constexpr uint32_t CCONF_IE = 1u << 14;
constexpr uint32_t CCONF_H = 1u << 18;
constexpr uint32_t CCTRL_SI = 1u << 26;
constexpr uint32_t CCTRL_DI = 1u << 27;
constexpr uint32_t CCTRL_I = 1u << 31;
constexpr BitField CCTRL_TRANSFER_SIZE{0, 12};
constexpr BitField CCTRL_SWIDTH{18, 3};
constexpr BitField CCTRL_DWIDTH{21, 3};
constexpr BitField CCONF_SRC_PERIPHERAL{1, 5};
constexpr BitField CCONF_DEST_PERIPHERAL{6, 5};
constexpr BitField CCONF_FLOW{11, 3};

void pl080_update(PL080State* s) {
    const bool tclevel = (s->tc_int & s->tc_mask) != 0;
    const bool errlevel = (s->err_int & s->err_mask) != 0;
    zova_set_irq(s->interr, errlevel);
    zova_set_irq(s->inttc, tclevel);
    zova_set_irq(s->irq, errlevel || tclevel);
}

uint32_t load_word(PL080State* s, uint32_t addr) { return address_space_load_u32_le(&s->downstream_as, addr); }

bool channel_ready(PL080State* s, const PL080Channel& ch) {
    if ((ch.conf & (CCONF_H | CCONF_E)) != CCONF_E) {
        return false;
    }
    const uint32_t flow = CCONF_FLOW.get(ch.conf);
    const uint32_t req = s->req_single | s->req_burst;
    const uint32_t src_id = CCONF_SRC_PERIPHERAL.get(ch.conf);
    const uint32_t dest_id = CCONF_DEST_PERIPHERAL.get(ch.conf);
    switch (flow) {
    case 0: break;
    case 1:
        if ((req & (1u << dest_id)) == 0) {
            return false;
        }
        break;
    case 2:
        if ((req & (1u << src_id)) == 0) {
            return false;
        }
        break;
    case 3:
        if ((req & (1u << src_id)) == 0 || (req & (1u << dest_id)) == 0) {
            return false;
        }
        break;
    default:
        // The peripheral as flow controller is not modelled: such a channel never runs.
        log_unimp("pl080: peripheral flow control not implemented\n");
        return false;
    }
    return CCTRL_TRANSFER_SIZE.get(ch.ctrl) != 0;
}

/// Copies one element of channel `c`; false when the channel has no more to do.
bool transfer_element(PL080State* s, int c, uint32_t* descriptors) {
    PL080Channel& ch = s->chan[c];
    const uint32_t swidth = 1u << CCTRL_SWIDTH.get(ch.ctrl);
    const uint32_t dwidth = 1u << CCTRL_DWIDTH.get(ch.ctrl);
    if (swidth > 4 || dwidth > 4) {
        // The element buffer holds a word: wider elements are refused, and the channel stops.
        log_guest_error("pl080: element width %u not supported\n", unsigned(std::max(swidth, dwidth)));
        ch.conf &= ~CCONF_E;
        return false;
    }
    std::array<uint8_t, 4> buff{};
    uint32_t n = 0;
    do {
        address_space_read_bytes(&s->downstream_as, ch.src, MEMTXATTRS_UNSPECIFIED, std::span(buff).subspan(n, swidth));
        if (ch.ctrl & CCTRL_SI) {
            ch.src += swidth;
        }
        n += swidth;
    } while (n < dwidth);
    const uint32_t xsize = std::max(swidth, dwidth);
    for (n = 0; n < xsize;) {
        address_space_write(&s->downstream_as, ch.dest, MEMTXATTRS_UNSPECIFIED, std::span(buff).subspan(n, dwidth));
        if (ch.ctrl & CCTRL_DI) {
            ch.dest += dwidth;
        }
        n += dwidth;
    }
    const uint32_t size = CCTRL_TRANSFER_SIZE.get(ch.ctrl) - 1;
    CCTRL_TRANSFER_SIZE.set(ch.ctrl, size);
    if (size == 0) {
        if (ch.lli && ++*descriptors < PL080_MAX_DESCRIPTORS) {
            ch.src = load_word(s, ch.lli);
            ch.dest = load_word(s, ch.lli + 4);
            ch.ctrl = load_word(s, ch.lli + 12);
            ch.lli = load_word(s, ch.lli + 8);
        } else {
            if (ch.lli) {
                log_guest_error("pl080: linked list of channel %d too long, stopped\n", c);
            }
            ch.conf &= ~CCONF_E;
        }
        if (ch.ctrl & CCTRL_I) {
            s->tc_int |= uint8_t(1u << c);
        }
    }
    return true;
}

/// Copies the elements of the ready channels until none is ready or the pass has done enough; then a bottom half
/// goes on.
void pl080_run_pass(PL080State* s) {
    uint32_t elements = PL080_ELEMENTS_PER_PASS;
    const MemoryMapBudget budget;
    s->running = 1;
    while (s->running) {
        for (int c = 0; c < s->nchannels; c++) {
            while (channel_ready(s, s->chan[c])) {
                if (elements == 0 || budget.spent()) {
                    s->running = 0;
                    bh_schedule(s->resume_bh);
                    return;
                }
                elements--;
                if (!transfer_element(s, c, &s->run_descriptors[c])) {
                    break;
                }
            }
        }
        s->running--;
        if (s->running) {
            s->running = 1;
        }
    }
}

void pl080_run(PL080State* s) {
    s->tc_mask = 0;
    for (int c = 0; c < s->nchannels; c++) {
        if (s->chan[c].conf & CCONF_ITC) {
            s->tc_mask |= uint8_t(1u << c);
        }
        if (s->chan[c].conf & CCONF_IE) {
            s->err_mask |= uint8_t(1u << c);
        }
    }
    if ((s->conf & CCONF_E) == 0) {
        return;
    }
    // A transfer may write a register of this controller: it runs again from here once the current one is done.
    if (s->running) {
        s->running++;
        return;
    }
    s->run_descriptors = {};
    pl080_run_pass(s);
}

/// Goes on with a run whose pass ran out, unless the guest has disabled the controller since.
void pl080_resume(PL080State* s) {
    if ((s->conf & CCONF_E) && !s->running) {
        pl080_run_pass(s);
    }
}

// ---- Registers ----

uint32_t pl080_int_status(PL080State* s, hwaddr, uint32_t) {
    return (s->tc_int & s->tc_mask) | (s->err_int & s->err_mask);
}

uint32_t pl080_int_tc_status(PL080State* s, hwaddr, uint32_t) { return s->tc_int & s->tc_mask; }

uint32_t pl080_int_error_status(PL080State* s, hwaddr, uint32_t) { return s->err_int & s->err_mask; }

void pl080_int_tc_clear(PL080State* s, hwaddr, uint32_t, uint32_t value) { s->tc_int &= uint8_t(~value); }

void pl080_int_error_clear(PL080State* s, hwaddr, uint32_t, uint32_t value) { s->err_int &= uint8_t(~value); }

uint32_t pl080_enabled_channels(PL080State* s, hwaddr, uint32_t) {
    uint32_t mask = 0;
    for (int i = 0; i < s->nchannels; i++) {
        if (s->chan[i].conf & CCONF_E) {
            mask |= 1u << i;
        }
    }
    return mask;
}

void pl080_soft_request(PL080State*, hwaddr, uint32_t, uint32_t) {
    log_unimp("pl080_write: Soft DMA not implemented\n");
}

void pl080_configuration_written(PL080State* s, hwaddr, uint32_t, uint32_t) {
    if (s->conf & (CCONF_M1 | CCONF_M2)) {
        log_unimp("pl080_write: Big-endian DMA not implemented\n");
    }
    pl080_run(s);
}

// A channel's five words, then three reserved ones that read as bad offsets and ignore writes.
constexpr hwaddr CHANNELS = 0x100;
constexpr hwaddr CHANNEL_STRIDE = 0x20;
constexpr unsigned CHANNEL_CONF = 4;
constexpr uint32_t PL080Channel::*pl080_channel_words[] = {&PL080Channel::src, &PL080Channel::dest, &PL080Channel::lli,
                                                           &PL080Channel::ctrl, &PL080Channel::conf};

template <size_t C>
constexpr RegisterField<PL080State> pl080_channel_field{
    .get = [](PL080State* s, unsigned word) { return s->chan[C].*pl080_channel_words[word]; },
    .set = [](PL080State* s, unsigned word, uint32_t value) { s->chan[C].*pl080_channel_words[word] = value; },
};

void pl080_channel_written(PL080State* s, hwaddr offset, uint32_t, uint32_t) {
    if ((offset >> 2 & 7) == CHANNEL_CONF) {
        pl080_run(s);
    }
}

constexpr RegisterRow<PL080State> pl080_global_rows[] = {
    {.offset = 0x000, .name = "IntStatus", .no_write = true, .post_read = pl080_int_status},
    {.offset = 0x004, .name = "IntTCStatus", .no_write = true, .post_read = pl080_int_tc_status},
    {.offset = 0x008, .name = "IntTCClear", .no_read = true, .post_write = pl080_int_tc_clear},
    {.offset = 0x00c, .name = "IntErrorStatus", .no_write = true, .post_read = pl080_int_error_status},
    {.offset = 0x010, .name = "IntErrClr", .no_read = true, .post_write = pl080_int_error_clear},
    {.offset = 0x014, .name = "RawIntTCStatus", .field = register_field<&PL080State::tc_int>, .no_write = true},
    {.offset = 0x018, .name = "RawIntErrorStatus", .field = register_field<&PL080State::err_int>, .no_write = true},
    {.offset = 0x01c, .name = "EnbldChns", .no_write = true, .post_read = pl080_enabled_channels},
    // SoftBReq, SoftSReq, SoftLBReq and SoftLSReq.
    {.offset = 0x020, .name = "SoftReq", .count = 4, .post_write = pl080_soft_request},
    {.offset = 0x030,
     .name = "Configuration",
     .field = register_field<&PL080State::conf>,
     .post_write = pl080_configuration_written},
    {.offset = 0x034, .name = "Sync", .field = register_field<&PL080State::sync>},
};
constexpr size_t PL080_GLOBAL_ROWS = std::size(pl080_global_rows);

template <size_t... C>
constexpr auto pl080_make_rows(std::index_sequence<C...>) {
    constexpr RegisterField<PL080State> fields[] = {pl080_channel_field<C>...};
    std::array<RegisterRow<PL080State>, PL080_GLOBAL_ROWS + 2 * sizeof...(C)> rows{};
    size_t n = 0;
    for (const RegisterRow<PL080State>& row : pl080_global_rows) {
        rows[n++] = row;
    }
    for (size_t c = 0; c < sizeof...(C); c++) {
        const hwaddr base = CHANNELS + c * CHANNEL_STRIDE;
        rows[n++] = {
            .offset = base, .name = "Channel", .field = fields[c], .count = 5, .post_write = pl080_channel_written};
        rows[n++] = {.offset = base + 0x14, .name = "Reserved", .count = 3, .no_read = true};
    }
    return rows;
}

constexpr auto pl080_rows = pl080_make_rows(std::make_index_sequence<PL080_MAX_CHANNELS>());
static_assert(register_rows_valid(std::span<const RegisterRow<PL080State>>(pl080_rows)));

template <int Channels>
constexpr RegisterMap<PL080State> pl080_map{
    .rows = std::span(pl080_rows).first(PL080_GLOBAL_ROWS + 2 * Channels),
    .read_prefix = "pl080_read",
    .write_prefix = "pl080_write",
    .word_access = true,
    .log_bad_offset = register_map_log_bad_offset_hex,
};

const RegisterMap<PL080State>& pl080_map_of(const PL080State* s) {
    return s->nchannels == PL080_MAX_CHANNELS ? pl080_map<PL080_MAX_CHANNELS> : pl080_map<2>;
}

// The identification bytes read at any offset within their word.
uint64_t pl080_read(PL080State* s, hwaddr offset, unsigned size) {
    constexpr std::array<uint8_t, 8> pl080_id = {0x80, 0x10, 0x04, 0x0a, 0x0d, 0xf0, 0x05, 0xb1};
    constexpr std::array<uint8_t, 8> pl081_id = {0x81, 0x10, 0x04, 0x0a, 0x0d, 0xf0, 0x05, 0xb1};
    if (offset >= 0xfe0 && offset < 0x1000) {
        return (s->nchannels == 8 ? pl080_id : pl081_id)[(offset - 0xfe0) >> 2];
    }
    return register_map_read(pl080_map_of(s), s, offset, size);
}

void pl080_write(PL080State* s, hwaddr offset, uint64_t value, unsigned size) {
    register_map_write(pl080_map_of(s), s, offset, uint32_t(value), size);
    pl080_update(s);
}

constexpr MemoryRegionOps pl080_ops{
    .read = hook<pl080_read>,
    .write = hook<pl080_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl080_reset(PL080State* s) {
    s->tc_int = 0;
    s->tc_mask = 0;
    s->err_int = 0;
    s->err_mask = 0;
    s->conf = 0;
    s->sync = 0;
    s->req_single = 0;
    s->req_burst = 0;
    s->running = 0;
    for (int i = 0; i < s->nchannels; i++) {
        s->chan[i] = {};
    }
    if (s->resume_bh) {
        bh_cancel(s->resume_bh);
    }
}

void pl080_init(PL080State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl080_ops, s, "pl080", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->interr);
    sysbus_init_irq(s, &s->inttc);
    s->nchannels = 8;
}

void pl081_init(PL080State* s) { s->nchannels = 2; }

void pl080_realize(PL080State* s, Error** errp) {
    if (!s->downstream) {
        error_set_msg(errp, "PL080 'downstream' link not set");
        return;
    }
    address_space_setup(&s->downstream_as, s->downstream, "pl080-downstream");
    s->resume_bh = main_loop_bh_create({pl080_resume, s}, "pl080_resume", &s->mem_reentrancy_guard);
}

void pl080_unrealize(PL080State* s) {
    s->resume_bh.reset();
    address_space_teardown(&s->downstream_as);
}

/// A run saved between two passes goes on: a ready channel of an enabled controller is one whose pass ran out.
int pl080_post_load(PL080State* s, int) {
    if (s->conf & CCONF_E) {
        for (int c = 0; c < s->nchannels; c++) {
            if (channel_ready(s, s->chan[c])) {
                bh_schedule(s->resume_bh);
                break;
            }
        }
    }
    return 0;
}

constexpr VMStateField pl080_channel_fields[] = {
    VMSTATE(PL080Channel, src),  VMSTATE(PL080Channel, dest), VMSTATE(PL080Channel, lli),
    VMSTATE(PL080Channel, ctrl), VMSTATE(PL080Channel, conf),
};
constexpr VMStateDescription pl080_channel_vmstate{
    .name = "pl080_channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pl080_channel_fields,
};

// The terminal-count status travels three more times, where the stream has always had it.
constexpr VMStateField pl080_fields[] = {
    VMSTATE(PL080State, tc_int),     VMSTATE(PL080State, tc_mask),
    VMSTATE(PL080State, err_int),    VMSTATE(PL080State, err_mask),
    VMSTATE(PL080State, conf),       VMSTATE(PL080State, sync),
    VMSTATE(PL080State, req_single), VMSTATE(PL080State, req_burst),
    VMSTATE(PL080State, tc_int),     VMSTATE(PL080State, tc_int),
    VMSTATE(PL080State, tc_int),     VMSTATE_STRUCT(PL080State, chan, pl080_channel_vmstate),
    VMSTATE(PL080State, running),
};
constexpr VMStateDescription pl080_vmstate{
    .name = "pl080",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl080_post_load>,
    .fields = pl080_fields,
};

constexpr Property pl080_properties[] = {
    PROPERTY_LINK(PL080State, downstream, "downstream", TYPE_MEMORY_REGION),
};

void pl080_class_init(DeviceClass* dc) {
    dc->realize = hook<pl080_realize>;
    dc->unrealize = hook<pl080_unrealize>;
    dc->reset = hook<pl080_reset>;
    dc->vmsd = &pl080_vmstate;
    device_class_set_props(dc, pl080_properties);
}

const TypeRegistration<PL080State> pl080_type{{
    .name = TYPE_PL080,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl080_init>,
    .class_init = hook<pl080_class_init>,
}};

const TypeRegistration<PL080State> pl081_type{{
    .name = TYPE_PL081,
    .parent = TYPE_PL080,
    .instance_init = hook<pl081_init>,
}};

}  // namespace
}  // namespace zova
