"""The cards that -nic and -net nic ask the board for, and the card that a board gets by default."""


import pytest
from harness import Vm, run_zova
from harness.waiting import wait_until


def pci_functions(vm):
    return [(device["slot"], device["class_info"].get("desc"), device["id"]["device"])
            for bus in vm.zmp("query-pci") for device in bus["devices"]]


ETHERNET = "Ethernet controller"


def test_virt_gets_one_default_card_unless_told_otherwise():
    with Vm("-M virt -S") as vm:
        assert [function[1] for function in pci_functions(vm)].count(ETHERNET) == 1
        assert "hub0port0" in vm.zmp.human("info network")
    with Vm("-M virt -S -nodefaults") as vm:
        assert ETHERNET not in [function[1] for function in pci_functions(vm)]
    with Vm("-M virt -S -nic none") as vm:
        assert ETHERNET not in [function[1] for function in pci_functions(vm)]


def test_cards_from_descriptions_take_their_address_and_back_end():
    with Vm("-M virt -S -nodefaults", "-netdev hubport,id=h0,hubid=3", "-net nic,netdev=h0,addr=7,macaddr=52:54:00:aa:bb:cc",
            "-net nic,model=virtio") as vm:
        slots = [function[0] for function in pci_functions(vm) if function[1] == ETHERNET]
        assert 7 in slots and len(slots) == 2
        listing = vm.zmp.human("info network")
        assert "macaddr=52:54:00:aa:bb:cc" in listing


@pytest.mark.parametrize("option, status, message", [
    ("-net nic,model=help", 0, "Supported NIC models:\n"),
    ("-net nic,model=nope", 1, "Unsupported NIC model: nope"),
    ("-net nic,addr=3x", 1, "Invalid PCI device address 3x for device virtio-net-pci"),
    ("-net nic,addr=10000:0:1", 1, "Invalid PCI device address 10000:0:1 for device virtio-net-pci"),
    ("-net nic,addr=1:0:1", 1, "No support for non-zero PCI domains"),
    ("-net nic,addr=0:5:0", 1, "Invalid PCI device address 0:5:0 for device virtio-net-pci"),
    (" ".join(["-net nic"] * 9), 1, "too many NICs"),
    (" ".join(["-nic hubport,hubid=0"] * 9), 1, "no more on-board/default NIC slots available"),
])
def test_card_errors(option, status, message):
    result = run_zova("-M virt -S -display none -nodefaults", option)
    assert result.returncode == status, result.stderr
    assert message in result.stdout + result.stderr


def test_the_model_list_names_the_pci_cards():
    models = run_zova("-M virt -S -display none -nodefaults -net nic,model=help").stdout.splitlines()
    assert models[0] == "Supported NIC models:" and models[1:] == sorted(models[1:])
    assert {"e1000", "e1000e", "virtio-net-pci"} <= set(models[1:])


def test_a_default_card_moves_with_the_machine(tmp_path):
    # The card gives up its Express capability on the root bus, after its configuration space was made.
    socket_path = tmp_path / "migration"
    with Vm("-M virt -m 128M -S") as source, Vm(f"-M virt -m 128M -incoming unix:{socket_path}") as destination:
        source.zmp("migrate", uri=f"unix:{socket_path}")
        wait_until(lambda: destination.zmp("query-migrate").get("status") in ("completed", "failed"), timeout=30,
                   interval=0.05)
        assert destination.zmp("query-migrate")["status"] == "completed", destination.output
        assert [function[1] for function in pci_functions(destination)].count(ETHERNET) == 1
