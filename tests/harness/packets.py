"""IPv4 frames with correct checksums, for tests of the network filters."""

import struct


def inet_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


CLIENT, GUEST = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
FIN, SYN, ACK = 0x01, 0x02, 0x10


def ipv4_frame(source, destination, protocol, transport):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(transport), 0, 0, 64, protocol, 0, source, destination)
    ip = ip[:10] + struct.pack(">H", inet_checksum(ip)) + ip[12:]
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip + transport


def tcp_frame(source, destination, ports, seq, ack, flags, payload=b""):
    header = struct.pack(">HHIIBBHHH", *ports, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = source + destination + struct.pack(">BBH", 0, 6, len(header) + len(payload))
    checksum = inet_checksum(pseudo + header + payload)
    return ipv4_frame(source, destination, 6, header[:16] + struct.pack(">H", checksum) + header[18:] + payload)


def tcp_fields(frame):
    """Sequence and acknowledgement numbers, after checking the frame's TCP checksum."""
    ip, tcp = frame[14:34], frame[34:]
    assert inet_checksum(ip[12:20] + struct.pack(">BBH", 0, 6, len(tcp)) + tcp) == 0
    return struct.unpack(">II", tcp[4:12])

