// The records that the parts of the plugin layer share.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jit/plugins/hooks.h"
#include "jit/plugins/zova_plugin.h"
#include "jit/tcg/value.h"

namespace zova {

struct TCGOp;

enum PluginEvent {
    PLUGIN_EV_VCPU_INIT,
    PLUGIN_EV_VCPU_EXIT,
    PLUGIN_EV_VCPU_TB_TRANS,
    PLUGIN_EV_VCPU_IDLE,
    PLUGIN_EV_VCPU_RESUME,
    PLUGIN_EV_VCPU_SYSCALL,
    PLUGIN_EV_VCPU_SYSCALL_RET,
    PLUGIN_EV_FLUSH,
    PLUGIN_EV_ATEXIT,
    PLUGIN_EV_COUNT,
};

/// A zova_plugin_meminfo_t is the access's MemOpIdx with its PluginAccess above.
inline constexpr int PLUGIN_ACCESS_SHIFT = 16;

/// What a plugin has asked for at some place in a block: a call, or else an addition to the counter at `pointer`.
struct PluginDynCb {
    const void* function = nullptr;
    void* pointer = nullptr;
    uint64_t addend = 0;
    unsigned access = PLUGIN_ACCESS_BOTH;  ///< For memory requests: which accesses they are for.
};

/// The calls come before the additions, and each in the order of asking.
class PluginRequests {
public:
    void add(const PluginDynCb& request) {
        requests_.insert(request.function ? requests_.begin() + calls_++ : requests_.end(), request);
    }

    bool empty() const { return requests_.empty(); }
    auto begin() const { return requests_.begin(); }
    auto end() const { return requests_.end(); }

private:
    std::vector<PluginDynCb> requests_;
    size_t calls_ = 0;
};

/// A place among a block's ops: just before this one.
using OpPlace = TCGOp*;

struct PluginMemAccess {
    OpPlace place;
    TCGv addr;
    zova_plugin_meminfo_t info;
};

struct PluginInsn {
    std::vector<uint8_t> bytes;
    uint64_t vaddr = 0;
    const void* haddr = nullptr;
    bool mem_only = false;  ///< It is being run again, and plugins have already seen it start.
    bool calls_helpers = false;

    PluginRequests exec_requests;
    PluginRequests mem_requests;

    OpPlace start = nullptr;
    std::vector<PluginMemAccess> accesses;
    std::vector<OpPlace> ends;  ///< Where control leaves the instruction.
};

struct PluginTB {
    uint64_t vaddr = 0;
    bool mem_only = false;
    std::vector<std::unique_ptr<PluginInsn>> insns;
    PluginRequests exec_requests;
    OpPlace start = nullptr;
};

/// One -plugin option.
struct PluginDesc {
    std::string path;
    std::vector<std::string> args;
};

/// A loaded library.
struct PluginCtx {
    ~PluginCtx();

    PluginDesc desc;
    std::vector<char*> argv;
    void* library = nullptr;
    zova_plugin_id_t id = 0;
    bool installing = false;
    bool uninstalling = false;
    bool resetting = false;
};

using PluginInstall = decltype(&zova_plugin_install);

// The registry. Any thread may call these.

/// Gives the plugin its id and runs its install function. Returns the result of that, having dropped the plugin unless
/// it is 0.
int plugin_install(std::unique_ptr<PluginCtx> ctx, PluginInstall install, const zova_plugin_info_t* info);
void plugin_register_cb(zova_plugin_id_t id, PluginEvent event, const void* function, void* userdata = nullptr);
void plugin_reset_or_uninstall(zova_plugin_id_t id, zova_plugin_simple_cb_t done, bool reset);
/// The indexes of the vCPUs that have been announced.
std::vector<int> plugin_vcpu_indexes();

void zova_plugin_tb_trans_cb(PluginTB* tb);
/// A copy that lasts until the next flush, for generated code to point at.
const PluginRequests* plugin_keep_requests(const PluginRequests& requests);

}  // namespace zova
