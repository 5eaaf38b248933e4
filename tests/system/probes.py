"""Units that record the environment systemd starts them with."""

import re

from machine import REPO_ROOT
import service as s


def documented_dropin():
    """The drop-in harrowd(8) tells a service to use, as it stands there."""
    page = (REPO_ROOT / 'man' / 'harrowd.8.scd').read_text()
    match = re.search(r'```\n# (/etc/systemd/system/[^\n]+\.service\.d/[^\n]+\.conf)\n(.*?)```',
                      page, re.DOTALL)
    assert match, 'harrowd(8) shows no service drop-in'
    return match.group(2)


def recording_unit(output, boot=False):
    """A oneshot service that writes its environment to `output`; with
    `boot`, one started at boot and ordered after harrowd as harrowd(8)
    advises."""
    unit = ('[Unit]\n'
            'Description=Records the environment it is started with\n')
    if boot:
        unit += 'Wants=harrowd.service\nAfter=harrowd.service\n'
    unit += ('[Service]\n'
             'Type=oneshot\n'
             f'ExecStart=/bin/sh -c \'env > {output}\'\n')
    if boot:
        unit += '[Install]\nWantedBy=multi-user.target\n'
    return unit


def recorded_proxies(machine, output):
    """The proxy variables of what a probe recorded."""
    env = dict(line.split('=', 1) for line in machine.read_file(output).splitlines()
               if '=' in line)
    return {k: v for k, v in env.items() if k in s.PROXY_VARIABLES}


def start_and_read(machine, unit, output):
    machine.run('systemctl', 'start', unit)
    return recorded_proxies(machine, output)
