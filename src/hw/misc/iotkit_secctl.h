// The security controller of the SSE subsystems: the registers through which secure software configures the
// protection controllers around it, all of whose settings leave on output lines.

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_IOTKIT_SECCTL[] = "iotkit-secctl";

constexpr int IOTS_PPC_NUM_PORTS = 16;
constexpr int IOTS_NUM_APB_PPC = 2;
constexpr int IOTS_NUM_EXP_PPC = 4;
constexpr int IOTS_NUM_EXP_MPC = 16;
constexpr int IOTS_NUM_MPC = 4;
constexpr int IOTS_NUM_EXP_MSC = 16;

struct IoTKitSecCtl;

/// The lines and masks of one of the protection controllers it configures.
struct IoTKitSecCtlPPC {
    std::array<IRQ*, IOTS_PPC_NUM_PORTS> nonsec{};
    std::array<IRQ*, IOTS_PPC_NUM_PORTS> ap{};
    IRQ* irq_enable = nullptr;
    IRQ* irq_clear = nullptr;
    uint32_t ns = 0;
    uint32_t sp = 0;
    uint32_t nsp = 0;
    int numports = 0;
    int irq_bit_offset = 0;  ///< Its bit in SECPPCINTSTAT.
    IoTKitSecCtl* parent = nullptr;
};

struct IoTKitSecCtl : SysBusDevice {
    IRQ* sec_resp_cfg = nullptr;
    IRQ* nsc_cfg_irq = nullptr;
    MemoryRegion s_regs;
    MemoryRegion ns_regs;

    uint32_t secppcintstat = 0;
    uint32_t secppcinten = 0;
    uint32_t secrespcfg = 0;
    uint32_t nsccfg = 0;
    uint32_t brginten = 0;
    uint32_t mpcintstatus = 0;
    uint32_t secmscintstat = 0;
    uint32_t secmscinten = 0;
    uint32_t nsmscexp = 0;
    std::array<IRQ*, IOTS_NUM_EXP_MSC> mscexp_clear{};
    std::array<IRQ*, IOTS_NUM_EXP_MSC> mscexp_ns{};
    IRQ* msc_irq = nullptr;

    std::array<IoTKitSecCtlPPC, IOTS_NUM_APB_PPC> apb;
    std::array<IoTKitSecCtlPPC, IOTS_NUM_EXP_PPC> apbexp;
    std::array<IoTKitSecCtlPPC, IOTS_NUM_EXP_PPC> ahbexp;

    uint32_t sse_version = 0;
};

inline constexpr ObjectCast<IoTKitSecCtl> IOTKIT_SECCTL{TYPE_IOTKIT_SECCTL};

}  // namespace zova
