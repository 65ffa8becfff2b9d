// Where events go. Components raise them with the zapi_event_emit_ functions of the schema's headers, in any thread.

#pragma once

#include "base/zobject/zobject.h"
#include "schema/events.h"

namespace zova {

/// Receives every event. The monitor sets it at start-up; until then events are dropped.
extern void (*zapi_event_sink)(ZapiEvent event, ZDict* message);

/// A message with the event's name and the present time.
Ref<ZDict> zmp_event_dict_new(const char* name);

}  // namespace zova
