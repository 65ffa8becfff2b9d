// The "memory-device" interface.

#include "hw/mem/memory_device.h"

namespace zova {
namespace {

const InterfaceRegistration<MemoryDeviceClass> memory_device_type{TYPE_MEMORY_DEVICE};

}  // namespace
}  // namespace zova
