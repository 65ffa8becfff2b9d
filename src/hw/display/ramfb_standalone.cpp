// The RAM framebuffer as a device of its own, for boards whose firmware has no other display.

#include <memory>
#include <utility>

#include "hw/display/ramfb.h"
#include "machine/device/sysbus.h"
#include "ui/console.h"

namespace zova {
namespace {

struct RamfbStandaloneState : SysBusDevice {
    ZovaConsole* console = nullptr;
    std::unique_ptr<RamfbState> ramfb_state;
};

void ramfb_standalone_refresh(RamfbStandaloneState* s) { ramfb_show(s->console, s->ramfb_state.get()); }

constexpr GraphicHwOps ramfb_standalone_hw_ops{
    .gfx_update = hook<ramfb_standalone_refresh>,
};

void ramfb_standalone_realize(RamfbStandaloneState* s, Error** errp) {
    // Without its file the device fails, and leaves no console that would refresh it once it is freed.
    s->ramfb_state = ramfb_setup(errp);
    if (s->ramfb_state) {
        s->console = graphic_console_create(s, 0, &ramfb_standalone_hw_ops, s);
    }
}

// The console stays for the display that shows it, and must no longer lead here; the state takes its file with it.
void ramfb_standalone_unrealize(RamfbStandaloneState* s) {
    if (s->console) {
        graphic_console_detach(std::exchange(s->console, nullptr));
    }
    s->ramfb_state.reset();
}

void ramfb_standalone_class_init(DeviceClass* dc) {
    dc->realize = hook<ramfb_standalone_realize>;
    dc->unrealize = hook<ramfb_standalone_unrealize>;
    dc->categories |= DEVICE_CATEGORY_DISPLAY;
    dc->desc = "ram framebuffer standalone device";
    dc->user_creatable = true;
}

const TypeRegistration<RamfbStandaloneState> ramfb_standalone_type{{
    .name = "ramfb",
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<ramfb_standalone_class_init>,
}};

}  // namespace
}  // namespace zova
