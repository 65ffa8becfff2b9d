// One channel of the Xilinx CSU DMA. A controller that borrows a source channel to fetch memory for its own
// stream calls xlnx_csu_dma_read, under the big lock.

#pragma once

#include "base/zom/object.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_XLNX_CSU_DMA[] = "xlnx.csu_dma";

struct XlnxCSUDMAClass : SysBusDeviceClass {
    /// Starts a source transfer of `len` bytes from `addr`; MEMTX_OK when it ran to its end.
    MemTxResult (*read)(Object* dma, hwaddr addr, uint32_t len) = nullptr;
};

inline constexpr ClassCast<XlnxCSUDMAClass> XLNX_CSU_DMA_CLASS{TYPE_XLNX_CSU_DMA};
inline constexpr ClassOf<XlnxCSUDMAClass> XLNX_CSU_DMA_GET_CLASS{TYPE_XLNX_CSU_DMA};

}  // namespace zova
