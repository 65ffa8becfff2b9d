// The interface through which a SoC gives an ARMv8-M CPU the fixed security attribution of its address map.

#pragma once

#include <cstdint>

#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_IDAU_INTERFACE[] = "idau-interface";

constexpr int IDAU_NO_REGION = -1;

/// The defaults are what a CPU without an IDAU uses: they leave the choice to the SAU.
struct IDAUAttribution {
    int region = IDAU_NO_REGION;
    bool exempt = false;
    bool ns = true;
    bool nsc = true;
};

struct IDAUInterfaceClass : InterfaceClass {
    IDAUAttribution (*check)(Object* idau, uint32_t address);
};

inline constexpr ClassOf<IDAUInterfaceClass> IDAU_INTERFACE_GET_CLASS{TYPE_IDAU_INTERFACE};
inline constexpr ClassCast<IDAUInterfaceClass> IDAU_INTERFACE_CLASS{TYPE_IDAU_INTERFACE};

}  // namespace zova
