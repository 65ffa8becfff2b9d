// The fixed-hardware register blocks of full ACPI: the PM1 event and control blocks, the 24-bit PM timer and a
// general-purpose event block, with the logic of their system control interrupt. For boards that implement
// full ACPI hardware rather than a generic event device; the board owns an AcpiPmRegs, maps the blocks into a
// region of its own and says in `update_sci` how the interrupt line follows them (usually by calling
// acpi_update_sci). Main loop, under the global lock.

#pragma once

#include <cstdint>
#include <vector>

#include "base/async/timer.h"
#include "base/util/notifier.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct AcpiPmRegs;
struct IRQ;

using AcpiUpdateSciFn = void (*)(AcpiPmRegs* regs);

inline constexpr uint32_t ACPI_PM_TIMER_FREQUENCY = 3579545;

// PM1 status and enable bits.
inline constexpr uint16_t ACPI_BITMASK_TIMER_STATUS = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_GLOBAL_LOCK_STATUS = 0x0020;
inline constexpr uint16_t ACPI_BITMASK_POWER_BUTTON_STATUS = 0x0100;
inline constexpr uint16_t ACPI_BITMASK_RT_CLOCK_STATUS = 0x0400;
inline constexpr uint16_t ACPI_BITMASK_WAKE_STATUS = 0x8000;
inline constexpr uint16_t ACPI_BITMASK_TIMER_ENABLE = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_GLOBAL_LOCK_ENABLE = 0x0020;
inline constexpr uint16_t ACPI_BITMASK_POWER_BUTTON_ENABLE = 0x0100;
inline constexpr uint16_t ACPI_BITMASK_RT_CLOCK_ENABLE = 0x0400;
// PM1 control bits.
inline constexpr uint16_t ACPI_BITMASK_SCI_ENABLE = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_SLEEP_ENABLE = 0x2000;

struct AcpiPmTimer {
    Timer timer;                ///< Fires when bit 23 of the counter next flips.
    MemoryRegion io;            ///< "acpi-tmr"
    int64_t overflow_time = 0;  ///< In timer ticks.
    AcpiUpdateSciFn update_sci = nullptr;
};

struct AcpiGpe {
    uint8_t len = 0;           ///< Bytes of the block: the status half, then the enable half.
    std::vector<uint8_t> sts;  ///< len / 2 bytes
    std::vector<uint8_t> en;   ///< len / 2 bytes
};

struct AcpiPm1Evt {
    MemoryRegion io;  ///< "acpi-evt"
    uint16_t sts = 0;
    uint16_t en = 0;
    AcpiUpdateSciFn update_sci = nullptr;
};

struct AcpiPm1Cnt {
    MemoryRegion io;  ///< "acpi-cnt"
    uint16_t cnt = 0;
    uint8_t s4_val = 0;      ///< The sleep type that means S4.
    bool acpi_only = false;  ///< SCI_EN is always set.
};

struct AcpiPmRegs {
    AcpiPmTimer tmr;
    AcpiGpe gpe;
    AcpiPm1Evt evt;
    AcpiPm1Cnt cnt;
    Notifier wakeup;  ///< Sets the wake-up status bits for the reason the machine woke.
};

/// The timer's counter, 24 bits, from the virtual clock.
uint32_t acpi_pm_tmr_get(AcpiPmRegs* regs);
/// Maps "acpi-tmr" (4 bytes) at offset 8 of `parent`.
void acpi_pm_tmr_init(AcpiPmRegs* regs, AcpiUpdateSciFn update_sci, MemoryRegion* parent);
void acpi_pm_tmr_update(AcpiPmRegs* regs, bool enable);
void acpi_pm_tmr_calc_overflow_time(AcpiPmRegs* regs);
void acpi_pm_tmr_reset(AcpiPmRegs* regs);

/// Maps "acpi-evt" (4 bytes) at offset 0 of `parent`.
void acpi_pm1_evt_init(AcpiPmRegs* regs, AcpiUpdateSciFn update_sci, MemoryRegion* parent);
uint16_t acpi_pm1_evt_get_sts(AcpiPmRegs* regs);
void acpi_pm1_evt_power_down(AcpiPmRegs* regs);
void acpi_pm1_evt_reset(AcpiPmRegs* regs);

/// Maps "acpi-cnt" (2 bytes) at offset 4 of `parent`, and publishes "etc/system-states" when the machine has a
/// firmware configuration device.
void acpi_pm1_cnt_init(AcpiPmRegs* regs, MemoryRegion* parent, bool disable_s3, bool disable_s4, uint8_t s4_val,
                       bool acpi_only);
void acpi_pm1_cnt_update(AcpiPmRegs* regs, bool sci_enable, bool sci_disable);
void acpi_pm1_cnt_reset(AcpiPmRegs* regs);

/// `len` is the block's size in bytes, status and enable halves together.
void acpi_gpe_init(AcpiPmRegs* regs, uint8_t len);
void acpi_gpe_reset(AcpiPmRegs* regs);
uint32_t acpi_gpe_ioport_readb(AcpiPmRegs* regs, uint32_t addr);
void acpi_gpe_ioport_writeb(AcpiPmRegs* regs, uint32_t addr, uint32_t value);

/// Raises or lowers the interrupt from the enabled status bits, and arms the timer for its next overflow.
void acpi_update_sci(AcpiPmRegs* regs, IRQ* irq);
/// Sets `bits` in the first GPE status byte and updates the interrupt.
void acpi_send_gpe_event(AcpiPmRegs* regs, IRQ* irq, uint8_t bits);

/// The six bytes of "etc/system-states", one per sleep state S0 to S5.
std::vector<uint8_t> acpi_system_states(bool disable_s3, bool disable_s4, uint8_t s4_val);

}  // namespace zova
