// The "drive" property kinds.

#include "host/block/core/block_prop.h"

#include <cerrno>

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "host/block/core/drive.h"
#include "machine/device/device.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

/// The name that the property shows for `blk`: its own, else its root node's, else none.
std::string drive_name(const BlockBackend* blk) {
    if (!blk) {
        return {};
    }
    if (*blk_name(blk)) {
        return blk_name(blk);
    }
    const BlockNode* bs = blk_root_bs(blk);
    return bs ? bs->node_name : std::string();
}

/// A new node behind the backend that a device already has.
void change_drive_node(BlockBackend* blk, const std::string& text, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(nullptr, text.c_str(), errp);
    if (!bs) {
        return;
    }
    AioContext* ctx = blk_get_aio_context(blk);
    if (bdrv_get_aio_context(bs) != ctx) {
        error_set_msg(errp, "Different aio context is not supported for new node");
        return;
    }
    AioContextGuard guard(ctx);
    blk_replace_bs(blk, bs, errp);
}

void set_drive_helper(Object* obj, Visitor* v, const char* name, const Property* prop, bool iothread, Error** errp) {
    auto* dev = static_cast<Device*>(obj);
    BlockBackend** field = zdev_prop_field_ptr<BlockBackend*>(obj, prop);
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    if (!check_prop_still_unset(obj, name, *field, text.c_str(), true, errp)) {
        return;
    }
    if (*field) {
        change_drive_node(*field, text, errp);
        return;
    }
    if (text.empty()) {
        *field = nullptr;
        return;
    }
    BlockBackend* blk = blk_by_name(text.c_str());
    BlockBackend* created = nullptr;
    if (!blk) {
        BlockNode* bs = bdrv_lookup_bs(nullptr, text.c_str(), nullptr);
        if (!bs) {
            error_set_msg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj), name, text.c_str());
            return;
        }
        AioContext* ctx = iothread ? bdrv_get_aio_context(bs) : zova_get_aio_context();
        created = blk = blk_new(ctx, 0, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, errp) < 0) {
            blk_unref(created);
            return;
        }
    }
    if (blk_attach_dev(blk, dev) < 0) {
        const DriveInfo* dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type != IF_NONE) {
            error_set_msg(errp,
                          "Drive '%s' is already in use because it has been automatically connected to another "
                          "device (did you need 'if=none' in the drive options?)",
                          text.c_str());
        } else {
            error_set_msg(errp, "Drive '%s' is already in use by another device", text.c_str());
        }
    } else {
        *field = blk;
    }
    // The attachment holds its own reference.
    blk_unref(created);
}

void set_drive(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    set_drive_helper(obj, v, name, prop, false, errp);
}

void set_drive_iothread(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    set_drive_helper(obj, v, name, prop, true, errp);
}

void get_drive(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text = drive_name(*zdev_prop_field_ptr<BlockBackend*>(obj, prop));
    visit_type_str(v, name, &text, errp);
}

void release_drive(Object* obj, const char*, const Property* prop) {
    BlockBackend** field = zdev_prop_field_ptr<BlockBackend*>(obj, prop);
    if (BlockBackend* blk = std::exchange(*field, nullptr)) {
        AioContextGuard guard(blk_get_aio_context(blk));
        blockdev_auto_del(blk);
        blk_detach_dev(blk, static_cast<Device*>(obj));
    }
}

}  // namespace

const PropertyInfoFor<BlockBackend*> zdev_prop_drive{{
    .name = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive,
    .release = release_drive,
}};

const PropertyInfoFor<BlockBackend*> zdev_prop_drive_iothread{{
    .name = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive_iothread,
    .release = release_drive,
}};

bool zdev_prop_set_drive_err(Device* dev, std::string_view name, BlockBackend* value, Error** errp) {
    return object_property_set_str(dev, name, drive_name(value), errp);
}

void zdev_prop_set_drive(Device* dev, std::string_view name, BlockBackend* value) {
    zdev_prop_set_drive_err(dev, name, value, &error_abort);
}

}  // namespace zova
