// The clipboard: notifications, references, serials, requests and the release of a leaving owner.

#include "ui/clipboard.h"

#include <gtest/gtest.h>

namespace zova {
namespace {

struct Peer {
    ZovaClipboardPeer peer;
    int updates = 0;
    int requests = 0;
    ZovaClipboardInfo* last = nullptr;

    explicit Peer(const char* name) {
        peer.name = name;
        peer.notifier.owner = this;
        peer.notifier.notify = [](Notifier* n, void* data) {
            auto* self = static_cast<Peer*>(n->owner);
            auto* notify = static_cast<ZovaClipboardNotify*>(data);
            if (notify->type == ZOVA_CLIPBOARD_UPDATE_INFO) {
                self->updates++;
                self->last = notify->info;
            }
        };
        peer.request = [](ZovaClipboardInfo* info, ZovaClipboardType) {
            static_cast<Peer*>(info->owner->notifier.owner)->requests++;
        };
        zova_clipboard_peer_register(&peer);
    }
    ~Peer() { zova_clipboard_peer_unregister(&peer); }
};

TEST(Clipboard, UpdatesRequestsAndRelease) {
    Peer owner("owner"), other("other");
    ZovaClipboardInfo* info = zova_clipboard_info_new(&owner.peer, ZOVA_CLIPBOARD_SELECTION_PRIMARY);
    info->types[ZOVA_CLIPBOARD_TYPE_TEXT].available = true;
    zova_clipboard_update(info);
    EXPECT_EQ(info->refcount, 2u);
    zova_clipboard_update(info);  // again: notified again, no new reference
    EXPECT_EQ(info->refcount, 2u);
    EXPECT_EQ(other.updates, 2);

    zova_clipboard_request(info, ZOVA_CLIPBOARD_TYPE_TEXT);
    zova_clipboard_request(info, ZOVA_CLIPBOARD_TYPE_TEXT);
    EXPECT_EQ(owner.requests, 1);
    zova_clipboard_set_data(&other.peer, info, ZOVA_CLIPBOARD_TYPE_TEXT, 2, "no", false);  // not the owner
    EXPECT_FALSE(info->types[ZOVA_CLIPBOARD_TYPE_TEXT].data);
    zova_clipboard_set_data(&owner.peer, info, ZOVA_CLIPBOARD_TYPE_TEXT, 3, "yes", true);
    ASSERT_TRUE(info->types[ZOVA_CLIPBOARD_TYPE_TEXT].data);
    EXPECT_EQ(*info->types[ZOVA_CLIPBOARD_TYPE_TEXT].data, (std::vector<uint8_t>{'y', 'e', 's'}));
    zova_clipboard_info_unref(info);

    // The owner leaves: an empty record without owner takes the selection.
    zova_clipboard_peer_unregister(&owner.peer);
    ZovaClipboardInfo* now = zova_clipboard_info(ZOVA_CLIPBOARD_SELECTION_PRIMARY);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->owner, nullptr);
    EXPECT_EQ(other.last, now);
    zova_clipboard_peer_register(&owner.peer);
}

TEST(Clipboard, Serials) {
    ZovaClipboardInfo* current = zova_clipboard_info_new(nullptr, ZOVA_CLIPBOARD_SELECTION_SECONDARY);
    current->has_serial = true;
    current->serial = 5;
    zova_clipboard_update(current);
    ZovaClipboardInfo* incoming = zova_clipboard_info_new(nullptr, ZOVA_CLIPBOARD_SELECTION_SECONDARY);
    EXPECT_TRUE(zova_clipboard_check_serial(incoming, false));  // no serial: accepted
    incoming->has_serial = true;
    incoming->serial = 5;
    EXPECT_TRUE(zova_clipboard_check_serial(incoming, true));
    EXPECT_FALSE(zova_clipboard_check_serial(incoming, false));
    zova_clipboard_reset_serial();
    EXPECT_EQ(current->serial, 0u);
    zova_clipboard_info_unref(incoming);
    zova_clipboard_info_unref(current);
}

}  // namespace
}  // namespace zova
