/* A plugin that counts the guest instructions executed, built against the installed header alone. */

#include <inttypes.h>
#include <stdio.h>
#include <zova_plugin.h>

int zova_plugin_version = ZOVA_PLUGIN_VERSION;

/* Shared by all translated blocks, each of which adds to this one total. */
static uint64_t executed;

static void translated(zova_plugin_id_t id, struct zova_plugin_tb* tb) {
    (void)id;
    /* Runs once a translation, but the addition it registers runs with the block: 5 instructions
       executed 3 times add 15. */
    zova_plugin_register_vcpu_tb_exec_inline(tb, ZOVA_PLUGIN_INLINE_ADD_U64, &executed, zova_plugin_tb_n_insns(tb));
}

static void report(zova_plugin_id_t id, void* userdata) {
    (void)id, (void)userdata;
    /* The longest line takes 36 bytes: 14 of text, 20 digits, the newline and the terminator. */
    char line[64];
    snprintf(line, sizeof line, "instructions: %" PRIu64 "\n", executed);
    zova_plugin_outs(line);
}

int zova_plugin_install(zova_plugin_id_t id, const zova_plugin_info_t* info, int argc, char** argv) {
    (void)info, (void)argc, (void)argv;
    zova_plugin_register_vcpu_tb_trans_cb(id, translated);
    zova_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
