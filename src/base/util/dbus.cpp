// Questions to the D-Bus message bus, through its own object.

#include "base/util/dbus.h"

#include <gio/gio.h>

#include <memory>

#include "base/util/error.h"

namespace zova {
namespace {

// The message bus's own name, object and interface, which the D-Bus specification fixes.
constexpr char DBUS_BUS_NAME[] = "org.freedesktop.DBus";
constexpr char DBUS_BUS_PATH[] = "/org/freedesktop/DBus";

// Deleters for GLib objects held in unique_ptr, which calls them only for non-null pointers, so
// they need no test.
struct GErrorFree {
    void operator()(GError* err) const { g_error_free(err); }
};
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

}  // namespace

std::optional<std::vector<std::string>> zova_dbus_get_queued_owners(GDBusConnection* connection, const char* name,
                                                                    Error** errp) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusProxy, GObjectUnref> proxy(g_dbus_proxy_new_sync(
        connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, DBUS_BUS_NAME, DBUS_BUS_PATH, DBUS_BUS_NAME, nullptr, &raw));
    // Takes ownership at once, so every return below frees the error. After a success raw is still
    // null, as GLib requires when it is passed again.
    std::unique_ptr<GError, GErrorFree> err(raw);
    if (!proxy) {
        error_set_msg(errp, "Failed to create DBus proxy: %s", err->message);
        return std::nullopt;
    }

    std::unique_ptr<GVariant, GVariantUnref> reply(
        g_dbus_proxy_call_sync(proxy.get(), "ListQueuedOwners", g_variant_new("(s)", name),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    err.reset(raw);
    if (!reply) {
        // A name without an owner is an answer, not a failure: the caller gets an empty list and
        // errp stays untouched, unlike the nullopt below.
        if (g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            return std::vector<std::string>{};
        }
        error_set_msg(errp, "Failed to call ListQueuedOwners: %s", err->message);
        return std::nullopt;
    }

    // The reply is a tuple whose first child is the array of names.
    std::unique_ptr<GVariant, GVariantUnref> owners(g_variant_get_child_value(reply.get(), 0));
    gsize count = 0;
    // g_variant_get_strv allocates only the pointer array; the strings belong to `owners`. Hence
    // plain g_free here, and the copy into std::string before `owners` is released.
    std::unique_ptr<const gchar*, decltype(&g_free)> names(g_variant_get_strv(owners.get(), &count), g_free);
    return std::vector<std::string>(names.get(), names.get() + count);
}

}  // namespace zova
