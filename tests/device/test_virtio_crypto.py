"""virtio-crypto-pci through the test protocol: a small driver makes AES sessions on the control queue and
runs a known-answer block on the data queue, and requests the device refuses get the status the guest
expects, or mark the device broken when they are malformed."""

import struct

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.virtio import INDIRECT_DESC, VERSION_1, Virtio
from harness.waiting import step_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
RINGS = RAM + 0x10_0000
BUFFERS = RAM + 0x20_0000
QUEUE_SIZE = 16
DATAQ, CTRLQ = 0, 1

OK, ERR, NOTSUPP = 0, 1, 3
CIPHER_CREATE, CIPHER_DESTROY, HASH_CREATE = 0x02, 0x03, 0x102
ENCRYPT, DECRYPT = 0x00, 0x01
AES_CBC = 3

KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
IV = bytes(range(16))
PLAIN = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
CIPHER = bytes.fromhex("7649abac8119b246cee98e9b12e9197d")


def ctrl_header(opcode, body=b"", op_type=0, queue=0):
    """The 72-byte control header: opcode, algo, flag, queue_id, the body at 16 and op_type at 64."""
    return struct.pack("<IIII", opcode, 0, 0, queue) + body.ljust(48, b"\0") + struct.pack("<II", op_type, 0)


def cipher_session(key=KEY, direction=1, op_type=1, queue=0):
    return ctrl_header(CIPHER_CREATE, struct.pack("<III", AES_CBC, len(key), direction), op_type, queue) + key


def data_header(opcode, session, iv_len, src_len, dst_len, op_type=1):
    hdr = struct.pack("<IIQII", opcode, 0, session, 0, 0) + struct.pack("<III", iv_len, src_len, dst_len)
    return hdr.ljust(64, b"\0") + struct.pack("<II", op_type, 0)


def data_request(opcode, session, iv, src, dst_len=None, op_type=1):
    dst_len = len(src) if dst_len is None else dst_len
    return data_header(opcode, session, len(iv), len(src), dst_len, op_type) + iv + src


class Crypto:
    """Just enough of a modern virtio PCI driver: the data queue and the control queue, polled."""

    def __init__(self, z):
        self.z = z
        for devfn in range(0, 256, 8):
            if z.readl(ECAM + (devfn << 12)) == 0x1054_1AF4:
                self.config = ECAM + (devfn << 12)
                break
        else:
            pytest.fail("no virtio-crypto-pci on the bus")
        caps = {}
        pointer = z.readb(self.config + 0x34)
        while pointer:
            if z.readb(self.config + pointer) == 0x09:
                kind, bar = z.readb(self.config + pointer + 3), z.readb(self.config + pointer + 4)
                caps[kind] = (bar, z.readl(self.config + pointer + 8), pointer)
            pointer = z.readb(self.config + pointer + 1)
        bar = caps[1][0]
        z.writel(self.config + 0x10 + 4 * bar, BAR)
        z.writel(self.config + 0x14 + 4 * bar, 0)
        z.writew(self.config + 0x04, 0x6)
        self.common = BAR + caps[1][1]
        self.notify = BAR + caps[2][1]
        self.multiplier = z.readl(self.config + caps[2][2] + 16)
        self.device = BAR + caps[4][1]
        self.buffer = BUFFERS

    def start(self):
        z, c = self.z, self.common
        self.used_seen = {DATAQ: 0, CTRLQ: 0}
        self.avail = {DATAQ: 0, CTRLQ: 0}
        self.notify_off = {}
        z.writeb(c + 20, 0)
        z.writeb(c + 20, 0x3)
        z.writel(c + 8, 1)
        z.writel(c + 12, 1)  # VIRTIO_F_VERSION_1
        z.writeb(c + 20, 0xB)
        assert z.readb(c + 20) & 0x8
        for q in (DATAQ, CTRLQ):
            z.writew(c + 22, q)
            z.writew(c + 24, QUEUE_SIZE)
            base = RINGS + q * 0x4000
            z.write(base, bytes(0x4000))
            z.writeq(c + 32, base)
            z.writeq(c + 40, base + 0x1000)
            z.writeq(c + 48, base + 0x2000)
            z.writew(c + 28, 1)
            self.notify_off[q] = z.readw(c + 30)
        z.writeb(c + 20, 0xF)

    def status(self):
        return self.z.readb(self.common + 20)

    def submit(self, q, out, in_len):
        z = self.z
        base = RINGS + q * 0x4000
        slot = self.avail[q] % (QUEUE_SIZE // 2)
        out_addr, in_addr = self.buffer, self.buffer + 0x8000
        self.buffer = BUFFERS + (self.buffer - BUFFERS + 0x10000) % 0x10_0000
        z.write(out_addr, out)
        z.write(in_addr, b"\xee" * in_len)
        chain = [(out_addr, len(out), 0)] + ([(in_addr, in_len, 2)] if in_len else [])
        for i, (addr, length, flags) in enumerate(chain):
            more = i + 1 < len(chain)
            z.write(base + 16 * (2 * slot + i), struct.pack("<QIHH", addr, length, flags | more, 2 * slot + i + 1))
        z.writew(base + 0x1000 + 4 + 2 * (self.avail[q] % QUEUE_SIZE), 2 * slot)
        self.avail[q] += 1
        z.writew(base + 0x1000 + 2, self.avail[q] & 0xFFFF)
        z.writew(self.notify + self.notify_off[q] * self.multiplier, q)
        return in_addr

    def used(self, q, wait=True):
        """The (id, written length) of the next used entry; None when there is none and `wait` is false."""
        z = self.z
        base = RINGS + q * 0x4000

        def answered():
            return z.readw(base + 0x2000 + 2) != self.used_seen[q]

        if not wait and not answered():
            return None
        step_until(z, answered, f"queue {q} gave nothing back", steps=1000)
        slot = self.used_seen[q] % QUEUE_SIZE
        self.used_seen[q] += 1
        return struct.unpack("<II", z.read(base + 0x2000 + 4 + 8 * slot, 8))

    def request(self, q, out, in_len):
        in_addr = self.submit(q, out, in_len)
        _, written = self.used(q)
        return written, self.z.read(in_addr, in_len)

    def create(self, out):
        """(session id, status) of a create-session request."""
        written, answer = self.request(CTRLQ, out, 16)
        assert written == 16
        session, status, _ = struct.unpack("<QII", answer)
        return session, status

    def destroy(self, session):
        written, answer = self.request(CTRLQ, ctrl_header(CIPHER_DESTROY, struct.pack("<Q", session)), 1)
        assert written == 1
        return answer[0]

    def crypt(self, opcode, session, iv, src, room=0, **options):
        """(status byte, destination bytes) of a cipher request whose writable buffer has `room` bytes to spare
        between the destination and the status byte at its end. The used length counts the destination when the
        request succeeds, and the status byte."""
        in_len = len(src) + room + 1
        written, answer = self.request(DATAQ, data_request(opcode, session, iv, src, **options), in_len)
        status = answer[-1]
        assert written == (len(src) if status == OK else 0) + 1
        assert answer[len(src):-1] == b"\xee" * room
        return status, answer[:len(src)]


@pytest.fixture
def crypto(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0 -d guest_errors", ztest=True)
    driver = Crypto(vm.ztest)
    driver.start()
    return driver


def test_configuration_shows_the_back_ends_capabilities(crypto):
    z = crypto.z
    words = [z.readl(crypto.device + 4 * i) for i in range(12)]
    # status, max_dataqueues, services, cipher_l, cipher_h, hash, mac_l, mac_h, aead, cipher key, auth key, akcipher
    assert words == [1, 1, 0x17, 0x8, 0, 0x4, 0, 0, 0, 64, 512, 0x2]
    assert z.readq(crypto.device + 48) == 0x7FFF_FFFF_FFFF_FFE7
    # Guest writes are ignored.
    z.writel(crypto.device + 8, 0)
    assert z.readl(crypto.device + 8) == 0x17


def test_aes_cbc_session_encrypts_decrypts_and_closes(crypto):
    enc, status = crypto.create(cipher_session(direction=1))
    assert status == OK
    dec, status = crypto.create(cipher_session(direction=2))
    assert (status, dec) == (OK, enc + 1)
    assert crypto.crypt(ENCRYPT, enc, IV, PLAIN) == (OK, CIPHER)
    assert crypto.crypt(DECRYPT, dec, IV, CIPHER) == (OK, PLAIN)
    assert crypto.crypt(ENCRYPT, enc, IV, PLAIN, room=64) == (OK, CIPHER)
    # A session is closed only through a data queue that exists.
    written, answer = crypto.request(CTRLQ, ctrl_header(CIPHER_DESTROY, struct.pack("<Q", enc), queue=1), 1)
    assert (written, answer[0]) == (1, ERR)
    assert crypto.destroy(enc) == OK
    # A closed session can neither be used nor closed again.
    assert crypto.crypt(ENCRYPT, enc, IV, PLAIN)[0] == 4
    assert crypto.destroy(enc) == ERR
    # Its slot is taken again.
    assert crypto.create(cipher_session()) == (enc, OK)


@pytest.mark.parametrize("out, answer", [
    (ctrl_header(HASH_CREATE, struct.pack("<II", 2, 20)), (0, NOTSUPP)),
    (cipher_session(op_type=0), (0, NOTSUPP)),
    (cipher_session(key=bytes(65)), (0, ERR)),  # longer than the back end's largest key
    (cipher_session(key=bytes(20)), (0, ERR)),  # no AES takes 20 bytes
    (cipher_session(queue=1), (0, ERR)),  # the device has one data queue
])
def test_refused_sessions_get_a_status(crypto, out, answer):
    assert crypto.create(out) == answer
    assert not crypto.status() & 0x40


def test_refused_operations_get_a_status(crypto):
    session, _ = crypto.create(cipher_session())
    # An operation type other than cipher or chaining, and a data opcode the device does not serve (a hash).
    assert crypto.crypt(ENCRYPT, session, IV, PLAIN, op_type=7)[0] == NOTSUPP
    assert crypto.crypt(0x100, session, IV, PLAIN)[0] == NOTSUPP
    # Chaining, which the built-in back end cannot do.
    assert crypto.crypt(ENCRYPT, session, IV, PLAIN, op_type=2)[0] == NOTSUPP
    # A destination smaller than the source would be overrun: refused.
    assert crypto.crypt(ENCRYPT, session, IV, PLAIN, dst_len=4)[0] == ERR
    assert crypto.crypt(ENCRYPT, session, IV, PLAIN) == (OK, CIPHER)


@pytest.mark.parametrize("out", [
    # Lengths that add up past the largest request.
    data_header(ENCRYPT, 0, 0xFFFF_FFFF, 0xFFFF_FFFF, 0xFFFF_FFFF),
    # A source longer than the buffers that hold it.
    data_request(ENCRYPT, 0, IV, PLAIN)[:-8],
    # A header cut short.
    data_request(ENCRYPT, 0, IV, PLAIN)[:40],
])
def test_malformed_requests_break_the_device(launch, out):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0 -d guest_errors", ztest=True)
    crypto = Crypto(vm.ztest)
    crypto.start()
    assert crypto.create(cipher_session()) == (0, OK)
    crypto.submit(DATAQ, out, 17)
    step_until(crypto.z, lambda: crypto.status() & 0x40, "the device did not ask for a reset", steps=1000)
    assert crypto.used(DATAQ, wait=False) is None


def test_a_request_over_ram_mapped_many_times_is_refused_without_taking_its_size(launch):
    # The buffers' lengths do not bound a request: these descriptors map the same 120 MiB of RAM over and over.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0 -d guest_errors", ztest=True)
    driver = Virtio(vm.ztest, "pci", 20, 2, VERSION_1, queue_size=QUEUE_SIZE)
    assert driver.request(CTRLQ, cipher_session(), 16)[1][8:12] == bytes(4)
    alias = (RAM, 120 << 20)
    header = data_header(ENCRYPT, 0, 16, 384 << 20, 384 << 20)
    chain = [(driver.alloc(header), len(header), False)] + [(*alias, False)] * 7 + [(*alias, True)] * 8
    driver.submit(DATAQ, chain)
    driver.wait_used(DATAQ)
    # The status is the last writable byte.
    assert driver.z.read(RAM + (120 << 20) - 1, 1) == bytes([ERR])
    assert not driver.status() & 0x40
    assert vm.peak_memory() < (512 << 20) + QUARANTINE_PEAK
    # Requests of a driver's size go on.
    iv, src = driver.alloc(IV + PLAIN), driver.alloc(32)
    header = data_header(ENCRYPT, 0, 16, 16, 16)
    driver.submit(DATAQ, [(driver.alloc(header), len(header), False), (iv, 32, False), (src, 17, True)])
    driver.wait_used(DATAQ)
    assert driver.z.read(src, 17) == CIPHER + bytes([OK])


AKCIPHER_CREATE, AKCIPHER_ENCRYPT, RSA, PUBLIC_KEY = 0x404, 0x400, 1, 1
ALIAS = (RAM, 120 << 20)


def asymmetric_key(length):
    """A session for a public RSA key of `length` bytes, read from RAM mapped over and over, and its answer."""
    header = ctrl_header(AKCIPHER_CREATE, struct.pack("<IIIII", RSA, PUBLIC_KEY, length, 0, 0))
    return CTRLQ, header, [(*ALIAS, False)] * (length // ALIAS[1] + 1), 16, 8


def asymmetric_encryption(length):
    """An encryption of `length` bytes into as many, both in RAM mapped over and over; the status is the last
    writable byte."""
    header = struct.pack("<IIQII", AKCIPHER_ENCRYPT, 0, 0, 0, 0) + struct.pack("<II", length, length)
    aliases = length // ALIAS[1] + 1
    return DATAQ, header.ljust(72, b"\0"), [(*ALIAS, False)] * aliases + [(*ALIAS, True)] * (aliases - 1), \
        ALIAS[1], ALIAS[1] - 1


@pytest.mark.parametrize("shape", [asymmetric_key(1 << 30), asymmetric_encryption(512 << 20)],
                         ids=["key", "operation"])
def test_asymmetric_keys_and_requests_over_aliased_ram_are_refused_without_taking_their_size(launch, shape):
    # Within its buffers, and far larger than any key or request of a driver: answered with an error, before the
    # device allocates and copies what the lengths claim.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0 -d guest_errors", ztest=True)
    driver = Virtio(vm.ztest, "pci", 20, 2, VERSION_1, queue_size=QUEUE_SIZE)
    queue, header, chain, answer_length, status_at = shape
    answer = driver.alloc(answer_length) if queue == CTRLQ else RAM
    driver.submit(queue, [(driver.alloc(header), len(header), False)] + chain + [(answer, answer_length, True)])
    driver.wait_used(queue)
    assert driver.z.read(answer + status_at, 1) == bytes([ERR])
    assert not driver.status() & 0x40
    assert vm.peak_memory() < (512 << 20) + QUARANTINE_PEAK, f"{vm.peak_memory() >> 20} MiB"


def test_the_status_byte_reaches_the_driver_past_4_gib_of_writable_buffers(launch):
    # The status byte ends the writable buffers, and goes back to memory with them: past 4 GiB of them (RAM seen
    # many times over), its place must not wrap. It lands here in the host bridge's interrupt line, which a
    # buffer that is not RAM reaches through a bounce buffer.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                "-device virtio-crypto-pci,cryptodev=c0 -d guest_errors", ztest=True)
    driver = Virtio(vm.ztest, "pci", 20, 2, VERSION_1 | INDIRECT_DESC, queue_size=QUEUE_SIZE)
    z = driver.z
    assert driver.request(CTRLQ, cipher_session(), 16)[1][8:12] == bytes(4)
    status = ECAM + 0x3c
    for copies in (0, 40):
        z.writeb(status, 0xaa)
        assert z.readb(status) == 0xaa
        header = data_header(ENCRYPT, 0, 16, 16, 16)
        dst = driver.alloc(16)
        table = [(driver.alloc(header), len(header), False), (driver.alloc(IV + PLAIN), 32, False),
                 (dst, 16, True)] + [(*ALIAS, True)] * copies + [(status, 1, True)]
        driver.offer_indirect(DATAQ, table)
        driver.notify(DATAQ)
        assert driver.wait_used(DATAQ)[1] == 17
        assert (z.read(dst, 16), z.readb(status)) == (CIPHER, OK), copies
    assert not driver.status() & 0x40


@pytest.mark.parametrize("log", ["", "-d guest_errors"])
def test_refused_requests_are_guest_errors(launch, log):
    # A driver can send requests that the back end refuses as fast as it likes: they are answered with their
    # status and logged as guest errors, not printed each time.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object cryptodev-backend-builtin,id=c0 "
                f"-device virtio-crypto-pci,cryptodev=c0 {log}", ztest=True)
    crypto = Crypto(vm.ztest)
    crypto.start()
    session, _ = crypto.create(cipher_session())
    for _ in range(20):
        assert crypto.create(cipher_session(key=bytes(20))) == (0, ERR)
        assert crypto.crypt(ENCRYPT, session + 7, IV, PLAIN)[0] == 4
        assert crypto.crypt(ENCRYPT, session, IV, PLAIN, dst_len=4)[0] == ERR
    assert crypto.crypt(ENCRYPT, session, IV, PLAIN) == (OK, CIPHER)
    logged = vm.output.count("cryptodev_builtin_create_session: Unsupported key length :20\n"), vm.output.count(
        "cryptodev_builtin_operation: Cannot find a valid session id: %d\n" % (session + 7))
    assert logged == ((20, 20) if log else (0, 0))
    assert "zova:" not in vm.output
