// The clipboard: participants (peers) publish the contents of one of three selections and fetch what others
// published. Publishing notifies every peer; a peer that wants the data of a record asks its owner, which
// stores the data into the record. Serial numbers let peers drop stale announcements. Main-loop thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/util/notifier.h"

namespace zova {

enum ZovaClipboardSelection : int {
    ZOVA_CLIPBOARD_SELECTION_CLIPBOARD = 0,
    ZOVA_CLIPBOARD_SELECTION_PRIMARY = 1,
    ZOVA_CLIPBOARD_SELECTION_SECONDARY = 2,
    ZOVA_CLIPBOARD_SELECTION__COUNT = 3,
};
enum ZovaClipboardType : int { ZOVA_CLIPBOARD_TYPE_TEXT = 0, ZOVA_CLIPBOARD_TYPE__COUNT = 1 };

struct ZovaClipboardInfo;

struct ZovaClipboardPeer {
    std::string name;
    Notifier notifier;  ///< Its data is a ZovaClipboardNotify.
    void (*request)(ZovaClipboardInfo* info, ZovaClipboardType type) = nullptr;
};

/// Reference counted; the data of each type is its own, absent until the owner stores it.
struct ZovaClipboardInfo {
    uint32_t refcount = 0;
    ZovaClipboardPeer* owner = nullptr;
    ZovaClipboardSelection selection = ZOVA_CLIPBOARD_SELECTION_CLIPBOARD;
    bool has_serial = false;
    uint32_t serial = 0;
    struct {
        bool available = false;
        bool requested = false;
        std::optional<std::vector<uint8_t>> data;
    } types[ZOVA_CLIPBOARD_TYPE__COUNT];
};

enum ZovaClipboardNotifyType : int { ZOVA_CLIPBOARD_UPDATE_INFO = 0, ZOVA_CLIPBOARD_RESET_SERIAL = 1 };

struct ZovaClipboardNotify {
    ZovaClipboardNotifyType type = ZOVA_CLIPBOARD_UPDATE_INFO;
    ZovaClipboardInfo* info = nullptr;
};

void zova_clipboard_peer_register(ZovaClipboardPeer* peer);
void zova_clipboard_peer_unregister(ZovaClipboardPeer* peer);
bool zova_clipboard_peer_owns(ZovaClipboardPeer* peer, ZovaClipboardSelection selection);
void zova_clipboard_peer_release(ZovaClipboardPeer* peer, ZovaClipboardSelection selection);
/// The current record of the selection, or null; not referenced for the caller.
ZovaClipboardInfo* zova_clipboard_info(ZovaClipboardSelection selection);
ZovaClipboardInfo* zova_clipboard_info_new(ZovaClipboardPeer* owner, ZovaClipboardSelection selection);
ZovaClipboardInfo* zova_clipboard_info_ref(ZovaClipboardInfo* info);
void zova_clipboard_info_unref(ZovaClipboardInfo* info);
void zova_clipboard_update(ZovaClipboardInfo* info);
bool zova_clipboard_check_serial(ZovaClipboardInfo* info, bool client);
void zova_clipboard_request(ZovaClipboardInfo* info, ZovaClipboardType type);
void zova_clipboard_set_data(ZovaClipboardPeer* peer, ZovaClipboardInfo* info, ZovaClipboardType type, size_t size,
                             const void* data, bool update);
void zova_clipboard_reset_serial();

}  // namespace zova
