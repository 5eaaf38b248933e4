"""Machines for the system tests: one prepared root per run (the base root,
the package installed by apt, the site's users and polkit rule), and a fresh
copy of it booted for each test module."""

import contextlib
import os
import sys
import time
from pathlib import Path

import pytest

import machine as m
from site_setup import build_root

# A line every ten seconds while one test runs long (the hook is found
# here, in the conftest's namespace).
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from long_test_progress import pytest_runtest_protocol  # noqa: E402,F401

DEB_DIR = Path(os.environ.get('HARROWD_DEB_DIR', m.REPO_ROOT / 'build-deb'))
ARCH = os.environ.get('HARROWD_SYSTEM_ARCH') or m.host_arch()

# Figures the run reports at its end: (label, text).
FIGURES = []


def record(label, text):
    FIGURES.append((label, text))


def find_deb(package, arch):
    found = sorted(DEB_DIR.glob(f'{package}_*_{arch}.deb'), key=lambda p: p.stat().st_mtime)
    return found[-1] if found else None


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit('the system tests boot containers and need root', returncode=1)
    if find_deb('harrowd', ARCH) is None:
        pytest.exit(f'no harrowd_*_{ARCH}.deb in {DEB_DIR}: run scripts/package, '
                    'or set HARROWD_DEB_DIR', returncode=1)


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section('system test figures')
        for label, text in FIGURES:
            terminalreporter.write_line(f'{label}: {text}')


@pytest.fixture(scope='session')
def debs():
    """The packages under test: the service and the optional every-service
    drop-in (None when it was not built)."""
    return {'harrowd': find_deb('harrowd', ARCH),
            'all-services': find_deb('harrowd-all-services', 'all')}


@pytest.fixture(scope='session')
def prepared_root(debs):
    """A tarball of the root every machine boots: the cached base, the
    package installed with apt, and the site set-up."""
    workdir = m.new_workdir('prepared-')
    try:
        started = time.monotonic()
        root = workdir / 'root'
        built = build_root(root, debs, ARCH)
        if built is not None:
            record('base root build (mmdebstrap)', f'{built:.1f} s')
        tarball = workdir / 'prepared.tar'
        m.pack(root, tarball)
        m.remove_tree(root)
        record('prepared root (unpack, apt install, site set-up, pack)',
               f'{time.monotonic() - started - (built or 0):.1f} s')
        yield tarball
    finally:
        m.remove_tree(workdir)


@contextlib.contextmanager
def booted_machine(label, make_root):
    """A machine whose root `make_root(path)` lays out, booted; halted and
    removed at the end."""
    workdir = m.new_workdir(f'{label}-')
    vm = m.Machine(workdir / 'root', workdir, arch=ARCH)
    try:
        make_root(vm.root)
        vm.boot_state = vm.boot()
        yield vm
    finally:
        try:
            vm.close()
        finally:
            for name, up, down in vm.boots:
                record(f'machine of test_{label} ({name})',
                       f'{up:.2f} s to running, '
                       + (f'{down:.2f} s to halt' if down is not None else 'not halted'))
            m.remove_tree(workdir)


@pytest.fixture(scope='module')
def machine(request, prepared_root):
    """A fresh copy of the prepared root, booted, for one test module."""
    label = request.module.__name__.removeprefix('test_')
    with booted_machine(label, lambda root: m.unpack(prepared_root, root)) as vm:
        yield vm
