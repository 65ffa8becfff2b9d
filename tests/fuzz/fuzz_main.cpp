// The fuzz program's entry points: picks the target by name and hands it the fuzzer's inputs.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// Copies: a registration's target is a temporary. Made on first use, by the first registration, and never
/// destroyed: the process can end from any thread while another still runs a target.
std::vector<FuzzTarget>& targets() {
    static auto* const value = new std::vector<FuzzTarget>;
    return *value;
}

const FuzzTarget* chosen;

/// Inputs make files in folders that targets export, and a device node made there would reach the host's own
/// devices: the program gives up the right to make them before any target starts.
void give_up_making_device_nodes() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) < 0) {
        perror("capget");
        exit(2);
    }
    data[CAP_MKNOD / 32].effective &= ~(1u << (CAP_MKNOD % 32));
    data[CAP_MKNOD / 32].permitted &= ~(1u << (CAP_MKNOD % 32));
    data[CAP_MKNOD / 32].inheritable &= ~(1u << (CAP_MKNOD % 32));
    if (syscall(SYS_capset, &header, data) < 0) {
        perror("capset");
        exit(2);
    }
}

/// A target that starts the machine's front end takes SIGINT, SIGHUP and SIGTERM as shutdown requests, which only
/// the main loop acts on, and some targets never run it. The fuzzer installs its own handlers only where there are
/// none, after this: back at their defaults, SIGINT and SIGTERM end a run as the fuzzer ends one, with its figures,
/// and SIGHUP ends it outright.
void hand_termination_signals_to_fuzzer() {
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

/// The target whose name is `name`, or whose name and a dash begin it; `config` gets the rest.
const FuzzTarget* find_target(std::string_view name, std::string_view* config) {
    for (const FuzzTarget& target : targets()) {
        const std::string_view own = target.name;
        if (name == own) {
            *config = {};
            return &target;
        }
        if (name.size() > own.size() + 1 && name.starts_with(own) && name[own.size()] == '-') {
            *config = name.substr(own.size() + 1);
            return &target;
        }
    }
    return nullptr;
}

}  // namespace

FuzzTargetRegistration::FuzzTargetRegistration(const FuzzTarget& target) { targets().push_back(target); }

}  // namespace zova::fuzz

using namespace zova::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    give_up_making_device_nodes();
    std::string name;
    if (const char* env = getenv("ZOVA_FUZZ_TARGET"); env && *env) {
        name = env;
    } else if (*argc > 0) {
        // A link named zova-fuzz-json runs the target json.
        const char* slash = strrchr((*argv)[0], '/');
        name = slash ? slash + 1 : (*argv)[0];
        constexpr std::string_view prefix = "zova-fuzz-";
        name = name.starts_with(prefix) ? name.substr(prefix.size()) : std::string();
    }
    std::string_view config;
    chosen = find_target(name, &config);
    if (!chosen) {
        fprintf(stderr,
                name.empty() ? "No fuzz target named: set ZOVA_FUZZ_TARGET to one of:\n"
                             : "No fuzz target '%s'; the targets are:\n",
                name.c_str());
        for (const FuzzTarget& target : targets()) {
            fprintf(stderr, "  %s\n", target.name);
        }
        exit(2);
    }
    if (chosen->init && !chosen->init(config)) {
        exit(2);
    }
    if (!chosen->init && !config.empty()) {
        fprintf(stderr, "The fuzz target '%s' has no configurations\n", chosen->name);
        exit(2);
    }
    hand_termination_signals_to_fuzzer();
    // The main loop blocks the alarm, by which the fuzzer ends an input that runs too long, and reads it only as it
    // runs: an input stuck outside the main loop would never end. The main thread takes it again.
    if (!chosen->forks) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    chosen->run(std::span(data, size));
    return 0;
}
