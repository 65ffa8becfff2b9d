// The CXL root port "cxl-rp" and the CXL switch ports "cxl-upstream" and "cxl-downstream". The fixed-window
// routing reads the HDM decoder of a switch's upstream port.

#pragma once

#include "hw/cxl/cxl_component.h"

namespace zova {

inline constexpr char TYPE_CXL_ROOT_PORT[] = "cxl-rp";
inline constexpr char TYPE_CXL_USP[] = "cxl-upstream";
inline constexpr char TYPE_CXL_DSP[] = "cxl-downstream";

/// The component state of a "cxl-upstream" function.
CXLComponentState* cxl_usp_to_cstate(PCIDevice* usp);

}  // namespace zova
