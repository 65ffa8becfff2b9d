"""The virt board's SMMUv3 through the test protocol: its command queue, its global errors and their traces."""

import struct

SMMU = 0x0905_0000
CR0, IRQ_CTRL, GERROR, GERRORN, CMDQ_BASE, CMDQ_PROD, CMDQ_CONS = 0x20, 0x50, 0x60, 0x64, 0x90, 0x98, 0x9C
RAM = 0x4000_0000
QUEUE = RAM + 0x10000


def test_command_queue_traces_each_command_and_the_error_that_stops_it(launch):
    vm = launch("-M virt,iommu=smmuv3 -cpu cortex-a57 -m 64M -nodefaults -S", "-trace 'smmu*'", zmp=True, ztest=True)
    z = vm.ztest
    commands = [
        (0x11, 7 << 16, 0, 0),  # TLBI_NH_ASID, ASID 7
        (0x04, 0, 31, 0),  # CFGI_STE_RANGE over every stream
        (0x46 | 1 << 12, 0, 0, 0),  # SYNC, signalling its interrupt
        (0xFF, 0, 0, 0),  # no such command
    ]
    z.write(QUEUE, b"".join(struct.pack("<4I", *command) for command in commands))
    z.writel(SMMU + IRQ_CTRL, 1)  # GERROR_IRQEN
    z.writeq(SMMU + CMDQ_BASE, QUEUE | 4)  # 16 entries
    z.writel(SMMU + CR0, 1 << 3)  # CMDQEN
    z.writel(SMMU + CMDQ_PROD, len(commands))
    assert z.readl(SMMU + CMDQ_CONS) == 1 << 24 | 3  # illegal command, stopped at it
    assert z.readl(SMMU + GERROR) == 1
    z.writel(SMMU + GERRORN, 1)
    vm.zmp("query-status")
    lines = [line for line in vm.output.splitlines() if line.startswith("smmu")]
    start = lines.index("smmuv3_write_mmio addr: 0x20 val:0x8 size: 0x4(4)")
    assert lines[start + 1:start + 22] == [
        "smmuv3_cmdq_consume prod=4 cons=0 prod.wrap=0 cons.wrap=0",
        "smmuv3_cmdq_opcode <--- SMMU_CMD_TLBI_NH_ASID",
        "smmuv3_cmdq_tlbi_nh_asid asid=7",
        "smmu_iotlb_inv_asid IOTLB invalidate asid=7",
        "smmuv3_cmdq_consume prod=4 cons=1 prod.wrap=0 cons.wrap=0",
        "smmuv3_cmdq_opcode <--- SMMU_CMD_CFGI_STE_RANGE",
        "smmuv3_cmdq_cfgi_ste_range start=0x0 - end=0xffffffff",
        "smmuv3_cmdq_consume prod=4 cons=2 prod.wrap=0 cons.wrap=0",
        "smmuv3_cmdq_opcode <--- SMMU_CMD_SYNC",
        "smmuv3_trigger_irq irq=2",
        "smmuv3_cmdq_consume prod=4 cons=3 prod.wrap=0 cons.wrap=0",
        "smmuv3_cmdq_opcode <--- INVALID",
        "smmuv3_cmdq_consume_error Error on INVALID command execution: 1",
        "smmuv3_write_gerror toggled=0x1, new GERROR=0x1",
        "smmuv3_trigger_irq irq=3",
        "smmuv3_cmdq_consume_out prod:4, cons:3, prod_wrap:0, cons_wrap:0 ",
        # Each access is traced once it has been carried out.
        "smmuv3_write_mmio addr: 0x98 val:0x4 size: 0x4(4)",
        "smmuv3_read_mmio addr: 0x9c val:0x1000003 size: 0x4(4)",
        "smmuv3_read_mmio addr: 0x60 val:0x1 size: 0x4(4)",
        # Acknowledging the error lets the queue run again, into the same command.
        "smmuv3_write_gerrorn acked=0x1, new GERRORN=0x1",
        "smmuv3_cmdq_consume prod=4 cons=3 prod.wrap=0 cons.wrap=0",
    ]
