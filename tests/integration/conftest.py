import pytest

from harness import IS_ROOT, World, daemon_binary


def pytest_sessionstart(session):
    if not daemon_binary().is_file():
        pytest.exit(f'no daemon binary at {daemon_binary()}: build it, or set HARROWD_BINARY',
                    returncode=1)


def pytest_sessionfinish(session, exitstatus):
    # A skip says what could not run (-ra lists the reasons); as root every
    # test can run, so there a skip fails the run.
    reporter = session.config.pluginmanager.get_plugin('terminalreporter')
    if IS_ROOT and exitstatus == 0 and reporter is not None and reporter.stats.get('skipped'):
        reporter.write_line('As root every test must run; see the skipped ones above.', red=True)
        session.exitstatus = 1


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f'report_{report.when}', report)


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
