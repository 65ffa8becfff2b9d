// The PXA2xx SoC's own blocks, for the SoC model and the boards that wire their pins: the interrupt controller and
// the GPIO block. Each helper creates, realizes and maps a device, ending the program if that fails. Big lock.

#pragma once

#include "machine/device/irq.h"
#include "machine/device/sysbus.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_PXA2XX_GPIO[] = "pxa2xx-gpio";
inline constexpr char TYPE_PXA2XX_PIC[] = "pxa2xx_pic";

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

/// `lines` pins; outputs 0, 1 and 2 go to the controller's sources 8, 9 and 10.
Device* pxa2xx_gpio_init(hwaddr base, ARMCPU* cpu, Device* pic, int lines);
/// `handler` is raised on each read of a level register, so that a board can refresh its inputs first.
void pxa2xx_gpio_read_notifier(Device* dev, IRQ* handler);

}  // namespace zova
