// The OMAP2 GPMC: chip-select windows placed by each chip select's seventh configuration word, NAND command,
// address and data ports, a 64-byte prefetch and write-posting FIFO, and ECC registers.

#include "hw/misc/omap_gpmc.h"
#include "base/util/error_report.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/async/rcu.h"
#include "base/util/log.h"
#include "base/zom/object.h"
#include "hw/arm/omap.h"
#include "hw/block/ecc.h"
#include "hw/block/nand.h"
#include "machine/device/irq.h"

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

int gpmc_wordaccess_only(hwaddr addr) {
    // Everything except the NAND command, address and data ports is 32 bits only.
    if (addr >= 0x60 && addr <= 0x1d4) {
        const int cs = int((addr - 0x60) / 0x30);
        const hwaddr reg = addr - 0x60 - hwaddr(cs) * 0x30;
        if (reg >= 0x1c && reg <= 0x27) {
            return 0;
        }
    }
    return 1;
}

uint64_t omap_gpmc_read(OmapGpmc* s, hwaddr addr, unsigned size) {
    if (size != 4 && gpmc_wordaccess_only(addr)) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x000: return s->revision;   // GPMC_REVISION
    case 0x010: return s->sysconfig;  // GPMC_SYSCONFIG
    case 0x014: return 1;             // GPMC_SYSSTATUS: reset done
    case 0x018: return s->irqst;      // GPMC_IRQSTATUS
    case 0x01c: return s->irqen;      // GPMC_IRQENABLE
    case 0x040: return s->timeout;    // GPMC_TIMEOUT_CONTROL
    case 0x044:                       // GPMC_ERR_ADDRESS
    case 0x048: return 0;             // GPMC_ERR_TYPE
    case 0x050: return s->config;     // GPMC_CONFIG
    case 0x054: return 0x001;         // GPMC_STATUS
    case 0x060 ... 0x1d4: {
        const int cs = int((addr - 0x060) / 0x30);
        const hwaddr reg = addr - 0x060 - hwaddr(cs) * 0x30;
        OmapGpmcCs* f = &s->cs_file[cs];
        switch (reg) {
        case 0x00: return f->config[0];  // GPMC_CONFIG1
        case 0x04: return f->config[1];  // GPMC_CONFIG2
        case 0x08: return f->config[2];  // GPMC_CONFIG3
        case 0x0c: return f->config[3];  // GPMC_CONFIG4
        case 0x10: return f->config[4];  // GPMC_CONFIG5
        case 0x14: return f->config[5];  // GPMC_CONFIG6
        case 0x18: return f->config[6];  // GPMC_CONFIG7
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:  // GPMC_NAND_DATA
            if (cs_devicetype(f) == OMAP_GPMC_NAND) {
                return omap_nand_read(f, 0, size);
            }
            return 0;
        default: break;
        }
        break;
    }
    case 0x1e0: return s->prefetch.config1;                // GPMC_PREFETCH_CONFIG1
    case 0x1e4: return s->prefetch.transfercount;          // GPMC_PREFETCH_CONFIG2
    case 0x1ec: return uint64_t(s->prefetch.startengine);  // GPMC_PREFETCH_CONTROL
    case 0x1f0: {                                          // GPMC_PREFETCH_STATUS
        // The threshold status is set from the threshold on.
        uint32_t v = uint32_t(s->prefetch.fifopointer << 24);
        if (s->prefetch.fifopointer >= prefetch_threshold(s->prefetch.config1)) {
            v |= 1 << 16;
        }
        v |= uint32_t(s->prefetch.count);
        return v;
    }
    case 0x1f4: return s->ecc_cs;             // GPMC_ECC_CONFIG
    case 0x1f8: return uint64_t(s->ecc_ptr);  // GPMC_ECC_CONTROL
    case 0x1fc: return s->ecc_cfg;            // GPMC_ECC_SIZE_CONFIG
    case 0x200 ... 0x220: {                   // GPMC_ECC_RESULT
        const EccState& e = s->ecc[(addr >> 2) & 7];
        return (uint32_t(e.cp) & 0x07) | ((uint32_t(e.cp) & 0x38) << 13) | ((uint32_t(e.lp[0]) & 0x1ff) << 3) |
               ((uint32_t(e.lp[1]) & 0x1ff) << 19);
    }
    case 0x230:            // GPMC_TESTMODE_CTRL
    case 0x234:            // GPMC_PSA_LSB
    case 0x238: return 0;  // GPMC_PSA_MSB
    default: break;
    }
    log_guest_error("omap_gpmc_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_gpmc_write(OmapGpmc* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4 && gpmc_wordaccess_only(addr)) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x000:            // GPMC_REVISION
    case 0x014:            // GPMC_SYSSTATUS
    case 0x054:            // GPMC_STATUS
    case 0x1f0:            // GPMC_PREFETCH_STATUS
    case 0x200 ... 0x220:  // GPMC_ECC_RESULT
    case 0x234:            // GPMC_PSA_LSB
    case 0x238:            // GPMC_PSA_MSB
        log_guest_error("omap_gpmc_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x010:  // GPMC_SYSCONFIG
        if ((value >> 3) == 0x3) {
            log_guest_error("omap_gpmc_write: bad SDRAM idle mode %li\n", long(value >> 3));
        }
        if (value & 2) {
            omap_gpmc_regs_reset(s);
        }
        s->sysconfig = value & 0x19;
        return;
    case 0x018:  // GPMC_IRQSTATUS
        s->irqst &= uint16_t(~value);
        omap_gpmc_int_update(s);
        return;
    case 0x01c:  // GPMC_IRQENABLE
        s->irqen = value & 0xf03;
        omap_gpmc_int_update(s);
        return;
    case 0x040: s->timeout = value & 0x1ff1; return;  // GPMC_TIMEOUT_CONTROL
    case 0x044:                                       // GPMC_ERR_ADDRESS
    case 0x048: return;                               // GPMC_ERR_TYPE
    case 0x050: s->config = value & 0xf13; return;    // GPMC_CONFIG
    case 0x060 ... 0x1d4: {
        const int cs = int((addr - 0x060) / 0x30);
        const hwaddr reg = addr - 0x060 - hwaddr(cs) * 0x30;
        OmapGpmcCs* f = &s->cs_file[cs];
        switch (reg) {
        case 0x00: f->config[0] = uint32_t(value) & 0xffef3e13; return;  // GPMC_CONFIG1
        case 0x04: f->config[1] = uint32_t(value) & 0x001f1f8f; return;  // GPMC_CONFIG2
        case 0x08: f->config[2] = uint32_t(value) & 0x001f1f8f; return;  // GPMC_CONFIG3
        case 0x0c: f->config[3] = uint32_t(value) & 0x1f8f1f8f; return;  // GPMC_CONFIG4
        case 0x10: f->config[4] = uint32_t(value) & 0x0f1f1f1f; return;  // GPMC_CONFIG5
        case 0x14: f->config[5] = uint32_t(value) & 0x00000fcf; return;  // GPMC_CONFIG6
        case 0x18:                                                       // GPMC_CONFIG7
            if ((f->config[6] ^ value) & 0xf7f) {
                omap_gpmc_cs_unmap(s, cs);
                f->config[6] = uint32_t(value) & 0x00000f7f;
                omap_gpmc_cs_map(s, cs);
            }
            return;
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x1f:  // GPMC_NAND_COMMAND
            if (cs_devicetype(f) == OMAP_GPMC_NAND && f->dev) {
                nand_setpins(f->dev, 1, 0, 0, 1, 0);  // CLE
                omap_nand_setio(f->dev, value, is16bit(f) ? OMAP_GPMC_16BIT : OMAP_GPMC_8BIT, size);
            }
            return;
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23:  // GPMC_NAND_ADDRESS
            if (cs_devicetype(f) == OMAP_GPMC_NAND && f->dev) {
                nand_setpins(f->dev, 0, 1, 0, 1, 0);  // ALE
                omap_nand_setio(f->dev, value, is16bit(f) ? OMAP_GPMC_16BIT : OMAP_GPMC_8BIT, size);
            }
            return;
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:  // GPMC_NAND_DATA
            if (cs_devicetype(f) == OMAP_GPMC_NAND) {
                omap_nand_write(f, 0, value, size);
            }
            return;
        default: break;
        }
        break;
    }
    case 0x1e0:  // GPMC_PREFETCH_CONFIG1
        if (!s->prefetch.startengine) {
            const uint32_t newconfig1 = uint32_t(value) & 0x7f8f7fbf;
            const uint32_t changed = newconfig1 ^ s->prefetch.config1;
            if (changed & (0x80 | 0x7000000)) {
                // Turning the engine on or off, or mapping it somewhere else: the chip selects that it
                // leaves and takes are mapped again.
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
        return;
    case 0x1e4:  // GPMC_PREFETCH_CONFIG2
        if (!s->prefetch.startengine) {
            s->prefetch.transfercount = uint32_t(value) & 0x3fff;
        }
        return;
    case 0x1ec:  // GPMC_PREFETCH_CONTROL
        if (s->prefetch.startengine == int(value & 1)) {
            return;
        }
        s->prefetch.startengine = value & 1;
        if (s->prefetch.startengine) {
            // Prefetch count is actually in units of the device's width.
            s->prefetch.count = int(s->prefetch.transfercount);
            if (s->prefetch.config1 & 1) {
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
        return;
    case 0x1f4: s->ecc_cs = 0x8f; return;  // GPMC_ECC_CONFIG
    case 0x1f8:                            // GPMC_ECC_CONTROL
        if (value & (1 << 8)) {
            for (EccState& e : s->ecc) {
                ecc_reset(&e);
            }
        }
        s->ecc_ptr = int(value & 0xf);
        if (s->ecc_ptr == 0 || s->ecc_ptr > 9) {
            s->ecc_ptr = 0;
            s->ecc_cs &= ~1;
        }
        return;
    case 0x1fc: s->ecc_cfg = uint32_t(value) & 0x3fcff1ff; return;  // GPMC_ECC_SIZE_CONFIG
    case 0x230:                                                     // GPMC_TESTMODE_CTRL
        if (value & 7) {
            log_unimp("%s: test mode enable attempt\n", "omap_gpmc_write");
        }
        return;
    default: break;
    }
    log_guest_error("omap_gpmc_write: Bad register %#08lx\n", uint64_t(addr));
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
