// What the OMAP1 and OMAP2 SoCs share with their on-chip blocks: the processor record, the model numbers and the
// handlers for register accesses of the wrong width. Main thread, big lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "hw/arm/omap1_mcbsp.h"
#include "hw/arm/omap1_periph.h"
#include "hw/arm/omap2_prcm.h"
#include "hw/audio/omap_eac.h"
#include "hw/char/omap_sti.h"
#include "hw/char/omap_uart.h"
#include "hw/display/omap_dss.h"
#include "hw/display/omap_lcdc.h"
#include "hw/dma/omap_dma.h"
#include "hw/misc/omap_block.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_gpmc.h"
#include "hw/misc/omap_l4.h"
#include "hw/rtc/omap1_rtc.h"
#include "hw/sd/omap_mmc.h"
#include "hw/ssi/omap_spi.h"
#include "hw/timer/omap1_timer.h"
#include "hw/timer/omap_gptimer.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct Device;
struct IRQ;
struct OmapSysctl;
void omap_sysctl_free(OmapSysctl* s);
using OmapSysctlPtr = std::unique_ptr<OmapSysctl, OmapBlockFree<omap_sysctl_free>>;

/// The CPU model numbers that the blocks receive as their "mpu_model" property.
enum OmapMpuModel : int {
    omap310 = 0,
    omap1510 = 1,
    omap1610 = 2,
    omap1710 = 3,
    omap2410 = 4,
    omap2420 = 5,
    omap2422 = 6,
    omap2423 = 7,
    omap3430 = 8,
    omap3530 = 9,
};

/// The bus ports a DMA transfer can name, in the order of the processor's port table.
enum OmapDmaPort : int {
    emiff = 0,
    emifs,
    imif,
    tipb,
    local,
    tipb_mpui,
    omap_dma_port_last,
};

struct OmapMpuState;
struct OmapDpll;
struct OmapTipbBridge;
void omap_dpll_free(OmapDpll* s);
void omap_tipb_bridge_free(OmapTipbBridge* s);
using OmapDpllPtr = std::unique_ptr<OmapDpll, OmapBlockFree<omap_dpll_free>>;
using OmapTipbBridgePtr = std::unique_ptr<OmapTipbBridge, OmapBlockFree<omap_tipb_bridge_free>>;

/// Whether a port of the SoC reaches the address.
using OmapPortCheck = bool (*)(OmapMpuState* mpu, hwaddr addr);

struct OmapPortInfo {
    OmapPortCheck addr_valid = nullptr;
};

/// The SoC's own record. It owns the plain blocks it holds by `std::unique_ptr` and the regions that are its
/// members; its owner frees it with omap_mpu_free.
struct OmapMpuState {
    OmapMpuState() = default;
    OmapMpuState(const OmapMpuState&) = delete;
    OmapMpuState& operator=(const OmapMpuState&) = delete;
    ~OmapMpuState();

    int mpu_model = omap310;
    ARMCPU* cpu = nullptr;
    IRQ* wakeup = nullptr;
    ResetHandler reset;  ///< The SoC's system reset handler, once registered.
    uint64_t sdram_size = 0;
    uint64_t sram_size = 0;

    /// The clock table, ended by a record without a name.
    std::unique_ptr<OmapClk[]> clks;
    std::array<OmapPortInfo, omap_dma_port_last> port{};
    /// The DMA request lines, made by the DMA controller when it is created (32 on OMAP1, 64 on OMAP2).
    IRQ** drq = nullptr;

    Device* ih[2] = {};

    // The OMAP1 blocks.
    OmapDmaPtr dma;
    MemoryRegion sram;
    std::array<OmapUartPtr, 3> uart;
    std::array<OmapMpuTimerPtr, 3> timer;
    OmapWatchdogTimerPtr wdt;
    OmapMpuTimerPtr os_timer;
    Device* gpio = nullptr;
    Device* i2c[2] = {};
    OmapMmcPtr mmc;
    OmapLcdcPtr lcd;
    OmapMpuioPtr mpuio;
    OmapUwirePtr microwire;
    OmapPwlPtr pwl;
    OmapPwtPtr pwt;
    std::array<OmapLpgPtr, 2> led;
    OmapRtcPtr rtc;
    std::array<OmapMcbspPtr, 3> mcbsp;
    std::array<MemoryRegion, 18> dsp_alias{};

    // The OMAP1 clock manager, DSP clock block, DPLLs and ULPD.
    MemoryRegion clkm_iomem;
    MemoryRegion clkdsp_iomem;
    struct {
        uint16_t arm_ckctl = 0;
        uint16_t arm_idlect1 = 0;
        uint16_t arm_idlect2 = 0;
        uint16_t arm_ewupct = 0;
        uint16_t arm_rstct1 = 0;
        uint16_t arm_rstct2 = 0;
        uint16_t arm_ckout1 = 0;
        int dpll1_mode = 0;
        uint16_t dsp_idlect1 = 0;
        uint16_t dsp_idlect2 = 0;
        uint16_t dsp_rstct2 = 0;
        int cold_start = 0;
        int clocking_scheme = 0;
    } clkm;
    std::array<OmapDpllPtr, 3> dpll;
    MemoryRegion ulpd_pm_iomem;
    std::array<uint32_t, 21> ulpd_pm_regs{};
    int64_t ulpd_gauge_start = 0;

    // The small OMAP1 blocks without a model of their own.
    MemoryRegion mpui_iomem;
    uint32_t mpui_ctrl = 0;
    OmapTipbBridgePtr private_tipb;
    OmapTipbBridgePtr public_tipb;
    MemoryRegion mpui_io_iomem;
    MemoryRegion tcmi_iomem;
    std::array<uint32_t, 17> tcmi_regs{};
    MemoryRegion pin_cfg_iomem;
    std::array<uint32_t, 14> func_mux_ctrl{};
    uint32_t comp_mode_ctrl = 0;
    std::array<uint32_t, 4> pull_dwn_ctrl{};
    uint32_t gate_inh_ctrl = 0;
    uint32_t voltage_ctrl = 0;
    uint32_t test_dbg_ctrl = 0;
    uint32_t mod_conf_ctrl = 0;
    int compat1509 = 0;
    MemoryRegion id_iomem;
    MemoryRegion id_iomem_e18;
    MemoryRegion id_iomem_ed4;
    /// The OMAP2 die identification block.
    MemoryRegion tap;

    // The OMAP2 blocks.
    OmapL4Ptr l4;
    OmapPrcmPtr prcm;
    OmapSysctlPtr sysc;
    std::array<OmapGpTimerPtr, 12> gptimer;
    OmapSyncTimerPtr synctimer;
    OmapSdrcPtr sdrc;
    OmapGpmcPtr gpmc;
    std::array<OmapMcspiPtr, 2> mcspi;
    OmapStiPtr sti;
    OmapEacPtr eac;
    OmapDssPtr dss;
};

/// Takes the SoC off the system reset and its regions out of the memory tree, and deletes it after a grace period;
/// each block it holds then goes the same way. The board's devices on it let go first.
void omap_mpu_free(OmapMpuState* s);
using OmapMpuPtr = std::unique_ptr<OmapMpuState, OmapBlockFree<omap_mpu_free>>;

/// The OMAP310 SoC over the board's RAM region, which the board maps at 0x10000000 itself.
OmapMpuPtr omap310_mpu_init(MemoryRegion* dram, const char* cpu_type);
/// The OMAP2420 SoC over the board's RAM region, which the board maps at 0x80000000 itself.
OmapMpuPtr omap2420_mpu_init(MemoryRegion* sdram, const char* cpu_type);

struct OmapTargetAgent;
/// The OMAP2420 system control module: pad configuration and device configuration words.
OmapSysctlPtr omap_sysctl_init(OmapTargetAgent* ta, OmapClk* iclk, OmapMpuState* mpu);
void omap_sysctl_reset(OmapSysctl* s);

// ---- OMAP1 clock management ----

/// The three DPLL control registers, each driving its "dpll1" to "dpll3" clock.
struct OmapDpll {
    MemoryRegion iomem;
    uint16_t mode = 0;
    OmapClk* dpll = nullptr;
};

void omap_clkm_init(MemoryRegion* system_memory, hwaddr mpu_base, hwaddr dsp_base, OmapMpuState* s);
void omap_clkm_reset(OmapMpuState* s);
OmapDpllPtr omap_dpll_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk);
void omap_dpll_reset(OmapDpll* s);
void omap_ulpd_pm_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s);
void omap_ulpd_pm_reset(OmapMpuState* s);

/// The TIPB bridges: stored registers only; the abort line is never raised.
struct OmapTipbBridge {
    MemoryRegion iomem;
    IRQ* abort = nullptr;
    int width_intr = 0;
    uint16_t control = 0;
    uint16_t alloc = 0;
    uint16_t buffer = 0;
    uint16_t enh_control = 0;
};

void omap_mpui_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s);
OmapTipbBridgePtr omap_tipb_bridge_init(MemoryRegion* system_memory, hwaddr base, IRQ* abort_irq, OmapClk* clk);
void omap_tcmi_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s);
void omap_pin_cfg_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s);
void omap_pin_cfg_reset(OmapMpuState* s);
void omap_id_init(MemoryRegion* system_memory, OmapMpuState* s);
void omap_mpui_io_init(MemoryRegion* system_memory, OmapMpuState* s);

/// The MPU interface control word and both TIPB bridges to their reset values, as the clock manager's reset
/// control asks.
void omap_mpui_reset(OmapMpuState* s);
void omap_tipb_bridge_reset(OmapTipbBridge* s);

// Register blocks check the width of an access before they decode it, and hand one of another width to the
// accessor named after their own width: it logs the access as a guest error; a read gives 0 and a write is
// dropped.
uint64_t omap_badwidth_read8(void* opaque, hwaddr addr);
void omap_badwidth_write8(void* opaque, hwaddr addr, uint64_t value);
uint64_t omap_badwidth_read16(void* opaque, hwaddr addr);
void omap_badwidth_write16(void* opaque, hwaddr addr, uint64_t value);
uint64_t omap_badwidth_read32(void* opaque, hwaddr addr);
void omap_badwidth_write32(void* opaque, hwaddr addr, uint64_t value);

/// Register maps served at one width, by `register_map_ops`.
constexpr RegisterAccess omap_access8{
    .read_size = 1, .write_size = 1, .bad_read = omap_badwidth_read8, .bad_write = omap_badwidth_write8};
constexpr RegisterAccess omap_access16{
    .read_size = 2, .write_size = 2, .bad_read = omap_badwidth_read16, .bad_write = omap_badwidth_write16};
constexpr RegisterAccess omap_access32{
    .read_size = 4, .write_size = 4, .bad_read = omap_badwidth_read32, .bad_write = omap_badwidth_write32};

}  // namespace zova
