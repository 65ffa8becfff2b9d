// The StrongARM SA-1110 system on chip: the CPU with its interrupt controller, OS timer, real-time clock, GPIO and
// peripheral pin controllers, three UARTs and the synchronous serial port.

#pragma once

#include "arm/cpu/cpu.h"
#include "hw/ssi/ssi.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_STRONGARM_PIC[] = "strongarm_pic";
inline constexpr char TYPE_STRONGARM_RTC[] = "strongarm-rtc";
inline constexpr char TYPE_STRONGARM_GPIO[] = "strongarm-gpio";
inline constexpr char TYPE_STRONGARM_PPC[] = "strongarm-ppc";
inline constexpr char TYPE_STRONGARM_UART[] = "strongarm-uart";
inline constexpr char TYPE_STRONGARM_SSP[] = "strongarm-ssp";

struct StrongARMState {
    ARMCPU* cpu = nullptr;
    Device* pic = nullptr;
    Device* gpio = nullptr;
    Device* ppc = nullptr;
    Device* ssp = nullptr;
    SSIBus* ssp_bus = nullptr;
};

/// Creates the SoC with a CPU of `cpu_type`, whose name must begin with "sa1110"; otherwise the program ends.
StrongARMState* sa1110_init(const char* cpu_type);

}  // namespace zova
