// The trace events that more than one file of the xHCI core fires.

#pragma once

#include "base/trace/trace.h"

namespace zova {

ZOVA_TRACE_EVENT(usb_xhci_unimplemented, "%s (0x%x)");
ZOVA_TRACE_EVENT(usb_xhci_enforced_limit, "%s");

}  // namespace zova
