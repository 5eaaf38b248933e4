"""What a site adds to a device before the tests boot it: three users (one
of them an administrator by group sudo, with a password), a polkit rule
that makes another the proxy administrator, and the tests' own helpers."""

import secrets
import shutil
from pathlib import Path

import machine as m

HERE = Path(__file__).resolve().parent

ORDINARY_USER = 'alice'
ADMIN_USER = 'opsadmin'
# In group sudo, which Debian's polkit takes for its administrators.
SUDO_USER = 'sudoer'
SUDO_PASSWORD = 'login-' + secrets.token_hex(8)
# Inside the machine.
GUEST_HELPERS = '/usr/local/lib/harrowd-tests'
GUEST_CALL = f'{GUEST_HELPERS}/call.py'
GUEST_ON_TERMINAL = f'{GUEST_HELPERS}/on_terminal.py'
GUEST_DEBS = '/var/cache/harrowd-tests'
SITE_RULE_PATH = '/etc/polkit-1/rules.d/60-site-proxy-admin.rules'

ACTIONS = ('com.zorvik.proxy1.SetGlobalHTTPProxy', 'com.zorvik.proxy1.SetGlobalHTTPSProxy',
           'com.zorvik.proxy1.SetGlobalNoProxy', 'com.zorvik.proxy1.HandleRequest')

SITE_RULE = (
    '// Site policy: opsadmin administers the proxy settings.\n'
    'polkit.addRule(function(action, subject) {\n'
    '    var actions = [' + ', '.join(f'"{a}"' for a in ACTIONS) + '];\n'
    f'    if (actions.indexOf(action.id) >= 0 && subject.user == "{ADMIN_USER}") {{\n'
    '        return polkit.Result.YES;\n'
    '    }\n'
    '});\n')


def build_root(root, debs, arch, log=print):
    """A root at `root` from the cached base tarball for `arch`, with the
    harrowd package installed by apt and the site set-up; returns how long
    mmdebstrap took, or None when the base was cached."""
    base, built = m.base_tarball(arch, log=log)
    m.unpack(base, root)
    m.install_packages(root, [debs['harrowd']])
    prepare_site(root, debs)
    if m.emulated(arch):
        m.adapt_for_emulation(root)
    return built


def prepare_site(root, debs):
    m.run_in_root(root, f'useradd --create-home --shell /bin/sh {ORDINARY_USER}\n'
                        f'useradd --create-home --shell /bin/sh {ADMIN_USER}\n'
                        f'useradd --create-home --shell /bin/sh --groups sudo {SUDO_USER}\n'
                        f'echo {SUDO_USER}:{SUDO_PASSWORD} | chpasswd\n')
    rule = root / SITE_RULE_PATH.lstrip('/')
    rule.write_text(SITE_RULE)
    rule.chmod(0o644)
    add_test_files(root, debs)


def add_test_files(root, debs):
    """The in-machine helpers, and the packages for installs inside."""
    helpers = root / GUEST_HELPERS.lstrip('/')
    helpers.mkdir(parents=True)
    for script in (HERE / 'guest').glob('*.py'):
        shutil.copy(script, helpers / script.name)
        (helpers / script.name).chmod(0o755)
    cache = root / GUEST_DEBS.lstrip('/')
    cache.mkdir(parents=True)
    for deb in debs.values():
        if deb is not None:
            shutil.copy(deb, cache / deb.name)
