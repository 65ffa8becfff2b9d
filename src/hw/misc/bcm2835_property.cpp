// The property channel of the BCM2835 mailbox (channel 8). A message is the address of a buffer of tags in the
// memory the VideoCore sees; each tag is answered in place with what the firmware would report (revisions,
// memory split, clocks, temperature, framebuffer geometry, palette), and framebuffer changes are applied once,
// after the whole buffer. The answer to the mailbox is the buffer's address with the channel number.

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "hw/display/bcm2835_fb.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_PROPERTY[] = "bcm2835-property";
constexpr uint32_t MBOX_CHAN_PROPERTY = 8;

constexpr uint32_t RPI_FIRMWARE_REV = 346337;
constexpr uint32_t RPI_EMMC_CLK_RATE = 50000000;
constexpr uint32_t RPI_UART_CLK_RATE = 3000000;
constexpr uint32_t RPI_DEFAULT_CLK_RATE = 700000000;
constexpr uint32_t RPI_TEMPERATURE = 25000;
constexpr uint32_t RPI_MAX_TEMPERATURE = 99000;
// The most of a buffer that one message has answered. Real buffers hold a few tags in well under a page; without a
// bound, a length word near 4 GiB would keep the walk going tag by tag through all of the VideoCore's memory.
constexpr uint32_t PROPERTY_BUFFER_MAX = 1u << 20;

ZOVA_TRACE_EVENT(bcm2835_mbox_property, "mbox property tag:0x%08x in_sz:%u out_sz:%zu");

struct Bcm2835Property : SysBusDevice {
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    MemoryRegion iomem;
    IRQ* mbox_irq = nullptr;
    BCM2835FBState* fbdev = nullptr;
    MACAddr macaddr;
    uint32_t board_rev = 0;
    uint32_t addr = 0;
    bool pending = false;
};

uint32_t prop_ld(Bcm2835Property* s, uint32_t addr) { return address_space_load_u32_le(&s->dma_as, addr); }
void prop_st(Bcm2835Property* s, uint32_t addr, uint32_t value) { address_space_store_u32_le(&s->dma_as, addr, value); }

uint32_t fb_config_pitch(const BCM2835FBConfig& c) { return std::max(c.xres, c.xres_virtual) * (c.bpp >> 3); }
uint32_t fb_config_size(const BCM2835FBConfig& c) { return std::max(c.yres, c.yres_virtual) * fb_config_pitch(c); }

void bcm2835_property_mbox_push(Bcm2835Property* s, uint32_t value) {
    s->addr = value & ~0xfu;
    s->pending = true;

    BCM2835FBConfig config = s->fbdev->config;
    bool updated = false;
    auto validate = [&] {
        bcm2835_fb_clamp_config(&config);
        updated = true;
    };

    const uint32_t tot_len = prop_ld(s, s->addr);
    const uint64_t end = uint64_t(s->addr) + std::min(tot_len, PROPERTY_BUFFER_MAX);
    // Kept in 64 bits so that a huge value-buffer size ends the walk instead of wrapping back to the start.
    uint64_t p = uint64_t(s->addr) + 8;
    while (p + 8 <= end) {
        const uint32_t at = uint32_t(p);
        const uint32_t tag = prop_ld(s, at);
        const uint32_t bufsize = prop_ld(s, at + 4);
        const uint32_t v = at + 12;  // the first value word
        auto val = [&](unsigned i) { return prop_ld(s, v + 4 * i); };
        auto set = [&](unsigned i, uint32_t word) { prop_st(s, v + 4 * i, word); };
        size_t resplen = 0;

        switch (tag) {
        case 0x00000000: break;  // end
        case 0x00000001:         // firmware revision
            set(0, RPI_FIRMWARE_REV);
            resplen = 4;
            break;
        case 0x00010001:  // board model
            log_unimp("bcm2835_property: 0x%08x get board model NYI\n", tag);
            resplen = 4;
            break;
        case 0x00010002:  // board revision
            set(0, s->board_rev);
            resplen = 4;
            break;
        case 0x00010003:  // board MAC address
            resplen = sizeof(s->macaddr.a);
            address_space_write(&s->dma_as, v, MEMTXATTRS_UNSPECIFIED, s->macaddr.a);
            break;
        case 0x00010004:  // board serial
            log_unimp("bcm2835_property: 0x%08x get board serial NYI\n", tag);
            resplen = 8;
            break;
        case 0x00010005:  // ARM memory: everything below the video RAM
            set(0, 0);
            set(1, s->fbdev->vcram_base);
            resplen = 8;
            break;
        case 0x00010006:  // VideoCore memory
            set(0, s->fbdev->vcram_base);
            set(1, s->fbdev->vcram_size);
            resplen = 8;
            break;
        case 0x00028001:  // set power state: report the requested state as reached
            set(1, val(1) & 1);
            resplen = 8;
            break;
        case 0x00030001:  // clock state: on
            set(1, 0x1);
            resplen = 8;
            break;
        case 0x00030002:  // clock rate
        case 0x00030004:  // max clock rate
        case 0x00030007:  // min clock rate
            switch (val(0)) {
            case 1: set(1, RPI_EMMC_CLK_RATE); break;
            case 2: set(1, RPI_UART_CLK_RATE); break;
            default: set(1, RPI_DEFAULT_CLK_RATE); break;
            }
            resplen = 8;
            break;
        case 0x00038001:  // set clock state
            log_unimp("bcm2835_property: 0x%08x set clock state NYI\n", tag);
            resplen = 8;
            break;
        case 0x00038002:  // set clock rate
        case 0x00038004:  // set max clock rate
        case 0x00038007:  // set min clock rate
            log_unimp("bcm2835_property: 0x%08x set clock rate NYI\n", tag);
            resplen = 8;
            break;
        case 0x00030006:  // temperature, in thousandths of a degree
            set(1, RPI_TEMPERATURE);
            resplen = 8;
            break;
        case 0x0003000a:  // max temperature
            set(1, RPI_MAX_TEMPERATURE);
            resplen = 8;
            break;

        // Framebuffer.
        case 0x00040001:  // allocate buffer
            set(0, config.base);
            set(1, fb_config_size(config));
            resplen = 8;
            break;
        case 0x00048001: resplen = 0; break;  // release buffer
        case 0x00040002: resplen = 4; break;  // blank screen
        case 0x00044003:                      // test physical size
        case 0x00044004:                      // test virtual size
            resplen = 8;
            break;
        case 0x00048003:  // set physical size
            config.xres = val(0);
            config.yres = val(1);
            validate();
            [[fallthrough]];
        case 0x00040003:  // physical size
            set(0, config.xres);
            set(1, config.yres);
            resplen = 8;
            break;
        case 0x00048004:  // set virtual size
            config.xres_virtual = val(0);
            config.yres_virtual = val(1);
            validate();
            [[fallthrough]];
        case 0x00040004:  // virtual size
            set(0, config.xres_virtual);
            set(1, config.yres_virtual);
            resplen = 8;
            break;
        case 0x00044005: resplen = 4; break;  // test depth
        case 0x00048005:                      // set depth
            config.bpp = val(0);
            validate();
            [[fallthrough]];
        case 0x00040005:  // depth
            set(0, config.bpp);
            resplen = 4;
            break;
        case 0x00044006: resplen = 4; break;  // test pixel order
        case 0x00048006:                      // set pixel order
            config.pixo = val(0);
            validate();
            [[fallthrough]];
        case 0x00040006:  // pixel order
            set(0, config.pixo);
            resplen = 4;
            break;
        case 0x00044007: resplen = 4; break;  // test alpha
        case 0x00048007:                      // set alpha
            config.alpha = val(0);
            validate();
            [[fallthrough]];
        case 0x00040007:  // alpha
            set(0, config.alpha);
            resplen = 4;
            break;
        case 0x00040008:  // pitch
            set(0, fb_config_pitch(config));
            resplen = 4;
            break;
        case 0x00044009: resplen = 8; break;  // test virtual offset
        case 0x00048009:                      // set virtual offset
            config.xoffset = val(0);
            config.yoffset = val(1);
            validate();
            [[fallthrough]];
        case 0x00040009:  // virtual offset
            set(0, config.xoffset);
            set(1, config.yoffset);
            resplen = 8;
            break;
        case 0x0004000a:  // get overscan
        case 0x0004400a:  // test overscan
        case 0x0004800a:  // set overscan
            for (unsigned i = 0; i < 4; i++) {
                set(i, 0);
            }
            resplen = 16;
            break;
        case 0x0004800b: {  // set palette
            const uint32_t offset = val(0);
            const uint32_t length = val(1);
            // The length entries follow the two header words. A palette has 256 entries; a request that reaches
            // past them, or whose value buffer does not hold its entries, changes none.
            const uint64_t room = bufsize >= 8 ? (uint64_t(bufsize) - 8) / 4 : 0;
            const uint64_t count = uint64_t(offset) + length <= 256 && length <= room ? length : 0;
            for (uint64_t n = 0; n < count; n++) {
                const uint32_t color = prop_ld(s, uint32_t(v + 8 + 4 * n));
                prop_st(s, uint32_t(s->fbdev->vcram_base + 4 * (uint64_t(offset) + n)), color);
            }
            set(0, 0);
            resplen = 4;
            break;
        }
        case 0x00040013:  // number of displays
            set(0, 1);
            resplen = 4;
            break;
        case 0x00050001: resplen = 0; break;  // command line: none
        case 0x00060001:                      // DMA channels: 2 to 5 are free for the ARM
            set(0, 0x003c);
            resplen = 4;
            break;
        default: log_unimp("bcm2835_property: unhandled tag 0x%08x\n", tag); break;
        }

        trace_bcm2835_mbox_property(tag, bufsize, resplen);
        if (tag == 0) {
            break;
        }
        prop_st(s, at + 8, uint32_t((1u << 31) | resplen));
        p += 12 + uint64_t(bufsize);
    }

    if (updated) {
        bcm2835_fb_apply_config(s->fbdev, &config);
    }
    // Success for the buffer as a whole.
    prop_st(s, s->addr + 4, 1u << 31);
}

uint64_t bcm2835_property_read(Bcm2835Property* s, hwaddr offset, unsigned) {
    switch (offset) {
    case 0:
        s->pending = false;
        zova_set_irq(s->mbox_irq, 0);
        return MBOX_CHAN_PROPERTY | s->addr;
    case 4: return s->pending;
    default: log_guest_error("bcm2835_property_read: Bad offset %lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_property_write(Bcm2835Property* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case 0:
        bcm2835_property_mbox_push(s, uint32_t(value));
        zova_set_irq(s->mbox_irq, 1);
        break;
    default: log_guest_error("bcm2835_property_write: Bad offset %lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps bcm2835_property_ops{
    .read = hook<bcm2835_property_read>,
    .write = hook<bcm2835_property_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_property_init(Bcm2835Property* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_property_ops, s, TYPE_BCM2835_PROPERTY, 0x10);
    // Raising the answer line makes the mailbox take the answer at once, from inside the request's write.
    s->iomem.disable_reentrancy_guard = true;
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->mbox_irq);
}

void bcm2835_property_realize(Bcm2835Property* s, Error**) {
    // The peripheral block always gives both links before realize.
    s->fbdev = BCM2835_FB(object_property_get_link(s, "fb", &error_abort));
    s->dma_mr = static_cast<MemoryRegion*>(object_property_get_link(s, "dma-mr", &error_abort));
    address_space_setup(&s->dma_as, s->dma_mr, "bcm2835-property-memory");
    zova_macaddr_default_if_unset(&s->macaddr);
    s->pending = false;
}

void bcm2835_property_unrealize(Bcm2835Property* s) { address_space_teardown(&s->dma_as); }

constexpr VMStateField bcm2835_property_fields[] = {
    VMSTATE_BUFFER(Bcm2835Property, macaddr.a),
    VMSTATE(Bcm2835Property, addr),
    VMSTATE(Bcm2835Property, pending),
};
constexpr VMStateDescription bcm2835_property_vmstate{
    .name = TYPE_BCM2835_PROPERTY,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_property_fields,
};

constexpr Property bcm2835_property_properties[] = {PROPERTY(Bcm2835Property, board_rev, "board-rev", 0)};

void bcm2835_property_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_property_realize>;
    dc->unrealize = hook<bcm2835_property_unrealize>;
    dc->vmsd = &bcm2835_property_vmstate;
    device_class_set_props(dc, bcm2835_property_properties);
}

const TypeRegistration<Bcm2835Property> bcm2835_property_type{{
    .name = TYPE_BCM2835_PROPERTY,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_property_init>,
    .class_init = hook<bcm2835_property_class_init>,
}};

}  // namespace
}  // namespace zova
