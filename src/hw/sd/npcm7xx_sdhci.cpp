// The NPCM7xx SD/eMMC host: the embedded standard controller, the preset-value and boot time-out registers laid
// over its window, and the values the hardware has after a reset.

#include "hw/sd/npcm7xx_sdhci.h"

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// Wraps a generic SDHCI controller in a 4 KiB container and lays a 0x20-byte window of extra
// registers over it at 0x60. Guest accesses in that window reach the read and write hooks here
// once the accepts check has passed their offset and size; the rest of the container belongs to
// the embedded controller. Realize builds the regions and fills the presets, while each reset
// restores the controller and then overwrites some of its registers with fixed values. The
// interrupt and the card bus are the controller's own, passed through.
constexpr uint64_t NPCM7XX_SDHCI_CONTAINER_SIZE = 0x1000;
constexpr hwaddr NPCM7XX_PRSTVALS = 0x60;
constexpr uint64_t NPCM7XX_REG_SIZE = 0x20;
constexpr hwaddr NPCM7XX_PRSTVALS_LAST = 0x0a;
constexpr hwaddr NPCM7XX_BOOTTOCTRL = 0x10;

constexpr uint16_t NPCM7XX_PRSTVALS_RESET[NPCM7XX_SDHCI_NUM_PRESETS] = {0x0040, 0x0001, 0, 0x0001, 0, 0};
constexpr uint32_t NPCM7XX_PRSNTS_RESET = 0x04A00000;
constexpr uint8_t NPCM7XX_BLKGAP_RESET = 0x80;
constexpr uint64_t NPCM7XX_CAPAB_RESET = 0x0100200161EE0399;
constexpr uint64_t NPCM7XX_MAXCURR_RESET = 0x0000000000000005;
constexpr uint16_t NPCM7XX_HCVER_RESET = 0x1002;

uint64_t npcm7xx_sdhci_regs_read(Npcm7xxSdhci* s, hwaddr offset, unsigned) {
    // Offsets count from 0x60 and each preset takes two bytes, so offset 0x0a gives presets[5],
    // the last one.
    if (offset <= NPCM7XX_PRSTVALS_LAST && !(offset & 1)) {
        return s->regs.presets[offset / 2];
    }
    if (offset == NPCM7XX_BOOTTOCTRL) {
        return s->regs.boottoctrl;
    }
    log_guest_error("SDHCI read of nonexistent reg: 0x%02lx", offset);
    return 0;
}

void npcm7xx_sdhci_regs_write(Npcm7xxSdhci* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset == NPCM7XX_BOOTTOCTRL) {
        s->regs.boottoctrl = uint32_t(value);
        return;
    }
    log_guest_error("SDHCI write of nonexistent reg: 0x%02lx", offset);
}

/// The presets are read 2 bytes at a time; the boot time-out register takes 4-byte accesses.
bool npcm7xx_sdhci_accepts(void*, hwaddr offset, unsigned size, bool is_write, MemTxAttrs) {
    // Presets are read-only here, so the write hook never sees one; gaps such as 0x0c are refused
    // in both directions.
    if (offset <= NPCM7XX_PRSTVALS_LAST && !(offset & 1)) {
        return size == 2 && !is_write;
    }
    return offset == NPCM7XX_BOOTTOCTRL && size == 4;
}

constexpr MemoryRegionOps npcm7xx_sdhci_ops{
    .read = hook<npcm7xx_sdhci_regs_read>,
    .write = hook<npcm7xx_sdhci_regs_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false, .accepts = npcm7xx_sdhci_accepts},
};

void npcm7xx_sdhci_create_controller(Npcm7xxSdhci* s) {
    object_initialize_child(s, "generic-sdhci", &s->controller, TYPE_SYSBUS_SDHCI);
}

void npcm7xx_sdhci_realize_wrapper(Npcm7xxSdhci* s, Error** errp) {
    memory_region_init_container(&s->container, s, "npcm7xx.sdhci-container", NPCM7XX_SDHCI_CONTAINER_SIZE);
    sysbus_init_mmio(s, &s->container);
    memory_region_init_with_ops(&s->mmio, s, &npcm7xx_sdhci_ops, s, TYPE_NPCM7XX_SDHCI, NPCM7XX_REG_SIZE);
    // Priority 1 lets this window win wherever it overlaps the controller's region, which is
    // attached below with priority 0.
    memory_region_attach_subregion_prio(&s->container, NPCM7XX_PRSTVALS, &s->mmio, 1);
    if (!sysbus_realize(&s->controller, errp)) {
        return;
    }
    // The controller's region and bus are taken only after its realize has succeeded; on failure
    // `bus` stays null and the error goes back through `errp`.
    memory_region_attach_subregion_prio(&s->container, 0, sysbus_mmio_get_region(&s->controller, 0), 0);
    sysbus_pass_irq(s, &s->controller);
    s->bus = &s->controller.bus;
    // No write path changes the presets, so they are filled once here, and neither the reset nor
    // the saved state needs to carry them.
    for (int i = 0; i < NPCM7XX_SDHCI_NUM_PRESETS; i++) {
        s->regs.presets[i] = NPCM7XX_PRSTVALS_RESET[i];
    }
}

void npcm7xx_sdhci_reset_values(Npcm7xxSdhci* s) {
    // The controller's own reset has to run first, or it could overwrite the register values
    // stored below.
    device_cold_reset(&s->controller);
    s->regs.boottoctrl = 0;
    // The hardware's own values, which need not pass the checks that realize made of the properties.
    SdhciController* c = &s->controller;
    c->prnsts = NPCM7XX_PRSNTS_RESET;
    c->blkgap = NPCM7XX_BLKGAP_RESET;
    c->capareg = NPCM7XX_CAPAB_RESET;
    c->maxcurr = NPCM7XX_MAXCURR_RESET;
    c->hcver = NPCM7XX_HCVER_RESET;
}

constexpr VMStateField npcm7xx_sdhci_fields[] = {VMSTATE(Npcm7xxSdhci, regs.boottoctrl)};
constexpr VMStateDescription npcm7xx_sdhci_vmstate{
    .name = TYPE_NPCM7XX_SDHCI,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_sdhci_fields,
};

void npcm7xx_sdhci_class_init(DeviceClass* dc) {
    dc->desc = "NPCM7xx SD/eMMC Host Controller";
    dc->realize = hook<npcm7xx_sdhci_realize_wrapper>;
    dc->reset = hook<npcm7xx_sdhci_reset_values>;
    dc->vmsd = &npcm7xx_sdhci_vmstate;
}

const TypeRegistration<Npcm7xxSdhci> npcm7xx_sdhci_type{{
    .name = TYPE_NPCM7XX_SDHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_sdhci_create_controller>,
    .class_init = hook<npcm7xx_sdhci_class_init>,
}};

}  // namespace
}  // namespace zova
