// The memory-mapped interrupt controller of the ARM11 MPCore (revision 0), its first generation (revision 1)
// and its second (revision 2), with the optional security and virtualization extensions.
//
// A board creates "arm_gic", sets its properties, maps its regions and connects its lines:
//   inputs:  num_irq - 32 shared interrupts, then 32 internal ones for each CPU (only 16..31 may be driven);
//   outputs: IRQ, FIQ, virtual IRQ and virtual FIQ of each CPU, then the maintenance line of each CPU;
//   regions: distributor, CPU interface of the accessing CPU, virtual interface control and virtual CPU
//            interface of the accessing CPU, then one CPU interface and one virtual interface control per CPU.
// Everything runs under the global lock.

#pragma once

#include <array>

#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_ARM_GIC_COMMON[] = "arm_gic_common";
inline constexpr char TYPE_ARM_GIC[] = "arm_gic";

inline constexpr int ARM_GIC_MAX_CPUS = 8;
/// The physical interfaces and then the virtual one of each CPU.
inline constexpr int GIC_NCPU_VCPU = 2 * ARM_GIC_MAX_CPUS;
inline constexpr int ARM_GIC_MAX_IRQ = 1020;
inline constexpr int GIC_INTERNAL = 32;
inline constexpr int GIC_NR_SGIS = 16;
inline constexpr int GIC_NR_LR = 64;
inline constexpr int GIC_NR_APRS = 4;
inline constexpr int GIC_NUM_LR_IMPLEMENTED = 4;
inline constexpr uint32_t GIC_IDLE_PRIORITY = 0x100;
inline constexpr uint32_t GIC_SPURIOUS = 1023;
inline constexpr uint32_t GIC_SPURIOUS_GROUP1 = 1022;

struct GICIrqState {
    uint8_t enabled = 0;  ///< Masks of CPU interfaces.
    uint8_t pending = 0;
    uint8_t active = 0;
    uint8_t level = 0;
    bool model = false;  ///< 1-N handling, revision 0 only.
    bool edge_trigger = false;
    uint8_t group = 0;  ///< The CPUs for which it is in group 1.
};

struct GICState;

struct GICState : SysBusDevice {
    std::array<IRQ*, ARM_GIC_MAX_CPUS> irq_out = {};
    std::array<IRQ*, ARM_GIC_MAX_CPUS> fiq_out = {};
    std::array<IRQ*, ARM_GIC_MAX_CPUS> virq_out = {};
    std::array<IRQ*, ARM_GIC_MAX_CPUS> vfiq_out = {};
    std::array<IRQ*, ARM_GIC_MAX_CPUS> maintenance_out = {};

    uint32_t ctlr = 0;
    uint32_t cpu_ctlr[GIC_NCPU_VCPU] = {};
    GICIrqState irq_state[ARM_GIC_MAX_IRQ];
    uint8_t irq_target[ARM_GIC_MAX_IRQ] = {};
    uint8_t priority1[GIC_INTERNAL][ARM_GIC_MAX_CPUS] = {};
    uint8_t priority2[ARM_GIC_MAX_IRQ - GIC_INTERNAL] = {};
    /// For SGI n on target CPU c, the mask of the CPUs that sent it.
    uint8_t sgi_pending[GIC_NR_SGIS][ARM_GIC_MAX_CPUS] = {};
    uint16_t priority_mask[GIC_NCPU_VCPU] = {};
    uint16_t running_priority[GIC_NCPU_VCPU] = {};
    uint16_t current_pending[GIC_NCPU_VCPU] = {};
    uint32_t num_priority_bits = 8;
    uint8_t bpr[GIC_NCPU_VCPU] = {};
    uint8_t abpr[GIC_NCPU_VCPU] = {};
    uint32_t apr[GIC_NR_APRS][ARM_GIC_MAX_CPUS] = {};
    uint32_t nsapr[GIC_NR_APRS][ARM_GIC_MAX_CPUS] = {};

    uint32_t h_hcr[ARM_GIC_MAX_CPUS] = {};
    uint32_t h_misr[ARM_GIC_MAX_CPUS] = {};
    uint32_t h_lr[GIC_NR_LR][ARM_GIC_MAX_CPUS] = {};
    uint32_t h_apr[ARM_GIC_MAX_CPUS] = {};
    uint32_t num_list_regs = 0;

    uint32_t num_cpu = 1;
    MemoryRegion iomem;
    /// Each per-CPU region's opaque is the address of its cell, whose position gives the CPU.
    std::array<GICState*, ARM_GIC_MAX_CPUS> cpu_iface_ref = {};
    std::array<MemoryRegion, ARM_GIC_MAX_CPUS + 1> cpuiomem;
    std::array<MemoryRegion, ARM_GIC_MAX_CPUS + 1> vifaceiomem;
    MemoryRegion vcpuiomem;

    uint32_t num_irq = 32;
    uint32_t revision = 1;
    bool has_security_extensions = false;
    bool has_virtualization_extensions = false;
    bool irqs_reset_nonsecure = false;
};

struct ARMGICCommonClass : SysBusDeviceClass {
    void (*pre_save)(GICState* s) = nullptr;
    void (*post_load)(GICState* s) = nullptr;
};

struct ARMGICClass : ARMGICCommonClass {
    DeviceRealize parent_realize = nullptr;
};

inline constexpr ObjectCast<GICState> ARM_GIC_COMMON{TYPE_ARM_GIC_COMMON};
inline constexpr ClassOf<ARMGICCommonClass> ARM_GIC_COMMON_GET_CLASS{TYPE_ARM_GIC_COMMON};
inline constexpr ClassOf<ARMGICClass> ARM_GIC_GET_CLASS{TYPE_ARM_GIC};

/// For the concrete type's realize: the input lines, the outputs and the first regions. `ops` are the
/// distributor's and the CPU interface's; `virt_ops` the virtual interface control's and the virtual CPU
/// interface's, used only with the virtualization extensions.
void gic_common_init_irqs_and_mmio(GICState* s, GPIOHandler handler, const MemoryRegionOps* ops,
                                   const MemoryRegionOps* virt_ops);

}  // namespace zova
