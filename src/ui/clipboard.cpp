// The clipboard shared by its peers.

#include "ui/clipboard.h"

#include <cassert>

#include "base/trace/trace.h"
#include "base/util/never_destroyed.h"

namespace zova {

// Keeps one current record per selection and tells the registered peers when a new one is
// published. A caller makes a record with one reference, publishes it and drops that reference,
// while the table holds its own until the next record replaces it. Data may come later: a request
// marks the type and calls the owner's hook, and the owner answers by storing bytes into the
// record. The table and the notifier list are shared without a lock.
ZOVA_TRACE_EVENT(clipboard_check_serial, "cur-serial %d, info-serial %d, ok %d");

namespace {

struct ClipboardCore {
    NotifierList notifiers;
    ZovaClipboardInfo* current[ZOVA_CLIPBOARD_SELECTION__COUNT] = {};
};

ClipboardCore& core() {
    static NeverDestroyed<ClipboardCore> c;
    return *c;
}

}  // namespace

void zova_clipboard_peer_register(ZovaClipboardPeer* peer) { notifier_list_insert(&core().notifiers, &peer->notifier); }

void zova_clipboard_peer_unregister(ZovaClipboardPeer* peer) {
    // Selections the peer still owns get an ownerless record first, so that no current record
    // points to a peer that has left. The peer is still linked then and is notified of these
    // updates too.
    for (int i = 0; i < ZOVA_CLIPBOARD_SELECTION__COUNT; i++) {
        zova_clipboard_peer_release(peer, ZovaClipboardSelection(i));
    }
    notifier_unlink(&peer->notifier);
}

bool zova_clipboard_peer_owns(ZovaClipboardPeer* peer, ZovaClipboardSelection selection) {
    ZovaClipboardInfo* info = zova_clipboard_info(selection);
    return info && info->owner == peer;
}

void zova_clipboard_peer_release(ZovaClipboardPeer* peer, ZovaClipboardSelection selection) {
    if (zova_clipboard_peer_owns(peer, selection)) {
        // The contents go with their owner.
        ZovaClipboardInfo* info = zova_clipboard_info_new(nullptr, selection);
        zova_clipboard_update(info);
        zova_clipboard_info_unref(info);
    }
}

ZovaClipboardInfo* zova_clipboard_info(ZovaClipboardSelection selection) {
    assert(selection < ZOVA_CLIPBOARD_SELECTION__COUNT);
    return core().current[selection];
}

ZovaClipboardInfo* zova_clipboard_info_new(ZovaClipboardPeer* owner, ZovaClipboardSelection selection) {
    auto* info = new ZovaClipboardInfo;
    info->owner = owner;
    info->selection = selection;
    info->refcount = 1;
    return info;
}

ZovaClipboardInfo* zova_clipboard_info_ref(ZovaClipboardInfo* info) {
    info->refcount++;
    return info;
}

void zova_clipboard_info_unref(ZovaClipboardInfo* info) {
    if (!info || --info->refcount > 0) {
        return;
    }
    delete info;
}

void zova_clipboard_update(ZovaClipboardInfo* info) {
    assert(info->selection < ZOVA_CLIPBOARD_SELECTION__COUNT);
    ZovaClipboardNotify notify{.type = ZOVA_CLIPBOARD_UPDATE_INFO, .info = info};
    // Peers are told before the table changes, so during the call zova_clipboard_info still
    // returns the previous record.
    notifier_list_fire(&core().notifiers, &notify);
    ZovaClipboardInfo*& current = core().current[info->selection];
    // Publishing the current record again, as when data arrives for it, must not take a second
    // reference.
    if (current != info) {
        zova_clipboard_info_unref(current);
        current = zova_clipboard_info_ref(info);
    }
}

bool zova_clipboard_check_serial(ZovaClipboardInfo* info, bool client) {
    ZovaClipboardInfo* current = core().current[info->selection];
    if (!info->has_serial || !current || !current->has_serial) {
        trace_clipboard_check_serial(-1, -1, true);
        return true;
    }
    // With a current serial of 7, a client passes with 7 or more, anyone else with 8 or more.
    const bool ok = client ? info->serial >= current->serial : info->serial > current->serial;
    trace_clipboard_check_serial(int(current->serial), int(info->serial), ok);
    return ok;
}

void zova_clipboard_request(ZovaClipboardInfo* info, ZovaClipboardType type) {
    auto& t = info->types[type];
    if (t.data || t.requested || !t.available || !info->owner) {
        return;
    }
    // Set before the hook runs, so a repeated request does not ask the owner again, even from
    // within the hook.
    t.requested = true;
    if (info->owner->request) {
        info->owner->request(info, type);
    }
}

void zova_clipboard_set_data(ZovaClipboardPeer* peer, ZovaClipboardInfo* info, ZovaClipboardType type, size_t size,
                             const void* data, bool update) {
    if (!info || info->owner != peer) {
        return;
    }
    auto& t = info->types[type];
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copies the bytes; the caller keeps its buffer.
    t.data.emplace(bytes, bytes + size);
    t.available = true;
    if (update) {
        zova_clipboard_update(info);
    }
}

void zova_clipboard_reset_serial() {
    // Stored serials drop to 0 before peers are told, so a check made from a callback already
    // compares against 0.
    for (ZovaClipboardInfo* info : core().current) {
        if (info) {
            info->serial = 0;
        }
    }
    ZovaClipboardNotify notify{.type = ZOVA_CLIPBOARD_RESET_SERIAL};
    notifier_list_fire(&core().notifiers, &notify);
}

}  // namespace zova
