// Static descriptor sets of USB device models, the descriptors built from them, and the standard requests that
// every device shares. A device's control_request offers each request to usb_desc_handle_control() first and
// handles it itself only when that answers -1.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hw/usb/usb.h"

namespace zova {

struct USBDescID {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
};

struct USBDescOther {
    uint8_t length = 0;  ///< 0: the first data byte gives it.
    const uint8_t* data = nullptr;
};

struct USBDescEndpoint {
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0;
    uint8_t bSynchAddress = 0;
    uint8_t is_audio = 0;
    const uint8_t* extra = nullptr;  ///< Appended after the endpoint; the first byte is their length.
    uint8_t bMaxBurst = 0;
    uint8_t bmAttributes_super = 0;
    uint16_t wBytesPerInterval = 0;
};

struct USBDescIface {
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    uint8_t ndesc = 0;
    const USBDescOther* descs = nullptr;
    const USBDescEndpoint* eps = nullptr;
};

struct USBDescIfaceAssoc {
    uint8_t bFirstInterface = 0;
    uint8_t bInterfaceCount = 0;
    uint8_t bFunctionClass = 0;
    uint8_t bFunctionSubClass = 0;
    uint8_t bFunctionProtocol = 0;
    uint8_t iFunction = 0;
    uint8_t nif = 0;
    const USBDescIface* ifs = nullptr;
};

struct USBDescConfig {
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;
    uint8_t nif_groups = 0;
    const USBDescIfaceAssoc* if_groups = nullptr;
    uint8_t nif = 0;
    const USBDescIface* ifs = nullptr;
};

struct USBDescDevice {
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint8_t bNumConfigurations = 0;
    const USBDescConfig* confs = nullptr;
};

struct USBDescMSOS {
    const char* CompatibleID = nullptr;
    const wchar_t* Label = nullptr;
    bool SelectiveSuspendEnabled = false;
};

/// The string table, indexed by string index; null entries mean no string.
using USBDescStrings = const char* [256];

struct USBDesc {
    USBDescID id;
    const USBDescDevice* full = nullptr;
    const USBDescDevice* high = nullptr;
    const USBDescDevice* super = nullptr;
    const char* const* str = nullptr;
    const USBDescMSOS* msos = nullptr;
};

// Descriptor writers: each returns the bytes written, or -1 when the room is too small.
int usb_desc_device(const USBDescID* id, const USBDescDevice* dev, bool msos, uint8_t* dest, size_t len);
int usb_desc_device_qualifier(const USBDescDevice* dev, uint8_t* dest, size_t len);
int usb_desc_config(const USBDescConfig* conf, int flags, uint8_t* dest, size_t len);
int usb_desc_iface_group(const USBDescIfaceAssoc* iad, int flags, uint8_t* dest, size_t len);
int usb_desc_iface(const USBDescIface* iface, int flags, uint8_t* dest, size_t len);
int usb_desc_endpoint(const USBDescEndpoint* ep, int flags, uint8_t* dest, size_t len);
int usb_desc_other(const USBDescOther* desc, uint8_t* dest, size_t len);
int usb_desc_bos(const USBDesc* desc, uint8_t* dest, size_t len);
int usb_desc_msos(const USBDesc* desc, USBPacket* p, int index, uint8_t* dest, size_t len);
int usb_desc_string(USBDevice* dev, int index, uint8_t* dest, size_t len);

void usb_desc_init(USBDevice* dev);
void usb_desc_attach(USBDevice* dev);
void usb_desc_setdefaults(USBDevice* dev);
void usb_desc_create_serial(USBDevice* dev);
void usb_desc_set_string(USBDevice* dev, uint8_t index, const char* str);
const char* usb_desc_get_string(USBDevice* dev, uint8_t index);
int usb_desc_set_config(USBDevice* dev, int value);
int usb_desc_set_interface(USBDevice* dev, int index, int value);
int usb_desc_get_descriptor(USBDevice* dev, USBPacket* p, int value, uint8_t* dest, size_t len);
int usb_desc_handle_control(USBDevice* dev, USBPacket* p, int request, int value, int index, int length, uint8_t* data);

}  // namespace zova
