// Byte-exact descriptors built from a device model's static descriptor set, the standard requests that every
// device shares, per-device serial numbers and string overrides, and the Microsoft OS feature descriptors.

#include "hw/usb/desc.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/trace/trace.h"
#include "base/util/format.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(usb_desc_device, "dev %d query device, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_device_qualifier, "dev %d query device qualifier, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_config, "dev %d query config %d, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_other_speed_config, "dev %d query config %d, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_string, "dev %d query string %d, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_bos, "dev %d bos, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_desc_msos, "dev %d msos, index 0x%x, len %d, ret %d");
ZOVA_TRACE_EVENT(usb_set_addr, "dev %d");
ZOVA_TRACE_EVENT(usb_set_config, "dev %d, config %d, ret %d");
ZOVA_TRACE_EVENT(usb_set_interface, "dev %d, interface %d, altsetting %d, ret %d");
ZOVA_TRACE_EVENT(usb_clear_device_feature, "dev %d, feature %d, ret %d");
ZOVA_TRACE_EVENT(usb_set_device_feature, "dev %d, feature %d, ret %d");

constexpr int USB_DESC_FLAG_SUPER = 1 << 1;

const USBDescDevice* usb_desc_for_speed(const USBDesc* desc, int speed, const USBDescDevice* current) {
    switch (speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL: return desc->full;
    case USB_SPEED_HIGH: return desc->high;
    case USB_SPEED_SUPER: return desc->super;
    default: return current;
    }
}

// Microsoft OS feature descriptors: the extended compatible id and the extended properties.

int usb_desc_msos_compat(const USBDesc* desc, uint8_t* dest) {
    // Header of 16 bytes, then one function section of 24.
    dest[0] = 40;
    store_le<uint16_t>(dest + 4, 0x0100);
    store_le<uint16_t>(dest + 6, 4);
    dest[8] = 1;
    uint8_t* func = dest + 16;
    func[0] = 0;
    func[1] = 0x01;
    if (desc->msos->CompatibleID) {
        const size_t n = std::min<size_t>(strlen(desc->msos->CompatibleID), 7);
        memcpy(func + 2, desc->msos->CompatibleID, n);
    }
    return 40;
}

// Writes a UTF-16LE text with its terminator; returns the bytes written.
template <class Char>
int put_wide(uint8_t* dest, const Char* text) {
    int length = 0;
    for (; text[length / 2] != 0; length += 2) {
        store_le<uint16_t>(dest + length, uint16_t(text[length / 2]));
    }
    store_le<uint16_t>(dest + length, 0);
    return length + 2;
}

template <class Char>
int wide_size(const Char* text) {
    int n = 0;
    while (text[n]) {
        n++;
    }
    return 2 * (n + 1);
}

int usb_desc_msos_prop_section(uint8_t* dest, uint32_t type, const char* name, const uint8_t* data, int data_len) {
    const int name_len = wide_size(name);
    store_le<uint32_t>(dest + 4, type);
    store_le<uint16_t>(dest + 8, uint16_t(name_len));
    put_wide(dest + 10, name);
    store_le<uint32_t>(dest + 10 + name_len, uint32_t(data_len));
    memcpy(dest + 14 + name_len, data, size_t(data_len));
    const int size = 14 + name_len + data_len;
    store_le<uint32_t>(dest, uint32_t(size));
    return size;
}

int usb_desc_msos_prop(const USBDesc* desc, uint8_t* dest) {
    store_le<uint16_t>(dest + 4, 0x0100);
    store_le<uint16_t>(dest + 6, 5);
    int length = 10;
    int count = 0;
    if (desc->msos->Label) {
        uint8_t value[2048] = {};
        const int value_len = put_wide(value, desc->msos->Label);
        length += usb_desc_msos_prop_section(dest + length, 1, "Label", value, value_len);
        count++;
    }
    if (desc->msos->SelectiveSuspendEnabled) {
        uint8_t value[4];
        store_le<uint32_t>(value, 1);
        length += usb_desc_msos_prop_section(dest + length, 4, "SelectiveSuspendEnabled", value, 4);
        count++;
    }
    store_le<uint32_t>(dest, uint32_t(length));
    store_le<uint16_t>(dest + 8, uint16_t(count));
    return length;
}

}  // namespace

// ---- Writers ----

int usb_desc_device(const USBDescID* id, const USBDescDevice* dev, bool msos, uint8_t* dest, size_t len) {
    constexpr uint8_t bLength = 0x12;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE;
    // Hosts only ask for OS descriptors of a device that claims USB 2.0.
    store_le<uint16_t>(dest + 2, msos && dev->bcdUSB < 0x0200 ? 0x0200 : dev->bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    store_le<uint16_t>(dest + 8, id->idVendor);
    store_le<uint16_t>(dest + 10, id->idProduct);
    store_le<uint16_t>(dest + 12, id->bcdDevice);
    dest[14] = id->iManufacturer;
    dest[15] = id->iProduct;
    dest[16] = id->iSerialNumber;
    dest[17] = dev->bNumConfigurations;
    return bLength;
}

int usb_desc_device_qualifier(const USBDescDevice* dev, uint8_t* dest, size_t len) {
    constexpr uint8_t bLength = 0x0a;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE_QUALIFIER;
    store_le<uint16_t>(dest + 2, dev->bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    dest[8] = dev->bNumConfigurations;
    dest[9] = 0;
    return bLength;
}

int usb_desc_config(const USBDescConfig* conf, int flags, uint8_t* dest, size_t len) {
    constexpr uint8_t bLength = 0x09;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_CONFIG;
    dest[4] = conf->bNumInterfaces;
    dest[5] = conf->bConfigurationValue;
    dest[6] = conf->iConfiguration;
    dest[7] = conf->bmAttributes;
    dest[8] = conf->bMaxPower;
    size_t wTotalLength = bLength;
    for (int i = 0; i < conf->nif_groups; i++) {
        const int rc = usb_desc_iface_group(&conf->if_groups[i], flags, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
    }
    for (int i = 0; i < conf->nif; i++) {
        const int rc = usb_desc_iface(&conf->ifs[i], flags, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += size_t(rc);
    }
    store_le<uint16_t>(dest + 2, uint16_t(wTotalLength));
    return int(wTotalLength);
}

int usb_desc_iface_group(const USBDescIfaceAssoc* iad, int flags, uint8_t* dest, size_t len) {
    constexpr uint8_t bLength = 0x08;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_INTERFACE_ASSOC;
    dest[2] = iad->bFirstInterface;
    dest[3] = iad->bInterfaceCount;
    dest[4] = iad->bFunctionClass;
    dest[5] = iad->bFunctionSubClass;
    dest[6] = iad->bFunctionProtocol;
    dest[7] = iad->iFunction;
    size_t pos = bLength;
    for (int i = 0; i < iad->nif; i++) {
        const int rc = usb_desc_iface(&iad->ifs[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    return int(pos);
}

int usb_desc_iface(const USBDescIface* iface, int flags, uint8_t* dest, size_t len) {
    constexpr uint8_t bLength = 0x09;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_INTERFACE;
    dest[2] = iface->bInterfaceNumber;
    dest[3] = iface->bAlternateSetting;
    dest[4] = iface->bNumEndpoints;
    dest[5] = iface->bInterfaceClass;
    dest[6] = iface->bInterfaceSubClass;
    dest[7] = iface->bInterfaceProtocol;
    dest[8] = iface->iInterface;
    size_t pos = bLength;
    for (int i = 0; i < iface->ndesc; i++) {
        const int rc = usb_desc_other(&iface->descs[i], dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    for (int i = 0; i < iface->bNumEndpoints; i++) {
        const int rc = usb_desc_endpoint(&iface->eps[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += size_t(rc);
    }
    return int(pos);
}

int usb_desc_endpoint(const USBDescEndpoint* ep, int flags, uint8_t* dest, size_t len) {
    const uint8_t bLength = ep->is_audio ? 0x09 : 0x07;
    const uint8_t extralen = ep->extra ? ep->extra[0] : 0;
    const uint8_t superlen = (flags & USB_DESC_FLAG_SUPER) ? 0x06 : 0;
    if (len < size_t(bLength) + extralen + superlen) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_ENDPOINT;
    dest[2] = ep->bEndpointAddress;
    dest[3] = ep->bmAttributes;
    store_le<uint16_t>(dest + 4, ep->wMaxPacketSize);
    dest[6] = ep->bInterval;
    if (ep->is_audio) {
        dest[7] = ep->bRefresh;
        dest[8] = ep->bSynchAddress;
    }
    if (superlen) {
        uint8_t* d = dest + bLength;
        d[0] = 0x06;
        d[1] = USB_DT_ENDPOINT_COMPANION;
        d[2] = ep->bMaxBurst;
        d[3] = ep->bmAttributes_super;
        store_le<uint16_t>(d + 4, ep->wBytesPerInterval);
    }
    if (ep->extra) {
        memcpy(dest + bLength + superlen, ep->extra, extralen);
    }
    return bLength + extralen + superlen;
}

int usb_desc_other(const USBDescOther* desc, uint8_t* dest, size_t len) {
    const int bLength = desc->length ? desc->length : desc->data[0];
    if (len < size_t(bLength)) {
        return -1;
    }
    memcpy(dest, desc->data, size_t(bLength));
    return bLength;
}

int usb_desc_bos(const USBDesc* desc, uint8_t* dest, size_t len) {
    if (len < 5) {
        return -1;
    }
    dest[0] = 5;
    dest[1] = USB_DT_BOS;
    size_t pos = 5;
    int count = 0;
    if (desc->high) {
        if (len < pos + 7) {
            return -1;
        }
        uint8_t* cap = dest + pos;
        cap[0] = 7;
        cap[1] = USB_DT_DEVICE_CAPABILITY;
        cap[2] = 2;                            // USB 2.0 extension
        store_le<uint32_t>(cap + 3, 1u << 1);  // link power management
        pos += 7;
        count++;
    }
    if (desc->super) {
        if (len < pos + 10) {
            return -1;
        }
        uint8_t* cap = dest + pos;
        cap[0] = 10;
        cap[1] = USB_DT_DEVICE_CAPABILITY;
        cap[2] = 3;  // SuperSpeed
        cap[3] = 0;
        uint16_t speeds = 0;
        if (desc->full) {
            speeds |= 1 << 1;
            cap[6] = 1;
        }
        if (desc->high) {
            speeds |= 1 << 2;
            if (cap[6] == 0) {
                cap[6] = 2;
            }
        }
        speeds |= 1 << 3;
        if (cap[6] == 0) {
            cap[6] = 3;
        }
        store_le<uint16_t>(cap + 4, speeds);
        cap[7] = 0x0a;
        store_le<uint16_t>(cap + 8, 0x0020);
        pos += 10;
        count++;
    }
    store_le<uint16_t>(dest + 2, uint16_t(pos));
    dest[4] = uint8_t(count);
    return int(pos);
}

int usb_desc_msos(const USBDesc* desc, USBPacket* p, int index, uint8_t* dest, size_t len) {
    uint8_t buf[4096] = {};
    int length = 0;
    switch (index) {
    case 0x0004: length = usb_desc_msos_compat(desc, buf); break;
    case 0x0005: length = usb_desc_msos_prop(desc, buf); break;
    default: break;
    }
    length = std::min(length, int(len));
    memcpy(dest, buf, size_t(length));
    p->actual_length = length;
    return 0;
}

int usb_desc_string(USBDevice* dev, int index, uint8_t* dest, size_t len) {
    if (len < 4) {
        return -1;
    }
    if (index == 0) {
        // One language: US English.
        dest[0] = 4;
        dest[1] = USB_DT_STRING;
        dest[2] = 0x09;
        dest[3] = 0x04;
        return 4;
    }
    const char* str = usb_desc_get_string(dev, uint8_t(index));
    if (!str) {
        str = usb_dev_descriptors(dev)->str[index];
        if (!str) {
            return 0;
        }
    }
    const uint8_t bLength = uint8_t(strlen(str) * 2 + 2);
    dest[0] = bLength;
    dest[1] = USB_DT_STRING;
    size_t i = 2;
    for (size_t pos = 0; i + 1 < bLength && i + 1 < len; pos++) {
        dest[i++] = uint8_t(str[pos]);
        dest[i++] = 0;
    }
    return int(i);
}

// ---- Device state ----

void usb_desc_set_string(USBDevice* dev, uint8_t index, const char* str) {
    for (USBDescString& s : dev->strings) {
        if (s.index == index) {
            s.str = str;
            return;
        }
    }
    dev->strings.push_back({index, str});
}

const char* usb_desc_get_string(USBDevice* dev, uint8_t index) {
    for (const USBDescString& s : dev->strings) {
        if (s.index == index) {
            return s.str.c_str();
        }
    }
    return nullptr;
}

void usb_desc_create_serial(USBDevice* dev) {
    const USBDesc* desc = usb_dev_descriptors(dev);
    const int index = desc->id.iSerialNumber;
    if (!dev->serial.empty()) {
        usb_desc_set_string(dev, uint8_t(index), dev->serial.c_str());
        return;
    }
    assert(index != 0 && desc->str[index] != nullptr);
    Device* hcd = USB_BUS(dev->parent_bus)->parent;
    const std::string path = hcd ? zdev_get_dev_path(hcd) : std::string();
    const std::string serial = path.empty()
                                   ? string_printf("%s-%s", desc->str[index], dev->port->path)
                                   : string_printf("%s-%s-%s", desc->str[index], path.c_str(), dev->port->path);
    usb_desc_set_string(dev, uint8_t(index), serial.c_str());
}

void usb_desc_setdefaults(USBDevice* dev) {
    const USBDesc* desc = usb_dev_descriptors(dev);
    assert(desc != nullptr);
    dev->device = usb_desc_for_speed(desc, dev->speed, dev->device);
    usb_desc_set_config(dev, 0);
}

void usb_desc_attach(USBDevice* dev) { usb_desc_setdefaults(dev); }

void usb_desc_init(USBDevice* dev) {
    const USBDesc* desc = usb_dev_descriptors(dev);
    assert(desc != nullptr);
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = 0;
    if (desc->full) {
        dev->speedmask |= USB_SPEED_MASK_FULL;
    }
    if (desc->high) {
        dev->speedmask |= USB_SPEED_MASK_HIGH;
    }
    if (desc->super) {
        dev->speedmask |= USB_SPEED_MASK_SUPER;
    }
    if (desc->msos && (dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_ENABLE))) {
        dev->flags |= 1 << USB_DEV_FLAG_MSOS_DESC_IN_USE;
        usb_desc_set_string(dev, 0xee, "MSFT100Z");
    }
    usb_desc_setdefaults(dev);
}

int usb_desc_set_interface(USBDevice* dev, int index, int value) {
    const USBDescIface* iface = nullptr;
    if (dev->config) {
        for (int g = 0; g < dev->config->nif_groups && !iface; g++) {
            const USBDescIfaceAssoc& group = dev->config->if_groups[g];
            for (int i = 0; i < group.nif; i++) {
                if (group.ifs[i].bInterfaceNumber == index && group.ifs[i].bAlternateSetting == value) {
                    iface = &group.ifs[i];
                    break;
                }
            }
        }
        for (int i = 0; i < dev->config->nif && !iface; i++) {
            if (dev->config->ifs[i].bInterfaceNumber == index && dev->config->ifs[i].bAlternateSetting == value) {
                iface = &dev->config->ifs[i];
            }
        }
    }
    if (!iface || index < 0 || index >= USB_MAX_INTERFACES) {
        return -1;
    }
    const int old = dev->altsetting[index];
    dev->altsetting[index] = value;
    dev->ifaces[index] = iface;

    // Rebuild the endpoint table from the current interfaces. The queues stay: packets may still wait in them,
    // and their completion or cancellation takes them out.
    usb_ep_reset(dev);
    for (int i = 0; i < dev->ninterfaces; i++) {
        const USBDescIface* cur = dev->ifaces[i];
        if (!cur) {
            continue;
        }
        for (int e = 0; e < cur->bNumEndpoints; e++) {
            const USBDescEndpoint& ep = cur->eps[e];
            const int pid = (ep.bEndpointAddress & USB_DIR_IN) ? USB_TOKEN_IN : USB_TOKEN_OUT;
            const int nr = ep.bEndpointAddress & 0x0f;
            if (nr == 0) {
                continue;
            }
            usb_ep_set_type(dev, pid, nr, ep.bmAttributes & 0x03);
            usb_ep_set_ifnum(dev, pid, nr, cur->bInterfaceNumber);
            usb_ep_set_max_packet_size(dev, pid, nr, ep.wMaxPacketSize);
            usb_ep_set_max_streams(dev, pid, nr, ep.bmAttributes_super);
        }
    }
    if (old != value) {
        usb_dev_call_interface_changed(dev, index, old, value);
    }
    return 0;
}

int usb_desc_set_config(USBDevice* dev, int value) {
    if (value == 0) {
        dev->configuration = 0;
        dev->ninterfaces = 0;
        dev->config = nullptr;
    } else {
        const USBDescConfig* conf = nullptr;
        for (int i = 0; dev->device && i < dev->device->bNumConfigurations; i++) {
            if (dev->device->confs[i].bConfigurationValue == value) {
                conf = &dev->device->confs[i];
                break;
            }
        }
        if (!conf) {
            return -1;
        }
        dev->configuration = value;
        dev->ninterfaces = conf->bNumInterfaces;
        dev->config = conf;
        assert(dev->ninterfaces <= USB_MAX_INTERFACES);
    }
    for (int i = 0; i < dev->ninterfaces; i++) {
        usb_desc_set_interface(dev, i, 0);
    }
    for (int i = dev->ninterfaces; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
    return 0;
}

int usb_desc_get_descriptor(USBDevice* dev, USBPacket* p, int value, uint8_t* dest, size_t len) {
    const bool msos = dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE);
    const USBDesc* desc = usb_dev_descriptors(dev);
    const USBDescDevice* other_dev = dev->speed == USB_SPEED_HIGH ? desc->full : desc->high;
    const uint8_t type = uint8_t(value >> 8);
    const uint8_t index = uint8_t(value);
    const int flags = dev->device && dev->device->bcdUSB >= 0x0300 ? USB_DESC_FLAG_SUPER : 0;
    uint8_t buf[8192];
    int ret = -1;

    switch (type) {
    case USB_DT_DEVICE:
        ret = usb_desc_device(&desc->id, dev->device, msos, buf, sizeof(buf));
        trace_usb_desc_device(dev->addr, int(len), ret);
        break;
    case USB_DT_CONFIG:
        if (index < dev->device->bNumConfigurations) {
            ret = usb_desc_config(&dev->device->confs[index], flags, buf, sizeof(buf));
        }
        trace_usb_desc_config(dev->addr, index, int(len), ret);
        break;
    case USB_DT_STRING:
        ret = usb_desc_string(dev, index, buf, sizeof(buf));
        trace_usb_desc_string(dev->addr, index, int(len), ret);
        break;
    case USB_DT_DEVICE_QUALIFIER:
        if (other_dev) {
            ret = usb_desc_device_qualifier(other_dev, buf, sizeof(buf));
        }
        trace_usb_desc_device_qualifier(dev->addr, int(len), ret);
        break;
    case USB_DT_OTHER_SPEED_CONFIG:
        if (other_dev && index < other_dev->bNumConfigurations) {
            ret = usb_desc_config(&other_dev->confs[index], flags, buf, sizeof(buf));
            buf[0x01] = USB_DT_OTHER_SPEED_CONFIG;
        }
        trace_usb_desc_other_speed_config(dev->addr, index, int(len), ret);
        break;
    case USB_DT_BOS:
        ret = usb_desc_bos(desc, buf, sizeof(buf));
        trace_usb_desc_bos(dev->addr, int(len), ret);
        break;
    case USB_DT_DEBUG:
        // No debug port, and nothing to say about it.
        break;
    default:
        error_print_fmt("%s: %d unknown type %d (len %zd)\n", "usb_desc_get_descriptor", dev->addr, type, len);
        break;
    }

    if (ret > 0) {
        ret = std::min(ret, int(len));
        memcpy(dest, buf, size_t(ret));
        p->actual_length = ret;
        ret = 0;
    }
    return ret;
}

int usb_desc_handle_control(USBDevice* dev, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    const bool msos = dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE);
    const USBDesc* desc = usb_dev_descriptors(dev);
    assert(desc != nullptr);
    int ret = -1;
    switch (request) {
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        dev->addr = uint8_t(value);
        trace_usb_set_addr(dev->addr);
        ret = 0;
        break;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        ret = usb_desc_get_descriptor(dev, p, value, data, size_t(length));
        break;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        data[0] = dev->config ? dev->config->bConfigurationValue : 0;
        p->actual_length = 1;
        ret = 0;
        break;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        ret = usb_desc_set_config(dev, value);
        trace_usb_set_config(dev->addr, value, ret);
        break;
    case DeviceRequest | USB_REQ_GET_STATUS: {
        const USBDescConfig* config = dev->config;
        if (!config && dev->device && dev->device->bNumConfigurations) {
            config = &dev->device->confs[0];
        }
        data[0] = 0;
        if (config && (config->bmAttributes & 0x40)) {
            data[0] |= 1 << 0;  // self-powered
        }
        if (dev->remote_wakeup) {
            data[0] |= 1 << 1;
        }
        data[1] = 0;
        p->actual_length = 2;
        ret = 0;
        break;
    }
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            dev->remote_wakeup = 0;
            ret = 0;
        }
        trace_usb_clear_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            dev->remote_wakeup = 1;
            ret = 0;
        }
        trace_usb_set_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_SEL:
    case DeviceOutRequest | USB_REQ_SET_ISOCH_DELAY:
        if (dev->speed == USB_SPEED_SUPER) {
            ret = 0;
        }
        break;
    case InterfaceRequest | USB_REQ_GET_INTERFACE:
        if (index < 0 || index >= dev->ninterfaces) {
            break;
        }
        data[0] = uint8_t(dev->altsetting[index]);
        p->actual_length = 1;
        ret = 0;
        break;
    case InterfaceOutRequest | USB_REQ_SET_INTERFACE:
        ret = usb_desc_set_interface(dev, index, value);
        trace_usb_set_interface(dev->addr, index, value, ret);
        break;
    // The vendor request that the OS string descriptor "MSFT100Z" names.
    case ((USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE) << 8) | 'Z':
    case ((USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE) << 8) | 'Z':
        if (msos) {
            ret = usb_desc_msos(desc, p, index, data, size_t(length));
            trace_usb_desc_msos(dev->addr, index, length, ret);
        }
        break;
    default: break;
    }
    return ret;
}

}  // namespace zova
