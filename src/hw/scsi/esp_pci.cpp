// The AMD Am53C974 PCI SCSI adapter: the ESP core with a bus-master DMA engine of its own, and the Tekram DC-390,
// an Am53C974 with a serial EEPROM of settings behind two configuration-space registers.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "hw/scsi/esp.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest accesses to one 0x80-byte I/O region are split by offset: 0x00-0x3f reach the embedded
// core's registers, 0x40-0x5f the eight DMA registers and 0x70 the SBAC register. Writing a start
// command loads the working counters and raises the core's DMA enable; the core then moves data
// through the two hooks installed at realize, which advance those counters and latch the done bit.
// The core finds its way back to the card through `dma_ctx`. The DC-390 type wraps realize, exit
// and configuration-space access, and leaves the transfer path alone.
ZOVA_TRACE_EVENT(esp_pci_dma_read, "reg[%d]: 0x%8.8x");
ZOVA_TRACE_EVENT(esp_pci_dma_write, "reg[%d]: 0x%8.8x -> 0x%8.8x");
ZOVA_TRACE_EVENT(esp_pci_dma_idle, "IDLE (%.8x)");
ZOVA_TRACE_EVENT(esp_pci_dma_blast, "BLAST (%.8x)");
ZOVA_TRACE_EVENT(esp_pci_dma_abort, "ABORT (%.8x)");
ZOVA_TRACE_EVENT(esp_pci_dma_start, "START (%.8x)");
ZOVA_TRACE_EVENT(esp_pci_sbac_read, "sbac: 0x%8.8x");
ZOVA_TRACE_EVENT(esp_pci_sbac_write, "sbac: 0x%8.8x -> 0x%8.8x");
ZOVA_TRACE_EVENT(esp_pci_error_invalid_read, "read access at 0x%x");
ZOVA_TRACE_EVENT(esp_pci_error_invalid_write, "write access at 0x%x");
ZOVA_TRACE_EVENT(esp_pci_error_invalid_write_dma, "invalid write of 0x%02x at [0x%x]");
ZOVA_TRACE_EVENT(esp_pci_error_invalid_dma_direction, "invalid DMA transfer direction");

inline constexpr char TYPE_AM53C974_DEVICE[] = "am53c974";
inline constexpr char TYPE_DC390_DEVICE[] = "dc390";

constexpr uint16_t PCI_VENDOR_ID_AMD = 0x1022;
constexpr uint16_t PCI_DEVICE_ID_AMD_SCSI = 0x2020;

// Indexes into `dma_regs`, one 32-bit register each from offset 0x40, so DMA_STAT (5) sits at
// 0x54.
enum DmaReg : unsigned {
    DMA_CMD = 0x0,
    DMA_STC = 0x1,
    DMA_SPA = 0x2,
    DMA_WBC = 0x3,
    DMA_WAC = 0x4,
    DMA_STAT = 0x5,
    DMA_SMDLA = 0x6,
    DMA_WMAC = 0x7,
};

// The low two bits of DMA_CMD select idle, blast, abort or start.
constexpr uint32_t DMA_CMD_MASK = 0x03;
constexpr uint32_t DMA_CMD_DIAG = 0x04;
constexpr uint32_t DMA_CMD_MDL = 0x10;
constexpr uint32_t DMA_CMD_INTE_P = 0x20;
constexpr uint32_t DMA_CMD_INTE_D = 0x40;
// Set when data moves from the target into memory; the DMA hooks compare it with the direction the
// core asks for.
constexpr uint32_t DMA_CMD_DIR = 0x80;

constexpr uint32_t DMA_STAT_PWDN = 0x01;
constexpr uint32_t DMA_STAT_ERROR = 0x02;
constexpr uint32_t DMA_STAT_ABORT = 0x04;
constexpr uint32_t DMA_STAT_DONE = 0x08;
constexpr uint32_t DMA_STAT_SCSIINT = 0x10;
constexpr uint32_t DMA_STAT_BCMBLT = 0x20;

// Selects how the latched error, abort and done bits of DMA_STAT are cleared: by writing ones when
// set, by reading the register when clear.
constexpr uint32_t SBAC_STATUS = 1u << 24;
constexpr uint8_t ESP_RSTAT_INT = 0x80;

struct PCIESPState : PCIDevice {
    MemoryRegion io;
    uint32_t dma_regs[8] = {};
    uint32_t sbac = 0;
    ESPState esp;
};

struct DC390State : PCIESPState {
    // Created in dc390_scsi_realize and released in dc390_scsi_exit; null outside that span.
    Eeprom93xxState* eeprom = nullptr;
};

inline constexpr ObjectCast<PCIESPState> PCI_ESP{TYPE_AM53C974_DEVICE};
inline constexpr ObjectCast<DC390State> DC390{TYPE_DC390_DEVICE};

// With the enable input low, a DMA command given to the core waits until a later start raises it
// again.
void esp_pci_handle_idle(PCIESPState* pci, uint32_t val) {
    trace_esp_pci_dma_idle(val);
    esp_set_dma_enable(&pci->esp, 0);
}

void esp_pci_handle_blast(PCIESPState*, uint32_t val) {
    trace_esp_pci_dma_blast(val);
    log_unimp("am53c974: cmd BLAST not implemented\n");
}

void esp_pci_handle_abort(PCIESPState* pci, uint32_t val) {
    trace_esp_pci_dma_abort(val);
    // An abort with no request in flight has nothing to cancel.
    if (pci->esp.cur_req) {
        scsi_req_cancel(pci->esp.cur_req);
    }
}

// The programmed start values in STC, SPA and SMDLA are copied to working registers, so they
// survive the transfer and a driver can read them back unchanged.
void esp_pci_handle_start(PCIESPState* pci, uint32_t val) {
    trace_esp_pci_dma_start(val);
    pci->dma_regs[DMA_WBC] = pci->dma_regs[DMA_STC];
    pci->dma_regs[DMA_WAC] = pci->dma_regs[DMA_SPA];
    pci->dma_regs[DMA_WMAC] = pci->dma_regs[DMA_SMDLA];
    pci->dma_regs[DMA_STAT] &=
        ~(DMA_STAT_BCMBLT | DMA_STAT_SCSIINT | DMA_STAT_DONE | DMA_STAT_ABORT | DMA_STAT_ERROR | DMA_STAT_PWDN);
    // This has to come last: raising the enable can at once run a command that was waiting, and
    // its transfer uses WBC and WAC and may set the done bit. Loading the counters or clearing the
    // status afterwards would undo that progress.
    esp_set_dma_enable(&pci->esp, 1);
}

void esp_pci_dma_write(PCIESPState* pci, unsigned saddr, uint32_t val) {
    trace_esp_pci_dma_write(int(saddr), pci->dma_regs[saddr], val);
    switch (saddr) {
    case DMA_CMD:
        // Stored before the command is dispatched, because a start may transfer immediately and
        // the DMA hooks take the direction from this register.
        pci->dma_regs[saddr] = val;
        switch (val & DMA_CMD_MASK) {
        case 0x0: esp_pci_handle_idle(pci, val); break;
        case 0x1: esp_pci_handle_blast(pci, val); break;
        case 0x2: esp_pci_handle_abort(pci, val); break;
        case 0x3: esp_pci_handle_start(pci, val); break;
        default: break;
        }
        break;
    case DMA_STC:
    case DMA_SPA:
    case DMA_SMDLA: pci->dma_regs[saddr] = val; break;
    case DMA_STAT:
        if (pci->sbac & SBAC_STATUS) {
            // Clearing is by writing ones.
            pci->dma_regs[saddr] &= ~(val & (DMA_STAT_ERROR | DMA_STAT_ABORT | DMA_STAT_DONE));
        }
        break;
    // The working registers WBC, WAC and WMAC end up here: the guest can read them, but a write is
    // traced and dropped.
    default: trace_esp_pci_error_invalid_write_dma(val, saddr); return;
    }
}

uint32_t esp_pci_dma_read(PCIESPState* pci, unsigned saddr) {
    // Sampled before any clearing below, so the read that clears the latched bits still returns
    // them.
    uint32_t val = pci->dma_regs[saddr];
    if (saddr == DMA_STAT) {
        // The interrupt bit is taken from the core's status register at each read and merged into
        // the result only, not stored in `dma_regs`.
        if (pci->esp.rregs[4] & ESP_RSTAT_INT) {
            val |= DMA_STAT_SCSIINT;
        }
        if (!(pci->sbac & SBAC_STATUS)) {
            // Read to clear.
            pci->dma_regs[DMA_STAT] &= ~(DMA_STAT_ERROR | DMA_STAT_ABORT | DMA_STAT_DONE);
        }
    }
    trace_esp_pci_dma_read(int(saddr), val);
    return val;
}

void esp_pci_io_write(PCIESPState* pci, hwaddr addr, uint64_t val, unsigned size) {
    // For example, writing byte 0x12 at 0x45 while STC holds 0xaabbccdd gives shift 8 and mask
    // 0xff, so 0xaabb12dd is written at 0x44. The current value comes straight from the stored
    // registers and not from the read functions, since reading DMA_STAT can clear bits.
    if (size < 4 || addr & 3) {
        // Narrow accesses reach the aligned 32-bit register, in the lanes they name.
        uint32_t current = 0;
        if (addr < 0x40) {
            current = pci->esp.wregs[addr >> 2];
        } else if (addr < 0x60) {
            current = pci->dma_regs[(addr - 0x40) >> 2];
        } else if (addr < 0x74) {
            current = pci->sbac;
        }
        // The same lanes that a read of this offset returns.
        const unsigned shift = unsigned(addr & 3) * 8;
        // The shift is done in 64 bits because a size of 4 would shift a 32-bit one by its full
        // width, which is undefined.
        const uint32_t mask = uint32_t((uint64_t(1) << (size * 8)) - 1);
        val = (uint32_t(val) << shift) | (current & ~(mask << shift));
        addr &= ~hwaddr(3);
        size = 4;
    }
    const uint32_t value = uint32_t(val);
    if (addr < 0x40) {
        // Core registers are one byte wide but spaced four bytes apart, so offset 0x10 is register
        // 4 and only the low byte of the value counts.
        esp_register_write(&pci->esp, uint32_t(addr >> 2), uint8_t(value));
    } else if (addr < 0x60) {
        esp_pci_dma_write(pci, unsigned((addr - 0x40) >> 2), value);
    } else if (addr == 0x70) {
        trace_esp_pci_sbac_write(pci->sbac, value);
        pci->sbac = value;
    } else {
        trace_esp_pci_error_invalid_write(int(addr));
    }
}

// The whole register is read first, side effects included, and then the addressed lanes are moved
// down and masked: a one-byte read at 0x55 returns bits 8-15 of DMA_STAT.
uint64_t esp_pci_io_read(PCIESPState* pci, hwaddr addr, unsigned size) {
    uint32_t ret = 0;
    if (addr < 0x40) {
        ret = esp_register_read(&pci->esp, uint32_t(addr >> 2));
    } else if (addr < 0x60) {
        ret = esp_pci_dma_read(pci, unsigned((addr - 0x40) >> 2));
    } else if (addr == 0x70) {
        trace_esp_pci_sbac_read(pci->sbac);
        ret = pci->sbac;
    } else {
        trace_esp_pci_error_invalid_read(int(addr));
        ret = 0;
    }
    ret >>= (addr & 3) * 8;
    ret &= uint32_t((uint64_t(1) << (size * 8)) - 1);
    return ret;
}

// Moves one chunk between the core's buffer and guest memory at WAC, limited to the WBC bytes
// left. With WBC 0x200 and WAC 0x1000, a chunk of 0x80 leaves 0x180 and 0x1080; after three more
// such chunks WBC is zero and the done bit is set.
void esp_pci_dma_memory_rw(PCIESPState* pci, uint8_t* buf, int len, bool to_device) {
    // A negative length counts as zero; cast directly, it would become a huge unsigned count.
    const uint32_t wanted = uint32_t(std::max(len, 0));
    const bool expected_from_target = !to_device;
    // A mismatch leaves the counters, the status and guest memory untouched.
    if (bool(pci->dma_regs[DMA_CMD] & DMA_CMD_DIR) != expected_from_target) {
        trace_esp_pci_error_invalid_dma_direction();
        if (to_device) {
            // The core takes the bytes it asked for all the same: what the engine did not fetch reads as zeros,
            // not as what the buffer held before.
            std::fill_n(buf, wanted, uint8_t(0));
        }
        return;
    }
    if (pci->dma_regs[DMA_CMD] & DMA_CMD_MDL) {
        log_unimp("am53c974: MDL transfer not implemented\n");
    }
    const uint32_t n = std::min<uint32_t>(wanted, pci->dma_regs[DMA_WBC]);
    const uint64_t addr = pci->dma_regs[DMA_WAC];
    if (to_device) {
        pci_dma_read(pci, addr, buf, n);
        // When the core wants more than WBC allows, the tail is zeroed so that the target gets no
        // stale buffer contents.
        std::fill(buf + n, buf + wanted, uint8_t(0));
    } else {
        pci_dma_write(pci, addr, buf, n);
    }
    pci->dma_regs[DMA_WBC] -= n;
    pci->dma_regs[DMA_WAC] += n;
    if (pci->dma_regs[DMA_WBC] == 0) {
        pci->dma_regs[DMA_STAT] |= DMA_STAT_DONE;
    }
}

void esp_pci_dma_to_target(PCIESPState* s, uint8_t* buf, int len) { esp_pci_dma_memory_rw(s, buf, len, true); }

void esp_pci_dma_from_target(PCIESPState* s, uint8_t* buf, int len) { esp_pci_dma_memory_rw(s, buf, len, false); }

constexpr MemoryRegionOps esp_pci_io_ops{
    .read = hook<esp_pci_io_read>,
    .write = hook<esp_pci_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// STC, SPA, SMDLA and SBAC keep their values across a reset, as do the upper half of WBC and the
// power-down status bit.
void esp_pci_reset(Device* dev) {
    auto* pci = PCI_ESP(dev);
    esp_reset_registers(&pci->esp);
    pci->dma_regs[DMA_CMD] &=
        ~(DMA_CMD_DIR | DMA_CMD_INTE_D | DMA_CMD_INTE_P | DMA_CMD_MDL | DMA_CMD_DIAG | DMA_CMD_MASK);
    pci->dma_regs[DMA_WBC] &= ~0xffffu;
    pci->dma_regs[DMA_WAC] = 0xffffffff;
    pci->dma_regs[DMA_STAT] &= ~(DMA_STAT_BCMBLT | DMA_STAT_SCSIINT | DMA_STAT_DONE | DMA_STAT_ABORT | DMA_STAT_ERROR);
    pci->dma_regs[DMA_WMAC] = 0xfffffffd;
}

// Ends the DMA side along with the SCSI command. A target may finish early, say after 0x24 bytes
// of a programmed 0x100; WBC would then never count down to zero by itself, so it is zeroed and
// the done bit set here.
void esp_pci_request_done(SCSIRequest* req, size_t resid) {
    auto* s = static_cast<ESPState*>(req->hba_private);
    auto* pci = static_cast<PCIESPState*>(s->dma_ctx);
    esp_request_done(req, resid);
    pci->dma_regs[DMA_WBC] = 0;
    pci->dma_regs[DMA_STAT] |= DMA_STAT_DONE;
}

// Completion takes the local wrapper so that the DMA registers are settled too; data and
// cancellation go directly to the core.
constexpr SCSIBusInfo esp_pci_scsi_info{
    .tcq = false,
    .max_target = 7,
    .max_lun = 7,
    .transfer_data = esp_transfer_data,
    .complete = esp_pci_request_done,
    .cancel = esp_request_dropped,
};

void esp_pci_scsi_realize(PCIESPState* pci, Error** errp) {
    ESPState* s = &pci->esp;
    // The core is realized first, so a failure returns before the BAR, the interrupt or the bus
    // has been set up.
    if (!zdev_realize(s, nullptr, errp)) {
        return;
    }
    // Pin 1 is INTA.
    pci->config[PCI_INTERRUPT_PIN] = 1;
    // Directions are named from the core's side: its `dma_read` fetches from guest memory for the
    // target, and `dma_write` stores what the target sent.
    s->dma_read = hook<esp_pci_dma_to_target>;
    s->dma_write = hook<esp_pci_dma_from_target>;
    s->dma_ctx = pci;
    s->id_code = 0x12;
    memory_region_init_with_ops(&pci->io, pci, &esp_pci_io_ops, pci, "esp-io", 0x80);
    pci_register_bar(pci, 0, PCI_BASE_ADDRESS_SPACE_IO, &pci->io);
    s->int_line = pci_allocate_irq(pci);
    scsi_bus_init(&s->bus, sizeof(s->bus), pci, &esp_pci_scsi_info);
}

void esp_pci_scsi_exit(PCIESPState* pci) { zova_free_irq(pci->esp.int_line); }

void esp_pci_init(PCIESPState* pci) { object_initialize_child(pci, "esp", &pci->esp, TYPE_ESP); }

// Stamps the core's record version just before saving. The field list places it ahead of the
// embedded core record, so on load it is already known when that record is read; a version 1
// stream does not carry it.
int esp_pci_pre_save(PCIESPState* pci) {
    pci->esp.mig_version_id = 6;
    return 0;
}

constexpr VMStateField esp_pci_fields[] = {
    VMSTATE_PARENT(PCIESPState, PCIDevice, vmstate_pci_device),
    VMSTATE(PCIESPState, dma_regs),
    VMSTATE(PCIESPState, esp.mig_version_id).since(2),
    VMSTATE_STRUCT(PCIESPState, esp, vmstate_esp),
};

constexpr VMStateDescription vmstate_esp_pci_scsi{
    .name = "pciespscsi",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_save = hook<esp_pci_pre_save>,
    .fields = esp_pci_fields,
};

void esp_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<esp_pci_scsi_realize>;
    k->exit = hook<esp_pci_scsi_exit>;
    k->vendor_id = PCI_VENDOR_ID_AMD;
    k->device_id = PCI_DEVICE_ID_AMD_SCSI;
    k->revision = 0x10;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
    k->desc = "AMD Am53c974 PCscsi-PCI SCSI adapter";
    k->reset = esp_pci_reset;
    k->vmsd = &vmstate_esp_pci_scsi;
    k->categories |= DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration<PCIESPState, PCIDeviceClass> esp_pci_type{{
    .name = TYPE_AM53C974_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<esp_pci_init>,
    .class_init = hook<esp_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// ---- DC-390 ----

constexpr unsigned DC390_EEPROM_WORDS = 64;

// Only a one-byte read at offset 0 samples the line: it returns 0x22, the low byte of the AMD
// vendor id, for a one and 0x00 for a zero. Wider reads give the normal id, so ordinary PCI
// probing is not disturbed.
uint32_t dc390_read_config(PCIDevice* dev, uint32_t addr, int len) {
    auto* pci = DC390(dev);
    uint32_t val = pci_default_read_config(dev, addr, len);
    if (addr == 0x00 && len == 1) {
        // The EEPROM's data-out line shows in the low byte of the vendor id.
        if (!eeprom93xx_data_out(pci->eeprom)) {
            val &= ~0xffu;
        }
    }
    return val;
}

// Writes to 0x80 and 0xc0 drive the EEPROM's wires and do not reach configuration space. A driver
// clocks a bit by writing 0x80 with bit 7 low and then high, keeping the data in bit 6.
void dc390_write_config(PCIDevice* dev, uint32_t addr, uint32_t val, int len) {
    auto* pci = DC390(dev);
    if (addr == 0x80) {
        // Chip select on, clock in bit 7, data in bit 6.
        eeprom93xx_wire_step(pci->eeprom, 1, (val & 0x80) ? 1 : 0, (val & 0x40) ? 1 : 0);
    } else if (addr == 0xc0) {
        // Dropping chip select ends the current EEPROM command.
        eeprom93xx_wire_step(pci->eeprom, 0, 0, 0);
    } else {
        pci_default_write_config(dev, addr, val, len);
    }
}

void dc390_scsi_realize(DC390State* pci, Error** errp) {
    // A local error is used so that failure can be detected even when the caller passes no place
    // for one.
    LocalError err;
    esp_pci_scsi_realize(pci, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Contents are rebuilt at each realize, so settings a guest wrote earlier do not carry over to
    // a newly realized card.
    pci->eeprom = eeprom93xx_new(pci, DC390_EEPROM_WORDS);
    uint8_t bytes[DC390_EEPROM_WORDS * 2] = {};
    for (unsigned i = 0; i < 16; i++) {
        bytes[2 * i] = 0x57;  // Per-target settings.
    }
    // Byte offsets map to words low byte first: bytes 64 and 65 form word 32, here 0x0f07.
    bytes[64] = 7;     // The adapter's SCSI id.
    bytes[65] = 0x0f;  // Mode.
    bytes[67] = 4;     // Tagged command queue depth.
    bytes[68] = 0x07;  // Options.
    uint16_t* contents = eeprom93xx_contents(pci->eeprom);
    uint16_t sum = 0;
    for (unsigned i = 0; i < DC390_EEPROM_WORDS - 1; i++) {
        contents[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        sum = uint16_t(sum + contents[i]);
    }
    // The last word makes all 64 add up to 0x1234 modulo 65536. The defaults above sum to 0x187e
    // (16 times 0x57, plus 0x0f07, 0x0400 and 0x0007), so it becomes 0xf9b6. Changing a default
    // needs no other edit as long as this runs after the loop.
    contents[DC390_EEPROM_WORDS - 1] = uint16_t(0x1234 - sum);
}

// The EEPROM's saved state is registered under the card's address, where the next card plugged there registers
// its own.
void dc390_scsi_exit(DC390State* pci) {
    eeprom93xx_free(pci, pci->eeprom);
    pci->eeprom = nullptr;
    esp_pci_scsi_exit(pci);
}

// The replaced realize and exit call the Am53C974 versions themselves, so changes to that setup or
// teardown apply to this card too.
void dc390_class_init(PCIDeviceClass* k) {
    k->realize = hook<dc390_scsi_realize>;
    k->exit = hook<dc390_scsi_exit>;
    k->config_read = dc390_read_config;
    k->config_write = dc390_write_config;
    k->desc = "Tekram DC-390 SCSI adapter";
}

const TypeRegistration<DC390State, PCIDeviceClass> dc390_type{{
    .name = TYPE_DC390_DEVICE,
    .parent = TYPE_AM53C974_DEVICE,
    .class_init = hook<dc390_class_init>,
}};

}  // namespace
}  // namespace zova
