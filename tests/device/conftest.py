"""Fixtures that the device tests share."""

import pytest

from system.test_net import udp_socket


@pytest.fixture
def peer():
    """A datagram socket on loopback, for the far end of a network card's back end."""
    sock = udp_socket()
    yield sock
    sock.close()
