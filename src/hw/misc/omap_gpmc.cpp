// The OMAP2 GPMC: chip-select windows placed by each chip select's seventh configuration word, NAND command,
// address and data ports, a 64-byte prefetch and write-posting FIFO, and ECC registers.

#include "hw/misc/omap_gpmc.h"
#include "base/util/error_report.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/async/rcu.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/zom/object.h"
#include "hw/arm/omap.h"
#include "hw/block/ecc.h"
#include "hw/block/nand.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {

struct OmapGpmcCs {
    uint32_t config[7] = {};
    MemoryRegion* iomem = nullptr;
    MemoryRegion* container = nullptr;
    MemoryRegion* mapped = nullptr;  ///< What the container holds: the type may change while it is mapped.
    MemoryRegion nandiomem;
    Device* dev = nullptr;
};

struct OmapGpmc {
    IRQ* irq = nullptr;
    IRQ* drq = nullptr;
    MemoryRegion iomem;
    int accept_256 = 0;
    uint8_t revision = 0;
    uint8_t sysconfig = 0;
    uint16_t irqst = 0;
    uint16_t irqen = 0;
    uint16_t lastirq = 0;
    uint16_t timeout = 0;
    uint16_t config = 0;
    OmapGpmcCs cs_file[8];
    int ecc_cs = 0;
    int ecc_ptr = 0;
    uint32_t ecc_cfg = 0;
    EccState ecc[9];
    struct Prefetch {
        uint32_t config1 = 0;
        uint32_t transfercount = 0;
        int startengine = 0;
        int fifopointer = 0;
        int count = 0;
        MemoryRegion iomem;
        uint8_t fifo[64] = {};
    } prefetch;
};

namespace {

constexpr int OMAP_GPMC_8BIT = 0;
constexpr int OMAP_GPMC_16BIT = 1;
constexpr int OMAP_GPMC_NOR = 0;
constexpr int OMAP_GPMC_NAND = 2;

int cs_devicetype(const OmapGpmcCs* f) { return (f->config[0] >> 10) & 3; }
int cs_devicesize(const OmapGpmcCs* f) { return (f->config[0] >> 12) & 3; }
bool is16bit(const OmapGpmcCs* f) { return cs_devicesize(f) != 0; }
int prefetch_cs(uint32_t config1) { return (config1 >> 24) & 7; }
int prefetch_threshold(uint32_t config1) { return (config1 >> 8) & 0x7f; }

void omap_gpmc_int_update(OmapGpmc* s) {
    // The FIFO-threshold event, then the line when the enabled status changed.
    if (s->prefetch.fifopointer >= prefetch_threshold(s->prefetch.config1)) {
        s->irqst |= 1;
    }
    const uint16_t level = s->irqst & s->irqen;
    if (level != s->lastirq) {
        zova_set_irq(s->irq, level != 0);
        s->lastirq = level;
    }
}

void omap_gpmc_dma_update(OmapGpmc* s, int value) {
    if (s->prefetch.config1 & 4) {
        zova_set_irq(s->drq, value);
    }
}

// Access functions for when a NAND-like device is mapped into memory: all addresses in the region behave like
// accesses to the relevant data port.
uint64_t omap_nand_read(OmapGpmcCs* f, hwaddr, unsigned size) {
    if (!f->dev) {
        return 0;  // a NAND chip select with no chip reads as 0
    }
    nand_setpins(f->dev, 0, 0, 0, 1, 0);
    uint64_t v = 0;
    switch (is16bit(f) ? 1 : 0) {
    case 0:  // 8-bit
        switch (size) {
        case 1: return nand_getio(f->dev) & 0xff;
        case 2:
            v = nand_getio(f->dev) & 0xff;
            v |= (nand_getio(f->dev) & 0xff) << 8;
            return v;
        default:
            v = nand_getio(f->dev) & 0xff;
            v |= (nand_getio(f->dev) & 0xff) << 8;
            v |= (nand_getio(f->dev) & 0xff) << 16;
            v |= uint64_t(nand_getio(f->dev) & 0xff) << 24;
            return v;
        }
    default:  // 16-bit
        switch (size) {
        case 1: return nand_getio(f->dev) & 0xff;
        case 2: return nand_getio(f->dev) & 0xffff;
        default:
            v = nand_getio(f->dev) & 0xffff;
            v |= uint64_t(nand_getio(f->dev) & 0xffff) << 16;
            return v;
        }
    }
}

void omap_nand_setio(Device* dev, uint64_t value, int nandsize, unsigned size) {
    // Writes a value of `size` bytes as I/O cycles of the chip's width.
    if (nandsize == OMAP_GPMC_8BIT) {
        switch (size) {
        case 1: nand_setio(dev, value & 0xff); break;
        case 2:
            nand_setio(dev, value & 0xff);
            nand_setio(dev, (value >> 8) & 0xff);
            break;
        default:
            nand_setio(dev, value & 0xff);
            nand_setio(dev, (value >> 8) & 0xff);
            nand_setio(dev, (value >> 16) & 0xff);
            nand_setio(dev, (value >> 24) & 0xff);
            break;
        }
    } else {
        switch (size) {
        case 1:
        case 2: nand_setio(dev, value & 0xffff); break;
        default:
            nand_setio(dev, value & 0xffff);
            nand_setio(dev, (value >> 16) & 0xffff);
            break;
        }
    }
}

void omap_nand_write(OmapGpmcCs* f, hwaddr, uint64_t value, unsigned size) {
    if (!f->dev) {
        return;
    }
    nand_setpins(f->dev, 0, 0, 0, 1, 0);
    omap_nand_setio(f->dev, value, is16bit(f) ? OMAP_GPMC_16BIT : OMAP_GPMC_8BIT, size);
}

constexpr MemoryRegionOps omap_nand_ops{
    .read = hook<omap_nand_read>,
    .write = hook<omap_nand_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void fill_prefetch_fifo(OmapGpmc* s) {
    // Fill the prefetch FIFO by reading data from NAND. We do this synchronously, unlike the hardware.
    OmapGpmcCs* f = &s->cs_file[prefetch_cs(s->prefetch.config1)];
    int bytes = 64 - s->prefetch.fifopointer;
    if (bytes > s->prefetch.count) {
        bytes = s->prefetch.count;
    }
    if (is16bit(f)) {
        bytes &= ~1;
    }
    s->prefetch.count -= bytes;
    s->prefetch.fifopointer += bytes;
    // The data already held moves down so that it sits just before the new data.
    const int fptr = 64 - s->prefetch.fifopointer;
    memmove(s->prefetch.fifo + fptr, s->prefetch.fifo + fptr + bytes, size_t(s->prefetch.fifopointer - bytes));
    int pos = 64 - bytes;
    while (bytes) {
        if (is16bit(f)) {
            const uint32_t v = uint32_t(omap_nand_read(f, 0, 2));
            s->prefetch.fifo[pos++] = uint8_t(v);
            s->prefetch.fifo[pos++] = uint8_t(v >> 8);
            bytes -= 2;
        } else {
            s->prefetch.fifo[pos++] = uint8_t(omap_nand_read(f, 0, 1));
            bytes--;
        }
    }
    if (s->prefetch.startengine && s->prefetch.count == 0) {
        // This is the terminal count event.
        s->irqst |= 2;
        s->prefetch.startengine = 0;
    }
    // If there are any bytes in the FIFO at this point then we must raise a DMA request.
    if (s->prefetch.fifopointer != 0) {
        omap_gpmc_dma_update(s, 1);
    }
    omap_gpmc_int_update(s);
}

// Access functions for a NAND-like device when the prefetch/postwrite engine is enabled: all addresses in the
// region behave like accesses to the relevant data port.
uint64_t omap_gpmc_prefetch_read(OmapGpmc* s, hwaddr, unsigned) {
    if (s->prefetch.config1 & 1) {
        // The engine is set up for writes: reads return nothing.
        return 0;
    }
    // Note that trying to read an empty fifo repeats the last byte.
    if (s->prefetch.fifopointer) {
        s->prefetch.fifopointer--;
    }
    const uint8_t data = s->prefetch.fifo[63 - s->prefetch.fifopointer];
    if (s->prefetch.fifopointer == 64 - prefetch_threshold(s->prefetch.config1)) {
        // We've drained THRESHOLD bytes now; refill the FIFO.
        omap_gpmc_dma_update(s, 0);
        fill_prefetch_fifo(s);
    }
    omap_gpmc_int_update(s);
    return data;
}

void omap_gpmc_prefetch_write(OmapGpmc* s, hwaddr, uint64_t value, unsigned) {
    OmapGpmcCs* f = &s->cs_file[prefetch_cs(s->prefetch.config1)];
    if (!(s->prefetch.config1 & 1)) {
        // The engine is set up for reads: writes are ignored.
        return;
    }
    if (s->prefetch.count == 0) {
        // The engine is not transferring: the write is ignored.
        return;
    }
    if (is16bit(f)) {
        // The byte pairs up with the next into a half-word.
        if (s->prefetch.fifopointer == 64) {
            s->prefetch.fifo[0] = uint8_t(value);
            s->prefetch.fifopointer--;
        } else {
            const uint32_t v = s->prefetch.fifo[0] | (uint32_t(value & 0xff) << 8);
            omap_nand_write(f, 0, v, 2);
            s->prefetch.count--;
            s->prefetch.fifopointer = 64;
        }
    } else {
        // Just write the byte out to the NAND now.
        omap_nand_write(f, 0, value, 1);
        s->prefetch.count--;
    }
    if (s->prefetch.count == 0) {
        // This is the terminal count event.
        s->irqst |= 2;
        s->prefetch.startengine = 0;
    }
    omap_gpmc_int_update(s);
}

constexpr MemoryRegionOps omap_prefetch_ops{
    .read = hook<omap_gpmc_prefetch_read>,
    .write = hook<omap_gpmc_prefetch_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

MemoryRegion* omap_gpmc_cs_memregion(OmapGpmc* s, int cs) {
    // Return the MemoryRegion* to map/unmap for this chip select.
    OmapGpmcCs* f = &s->cs_file[cs];
    if (cs_devicetype(f) == OMAP_GPMC_NOR) {
        return f->iomem;
    }
    if ((s->prefetch.config1 & 0x80) && prefetch_cs(s->prefetch.config1) == cs) {
        return &s->prefetch.iomem;
    }
    return &f->nandiomem;
}

void omap_gpmc_cs_map(OmapGpmc* s, int cs) {
    OmapGpmcCs* f = &s->cs_file[cs];
    const uint32_t mask = (f->config[6] >> 8) & 0xf;
    const uint32_t base = f->config[6] & 0x3f;
    if (!f->iomem && !f->dev) {
        return;
    }
    if (!(f->config[6] & (1 << 6))) {
        // Do nothing unless CSVALID.
        return;
    }
    // Chip selects are not checked for overlap.
    if (mask != 0x8 && mask != 0xc && mask != 0xe && mask != 0xf && !(s->accept_256 && !mask)) {
        log_guest_error("omap_gpmc_cs_map: invalid chip-select mask address (0x%x)\n", mask);
    }
    // A device type whose region is not attached (a NOR type on a NAND-only chip select) maps nothing.
    MemoryRegion* region = omap_gpmc_cs_memregion(s, cs);
    if (!region) {
        return;
    }
    const hwaddr base_addr = hwaddr(base) << 24;
    const uint64_t size = uint64_t(((mask << 24) ^ 0x0fffffff) + 1);
    f->container = new MemoryRegion;
    f->mapped = region;
    memory_region_init_container(f->container, nullptr, "omap-gpmc-file", size);
    memory_region_attach_subregion(f->container, 0, region);
    memory_region_attach_subregion(get_system_memory_root(), base_addr, f->container);
}

void omap_gpmc_cs_unmap(OmapGpmc* s, int cs) {
    OmapGpmcCs* f = &s->cs_file[cs];
    // Whatever was mapped, under the configuration of the moment it was.
    if (!f->container) {
        return;
    }
    memory_region_del_subregion(f->container, std::exchange(f->mapped, nullptr));
    memory_region_release(f->container);
    // The flat views of a moment ago may still be in use.
    rcu_delete(std::exchange(f->container, nullptr));
}

void omap_gpmc_reset_cs(OmapGpmc* s) {
    for (int i = 0; i < 8; i++) {
        omap_gpmc_cs_unmap(s, i);
        OmapGpmcCs& f = s->cs_file[i];
        f.config[0] = f.config[0] & (i ? 0x403c00u : 0x433e00u);  // the device type and size survive
        f.config[1] = 0x101001;
        f.config[2] = 0x020201;
        f.config[3] = 0x10031003;
        f.config[4] = 0x10f1111;
        f.config[5] = 0;
        f.config[6] = 0xf00;
        if (i == 0) {
            f.config[6] |= 1 << 6;  // CSVALID
        }
        omap_gpmc_cs_map(s, i);
    }
}

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField SYSCONFIG_SOFTRESET{1};
constexpr uint32_t SYSCONFIG_KEPT = 0x19;
constexpr BitField PREFETCH_CONFIG1_ACCESSMODE{0};  // set for writes
[[maybe_unused]] constexpr BitField PREFETCH_CONFIG1_ENABLE{7};
constexpr uint32_t PREFETCH_CONFIG1_KEPT = 0x7f8f7fbf;
constexpr uint32_t PREFETCH_CONFIG1_REMAP = 0x80 | 0x7000000;  // the engine's enable and chip select
constexpr uint32_t PREFETCH_CONFIG2_KEPT = 0x3fff;
constexpr BitField PREFETCH_CONTROL_STARTENGINE{0};
[[maybe_unused]] constexpr BitField PREFETCH_STATUS_COUNT{0, 14};
constexpr BitField PREFETCH_STATUS_THRESHOLD{16};
constexpr BitField PREFETCH_STATUS_FIFOPOINTER{24, 7};
constexpr BitField ECC_CONTROL_POINTER{0, 4};
constexpr BitField ECC_CONTROL_CLEAR{8};
constexpr BitField TESTMODE{0, 3};
constexpr uint32_t CONFIG7_KEPT = 0xf7f;

constexpr hwaddr CS0 = 0x060;
constexpr hwaddr CS_STRIDE = 0x30;
[[maybe_unused]] constexpr hwaddr NAND_COMMAND = 0x1c, NAND_ADDRESS = 0x20,
                                  NAND_DATA = 0x24;  // within a chip select's registers

uint32_t omap_gpmc_sysconfig_write(OmapGpmc* s, hwaddr, uint32_t value) {
    if ((value >> 3) == 0x3) {
        log_guest_error("omap_gpmc_write: bad SDRAM idle mode %li\n", long(value >> 3));
    }
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_gpmc_regs_reset(s);
    }
    return value;
}

void omap_gpmc_interrupt_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t) { omap_gpmc_int_update(s); }

template <int Cs, int Word>
constexpr RegisterField<OmapGpmc> cs_config{
    .get = [](OmapGpmc* s, unsigned) { return s->cs_file[Cs].config[Word]; },
    .set = [](OmapGpmc* s, unsigned, uint32_t value) { s->cs_file[Cs].config[Word] = value; },
};

// A change of the window's base, size or validity maps the chip select again.
template <int Cs>
void omap_gpmc_config7_written(OmapGpmc* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & CONFIG7_KEPT) {
        omap_gpmc_cs_unmap(s, Cs);
        omap_gpmc_cs_map(s, Cs);
    }
}

// The engine's set-up does not change while it runs.
void omap_gpmc_prefetch_config1_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t value) {
    if (s->prefetch.startengine) {
        return;
    }
    const uint32_t newconfig1 = value & PREFETCH_CONFIG1_KEPT;
    const uint32_t changed = newconfig1 ^ s->prefetch.config1;
    if (changed & PREFETCH_CONFIG1_REMAP) {
        // Turning the engine on or off, or mapping it somewhere else: the chip selects that it leaves and takes
        // are mapped again.
        const int oldcs = prefetch_cs(s->prefetch.config1);
        const int newcs = prefetch_cs(newconfig1);
        omap_gpmc_cs_unmap(s, oldcs);
        if (oldcs != newcs) {
            omap_gpmc_cs_unmap(s, newcs);
        }
        s->prefetch.config1 = newconfig1;
        omap_gpmc_cs_map(s, oldcs);
        if (oldcs != newcs) {
            omap_gpmc_cs_map(s, newcs);
        }
    } else {
        s->prefetch.config1 = newconfig1;
    }
}

uint32_t omap_gpmc_prefetch_config1_read(OmapGpmc* s, hwaddr, uint32_t) { return s->prefetch.config1; }

void omap_gpmc_prefetch_config2_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t value) {
    if (!s->prefetch.startengine) {
        s->prefetch.transfercount = value & PREFETCH_CONFIG2_KEPT;
    }
}

uint32_t omap_gpmc_prefetch_config2_read(OmapGpmc* s, hwaddr, uint32_t) { return s->prefetch.transfercount; }

void omap_gpmc_prefetch_control_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t value) {
    if (s->prefetch.startengine == int(PREFETCH_CONTROL_STARTENGINE.get(value))) {
        return;
    }
    s->prefetch.startengine = int(PREFETCH_CONTROL_STARTENGINE.get(value));
    if (s->prefetch.startengine) {
        // Prefetch count is actually in units of the device's width.
        s->prefetch.count = int(s->prefetch.transfercount);
        if (PREFETCH_CONFIG1_ACCESSMODE.get(s->prefetch.config1)) {
            // Write mode: the FIFO is all free.
            s->prefetch.fifopointer = 64;
        } else {
            // Read mode: the FIFO is filled at once.
            s->prefetch.fifopointer = 0;
            fill_prefetch_fifo(s);
        }
    } else {
        // Stopping the engine.
        s->prefetch.count = 0;
    }
    omap_gpmc_int_update(s);
}

uint32_t omap_gpmc_prefetch_control_read(OmapGpmc* s, hwaddr, uint32_t) { return uint32_t(s->prefetch.startengine); }

// The threshold status is set from the threshold on.
uint32_t omap_gpmc_prefetch_status_read(OmapGpmc* s, hwaddr, uint32_t) {
    uint32_t v = uint32_t(s->prefetch.fifopointer) << PREFETCH_STATUS_FIFOPOINTER.shift;
    if (s->prefetch.fifopointer >= prefetch_threshold(s->prefetch.config1)) {
        v |= uint32_t(PREFETCH_STATUS_THRESHOLD.mask());
    }
    return v | uint32_t(s->prefetch.count);
}

// A write sets the configuration the controller has always kept, whatever was written.
void omap_gpmc_ecc_config_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t) { s->ecc_cs = 0x8f; }

uint32_t omap_gpmc_ecc_config_read(OmapGpmc* s, hwaddr, uint32_t) { return s->ecc_cs; }

void omap_gpmc_ecc_control_written(OmapGpmc* s, hwaddr, uint32_t, uint32_t value) {
    if (ECC_CONTROL_CLEAR.get(value)) {
        for (EccState& e : s->ecc) {
            ecc_reset(&e);
        }
    }
    s->ecc_ptr = int(ECC_CONTROL_POINTER.get(value));
    if (s->ecc_ptr == 0 || s->ecc_ptr > 9) {
        s->ecc_ptr = 0;
        s->ecc_cs &= ~1;
    }
}

uint32_t omap_gpmc_ecc_control_read(OmapGpmc* s, hwaddr, uint32_t) { return uint32_t(s->ecc_ptr); }

// The ninth result reads the first's parity again.
uint32_t omap_gpmc_ecc_result_read(OmapGpmc* s, hwaddr offset, uint32_t) {
    const EccState& e = s->ecc[(offset >> 2) & 7];
    return (uint32_t(e.cp) & 0x07) | ((uint32_t(e.cp) & 0x38) << 13) | ((uint32_t(e.lp[0]) & 0x1ff) << 3) |
           ((uint32_t(e.lp[1]) & 0x1ff) << 19);
}

void omap_gpmc_testmode_written(OmapGpmc*, hwaddr, uint32_t, uint32_t value) {
    if (TESTMODE.get(value)) {
        log_unimp("omap_gpmc_write: test mode enable attempt\n");
    }
}

using OmapGpmcRow = RegisterRow<OmapGpmc>;

// A chip select's seven configuration words, 0x30 bytes apart from 0x60 on; its NAND ports follow them.
template <int Cs>
constexpr std::array<OmapGpmcRow, 7> omap_gpmc_cs_rows{{
    {.offset = CS0 + CS_STRIDE * Cs + 0x00, .name = "GPMC_CONFIG1", .field = cs_config<Cs, 0>, .ro = ~0xffef3e13u},
    {.offset = CS0 + CS_STRIDE * Cs + 0x04, .name = "GPMC_CONFIG2", .field = cs_config<Cs, 1>, .ro = ~0x001f1f8fu},
    {.offset = CS0 + CS_STRIDE * Cs + 0x08, .name = "GPMC_CONFIG3", .field = cs_config<Cs, 2>, .ro = ~0x001f1f8fu},
    {.offset = CS0 + CS_STRIDE * Cs + 0x0c, .name = "GPMC_CONFIG4", .field = cs_config<Cs, 3>, .ro = ~0x1f8f1f8fu},
    {.offset = CS0 + CS_STRIDE * Cs + 0x10, .name = "GPMC_CONFIG5", .field = cs_config<Cs, 4>, .ro = ~0x0f1f1f1fu},
    {.offset = CS0 + CS_STRIDE * Cs + 0x14, .name = "GPMC_CONFIG6", .field = cs_config<Cs, 5>, .ro = ~0x00000fcfu},
    {.offset = CS0 + CS_STRIDE * Cs + 0x18,
     .name = "GPMC_CONFIG7",
     .field = cs_config<Cs, 6>,
     .ro = ~CONFIG7_KEPT,
     .post_write = omap_gpmc_config7_written<Cs>},
}};

constexpr OmapGpmcRow omap_gpmc_head_rows[] = {
    {.offset = 0x000, .name = "GPMC_REVISION", .field = register_field<&OmapGpmc::revision>, .ro = RO},
    {.offset = 0x010,
     .name = "GPMC_SYSCONFIG",
     .field = register_field<&OmapGpmc::sysconfig>,
     .ro = ~SYSCONFIG_KEPT,
     .pre_write = omap_gpmc_sysconfig_write},
    {.offset = 0x014, .name = "GPMC_SYSSTATUS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x018,
     .name = "GPMC_IRQSTATUS",
     .field = register_field<&OmapGpmc::irqst>,
     .w1c = ~uint32_t{0},
     .post_write = omap_gpmc_interrupt_written},
    {.offset = 0x01c,
     .name = "GPMC_IRQENABLE",
     .field = register_field<&OmapGpmc::irqen>,
     .ro = ~0xf03u,
     .post_write = omap_gpmc_interrupt_written},
    {.offset = 0x040, .name = "GPMC_TIMEOUT_CONTROL", .field = register_field<&OmapGpmc::timeout>, .ro = ~0x1ff1u},
    {.offset = 0x044, .name = "GPMC_ERR_ADDRESS"},
    {.offset = 0x048, .name = "GPMC_ERR_TYPE"},
    {.offset = 0x050, .name = "GPMC_CONFIG", .field = register_field<&OmapGpmc::config>, .ro = ~0xf13u},
    {.offset = 0x054, .name = "GPMC_STATUS", .reset = 0x001, .ro = RO},
};

constexpr OmapGpmcRow omap_gpmc_tail_rows[] = {
    {.offset = 0x1e0,
     .name = "GPMC_PREFETCH_CONFIG1",
     .post_write = omap_gpmc_prefetch_config1_written,
     .post_read = omap_gpmc_prefetch_config1_read},
    {.offset = 0x1e4,
     .name = "GPMC_PREFETCH_CONFIG2",
     .post_write = omap_gpmc_prefetch_config2_written,
     .post_read = omap_gpmc_prefetch_config2_read},
    {.offset = 0x1ec,
     .name = "GPMC_PREFETCH_CONTROL",
     .post_write = omap_gpmc_prefetch_control_written,
     .post_read = omap_gpmc_prefetch_control_read},
    {.offset = 0x1f0, .name = "GPMC_PREFETCH_STATUS", .ro = RO, .post_read = omap_gpmc_prefetch_status_read},
    {.offset = 0x1f4,
     .name = "GPMC_ECC_CONFIG",
     .post_write = omap_gpmc_ecc_config_written,
     .post_read = omap_gpmc_ecc_config_read},
    {.offset = 0x1f8,
     .name = "GPMC_ECC_CONTROL",
     .post_write = omap_gpmc_ecc_control_written,
     .post_read = omap_gpmc_ecc_control_read},
    {.offset = 0x1fc, .name = "GPMC_ECC_SIZE_CONFIG", .field = register_field<&OmapGpmc::ecc_cfg>, .ro = ~0x3fcff1ffu},
    {.offset = 0x200, .name = "GPMC_ECC_RESULT", .count = 9, .ro = RO, .post_read = omap_gpmc_ecc_result_read},
    {.offset = 0x230, .name = "GPMC_TESTMODE_CTRL", .post_write = omap_gpmc_testmode_written},
    {.offset = 0x234, .name = "GPMC_PSA_LSB", .ro = RO},
    {.offset = 0x238, .name = "GPMC_PSA_MSB", .ro = RO},
};

constexpr auto omap_gpmc_rows = [] {
    std::array<OmapGpmcRow, std::size(omap_gpmc_head_rows) + 8 * 7 + std::size(omap_gpmc_tail_rows)> rows{};
    size_t n = 0;
    for (const OmapGpmcRow& row : omap_gpmc_head_rows) {
        rows[n++] = row;
    }
    for (const auto& cs : {omap_gpmc_cs_rows<0>, omap_gpmc_cs_rows<1>, omap_gpmc_cs_rows<2>, omap_gpmc_cs_rows<3>,
                           omap_gpmc_cs_rows<4>, omap_gpmc_cs_rows<5>, omap_gpmc_cs_rows<6>, omap_gpmc_cs_rows<7>}) {
        for (const OmapGpmcRow& row : cs) {
            rows[n++] = row;
        }
    }
    for (const OmapGpmcRow& row : omap_gpmc_tail_rows) {
        rows[n++] = row;
    }
    return rows;
}();
static_assert(register_rows_valid(std::span<const OmapGpmcRow>(omap_gpmc_rows)));

constexpr RegisterMap<OmapGpmc> omap_gpmc_map{
    .rows = omap_gpmc_rows, .read_prefix = "omap_gpmc_read", .write_prefix = "omap_gpmc_write"};

// The NAND command, address and data ports of a chip select take accesses of any width at any of their bytes,
// and move as many bytes as the access has; the map's registers are 32 bits only. Null for no port.
OmapGpmcCs* omap_gpmc_nand_port(OmapGpmc* s, hwaddr addr, hwaddr* port) {
    // The decoding has always ended at the first byte of the last chip select's data port.
    if (addr < CS0 || addr > CS0 + 7 * CS_STRIDE + NAND_DATA) {
        return nullptr;
    }
    const hwaddr reg = (addr - CS0) % CS_STRIDE;
    if (reg < NAND_COMMAND || reg >= NAND_DATA + 4) {
        return nullptr;
    }
    *port = reg & ~hwaddr(3);
    return &s->cs_file[(addr - CS0) / CS_STRIDE];
}

uint64_t omap_gpmc_read(OmapGpmc* s, hwaddr addr, unsigned size) {
    hwaddr port = 0;
    if (OmapGpmcCs* f = omap_gpmc_nand_port(s, addr, &port)) {
        if (port != NAND_DATA) {
            register_map_log_bad_offset("omap_gpmc_read", addr, false);
            return 0;
        }
        return cs_devicetype(f) == OMAP_GPMC_NAND ? omap_nand_read(f, 0, size) : 0;
    }
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    return register_map_read(omap_gpmc_map, s, addr, size);
}

void omap_gpmc_write(OmapGpmc* s, hwaddr addr, uint64_t value, unsigned size) {
    hwaddr port = 0;
    if (OmapGpmcCs* f = omap_gpmc_nand_port(s, addr, &port)) {
        if (cs_devicetype(f) != OMAP_GPMC_NAND) {
            return;
        }
        if (port == NAND_DATA) {
            omap_nand_write(f, 0, value, size);
        } else if (f->dev) {
            if (port == NAND_COMMAND) {
                nand_setpins(f->dev, 1, 0, 0, 1, 0);  // CLE
            } else {
                nand_setpins(f->dev, 0, 1, 0, 1, 0);  // ALE
            }
            omap_nand_setio(f->dev, value, is16bit(f) ? OMAP_GPMC_16BIT : OMAP_GPMC_8BIT, size);
        }
        return;
    }
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    register_map_write(omap_gpmc_map, s, addr, uint32_t(value), size);
}

constexpr MemoryRegionOps omap_gpmc_ops{
    .read = hook<omap_gpmc_read>,
    .write = hook<omap_gpmc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

}  // namespace

void omap_gpmc_regs_reset(OmapGpmc* s) {
    s->sysconfig = 0;
    s->irqst = 0;
    s->irqen = 0;
    omap_gpmc_int_update(s);
    omap_gpmc_reset_cs(s);
    s->timeout = 0;
    s->config = 0xa00;
    s->prefetch.config1 = 0x00004000;
    s->prefetch.transfercount = 0x00000000;
    s->prefetch.startengine = 0;
    s->prefetch.fifopointer = 0;
    s->prefetch.count = 0;
    s->ecc_cs = 0;
    s->ecc_ptr = 0;
    s->ecc_cfg = 0x3fcff000;
    for (EccState& e : s->ecc) {
        ecc_reset(&e);
    }
}

OmapGpmcPtr omap_gpmc_create(OmapMpuState* mpu, hwaddr base, IRQ* irq, IRQ* drq) {
    OmapGpmcPtr owner(new OmapGpmc);
    OmapGpmc* s = owner.get();
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_gpmc_ops, s, "omap-gpmc", 0x1000);
    memory_region_attach_subregion(get_system_memory_root(), base, &s->iomem);
    s->irq = irq;
    s->drq = drq;
    s->accept_256 = mpu->mpu_model == 10;  // only the OMAP3630 addresses 256 MiB windows
    s->revision = (mpu->mpu_model == omap3530 || mpu->mpu_model == 10) ? 0x50 : 0x20;
    s->lastirq = 0;
    omap_gpmc_regs_reset(s);
    // Each chip select has its own NAND window, whose opaque says which one it is.
    for (int cs = 0; cs < 8; cs++) {
        memory_region_init_with_ops(&s->cs_file[cs].nandiomem, nullptr, &omap_nand_ops, &s->cs_file[cs], "omap-nand",
                                    256 * 1024 * 1024);
    }
    memory_region_init_with_ops(&s->prefetch.iomem, nullptr, &omap_prefetch_ops, s, "omap-gpmc-prefetch",
                                256 * 1024 * 1024);
    return owner;
}

// The devices on the chip selects are the board's.
void omap_gpmc_free(OmapGpmc* s) {
    for (int cs = 0; cs < 8; cs++) {
        omap_gpmc_cs_unmap(s, cs);
    }
    OmapGpmcCs* f = s->cs_file;
    omap_block_retire(s, {&s->iomem, &s->prefetch.iomem, &f[0].nandiomem, &f[1].nandiomem, &f[2].nandiomem,
                          &f[3].nandiomem, &f[4].nandiomem, &f[5].nandiomem, &f[6].nandiomem, &f[7].nandiomem});
}

void omap_gpmc_attach(OmapGpmc* s, int cs, MemoryRegion* iomem) {
    assert(iomem);
    if (unsigned(cs) >= 8) {
        error_print_fmt("%s: bad chip-select %i\n", "omap_gpmc_attach", cs);
        exit(255);
    }
    OmapGpmcCs* f = &s->cs_file[cs];
    omap_gpmc_cs_unmap(s, cs);
    f->config[0] &= ~(0xf << 10);
    f->iomem = iomem;
    omap_gpmc_cs_map(s, cs);
}

void omap_gpmc_attach_nand(OmapGpmc* s, int cs, Device* nand) {
    assert(nand);
    if (unsigned(cs) >= 8) {
        error_print_fmt("%s: bad chip-select %i\n", "omap_gpmc_attach_nand", cs);
        exit(255);
    }
    OmapGpmcCs* f = &s->cs_file[cs];
    omap_gpmc_cs_unmap(s, cs);
    f->config[0] &= ~(0xf << 10);
    f->config[0] |= uint32_t(OMAP_GPMC_NAND << 10);
    f->dev = nand;
    if (nand_getbuswidth(f->dev) == 16) {
        f->config[0] |= uint32_t(OMAP_GPMC_16BIT << 12);
    }
    omap_gpmc_cs_map(s, cs);
}

}  // namespace zova
