// vfio-platform: a host platform device, bound to the kernel's VFIO platform driver, given to the guest as a
// system-bus device. Each device region is one of its MMIO regions and each device interrupt one of its
// outputs; the end of an interrupt is taken from the guest's next access to the device, which the slow path
// sees while the direct mappings are off.
//
// Realize and the interrupt handlers run under the global lock; the interrupt state is also under `intp_mutex`.

#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "hw/vfio/vfio_common.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_VFIO_PLATFORM[] = "vfio-platform";
inline constexpr char TYPE_VFIO_CALXEDA_XGMAC[] = "vfio-calxeda-xgmac";
inline constexpr char TYPE_VFIO_AMD_XGBE[] = "vfio-amd-xgbe";

struct VFIOPlatformDevice;

enum class VFIOIRQState { Inactive = 0, Pending = 1, Active = 2 };

/// One interrupt index of the device.
struct VFIOINTp {
    EventNotifier interrupt;                ///< Signalled by the host.
    std::unique_ptr<EventNotifier> unmask;  ///< Only for an automasked interrupt; nothing signals it.
    IRQ* output_irq = nullptr;              ///< The device's output.
    VFIOPlatformDevice* vdev = nullptr;
    VFIOIRQState state = VFIOIRQState::Inactive;
    uint8_t pin = 0;
    uint32_t flags = 0;  ///< As the kernel gives them.
    bool kvm_accel = false;
};

struct VFIOPlatformDevice : SysBusDevice {
    VFIODevice vbasedev;
    std::vector<std::unique_ptr<VFIORegion>> regions;
    std::list<std::unique_ptr<VFIOINTp>> intp_list;  ///< Newest first.
    std::deque<VFIOINTp*> pending_intp_queue;        ///< First in, first out.
    std::string compat;                              ///< The compatible strings, each ended by a NUL.
    uint32_t num_compat = 0;
    uint32_t mmap_timeout = 1100;  ///< Milliseconds before the direct mappings return after an interrupt.
    Timer mmap_timer;
    bool mmap_timer_ready = false;
    ZovaMutex intp_mutex;
    bool irqfd_allowed = true;
};

inline constexpr ObjectCast<VFIOPlatformDevice> VFIO_PLATFORM_DEVICE{TYPE_VFIO_PLATFORM};

}  // namespace zova
