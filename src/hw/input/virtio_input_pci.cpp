// The virtio input devices on PCI: "virtio-keyboard-pci", "virtio-mouse-pci", "virtio-tablet-pci",
// "virtio-input-host-pci" and "vhost-user-input-pci". The device is modern only.

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/input/virtio_input.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Puts the virtio input devices behind PCI proxies. Each concrete proxy struct embeds its backend
// device, an instance init function sets that backend up, and one shared realize function puts it
// on the proxy's bus. Class data comes in layers: the abstract base supplies the realize hook, the
// properties and a default PCI class id, which the keyboard and mouse then replace. The family
// registration at the end ties a layout and an instance init to each device name.
constexpr char TYPE_VIRTIO_INPUT_PCI[] = "virtio-input-pci";
constexpr char TYPE_VIRTIO_INPUT_HID_PCI[] = "virtio-input-hid-pci";

// Keyboard, mouse and tablet share this layout; they differ in the backend type name that their
// instance init passes for vdev.
struct VirtIOInputHIDPCI : VirtioPCI {
    VirtIOInputHID vdev;
};

struct VirtIOInputHostPCI : VirtioPCI {
    VirtIOInputHost vdev;
};

struct VHostUserInputPCI : VirtioPCI {
    VHostUserInput vdev;
};

// Serves proxies whose vdev members have different types, so it finds the backend by its child
// name and not through a field. Virtio 1 is forced on the proxy before the backend is realized on
// its bus, and a failure there reaches the caller through errp.
void virtio_input_pci_realize(VirtioPCI* proxy, Error** errp) {
    Object* vdev = object_resolve_path_component(proxy, "virtio-backend");
    virtio_pci_force_virtio_1(proxy);
    zdev_realize(DEVICE(vdev), &proxy->bus, errp);
}

constexpr Property virtio_input_pci_properties[] = {
    PROPERTY(VirtioPCI, nvectors, "vectors", 2),
};

void virtio_input_pci_class_init(VirtioPCIClass* k) {
    device_class_set_props(k, virtio_input_pci_properties);
    k->categories |= DEVICE_CATEGORY_INPUT;
    k->realize = hook<virtio_input_pci_realize>;
    // The tablet, host and vhost-user devices register no class init of their own, so they keep
    // this id.
    k->class_id = PCI_CLASS_INPUT_OTHER;
}

void virtio_keyboard_pci_class_init(VirtioPCIClass* k) { k->class_id = PCI_CLASS_INPUT_KEYBOARD; }

void virtio_mouse_pci_class_init(VirtioPCIClass* k) { k->class_id = PCI_CLASS_INPUT_MOUSE; }

void virtio_keyboard_pci_init(VirtIOInputHIDPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_KEYBOARD);
}

void virtio_mouse_pci_init(VirtIOInputHIDPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_MOUSE);
}

void virtio_input_host_pci_init(VirtIOInputHostPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_INPUT_HOST);
}

// The character device is a property of the backend, so the alias lets it be set on the PCI device
// instead. The alias is added after the common init because vdev must already be an initialized
// object by then.
void vhost_user_input_pci_init(VHostUserInputPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VHOST_USER_INPUT);
    object_property_add_alias(s, "chardev", &s->vdev, "chardev");
}

void virtio_tablet_pci_init(VirtIOInputHIDPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_TABLET);
}

const TypeRegistration<VirtioPCI, VirtioPCIClass> virtio_input_pci_type{{
    .name = TYPE_VIRTIO_INPUT_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .abstract = true,
    .class_init = hook<virtio_input_pci_class_init>,
}};

// Adds no behaviour of its own; it gives the three HID devices a common parent, apart from the
// host and vhost-user ones.
const TypeRegistration<VirtIOInputHIDPCI> virtio_input_hid_pci_type{{
    .name = TYPE_VIRTIO_INPUT_HID_PCI,
    .parent = TYPE_VIRTIO_INPUT_PCI,
    .abstract = true,
}};

const TypeFamilyRegistration virtio_input_pci_family{[] {
    virtio_pci_types_register({
        .generic_name = "virtio-keyboard-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance = &instance_layout<VirtIOInputHIDPCI>,
        .instance_init = hook<virtio_keyboard_pci_init>,
        .class_init = hook<virtio_keyboard_pci_class_init>,
    });
    virtio_pci_types_register({
        .generic_name = "virtio-mouse-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance = &instance_layout<VirtIOInputHIDPCI>,
        .instance_init = hook<virtio_mouse_pci_init>,
        .class_init = hook<virtio_mouse_pci_class_init>,
    });
    virtio_pci_types_register({
        .generic_name = "virtio-tablet-pci",
        .parent = TYPE_VIRTIO_INPUT_HID_PCI,
        .instance = &instance_layout<VirtIOInputHIDPCI>,
        .instance_init = hook<virtio_tablet_pci_init>,
    });
    virtio_pci_types_register({
        .generic_name = "virtio-input-host-pci",
        .parent = TYPE_VIRTIO_INPUT_PCI,
        .instance = &instance_layout<VirtIOInputHostPCI>,
        .instance_init = hook<virtio_input_host_pci_init>,
    });
    virtio_pci_types_register({
        .generic_name = "vhost-user-input-pci",
        .parent = TYPE_VIRTIO_INPUT_PCI,
        .instance = &instance_layout<VHostUserInputPCI>,
        .instance_init = hook<vhost_user_input_pci_init>,
    });
}};

}  // namespace
}  // namespace zova
