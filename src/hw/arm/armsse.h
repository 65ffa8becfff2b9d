// The SSE subsystems on which the TrustZone microcontroller boards are built: one or two Cortex-M CPUs, SRAM
// behind memory protection controllers, timers and watchdogs, the security controller with its peripheral
// protection controllers, and the attribution unit that tells the CPUs which addresses are secure.

#pragma once

#include <array>
#include <string>

#include "hw/arm/armv7m.h"
#include "machine/cpu/cpu_cluster.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_ARM_SSE[] = "arm-sse";
inline constexpr char TYPE_IOTKIT[] = "iotkit";
inline constexpr char TYPE_SSE200[] = "sse-200";
inline constexpr char TYPE_SSE300[] = "sse-300";

constexpr int SSE_MAX_CPUS = 2;
constexpr int MAX_SRAM_BANKS = 4;
constexpr int SSE_NUM_EXP_MPC = 16;
constexpr int SSE_NUM_PPC_STATUS = 10;
constexpr int SSE_MAX_DEVICES = 17;
constexpr int SSE_MAX_EXP_IRQ = 96;

struct ARMSSEInfo;

struct ARMSSE : SysBusDevice {
    std::array<ARMv7MState, SSE_MAX_CPUS> armv7m;
    std::array<CPUClusterState, SSE_MAX_CPUS> cluster;
    std::array<Device*, SSE_MAX_DEVICES> devices{};  ///< One per row of the variant's device table.
    Device* secctl = nullptr;
    std::array<Device*, 2> apb_ppc{};
    std::array<Device*, MAX_SRAM_BANKS> mpc{};
    Device* mpc_irq_orgate = nullptr;
    std::array<Device*, MAX_SRAM_BANKS + SSE_NUM_EXP_MPC> mpc_irq_splitter{};
    std::array<Device*, 2> mhu{};
    std::array<Device*, SSE_MAX_CPUS> cachectrl{};
    std::array<Device*, SSE_MAX_CPUS> cpusecctrl{};
    std::array<Device*, SSE_MAX_CPUS> cpuid{};
    std::array<Device*, SSE_MAX_CPUS> cpu_pwrctrl{};
    Device* sse_counter = nullptr;
    Device* nmi_orgate = nullptr;
    Device* ppc_irq_orgate = nullptr;
    Device* sec_resp_splitter = nullptr;
    std::array<Device*, SSE_NUM_PPC_STATUS> ppc_irq_splitter{};
    std::array<Device*, 32> cpu_irq_splitter{};

    MemoryRegion container;
    MemoryRegion alias1;
    MemoryRegion alias2;
    std::array<MemoryRegion, SSE_MAX_CPUS> alias3;
    std::array<MemoryRegion, MAX_SRAM_BANKS> sram;
    MemoryRegion itcm;
    MemoryRegion dtcm;
    std::array<MemoryRegion, SSE_MAX_CPUS> cpu_container;
    std::array<MemoryRegion, SSE_MAX_CPUS - 1> container_alias;

    /// The expansion interrupt inputs of each CPU's NVIC.
    std::array<std::array<IRQ*, SSE_MAX_EXP_IRQ>, SSE_MAX_CPUS> exp_irqs{};
    std::array<IRQ*, SSE_NUM_PPC_STATUS> irq_status_in{};
    IRQ* sec_resp_cfg = nullptr;
    IRQ* sec_resp_cfg_in = nullptr;

    Clock* mainclk = nullptr;
    Clock* s32kclk = nullptr;

    uint32_t nsccfg = 0;

    // Properties.
    MemoryRegion* board_memory = nullptr;
    uint32_t exp_numirq = 0;
    uint32_t sram_addr_width = 0;
    uint32_t init_svtor = 0;
    bool cpu_fpu[SSE_MAX_CPUS] = {};
    bool cpu_dsp[SSE_MAX_CPUS] = {};
};

struct ARMSSEClass : SysBusDeviceClass {
    const ARMSSEInfo* info = nullptr;
};

inline constexpr ObjectCast<ARMSSE> ARM_SSE{TYPE_ARM_SSE};

/// Wires a board's peripheral protection controller, realized, to the subsystem's expansion lines of the same
/// name: the configuration of the ports in `ports` (a mask), the interrupt enable, clear and status. Output
/// `sec_resp_line` of `sec_resp_splitter` feeds its security response.
void armsse_connect_expansion_ppc(Device* sse, Device* ppc, const std::string& name, uint32_t ports,
                                  Device* sec_resp_splitter, int sec_resp_line);

}  // namespace zova
