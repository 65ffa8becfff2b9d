// The owners of a well-known name, asked of a private message bus that the test starts.

#include "base/util/dbus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/util/error.h"

namespace zova {
namespace {

// Starts a private message bus for each test and opens two separate connections to it, one that
// owns a name and one that asks about it. The tests request names through the bus itself and
// compare what the owner query returns with the connections' unique names. Without a dbus-daemon
// in the path the tests are skipped.
struct DBusTest : testing::Test {
    void SetUp() override {
        const std::unique_ptr<char, decltype(&g_free)> daemon(g_find_program_in_path("dbus-daemon"), g_free);
        if (!daemon) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        owner = connect();
        asker = connect();
    }
    void TearDown() override {
        // TearDown also runs after a skip, when `bus` is still null and there is nothing to
        // release.
        if (bus) {
            g_object_unref(owner);
            g_object_unref(asker);
            g_test_dbus_down(bus);
            g_object_unref(bus);
        }
    }

    GDBusConnection* connect() {
        // Opens a new connection each time, unlike GLib's shared one, so owner and asker differ.
        // The message bus flag makes GLib register with the bus, which assigns the unique name.
        GDBusConnection* c =
            g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        // Not an ASSERT, which would need a function that returns void.
        EXPECT_NE(c, nullptr);
        return c;
    }

    void request_name(GDBusConnection* c, const char* name) {
        // Flags of 0 let a request for a taken name wait in the queue. That also counts as a
        // reply, so only a failed call is caught below.
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    GTestDBus* bus = nullptr;
    GDBusConnection* owner = nullptr;
    GDBusConnection* asker = nullptr;
};

TEST_F(DBusTest, OwnersOfANameAreListedAndANameWithoutOneGivesNone) {
    LocalError err;
    // No owner is an empty list, not a failure, which would be an empty optional.
    std::optional<std::vector<std::string>> owners = zova_dbus_get_queued_owners(asker, "org.zova.nobody", err.out());
    ASSERT_TRUE(owners.has_value());
    EXPECT_TRUE(owners->empty());

    request_name(owner, "org.zova.test");
    request_name(asker, "org.zova.test");  // queued behind the first
    owners = zova_dbus_get_queued_owners(asker, "org.zova.test", err.out());
    ASSERT_TRUE(owners.has_value());
    // The current owner comes first, then those waiting behind it.
    EXPECT_EQ(*owners, (std::vector<std::string>{g_dbus_connection_get_unique_name(owner),
                                                 g_dbus_connection_get_unique_name(asker)}));
}

TEST_F(DBusTest, AClosedConnectionFails) {
    // Closing keeps the object alive, so TearDown can still drop its reference.
    ASSERT_TRUE(g_dbus_connection_close_sync(asker, nullptr, nullptr));
    LocalError err;
    EXPECT_FALSE(zova_dbus_get_queued_owners(asker, "org.zova.test", err.out()).has_value());
    const std::string message = error_message_text(err.get());
    // The closed connection may be noticed at either step, so both messages pass.
    EXPECT_TRUE(message.starts_with("Failed to create DBus proxy: ") ||
                message.starts_with("Failed to call ListQueuedOwners: "))
        << message;
}

}  // namespace
}  // namespace zova
