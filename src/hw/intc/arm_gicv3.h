// The GICv3 interrupt controller: one distributor, a redistributor and a CPU interface for each CPU.
//
// A board creates "arm-gicv3" after the CPUs, sets its properties, realizes it, maps region 0 (the distributor)
// and regions 1..n (the redistributor regions), and connects its outputs (IRQ, FIQ, virtual IRQ and virtual FIQ
// of each CPU, in that order) and its inputs (the SPIs, then 32 private lines per CPU, of which 16..31 may be
// driven). Everything runs under the global lock.

#pragma once

#include <array>
#include <vector>

#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {

struct ARMCPU;
struct GICv3State;

inline constexpr char TYPE_ARM_GICV3_COMMON[] = "arm-gicv3-common";
inline constexpr char TYPE_ARM_GICV3[] = "arm-gicv3";

inline constexpr int GICV3_MAXIRQ = 1020;
inline constexpr int GICV3_LPI_INTID_START = 8192;
inline constexpr int GICV3_REDIST_SIZE = 0x20000;
inline constexpr int GICV4_REDIST_SIZE = 0x40000;
/// The largest INTID field of the LPI and vLPI table registers.
inline constexpr int GICD_TYPER_IDBITS = 0xf;

enum GICv3Group : int { GRP_G0 = 0, GRP_G1S = 1, GRP_G1NS = 2 };
enum GICv3Bank : int { BANK_S = 0, BANK_NS = 1 };

// GICD_CTLR bits.
inline constexpr uint32_t GICD_CTLR_EN_GRP0 = 1u << 0;
inline constexpr uint32_t GICD_CTLR_EN_GRP1NS = 1u << 1;
inline constexpr uint32_t GICD_CTLR_EN_GRP1S = 1u << 2;
inline constexpr uint32_t GICD_CTLR_ARE_S = 1u << 4;
inline constexpr uint32_t GICD_CTLR_ARE_NS = 1u << 5;
inline constexpr uint32_t GICD_CTLR_DS = 1u << 6;
inline constexpr uint32_t GICD_CTLR_RWP = 1u << 31;

// GICR_TYPER and GICR_CTLR bits.
inline constexpr uint64_t GICR_TYPER_PLPIS = 1u << 0;
inline constexpr uint64_t GICR_TYPER_VLPIS = 1u << 1;
inline constexpr uint64_t GICR_TYPER_LAST = 1u << 4;
inline constexpr uint32_t GICR_CTLR_ENABLE_LPIS = 1u << 0;
inline constexpr uint32_t GICR_CTLR_CES = 1u << 1;

/// 1024 bits, one per INTID.
using GICv3Bitmap = std::array<uint32_t, 32>;

struct PendingIntr {
    int32_t irq = 0;
    uint8_t prio = 0xff;  ///< 0xff: nothing pending.
    int32_t grp = 0;
};

struct GICv3CPUState {
    GICv3State* gic = nullptr;
    ARMCPU* cpu = nullptr;
    IRQ* irq_out = nullptr;
    IRQ* fiq_out = nullptr;
    IRQ* virq_out = nullptr;
    IRQ* vfiq_out = nullptr;

    uint32_t level = 0;
    uint32_t gicr_ctlr = 0;
    uint64_t gicr_typer = 0;
    uint32_t gicr_statusr[2] = {};
    uint32_t gicr_waker = 0;
    uint64_t gicr_propbaser = 0;
    uint64_t gicr_pendbaser = 0;
    uint32_t gicr_igroupr0 = 0;
    uint32_t gicr_ienabler0 = 0;
    uint32_t gicr_ipendr0 = 0;
    uint32_t gicr_iactiver0 = 0;
    uint32_t edge_trigger = 0;
    uint32_t gicr_igrpmodr0 = 0;
    uint32_t gicr_nsacr = 0;
    uint8_t gicr_ipriorityr[32] = {};
    uint64_t gicr_vpropbaser = 0;
    uint64_t gicr_vpendbaser = 0;

    uint64_t icc_sre_el1 = 0;
    uint64_t icc_ctlr_el1[2] = {};
    uint64_t icc_pmr_el1 = 0;
    uint64_t icc_bpr[3] = {};
    uint64_t icc_apr[3][4] = {};
    uint64_t icc_igrpen[3] = {};
    uint64_t icc_ctlr_el3 = 0;

    uint64_t ich_apr[3][4] = {};
    uint64_t ich_hcr_el2 = 0;
    uint64_t ich_lr_el2[16] = {};
    uint64_t ich_vmcr_el2 = 0;

    int list_reg_count = 0;
    int vpribits = 0;
    int vprebits = 0;
    int pribits = 0;
    int prebits = 0;

    PendingIntr hppi;
    PendingIntr hpplpi;
    PendingIntr hppvlpi;
    bool found_better = false;
};

struct GICv3RedistArea {
    GICv3State* gic = nullptr;
    MemoryRegion iomem;
    uint32_t first_cpu = 0;
};

struct GICv3State : SysBusDevice {
    MemoryRegion dist_region;
    std::vector<std::unique_ptr<GICv3RedistArea>> redist_areas;
    /// Redistributors in each region.
    std::vector<uint32_t> redist_region_count;

    uint32_t num_cpu = 1;
    uint32_t num_irq = 32;
    uint32_t revision = 3;
    bool has_lpi = false;
    bool has_security_extensions = false;
    bool force_8_bit_prio = false;
    bool boot_nonsecure = false;
    bool gicd_no_migration_shift_bug = false;

    MemoryRegion* sysmem = nullptr;
    /// The guest memory that the LPI tables are in.
    AddressSpace sysmem_as;

    uint32_t gicd_ctlr = 0;
    uint32_t gicd_statusr[2] = {};
    GICv3Bitmap group = {};
    GICv3Bitmap grpmod = {};
    GICv3Bitmap enabled = {};
    GICv3Bitmap pending = {};
    GICv3Bitmap active = {};
    GICv3Bitmap level = {};
    GICv3Bitmap edge_trigger = {};
    uint8_t gicd_ipriority[GICV3_MAXIRQ] = {};
    uint64_t gicd_irouter[GICV3_MAXIRQ] = {};
    GICv3CPUState* irouter_cpu[GICV3_MAXIRQ] = {};
    uint32_t gicd_nsacr[64] = {};

    std::vector<GICv3CPUState> cpu;
    std::vector<Object*> its_list;
};

struct ARMGICv3CommonClass : SysBusDeviceClass {
    void (*pre_save)(GICv3State* s) = nullptr;
    void (*post_load)(GICv3State* s) = nullptr;
};

struct ARMGICv3Class : ARMGICv3CommonClass {
    DeviceRealize parent_realize = nullptr;
};

inline constexpr ObjectCast<GICv3State> ARM_GICV3_COMMON{TYPE_ARM_GICV3_COMMON};
inline constexpr ClassOf<ARMGICv3CommonClass> ARM_GICV3_COMMON_GET_CLASS{TYPE_ARM_GICV3_COMMON};
inline constexpr ClassOf<ARMGICv3Class> ARM_GICV3_GET_CLASS{TYPE_ARM_GICV3};

// Bitmap helpers.
inline bool gicv3_gicd_bit(const GICv3Bitmap& map, int irq) { return (map[irq / 32] >> (irq % 32)) & 1; }
inline void gicv3_gicd_set_bit(GICv3Bitmap& map, int irq, bool value) {
    map[irq / 32] = (map[irq / 32] & ~(1u << (irq % 32))) | (uint32_t(value) << (irq % 32));
}

/// Spreads 16 edge-trigger bits to the odd bits of an ICFGR word, and gathers them back.
inline uint32_t gicv3_spread_edges(uint32_t edges) {
    uint32_t value = 0;
    for (int k = 0; k < 16; k++) {
        value |= ((edges >> k) & 1u) << (2 * k + 1);
    }
    return value;
}
inline uint32_t gicv3_gather_edges(uint32_t value) {
    uint32_t edges = 0;
    for (int k = 0; k < 16; k++) {
        edges |= ((value >> (2 * k + 1)) & 1u) << k;
    }
    return edges;
}

/// The affinity of a redistributor as GICR_TYPER bits 63:32 hold it.
inline uint32_t gicv3_redist_affid(const GICv3CPUState* cs) { return uint32_t(cs->gicr_typer >> 32); }

/// The size of one redistributor: four frames with virtual LPIs, else two.
inline uint64_t gicv3_redist_size(const GICv3State* s) {
    return !s->cpu.empty() && (s->cpu[0].gicr_typer & GICR_TYPER_VLPIS) ? GICV4_REDIST_SIZE : GICV3_REDIST_SIZE;
}

/// Lets the system registers of the CPU interface find their state from the CPU's.
void gicv3_set_cpu_state(ARMCPU* cpu, GICv3CPUState* cs);
void gicv3_irouter_target_lookup(GICv3State* s, int irq);
void gicv3_create_lines_and_regions(GICv3State* s, GPIOHandler handler, const MemoryRegionOps* ops);

// Selection of the best pending interrupt.
int gicv3_group_of(GICv3State* s, GICv3CPUState* cs, int irq);
void gicv3_update_noirqset(GICv3State* s, int start, int len);
void gicv3_update_spis(GICv3State* s, int start, int len);
void gicv3_update_all_noirqset(GICv3State* s);
void gicv3_update_all(GICv3State* s);
void gicv3_redist_recalc_noirqset(GICv3CPUState* cs);
void gicv3_redist_recalc(GICv3CPUState* cs);
void gicv3_redist_send_sgi(GICv3CPUState* cs, int grp, int irq, bool ns);

// LPIs and virtual LPIs, whose state is in tables in guest memory.
void gicv3_redist_scan_lpis(GICv3CPUState* cs);
void gicv3_redist_refresh_lpis(GICv3CPUState* cs);
void gicv3_redist_scan_vlpis(GICv3CPUState* cs);
void gicv3_redist_refresh_vlpis(GICv3CPUState* cs);
void gicv3_redist_change_lpi_pending(GICv3CPUState* cs, int irq, int level);
void gicv3_redist_change_vlpi_pending(GICv3CPUState* cs, int irq, int level);
// For the ITS.
void gicv3_redist_signal_lpi(GICv3CPUState* cs, int irq, int level);
void gicv3_redist_invalidate_lpi(GICv3CPUState* cs, int irq);
void gicv3_redist_move_lpi(GICv3CPUState* src, GICv3CPUState* dest, int irq);
void gicv3_redist_move_all_lpis(GICv3CPUState* src, GICv3CPUState* dest);
void gicv3_redist_signal_vlpi(GICv3CPUState* cs, int irq, uint64_t vptaddr, int doorbell, int level);
void gicv3_redist_move_vlpi(GICv3CPUState* src, uint64_t src_vptaddr, GICv3CPUState* dest, uint64_t dest_vptaddr,
                            int irq, int doorbell);
void gicv3_redist_invalidate_all_vlpis(GICv3CPUState* cs, uint64_t vptaddr);
void gicv3_redist_invalidate_vlpi(GICv3CPUState* cs, int irq, uint64_t vptaddr);

// The CPU interface.
/// Registers the system registers of the interface with each CPU.
void gicv3_init_cpuif(GICv3State* s);
/// After a load: keeps the interface's registers to what their writes can store, since their values become
/// priorities, shift counts and bit positions.
void gicv3_cpuif_post_load(GICv3CPUState* cs);
/// Drives the IRQ and FIQ lines of one CPU from its best pending interrupt.
void gicv3_cpuif_update(GICv3CPUState* cs);
/// Drives the virtual IRQ and FIQ lines of one CPU from its list registers and best pending vLPI.
void gicv3_cpuif_virt_irq_fiq_update(GICv3CPUState* cs);

// The register regions: the distributor's operations and the redistributor regions'.
extern const MemoryRegionOps gicv3_region_ops[2];
MemTxResult gicv3_dist_read(GICv3State* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs);
MemTxResult gicv3_dist_write(GICv3State* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs);
MemTxResult gicv3_redist_read(GICv3RedistArea* area, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs);
MemTxResult gicv3_redist_write(GICv3RedistArea* area, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs);
/// The identification register at 0xffd0 + 4n; `pidr0` differs between the distributor and a redistributor.
uint32_t gicv3_idreg(const GICv3State* s, int n, uint8_t pidr0);

}  // namespace zova
