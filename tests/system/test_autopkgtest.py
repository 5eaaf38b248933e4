"""The package's own autopkgtest tests (debian/tests), run in a booted
machine the way autopkgtest runs them: each as root from a copy of the
source tree's debian/tests, with AUTOPKGTEST_TMP, failing on a non-zero
exit and, unless the test allows it, on anything written to stderr."""

import shlex
from pathlib import Path

import pytest

import machine as m

TESTS_DIR = m.REPO_ROOT / 'debian' / 'tests'
KNOWN_RESTRICTIONS = {'needs-root', 'isolation-container', 'allow-stderr'}


def stanzas(text):
    """The deb822 stanzas of a control file, comments dropped, continuation
    lines joined."""
    result, fields, last = [], {}, None
    for line in text.splitlines() + ['']:
        if line.startswith('#'):
            continue
        if not line.strip():
            if fields:
                result.append(fields)
            fields, last = {}, None
        elif line[0] in ' \t':
            fields[last] += ' ' + line.strip()
        else:
            last, _, value = line.partition(':')
            fields[last] = value.strip()
    return result


def control_tests():
    found = []
    for stanza in stanzas((TESTS_DIR / 'control').read_text()):
        restrictions = set(stanza.get('Restrictions', '').replace(',', ' ').split())
        for name in stanza['Tests'].replace(',', ' ').split():
            found.append((name, restrictions))
    return found


def test_control_names_existing_executable_tests():
    tests = control_tests()
    assert tests
    for name, restrictions in tests:
        script = TESTS_DIR / name
        assert script.is_file() and script.stat().st_mode & 0o111, name
        assert restrictions <= KNOWN_RESTRICTIONS, (name, restrictions - KNOWN_RESTRICTIONS)


@pytest.mark.parametrize('name,restrictions', control_tests(), ids=lambda v: str(v))
def test_autopkgtest(machine, name, restrictions):
    guest_dir = '/var/tmp/autopkgtest'
    machine.run('mkdir', '-p', f'{guest_dir}/tmp')
    for script in TESTS_DIR.iterdir():
        machine.write_file(f'{guest_dir}/{script.name}', script.read_text(),
                           mode=0o755 if script.stat().st_mode & 0o111 else 0o644)
    result = machine.sh(f'cd {guest_dir} && AUTOPKGTEST_TMP={guest_dir}/tmp '
                        f'./{shlex.quote(name)}', check=False, timeout=120)
    assert result.returncode == 0, result
    if 'allow-stderr' not in restrictions:
        assert result.stderr == '', result
