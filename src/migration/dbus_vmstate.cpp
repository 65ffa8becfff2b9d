// Carries the state of helper processes on a private D-Bus bus through migration and snapshots. Each peer owns
// the peer-state name, exports the peer-state interface with an "Id" property and "Save" and "Load" methods; the
// object packs what they save into one section and hands it back to them after a load.

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/dbus.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "migration/stream_commands.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(dbus_vmstate_pre_save, "");
ZOVA_TRACE_EVENT(dbus_vmstate_post_load, "version_id: %d");
ZOVA_TRACE_EVENT(dbus_vmstate_loading, "Id: %s");
ZOVA_TRACE_EVENT(dbus_vmstate_saving, "Id: %s");

constexpr char TYPE_DBUS_VMSTATE[] = "dbus-vmstate";

// The peers' interface; they own the same string as a well-known name and export it at the same name as a path.
constexpr char DBUS_VMSTATE_INTERFACE[] = "org.zova.VMState1";
constexpr char DBUS_VMSTATE_PATH[] = "/org/zova/VMState1";

constexpr uint32_t DBUS_VMSTATE_SIZE_LIMIT = 1 * MiB;
constexpr size_t DBUS_VMSTATE_ID_LIMIT = 255;

// The proxy is told of the "Id" property alone, which it then caches.
constexpr char dbus_vmstate_xml[] = "<node>"
                                    "  <interface name='org.zova.VMState1'>"
                                    "    <property name='Id' type='s' access='read'/>"
                                    "  </interface>"
                                    "</node>";

struct GErrorFree {
    void operator()(GError* err) const { g_error_free(err); }
};
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ProxyRef = std::unique_ptr<GDBusProxy, GObjectUnref>;
using VariantRef = std::unique_ptr<GVariant, GVariantUnref>;
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

struct DBusVMState : Object {
    GDBusConnection* bus = nullptr;
    std::string dbus_addr;
    bool has_addr = false;
    std::string id_list;
    bool has_id_list = false;
    uint32_t data_size = 0;
    std::vector<uint8_t> data;
};

constexpr ObjectCast<DBusVMState> DBUS_VMSTATE{TYPE_DBUS_VMSTATE};

GDBusInterfaceInfo* vmstate_interface_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(dbus_vmstate_xml, nullptr);
    return info->interfaces[0];
}

ProxyRef dbus_proxy_new(DBusVMState* self, const char* owner, Error** errp) {
    GError* raw = nullptr;
    ProxyRef proxy(g_dbus_proxy_new_sync(self->bus, G_DBUS_PROXY_FLAGS_NONE, vmstate_interface_info(), owner,
                                         DBUS_VMSTATE_PATH, DBUS_VMSTATE_INTERFACE, nullptr, &raw));
    if (!proxy) {
        GErrorRef err(raw);
        error_set_msg(errp, "%s", err->message);
    }
    return proxy;
}

std::set<std::string> split_ids(const std::string& list) {
    std::set<std::string> ids;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        ids.insert(list.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return ids;
}

bool dbus_get_proxies(DBusVMState* self, std::map<std::string, ProxyRef>* proxies, Error** errp) {
    std::set<std::string> required;
    if (self->has_id_list) {
        required = split_ids(self->id_list);
    }

    LocalError err;
    const auto owners = zova_dbus_get_queued_owners(self->bus, DBUS_VMSTATE_INTERFACE, err.out());
    if (!owners) {
        err.forward(errp);
        return false;
    }

    for (const std::string& owner : *owners) {
        LocalError proxy_err;
        ProxyRef proxy = dbus_proxy_new(self, owner.c_str(), proxy_err.out());
        if (!proxy) {
            warn_report_prefixed(proxy_err.release(), "%s: Failed to create proxy: ", __func__);
            continue;
        }
        VariantRef result(g_dbus_proxy_get_cached_property(proxy.get(), "Id"));
        if (!result) {
            warn_report_msg("%s: VMState Id property is missing.", __func__);
            continue;
        }
        const std::string id = g_variant_get_string(result.get(), nullptr);
        if (self->has_id_list) {
            auto found = required.find(id);
            if (found == required.end()) {
                continue;
            }
            required.erase(found);
        }
        if (id.empty() || id.size() > DBUS_VMSTATE_ID_LIMIT) {
            error_set_msg(errp, "VMState Id '%s' is invalid.", id.c_str());
            return false;
        }
        if (proxies->contains(id)) {
            error_set_msg(errp, "Duplicated VMState Id '%s'", id.c_str());
            return false;
        }
        proxies->emplace(id, std::move(proxy));
    }

    if (!required.empty()) {
        std::string missing;
        for (const std::string& id : required) {
            missing += missing.empty() ? id : "," + id;
        }
        error_set_msg(errp, "Required VMState Id are missing: %s", missing.c_str());
        return false;
    }
    return true;
}

/// False when the peer's state could not be saved: the count written first includes it, so the save must fail.
bool dbus_save_state_proxy(const std::string& id, GDBusProxy* proxy, GDataOutputStream* s) {
    trace_dbus_vmstate_saving(id.c_str());

    GError* raw = nullptr;
    VariantRef result(
        g_dbus_proxy_call_sync(proxy, "Save", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    if (!result) {
        GErrorRef err(raw);
        error_report_msg("%s: Failed to Save: %s", __func__, err->message);
        return false;
    }
    VariantRef child(g_variant_get_child_value(result.get(), 0));
    if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE("ay"))) {
        error_report_msg("%s: Failed to Save: not a byte array", __func__);
        return false;
    }
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(child.get(), &size, 1);
    if (size > DBUS_VMSTATE_SIZE_LIMIT) {
        error_report_msg("%s: Too large vmstate data to save: %zu", __func__, size_t(size));
        return false;
    }
    if (!g_data_output_stream_put_uint32(s, guint32(id.size()), nullptr, &raw) ||
        !g_data_output_stream_put_string(s, id.c_str(), nullptr, &raw) ||
        !g_data_output_stream_put_uint32(s, guint32(size), nullptr, &raw) ||
        !g_output_stream_write_all(G_OUTPUT_STREAM(s), bytes, size, nullptr, nullptr, &raw)) {
        GErrorRef err(raw);
        error_report_msg("%s: Failed to write to stream: %s", __func__, err->message);
        return false;
    }
    return true;
}

int dbus_vmstate_pre_save(DBusVMState* self) {
    trace_dbus_vmstate_pre_save();

    std::map<std::string, ProxyRef> proxies;
    LocalError err;
    if (!dbus_get_proxies(self, &proxies, err.out())) {
        error_report_prefixed(err.release(), "%s: Failed to get proxies: ", __func__);
        return -1;
    }

    // Big-endian is the data stream's default byte order.
    std::unique_ptr<GOutputStream, GObjectUnref> m(g_memory_output_stream_new_resizable());
    std::unique_ptr<GDataOutputStream, GObjectUnref> s(g_data_output_stream_new(m.get()));
    GError* raw = nullptr;
    if (!g_data_output_stream_put_uint32(s.get(), guint32(proxies.size()), nullptr, &raw)) {
        GErrorRef gerr(raw);
        error_report_msg("%s: Failed to write to stream: %s", __func__, gerr->message);
        return -1;
    }
    for (const auto& [id, proxy] : proxies) {
        if (!dbus_save_state_proxy(id, proxy.get(), s.get())) {
            return -1;
        }
    }
    if (!g_output_stream_close(G_OUTPUT_STREAM(s.get()), nullptr, &raw)) {
        GErrorRef gerr(raw);
        error_report_msg("%s: Failed to close stream: %s", __func__, gerr->message);
        return -1;
    }

    auto* memory = G_MEMORY_OUTPUT_STREAM(m.get());
    const gsize size = g_memory_output_stream_get_data_size(memory);
    if (size > UINT32_MAX) {
        error_report_msg("%s: DBus vmstate buffer is too large", __func__);
        return -1;
    }
    const auto* data = static_cast<const uint8_t*>(g_memory_output_stream_get_data(memory));
    self->data.assign(data, data + size);
    self->data_size = uint32_t(size);
    return 0;
}

bool dbus_load_state_proxy(GDBusProxy* proxy, const uint8_t* data, size_t size) {
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
    GError* raw = nullptr;
    VariantRef result(g_dbus_proxy_call_sync(proxy, "Load", g_variant_new("(@ay)", value),
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    if (!result) {
        GErrorRef err(raw);
        error_report_msg("%s: Failed to Load: %s", __func__, err->message);
        return false;
    }
    return true;
}

int dbus_vmstate_post_load(DBusVMState* self, int version_id) {
    trace_dbus_vmstate_post_load(version_id);

    std::map<std::string, ProxyRef> proxies;
    LocalError err;
    if (!dbus_get_proxies(self, &proxies, err.out())) {
        error_report_prefixed(err.release(), "%s: Failed to get proxies: ", __func__);
        return -1;
    }

    const size_t length = std::min<size_t>(self->data.size(), self->data_size);
    std::unique_ptr<GInputStream, GObjectUnref> m(
        g_memory_input_stream_new_from_data(self->data.data(), gssize(length), nullptr));
    // A data stream buffers what it reads: room for the largest state lets a whole one be handed on in place.
    std::unique_ptr<GDataInputStream, GObjectUnref> s(g_data_input_stream_new(m.get()));
    GBufferedInputStream* in = G_BUFFERED_INPUT_STREAM(s.get());
    g_buffered_input_stream_set_buffer_size(in, DBUS_VMSTATE_SIZE_LIMIT);
    GError* raw = nullptr;

    auto read_failed = [&]() {
        GErrorRef gerr(raw);
        error_report_msg("%s: Failed to read from stream: %s", "dbus_vmstate_post_load",
                         gerr ? gerr->message : "unexpected end of data");
        return -1;
    };
    // A data stream reads a short integer as 0 and says so only through its error, which an empty stream does not
    // set: the bytes are counted first.
    auto read_u32 = [&](uint32_t* v) {
        if (g_buffered_input_stream_get_available(in) < 4 && g_buffered_input_stream_fill(in, -1, nullptr, &raw) < 0) {
            return false;
        }
        if (g_buffered_input_stream_get_available(in) < 4) {
            return false;
        }
        *v = g_data_input_stream_read_uint32(s.get(), nullptr, &raw);
        return raw == nullptr;
    };

    uint32_t count = 0;
    if (!read_u32(&count)) {
        return read_failed();
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = 0;
        if (!read_u32(&len)) {
            return read_failed();
        }
        if (len > DBUS_VMSTATE_ID_LIMIT) {
            error_report_msg("%s: Invalid DBus vmstate proxy name %u", __func__, len);
            return -1;
        }
        char id[DBUS_VMSTATE_ID_LIMIT + 1] = {};
        gsize bytes_read = 0;
        if (!g_input_stream_read_all(G_INPUT_STREAM(s.get()), id, len, &bytes_read, nullptr, &raw)) {
            return read_failed();
        }
        if (bytes_read != len) {
            error_report_msg("%s: Short read", __func__);
            return -1;
        }

        trace_dbus_vmstate_loading(id);
        auto found = proxies.find(std::string(id, len));
        if (found == proxies.end()) {
            error_report_msg("%s: Failed to find proxy Id '%s'", __func__, id);
            return -1;
        }
        uint32_t size = 0;
        if (!read_u32(&size)) {
            return read_failed();
        }
        if (size > DBUS_VMSTATE_SIZE_LIMIT) {
            error_report_msg("%s: Invalid vmstate size: %u", __func__, size);
            return -1;
        }
        if (g_buffered_input_stream_get_available(in) < size &&
            g_buffered_input_stream_fill(in, -1, nullptr, &raw) < 0) {
            return read_failed();
        }
        const size_t available = g_buffered_input_stream_get_available(in);
        if (available < size) {
            error_report_msg("%s: Not enough data available to load for Id: '%s'. "
                             "Available data size: %zu, Actual vmstate size: %u",
                             __func__, id, available, size);
            return -1;
        }
        gsize peeked = 0;
        const auto* data = static_cast<const uint8_t*>(g_buffered_input_stream_peek_buffer(in, &peeked));
        if (!dbus_load_state_proxy(found->second.get(), data, size)) {
            error_report_msg("%s: Failed to restore Id '%s'", __func__, id);
            return -1;
        }
        if (g_input_stream_skip(G_INPUT_STREAM(s.get()), size, nullptr, &raw) < 0) {
            return read_failed();
        }
    }
    return 0;
}

/// The blob grows as its bytes come, so that a stream that only claims a large one takes no memory for it.
int get_blob(ZOVAFile* f, DBusVMState* self) {
    const size_t got = loadvm_read_announced(f, self->data, self->data_size);
    self->data.resize(got);
    if (got != self->data_size) {
        const int error = zova_file_last_error(f);
        return error < 0 ? error : -EINVAL;
    }
    return 0;
}

int put_blob(ZOVAFile* f, DBusVMState* self) {
    zova_file_put_buffer(f, std::span(self->data).first(std::min<size_t>(self->data.size(), self->data_size)));
    return 0;
}

constexpr auto blob_info = vmstate_info<get_blob, put_blob>("buffer");

constexpr VMStateField dbus_vmstate_fields[] = {
    VMSTATE(DBusVMState, data_size),
    VMSTATE_WHOLE(DBusVMState, "data", blob_info),
};
constexpr VMStateDescription dbus_vmstate{
    .name = TYPE_DBUS_VMSTATE,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<dbus_vmstate_post_load>,
    .pre_save = hook<dbus_vmstate_pre_save>,
    .fields = dbus_vmstate_fields,
};

void dbus_vmstate_complete(Object* obj, Error** errp) {
    DBusVMState* self = DBUS_VMSTATE(obj);

    bool ambiguous = false;
    if (!object_resolve_path_type("", TYPE_DBUS_VMSTATE, &ambiguous) || ambiguous) {
        error_set_msg(errp, "There is already an instance of %s", TYPE_DBUS_VMSTATE);
        return;
    }
    if (!self->has_addr) {
        error_set_msg(errp, "Parameter '%s' is missing", "addr");
        return;
    }

    GError* raw = nullptr;
    self->bus =
        g_dbus_connection_new_for_address_sync(self->dbus_addr.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &raw);
    if (!self->bus) {
        GErrorRef err(raw);
        error_set_msg(errp, "failed to connect to DBus: '%s'", err->message);
        return;
    }

    if (vmstate_register(self, VMSTATE_INSTANCE_ID_ANY, &dbus_vmstate, self) < 0) {
        error_set_msg(errp, "Failed to register vmstate");
    }
}

void dbus_vmstate_finalize(DBusVMState* self) {
    vmstate_unregister_by_id(self, TYPE_DBUS_VMSTATE, self);
    if (self->bus) {
        g_object_unref(self->bus);
        self->bus = nullptr;
    }
}

std::string get_dbus_addr(Object* obj, Error**) { return DBUS_VMSTATE(obj)->dbus_addr; }
void set_dbus_addr(Object* obj, const std::string& value, Error**) {
    DBUS_VMSTATE(obj)->dbus_addr = value;
    DBUS_VMSTATE(obj)->has_addr = true;
}
std::string get_id_list(Object* obj, Error**) { return DBUS_VMSTATE(obj)->id_list; }
void set_id_list(Object* obj, const std::string& value, Error**) {
    DBUS_VMSTATE(obj)->id_list = value;
    DBUS_VMSTATE(obj)->has_id_list = true;
}

std::string dbus_vmstate_get_id(Object*) { return TYPE_DBUS_VMSTATE; }

void dbus_vmstate_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = dbus_vmstate_complete;
    VMSTATE_IF_CLASS(oc)->get_id = dbus_vmstate_get_id;
    object_class_property_add_str(oc, "addr", get_dbus_addr, set_dbus_addr);
    object_class_property_add_str(oc, "id-list", get_id_list, set_id_list);
}

const TypeRegistration<DBusVMState> dbus_vmstate_type{{
    .name = TYPE_DBUS_VMSTATE,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<dbus_vmstate_finalize>,
    .class_init = hook<dbus_vmstate_class_init>,
    .interfaces = {TYPE_USER_CREATABLE, TYPE_VMSTATE_IF},
}};

}  // namespace
}  // namespace zova
