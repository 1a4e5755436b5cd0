# A kernel-chosen loopback port held for the rest of the script, as tests/heldPort.h holds one for the C++ tests.
#
# Selenium on its own finds chromedriver's port by binding port 0 and closing the socket again; until chromedriver
# binds it, the kernel may hand the same number to a test that holds it for its server, and chromedriver (which binds
# with SO_REUSEADDR) then takes the server's port. A held port goes to no one else, and chromedriver can still bind it.
import socket

_held = []


def held_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    # Set after the bind, so the bind itself fails on any port someone else holds.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    _held.append(s)
    return s.getsockname()[1]
