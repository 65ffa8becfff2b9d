// The synchronous serial (SPI) bus between a controller and the peripherals behind it. Every peripheral on the bus
// sees every word and answers with one of its own; one not selected by its chip select answers 0.

#pragma once

#include "base/vmstate/vmstate.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_SSI_BUS[] = "SSI";
inline constexpr char TYPE_SSI_PERIPHERAL[] = "ssi-peripheral";
/// The name of a peripheral's chip-select input.
inline constexpr char SSI_GPIO_CS[] = "ssi-gpio-cs";

struct SSIBus : Bus {};

enum SSICSMode { SSI_CS_NONE = 0, SSI_CS_LOW, SSI_CS_HIGH };

struct SSIPeripheral;

struct SSIPeripheralClass : DeviceClass {
    void (*realize)(SSIPeripheral* dev, Error** errp) = nullptr;
    /// One word exchanged while the peripheral is selected.
    uint32_t (*transfer)(SSIPeripheral* dev, uint32_t value) = nullptr;
    /// Each change of the chip-select level: true is high, whatever the polarity.
    void (*set_cs)(SSIPeripheral* dev, bool level) = nullptr;
    SSICSMode cs_polarity = SSI_CS_NONE;
    /// Every word on the bus; by default it passes to `transfer` those for which the peripheral is selected.
    uint32_t (*transfer_raw)(SSIPeripheral* dev, uint32_t value) = nullptr;
};

struct SSIPeripheral : Device {
    const SSIPeripheralClass* spc = nullptr;
    bool cs = false;  ///< The level last seen on the chip-select line.
};

inline constexpr ObjectCast<SSIBus> SSI_BUS{TYPE_SSI_BUS};
inline constexpr ObjectCast<SSIPeripheral> SSI_PERIPHERAL{TYPE_SSI_PERIPHERAL};
inline constexpr ClassCast<SSIPeripheralClass> SSI_PERIPHERAL_CLASS{TYPE_SSI_PERIPHERAL};
inline constexpr ClassOf<SSIPeripheralClass> SSI_PERIPHERAL_GET_CLASS{TYPE_SSI_PERIPHERAL};

SSIBus* ssi_create_bus(Device* parent, std::string_view name);
/// Creates and realizes a peripheral on the bus; any error ends the program.
Device* ssi_create_peripheral(SSIBus* bus, std::string_view type_name);
bool ssi_realize_and_unref(Device* dev, SSIBus* bus, Error** errp);
/// One word out, and the OR of the answers of the peripherals.
uint32_t ssi_transfer(SSIBus* bus, uint32_t value);

/// For peripherals to embed in their own saved state.
extern const VMStateDescription vmstate_ssi_peripheral;

}  // namespace zova
