"""A pytest plugin for whoever watches a long run: while one test runs for
long, a line says so every ten seconds, so that a quiet run never looks
like a hung one."""

import threading
import time

import pytest

INTERVAL = 10


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    reporter = item.config.pluginmanager.getplugin('terminalreporter')
    capture = item.config.pluginmanager.getplugin('capturemanager')
    if reporter is None or capture is None:
        yield
        return
    done = threading.Event()
    started = time.monotonic()

    def tell():
        while not done.wait(INTERVAL):
            # Past the test's own capture, to the terminal.
            with capture.global_and_fixture_disabled():
                reporter.write_line(f'... {time.monotonic() - started:.0f} s in {item.nodeid}')

    thread = threading.Thread(target=tell, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
