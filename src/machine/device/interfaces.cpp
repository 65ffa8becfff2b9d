// The "stream-sink", "nmi", "fw_cfg-data-generator", "arm-linux-boot-if" and "intctrl" interfaces.

#include "machine/device/interfaces.h"

#include "base/util/error.h"

namespace zova {
namespace {

// Registers the five interface types and holds the calls for two of them: streams, which go to one
// given sink, and the non-maskable interrupt, which goes to the targets found in the whole object
// tree.
const InterfaceRegistration<StreamSinkClass> stream_sink_type{TYPE_STREAM_SINK};
const InterfaceRegistration<NMIClass> nmi_type{TYPE_NMI};
const InterfaceRegistration<FwCfgDataGeneratorClass> fw_cfg_data_generator_type{TYPE_FW_CFG_DATA_GENERATOR_INTERFACE};
const InterfaceRegistration<ArmLinuxBootIfClass> arm_linux_boot_if_type{TYPE_ARM_LINUX_BOOT_IF};
const InterfaceRegistration<InterruptStatsProviderClass> interrupt_stats_provider_type{TYPE_INTERRUPT_STATS_PROVIDER};

}  // namespace

size_t stream_push(Object* sink, std::span<const uint8_t> data, bool end_of_packet) {
    // `push` is called without a null test, so a sink class must set it, unlike `can_push`.
    return STREAM_SINK_GET_CLASS(sink)->push(sink, data, end_of_packet);
}

bool stream_can_push(Object* sink, Callback<void()> notify) {
    const auto can_push = STREAM_SINK_GET_CLASS(sink)->can_push;
    // A sink without the hook counts as ready, and `notify` is then dropped without being called.
    return !can_push || can_push(sink, notify);
}

bool nmi_monitor_handle(int cpu_index, Error** errp) {
    ErrorGuard guard(errp);
    bool handled = false;
    for (Object* obj : object_descendants(object_get_root())) {
        // After the first failure the remaining targets are passed over, so that error is the one
        // returned.
        if (!*errp && object_dynamic_cast(obj, TYPE_NMI)) {
            handled = true;
            NMI_GET_CLASS(obj)->nmi_monitor_handler(obj, cpu_index, errp);
        }
    }
    // `handled` is set before the handler runs, so a target that fails keeps its own error and
    // does not get this one.
    if (!handled) {
        error_set_msg(errp, "this feature or command is not currently supported");
    }
    return !*errp;
}

}  // namespace zova
