// Small interfaces: sinks of streaming DMA, targets of a non-maskable interrupt, generators of firmware
// configuration files, devices that a direct Linux boot configures as firmware would, and interrupt
// controllers that report statistics. All are called under the big lock.

#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/util/callback.h"
#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_STREAM_SINK[] = "stream-sink";
inline constexpr char TYPE_NMI[] = "nmi";
inline constexpr char TYPE_FW_CFG_DATA_GENERATOR_INTERFACE[] = "fw_cfg-data-generator";
inline constexpr char TYPE_ARM_LINUX_BOOT_IF[] = "arm-linux-boot-if";
inline constexpr char TYPE_INTERRUPT_STATS_PROVIDER[] = "intctrl";

struct StreamSinkClass : InterfaceClass {
    /// Optional. A sink that says no calls `notify` once it can take data again.
    bool (*can_push)(Object* sink, Callback<void()> notify) = nullptr;
    /// Returns how many bytes it has taken.
    size_t (*push)(Object* sink, std::span<const uint8_t> data, bool end_of_packet) = nullptr;
};

inline constexpr ClassCast<StreamSinkClass> STREAM_SINK_CLASS{TYPE_STREAM_SINK};
inline constexpr ClassOf<StreamSinkClass> STREAM_SINK_GET_CLASS{TYPE_STREAM_SINK};

size_t stream_push(Object* sink, std::span<const uint8_t> data, bool end_of_packet);
bool stream_can_push(Object* sink, Callback<void()> notify);

struct NMIClass : InterfaceClass {
    void (*nmi_monitor_handler)(Object* target, int cpu_index, Error** errp) = nullptr;
};

inline constexpr ClassCast<NMIClass> NMI_CLASS{TYPE_NMI};
inline constexpr ClassOf<NMIClass> NMI_GET_CLASS{TYPE_NMI};

/// Hands the interrupt to every target in the tree. Fails if there is none.
bool nmi_monitor_handle(int cpu_index, Error** errp);

struct FwCfgDataGeneratorClass : InterfaceClass {
    std::optional<std::vector<uint8_t>> (*get_data)(Object* generator, Error** errp) = nullptr;
};

inline constexpr ClassOf<FwCfgDataGeneratorClass> FW_CFG_DATA_GENERATOR_GET_CLASS{TYPE_FW_CFG_DATA_GENERATOR_INTERFACE};

/// The boot loader calls it on every implementing object before it enters a Linux kernel directly.
struct ArmLinuxBootIfClass : InterfaceClass {
    void (*arm_linux_init)(Object* obj, bool secure_boot) = nullptr;
};

inline constexpr ClassCast<ArmLinuxBootIfClass> ARM_LINUX_BOOT_IF_CLASS{TYPE_ARM_LINUX_BOOT_IF};
inline constexpr ClassOf<ArmLinuxBootIfClass> ARM_LINUX_BOOT_IF_GET_CLASS{TYPE_ARM_LINUX_BOOT_IF};

class Monitor;

/// Both operations are optional.
struct InterruptStatsProviderClass : InterfaceClass {
    /// Points `counts` at one count per line; false when there are no statistics.
    bool (*get_irq_counts)(Object* obj, uint64_t** counts, unsigned* nb_irqs) = nullptr;
    void (*print_info)(Object* obj, Monitor* mon) = nullptr;
};

inline constexpr ClassCast<InterruptStatsProviderClass> INTERRUPT_STATS_PROVIDER_CLASS{TYPE_INTERRUPT_STATS_PROVIDER};
inline constexpr ClassOf<InterruptStatsProviderClass> INTERRUPT_STATS_PROVIDER_GET_CLASS{TYPE_INTERRUPT_STATS_PROVIDER};

}  // namespace zova
