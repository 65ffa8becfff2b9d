// The two interfaces through which devices take part in ACPI: one for the device that delivers ACPI events
// and reports slot status, one for devices that describe themselves in the DSDT.

#pragma once

#include "base/zom/object.h"
#include "hw/acpi/aml_build.h"

namespace zova {

struct AcpiDeviceIfClass : InterfaceClass {
    /// Appends the status of each hot-pluggable slot; the monitor's OSPM report.
    void (*ospm_status)(Object* adev, std::vector<struct ACPIOSTInfo>* list) = nullptr;
    void (*send_event)(Object* adev, AcpiEventStatusBits event) = nullptr;
    void (*madt_cpu)(int uid, const std::vector<struct CPUArchId>* apic_ids, AcpiByteArray* entry,
                     bool force_enabled) = nullptr;
};

struct AcpiDevAmlIfClass : InterfaceClass {
    /// Appends the device's own AML to `scope`.
    void (*build_dev_aml)(Object* adev, Aml* scope) = nullptr;
};

inline constexpr ClassOf<AcpiDeviceIfClass> ACPI_DEVICE_IF_GET_CLASS{TYPE_ACPI_DEVICE_IF};
inline constexpr ClassCast<AcpiDeviceIfClass> ACPI_DEVICE_IF_CLASS{TYPE_ACPI_DEVICE_IF};
inline constexpr ClassOf<AcpiDevAmlIfClass> ACPI_DEV_AML_IF_GET_CLASS{TYPE_ACPI_DEV_AML_IF};
inline constexpr ClassCast<AcpiDevAmlIfClass> ACPI_DEV_AML_IF_CLASS{TYPE_ACPI_DEV_AML_IF};

}  // namespace zova
