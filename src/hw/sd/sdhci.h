// The standard SD host controller, as "generic-sdhci" on the system bus (and its "s3c-sdhci" and "imx-usdhc"
// forms) and as "sdhci-pci". A board sets the properties, realizes the device, maps MMIO region 0 (256 bytes),
// wires output line 0 and plugs an "sd-card" into the child bus "sd-bus":
//
//     Device* host = zdev_new(TYPE_SYSBUS_SDHCI);
//     zdev_prop_set_uint64(host, "capareg", 0x...);
//     sysbus_realize_and_unref(SYS_BUS_DEVICE(host), &error_fatal);
//     sysbus_mmio_map(SYS_BUS_DEVICE(host), 0, base);
//     sysbus_connect_irq(SYS_BUS_DEVICE(host), 0, irq);
//
// A wrapper that embeds one initialises it as a child of type TYPE_SYSBUS_SDHCI. Everything runs under the big
// lock; the controller moves guest memory only from register accesses and its own timer.

#pragma once

#include <cstdint>
#include <vector>

#include "base/async/timer.h"
#include "hw/sd/sd.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_SDHCI_BUS[] = "sdhci-bus";
inline constexpr char TYPE_SYSBUS_SDHCI[] = "generic-sdhci";
inline constexpr char TYPE_S3C_SDHCI[] = "s3c-sdhci";
inline constexpr char TYPE_IMX_USDHC[] = "imx-usdhc";
inline constexpr char TYPE_PCI_SDHCI[] = "sdhci-pci";

/// The capabilities a controller has unless its board says otherwise.
inline constexpr uint64_t SDHCI_CAPAREG_DEFAULT = 0x057834B4;

/// The quirk of controllers that give no Transfer Complete status for a command with a busy response.
inline constexpr uint32_t SDHCI_QUIRK_NO_BUSY_IRQ = 1u << 14;

/// The state of one controller, which the device records below carry beside their parent.
struct SdhciController {
    Device* dev = nullptr;  ///< The device this controller is.
    SDBus bus;
    MemoryRegion mmio;
    AddressSpace dma_space_own;
    AddressSpace* dma_space = nullptr;
    MemoryRegion* dma_region = nullptr;
    const MemoryRegionOps* mmio_ops = nullptr;
    Timer insert_timer;
    Timer transfer_timer;
    IRQ* irq = nullptr;

    // The registers that a reset clears, from here through `vendspec`.
    uint32_t sdmasysad = 0;
    uint16_t blksize = 0;
    uint16_t blkcnt = 0;
    uint32_t argument = 0;
    uint16_t trnmod = 0;
    uint16_t cmdreg = 0;
    uint32_t rspreg[4] = {};
    uint32_t prnsts = 0;
    uint8_t hostctl1 = 0;
    uint8_t pwrcon = 0;
    uint8_t blkgap = 0;
    uint8_t wakcon = 0;
    uint16_t clkcon = 0;
    uint8_t timeoutcon = 0;
    uint8_t admaerr = 0;
    uint16_t norintsts = 0;
    uint16_t errintsts = 0;
    uint16_t norintstsen = 0;
    uint16_t errintstsen = 0;
    uint16_t norintsigen = 0;
    uint16_t errintsigen = 0;
    uint16_t acmd12errsts = 0;
    uint16_t hostctl2 = 0;
    uint64_t admasysaddr = 0;
    uint16_t vendspec = 0;

    uint64_t capareg = SDHCI_CAPAREG_DEFAULT;
    uint64_t maxcurr = 0;
    uint16_t hcver = 0;

    std::vector<uint8_t> fifo_buffer;  ///< One block; `fifo_size` bytes once realized.
    uint32_t fifo_size = 0;
    uint16_t data_count = 0;
    uint8_t stopped_state = 0;
    uint8_t sdma_resume = 0;  ///< How a multi-block SDMA run that gave up its pass goes on (`SdmaResume`).
    bool pending_insert_state = false;
    bool pending_insert_quirk = false;
    uint32_t quirk_flags = 0;
    uint8_t sd_spec_version = 2;
    uint8_t uhs = 0;
    uint8_t vendor = 0;
};

/// "generic-sdhci" and the types derived from it.
struct SysBusSdhci : SysBusDevice, SdhciController {
    using SdhciController::mmio;  // the register window, not the device's table of regions
};

inline constexpr ObjectCast<SysBusSdhci> SYSBUS_SDHCI{TYPE_SYSBUS_SDHCI};

/// The register window's operations, for a wrapper that puts its own in front of them.
uint64_t sdhci_reg_read(SdhciController* s, hwaddr offset, unsigned size);
void sdhci_write(SdhciController* s, hwaddr offset, uint64_t value, unsigned size);

}  // namespace zova
