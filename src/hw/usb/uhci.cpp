// The UHCI USB 1.1 controllers: PIIX and ICH9 PCI functions with a 32-byte register block in I/O BAR 4, two root
// ports of their own or lent to an EHCI as its companion, and the 1 ms frame timer that runs the guest's frame list.

#include "hw/usb/uhci.h"

#include <algorithm>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(usb_uhci_reset, "=== RESET ===");
ZOVA_TRACE_EVENT(usb_uhci_exit, "=== EXIT ===");
ZOVA_TRACE_EVENT(usb_uhci_mmio_readw, "addr 0x%04x, ret 0x%04x");
ZOVA_TRACE_EVENT(usb_uhci_mmio_writew, "addr 0x%04x, val 0x%04x");
ZOVA_TRACE_EVENT(usb_uhci_schedule_start, "");
ZOVA_TRACE_EVENT(usb_uhci_schedule_stop, "");
ZOVA_TRACE_EVENT(usb_uhci_frame_start, "nr %d");

constexpr char TYPE_UHCI[] = "pci-uhci-usb";

constexpr uint16_t CMD_HCRESET = 1 << 1;
constexpr uint16_t CMD_GRESET = 1 << 2;
constexpr uint16_t CMD_EGSM = 1 << 3;
constexpr uint16_t CMD_FGR = 1 << 4;

constexpr uint16_t INTR_CRC = 1 << 0;
constexpr uint16_t INTR_RESUME = 1 << 1;
constexpr uint16_t INTR_IOC = 1 << 2;
constexpr uint16_t INTR_SPD = 1 << 3;

constexpr uint16_t PORT_READ_ONLY = 0x01bb;
constexpr uint16_t PORT_WRITE_CLEAR = UHCI_PORT_CSC | UHCI_PORT_ENC;

constexpr int MAX_FRAMES_PER_RUN = 16;

inline constexpr ObjectCast<UHCIState> UHCI{TYPE_UHCI};
inline constexpr ClassOf<UHCIClass> UHCI_GET_CLASS{TYPE_UHCI};

void uhci_signal_resume(UHCIState* s) {
    if (s->cmd & CMD_EGSM) {
        s->cmd |= CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_eval_irq(s);
    }
}

void uhci_reset(UHCIState* s) {
    trace_usb_uhci_reset();
    s->config[0x6a] = 0x01;  // USB resume interrupt enable: legacy support
    s->config[0x6b] = 0x00;
    s->cmd = 0;
    s->status = UHCI_STS_HCHALTED;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (UHCIPort& port : s->ports) {
        port.ctrl = 0x0080;
        USBDevice* dev = port.port.dev;
        if (dev && dev->attached && dev->state != USB_STATE_NOTATTACHED) {
            usb_port_reset(&port.port);
        }
    }
    uhci_release_all_queues(s, "cancel-all");
    if (s->frame_bh) {
        bh_cancel(s->frame_bh);
    }
    uhci_eval_irq(s);
}

void uhci_device_reset(Device* dev) { uhci_reset(UHCI(dev)); }

// ---- Registers ----

void uhci_port_write(UHCIState* s, int n, uint16_t val) {
    UHCIPort* port = &s->ports[n];
    USBDevice* dev = port->port.dev;
    if (dev && dev->attached && (val & UHCI_PORT_RESET) && !(port->ctrl & UHCI_PORT_RESET)) {
        usb_device_reset(dev);
    }
    port->ctrl &= PORT_READ_ONLY;
    // A port without a device cannot be enabled.
    if (!(port->ctrl & UHCI_PORT_CCS)) {
        val &= ~UHCI_PORT_EN;
    }
    port->ctrl |= val & ~PORT_READ_ONLY;
    port->ctrl &= ~(val & PORT_WRITE_CLEAR);
}

void uhci_cmd_write(UHCIState* s, uint16_t val) {
    if ((val & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
        trace_usb_uhci_schedule_start();
        s->expire_time = zova_clock_now_ns(ZovaClockType::Virtual) + UHCI_FRAME_NS;
        timer_arm_ns(&s->frame_timer, s->expire_time);
        s->status &= ~UHCI_STS_HCHALTED;
    } else if (!(val & UHCI_CMD_RS)) {
        s->status |= UHCI_STS_HCHALTED;
    }
    if (val & CMD_GRESET) {
        for (UHCIPort& port : s->ports) {
            usb_device_reset(port.port.dev);
        }
        uhci_reset(s);
        return;
    }
    if (val & CMD_HCRESET) {
        uhci_reset(s);
        return;
    }
    s->cmd = val;
    if (val & CMD_EGSM) {
        if ((s->ports[0].ctrl & UHCI_PORT_RD) || (s->ports[1].ctrl & UHCI_PORT_RD)) {
            uhci_signal_resume(s);
        }
    }
}

// The I/O registers are halfwords (the region makes byte and word accesses of them). Every access is traced,
// also at the offsets with no register, which read 0xff7f and ignore writes.

constexpr hwaddr UHCI_PORTSC = 0x10;

uint32_t uhci_cmd_read(UHCIState* s, hwaddr, uint32_t) { return s->cmd; }

void uhci_cmd_written(UHCIState* s, hwaddr, uint32_t, uint32_t value) { uhci_cmd_write(s, uint16_t(value)); }

void uhci_status_written(UHCIState* s, hwaddr, uint32_t, uint32_t value) {
    // The hidden causes go with the USB interrupt bit.
    if (value & UHCI_STS_USBINT) {
        s->status2 = 0;
    }
    uhci_eval_irq(s);
}

void uhci_intr_written(UHCIState* s, hwaddr, uint32_t, uint32_t) { uhci_eval_irq(s); }

uint32_t uhci_frnum_read(UHCIState* s, hwaddr, uint32_t) { return s->frnum; }

// The frame number can be set only while the schedule is halted.
void uhci_frnum_written(UHCIState* s, hwaddr, uint32_t, uint32_t value) {
    if (s->status & UHCI_STS_HCHALTED) {
        s->frnum = uint16_t(value & 0x7ff);
    }
}

template <bool High>
constexpr RegisterField<UHCIState> uhci_fl_base_half{
    .get = [](UHCIState* s, unsigned) { return High ? s->fl_base_addr >> 16 : s->fl_base_addr & 0xffff; },
    .set =
        [](UHCIState* s, unsigned, uint32_t value) {
            s->fl_base_addr = High ? (s->fl_base_addr & 0x0000ffff) | (value << 16)
                                   : (s->fl_base_addr & 0xffff0000) | (value & 0xffff);
        },
};

uint32_t uhci_portsc_read(UHCIState* s, hwaddr offset, uint32_t) { return s->ports[(offset - UHCI_PORTSC) / 2].ctrl; }

void uhci_portsc_written(UHCIState* s, hwaddr offset, uint32_t, uint32_t value) {
    uhci_port_write(s, int((offset - UHCI_PORTSC) / 2), uint16_t(value));
}

constexpr RegisterRow<UHCIState> uhci_rows[] = {
    {.offset = 0x00, .name = "USBCMD", .post_write = uhci_cmd_written, .post_read = uhci_cmd_read},
    {.offset = 0x02,
     .name = "USBSTS",
     .field = register_field<&UHCIState::status>,
     .w1c = 0xffff,
     .post_write = uhci_status_written},
    {.offset = 0x04, .name = "USBINTR", .field = register_field<&UHCIState::intr>, .post_write = uhci_intr_written},
    {.offset = 0x06, .name = "FRNUM", .post_write = uhci_frnum_written, .post_read = uhci_frnum_read},
    // The frame list is 4 KiB aligned.
    {.offset = 0x08, .name = "FLBASEADD_LO", .field = uhci_fl_base_half<false>, .mask = 0xf000},
    {.offset = 0x0a, .name = "FLBASEADD_HI", .field = uhci_fl_base_half<true>},
    {.offset = 0x0c, .name = "SOFMOD", .field = register_field<&UHCIState::sof_timing>, .mask = 0xff},
    {.offset = UHCI_PORTSC,
     .name = "PORTSC",
     .count = UHCI_NUM_PORTS,
     .post_write = uhci_portsc_written,
     .post_read = uhci_portsc_read},
};
static_assert(register_rows_valid(uhci_rows, 2));

void uhci_log_nothing(const char*, hwaddr, bool) {}

constexpr RegisterMap<UHCIState> uhci_map{
    .rows = uhci_rows, .step = 2, .bad_read_value = 0xff7f, .log_bad_offset = uhci_log_nothing};

void uhci_port_write_reg(UHCIState* s, hwaddr addr, uint64_t value, unsigned) {
    const uint16_t val = uint16_t(value);
    trace_usb_uhci_mmio_writew(unsigned(addr), val);
    register_map_write(uhci_map, s, addr, val, 2);
}

uint64_t uhci_port_read_reg(UHCIState* s, hwaddr addr, unsigned) {
    const uint16_t val = uint16_t(register_map_read(uhci_map, s, addr, 2));
    trace_usb_uhci_mmio_readw(unsigned(addr), val);
    return val;
}

constexpr MemoryRegionOps uhci_ioport_ops{
    .read = hook<uhci_port_read_reg>,
    .write = hook<uhci_port_write_reg>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// ---- Ports ----

UHCIState* uhci_of_port(USBPort* port) { return static_cast<UHCIState*>(port->opaque); }

void uhci_port_attach(USBPort* port1) {
    UHCIState* s = uhci_of_port(port1);
    UHCIPort* port = &s->ports[port1->index];
    port->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= UHCI_PORT_LSDA;
    } else {
        port->ctrl &= ~UHCI_PORT_LSDA;
    }
    uhci_signal_resume(s);
}

void uhci_port_detach(USBPort* port1) {
    UHCIState* s = uhci_of_port(port1);
    UHCIPort* port = &s->ports[port1->index];
    uhci_release_device_queues(s, port1->dev);
    if (port->ctrl & UHCI_PORT_CCS) {
        port->ctrl &= ~UHCI_PORT_CCS;
        port->ctrl |= UHCI_PORT_CSC;
    }
    if (port->ctrl & UHCI_PORT_EN) {
        port->ctrl &= ~UHCI_PORT_EN;
        port->ctrl |= UHCI_PORT_ENC;
    }
    uhci_signal_resume(s);
}

void uhci_port_child_detach(USBPort* port1, USBDevice* child) {
    uhci_release_device_queues(uhci_of_port(port1), child);
}

void uhci_port_wakeup(USBPort* port1) {
    UHCIState* s = uhci_of_port(port1);
    UHCIPort* port = &s->ports[port1->index];
    if ((port->ctrl & UHCI_PORT_SUSPEND) && !(port->ctrl & UHCI_PORT_RD)) {
        port->ctrl |= UHCI_PORT_RD;
        uhci_signal_resume(s);
    }
}

constexpr USBPortOps uhci_port_ops{
    .attach = uhci_port_attach,
    .detach = uhci_port_detach,
    .downstream_detach = uhci_port_child_detach,
    .wakeup = uhci_port_wakeup,
    .complete = uhci_packet_complete,
};

constexpr USBBusOps uhci_bus_ops{};

// ---- Frame timer ----

void uhci_frame_tick(UHCIState* s) {
    s->collect_only = false;
    bh_cancel(s->frame_bh);
    if (!(s->cmd & UHCI_CMD_RS)) {
        trace_usb_uhci_schedule_stop();
        timer_cancel(&s->frame_timer);
        uhci_release_all_queues(s, "cancel-all");
        s->status |= UHCI_STS_HCHALTED;
        return;
    }
    const int64_t t_now = zova_clock_now_ns(ZovaClockType::Virtual);
    int64_t frames = (t_now - (s->expire_time - UHCI_FRAME_NS)) / UHCI_FRAME_NS;
    if (frames > int64_t(s->maxframes)) {
        // The machine was away for long: skip the frames that nobody can still want.
        const int64_t skipped = frames - int64_t(s->maxframes);
        s->expire_time += skipped * UHCI_FRAME_NS;
        s->frnum = uint16_t((s->frnum + skipped) & 0x7ff);
        frames = s->maxframes;
    }
    frames = std::min<int64_t>(frames, MAX_FRAMES_PER_RUN);
    for (int64_t i = 0; i < frames; i++) {
        s->frame_byte_count = 0;
        trace_usb_uhci_frame_start(int(s->frnum));
        for (UHCIEndpointQueue* q : s->queues) {
            q->ttl--;
        }
        uhci_process_frame(s);
        for (UHCIEndpointQueue* q : s->queues) {
            if (q->ttl <= 0) {
                uhci_release_queue(q, "validate-end");
            }
        }
        s->frnum = (s->frnum + 1) & 0x7ff;
        s->expire_time += UHCI_FRAME_NS;
    }
    if (s->pending_int_mask) {
        s->status2 |= uint8_t(s->pending_int_mask);
        s->status |= UHCI_STS_USBINT;
        uhci_eval_irq(s);
    }
    s->pending_int_mask = 0;
    timer_arm_ns(&s->frame_timer, t_now + UHCI_FRAME_NS);
}

void uhci_bh(UHCIState* s) { uhci_process_frame(s); }

// ---- Life cycle ----

void usb_uhci_common_realize(PCIDevice* dev, Error** errp) {
    UHCIState* s = UHCI(dev);
    const UHCIClass* u = UHCI_GET_CLASS(dev);
    uint8_t* pci_conf = s->config.data();
    pci_conf[PCI_CLASS_PROG] = 0x00;
    pci_conf[PCI_INTERRUPT_PIN] = uint8_t(u->info.irq_pin + 1);
    pci_conf[0x60] = 0x10;  // serial bus release number 1.0
    s->irq = pci_allocate_irq(s);

    constexpr int speedmask = int(USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
    if (!s->masterbus.empty()) {
        USBPort* ports[UHCI_NUM_PORTS];
        for (int i = 0; i < UHCI_NUM_PORTS; i++) {
            ports[i] = &s->ports[i].port;
        }
        LocalError err;
        usb_register_companion(s->masterbus.c_str(), ports, s->firstport, s, &uhci_port_ops, speedmask, err.out());
        if (err) {
            zova_free_irq(s->irq);
            s->irq = nullptr;
            err.forward(errp);
            return;
        }
    } else {
        usb_bus_new(&s->bus, sizeof(s->bus), &uhci_bus_ops, s);
        for (int i = 0; i < UHCI_NUM_PORTS; i++) {
            usb_register_port(&s->bus, &s->ports[i].port, s, i, &uhci_port_ops, speedmask);
        }
    }
    s->frame_bh = main_loop_bh_create({uhci_bh, s}, "uhci_bh", &s->mem_reentrancy_guard);
    // The frame timer walks the schedule itself: its DMA may not reach the controller's own registers.
    timer_setup(&s->frame_timer, ZovaClockType::Virtual, SCALE_NS, {uhci_frame_tick, s}, &s->mem_reentrancy_guard);
    s->num_ports_vmstate = UHCI_NUM_PORTS;
    memory_region_init_with_ops(&s->io_region, s, &uhci_ioport_ops, s, "uhci", 0x20);
    // The register block goes in BAR 4, where the PIIX and ICH functions have it.
    pci_register_bar(s, 4, PCI_BASE_ADDRESS_SPACE_IO, &s->io_region);
}

void uhci_unplug_exit(PCIDevice* dev) {
    UHCIState* s = UHCI(dev);
    trace_usb_uhci_exit();
    timer_cancel(&s->frame_timer);
    s->frame_bh.reset();
    uhci_release_all_queues(s, "cancel-all");
    if (s->masterbus.empty()) {
        usb_bus_release(&s->bus);
    }
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

// ---- Saved state ----

int uhci_post_load(UHCIState* s, int version_id) {
    if (version_id < 2) {
        s->expire_time = zova_clock_now_ns(ZovaClockType::Virtual) + UHCI_FRAME_NS;
    }
    s->frnum &= 0x7ff;
    return 0;
}

constexpr VMStateField uhci_port_fields[] = {VMSTATE(UHCIPort, ctrl)};
constexpr VMStateDescription vmstate_uhci_port{
    .name = "uhci port", .version_id = 1, .minimum_version_id = 1, .fields = uhci_port_fields};

constexpr VMStateField uhci_fields[] = {
    VMSTATE_PARENT(UHCIState, PCIDevice, vmstate_pci_device),
    VMSTATE_EQUAL(UHCIState, num_ports_vmstate),
    VMSTATE_STRUCT(UHCIState, ports, vmstate_uhci_port),
    VMSTATE(UHCIState, cmd),
    VMSTATE(UHCIState, status),
    VMSTATE(UHCIState, intr),
    VMSTATE(UHCIState, frnum),
    VMSTATE(UHCIState, fl_base_addr),
    VMSTATE(UHCIState, sof_timing),
    VMSTATE(UHCIState, status2),
    VMSTATE(UHCIState, frame_timer),
    VMSTATE(UHCIState, expire_time).since(2),
    VMSTATE(UHCIState, pending_int_mask).since(3),
};
constexpr VMStateDescription vmstate_uhci{
    .name = "uhci",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = hook<uhci_post_load>,
    .fields = uhci_fields,
};

// ---- Types ----

constexpr Property uhci_properties_companion[] = {
    PROPERTY(UHCIState, masterbus, "masterbus"),
    PROPERTY(UHCIState, firstport, "firstport", 0u),
    PROPERTY(UHCIState, bandwidth, "bandwidth", 1280u),
    PROPERTY(UHCIState, maxframes, "maxframes", 128u),
};
constexpr Property uhci_properties_standalone[] = {
    PROPERTY(UHCIState, bandwidth, "bandwidth", 1280u),
    PROPERTY(UHCIState, maxframes, "maxframes", 128u),
};

void uhci_class_init(PCIDeviceClass* k) {
    k->class_id = 0x0c03;  // serial bus controller, USB
    k->vmsd = &vmstate_uhci;
    k->reset = uhci_device_reset;
    k->categories |= DEVICE_CATEGORY_USB;
}

const TypeRegistration<UHCIState, UHCIClass> uhci_pci_type{{
    .name = TYPE_UHCI,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<uhci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

void uhci_data_class_init(UHCIClass* u, const UHCIVariant* info) {
    u->realize = info->realize ? info->realize : usb_uhci_common_realize;
    if (info->unplug) {
        u->exit = uhci_unplug_exit;
    }
    u->vendor_id = info->vendor_id;
    u->device_id = info->device_id;
    u->revision = info->revision;
    if (info->unplug) {
        device_class_set_props(u, uhci_properties_standalone);
    } else {
        // A companion is part of the chipset.
        u->hotpluggable = false;
        device_class_set_props(u, uhci_properties_companion);
    }
    if (info->notuser) {
        u->user_creatable = false;
    }
    u->info = *info;
}

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint8_t PIN_A = 0, PIN_B = 1, PIN_C = 2, PIN_D = 3;

constexpr UHCIVariant uhci_variants[] = {
    {"piix3-usb-uhci", PCI_VENDOR_ID_INTEL, 0x7020, 0x01, PIN_D, nullptr, true, false},
    {"piix4-usb-uhci", PCI_VENDOR_ID_INTEL, 0x7112, 0x01, PIN_D, nullptr, true, false},
    {"ich9-usb-uhci1", PCI_VENDOR_ID_INTEL, 0x2934, 0x03, PIN_A, nullptr, false, false},
    {"ich9-usb-uhci2", PCI_VENDOR_ID_INTEL, 0x2935, 0x03, PIN_B, nullptr, false, false},
    {"ich9-usb-uhci3", PCI_VENDOR_ID_INTEL, 0x2936, 0x03, PIN_C, nullptr, false, false},
    {"ich9-usb-uhci4", PCI_VENDOR_ID_INTEL, 0x2937, 0x03, PIN_A, nullptr, false, false},
    {"ich9-usb-uhci5", PCI_VENDOR_ID_INTEL, 0x2938, 0x03, PIN_B, nullptr, false, false},
    {"ich9-usb-uhci6", PCI_VENDOR_ID_INTEL, 0x2939, 0x03, PIN_C, nullptr, false, false},
};

const TypeFamilyRegistration uhci_variants_registration{[] {
    for (const UHCIVariant& info : uhci_variants) {
        type_register({
            .name = info.name,
            .parent = TYPE_UHCI,
            .class_init = hook<uhci_data_class_init>,
            .class_data = &info,
        });
    }
}};

}  // namespace

void uhci_eval_irq(UHCIState* s) {
    int level = 0;
    if (((s->status2 & 1) && (s->intr & INTR_IOC)) || ((s->status2 & 2) && (s->intr & INTR_SPD)) ||
        ((s->status & UHCI_STS_USBERR) && (s->intr & INTR_CRC)) ||
        ((s->status & UHCI_STS_RD) && (s->intr & INTR_RESUME)) || (s->status & UHCI_STS_HSERR) ||
        (s->status & UHCI_STS_HCPERR)) {
        level = 1;
    }
    zova_set_irq(s->irq, level);
}

}  // namespace zova
