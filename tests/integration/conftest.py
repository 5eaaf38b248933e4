import sys
from pathlib import Path

import pytest

from harness import IS_ROOT, World, daemon_binary

# A line every ten seconds while one test runs long (the hook is found
# here, in the conftest's namespace).
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from long_test_progress import pytest_runtest_protocol  # noqa: E402,F401


def pytest_sessionstart(session):
    if not daemon_binary().is_file():
        pytest.exit(f'no daemon binary at {daemon_binary()}: build it, or set HARROWD_BINARY',
                    returncode=1)


# The reason a test gives when what it checks cannot be seen through an
# emulator (the native passes run it): the one skip allowed as root.
EMULATED = 'emulated: '


def _skip_reason(report):
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    return text.removeprefix('Skipped: ')


def pytest_sessionfinish(session, exitstatus):
    # A skip says what could not run (-ra lists the reasons); as root every
    # test can run, so there a skip fails the run, unless an emulator hides
    # what the test looks at.
    reporter = session.config.pluginmanager.get_plugin('terminalreporter')
    skipped = [] if reporter is None else [
        report for report in reporter.stats.get('skipped', [])
        if not _skip_reason(report).startswith(EMULATED)]
    if IS_ROOT and exitstatus == 0 and skipped:
        reporter.write_line('As root every test must run; see the skipped ones above.', red=True)
        session.exitstatus = 1


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f'report_{report.when}', report)
    # A failure comes with what the daemons and the stand-ins of its world
    # wrote, as the sections of its report.
    world = getattr(item, 'funcargs', {}).get('world')
    if report.failed and isinstance(world, World):
        for title, text in world.logs():
            report.sections.append((title, text))


@pytest.fixture
def world(request, tmp_path):
    """Bus and stand-ins, no daemon yet. A daemon still running when the
    test ends is stopped with SIGTERM, and the stop is checked."""
    marker = request.node.get_closest_marker('polkit')
    w = World(tmp_path)
    try:
        w.start_mocks(polkit=marker.args[0] if marker else 'template')
        yield w
        call_report = getattr(request.node, 'report_call', None)
        if (w.daemon is not None and w.daemon.running()
                and call_report is not None and call_report.passed):
            w.stop_with_sigterm()
    finally:
        w.close()


@pytest.fixture
def serving(world):
    """The daemon with no config file, owning its name, polkit granting all."""
    world.allow_all()
    world.start_serving()
    return world
