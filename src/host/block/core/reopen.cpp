// Reopen: changing the runtime options of open nodes, several at once, without closing them. Every node of
// the queue is prepared, the permissions of everything affected are checked with the new flags, and then all
// commit, or all that prepared abort. The caller keeps the nodes drained throughout.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/options/opts.h"
#include "base/zobject/flat_dict.h"
#include "host/block/core/block.h"

namespace zova {

// Turns requests for new node options into a queue of planned states, then applies the whole queue
// or none of it. Queueing works out each node's options and flags and recurses into the children
// that inherit from it, so a parent's values are ready before its children need them.
// bdrv_reopen_multiple then flushes, prepares, checks permissions and commits, with the planned
// state of each entry as the link between these steps. Child edges already change during
// preparation, recorded in a transaction that is committed or aborted with the rest. The nodes
// must be drained before they are queued.
struct BlockReopenQueueEntry {
    bool prepared = false;
    BlockReopenState state;
};

// Entries are held by pointer, so the address of a state stays valid while recursion makes the
// vector grow.
struct BlockReopenQueue {
    std::vector<std::unique_ptr<BlockReopenQueueEntry>> entries;  ///< In the order they were queued.
};

namespace {

/// The generic options that may go back to their defaults when a reopen leaves them out.
constexpr const char* generic_resettable_opts[] = {
    "node-name",        BDRV_OPT_DISCARD,        BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH,
    BDRV_OPT_READ_ONLY, BDRV_OPT_AUTO_READ_ONLY, "detect-zeroes",
};

// A null queue yields null, which lets bdrv_reopen_get_flags be asked about a node when no reopen
// is under way.
BlockReopenQueueEntry* find_entry(BlockReopenQueue* queue, const BlockNode* bs) {
    if (!queue) {
        return nullptr;
    }
    for (auto& entry : queue->entries) {
        if (entry->state.bs == bs) {
            return entry.get();
        }
    }
    return nullptr;
}

// The list ends with a null pointer, and a null list counts as empty, so a driver without mutable
// options needs no special case.
bool bdrv_opt_list_contains(const char* name, const char* const* list) {
    for (; list && *list; list++) {
        if (!strcmp(*list, name)) {
            return true;
        }
    }
    return false;
}

/// Whether every option that `bs` has and `new_opts` leaves out may go back to its default.
bool bdrv_reset_options_allowed(BlockNode* bs, const ZDict* new_opts, Error** errp) {
    for (const ZDictEntry& entry : *bs->options) {
        if (zdict_has_key(new_opts, entry.key)) {
            continue;
        }
        const bool generic = std::any_of(std::begin(generic_resettable_opts), std::end(generic_resettable_opts),
                                         [&](const char* name) { return entry.key == name; });
        // Leaving out "detect-zeroes" passes for every driver, while an option outside the generic
        // list passes only if the driver names it in mutable_opts.
        if (!generic && !bdrv_opt_list_contains(entry.key.c_str(), bs->drv->mutable_opts)) {
            error_set_msg(errp, "Option '%s' cannot be reset to its default value", entry.key.c_str());
            return false;
        }
    }
    return true;
}

// Adds a node to the queue, or updates its entry if it is already there, and then does the same
// for its inheriting children. A null `queue` starts a new one, and the return value is the queue
// to go on with. `klass` is used only when `parent_options` is given, so the outermost call may
// pass null for both.
BlockReopenQueue* bdrv_reopen_queue_child(BlockReopenQueue* queue, BlockNode* bs, Ref<ZDict> options,
                                          const BdrvChildClass* klass, unsigned role, bool parent_is_format,
                                          ZDict* parent_options, int parent_flags, bool keep_old_opts) {
    assert(bs);
    assert(bs->quiesce_counter > 0);
    if (!queue) {
        queue = new BlockReopenQueue;
    }
    if (!options) {
        options = zdict_create();
    }
    BlockReopenQueueEntry* entry = find_entry(queue, bs);

    // Options given now win over those given earlier, which win over the parent's, which win over what the
    // node has now.
    if (entry || keep_old_opts) {
        // A copy is joined, so neither the queued entry nor the node loses anything should the
        // reopen be dropped.
        Ref<ZDict> old_options =
            zdict_copy_shallow(entry ? entry->state.explicit_options.get() : bs->explicit_options.get());
        bdrv_join_options(bs->drv, options.get(), old_options.get());
    }
    // Copied at this point so that it holds what was asked for explicitly, before inherited and
    // current values are mixed in below.
    Ref<ZDict> explicit_options = zdict_copy_shallow(options.get());

    int flags = 0;
    if (parent_options) {
        // Inheritance comes before the node's current options are joined, which is what puts the
        // parent's values ahead of them.
        klass->inherit_options(role, parent_is_format, &flags, options.get(), parent_flags, parent_options);
    } else {
        flags = bs->open_flags;
    }
    if (keep_old_opts) {
        Ref<ZDict> old_options = zdict_copy_shallow(bs->options.get());
        bdrv_join_options(bs->drv, options.get(), old_options.get());
    }

    // What the generic options say of the flags.
    {
        // Works on a copy because taking the options out of the real dictionary would hide them
        // from the preparation step.
        Ref<ZDict> options_copy = zdict_copy_shallow(options.get());
        UniqueOpts opts(zova_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort));
        zova_opts_take_from_dict(opts.get(), options_copy.get(), nullptr);
        update_flags_from_options(&flags, opts.get());
    }
    flags &= ~BDRV_O_PROTOCOL;
    if (flags & BDRV_O_RDWR) {
        flags |= BDRV_O_ALLOW_RDWR;
    }

    if (!entry) {
        queue->entries.push_back(std::make_unique<BlockReopenQueueEntry>());
        entry = queue->entries.back().get();
    }
    BlockReopenState& state = entry->state;
    state.bs = bs;
    state.options = options;
    state.explicit_options = explicit_options;
    state.flags = flags;
    // With the old options kept, a missing "backing" is no request to drop it, so the mark is set
    // only for a full replacement.
    if (!keep_old_opts) {
        state.backing_missing =
            !zdict_has_key(options.get(), "backing") && !zdict_has_key(options.get(), "backing.driver");
    }

    for (BdrvChild* child : bs->children) {
        // Only children opened implicitly with the node follow its options.
        if (child->bs->inherits_from != bs) {
            continue;
        }
        bool child_keep_old = keep_old_opts;
        Ref<ZDict> new_child_options;
        if (const ZObject* value = zdict_lookup(options.get(), child->name)) {
            // A reference: the child is requeued only when it names the node it has.
            const auto* text = zobject_to<ZString>(value);
            // A null or any other non-string value also ends here, as does the name of another
            // node: the present child is then being replaced, not reopened.
            if (!text || text->text != child->bs->node_name) {
                continue;
            }
            // No options were given for the child itself, so it keeps its own and only follows
            // what it inherits.
            child_keep_old = true;
        } else {
            const std::string prefix = child->name + ".";
            // For a child called "file" the prefix is "file.". Options with that prefix are taken
            // from both dictionaries: the explicit ones are discarded here, and those from the
            // full set become the child's own request.
            Ref<ZDict> dropped = zdict_extract_prefixed(explicit_options.get(), prefix);
            new_child_options = zdict_extract_prefixed(options.get(), prefix);
        }
        bdrv_reopen_queue_child(queue, child->bs, std::move(new_child_options), child->child_class, child->role,
                                bs->drv && bs->drv->is_format, options.get(), flags, child_keep_old);
    }
    return queue;
}

/// Prepares the change of the "backing" or "file" child that the new options ask for.
int bdrv_reopen_parse_file_or_backing(BlockReopenState* state, bool is_backing, Tran* tran, Error** errp) {
    BlockNode* bs = state->bs;
    const char* child_name = is_backing ? "backing" : "file";
    const ZObject* value = zdict_lookup(state->options.get(), child_name);
    if (!value) {
        return 0;
    }
    BdrvChild* current = is_backing ? bs->backing : bs->file;
    BlockNode* old_child_bs = current ? current->bs : nullptr;
    BlockNode* new_child_bs = nullptr;
    // Null means detaching the child, which is accepted for "backing" only; `new_child_bs` then
    // stays null.
    if (zobject_type(value) == ZTYPE_ZNULL) {
        assert(is_backing);
    } else {
        const auto* text = zobject_to<ZString>(value);
        assert(text);
        new_child_bs = bdrv_lookup_bs(nullptr, text->text.c_str(), errp);
        if (!new_child_bs) {
            return -EINVAL;
        }
        // If A is to get B as its child while A already lies in B's chain, following the chain
        // from A would lead back to A.
        if (bdrv_chain_contains(new_child_bs, bs) || new_child_bs == bs) {
            error_set_msg(errp, "Making '%s' a %s child of '%s' would create a cycle", text->text.c_str(), child_name,
                          bs->node_name.c_str());
            return -EINVAL;
        }
    }
    // Also covers null given for a node that has no backing child, since both pointers are then
    // null.
    if (old_child_bs == new_child_bs) {
        return 0;
    }
    if (old_child_bs) {
        // If an implicit filter F sits on top of B, naming B as the child asks for no change, and
        // F stays in place.
        if (bdrv_skip_implicit_filters(old_child_bs) == new_child_bs) {
            return 0;
        }
        if (old_child_bs->implicit) {
            error_set_msg(errp, "Cannot replace implicit %s child of %s", child_name, bs->node_name.c_str());
            return -EPERM;
        }
    }
    if (!old_child_bs && bs->drv->is_filter) {
        error_set_msg(errp, "'%s' is a %s filter node that does not support a %s child", bs->node_name.c_str(),
                      bs->drv->format_name, child_name);
        return -EINVAL;
    }
    // Recorded only when the edge really changes. bdrv_reopen_multiple needs the old child for its
    // permission check, as it can no longer be reached through the node.
    if (is_backing) {
        state->old_backing_bs = old_child_bs;
    } else {
        state->old_file_bs = old_child_bs;
    }
    // The edge is changed now, without permissions: the check of the whole queue comes later.
    return bdrv_set_file_or_backing_noperm(bs, new_child_bs, is_backing, tran, errp);
}

// Checks one queued state and has the driver prepare for it, leaving the node's own options and
// flags untouched. Options are removed from the state as they are dealt with, and whatever remains
// must equal the node's current value. On failure nothing of the driver's preparation is left
// pending, but edges already changed stay in `child_changes` for the caller to undo.
int bdrv_reopen_prepare(BlockReopenState* state, BlockReopenQueue* queue, Tran* child_changes, Error** errp) {
    BlockNode* bs = state->bs;
    const BlockDriver* drv = bs->drv;
    // A corrupt image may have lost its driver.
    if (!drv) {
        error_set_msg(errp, "Node '%s' has no medium", bdrv_get_device_or_node_name(bs));
        return -ENOMEDIUM;
    }
    // The dictionary is whittled down below, yet commit needs the full set, so it is saved here
    // and put back on success.
    Ref<ZDict> orig_reopen_opts = zdict_copy_shallow(state->options.get());

    UniqueOpts opts(zova_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), state->options.get(), errp)) {
        return -EINVAL;
    }
    const int old_flags = state->flags;
    update_flags_from_options(&state->flags, opts.get());
    // The flags were worked out from the same options when the node was queued.
    assert(old_flags == state->flags);

    // Taking the value out of `opts` keeps it from being written back for the comparison below, so
    // discard may change. This follows the flags assertion because it alters the flags itself.
    if (const std::optional<std::string> discard = zova_opt_take_value(opts.get(), BDRV_OPT_DISCARD)) {
        if (bdrv_parse_discard_flags(discard->c_str(), &state->flags) != 0) {
            error_set_msg(errp, "Invalid discard option");
            return -EINVAL;
        }
    }
    LocalError err;
    state->detect_zeroes = bdrv_parse_detect_zeroes(opts.get(), state->flags, err.out());
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    // What is left is compared below like every other option.
    zova_opts_to_dict(opts.get(), state->options.get());
    // Would otherwise reach the final comparison as if it were an option of the node.
    zdict_remove(state->options.get(), "id");

    int ret = bdrv_can_set_read_only(bs, !(state->flags & BDRV_O_RDWR), true, errp);
    if (ret < 0) {
        return ret;
    }
    if (!drv->bdrv_reopen_prepare) {
        error_set_msg(errp, "Block format '%s' used by node '%s' does not support reopening files", drv->format_name,
                      bdrv_get_device_or_node_name(bs));
        return -1;
    }
    // The last check before the driver prepares; up to here a plain return is enough, afterwards
    // failures must go through `fail`.
    if (!bdrv_reset_options_allowed(bs, state->options.get(), errp)) {
        return -EINVAL;
    }
    ret = drv->bdrv_reopen_prepare(state, queue, err.out());
    if (ret) {
        // A driver may fail without giving a reason, in which case a general message with the file
        // name is supplied.
        if (err) {
            err.forward(errp);
        } else {
            bdrv_refresh_filename(bs);
            error_set_msg(errp, "failed while preparing to reopen image '%s'", bs->filename.c_str());
        }
        return ret;
    }
    // The caller aborts only entries that prepared, so a failure from here on aborts this one itself.
    const auto fail = [&](int result) {
        if (drv->bdrv_reopen_abort) {
            drv->bdrv_reopen_abort(state);
        }
        return result;
    };
    // Leaving "backing" out is ambiguous when the node has a backing child or its image names one.
    // An explicit null does detach it, because the key is then present and `backing_missing` stays
    // false.
    if (drv->supports_backing && state->backing_missing && (bs->backing || !bs->backing_file.empty())) {
        error_set_msg(errp, "backing is missing for '%s'", bs->node_name.c_str());
        return fail(-EINVAL);
    }
    for (const bool is_backing : {true, false}) {
        ret = bdrv_reopen_parse_file_or_backing(state, is_backing, child_changes, errp);
        if (ret < 0) {
            return fail(ret);
        }
        // Already handled, so a new child must not be refused by the comparison below.
        zdict_remove(state->options.get(), is_backing ? "backing" : "file");
    }
    // Nothing else may change.
    for (const ZDictEntry& entry : *state->options) {
        // Commit strips child names from the node's options, so a reference to a present child has
        // no old value to match and is compared with the children instead.
        if (const auto* text = zobject_to<ZString>(entry.value.get())) {
            const bool names_child = std::any_of(bs->children.begin(), bs->children.end(), [&](BdrvChild* c) {
                return c->name == entry.key && c->bs->node_name == text->text;
            });
            if (names_child) {
                continue;
            }
        }
        // An option the node never had is refused like a changed one. A driver that accepts a new
        // value must therefore remove the option from the state in its prepare hook.
        const ZObject* old = zdict_lookup(bs->options.get(), entry.key);
        if (!old || !zobject_is_equal(entry.value.get(), old)) {
            error_set_msg(errp, "Cannot change the option '%s'", entry.key.c_str());
            return fail(-EINVAL);
        }
    }
    state->options = orig_reopen_opts;
    return 0;
}

// Moves the prepared state into the node and has no way to report failure, so everything that can
// be refused must be checked earlier. The driver's hook runs first, while the node still shows its
// old options and flags.
void bdrv_reopen_commit(BlockReopenState* state) {
    BlockNode* bs = state->bs;
    assert(bs->drv);
    if (bs->drv->bdrv_reopen_commit) {
        bs->drv->bdrv_reopen_commit(state);
    }
    bs->explicit_options = state->explicit_options;
    bs->options = state->options;
    bs->open_flags = state->flags;
    bs->detect_zeroes = state->detect_zeroes;
    // The children's options live in the children.
    for (BdrvChild* child : bs->children) {
        zdict_remove(bs->explicit_options.get(), child->name);
        zdict_remove(bs->options.get(), child->name);
    }
    // After a detach there is no backing child for the loop to find, but the options still hold
    // the null that asked for it.
    zdict_remove(bs->explicit_options.get(), "backing");
    zdict_remove(bs->options.get(), "backing");
    bdrv_refresh_limits(bs, nullptr, nullptr);
}

/// Runs `body` with the node's context lock, unless that is the main one the caller holds.
template <class F>
auto with_context(BlockNode* bs, F body) {
    AioContextGuard guard(bdrv_get_aio_context(bs));
    return body();
}

}  // namespace

// Gives the flags a node will have after the reopen, or its current ones if it is not queued.
int bdrv_reopen_get_flags(BlockReopenQueue* reopen_queue, BlockNode* bs) {
    const BlockReopenQueueEntry* entry = find_entry(reopen_queue, bs);
    return entry ? entry->state.flags : bs->open_flags;
}

// Entry point for a node queued in its own right: without parent options, its flags start from
// those it has now.
BlockReopenQueue* bdrv_reopen_queue(BlockReopenQueue* queue, BlockNode* bs, Ref<ZDict> options, bool keep_old_opts) {
    assert(zova_in_main_thread());
    return bdrv_reopen_queue_child(queue, bs, std::move(options), nullptr, 0, false, nullptr, 0, keep_old_opts);
}

// For a queue that is given up; one passed to bdrv_reopen_multiple is freed there and must not be
// freed again.
void bdrv_reopen_queue_free(BlockReopenQueue* queue) { delete queue; }

// Takes ownership of the queue and frees it on success and failure alike. Returns 0 once every
// entry is committed, or a negative value after undoing the prepared ones.
int bdrv_reopen_multiple(BlockReopenQueue* queue, Error** errp) {
    assert(zova_in_main_thread());
    assert(queue);
    std::unique_ptr<BlockReopenQueue> owned(queue);
    // The child edges that the reopen changes, undone if it fails.
    Tran child_changes;
    int ret = 0;

    for (auto& entry : queue->entries) {
        // Done for the whole queue before the first prepare, so a flush error leaves nothing to
        // undo.
        ret = with_context(entry->state.bs, [&] { return bdrv_flush(entry->state.bs); });
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Error flushing drive");
            break;
        }
    }
    if (ret >= 0) {
        for (auto& bs_entry : queue->entries) {
            assert(bs_entry->state.bs->quiesce_counter > 0);
            ret = with_context(bs_entry->state.bs,
                               [&] { return bdrv_reopen_prepare(&bs_entry->state, queue, &child_changes, errp); });
            if (ret < 0) {
                break;
            }
            // Set only after success, since an entry that failed has already undone its own driver
            // state.
            bs_entry->prepared = true;
        }
    }
    if (ret >= 0) {
        // Each node with the children it had before, whose users may have changed.
        std::vector<BlockNode*> list;
        for (auto& entry : queue->entries) {
            for (BlockNode* bs : {entry->state.bs, entry->state.old_backing_bs, entry->state.old_file_bs}) {
                // A node can be both queued and another's old child. If A moves away from B and
                // both are queued, the list holds A and B once each.
                if (bs && std::find(list.begin(), list.end(), bs) == list.end()) {
                    list.push_back(bs);
                }
            }
        }
        ret = bdrv_refresh_perms_list(list, queue, errp);
    }
    if (ret < 0) {
        // The edges go back first, because the permission refresh at the end has to see the old
        // children.
        tran_abort(&child_changes);
        for (auto& entry : queue->entries) {
            if (entry->prepared) {
                BlockNode* bs = entry->state.bs;
                with_context(bs, [&] {
                    if (bs->drv && bs->drv->bdrv_reopen_abort) {
                        bs->drv->bdrv_reopen_abort(&entry->state);
                    }
                });
            }
        }
        // Back to what the old children and flags allow.
        for (auto& entry : queue->entries) {
            // Errors are dropped here so that the caller gets the one that made the reopen fail.
            bdrv_refresh_perms(entry->state.bs, nullptr);
        }
        return ret;
    }
    // Children first: they were queued after their parents.
    for (auto it = queue->entries.rbegin(); it != queue->entries.rend(); ++it) {
        with_context((*it)->state.bs, [&] { bdrv_reopen_commit(&(*it)->state); });
    }
    tran_commit(&child_changes);
    // A second pass, so these hooks run only when every node has its new state and the edge
    // changes are final.
    for (auto it = queue->entries.rbegin(); it != queue->entries.rend(); ++it) {
        BlockNode* bs = (*it)->state.bs;
        if (bs->drv->bdrv_reopen_commit_post) {
            with_context(bs, [&] { bs->drv->bdrv_reopen_commit_post(&(*it)->state); });
        }
    }
    return 0;
}

int bdrv_reopen(BlockNode* bs, Ref<ZDict> options, bool keep_old_opts, Error** errp) {
    assert(zova_in_main_thread());
    // Covers the subtree because queueing also reaches inheriting children and asserts that each
    // is quiesced. The guard lasts until the reopen has returned.
    BdrvSubtreeDrainedGuard drained(bs);
    BlockReopenQueue* queue = bdrv_reopen_queue(nullptr, bs, std::move(options), keep_old_opts);
    return bdrv_reopen_multiple(queue, errp);
}

int bdrv_reopen_set_read_only(BlockNode* bs, bool read_only, Error** errp) {
    Ref<ZDict> opts = zdict_create();
    zdict_put_bool(opts.get(), BDRV_OPT_READ_ONLY, read_only);
    // Keeping the old options limits the request to this one; otherwise all those left out would
    // count as reset to their defaults.
    return bdrv_reopen(bs, std::move(opts), true, errp);
}

}  // namespace zova
