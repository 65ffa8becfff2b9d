// The main system bus and the base type of its devices.

#include "machine/device/sysbus.h"

#include <algorithm>
#include <optional>

#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "machine/device/fw_path.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Provides the bus that has no parent and the base type of the devices on it, which declare memory
// regions, ports and interrupt pins and are then wired by number. A device declares its slots
// first, numbered in order of declaration; once it is realized on the bus, its regions are mapped
// into system memory and its pins connected. A slot's address doubles as its mapped state, which
// mapping, unmapping and unparenting all consult. A separate pair of functions takes slots back
// and puts the regions declared in their stead at the old places.
constinit Bus* main_system_bus = nullptr;

void main_system_bus_create() {
    main_system_bus = new Bus();
    zbus_init(main_system_bus, TYPE_SYSTEM_BUS, nullptr, "main-system-bus");
    // The bus is allocated with `new` above, so its free hook has to use `delete`.
    main_system_bus->free = [](Object* bus) { delete BUS(bus); };
}

SysBusDevice::MmioSlot& declared_slot(SysBusDevice* dev, int n) {
    assert(n >= 0 && n < dev->num_mmio);
    return dev->mmio[n];
}

// Mapping a slot at the address it already has returns early and leaves its earlier priority in
// place. An empty priority is distinct from 0: it selects the plain attach call.
void sysbus_mmio_map_common(SysBusDevice* dev, int n, hwaddr addr, std::optional<int> priority) {
    SysBusDevice::MmioSlot& slot = declared_slot(dev, n);
    if (slot.addr == addr) {
        return;
    }
    // Must come before the new address is stored, because the unmap reads the old one to tell
    // whether there is anything to remove.
    sysbus_mmio_unmap(dev, n);
    slot.addr = addr;
    slot.priority = priority;
    if (priority) {
        memory_region_attach_subregion_prio(get_system_memory_root(), addr, slot.memory, *priority);
    } else {
        memory_region_attach_subregion(get_system_memory_root(), addr, slot.memory);
    }
}

// The walk stops at the first system bus device on each branch, so devices nested inside another
// one are not visited.
void visit_sysbus_devices(Object* obj, Callback<void(SysBusDevice*)> visit) {
    if (auto* dev = object_dynamic_cast<SysBusDevice>(obj, TYPE_SYS_BUS_DEVICE)) {
        visit(dev);
        return;
    }
    for (Object* child : object_children(obj)) {
        visit_sysbus_devices(child, visit);
    }
}

void sysbus_dev_print(SysBusDevice* dev, Monitor* mon, int indent) {
    for (const SysBusDevice::MmioSlot& slot : std::span(dev->mmio).first(dev->num_mmio)) {
        monitor_print_fmt(mon, "%*smmio %016lx/%016lx\n", indent, "", slot.addr, memory_region_size(slot.memory));
    }
}

// The unit address comes from the class hook if that gives a non-empty string, then from the first
// memory slot, then from the first port. A first slot at 0x1000 gives `name@0000000000001000`;
// with no memory slots, a first port of 0x3f8 gives `name@i03f8`. With none of these the name
// stands alone.
std::string sysbus_get_fw_dev_path(SysBusDevice* dev) {
    const char* name = zdev_fw_name(dev);
    const auto explicit_address = SYS_BUS_DEVICE_GET_CLASS(dev)->explicit_ofw_unit_address;
    if (const std::string address = explicit_address ? explicit_address(dev) : ""; !address.empty()) {
        return string_printf("%s@%s", name, address.c_str());
    }
    if (dev->num_mmio) {
        return string_printf("%s@%016lx", name, dev->mmio[0].addr);
    }
    return dev->num_pio ? string_printf("%s@i%04x", name, dev->pio[0]) : name;
}

void system_bus_class_init(BusClass* bc) {
    bc->print_dev = hook<sysbus_dev_print>;
    bc->get_fw_dev_path = hook<sysbus_get_fw_dev_path>;
}

const TypeRegistration<Bus> system_bus_type{{
    .name = TYPE_SYSTEM_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<system_bus_class_init>,
}};

// A device that goes takes its regions out of system memory, where they would keep it alive and answer its
// addresses for whatever is mapped there next. A region its owner has taken out already is left alone.
void sysbus_device_unparent(SysBusDevice* dev) {
    for (int n = 0; n < dev->num_mmio; n++) {
        const SysBusDevice::MmioSlot& slot = dev->mmio[n];
        // The container is checked here because sysbus_mmio_unmap removes the region from system
        // memory without looking.
        if (slot.addr != SYSBUS_UNMAPPED && slot.memory->container == get_system_memory_root()) {
            sysbus_mmio_unmap(dev, n);
        }
    }
    // The base hook is fetched by type name, since the class init below puts this function in its
    // place.
    object_class_by_name(TYPE_DEVICE)->unparent(dev);
}

void sysbus_device_class_init(DeviceClass* dc) {
    dc->unparent = hook<sysbus_device_unparent>;
    dc->realize = [](Device*, Error**) {};  // For derived classes to chain to.
    dc->bus_type = TYPE_SYSTEM_BUS;
    dc->user_creatable = false;  // Someone has to map and wire it.
}

const TypeRegistration<SysBusDevice, SysBusDeviceClass> sysbus_device_type{{
    .name = TYPE_SYS_BUS_DEVICE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<sysbus_device_class_init>,
}};

}  // namespace

// The slot's number is the count before the call, so the order of these calls fixes the numbers
// used for mapping.
void sysbus_init_mmio(SysBusDevice* dev, MemoryRegion* memory) {
    assert(dev->num_mmio < ZDEV_MAX_MMIO);
    dev->mmio[dev->num_mmio++] = {SYSBUS_UNMAPPED, memory};
}

void sysbus_init_irq(SysBusDevice* dev, IRQ** pin) { zdev_init_gpio_out_named(dev, pin, SYSBUS_DEVICE_GPIO_IRQ, 1); }

// Each port takes a slot of its own: first port 0x3f8 with count 8 records 0x3f8 to 0x3ff. This
// only records the numbers; sysbus_add_io attaches a region.
void sysbus_init_ioports(SysBusDevice* dev, uint32_t first_port, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        assert(dev->num_pio < ZDEV_MAX_PIO);
        dev->pio[dev->num_pio++] = first_port + i;
    }
}

void sysbus_pass_irq(SysBusDevice* dev, SysBusDevice* inner) { zdev_pass_gpios(inner, dev, SYSBUS_DEVICE_GPIO_IRQ); }

// The bus is made on the first call, and later calls return the same one.
Bus* sysbus_get_default() {
    if (!main_system_bus) {
        main_system_bus_create();
    }
    return main_system_bus;
}

bool sysbus_realize(SysBusDevice* dev, Error** errp) { return zdev_realize(dev, sysbus_get_default(), errp); }

bool sysbus_realize_and_unref(SysBusDevice* dev, Error** errp) {
    return zdev_realize_and_unref(dev, sysbus_get_default(), errp);
}

SysBusDevice* sysbus_create_varargs(std::string_view type_name, hwaddr addr, std::initializer_list<IRQ*> irqs) {
    SysBusDevice* dev = sysbus_new(type_name);
    sysbus_realize_and_unref(dev, &error_fatal);
    if (addr != SYSBUS_UNMAPPED) {
        sysbus_mmio_map(dev, 0, addr);
    }
    // Pins are connected in list order, and the first null ends the list: {a, null, b} connects
    // only a, to pin 0.
    for (int n = 0; IRQ * irq : irqs) {
        if (!irq) {
            break;
        }
        sysbus_connect_irq(dev, n++, irq);
    }
    return dev;
}

bool sysbus_has_mmio(const SysBusDevice* dev, int n) { return n >= 0 && n < dev->num_mmio; }

// The bound is the size of the array, not the number of declared slots, unlike the check made when
// mapping.
MemoryRegion* sysbus_mmio_get_region(SysBusDevice* dev, int n) {
    assert(n >= 0 && n < ZDEV_MAX_MMIO);
    return dev->mmio[n].memory;
}

void sysbus_mmio_map(SysBusDevice* dev, int n, hwaddr addr) { sysbus_mmio_map_common(dev, n, addr, std::nullopt); }

void sysbus_mmio_map_overlap(SysBusDevice* dev, int n, hwaddr addr, int priority) {
    sysbus_mmio_map_common(dev, n, addr, priority);
}

// Does nothing for a slot that is not mapped, so it can be called twice. A mapped slot's region
// must still be in system memory.
void sysbus_mmio_unmap(SysBusDevice* dev, int n) {
    SysBusDevice::MmioSlot& slot = declared_slot(dev, n);
    if (std::exchange(slot.addr, SYSBUS_UNMAPPED) != SYSBUS_UNMAPPED) {
        memory_region_del_subregion(get_system_memory_root(), slot.memory);
    }
}

// Gives up the slots from `first_mmio` on and returns where they were, in slot order. With 3 slots
// and `first_mmio` 1, slots 1 and 2 become placements 0 and 1, and one slot remains.
std::vector<SysBusPlacement> sysbus_take_back_slots(SysBusDevice* dev, int first_mmio, int first_pio,
                                                    Callback<bool(const MemoryRegion*)> remade) {
    std::vector<SysBusPlacement> placements;
    for (int n = first_mmio; n < dev->num_mmio; n++) {
        SysBusDevice::MmioSlot& slot = dev->mmio[size_t(n)];
        placements.push_back({slot.addr, slot.priority});
        // `remade` is asked before the container is read, so a region it reports as remade is
        // neither looked into nor detached here.
        if (slot.addr != SYSBUS_UNMAPPED && !remade(slot.memory) &&
            slot.memory->container == get_system_memory_root()) {
            memory_region_del_subregion(get_system_memory_root(), slot.memory);
        }
        slot = {};
    }
    // The minimum keeps a first index beyond the current count from raising the count over slots
    // that were never declared.
    dev->num_mmio = std::min(dev->num_mmio, first_mmio);
    dev->num_pio = std::min(dev->num_pio, first_pio);
    return placements;
}

// Placement 0 belongs to slot `first`. The loop ends when either the slots or the placements run
// out, so the two numbers may differ.
void sysbus_place_again(SysBusDevice* dev, int first, std::span<const SysBusPlacement> placements) {
    for (int n = first; n < dev->num_mmio && size_t(n - first) < placements.size(); n++) {
        const SysBusPlacement& place = placements[size_t(n - first)];
        MemoryRegion* mr = dev->mmio[size_t(n)].memory;
        if (place.container) {
            // A region that already has a container stays where it is. The slot's address is not
            // updated on this path, so sysbus_mmio_unmap does not act on such a placement.
            if (!mr->container) {
                memory_region_attach_subregion_prio(place.container, place.addr, mr, place.priority.value_or(0));
            }
        } else if (place.addr != SYSBUS_UNMAPPED) {
            sysbus_mmio_map_common(dev, n, place.addr, place.priority);
        }
    }
}

// Pins are found by property name, the pin number in brackets after the shared name, so pin 2 ends
// in `[2]`.
bool sysbus_has_irq(SysBusDevice* dev, int n) {
    return object_property_find(dev, string_printf("%s[%d]", SYSBUS_DEVICE_GPIO_IRQ, n));
}

void sysbus_connect_irq(SysBusDevice* dev, int n, IRQ* irq) {
    zdev_connect_gpio_out_named(dev, SYSBUS_DEVICE_GPIO_IRQ, n, irq);
    // Called after the connection is made, so the notifier can already find the line on the
    // device. It is given the line but not the pin number.
    if (const auto notifier = SYS_BUS_DEVICE_GET_CLASS(dev)->connect_irq_notifier) {
        notifier(dev, irq);
    }
}

IRQ* sysbus_get_connected_irq(SysBusDevice* dev, int n) {
    return zdev_get_gpio_out_connector(dev, SYSBUS_DEVICE_GPIO_IRQ, n);
}

bool sysbus_is_irq_connected(SysBusDevice* dev, int n) { return sysbus_get_connected_irq(dev, n); }

// Nothing is recorded in the device, so the unparent hook above, which goes through the memory
// slots, does not detach this region.
void sysbus_add_io(SysBusDevice*, hwaddr addr, MemoryRegion* memory) {
    memory_region_attach_subregion(get_system_io_root(), addr, memory);
}

MemoryRegion* sysbus_address_space(SysBusDevice*) { return get_system_memory_root(); }

void foreach_dynamic_sysbus_device(Callback<void(SysBusDevice*)> visit) {
    for (const char* container : {"/peripheral", "/peripheral-anon"}) {
        visit_sysbus_devices(container_get(zdev_get_machine(), container), visit);
    }
}

}  // namespace zova
