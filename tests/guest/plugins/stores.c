/* A plugin that lists every store that the program makes, in the order of its callbacks: the address and the size's
   power of two of each. */

#include <inttypes.h>
#include <stdio.h>
#include <zova_plugin.h>

int zova_plugin_version = ZOVA_PLUGIN_VERSION;

static void stored(unsigned int vcpu_index, zova_plugin_meminfo_t info, uint64_t vaddr, void* userdata) {
    (void)vcpu_index, (void)userdata;
    char line[64];
    snprintf(line, sizeof line, "store 0x%" PRIx64 " %u\n", vaddr, zova_plugin_mem_size_shift(info));
    zova_plugin_outs(line);
}

static void translated(zova_plugin_id_t id, struct zova_plugin_tb* tb) {
    (void)id;
    for (size_t i = 0; i < zova_plugin_tb_n_insns(tb); i++) {
        struct zova_plugin_insn* insn = zova_plugin_tb_get_insn(tb, i);
        zova_plugin_register_vcpu_mem_cb(insn, stored, ZOVA_PLUGIN_CB_NO_REGS, ZOVA_PLUGIN_MEM_W, NULL);
    }
}

int zova_plugin_install(zova_plugin_id_t id, const zova_plugin_info_t* info, int argc, char** argv) {
    (void)info, (void)argc, (void)argv;
    zova_plugin_register_vcpu_tb_trans_cb(id, translated);
    return 0;
}
