"""The shell side of the published settings, under every POSIX shell at
hand: the reader that login shells use takes each value as a shell that
sourced the file would, runs nothing, and keeps only the six variables;
the login shells' script gives root (whoever may read proxy.env) that file
and everyone else the public one; apt's helper picks the proxy for a URL,
or DIRECT, as apt matches its no_proxy variable. Neither the script nor
the helper starts a process: they run with a PATH where nothing is found.

    check-proxy-env-reader.py proxy-env.sh apt-proxy harrowd-profile.sh
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

READER, HELPER, PROFILE = sys.argv[1], sys.argv[2], sys.argv[3]
SHELLS = [s for s in ('dash', 'bash', 'busybox') if shutil.which(s)]
PROXY_NAMES = ('http_proxy', 'https_proxy', 'no_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'NO_PROXY')


def quoted(value):
    """As the daemon writes a value: double quotes, and a backslash before
    each of " \\ ` $."""
    return '"' + ''.join('\\' + c if c in '"\\`$' else c for c in value) + '"'


def shell_argv(shell, script):
    return [shell, 'sh', '-c', script] if shell == 'busybox' else [shell, '-c', script]


def variables_after(shell, script, path):
    """The proxy variables that `script` leaves exported, NUL-separated."""
    out = subprocess.run(shell_argv(shell, script + '\nenv -0'), capture_output=True,
                         env={'PATH': os.environ['PATH'], 'F': path, 'R': READER},
                         check=True).stdout
    pairs = (item.split(b'=', 1) for item in out.split(b'\0') if b'=' in item)
    return {k.decode(): v.decode() for k, v in pairs if k.decode() in PROXY_NAMES}


VALUES = [
    'http://proxy.example:3128',
    "http://ops:a!$&'()*+,;=~%40:b@proxy.example:3128",
    'x"y\\z`w$v and $(touch pwned) `touch pwned`',
    'trailing backslash \\',
    '\\"',
    '',
    'é ünïcode',
]
failures = []

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, 'proxy.env')
    marker = os.path.join(tmp, 'pwned')
    for shell in SHELLS:
        for value in VALUES:
            with open(path, 'w') as f:
                f.write(f'http_proxy={quoted(value)}\nNO_PROXY={quoted(value)}\n')
            sourced = variables_after(shell, 'set -a; . "$F"', path)
            read = variables_after(shell, '. "$R"; harrowd_proxy_env_load "$F"', path)
            if read != sourced or read.get('http_proxy') != value:
                failures.append(f'{shell}: {value!r}: read {read!r}, sourced {sourced!r}')
        # Lines that are not the six assignments are passed over, and
        # nothing in the file is run.
        with open(path, 'w') as f:
            f.write(f'junk=$(touch {marker})\nhttps_proxy=$(touch {marker})\n'
                    f'PATH="/nowhere"\n# http_proxy="commented"\n'
                    f'no_proxy="localhost"\n`touch {marker}`\n')
        read = variables_after(shell, '. "$R"; harrowd_proxy_env_load "$F"', path)
        if read != {'no_proxy': 'localhost'} or os.path.exists(marker):
            failures.append(f'{shell}: other lines: {read!r}, ran: {os.path.exists(marker)}')
        # The helper's reading: the lower-case three only, up to no_proxy or
        # the first upper-case line (harrowd writes them in that order).
        for text, expected in (
                ('http_proxy="h"\nno_proxy="n"\nhttps_proxy="late"\n',
                 {'http_proxy': 'h', 'no_proxy': 'n'}),
                ('http_proxy="h"\nhttps_proxy="s"\nHTTP_PROXY="H"\nno_proxy="late"\n',
                 {'http_proxy': 'h', 'https_proxy': 's'}),
                ('junk\nhttps_proxy="s"\n', {'https_proxy': 's'})):
            with open(path, 'w') as f:
                f.write(text)
            read = variables_after(shell, '. "$R"; harrowd_proxy_env_load "$F" lower', path)
            if read != expected:
                failures.append(f'{shell}: lower-case only, {text!r}: {read!r}')
        # Silent and harmless without a file.
        quiet = subprocess.run(
            shell_argv(shell, '. "$R"; harrowd_proxy_env_load /nonexistent/proxy.env'),
            capture_output=True, env={'PATH': os.environ['PATH'], 'R': READER})
        if (quiet.returncode, quiet.stdout, quiet.stderr) != (0, b'', b''):
            failures.append(f'{shell}: without a file: {quiet}')

    # The login shells' script, with its paths pointed at a directory that
    # `nobody` can read too: root is tried as someone who may not read
    # proxy.env.
    site = os.path.join(tmp, 'site')
    os.mkdir(site)
    os.chmod(tmp, 0o755)
    os.chmod(site, 0o755)
    private, public = os.path.join(site, 'proxy.env'), os.path.join(site, 'proxy-public.env')
    site_reader = os.path.join(site, 'proxy-env.sh')
    nothing_found = os.path.join(site, 'empty-path')
    os.mkdir(nothing_found)
    profile = os.path.join(site, 'profile.sh')
    with open(PROFILE) as f:
        text = f.read()
    installed_reader = re.search(r'\S*/harrowd/proxy-env\.sh', text).group(0)
    with open(profile, 'w') as f:
        f.write(text.replace(installed_reader, site_reader)
                .replace('/run/harrowd/proxy.env', private)
                .replace('/run/harrowd/proxy-public.env', public))
    os.chmod(profile, 0o644)
    # What the profile leaves, as NAME=VALUE lines, and whether it cleaned up.
    show = ('PATH=$NOTHING; . "$P"; PATH=$ORIG; '
            'command -v harrowd_proxy_env_load || echo gone; echo "${_harrowd_env-gone}"; env -0')

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    with_password = (f'http_proxy={quoted("http://ops:pw@proxy.example:3128")}\n'
                     f'no_proxy={quoted("localhost")}\n'
                     f'HTTP_PROXY={quoted("http://ops:pw@proxy.example:3128")}\n'
                     f'NO_PROXY={quoted("localhost")}\n')
    without = with_password.replace('ops:pw@', '')
    ROOT = {'http_proxy': 'http://ops:pw@proxy.example:3128', 'no_proxy': 'localhost',
            'HTTP_PROXY': 'http://ops:pw@proxy.example:3128', 'NO_PROXY': 'localhost'}
    USER = {k: v.replace('ops:pw@', '') for k, v in ROOT.items()}
    SOURCED_MARK = 'echo reader-sourced >&2\n'
    # (case, proxy.env, proxy-public.env, whether the reader is installed,
    #  whether proxy.env may be read, what the login gets)
    PROFILE_CASES = [
        ('root', with_password, without, True, True, ROOT),
        ('a user', with_password, without, True, False, USER),
        ('root before the first write', None, without, True, True, USER),
        ('no proxy set', '', '', True, True, {}),
        ('no proxy set, a user', '', '', True, False, {}),
        ('nothing published', None, None, True, True, {}),
        ('harrowd removed', with_password, without, False, True, {}),
    ]
    for shell in SHELLS:
        for case, private_text, public_text, reader, readable, expected in PROFILE_CASES:
            for file, text in ((private, private_text), (public, public_text)):
                if os.path.exists(file):
                    os.unlink(file)
                if text is not None:
                    with open(file, 'w') as f:
                        f.write(text)
                    os.chmod(file, 0o644 if file == public else 0o600)
            if os.path.exists(site_reader):
                os.unlink(site_reader)
            if reader:
                with open(READER) as f:
                    # A fast path that must not source the reader shows.
                    mark = SOURCED_MARK if expected == {} else ''
                    text = f.read()
                with open(site_reader, 'w') as f:
                    f.write(mark + text)
                os.chmod(site_reader, 0o644)
            demote = None
            if not readable:
                if os.geteuid() == 0:
                    demote = as_nobody
                elif os.path.exists(private):
                    os.chmod(private, 0)
            result = subprocess.run(
                shell_argv(shell, show), capture_output=True, preexec_fn=demote, cwd='/',
                env={'PATH': os.environ['PATH'], 'ORIG': os.environ['PATH'],
                     'NOTHING': nothing_found, 'P': profile})
            head = result.stdout.split(b'\n', 2)
            got = {}
            for item in head[-1].split(b'\0'):
                if b'=' in item and item.split(b'=', 1)[0].decode() in PROXY_NAMES:
                    name, value = item.split(b'=', 1)
                    got[name.decode()] = value.decode()
            if (result.returncode, result.stderr, head[:2], got) != \
                    (0, b'', [b'gone', b'gone'], expected):
                failures.append(f'{shell}: profile, {case}: {result}')

    # apt's helper, with its two paths pointed at this directory.
    public = os.path.join(tmp, 'proxy-public.env')
    helper = os.path.join(tmp, 'apt-proxy')
    with open(HELPER) as f:
        text = f.read()
    reader_line = next(line for line in text.splitlines() if line.startswith('. '))
    text = text.replace(reader_line, f'. {READER}').replace('/run/harrowd/proxy-public.env',
                                                            public)
    with open(helper, 'w') as f:
        f.write(text)
    os.chmod(helper, 0o755)
    settings = (f'http_proxy={quoted("http://proxy.example:3128")}\n'
                f'https_proxy={quoted("https://secure.example:3129")}\n'
                f'no_proxy={quoted("localhost,Corp.Example,.lan,10.0.0.0/8,fd00::1")}\n')
    upper_list = (f'http_proxy={quoted("http://proxy.example:3128")}\n'
                  f'no_proxy={quoted(",,ABCDEFGHIJKLMNOPQRSTUVWXYZ.EXAMPLE,.AaA.example,")}\n')
    # (published settings, URL, what apt must be told)
    HELPER_CASES = [
        (settings, 'http://deb.debian.org/debian/dists/x', 'http://proxy.example:3128'),
        (settings, 'https://deb.debian.org/debian', 'https://secure.example:3129'),
        (settings, 'http://LOCALHOST:8080/x', 'DIRECT'),
        (settings, 'http://mirror.corp.example/debian', 'DIRECT'),
        # A plain suffix, as apt matches it.
        (settings, 'http://notcorp.example/debian', 'DIRECT'),
        (settings, 'http://mirror.lan/debian', 'DIRECT'),
        (settings, 'http://lan/debian', 'http://proxy.example:3128'),
        (settings, 'http://10.1.2.3/debian', 'http://proxy.example:3128'),
        (settings, 'http://[fd00::1]:80/debian', 'DIRECT'),
        (settings, 'http://user:pw@mirror.lan:80/debian', 'DIRECT'),
        # Upper case in the host, the entry or both, each letter of them.
        (settings, 'http://Mirror.CORP.example/debian', 'DIRECT'),
        (settings, 'http://CORP.EXAMPLE.ORG/debian', 'http://proxy.example:3128'),
        (upper_list, 'http://x.abcdefghijklmnopqrstuvwxyz.example/', 'DIRECT'),
        (upper_list, 'http://X.ABCDEFGHIJKLMNOPQRSTUVWXYZ.Example/', 'DIRECT'),
        (upper_list, 'http://x.abcdefghijklmnopqrstuvwxyy.example/', 'http://proxy.example:3128'),
        (upper_list, 'http://mirror.aaa.example/', 'DIRECT'),
        (upper_list, 'http://mirror.aab.example/', 'http://proxy.example:3128'),
        # All six lines, as harrowd writes them: the upper-case ones are not
        # what apt goes by.
        (settings + f'HTTP_PROXY={quoted("http://other.example:1")}\n'
         f'NO_PROXY={quoted("deb.debian.org")}\n', 'http://deb.debian.org/debian',
         'http://proxy.example:3128'),
        (f'http_proxy={quoted("http://proxy.example:3128")}\n'
         f'HTTP_PROXY={quoted("http://other.example:1")}\nNO_PROXY={quoted("lan")}\n',
         'http://mirror.lan/', 'http://proxy.example:3128'),
        (f'HTTP_PROXY={quoted("http://other.example:1")}\n', 'http://deb.debian.org/', ''),
        # apt's own fallback: HTTPS through the HTTP proxy when there is
        # no HTTPS proxy.
        (f'http_proxy={quoted("http://proxy.example:3128")}\n', 'https://deb.debian.org/',
         'http://proxy.example:3128'),
        (f'https_proxy={quoted("https://secure.example:3129")}\n', 'http://deb.debian.org/',
         ''),
        ('', 'http://deb.debian.org/', ''),
        (None, 'http://deb.debian.org/', ''),
    ]
    for published, url, expected in HELPER_CASES:
        if published is None:
            if os.path.exists(public):
                os.unlink(public)
        else:
            with open(public, 'w') as f:
                f.write(published)
        # The caller's own variables are not what it answers from.
        # Nothing is found on its PATH: it starts no process.
        result = subprocess.run([helper, url], capture_output=True, text=True,
                                env={'PATH': nothing_found,
                                     'http_proxy': 'http://caller.example:1'})
        if (result.returncode, result.stdout.strip(), result.stderr) != (0, expected, ''):
            failures.append(f'helper: {url} with {published!r}: {result}')

if not SHELLS:
    print('needs dash or bash')
    sys.exit(77)
for failure in failures:
    print(failure)
print(f'{len(SHELLS)} shells: {", ".join(SHELLS)}')
sys.exit(1 if failures else 0)
