// The network cards that boards create on a PCI bus from -nic and -net nic descriptions.

#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/ref.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/pci/pci.h"
#include "machine/device/device.h"

namespace zova {
namespace {

// Turns a board's network card description into a realized PCI device. pci_nic_init_nofail settles
// the model name, checks it against the classes that pci_nic_models collects, resolves the address
// to a bus and devfn, then creates, configures and realizes the card. An address is parsed into
// this struct, whose fields stay 0 when the text omits them. Bad input ends the process instead of
// returning an error, so a returned pointer needs no check.
struct PciAddress {
    unsigned domain = 0;
    unsigned bus = 0;
    unsigned slot = 0;
};

// "[[domain:]bus:]slot" in hexadecimal, with nothing after it.
std::optional<PciAddress> parse_nic_address(const std::string& text) {
    unsigned fields[3] = {};
    int count = 0;
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        const unsigned long value = strtoul(p, &end, 16);
        // The count test comes before the store below, so a fourth field as in "0:0:1:2" is
        // refused rather than written past the array.
        if (end == p || count == 3 || value > 0xffff) {
            return std::nullopt;
        }
        fields[count++] = unsigned(value);
        if (*end == '\0') {
            break;
        }
        if (*end != ':') {
            return std::nullopt;
        }
        p = end + 1;
    }
    PciAddress address;
    // Fields are taken from the right, because the leading ones are optional: "2:1f" has count 2
    // and gives bus 2, slot 0x1f, domain 0.
    address.slot = fields[count - 1];
    if (count >= 2) {
        address.bus = fields[count - 2];
    }
    if (count == 3) {
        address.domain = fields[0];
    }
    if (address.bus > 0xff || address.slot > 0x1f) {
        return std::nullopt;
    }
    return address;
}

// Whether instances of a class take a net back end: only an instance can tell.
bool pci_class_has_netdev(ObjectClass* klass) {
    // The probe is created but not realized, and the reference drops it on return.
    Ref<Object> probe = Ref<Object>::adopt(object_new(object_class_get_name(klass)));
    return object_property_find(probe.get(), "netdev") != nullptr;
}

// The PCI cards that a user may create, that are network devices, and that take a back end.
std::vector<std::string> pci_nic_models() {
    std::vector<std::string> models;
    for (ObjectClass* klass : object_class_get_list_sorted(TYPE_PCI_DEVICE, false)) {
        const DeviceClass* dc = DEVICE_CLASS(klass);
        if (dc->user_creatable && (dc->categories & DEVICE_CATEGORY_NETWORK) && pci_class_has_netdev(klass)) {
            models.emplace_back(object_class_get_name(klass));
        }
    }
    return models;
}

// Being noreturn, it lets the caller use the address and the bus straight after the checks.
[[noreturn]] void invalid_address(const std::string& address, const std::string& model) {
    error_report_msg("Invalid PCI device address %s for device %s", address.c_str(), model.c_str());
    exit(EXIT_FAILURE);
}

}  // namespace

PCIDevice* pci_nic_init_nofail(NICDescription* nd, PCIBus* rootbus, const char* default_model,
                               const char* default_devaddr) {
    if (nd->model.empty() && default_model) {
        nd->model = default_model;
    }
    if (nd->model == "virtio") {
        nd->model = "virtio-net-pci";
    }
    const std::vector<std::string> names = pci_nic_models();
    std::vector<const char*> models;
    // These pointers borrow from names, which must stay unchanged while models is in use. Both
    // share one order, so the index found in models also selects from names.
    for (const std::string& name : names) {
        models.push_back(name.c_str());
    }
    if (zova_show_nic_models(nd->model.c_str(), models)) {
        exit(EXIT_SUCCESS);
    }
    const int index = zova_find_nic_model(nd, models, "");
    if (index < 0) {
        exit(EXIT_FAILURE);
    }
    if (!rootbus) {
        error_report_msg("No primary PCI bus");
        exit(EXIT_FAILURE);
    }
    assert(!rootbus->parent_dev);

    // The description's own address wins over the board's default; with neither, devfn stays -1
    // and the card goes on rootbus.
    const std::string devaddr = !nd->devaddr.empty() ? nd->devaddr : default_devaddr ? default_devaddr : "";
    int devfn = -1;
    PCIBus* bus = rootbus;
    if (!devaddr.empty()) {
        const std::optional<PciAddress> address = parse_nic_address(devaddr);
        if (!address) {
            invalid_address(devaddr, names[index]);
        }
        if (address->domain != 0) {
            error_report_msg("No support for non-zero PCI domains");
            exit(EXIT_FAILURE);
        }
        bus = pci_find_bus_nr(rootbus, int(address->bus));
        if (!bus) {
            invalid_address(devaddr, names[index]);
        }
        // Selects function 0 of the slot: slot 3 gives devfn 0x18.
        devfn = int(address->slot << 3);
    }

    PCIDevice* dev = pci_new(devfn, names[index]);
    // The properties, including the back end, must be in place before the card is realized.
    zdev_set_nic_properties(dev, nd);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

}  // namespace zova
