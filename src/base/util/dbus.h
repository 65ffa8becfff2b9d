// Questions to the D-Bus message bus. Any thread; each call blocks until the bus answers.

#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace zova {

struct Error;

/// The unique names of the connections queued for the well-known `name`, the owner first; empty when nobody
/// owns it.
std::optional<std::vector<std::string>> zova_dbus_get_queued_owners(GDBusConnection* connection, const char* name,
                                                                    Error** errp);

}  // namespace zova
