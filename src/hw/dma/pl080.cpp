// The PL080 (eight channels) and PL081 (two channels) DMA controllers. Peripheral request lines are not modelled,
// so only memory-to-memory channels move data; they do it at once, inside the register write that starts them.

#include <algorithm>
#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

constexpr char TYPE_PL080[] = "pl080";
constexpr char TYPE_PL081[] = "pl081";
constexpr int PL080_MAX_CHANNELS = 8;

/// A chain that comes back to an earlier item would keep copying for ever: a list this long is cut off.
constexpr uint32_t PL080_MAX_DESCRIPTORS = 1u << 16;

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
};

constexpr ObjectCast<PL080State> PL080{TYPE_PL080};

constexpr uint32_t CCONF_E = 1u << 0;
constexpr uint32_t CCONF_M1 = 1u << 1;
constexpr uint32_t CCONF_M2 = 1u << 2;
constexpr uint32_t CCONF_ITC = 1u << 15;
constexpr uint32_t CCONF_IE = 1u << 14;
constexpr uint32_t CCONF_H = 1u << 18;
constexpr uint32_t CCTRL_SI = 1u << 26;
constexpr uint32_t CCTRL_DI = 1u << 27;
constexpr uint32_t CCTRL_I = 1u << 31;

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
    const uint32_t flow = (ch.conf >> 11) & 7;
    const uint32_t req = s->req_single | s->req_burst;
    const uint32_t src_id = (ch.conf >> 1) & 0x1f;
    const uint32_t dest_id = (ch.conf >> 6) & 0x1f;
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
    return (ch.ctrl & 0xfff) != 0;
}

/// Copies one element of channel `c`; false when the channel has no more to do.
bool transfer_element(PL080State* s, int c, uint32_t* descriptors) {
    PL080Channel& ch = s->chan[c];
    const uint32_t swidth = 1u << ((ch.ctrl >> 18) & 7);
    const uint32_t dwidth = 1u << ((ch.ctrl >> 21) & 7);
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
    const uint32_t size = (ch.ctrl & 0xfff) - 1;
    ch.ctrl = (ch.ctrl & 0xfffff000) | size;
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
    s->running = 1;
    while (s->running) {
        for (int c = 0; c < s->nchannels; c++) {
            uint32_t descriptors = 0;
            while (channel_ready(s, s->chan[c]) && transfer_element(s, c, &descriptors)) {
            }
        }
        s->running--;
        if (s->running) {
            s->running = 1;
        }
    }
}

uint64_t pl080_read(PL080State* s, hwaddr offset, unsigned) {
    constexpr std::array<uint8_t, 8> pl080_id = {0x80, 0x10, 0x04, 0x0a, 0x0d, 0xf0, 0x05, 0xb1};
    constexpr std::array<uint8_t, 8> pl081_id = {0x81, 0x10, 0x04, 0x0a, 0x0d, 0xf0, 0x05, 0xb1};
    if (offset >= 0xfe0 && offset < 0x1000) {
        return (s->nchannels == 8 ? pl080_id : pl081_id)[(offset - 0xfe0) >> 2];
    }
    if (offset >= 0x100 && offset < 0x200) {
        const int i = int((offset & 0xe0) >> 5);
        if (i < s->nchannels) {
            switch (offset >> 2 & 7) {
            case 0: return s->chan[i].src;
            case 1: return s->chan[i].dest;
            case 2: return s->chan[i].lli;
            case 3: return s->chan[i].ctrl;
            case 4: return s->chan[i].conf;
            default: break;
            }
        }
        log_guest_error("pl080_read: Bad offset %x\n", unsigned(offset));
        return 0;
    }
    switch (offset >> 2) {
    case 0: return (s->tc_int & s->tc_mask) | (s->err_int & s->err_mask);
    case 1: return s->tc_int & s->tc_mask;
    case 3: return s->err_int & s->err_mask;
    case 5: return s->tc_int;
    case 6: return s->err_int;
    case 7: {
        uint32_t mask = 0;
        for (int i = 0; i < s->nchannels; i++) {
            if (s->chan[i].conf & CCONF_E) {
                mask |= 1u << i;
            }
        }
        return mask;
    }
    case 8:
    case 9:
    case 10:
    case 11: return 0;  // The software requests.
    case 12: return s->conf;
    case 13: return s->sync;
    default: log_guest_error("pl080_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void pl080_write(PL080State* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset >= 0x100 && offset < 0x200) {
        const int i = int((offset & 0xe0) >> 5);
        if (i < s->nchannels) {
            switch (offset >> 2 & 7) {
            case 0: s->chan[i].src = value; break;
            case 1: s->chan[i].dest = value; break;
            case 2: s->chan[i].lli = value; break;
            case 3: s->chan[i].ctrl = value; break;
            case 4:
                s->chan[i].conf = value;
                pl080_run(s);
                break;
            default: break;  // Reserved words of the channel.
            }
        } else {
            log_guest_error("pl080_write: Bad offset %x\n", unsigned(offset));
        }
        pl080_update(s);
        return;
    }
    switch (offset >> 2) {
    case 2: s->tc_int &= uint8_t(~value); break;
    case 4: s->err_int &= uint8_t(~value); break;
    case 8:
    case 9:
    case 10:
    case 11: log_unimp("pl080_write: Soft DMA not implemented\n"); break;
    case 12:
        s->conf = value;
        if (s->conf & (CCONF_M1 | CCONF_M2)) {
            log_unimp("pl080_write: Big-endian DMA not implemented\n");
        }
        pl080_run(s);
        break;
    case 13: s->sync = value; break;
    default: log_guest_error("pl080_write: Bad offset %x\n", unsigned(offset)); break;
    }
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
}

void pl080_unrealize(PL080State* s) { address_space_teardown(&s->downstream_as); }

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
