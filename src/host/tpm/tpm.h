// The program's TPM back ends: made from -tpmdev at start-up and named by the "tpmdev" property of a device.

#pragma once

#include "host/tpm/tpm_backend.h"
#include "machine/device/properties.h"

namespace zova {

/// Creates a back end for every -tpmdev; -1 when one failed, after reporting why.
int tpm_init();
/// Releases every back end.
void tpm_cleanup();
/// Null for an unknown or missing id.
TPMBackend* tpm_find_backend(const char* id);

/// A device's TPMBackend* member, set by a back end's id; setting it binds the back end to the device.
extern const PropertyInfoFor<TPMBackend*> zdev_prop_tpm;

template <>
struct PropertyKind<TPMBackend*> : PropertyKindIs<zdev_prop_tpm> {};

}  // namespace zova
