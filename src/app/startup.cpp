// The order of start-up and of clean-up. Each step lives with its component; any that fails ends the program.

#include "app/startup.h"

#include <cstdlib>

#include "app/add_fd.h"
#include "app/default_devices.h"
#include "app/diagnostics.h"
#include "app/display_options.h"
#include "app/drive_options.h"
#include "app/fw_cfg_options.h"
#include "app/host_process.h"
#include "app/machine_options.h"
#include "app/object_options.h"
#include "app/option_parser.h"
#include "app/ports.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/hmp/monitor.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/module_init.h"
#include "base/util/process.h"
#include "base/util/random.h"
#include "base/util/strings.h"
#include "base/zom/user_creatable.h"
#include "control/gdbstub/gdbstub.h"
#include "control/gdbstub/syscalls.h"
#include "control/monitor/monitor.h"
#include "control/replay/replay.h"
#include "control/semihosting/console.h"
#include "control/ztest/ztest.h"
#include "host/audio/audio.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block.h"
#include "host/block/core/drive.h"
#include "host/block/jobs/job.h"
#include "host/chardev/char.h"
#include "host/chardev/char_mux.h"
#include "host/export/export.h"
#include "host/fsdev/fsdev.h"
#include "host/net/config.h"
#include "host/tpm/tpm.h"
#include "hw/audio/soundhw.h"
#include "hw/nvram/fw_cfg.h"
#include "jit/plugins/hooks.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/guest_clock.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/device/properties.h"
#include "machine/device_add/device_options.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/rtc.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/migration.h"
#include "migration/snapshot.h"
#include "schema/migration.h"
#include "schema/misc.h"
#include "ui/vnc.h"

namespace zova {
namespace {

bool stay_in_preconfig;
bool list_data_dirs;
const char* incoming_uri;
const char* loadvm_name;
const char* ztest_chardev;
const char* ztest_log;

void set_incoming(const char* uri) {
    runstate_set(RUN_STATE_INMIGRATE);
    incoming_uri = uri;
}

void add_data_dir(const char* directory) {
    if (is_help_option(directory)) {
        list_data_dirs = true;
    } else {
        data_dir_add(directory);
    }
}

const CommandLineOption options[] = {
    {"incoming", set_incoming}, {"L", add_data_dir},
    {"loadvm", &loadvm_name},   {"preconfig", [](const char*) { stay_in_preconfig = true; }},
    {"ztest", &ztest_chardev},  {"ztest-log", &ztest_log},
};

bool migrates_in_at_once() { return incoming_uri && incoming_uri != std::string_view("defer"); }

void zova_early_init(const char* argv0) {
    module_init_run_kind(MODINIT_OPTS);
    error_init(argv0);
    exec_dir_init(argv0);
    stdout_line_buffered();
    module_init_run_kind(MODINIT_TRACE);
    vcpu_layer_init();
    zova_mutex_lock_iothread();
    atexit(exit_notifiers_run);
    module_init_run_kind(MODINIT_ZOM);
    module_init_run_kind(MODINIT_MIGRATION);
    if (LocalError err; zcrypto_random_init(err.out()) < 0) {
        error_forward_prefixed(&error_fatal, err.release(), "cannot initialize crypto: ");
    }
    os_ignore_sigpipe();
    bdrv_init_with_whitelist();
}

void validate_options() {
    machine_options_validate();
    if (stay_in_preconfig && migrates_in_at_once()) {
        error_report_fatal("'preconfig' supports '-incoming defer' only");
    }
    if (stay_in_preconfig && loadvm_name) {
        error_report_fatal("'preconfig' and 'loadvm' options are mutually exclusive");
    }
}

void apply_early_options() {
    machine_options_register_sugar();
    configure_names();
    runstate_actions_configure();
    add_fd_options_apply();
    configure_log();
    data_dirs_add_builtin();
}

/// The lists of character device and network back ends, which do not depend on the machine.
bool backend_options_print_help() {
    for (ZovaOpts* opts : zova_chardev_opts.sets) {
        if (const char* backend = zova_opt_value(opts, "backend"); backend && is_help_option(backend)) {
            // Asked for its list, the character device layer prints it and makes nothing.
            zova_chr_new_from_opts(opts, nullptr, &error_fatal);
            return true;
        }
    }
    for (const ZovaOpts* opts : zova_find_opts_group("netdev", &error_abort)->sets) {
        if (const char* type = zova_opt_value(opts, "type"); type && is_help_option(type)) {
            zova_show_netdevs();
            return true;
        }
    }
    return false;
}

/// The requests for help that can be answered only once every option is known.
void exit_if_help_requested() {
    if (machine_options_print_cpu_help() || device_options_print_help() || backend_options_print_help()) {
        exit(EXIT_SUCCESS);
    }
    if (list_data_dirs) {
        data_dirs_print();
        exit(EXIT_SUCCESS);
    }
}

void set_up_process() {
    os_daemonize_start();
    rcu_fork_handling_disable();
    // Their threads would not have survived the fork.
    create_user_objects(ObjectStage::ThreadContexts);
    pid_file_create();
    trace_apply_log_file();
    main_loop_setup(&error_fatal);
    monitor_setup_command_tables();
    guest_clock_init();
}

void create_early_backends() {
    create_user_objects(ObjectStage::Early);
    zova_opts_foreach(
        &zova_chardev_opts,
        [](ZovaOpts* opts, Error** errp) {
            LocalError err;
            if (zova_chr_new_from_opts(opts, nullptr, err.out())) {
                return 0;
            }
            if (!err) {
                exit(EXIT_SUCCESS);  // It printed the list of back ends that was asked for.
            }
            err.forward(errp);
            return -1;
        },
        &error_fatal);
    fsdev_create_command_line_exports();
    blockdev_add_command_line_nodes();
    drive_options_create_drives();
    if (!audio_create_states()) {
        exit(1);
    }
}

void create_late_backends() {
    migration_object_init();
    if (ztest_chardev) {
        ztest_server_init(ztest_chardev, ztest_log, &error_fatal);
    }
    if (want_default(DefaultDevice::Net)) {
        zova_opts_parse_noisily(zova_find_opts_group("net", &error_fatal), "nic", true);
    }
    net_init_clients();
    create_user_objects(ObjectStage::Late);
    if (tpm_init() < 0) {
        exit(1);
    }
    monitor_create_from_options();
    ports_open();
    semihosting_console_setup();
}

void init_board() {
    plugin_load_list(&error_fatal);
    machine_options_run_board_init();
    drive_check_orphaned();
    if (system_settings().mem_lock && process_memory_lock() < 0) {
        error_report_fatal("locking memory failed");
    }
}

void create_command_line_devices() {
    soundhw_init();
    fw_cfg_options_apply();
    ports_add_usb_devices();
    // The files of devices made here come after the user's in the boards that order files the old way.
    FwCfg* fw_cfg = fw_cfg_lookup();
    if (fw_cfg) {
        fw_cfg_set_order_override(fw_cfg, 110);
    }
    device_options_create_devices();
    if (fw_cfg) {
        fw_cfg_reset_order_override(fw_cfg);
    }
}

void zova_machine_creation_done() {
    drive_check_orphaned();
    // A default card has no peer on purpose; and the test protocol with -nodefaults often wants none.
    if (!want_default(DefaultDevice::Net) && !(ztest_chardev && !defaults_are_on())) {
        net_check_clients();
    }
    zdev_prop_check_globals();
    zdev_machine_creation_done();
    gdb_start_command_line_servers();
    warn_if_vga_unused();
}

void start_machine() {
    if (loadvm_name) {
        load_snapshot(loadvm_name, nullptr, false, {}, &error_fatal);
    }
    replay_initial_snapshot();
    if (migrates_in_at_once()) {
        LocalError err;
        zmp_migrate_incoming(incoming_uri, err.out());
        error_forward_prefixed(&error_fatal, err.release(), "-incoming %s: ", incoming_uri);
    } else if (!incoming_uri && system_settings().start_at_launch) {
        vm_start_running();
    }
}

/// Set once the clean-up has begun, which a second signal must not start again.
constinit bool shutting_down = false;

void zova_shutdown_cleanup(int status) {
    shutting_down = true;
    gdb_notify_exit(status);
    migration_shutdown();
    blk_exp_close_all();
    // Before the drain: requests of the block replay filter wait for their events, which the log must release.
    replay_close_log();
    // Jobs end first: one that is still opening or creating a node would meet the drain and the final flush
    // half-way (and an image creation cannot be cancelled, only waited for).
    job_cancel_sync_all();
    // The vCPUs stop before the drain: one in the middle of a synchronous block request (a flash write) would wait
    // for the drained section to end, and the stop for it.
    vm_stop_for_shutdown();
    bdrv_drain_all_begin();
    bdrv_close_all();
    tpm_cleanup();
    net_cleanup();
    audio_cleanup_all();
    monitor_cleanup();
    zova_chr_cleanup();
    user_creatable_cleanup();
}

/// A wait nested in the main loop can last for ever (a write to a pipe that nobody reads, a request to a server
/// that went away), and a termination signal must end the process all the same.
void end_on_termination_signal() {
    if (shutting_down || !zova_termination_requested()) {
        return;
    }
    // The wait may be in a human monitor's command, whose monitor must not receive what the main loop would report
    // on standard error.
    const CurrentMonitorScope no_monitor(nullptr);
    if (const std::optional<int> status = main_loop_take_termination()) {
        zova_shutdown_cleanup(*status);
        exit(*status);
    }
}

}  // namespace

void zmp_x_exit_preconfig(Error** errp) {
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_set_msg(errp, "The command is permitted only before machine initialization");
        return;
    }
    init_board();
    create_command_line_devices();
    zova_machine_creation_done();
    start_machine();
}

void zova_init(int argc, char** argv) {
    zova_early_init(argv[0]);
    parse_command_line({argv, static_cast<size_t>(argc)});
    validate_options();
    apply_early_options();
    exit_if_help_requested();
    set_up_process();

    device_options_register_globals();
    replay_enable(zova_opts_lookup_id(zova_opts_list_lookup("icount"), nullptr));
    configure_rtc();
    zova_create_machine();
    suspend_mux_open();
    add_default_devices();
    choose_display();
    create_early_backends();
    machine_options_apply();
    machine_options_configure_accelerator(ztest_chardev != nullptr);
    create_late_backends();
    machine_options_resolve();
    parse_numa_opts(current_machine);
    dump_vmstate_if_requested();
    if (!stay_in_preconfig) {
        zmp_x_exit_preconfig(&error_fatal);
    }

    start_displays();
    nested_wait_hooks.woken = end_on_termination_signal;
    os_setup_termination_signals();
    accel_setup_post(current_machine);
    os_post_start_setup();
    resume_mux_open();
}

int zova_run_default() {
    const int status = main_loop_run();
    zova_shutdown_cleanup(status);
    return status;
}

}  // namespace zova
