// "arm-smmuv3": an SMMU of version 3 in front of a PCI hierarchy, with stage-1 AArch64 translation and one
// context descriptor per stream. The guest describes streams in a table in its memory, sends commands through
// a queue and receives faults through another.

#pragma once

#include <cstdint>

#include "base/async/mutex.h"
#include "hw/arm/smmu_common.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"

namespace zova {

inline constexpr char TYPE_ARM_SMMUV3[] = "arm-smmuv3";
inline constexpr char TYPE_SMMUV3_IOMMU_MEMORY_REGION[] = "smmuv3-iommu-memory-region";

struct SmmuQueue {
    uint64_t base = 0;  ///< The register as written.
    uint32_t prod = 0;
    uint32_t cons = 0;
    uint8_t entry_size = 0;
    uint8_t log2size = 0;
};

enum SmmuIrq { SMMU_IRQ_EVTQ, SMMU_IRQ_PRIQ, SMMU_IRQ_CMD_SYNC, SMMU_IRQ_GERROR, SMMU_IRQ_COUNT };

struct SmmuV3State : SmmuState {
    uint32_t features = 0;  ///< Bit 0: the stream table has two levels.
    uint8_t sid_size = 0;
    uint8_t sid_split = 0;
    uint32_t idr[6] = {};
    uint32_t iidr = 0;
    uint32_t aidr = 0;
    uint32_t cr[3] = {};
    uint32_t cr0ack = 0;
    uint32_t statusr = 0;
    uint32_t irq_ctrl = 0;
    uint32_t gerror = 0;
    uint32_t gerrorn = 0;
    uint64_t gerror_irq_cfg0 = 0;
    uint32_t gerror_irq_cfg1 = 0;
    uint32_t gerror_irq_cfg2 = 0;
    uint64_t strtab_base = 0;
    uint32_t strtab_base_cfg = 0;
    uint64_t eventq_irq_cfg0 = 0;
    uint32_t eventq_irq_cfg1 = 0;
    uint32_t eventq_irq_cfg2 = 0;
    SmmuQueue eventq;
    SmmuQueue cmdq;
    IRQ* irq[SMMU_IRQ_COUNT] = {};
    ZovaMutex mutex;
};

struct SmmuV3Class : SmmuBaseClass {
    DeviceRealize parent_realize = nullptr;
    ResetPhaseHooks parent_phases;
};

inline constexpr ObjectCast<SmmuV3State> ARM_SMMUV3{TYPE_ARM_SMMUV3};
inline constexpr ClassOf<SmmuV3Class> ARM_SMMUV3_CLASS{TYPE_ARM_SMMUV3};
inline constexpr ClassOf<SmmuV3Class> ARM_SMMUV3_GET_CLASS{TYPE_ARM_SMMUV3};

/// A fault being reported.
struct SmmuEventInfo {
    uint32_t type = 0;
    uint32_t sid = 0;
    bool recorded = false;
    bool inval_ste_allowed = false;
    uint64_t addr = 0;
    bool rnw = false;
    uint8_t cls = 0;
    uint64_t addr2 = 0;
    uint32_t ssid = 0;
    bool ssv = false;
    bool stall = false;
    uint16_t stag = 0;
    bool s2 = false;
    bool pnu = false;
    bool ind = false;
};

const char* smmu_event_string(uint32_t type);
const char* smmu_cmd_string(uint32_t opcode);

void smmuv3_record_event(SmmuV3State* s, SmmuEventInfo* event);
/// Null when the stream's structures could not be decoded; `event` then says why. Under `mutex`.
SmmuTransCfg* smmuv3_get_config(SmmuDevice* sdev, SmmuEventInfo* event);

}  // namespace zova
