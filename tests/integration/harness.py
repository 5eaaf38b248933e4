"""The world the daemon runs in during an integration test.

A private system bus with our policy, polkit and systemd stand-ins
(python-dbusmock) on it, and the real binary in a bubblewrap sandbox that
shows it the paths of a device: /etc/harrowd, /run/harrowd, the bus socket
at /run/dbus/system_bus_socket and a notification socket. Everything the
tests wait for is an event: a bus message, a datagram, a log line, an exit.

The parts live apart, by concern, and the tests import them all from here:
harness_base (names, identities, waits, a root of its own), harness_bus
(the bus, its clients, the held relay), harness_standins (polkit and
systemd), harness_daemon (the daemon, its log, its notifications, its
files), harness_world (the World of one test) and harness_ctl (busctl,
gdbus and harrowctl beside it).
"""

from harness_base import *  # noqa: F401,F403
from harness_bus import *  # noqa: F401,F403
from harness_ctl import *  # noqa: F401,F403
from harness_daemon import *  # noqa: F401,F403
from harness_standins import *  # noqa: F401,F403
from harness_world import *  # noqa: F401,F403
