// Intel HD Audio controller: global control, the command and response rings in guest memory, the immediate
// command interface, eight stream descriptors with their buffer descriptor lists, the DMA position buffer and
// the interrupt. The codecs on its HDA bus do the audio.

#include "hw/audio/intel_hda.h"
#include "base/util/error_report.h"
#include "base/util/reentrancy_guard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/util/module_init.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/audio/soundhw.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"
#include "schema/common_fwd.h"

namespace zova {

// ---- The bus ----

namespace {

// Brings a codec onto its bus: settles its address, then runs the class's own init. The address
// and bus->next_cad are settled before init runs, so a codec's init can already read its final
// cad. The init hook is called without a null test, so a codec class must supply one.
void hda_codec_dev_realize(Device* zdev, Error** errp) {
    auto* bus = static_cast<HDABus*>(zdev_get_parent_bus(zdev));
    auto* dev = static_cast<HDACodecDevice*>(zdev);
    HDACodecDeviceClass* cdc = HDA_CODEC_DEVICE_GET_CLASS(dev);
    // The default, all ones, asks for the next address. An explicit cad is kept and moves the
    // counter as well: after a codec set to 3, the next automatic one gets 4.
    if (dev->cad == uint32_t(-1)) {
        dev->cad = bus->next_cad;
    }
    // Addresses 0 to 14 are accepted. This agrees with the 15-bit masks of WAKEEN and STATESTS,
    // which hold one bit per address. An explicit cad is checked by the same test.
    if (dev->cad >= 15) {
        error_set_msg(errp, "HDA audio codec address is full");
        return;
    }
    bus->next_cad = dev->cad + 1;
    if (cdc->init(dev) != 0) {
        error_set_msg(errp, "HDA audio init failed");
    }
}

void hda_codec_dev_unrealize(Device* zdev) {
    auto* dev = static_cast<HDACodecDevice*>(zdev);
    HDACodecDeviceClass* cdc = HDA_CODEC_DEVICE_GET_CLASS(dev);
    // Unlike init, exit is optional for a codec class.
    if (cdc->exit) {
        cdc->exit(dev);
    }
}

// uint32_t(-1) is the mark that realize takes as "no address chosen".
constexpr Property hda_codec_properties[] = {PROPERTY(HDACodecDevice, cad, "cad", uint32_t(-1))};

void hda_codec_device_class_init(DeviceClass* k) {
    k->realize = hda_codec_dev_realize;
    k->unrealize = hda_codec_dev_unrealize;
    k->bus_type = TYPE_HDA_BUS;
    k->categories |= DEVICE_CATEGORY_SOUND;
    device_class_set_props(k, hda_codec_properties);
}

// The bus between a controller and its codecs; it has no behaviour until hda_codec_bus_init stores
// the two callbacks in it.
const TypeRegistration<HDABus> hda_codec_bus_type{{.name = TYPE_HDA_BUS, .parent = TYPE_BUS}};

// Abstract: real codecs derive from it and fill in the class hooks used here, namely init,
// command, and optionally exit and stream.
const TypeRegistration<HDACodecDevice, HDACodecDeviceClass> hda_codec_device_type{{
    .name = TYPE_HDA_CODEC_DEVICE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<hda_codec_device_class_init>,
}};

}  // namespace

// Sets up a bus inside its controller and stores the controller's two entry points. Codecs reach
// them through hda_codec_response and hda_codec_transfer, so this must run before a codec is
// plugged in.
void hda_codec_bus_init(Device* dev, HDABus* bus, hda_codec_response_func response, hda_codec_transfer_func xfer) {
    zbus_init(bus, TYPE_HDA_BUS, dev, "");
    bus->response = response;
    bus->transfer = xfer;
}

// Walks the children and returns the first with this address, or null if there is none; callers
// must test for that.
HDACodecDevice* hda_codec_find(HDABus* bus, uint32_t cad) {
    for (Device* kid : bus->children) {
        auto* cdev = static_cast<HDACodecDevice*>(kid);
        if (cdev->cad == cad) {
            return cdev;
        }
    }
    return nullptr;
}

// Called by a codec to answer a verb, or to report something on its own with solicited false. The
// controller behind the bus decides where the value lands.
void hda_codec_response(HDACodecDevice* dev, bool solicited, uint32_t response) {
    auto* bus = static_cast<HDABus*>(zdev_get_parent_bus(dev));
    bus->response(dev, solicited, response);
}

// Called by a codec to move len bytes of audio for stream number stnr. output is seen from the
// guest: true reads guest memory into buf, false writes buf to guest memory. False comes back when
// no stream can serve the request.
bool hda_codec_transfer(HDACodecDevice* dev, uint32_t stnr, bool output, uint8_t* buf, uint32_t len) {
    auto* bus = static_cast<HDABus*>(zdev_get_parent_bus(dev));
    return bus->transfer(dev, stnr, output, buf, len);
}

// ---- The controller ----

namespace {

inline constexpr char TYPE_INTEL_HDA_GENERIC[] = "intel-hda-generic";

// One decoded entry of the guest's buffer descriptor list: a piece of the ring buffer in guest
// memory. Bit 0 of flags asks for an interrupt once the piece is done.
struct IntelHDABdlEntry {
    uint64_t addr = 0;
    uint32_t len = 0;
    uint32_t flags = 0;
};

// One stream descriptor. The fields down to bdlp_ubase are guest registers; the rest is working
// state that intel_hda_load_bdl builds when the stream starts.
struct IntelHDAStream {
    // Bit 0 is reset, bit 1 is run, bits 20 to 23 are the stream number that codecs use, and bit
    // 26 says a buffer completed. Three register rows are windows on this one field.
    uint32_t ctl = 0;
    // Byte position in the whole ring buffer, counted across entries; it returns to 0 after the
    // last entry.
    uint32_t lpib = 0;
    uint32_t cbl = 0;
    uint32_t lvi = 0;
    uint32_t fmt = 0;
    uint32_t bdlp_lbase = 0;
    uint32_t bdlp_ubase = 0;
    // A private copy of the list, null until the first start. Later guest writes to the list in
    // memory have no effect until the stream is started again.
    std::unique_ptr<IntelHDABdlEntry[]> bdl;
    uint32_t bdl_entries = 0;
    // The value of cbl at the start, so that a guest write to CBL cannot move the end of a running
    // buffer.
    uint32_t buf_size = 0;
    uint32_t cur_entry = 0;
    // Byte offset inside the current entry, whereas lpib counts from the start of the ring.
    uint32_t cur_pos = 0;
};

// The controller. Every register is held as uint32_t whatever its width on the bus, so that one
// type of member pointer in IntelHDAReg can reach them all.
struct IntelHDAState : PCIDevice {
    std::string name;
    HDABus codecs;
    MemoryRegion container;
    MemoryRegion mmio;
    MemoryRegion alias;

    uint32_t g_ctl = 0;
    uint32_t wake_en = 0;
    // One bit per codec address, set at reset for each codec present; this is how the guest finds
    // them.
    uint32_t state_sts = 0;
    uint32_t int_ctl = 0;
    uint32_t int_sts = 0;
    uint32_t wall_clk = 0;
    uint32_t corb_lbase = 0;
    uint32_t corb_ubase = 0;
    // Index of the last command fetched, not of the next one. Bit 15 is writable too, so users
    // mask it with 0xff.
    uint32_t corb_rp = 0;
    uint32_t corb_wp = 0;
    uint32_t corb_ctl = 0;
    uint32_t corb_sts = 0;
    uint32_t corb_size = 0;
    uint32_t rirb_lbase = 0;
    uint32_t rirb_ubase = 0;
    uint32_t rirb_wp = 0;
    uint32_t rirb_cnt = 0;
    uint32_t rirb_ctl = 0;
    uint32_t rirb_sts = 0;
    uint32_t rirb_size = 0;
    // Bit 0 switches the position buffer on; the remaining bits are the low half of its address.
    uint32_t dp_lbase = 0;
    uint32_t dp_ubase = 0;
    uint32_t icw = 0;
    uint32_t irr = 0;
    uint32_t ics = 0;

    IntelHDAStream st[8];

    // Responses written since the guest last acknowledged them. The command ring halts when it
    // equals rirb_cnt.
    uint32_t rirb_count = 0;
    // Virtual time at the last reset, from which WALLCLK counts.
    int64_t wall_base_ns = 0;

    // Register logging.
    const struct IntelHDAReg* last_reg = nullptr;
    uint32_t last_val = 0;
    bool last_write = false;
    uint32_t last_sec = 0;
    uint32_t repeat_count = 0;

    uint32_t debug = 0;
    OnOffAuto msi = ON_OFF_AUTO_AUTO;
    bool old_msi_addr = false;
};

[[gnu::format(printf, 3, 4)]] void dprint(IntelHDAState* d, uint32_t level, const char* fmt, ...) {
    if (d->debug < level) {
        return;
    }
    error_print_fmt("%s: ", d->name.c_str());
    va_list ap;
    va_start(ap, fmt);
    error_vprint_fmt(fmt, ap);
    va_end(ap);
}

void intel_hda_reset(Device* dev);

// Joins the two halves of a guest address; the cast comes first because shifting a 32-bit value by
// 32 is undefined.
uint64_t intel_hda_addr(uint32_t lbase, uint32_t ubase) { return (uint64_t(ubase) << 32) | lbase; }

// Rebuilds the interrupt status from its sources instead of tracking it. Bits 0 to 7 are the
// streams, bit 30 is the controller (responses, overrun, codec state changes), and bit 31 sums up
// the enabled ones. With stream 4 complete and int_ctl 0x80000010, sts becomes 0x10 and then
// 0x80000010.
void intel_hda_update_int_sts(IntelHDAState* d) {
    uint32_t sts = 0;
    if (d->rirb_sts & (1 << 0)) {
        sts |= 1u << 30;
    }
    if (d->rirb_sts & (1 << 2)) {
        sts |= 1u << 30;
    }
    if (d->state_sts & d->wake_en) {
        sts |= 1u << 30;
    }
    for (uint32_t i = 0; i < 8; i++) {
        if (d->st[i].ctl & (1 << 26)) {
            sts |= 1u << i;
        }
    }
    // Sources show in the status even while disabled; only the summary bit depends on int_ctl. sts
    // has no bit 31 yet, so the global enable in int_ctl cannot match here.
    if (sts & d->int_ctl) {
        sts |= 1u << 31;
    }
    d->int_sts = sts;
}

// Must be called after any change to a source or an enable bit, since nothing else recomputes the
// line. The level is 1 only with both the summary bit and the global enable, bit 31 of each word.
void intel_hda_update_irq(IntelHDAState* d) {
    const bool msi = msi_enabled(d);
    intel_hda_update_int_sts(d);
    const int level = (d->int_sts & (1u << 31)) && (d->int_ctl & (1u << 31)) ? 1 : 0;
    dprint(d, 2, "%s: level %d [%s]\n", __func__, level, msi ? "msi" : "intx");
    // A message is an event, so it is sent on each call that finds the level at 1, and a fall
    // sends nothing. The pin is a level and is told of both states.
    if (msi) {
        if (level) {
            msi_notify(d, 0);
        }
    } else {
        pci_set_irq(d, level);
    }
}

/// A word of guest memory; 0, or what the bus gave, where the read fails.
uint32_t dma_read32(IntelHDAState* d, uint64_t addr) {
    // Orders this access against earlier ones, so that ring or list contents are not read ahead of
    // the index that announced them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    le32 raw{0};
    pci_dma_read(d, addr, &raw, 4);
    return raw;
}

// Stores one little-endian word and reports whether the bus took it; the response ring turns a
// failure into an overrun status.
bool dma_write32(IntelHDAState* d, uint64_t addr, uint32_t value) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const le32 raw{value};
    return pci_dma_write(d, addr, &raw, 4) == MEMTX_OK;
}

// Splits a verb and hands it to the addressed codec. For example, 0x01470740 gives codec 0, node
// 0x14 and data 0x70740. The answer does not come back from here: the codec delivers it through
// intel_hda_response.
void intel_hda_send_command(IntelHDAState* d, uint32_t verb) {
    const uint32_t cad = (verb >> 28) & 0x0f;
    if (verb & (1 << 27)) {
        // Indirect node addressing is not supported.
        dprint(d, 1, "%s: indirect node addressing (guest bug?)\n", __func__);
        return;
    }
    const uint32_t nid = (verb >> 20) & 0x7f;
    const uint32_t data = verb & 0xfffff;
    HDACodecDevice* codec = hda_codec_find(&d->codecs, cad);
    if (!codec) {
        dprint(d, 1, "%s: addressed non-existing codec\n", __func__);
        return;
    }
    HDA_CODEC_DEVICE_GET_CLASS(codec)->command(codec, nid, data);
}

// The command engine. A busy immediate command takes precedence and is sent alone; otherwise the
// ring is drained until it is stopped, empty, or owed an acknowledgement. It runs on writes to
// CORBWP, CORBCTL and ICS, and when the guest clears the response interrupt.
void intel_hda_corb_run(IntelHDAState* d) {
    if (d->ics & (1 << 0)) {
        dprint(d, 2, "%s: [icw] verb 0x%08x\n", __func__, d->icw);
        intel_hda_send_command(d, d->icw);
        return;
    }
    while (true) {
        // The stop conditions are tested on every pass, because a codec may answer during the
        // command and raise rirb_count.
        if (!(d->corb_ctl & (1 << 1))) {
            dprint(d, 2, "%s: !run\n", __func__);
            return;
        }
        if ((d->corb_rp & 0xff) == d->corb_wp) {
            dprint(d, 2, "%s: corb ring empty\n", __func__);
            return;
        }
        // Stops so that responses the guest has not yet taken are not overrun.
        // intel_hda_set_rirb_sts zeroes the count and calls this again.
        if (d->rirb_count == d->rirb_cnt) {
            dprint(d, 2, "%s: rirb count reached\n", __func__);
            return;
        }
        // The pointer names the last entry taken, so it is advanced before the fetch. The ring has
        // 256 entries of 4 bytes: after 0xff comes 0.
        const uint32_t rp = (d->corb_rp + 1) & 0xff;
        const uint64_t addr = intel_hda_addr(d->corb_lbase, d->corb_ubase);
        const uint32_t verb = dma_read32(d, addr + 4 * rp);
        // Stored before the command goes out, since intel_hda_response compares it with corb_wp to
        // tell whether this was the last command.
        d->corb_rp = rp;
        dprint(d, 2, "%s: [rp 0x%x] verb 0x%08x\n", __func__, rp, verb);
        intel_hda_send_command(d, verb);
    }
}

// Receives every codec answer. With an immediate command pending it fills IRR; otherwise it
// appends an 8-byte entry to the response ring and decides whether the guest is due an interrupt.
void intel_hda_response(HDACodecDevice* dev, bool solicited, uint32_t response) {
    auto* bus = static_cast<HDABus*>(zdev_get_parent_bus(dev));
    auto* d = static_cast<IntelHDAState*>(bus->parent);
    // An unsolicited response may come from a codec's own timer; the response ring is DMA like any other.
    const ReentrancyScope dma(&d->mem_reentrancy_guard);
    if (d->ics & (1 << 0)) {
        // An immediate command.
        d->irr = response;
        // Clears busy and the old codec address, then sets the valid bit and the address of the
        // codec that answered, which the guest polls for in ICS.
        d->ics &= ~((1 << 0) | 0xf0);
        d->ics |= 1 << 1;
        d->ics |= dev->cad << 4;
        dprint(d, 2, "%s: [irr] response 0x%x, cad 0x%x\n", __func__, d->irr, dev->cad);
        return;
    }
    if (!(d->rirb_ctl & (1 << 1))) {
        dprint(d, 1, "%s: rirb dma disabled, drop codec response\n", __func__);
        return;
    }
    // The second word of an entry says who answered, with bit 4 marking an unsolicited response:
    // codec 2 speaking on its own gives 0x12.
    const uint32_t ex = (solicited ? 0 : (1 << 4)) | dev->cad;
    const uint32_t wp = (d->rirb_wp + 1) & 0xff;
    const uint64_t addr = intel_hda_addr(d->rirb_lbase, d->rirb_ubase);
    const bool ok1 = dma_write32(d, addr + 8 * wp, response);
    const bool ok2 = dma_write32(d, addr + 8 * wp + 4, ex);
    // A failed write is reported as an overrun, and only when the guest enabled that interrupt.
    // The entry is counted and the pointer advanced either way.
    if ((!ok1 || !ok2) && (d->rirb_ctl & (1 << 2))) {
        d->rirb_sts |= 1 << 2;
        intel_hda_update_irq(d);
    }
    // Published after both words are written, so a guest that sees the new pointer finds a
    // complete entry behind it.
    d->rirb_wp = wp;
    dprint(d, 2, "%s: [wp 0x%x] response 0x%x, extra 0x%x\n", __func__, wp, response, ex);
    d->rirb_count++;
    if (d->rirb_count == d->rirb_cnt) {
        dprint(d, 2, "%s: rirb count reached (%d)\n", __func__, d->rirb_count);
        // The status bit is set only with the interrupt enabled. Clearing that bit is what later
        // restarts the command ring.
        if (d->rirb_ctl & (1 << 0)) {
            d->rirb_sts |= 1 << 0;
            intel_hda_update_irq(d);
        }
    } else if ((d->corb_rp & 0xff) == d->corb_wp) {
        dprint(d, 2, "%s: corb ring empty (%d/%d)\n", __func__, d->rirb_count, d->rirb_cnt);
        if (d->rirb_ctl & (1 << 0)) {
            d->rirb_sts |= 1 << 0;
            intel_hda_update_irq(d);
        }
    }
}

// Moves audio between a codec's buffer and the guest's ring buffer, following the descriptor list
// from where the last call stopped. It returns false, with nothing moved, when no descriptor in
// that direction carries stnr or when its list was never loaded.
bool intel_hda_transfer(HDACodecDevice* dev, uint32_t stnr, bool output, uint8_t* buf, uint32_t len) {
    auto* bus = static_cast<HDABus*>(zdev_get_parent_bus(dev));
    auto* d = static_cast<IntelHDAState*>(bus->parent);
    // Codecs move data from their timers and voice callbacks: this DMA must not enter the controller's own
    // registers, where it could restart the command engine or free the descriptor list in use.
    const ReentrancyScope dma(&d->mem_reentrancy_guard);
    // Descriptors 0 to 3 are inputs and 4 to 7 are outputs, so the same stream number can be in
    // use once in each direction.
    const uint32_t s = output ? 4 : 0;
    const uint32_t e = output ? 8 : 4;
    uint32_t n = s;
    for (; n < e; n++) {
        if (((d->st[n].ctl >> 20) & 0x0f) == stnr) {
            break;
        }
    }
    if (n == e) {
        return false;
    }
    IntelHDAStream* st = &d->st[n];
    if (!st->bdl) {
        return false;
    }
    bool irq = false;
    // At most one pass over the list per call. The bound ends the loop even when the guest's
    // entries have length zero and len never shrinks.
    for (uint32_t rounds = 0; len > 0 && rounds < st->bdl_entries; rounds++) {
        IntelHDABdlEntry* entry = &st->bdl[st->cur_entry];
        const uint32_t left = st->buf_size > st->lpib ? st->buf_size - st->lpib : 0;
        // The smallest of what is left in the ring, in the entry and in the request; the inner min
        // keeps the subtraction from wrapping. Take two entries of 2048, lpib 4000, cur_pos 1952
        // and len 256: 96 bytes finish the second entry, both positions return to 0, and the next
        // round copies 160 from the first.
        const uint32_t copy = std::min({left, entry->len - std::min(entry->len, st->cur_pos), len});
        dprint(d, 3, "dma: entry %d, pos %d/%d, copy %d\n", st->cur_entry, st->cur_pos, entry->len, copy);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (output) {
            pci_dma_read(d, entry->addr + st->cur_pos, buf, copy);
        } else {
            pci_dma_write(d, entry->addr + st->cur_pos, buf, copy);
        }
        st->lpib += copy;
        st->cur_pos += copy;
        buf += copy;
        len -= copy;
        // An entry is finished here even if nothing was copied, so an empty entry is stepped over
        // and its interrupt flag still counts.
        if (st->cur_pos >= entry->len) {
            if (entry->flags & 0x01) {
                irq = true;
            }
            st->cur_pos = 0;
            st->cur_entry++;
            // The ring closes at the last loaded entry, and lpib restarts with it.
            if (st->cur_entry == st->bdl_entries) {
                st->cur_entry = 0;
                st->lpib = 0;
            }
        }
    }
    // Each descriptor has an 8-byte slot in the position buffer, indexed by descriptor and not by
    // stream number: descriptor 5 writes at offset 40.
    if (d->dp_lbase & 0x01) {
        const uint64_t addr = intel_hda_addr(d->dp_lbase & ~uint32_t(0x01), d->dp_ubase);
        dma_write32(d, addr + 8 * n, st->lpib);
    }
    dprint(d, 3, "dma: --\n");
    // Raised once, however many entries completed, and after the position buffer is written, so
    // the guest's handler reads a current position.
    if (irq) {
        st->ctl |= 1 << 26;
        intel_hda_update_irq(d);
    }
    return true;
}

// Copies the descriptor list out of guest memory and rewinds the stream to its start. Called when
// a stream starts and for running streams after a state load; it replaces any earlier copy.
void intel_hda_load_bdl(IntelHDAState* d, IntelHDAStream* st) {
    const uint64_t addr = intel_hda_addr(st->bdlp_lbase, st->bdlp_ubase);
    // LVI is the index of the last entry, so 0 means one entry and 0xff, the most its register
    // holds, means 256.
    st->bdl_entries = st->lvi + 1;
    st->bdl = std::make_unique<IntelHDABdlEntry[]>(st->bdl_entries);
    for (uint32_t i = 0; i < st->bdl_entries; i++) {
        // An entry is 16 bytes, little-endian: address in 8, length in 4, flags in 4. The buffer
        // starts zeroed, so that a failed read does not decode stack contents.
        uint8_t buf[16] = {};
        std::atomic_thread_fence(std::memory_order_seq_cst);
        pci_dma_read(d, addr + 16 * i, buf, 16);
        IntelHDABdlEntry* e = &st->bdl[i];
        e->addr = load_le<uint64_t>(buf);
        e->len = load_le<uint32_t>(buf + 8);
        e->flags = load_le<uint32_t>(buf + 12);
        dprint(d, 1, "bdl/%d: 0x%" PRIx64 " +0x%x, 0x%x\n", i, e->addr, e->len, e->flags);
    }
    st->buf_size = st->cbl;
    st->lpib = 0;
    st->cur_entry = 0;
    st->cur_pos = 0;
}

// Tells every codec that a stream number started or stopped. The call goes to the whole bus: each
// codec decides from the number and direction whether it is concerned.
void intel_hda_notify_codecs(IntelHDAState* d, uint32_t stream, bool running, bool output) {
    for (Device* kid : d->codecs.children) {
        auto* cdev = static_cast<HDACodecDevice*>(kid);
        HDACodecDeviceClass* cdc = HDA_CODEC_DEVICE_GET_CLASS(cdev);
        if (cdc->stream) {
            cdc->stream(cdev, stream, running, output);
        }
    }
}

// ---- Registers ----

enum class RegField : uint8_t { None, Global, Stream };

// Describes one register: where its value lives, which bits the guest may change, and what runs on
// access. The generic read and write functions work from this alone.
struct IntelHDAReg {
    const char* name = nullptr;
    const char* stream_suffix = nullptr;
    // Index of the descriptor for a stream register; -1 for a global one.
    int stream = -1;
    uint32_t size = 0;
    uint32_t reset = 0;
    // Writable bits, positioned as in the backing field, after the shift. Zero makes the register
    // read-only.
    uint32_t wmask = 0;
    // Bits that a written one clears; this is applied after the ordinary write.
    uint32_t wclear = 0;
    RegField kind = RegField::None;
    uint32_t IntelHDAState::*field = nullptr;
    uint32_t IntelHDAStream::*stream_field = nullptr;
    // Where the register begins inside its field: a byte register at bits 16 to 23 has 16.
    uint32_t shift = 0;
    // Runs after the field has changed and is given the earlier value, so that it can detect
    // edges.
    void (*whandler)(IntelHDAState* d, const IntelHDAReg* reg, uint32_t old) = nullptr;
    // Runs before the field is read, to bring a computed value up to date.
    void (*rhandler)(IntelHDAState* d, const IntelHDAReg* reg) = nullptr;
};

// Resolves a row to its storage through the member pointers. Null is returned for constants, so
// callers must rule those out first.
uint32_t* intel_hda_reg_field(IntelHDAState* d, const IntelHDAReg* reg) {
    switch (reg->kind) {
    case RegField::Global: return &(d->*(reg->field));
    case RegField::Stream: return &(d->st[reg->stream].*(reg->stream_field));
    case RegField::None: break;
    }
    return nullptr;
}

// Bit 0 at zero holds the controller in reset, so each write that leaves it clear resets the
// device.
void intel_hda_set_g_ctl(IntelHDAState* d, const IntelHDAReg*, uint32_t) {
    if ((d->g_ctl & (1 << 0)) == 0) {
        device_cold_reset(d);
    }
}

void intel_hda_set_wake_en(IntelHDAState* d, const IntelHDAReg*, uint32_t) { intel_hda_update_irq(d); }

void intel_hda_set_state_sts(IntelHDAState* d, const IntelHDAReg*, uint32_t) { intel_hda_update_irq(d); }

void intel_hda_set_int_ctl(IntelHDAState* d, const IntelHDAReg*, uint32_t) { intel_hda_update_irq(d); }

void intel_hda_get_wall_clk(IntelHDAState* d, const IntelHDAReg*) {
    const int64_t ns = zova_clock_now_ns(ZovaClockType::Virtual) - d->wall_base_ns;
    // For example, 1000 ns gives 24 ticks. The cast keeps the low 32 bits, so the counter wraps
    // after about 179 seconds.
    d->wall_clk = uint32_t(ns * 24 / 1000);  // A 24 MHz counter.
}

void intel_hda_set_corb_wp(IntelHDAState* d, const IntelHDAReg*, uint32_t) { intel_hda_corb_run(d); }

void intel_hda_set_corb_ctl(IntelHDAState* d, const IntelHDAReg*, uint32_t) { intel_hda_corb_run(d); }

void intel_hda_set_rirb_wp(IntelHDAState* d, const IntelHDAReg*, uint32_t) {
    // Bit 15 is a command and not part of the index: a one sends the pointer back to 0. It is the
    // only bit the guest can write here.
    if (d->rirb_wp & (1 << 15)) {
        d->rirb_wp = 0;
    }
}

void intel_hda_set_rirb_sts(IntelHDAState* d, const IntelHDAReg*, uint32_t old) {
    // The line is settled before the ring goes on, since new responses may set the status again.
    intel_hda_update_irq(d);
    if ((old & (1 << 0)) && !(d->rirb_sts & (1 << 0))) {
        // The guest has taken the responses: go on with the ring.
        d->rirb_count = 0;
        intel_hda_corb_run(d);
    }
}

void intel_hda_set_ics(IntelHDAState* d, const IntelHDAReg*, uint32_t) {
    if (d->ics & (1 << 0)) {
        intel_hda_corb_run(d);
    }
}

// Shared by the three rows over ctl, so a byte write and a full write act alike. Reset is looked
// at first; otherwise only a change of the run bit loads the list and informs the codecs, and
// rewriting the same value does not restart a stream.
void intel_hda_set_st_ctl(IntelHDAState* d, const IntelHDAReg* reg, uint32_t old) {
    const bool output = reg->stream >= 4;
    IntelHDAStream* st = &d->st[reg->stream];
    if (st->ctl & 0x01) {
        dprint(d, 1, "st #%d: reset\n", reg->stream);
        // Every other bit is dropped, the run bit and the stream number included; the guest can
        // read the reset bit back as one.
        st->ctl = 0x20000001;
        // The stream that ran is the one the old value named; the reset value names stream 0.
        if (old & (1 << 1)) {
            intel_hda_notify_codecs(d, (old >> 20) & 0x0f, false, output);
        }
    } else if ((st->ctl & (1 << 1)) != (old & (1 << 1))) {
        const uint32_t stnr = (st->ctl >> 20) & 0x0f;
        if (st->ctl & (1 << 1)) {
            // The list is loaded before the codecs hear of the start, because a codec may ask for
            // data at once.
            intel_hda_load_bdl(d, st);
            dprint(d, 1, "st #%d: start %d (ring buf %d bytes)\n", reg->stream, stnr, st->cbl);
            intel_hda_notify_codecs(d, stnr, true, output);
        } else {
            dprint(d, 1, "st #%d: stop %d\n", reg->stream, stnr);
            intel_hda_notify_codecs(d, stnr, false, output);
        }
    }
    // Needed on every path: a reset or a write to the status byte can remove the completion bit
    // that holds the interrupt up.
    intel_hda_update_irq(d);
}

// The eight descriptors end here: 0x80 + 8 * 0x20 = 0x180.
constexpr size_t REG_SPACE = 0x180;

// Builds a global row at compile time. A null field makes it a constant that reads as its reset
// value.
constexpr IntelHDAReg global(const char* name, uint32_t size, uint32_t reset, uint32_t wmask, uint32_t wclear,
                             uint32_t IntelHDAState::*field,
                             void (*whandler)(IntelHDAState*, const IntelHDAReg*, uint32_t) = nullptr,
                             void (*rhandler)(IntelHDAState*, const IntelHDAReg*) = nullptr) {
    IntelHDAReg r;
    r.name = name;
    r.size = size;
    r.reset = reset;
    r.wmask = wmask;
    r.wclear = wclear;
    r.kind = field ? RegField::Global : RegField::None;
    r.field = field;
    r.whandler = whandler;
    r.rhandler = rhandler;
    return r;
}

constexpr const char* stream_names[8] = {"IN0", "IN1", "IN2", "IN3", "OUT4", "OUT5", "OUT6", "OUT7"};

// The register map, built at compile time. Rows sit at their own offset for direct lookup, while
// order keeps the sequence in which they were added.
struct RegTable {
    IntelHDAReg by_offset[REG_SPACE];
    // In table order, for the reset.
    uint32_t order[REG_SPACE];
    uint32_t count = 0;

    constexpr void add(uint32_t offset, const IntelHDAReg& reg) {
        by_offset[offset] = reg;
        order[count++] = offset;
    }

    constexpr RegTable() : by_offset{}, order{} {
        using S = IntelHDAState;
        // The two upper digits announce four output and four input streams, which must agree with
        // st[8] and the split at descriptor 4.
        add(0x00, global("GCAP", 2, 0x4401, 0, 0, nullptr));
        add(0x02, global("VMIN", 1, 0x00, 0, 0, nullptr));
        add(0x03, global("VMAJ", 1, 0x01, 0, 0, nullptr));
        add(0x04, global("OUTPAY", 2, 0x3c, 0, 0, nullptr));
        add(0x06, global("INPAY", 2, 0x1d, 0, 0, nullptr));
        add(0x08, global("GCTL", 4, 0, 0x0103, 0, &S::g_ctl, intel_hda_set_g_ctl));
        add(0x0c, global("WAKEEN", 2, 0, 0x7fff, 0, &S::wake_en, intel_hda_set_wake_en));
        add(0x0e, global("STATESTS", 2, 0, 0x7fff, 0x7fff, &S::state_sts, intel_hda_set_state_sts));
        add(0x20, global("INTCTL", 4, 0, 0xc00000ff, 0, &S::int_ctl, intel_hda_set_int_ctl));
        add(0x24, global("INTSTS", 4, 0, 0xc00000ff, 0xc00000ff, &S::int_sts));
        add(0x30, global("WALLCLK", 4, 0, 0, 0, &S::wall_clk, nullptr, intel_hda_get_wall_clk));
        // The low seven bits cannot be set, which forces 128-byte alignment; the other list and
        // ring bases do the same.
        add(0x40, global("CORBLBASE", 4, 0, 0xffffff80, 0, &S::corb_lbase));
        add(0x44, global("CORBUBASE", 4, 0, 0xffffffff, 0, &S::corb_ubase));
        add(0x48, global("CORBWP", 2, 0, 0xff, 0, &S::corb_wp, intel_hda_set_corb_wp));
        // The mask lets bit 15 be stored along with the index, which is why the ring code masks
        // this field.
        add(0x4a, global("CORBRP", 2, 0, 0x80ff, 0, &S::corb_rp));
        add(0x4c, global("CORBCTL", 1, 0, 0x3, 0, &S::corb_ctl, intel_hda_set_corb_ctl));
        add(0x4d, global("CORBSTS", 1, 0, 0x1, 0x1, &S::corb_sts));
        // Read-only and fixed at 256 entries, the size that the 0xff index masks assume. RIRBSIZE
        // is the same.
        add(0x4e, global("CORBSIZE", 1, 0x42, 0, 0, &S::corb_size));
        add(0x50, global("RIRBLBASE", 4, 0, 0xffffff80, 0, &S::rirb_lbase));
        add(0x54, global("RIRBUBASE", 4, 0, 0xffffffff, 0, &S::rirb_ubase));
        add(0x58, global("RIRBWP", 2, 0, 0x8000, 0, &S::rirb_wp, intel_hda_set_rirb_wp));
        add(0x5a, global("RINTCNT", 2, 0, 0xff, 0, &S::rirb_cnt));
        add(0x5c, global("RIRBCTL", 1, 0, 0x7, 0, &S::rirb_ctl));
        add(0x5d, global("RIRBSTS", 1, 0, 0x5, 0x5, &S::rirb_sts, intel_hda_set_rirb_sts));
        add(0x5e, global("RIRBSIZE", 1, 0x42, 0, 0, &S::rirb_size));
        add(0x60, global("ICW", 4, 0, 0xffffffff, 0, &S::icw));
        add(0x64, global("IRR", 4, 0, 0, 0, &S::irr));
        add(0x68, global("ICS", 2, 0, 0x3, 0x2, &S::ics, intel_hda_set_ics));
        add(0x70, global("DPLBASE", 4, 0, 0xffffff81, 0, &S::dp_lbase));
        add(0x74, global("DPUBASE", 4, 0, 0xffffffff, 0, &S::dp_ubase));
        for (int n = 0; n < 8; n++) {
            // Descriptors lie 0x20 apart: number 4, the first output, starts at 0x100.
            const uint32_t base = 0x80 + 0x20 * uint32_t(n);
            const auto stream_row = [&](uint32_t offset, const char* suffix, uint32_t size, uint32_t reset,
                                        uint32_t wmask, uint32_t wclear, uint32_t IntelHDAStream::*field,
                                        uint32_t shift, bool ctl) {
                IntelHDAReg r;
                r.name = stream_names[n];
                r.stream_suffix = suffix;
                r.stream = n;
                r.size = size;
                r.reset = reset;
                r.wmask = wmask;
                r.wclear = wclear;
                r.kind = field ? RegField::Stream : RegField::None;
                r.stream_field = field;
                r.shift = shift;
                r.whandler = ctl ? intel_hda_set_st_ctl : nullptr;
                add(base + offset, r);
            };
            using T = IntelHDAStream;
            stream_row(0x00, "CTL", 4, 0, 0x1cff001f, 0, &T::ctl, 0, true);
            // A byte window on bits 16 to 23 of ctl, for guests that set the stream number alone.
            // Writing 0x10 at this offset is shifted to 0x00100000, which is stream number 1.
            stream_row(0x02, "CTL(stnr)", 1, 0, 0x00ff0000, 0, &T::ctl, 16, true);
            // Must be the last of the three ctl rows: reset stores each row's value over the whole
            // field in table order, so this one decides that ctl starts as 0x20000000.
            stream_row(0x03, "CTL(sts)", 1, 0x20000000, 0x1c000000, 0x1c000000, &T::ctl, 24, true);
            stream_row(0x04, "LPIB", 4, 0, 0, 0, &T::lpib, 0, false);
            stream_row(0x08, "CBL", 4, 0, 0xffffffff, 0, &T::cbl, 0, false);
            // The mask bounds the list at 256 entries, and with it the allocation in
            // intel_hda_load_bdl.
            stream_row(0x0c, "LVI", 2, 0, 0x00ff, 0, &T::lvi, 0, false);
            stream_row(0x10, "FIFOS", 2, 0x100, 0, 0, nullptr, 0, false);
            stream_row(0x12, "FMT", 2, 0, 0x7f7f, 0, &T::fmt, 0, false);
            stream_row(0x18, "BDLPL", 4, 0, 0xffffff80, 0, &T::bdlp_lbase, 0, false);
            stream_row(0x1c, "BDLPU", 4, 0, 0xffffffff, 0, &T::bdlp_ubase, 0, false);
        }
    }
};

constexpr RegTable regtab;

// Matches exact starting offsets only. An access inside a register, such as 0x05, or beyond the
// table gives null, which the read and write functions take as "read 0" and "ignore".
const IntelHDAReg* intel_hda_reg_find(hwaddr addr) {
    if (addr >= REG_SPACE || !regtab.by_offset[addr].name) {
        return nullptr;
    }
    return &regtab.by_offset[addr];
}

std::string intel_hda_reg_name(const IntelHDAReg* reg) {
    return reg->stream_suffix ? std::string(reg->name) + " " + reg->stream_suffix : reg->name;
}

// Traces register accesses and folds repeats, so that a guest polling one register does not flood
// the log. A run of equal accesses is reported at most once per second, and its remainder before
// the next different one.
void intel_hda_reg_log(IntelHDAState* d, const IntelHDAReg* reg, uint32_t value, uint32_t mask, bool write) {
    if (d->debug < 1) {
        return;
    }
    const uint32_t now = uint32_t(time(nullptr));
    if (d->last_write == write && d->last_reg == reg && d->last_val == value) {
        d->repeat_count++;
        if (d->last_sec != now) {
            dprint(d, 2, "previous register op repeated %d times\n", d->repeat_count);
            d->last_sec = now;
            d->repeat_count = 0;
        }
        return;
    }
    if (d->repeat_count) {
        dprint(d, 2, "previous register op repeated %d times\n", d->repeat_count);
    }
    dprint(d, 2, "%s %-16s: 0x%x (%x)\n", write ? "write" : "read ", intel_hda_reg_name(reg).c_str(), value, mask);
    d->last_write = write;
    d->last_reg = reg;
    d->last_val = value;
    d->last_sec = now;
    d->repeat_count = 0;
}

// Applies a guest write by the row's rules: shift into place, limit to writable bits, clear the
// written ones in wclear, then call the handler with the old value. wmask covers the bytes
// accessed, so a narrow write leaves the others alone.
void intel_hda_reg_write(IntelHDAState* d, const IntelHDAReg* reg, uint32_t val, uint32_t wmask) {
    if (!reg) {
        return;
    }
    // Also keeps constants away from the field lookup below, which would give null for them.
    if (!reg->wmask) {
        log_guest_error("intel-hda: write to r/o reg %s\n", intel_hda_reg_name(reg).c_str());
        return;
    }
    intel_hda_reg_log(d, reg, val, wmask, true);
    uint32_t* addr = intel_hda_reg_field(d, reg);
    const uint32_t old = *addr;
    // Value and access mask move together into field position. Writing 0x04 to a stream's status
    // byte becomes 0x04000000, the completion bit.
    if (reg->shift) {
        val <<= reg->shift;
        wmask <<= reg->shift;
    }
    wmask &= reg->wmask;
    *addr &= ~wmask;
    *addr |= wmask & val;
    *addr &= ~(val & reg->wclear);
    if (reg->whandler) {
        reg->whandler(d, reg, old);
    }
}

// The mirror of the write: refresh, fetch, shift down, then cut to the width of the access.
uint32_t intel_hda_reg_read(IntelHDAState* d, const IntelHDAReg* reg, uint32_t rmask) {
    if (!reg) {
        return 0;
    }
    if (reg->rhandler) {
        reg->rhandler(d, reg);
    }
    uint32_t ret = 0;
    if (reg->kind == RegField::None) {
        // A constant that reads its reset value.
        ret = reg->reset;
    } else {
        ret = *intel_hda_reg_field(d, reg);
        if (reg->shift) {
            ret >>= reg->shift;
        }
        ret &= rmask;
    }
    intel_hda_reg_log(d, reg, ret, rmask, false);
    return ret;
}

// Puts every stored register back to its reset value without calling write handlers, so the caller
// must update the interrupt itself.
void intel_hda_regs_reset(IntelHDAState* d) {
    for (uint32_t i = 0; i < regtab.count; i++) {
        const IntelHDAReg* reg = &regtab.by_offset[regtab.order[i]];
        if (reg->kind == RegField::None) {
            continue;
        }
        *intel_hda_reg_field(d, reg) = reg->reset;
    }
}

// 1 gives 0xff and 2 gives 0xffff; 4 is handled apart because shifting a 32-bit one by 32 is
// undefined.
uint32_t access_mask(unsigned size) { return size >= 4 ? 0xffffffff : (uint32_t(1) << (size * 8)) - 1; }

uint64_t intel_hda_mmio_read(IntelHDAState* d, hwaddr addr, unsigned size) {
    const IntelHDAReg* reg = intel_hda_reg_find(addr);
    if (!reg) {
        dprint(d, 1, "unknown register, addr 0x%x\n", unsigned(addr));
    }
    return intel_hda_reg_read(d, reg, access_mask(size));
}

void intel_hda_mmio_write(IntelHDAState* d, hwaddr addr, uint64_t val, unsigned size) {
    const IntelHDAReg* reg = intel_hda_reg_find(addr);
    if (!reg) {
        dprint(d, 1, "unknown register, addr 0x%x\n", unsigned(addr));
    }
    intel_hda_reg_write(d, reg, uint32_t(val), access_mask(size));
}

constexpr MemoryRegionOps intel_hda_mmio_ops{
    .read = hook<intel_hda_mmio_read>,
    .write = hook<intel_hda_mmio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Lifecycle ----

void intel_hda_reset(Device* dev) {
    auto* d = static_cast<IntelHDAState*>(dev);
    // Comes first because it clears STATESTS, which the loop below fills with the codecs present.
    // With codecs at 0 and 2 the guest reads 5.
    intel_hda_regs_reset(d);
    d->wall_base_ns = zova_clock_now_ns(ZovaClockType::Virtual);
    for (Device* kid : d->codecs.children) {
        auto* cdev = static_cast<HDACodecDevice*>(kid);
        d->state_sts |= 1u << cdev->cad;
    }
    intel_hda_update_irq(d);
}

void intel_hda_realize(IntelHDAState* d, Error** errp) {
    d->name = object_get_typename(d);
    uint8_t* conf = d->config.data();
    conf[PCI_INTERRUPT_PIN] = 1;
    // The HDCTL register: HD audio mode.
    conf[0x40] = 0x01;

    // With "auto" a failure of msi_init is tolerated and the device uses its interrupt pin; with
    // "on" it fails realize. old_msi_addr only moves the capability in config space.
    if (d->msi != ON_OFF_AUTO_OFF) {
        LocalError err;
        const int ret = msi_init(d, d->old_msi_addr ? 0x50 : 0x60, 1, true, false, err.out());
        if (ret && d->msi == ON_OFF_AUTO_ON) {
            // The device can work without MSI only when the user left the choice to it.
            error_append_hint(err.out(), "You have to use msi=auto (default) or msi=off with this machine type.\n");
            err.forward(errp);
            return;
        }
    }

    memory_region_init_with_ops(&d->mmio, d, &intel_hda_mmio_ops, d, "intel-hda", 0x2000);
    // The same registers appear again in the upper half of the 16 KiB BAR: offset 0x2030 reads
    // WALLCLK, just as 0x30 does.
    memory_region_init_as_alias(&d->alias, d, "intel-hda-alias", &d->mmio, 0, 0x2000);
    memory_region_init_container(&d->container, d, "intel-hda-container", 1 << 14);
    memory_region_attach_subregion(&d->container, 0x0000, &d->mmio);
    memory_region_attach_subregion(&d->container, 0x2000, &d->alias);
    pci_register_bar(d, 0, 0, &d->container);

    // The bus exists only from here on, so codecs can be attached only once the controller is
    // realized.
    hda_codec_bus_init(d, &d->codecs, intel_hda_response, intel_hda_transfer);
}

void intel_hda_exit(IntelHDAState* d) { msi_uninit(d); }

int intel_hda_post_load(IntelHDAState* d, int) {
    dprint(d, 1, "%s\n", __func__);
    // The registers hold 8 bits: wider values from the stream would size the list copy or never meet the read
    // pointer.
    d->corb_wp &= 0xff;
    for (IntelHDAStream& st : d->st) {
        st.lvi &= 0xff;
        // The list copy is not part of the saved state, so streams with the run bit set fetch
        // theirs from guest memory again.
        if (st.ctl & 0x02) {
            intel_hda_load_bdl(d, &st);
        }
    }
    // Recomputes the status and the line from the loaded registers.
    intel_hda_update_irq(d);
    return 0;
}

// Only guest-visible registers are saved; bdl and the positions within it are rebuilt by
// intel_hda_load_bdl.
constexpr VMStateField intel_hda_stream_fields[] = {
    VMSTATE(IntelHDAStream, ctl),        VMSTATE(IntelHDAStream, lpib), VMSTATE(IntelHDAStream, cbl),
    VMSTATE(IntelHDAStream, lvi),        VMSTATE(IntelHDAStream, fmt),  VMSTATE(IntelHDAStream, bdlp_lbase),
    VMSTATE(IntelHDAStream, bdlp_ubase),
};

constexpr VMStateDescription intel_hda_stream_vmstate{
    .name = "intel-hda-stream", .version_id = 1, .fields = intel_hda_stream_fields};

// Besides the registers, rirb_count and wall_base_ns are needed: the first to know when the
// command ring must pause, the second to keep WALLCLK continuous. The logging fields are left out.
constexpr VMStateField intel_hda_fields[] = {
    VMSTATE_PARENT(IntelHDAState, PCIDevice, vmstate_pci_device),
    VMSTATE(IntelHDAState, g_ctl),
    VMSTATE(IntelHDAState, wake_en),
    VMSTATE(IntelHDAState, state_sts),
    VMSTATE(IntelHDAState, int_ctl),
    VMSTATE(IntelHDAState, int_sts),
    VMSTATE(IntelHDAState, wall_clk),
    VMSTATE(IntelHDAState, corb_lbase),
    VMSTATE(IntelHDAState, corb_ubase),
    VMSTATE(IntelHDAState, corb_rp),
    VMSTATE(IntelHDAState, corb_wp),
    VMSTATE(IntelHDAState, corb_ctl),
    VMSTATE(IntelHDAState, corb_sts),
    VMSTATE(IntelHDAState, corb_size),
    VMSTATE(IntelHDAState, rirb_lbase),
    VMSTATE(IntelHDAState, rirb_ubase),
    VMSTATE(IntelHDAState, rirb_wp),
    VMSTATE(IntelHDAState, rirb_cnt),
    VMSTATE(IntelHDAState, rirb_ctl),
    VMSTATE(IntelHDAState, rirb_sts),
    VMSTATE(IntelHDAState, rirb_size),
    VMSTATE(IntelHDAState, dp_lbase),
    VMSTATE(IntelHDAState, dp_ubase),
    VMSTATE(IntelHDAState, icw),
    VMSTATE(IntelHDAState, irr),
    VMSTATE(IntelHDAState, ics),
    VMSTATE_STRUCT(IntelHDAState, st, intel_hda_stream_vmstate),
    VMSTATE(IntelHDAState, rirb_count),
    VMSTATE(IntelHDAState, wall_base_ns),
};

constexpr VMStateDescription intel_hda_vmstate{
    .name = "intel-hda",
    .version_id = 1,
    .post_load = hook<intel_hda_post_load>,
    .fields = intel_hda_fields,
};

constexpr Property intel_hda_properties[] = {
    PROPERTY(IntelHDAState, debug, "debug", uint32_t(0)),
    PROPERTY(IntelHDAState, msi, "msi", ON_OFF_AUTO_AUTO),
    PROPERTY(IntelHDAState, old_msi_addr, "old_msi_addr", false),
};

// Everything the two models share; their own class_init functions add just the device id, revision
// and description.
void intel_hda_class_init(PCIDeviceClass* k) {
    k->realize = hook<intel_hda_realize>;
    k->exit = hook<intel_hda_exit>;
    k->vendor_id = 0x8086;
    k->class_id = 0x0403;
    k->reset = intel_hda_reset;
    k->vmsd = &intel_hda_vmstate;
    k->categories |= DEVICE_CATEGORY_SOUND;
    device_class_set_props(k, intel_hda_properties);
}

void intel_hda_class_init_ich6(PCIDeviceClass* k) {
    k->device_id = 0x2668;
    k->revision = 1;
    k->desc = "Intel HD Audio Controller (ich6)";
}

void intel_hda_class_init_ich9(PCIDeviceClass* k) {
    k->device_id = 0x293e;
    k->revision = 3;
    k->desc = "Intel HD Audio Controller (ich9)";
}

// Abstract, so the guest gets one of the two concrete models below.
const TypeRegistration<IntelHDAState> intel_hda_generic_type{{
    .name = TYPE_INTEL_HDA_GENERIC,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<intel_hda_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<IntelHDAState> intel_hda_ich6_type{{
    .name = "intel-hda",
    .parent = TYPE_INTEL_HDA_GENERIC,
    .class_init = hook<intel_hda_class_init_ich6>,
}};

const TypeRegistration<IntelHDAState> intel_hda_ich9_type{{
    .name = "ich9-intel-hda",
    .parent = TYPE_INTEL_HDA_GENERIC,
    .class_init = hook<intel_hda_class_init_ich9>,
}};

// The -audio model: a controller with a duplex codec on its bus.
void intel_hda_and_codec_init(PCIBus* bus, const char* audiodev) {
    // The controller comes first, because the codec is realized on the bus inside it.
    PCIDevice* controller = pci_create_simple(bus, -1, "intel-hda");
    Device* codec = zdev_new("hda-duplex");
    // Set before realize, which is when the codec's init runs.
    zdev_prop_set_string(codec, "audiodev", audiodev);
    zdev_realize_and_unref(codec, &static_cast<IntelHDAState*>(controller)->codecs, &error_fatal);
}

const ModuleInit intel_hda_soundhw{MODINIT_ZOM,
                                   [] { pci_register_soundhw("hda", "Intel HD Audio", intel_hda_and_codec_init); }};

}  // namespace
}  // namespace zova
