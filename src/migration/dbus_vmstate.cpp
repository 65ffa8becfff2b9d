// Carries the state of helper processes on a private D-Bus bus through migration and snapshots. Each peer owns
// the peer-state name, exports the peer-state interface with an "Id" property and "Save" and "Load" methods; the
// object packs what they save into one section and hands it back to them after a load.

#include <gio/gio.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/dbus.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"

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

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out->insert(out->end(), bytes, bytes + 4);
}

void dbus_save_state_proxy(const std::string& id, GDBusProxy* proxy, std::vector<uint8_t>* out) {
    trace_dbus_vmstate_saving(id.c_str());

    GError* raw = nullptr;
    VariantRef result(
        g_dbus_proxy_call_sync(proxy, "Save", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
    if (!result) {
        GErrorRef err(raw);
        error_report_msg("%s: Failed to Save: %s", __func__, err->message);
        return;
    }
    VariantRef child(g_variant_get_child_value(result.get(), 0));
    if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE("ay"))) {
        error_report_msg("%s: Failed to Save: not a byte array", __func__);
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(child.get(), &size, 1));
    if (size > DBUS_VMSTATE_SIZE_LIMIT) {
        error_report_msg("%s: Too large vmstate data to save: %zu", __func__, size_t(size));
        return;
    }
    put_be32(out, uint32_t(id.size()));
    out->insert(out->end(), id.begin(), id.end());
    put_be32(out, uint32_t(size));
    out->insert(out->end(), bytes, bytes + size);
}

int dbus_vmstate_pre_save(DBusVMState* self) {
    trace_dbus_vmstate_pre_save();

    std::map<std::string, ProxyRef> proxies;
    LocalError err;
    if (!dbus_get_proxies(self, &proxies, err.out())) {
        error_report_prefixed(err.release(), "%s: Failed to get proxies: ", __func__);
        return -1;
    }

    std::vector<uint8_t> blob;
    put_be32(&blob, uint32_t(proxies.size()));
    for (const auto& [id, proxy] : proxies) {
        dbus_save_state_proxy(id, proxy.get(), &blob);
    }
    if (blob.size() > UINT32_MAX) {
        error_report_msg("%s: DBus vmstate buffer is too large", __func__);
        return -1;
    }
    self->data_size = uint32_t(blob.size());
    self->data = std::move(blob);
    return 0;
}

// A big-endian reader over the received blob.
struct BlobReader {
    const uint8_t* p;
    size_t left;

    bool be32(uint32_t* v) {
        if (left < 4) {
            return false;
        }
        *v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        p += 4;
        left -= 4;
        return true;
    }
};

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

    BlobReader in{self->data.data(), std::min<size_t>(self->data.size(), self->data_size)};
    uint32_t count = 0;
    if (!in.be32(&count)) {
        error_report_msg("%s: Failed to read from stream: %s", __func__, "unexpected end of data");
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = 0;
        if (!in.be32(&len)) {
            error_report_msg("%s: Failed to read from stream: %s", __func__, "unexpected end of data");
            return -1;
        }
        if (len > DBUS_VMSTATE_ID_LIMIT) {
            error_report_msg("%s: Invalid DBus vmstate proxy name %u", __func__, len);
            return -1;
        }
        if (in.left < len) {
            error_report_msg("%s: Short read", __func__);
            return -1;
        }
        const std::string id(reinterpret_cast<const char*>(in.p), len);
        in.p += len;
        in.left -= len;

        trace_dbus_vmstate_loading(id.c_str());
        auto found = proxies.find(id);
        if (found == proxies.end()) {
            error_report_msg("%s: Failed to find proxy Id '%s'", __func__, id.c_str());
            return -1;
        }
        uint32_t size = 0;
        if (!in.be32(&size)) {
            error_report_msg("%s: Failed to read from stream: %s", __func__, "unexpected end of data");
            return -1;
        }
        if (size > DBUS_VMSTATE_SIZE_LIMIT) {
            error_report_msg("%s: Invalid vmstate size: %u", __func__, size);
            return -1;
        }
        if (in.left < size) {
            error_report_msg("%s: Not enough data available to load for Id: '%s'. "
                             "Available data size: %zu, Actual vmstate size: %u",
                             __func__, id.c_str(), in.left, size);
            return -1;
        }
        if (!dbus_load_state_proxy(found->second.get(), in.p, size)) {
            error_report_msg("%s: Failed to restore Id '%s'", __func__, id.c_str());
            return -1;
        }
        in.p += size;
        in.left -= size;
    }
    return 0;
}

constexpr VMStateField dbus_vmstate_fields[] = {
    VMSTATE(DBusVMState, data_size),
    VMSTATE_VBUFFER_ALLOC(DBusVMState, data, data_size, UINT32_MAX),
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
