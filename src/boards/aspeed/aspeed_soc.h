// The Aspeed BMC SoCs: one container type for the family and one subtype per chip. The container owns every
// on-chip device as a child, creates the CPUs, maps the device windows into its "memory" region and wires the
// interrupts; the chip's class holds its CPU type, counts and address and interrupt tables. Boards create one,
// set its straps, RAM and UARTs, realize it and then attach flash chips, I2C devices and SD cards.

#pragma once

#include <array>
#include <cstdint>

#include "machine/device/device.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct Chardev;
struct Clock;
struct IRQ;

inline constexpr char TYPE_ASPEED_SOC[] = "aspeed-soc";

/// The device labels that index both tables of every chip.
enum AspeedDev : int {
    ASPEED_DEV_SPI_BOOT,
    ASPEED_DEV_IOMEM,
    ASPEED_DEV_UART1,
    ASPEED_DEV_UART2,
    ASPEED_DEV_UART3,
    ASPEED_DEV_UART4,
    ASPEED_DEV_UART5,
    ASPEED_DEV_UART6,
    ASPEED_DEV_UART7,
    ASPEED_DEV_UART8,
    ASPEED_DEV_UART9,
    ASPEED_DEV_UART10,
    ASPEED_DEV_UART11,
    ASPEED_DEV_UART12,
    ASPEED_DEV_UART13,
    ASPEED_DEV_VUART,
    ASPEED_DEV_FMC,
    ASPEED_DEV_SPI1,
    ASPEED_DEV_SPI2,
    ASPEED_DEV_EHCI1,
    ASPEED_DEV_EHCI2,
    ASPEED_DEV_VIC,
    ASPEED_DEV_SDMC,
    ASPEED_DEV_SCU,
    ASPEED_DEV_ADC,
    ASPEED_DEV_SBC,
    ASPEED_DEV_EMMC_BC,
    ASPEED_DEV_VIDEO,
    ASPEED_DEV_SRAM,
    ASPEED_DEV_SDHCI,
    ASPEED_DEV_GPIO,
    ASPEED_DEV_GPIO_1_8V,
    ASPEED_DEV_RTC,
    ASPEED_DEV_TIMER1,
    ASPEED_DEV_TIMER2,
    ASPEED_DEV_TIMER3,
    ASPEED_DEV_TIMER4,
    ASPEED_DEV_TIMER5,
    ASPEED_DEV_TIMER6,
    ASPEED_DEV_TIMER7,
    ASPEED_DEV_TIMER8,
    ASPEED_DEV_WDT,
    ASPEED_DEV_PWM,
    ASPEED_DEV_LPC,
    ASPEED_DEV_IBT,
    ASPEED_DEV_I2C,
    ASPEED_DEV_PECI,
    ASPEED_DEV_ETH1,
    ASPEED_DEV_ETH2,
    ASPEED_DEV_ETH3,
    ASPEED_DEV_ETH4,
    ASPEED_DEV_MII1,
    ASPEED_DEV_MII2,
    ASPEED_DEV_MII3,
    ASPEED_DEV_MII4,
    ASPEED_DEV_SDRAM,
    ASPEED_DEV_XDMA,
    ASPEED_DEV_EMMC,
    ASPEED_DEV_KCS,
    ASPEED_DEV_HACE,
    ASPEED_DEV_DPMCU,
    ASPEED_DEV_DP,
    ASPEED_DEV_I3C,
    ASPEED_DEV_COUNT,
};

inline constexpr int ASPEED_CPUS_NUM = 2;
inline constexpr int ASPEED_MACS_NUM = 4;
inline constexpr int ASPEED_UARTS_NUM = 13;
inline constexpr int ASPEED_SPIS_NUM = 2;
inline constexpr int ASPEED_EHCIS_NUM = 2;
inline constexpr int ASPEED_WDTS_NUM = 4;

/// Where a UART of the AST2600 generation sits: its offset in the chip's I/O window (ASPEED_DEV_IOMEM) and its
/// interrupt.
struct AspeedUartSite {
    hwaddr offset;
    int irq;
};
/// The thirteen UARTs of the AST2600, UART1 first. The AST10x0 has them at the same offsets in its own I/O window,
/// on the same interrupts.
inline constexpr std::array<AspeedUartSite, ASPEED_UARTS_NUM> aspeed_ast2600_uart_sites{{
    {0x183000, 47},
    {0x18d000, 48},
    {0x18e000, 49},
    {0x18f000, 50},
    {0x184000, 8},
    {0x190000, 57},
    {0x190100, 58},
    {0x190200, 59},
    {0x190300, 60},
    {0x190400, 61},
    {0x190500, 62},
    {0x190600, 63},
    {0x190700, 64},
}};

/// The instance of every chip. Each device is a child of the SoC under the name the chip gives it.
struct AspeedSoc : Device {
    std::array<Object*, ASPEED_CPUS_NUM> cpu{};
    SysBusDevice* scu = nullptr;
    SysBusDevice* vic = nullptr;
    SysBusDevice* a7mpcore = nullptr;
    SysBusDevice* armv7m = nullptr;
    SysBusDevice* rtc = nullptr;
    SysBusDevice* timerctrl = nullptr;
    SysBusDevice* adc = nullptr;
    SysBusDevice* i2c = nullptr;
    SysBusDevice* i3c = nullptr;
    SysBusDevice* peci = nullptr;
    SysBusDevice* fmc = nullptr;
    std::array<SysBusDevice*, ASPEED_SPIS_NUM> spi{};
    std::array<SysBusDevice*, ASPEED_EHCIS_NUM> ehci{};
    SysBusDevice* sdmc = nullptr;
    std::array<SysBusDevice*, ASPEED_WDTS_NUM> wdt{};
    std::array<SysBusDevice*, ASPEED_MACS_NUM> ftgmac100{};
    std::array<SysBusDevice*, ASPEED_MACS_NUM> mii{};
    std::array<SysBusDevice*, ASPEED_UARTS_NUM> uart{};
    SysBusDevice* xdma = nullptr;
    SysBusDevice* gpio = nullptr;
    SysBusDevice* gpio_1_8v = nullptr;
    SysBusDevice* sdhci = nullptr;
    SysBusDevice* emmc = nullptr;
    SysBusDevice* lpc = nullptr;
    SysBusDevice* hace = nullptr;
    SysBusDevice* sbc = nullptr;
    SysBusDevice* iomem = nullptr;
    SysBusDevice* video = nullptr;
    SysBusDevice* dpmcu = nullptr;
    SysBusDevice* emmc_boot_controller = nullptr;
    SysBusDevice* sbc_unimplemented = nullptr;
    MemoryRegion* memory = nullptr;
    MemoryRegion* dram_mr = nullptr;
    MemoryRegion sram;
    MemoryRegion dram_container;
    SysBusDevice* ram_empty = nullptr;
    Clock* sysclk = nullptr;
};

/// What tells one chip of the family from another.
struct AspeedSocChip {
    const char* name = nullptr;
    const char* cpu_type = nullptr;
    uint32_t silicon_rev = 0;
    uint64_t sram_size = 0;
    int spis_num = 0;
    int ehcis_num = 0;
    int wdts_num = 0;
    int macs_num = 0;
    int uarts_num = 0;
    const int* irqmap = nullptr;
    const hwaddr* memmap = nullptr;
    uint32_t num_cpus = 0;
    IRQ* (*get_irq)(AspeedSoc* s, int dev) = nullptr;
};

struct AspeedSocClass : DeviceClass {
    AspeedSocChip chip;
};

inline constexpr ObjectCast<AspeedSoc> ASPEED_SOC{TYPE_ASPEED_SOC};
inline constexpr ClassCast<AspeedSocClass> ASPEED_SOC_CLASS{TYPE_ASPEED_SOC};
inline constexpr ClassOf<AspeedSocClass> ASPEED_SOC_GET_CLASS{TYPE_ASPEED_SOC};

/// The interrupt controller's input for a device label.
IRQ* aspeed_soc_get_irq(AspeedSoc* s, int dev);
/// Maps MMIO region `n` of `dev` into the SoC's "memory" at `addr`.
void aspeed_mmio_map(AspeedSoc* s, SysBusDevice* dev, int n, hwaddr addr);
/// Realizes a placeholder and maps it below every real device window.
void aspeed_mmio_map_unimplemented(AspeedSoc* s, SysBusDevice* dev, const char* name, hwaddr addr, uint64_t size);
/// Gives the UART of a label its character device; the board calls it before realize.
void aspeed_soc_uart_set_chr(AspeedSoc* s, int dev, Chardev* chr);
bool aspeed_soc_uart_realize(AspeedSoc* s, Error** errp);
bool aspeed_soc_dram_init(AspeedSoc* s, Error** errp);
/// The SRAM of the chip's class at its label's address.
bool aspeed_soc_sram_init(AspeedSoc* s, Error** errp);

// For the chips' realize: each returns false with `errp` set when a device fails to realize.

/// Realizes `dev`, maps its first MMIO region at the label's address and, `with_irq`, wires its first interrupt
/// to the label's input.
bool aspeed_soc_realize_and_map(AspeedSoc* s, SysBusDevice* dev, int label, bool with_irq, Error** errp);
/// The flash memory controller and the SPI controllers, each with its register block and its flash window,
/// their DMA reaching `dram`. Only the flash memory controller has an interrupt.
bool aspeed_soc_smc_realize(AspeedSoc* s, MemoryRegion* dram, Error** errp);
/// The watchdogs, side by side from the label's address.
bool aspeed_soc_wdt_realize(AspeedSoc* s, Error** errp);
/// The EHCI controllers, each with its interrupt.
bool aspeed_soc_ehci_realize(AspeedSoc* s, Error** errp);
/// The timer controller, with the SCU as its clock source and an interrupt for each of its eight timers.
bool aspeed_soc_timer_realize(AspeedSoc* s, Error** errp);
/// Wires each I2C bus to an input of `intc` of its own, counting from the I2C label's.
void aspeed_soc_connect_i2c_buses(AspeedSoc* s, Device* intc);
/// The KCS channels of the LPC controller, each with an interrupt line of its own.
inline constexpr int ASPEED_LPC_KCS_CHANNELS = 4;
/// The LPC controller with its interrupt, and the lines of its KCS channels wired to inputs `first`, `first + 1`
/// ... of `target`.
bool aspeed_soc_lpc_realize(AspeedSoc* s, Device* target, int first, Error** errp);
/// What aspeed_soc_init_common made, in the same order: the RTC, the timers, the ADC, UARTs, I2C controller
/// (`i2c_irq`: with its one interrupt; otherwise the chip wires each bus), PECI controller, flash and SPI
/// controllers, EHCI controllers, SDRAM controller, watchdogs, the DRAM, the MACs with their MDIO blocks where the
/// chip has them, and the XDMA engine.
bool aspeed_soc_realize_common(AspeedSoc* s, bool i2c_irq, Error** errp);
/// The CPU count of a chip type.
uint32_t aspeed_soc_num_cpus(const char* soc_type);

// For the chips' instance initialisation.

/// The chip's model word ("ast2500" of "ast2500-a1"), for child type names.
std::string aspeed_soc_model(AspeedSoc* s);
/// The chip's type of a child family: "aspeed.scu-ast2500" for "aspeed.scu".
std::string aspeed_soc_typed(AspeedSoc* s, const char* prefix);
/// The application processors of the chip's class.
void aspeed_soc_init_cpus(AspeedSoc* s);
/// The system control unit, with its strap registers as properties of the SoC (and its protection key with
/// `prot_key`).
void aspeed_soc_init_scu(AspeedSoc* s, bool prot_key);
/// The flash memory controller and the SPI controllers.
void aspeed_soc_init_smc(AspeedSoc* s);
void aspeed_soc_init_wdts(AspeedSoc* s);
void aspeed_soc_init_ehcis(AspeedSoc* s);
void aspeed_soc_init_uarts(AspeedSoc* s);
/// The devices that the AST2400, AST2500 and AST2600 share, after their interrupt controller: the RTC, the
/// timers, the ADC, the I2C and PECI controllers, the flash and SPI controllers, the EHCI controllers, the SDRAM
/// controller (whose "ram-size" the SoC shows), the watchdogs, the MACs (`with_mii`: each with its MDIO block),
/// the UARTs, the XDMA engine and the GPIO bank.
void aspeed_soc_init_common(AspeedSoc* s, bool with_mii);
/// The first CPU as an ARM CPU.
ARMCPU* aspeed_soc_first_cpu(AspeedSoc* s);

}  // namespace zova
