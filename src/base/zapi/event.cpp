// The envelope of an event.

#include "base/zapi/event.h"

#include <glib.h>

#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {

// Gives events a sink that discards them until another is installed, and builds the envelope that
// carries an event's name and time.
void (*zapi_event_sink)(ZapiEvent, ZDict*) = [](ZapiEvent, ZDict*) {};

Ref<ZDict> zmp_event_dict_new(const char* name) {
    // One reading serves both fields: 1,500,000 becomes 1 second and 500,000 microseconds.
    const long long now = g_get_real_time();
    Ref<ZDict> message = zdict_create();
    zdict_put_string(message.get(), "event", name);
    zdict_put_value(message.get(), "timestamp",
                    zobject_from_jsonf_nofail("{ 'seconds': %lld, 'microseconds': %lld }", now / G_USEC_PER_SEC,
                                              now % G_USEC_PER_SEC));
    return message;
}

}  // namespace zova
