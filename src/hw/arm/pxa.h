// The PXA2xx SoCs for the boards that build them, and their own blocks: the interrupt controller, the GPIO block,
// the serial ports (SSP, I2C, I2S), the MMC/SD controller and the PCMCIA sockets. Each helper creates, realizes and
// maps what it names, ending the program if that fails. Big lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/util/callback.h"
#include "hw/display/pxa2xx_lcd.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct Chardev;
struct I2CBus;
struct PCMCIACard;
struct PXA2xxKeypadState;
struct PXA2xxMMCIState;
struct PXA2xxSocket;
struct Pxa2xxI2cState;
struct SSIBus;

inline constexpr char TYPE_PXA2XX_GPIO[] = "pxa2xx-gpio";
inline constexpr char TYPE_PXA2XX_PIC[] = "pxa2xx_pic";
inline constexpr char TYPE_PXA2XX_FIR[] = "pxa2xx-fir";
inline constexpr char TYPE_PXA2XX_SSP[] = "pxa2xx-ssp";
inline constexpr char TYPE_PXA2XX_I2C[] = "pxa2xx_i2c";
inline constexpr char TYPE_PXA2XX_I2C_SLAVE[] = "pxa2xx-i2c-slave";
inline constexpr char TYPE_PXA2XX_MMCI[] = "pxa2xx-mmci";
inline constexpr char TYPE_PXA2XX_PCMCIA[] = "pxa2xx-pcmcia";

// Interrupt controller sources.
inline constexpr int PXA2XX_PIC_SSP3 = 0;
inline constexpr int PXA2XX_PIC_USBH2 = 2;
inline constexpr int PXA2XX_PIC_USBH1 = 3;
inline constexpr int PXA2XX_PIC_KEYPAD = 4;
inline constexpr int PXA2XX_PIC_PWRI2C = 6;
inline constexpr int PXA25X_PIC_HWUART = 7;
inline constexpr int PXA27X_PIC_OST_4_11 = 7;
inline constexpr int PXA2XX_PIC_GPIO_0 = 8;
inline constexpr int PXA2XX_PIC_GPIO_1 = 9;
inline constexpr int PXA2XX_PIC_GPIO_X = 10;
inline constexpr int PXA2XX_PIC_I2S = 13;
inline constexpr int PXA26X_PIC_ASSP = 15;
inline constexpr int PXA25X_PIC_NSSP = 16;
inline constexpr int PXA27X_PIC_SSP2 = 16;
inline constexpr int PXA2XX_PIC_LCD = 17;
inline constexpr int PXA2XX_PIC_I2C = 18;
inline constexpr int PXA2XX_PIC_ICP = 19;
inline constexpr int PXA2XX_PIC_STUART = 20;
inline constexpr int PXA2XX_PIC_BTUART = 21;
inline constexpr int PXA2XX_PIC_FFUART = 22;
inline constexpr int PXA2XX_PIC_MMC = 23;
inline constexpr int PXA2XX_PIC_SSP = 24;
inline constexpr int PXA2XX_PIC_DMA = 25;
inline constexpr int PXA2XX_PIC_OST_0 = 26;
inline constexpr int PXA2XX_PIC_RTC1HZ = 30;
inline constexpr int PXA2XX_PIC_RTCALARM = 31;
inline constexpr int PXA2XX_PIC_PWRI2C_27X = 6;
inline constexpr int PXA27X_PIC_SSP3 = 0;
inline constexpr int PXA2XX_PIC_NUM_IRQS = 40;

/// The controller drives the CPU's IRQ and FIQ inputs and adds its coprocessor 6 view to the CPU.
Device* pxa2xx_pic_init(hwaddr base, ARMCPU* cpu);

/// The infrared port on `chr`, with its interrupt and its receive and transmit DMA requests.
Device* pxa2xx_fir_init(MemoryRegion* sysmem, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma, Chardev* chr);

/// Where a board's host key, by its set-1 code (0x80 and up after an 0xe0 prefix), lies on the keypad matrix; -1 in
/// either field: on none.
struct Keymap {
    int8_t column;
    int8_t row;
};

/// Takes the keypad off the bus, the keyboard and the saved state at once, and frees it after a grace period.
struct PXA2xxKeypadDeleter {
    void operator()(PXA2xxKeypadState* kp) const;
};
using PXA2xxKeypadPtr = std::unique_ptr<PXA2xxKeypadState, PXA2xxKeypadDeleter>;

/// The PXA27x keypad's registers at `base`.
PXA2xxKeypadPtr pxa27x_keypad_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq);
/// Takes host keys through `map`, which has `size` entries (at least 128) and outlives the keypad. Without such a
/// map the program ends.
void pxa27x_register_keypad(PXA2xxKeypadState* kp, const Keymap* map, int size);

/// `lines` pins; outputs 0, 1 and 2 go to the controller's sources 8, 9 and 10.
Device* pxa2xx_gpio_init(hwaddr base, ARMCPU* cpu, Device* pic, int lines);
/// `handler` is raised on each read of a level register, so that a board can refresh its inputs first.
void pxa2xx_gpio_read_notifier(Device* dev, IRQ* handler);

/// An I2C controller whose registers lie at `base` within a window of `mask` + 1 bytes aligned to that size; its
/// slave-mode side answers, on a bus of its own, at the address the guest gives it.
Pxa2xxI2cState* pxa2xx_i2c_init(hwaddr base, IRQ* irq, uint32_t mask);
/// The bus the controller masters, for the board's devices.
I2CBus* pxa2xx_i2c_bus(Pxa2xxI2cState* s);

/// The I2S audio port. The board sets the codec's two calls, and hands `data_req` to its codec, which calls it
/// with the samples it can take and those it has.
struct Pxa2xxI2sState {
    ~Pxa2xxI2sState() { memory_region_release(&iomem); }

    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* rx_dma = nullptr;
    IRQ* tx_dma = nullptr;
    Callback<void(int tx, int rx)> data_req;

    Callback<void(uint32_t sample)> to_codec;
    Callback<uint32_t()> from_codec;

    uint32_t control[2] = {};
    uint32_t status = 0;
    uint32_t mask = 0;
    uint32_t clk = 0;

    int32_t enable = 0;
    int32_t rx_len = 0;
    int32_t tx_len = 0;
    int32_t fifo_len = 0;
    uint32_t tx_queue[16] = {};
};

/// Takes the port off the bus and the saved state at once, and frees it after a grace period.
struct Pxa2xxI2sDeleter {
    void operator()(Pxa2xxI2sState* s) const;
};
using Pxa2xxI2sPtr = std::unique_ptr<Pxa2xxI2sState, Pxa2xxI2sDeleter>;

/// The port at `base`, with its interrupt and its receive and transmit DMA requests.
Pxa2xxI2sPtr pxa2xx_i2s_init(MemoryRegion* sysmem, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma);

/// The MMC/SD controller at `base`; its card goes on its "sd-bus".
PXA2xxMMCIState* pxa2xx_mmci_init(MemoryRegion* sysmem, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma);
/// The board's read-only and card-detect lines, either of which may be null; both are set at once to the card's
/// state and follow it from then on.
void pxa2xx_mmci_set_status_irqs(PXA2xxMMCIState* s, IRQ* readonly, IRQ* coverswitch);

/// A PCMCIA socket whose 256 MiB window is at `base`.
PXA2xxSocket* pxa2xx_pcmcia_init(MemoryRegion* sysmem, hwaddr base);
/// The board's card interrupt and card-detect lines, either of which may be null.
void pxa2xx_pcmcia_set_irq_cb(PXA2xxSocket* s, IRQ* irq, IRQ* cd_irq);
/// Inserts `card`: 0, or -EEXIST when the socket holds one already.
int pcmcia_socket_attach(PXA2xxSocket* s, PCMCIACard* card);
/// Removes the card: 0, or -ENOENT when the socket is empty.
int pcmcia_socket_detach(PXA2xxSocket* s);

/// What a board wires its own devices to, made by pxa270_init or pxa255_init. It owns the plain blocks it holds by
/// pointer and the regions that are its members; the devices are the machine's.
struct Pxa2xxState {
    Pxa2xxState() = default;
    Pxa2xxState(const Pxa2xxState&) = delete;
    Pxa2xxState& operator=(const Pxa2xxState&) = delete;
    ~Pxa2xxState();

    ARMCPU* cpu = nullptr;
    Device* pic = nullptr;
    IRQ* reset = nullptr;
    MemoryRegion sdram;
    MemoryRegion internal;
    MemoryRegion cm_iomem;
    MemoryRegion mm_iomem;
    MemoryRegion pm_iomem;
    SysBusDevice* dma = nullptr;
    Device* gpio = nullptr;
    PXA2xxLCDPtr lcd;
    std::array<SSIBus*, 3> ssp = {};          ///< The SSP ports' buses in the SoC's order; the PXA255 has two.
    std::array<Pxa2xxI2cState*, 2> i2c = {};  ///< The main bus, then the power manager's.
    PXA2xxMMCIState* mmc = nullptr;
    std::array<PXA2xxSocket*, 2> pcmcia = {};
    PXA2xxKeypadPtr kp;  ///< PXA270 only.
    Pxa2xxI2sPtr i2s;
    Device* fir = nullptr;

    hwaddr pm_base = 0;
    uint32_t pm_regs[0x40] = {};

    hwaddr cm_base = 0;
    uint32_t cm_regs[4] = {};
    uint32_t clkcfg = 0;

    hwaddr mm_base = 0;
    uint32_t mm_regs[0x1a] = {};

    uint32_t pmnc = 0;
};

/// Takes the SoC's blocks, reset line and saved sections back at once and its regions out of the memory tree, and
/// deletes it after a grace period. The board's devices on it let go first.
struct Pxa2xxDeleter {
    void operator()(Pxa2xxState* s) const;
};
using Pxa2xxPtr = std::unique_ptr<Pxa2xxState, Pxa2xxDeleter>;

/// `cpu_type` must name a PXA27x model. `sdram_size` bytes of RAM at 0xa0000000.
Pxa2xxPtr pxa270_init(MemoryRegion* sysmem, uint32_t sdram_size, const char* cpu_type);
Pxa2xxPtr pxa255_init(MemoryRegion* sysmem, uint32_t sdram_size);

}  // namespace zova
