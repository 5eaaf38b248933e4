"""`harrowctl check` against Debian's own clients: for each case the daemon
holds the settings, harrowctl says which clients go through the proxy, and
each client, run with the variables of the daemon's proxy.env, shows where
its request really went.

Node's fetch has no Debian-packaged client that reads the proxy variables
(Debian 12's node 18 and its node-undici 5 ignore them), so node-undici is
predicted but not run."""

import json
import shutil

import pytest

from harness import IS_ROOT, run_ctl, string_args, wait_until
from real_clients import Arrivals, Clients

RUN = ['curl', 'wget', 'python-urllib', 'python-requests', 'go', 'apt']

# (HTTPS proxy set too, no-proxy list, URL). {p} is the IPv4 origin's port,
# {p6} the IPv6 one's; every name resolves to the origin.
CASES = [
    (True, '', 'http://origin.test:{p}/'),
    # Names, with and without the dot; sub-domains and mere string suffixes.
    (True, 'origin.test', 'http://origin.test:{p}/'),
    (True, 'origin.test', 'http://deep.sub.origin.test:{p}/'),
    (True, 'origin.test', 'http://notorigin.test:{p}/'),
    (True, 'rigin.test', 'http://origin.test:{p}/'),
    (True, '.origin.test', 'http://origin.test:{p}/'),
    (True, '.origin.test', 'http://sub.origin.test:{p}/'),
    (True, '.origin.test', 'http://notorigin.test:{p}/'),
    (True, 'sub.origin.test', 'http://origin.test:{p}/'),
    (True, '.test', 'http://origin.test:{p}/'),
    (True, 'ORIGIN.Test', 'http://origin.test:{p}/'),
    (True, 'localhost,other.test,origin.test', 'http://origin.test:{p}/'),
    # IPv4 addresses and networks.
    (True, '127.1.2.3', 'http://127.1.2.3:{p}/'),
    (True, '27.1.2.3', 'http://127.1.2.3:{p}/'),
    (True, '127.0.0.0/8', 'http://127.1.2.3:{p}/'),
    (True, '127.1.2.2/31', 'http://127.1.2.3:{p}/'),
    (True, '127.1.2.3/32', 'http://127.1.2.3:{p}/'),
    (True, '0.0.0.0/0', 'http://127.1.2.3:{p}/'),
    (True, '127.0.0.0/8', 'http://origin.test:{p}/'),
    # IPv6: the bare address, another spelling of it, networks.
    (True, '::1', 'http://[::1]:{p6}/'),
    (True, '0::1', 'http://[::1]:{p6}/'),
    (True, '::1/128', 'http://[::1]:{p6}/'),
    (True, '::/120', 'http://[::1]:{p6}/'),
    (True, '::/127', 'http://[::1]:{p6}/'),
    (True, '::/0', 'http://[::1]:{p6}/'),
    # A trailing dot, and IPv4 in the other forms inet_aton takes (short,
    # hex, decimal, octal): curl reads them as the name or the address,
    # requests the numbers as an address for its networks.
    (True, 'origin.test,127.1.2.3', 'http://origin.test.:{p}/'),
    (True, '.origin.test', 'http://sub.origin.test.:{p}/'),
    (True, 'origin.test,127.1.2.3', 'http://127.1.515:{p}/'),
    (True, 'origin.test,127.1.2.3', 'http://127.66051:{p}/'),
    (True, 'origin.test,127.1.2.3', 'http://0x7f010203:{p}/'),
    (True, 'origin.test,127.1.2.3', 'http://2130772483:{p}/'),
    (True, 'origin.test,127.1.2.3', 'http://0177.01.02.03:{p}/'),
    (True, '127.0.0.0/8', 'http://127.1.515:{p}/'),
    (True, '127.0.0.0/8', 'http://0x7f010203:{p}/'),
    (True, '127.1.2.3', 'http://127.1.2.3.:{p}/'),
    (True, '127.0.0.0/8', 'http://127.1.2.3.:{p}/'),
    (True, 'origin.test,127.1.2.3', 'https://2130772483:{p}/'),
    # https: with its own proxy, and with only the HTTP one set.
    (True, '', 'https://origin.test:{p}/'),
    (True, '.origin.test', 'https://origin.test:{p}/'),
    (True, '::1', 'https://[::1]:{p6}/'),
    (False, '', 'https://origin.test:{p}/'),
    (False, 'origin.test', 'https://origin.test:{p}/'),
    (False, '', 'http://origin.test:{p}/'),
]


@pytest.fixture
def clients(tmp_path):
    if not IS_ROOT:
        pytest.skip('the clients run in a mount namespace of their own, with a private '
                    '/etc/hosts (needs root)')
    missing = [tool for tool in ('curl', 'wget', 'go', 'unshare', '/usr/lib/apt/apt-helper')
               if shutil.which(tool) is None]
    if missing:
        pytest.skip('missing: ' + ', '.join(missing) + ' (scripts/lib/packages.sh lists them)')
    arrivals = Arrivals(tmp_path)
    runner = None
    try:
        runner = Clients(tmp_path)
        yield arrivals, runner
    finally:
        if runner is not None:
            runner.close()
        arrivals.close()


# What a call gets from a daemon that has gone, or is going, at an idle
# tick: the daemon exits at the first tick with no reload pending, and the
# clients of a case can take longer than that on a loaded machine.
GONE = [('org.freedesktop.DBus.Error.ServiceUnknown', None),
        ('org.freedesktop.DBus.Error.NameHasNoOwner', None),
        ('org.freedesktop.DBus.Error.Failed', 'The service is stopping; try again')]


def set_value(world, method, value):
    """A setter call; a daemon that has made its idle exit is started again,
    as bus activation would start it on a device."""
    result = world.client.call(method, string_args(value))
    if not result.ok and any(result.error_name == name and message in (None, result.error_message)
                             for name, message in GONE):
        assert world.daemon.wait_for_exit() == 0, world.daemon.log_texts()
        world.start_serving()
        result = world.client.call(method, string_args(value))
    assert result.ok, f'{method} failed: {result.error_name}: {result.error_message}'


def settle(world, https, no_proxy, proxy, https_proxy=None):
    """The daemon's settings for a case; returns proxy.env once it shows them.
    The HTTPS proxy is `proxy` too when `https`, unless given."""
    if https_proxy is None:
        https_proxy = proxy if https else ''
    for method, value in (('SetGlobalHTTPProxy', proxy), ('SetGlobalHTTPSProxy', https_proxy),
                          ('SetGlobalNoProxy', no_proxy)):
        set_value(world, method, value)

    def published():
        env = world.env_variables()
        shown = (env.get('http_proxy', ''), env.get('https_proxy', ''), env.get('no_proxy', ''))
        return env if shown == (proxy, https_proxy, no_proxy) else None
    return wait_until(published, 5, "proxy.env with the case's settings")


def test_check_predicts_where_each_client_sends_the_url(serving, clients):
    world = serving
    arrivals, runner = clients
    wrong = []
    for https, no_proxy, template in CASES:
        url = template.format(p=arrivals.port(), p6=arrivals.port(v6=True))
        env = settle(world, https, no_proxy, arrivals.proxy_url)
        result = run_ctl(world, 'check', '--json', url)
        assert result.returncode == 0, result.stderr
        predicted = json.loads(result.stdout)
        assert predicted['url'] == url
        assert predicted['proxy'] == arrivals.proxy_url
        assert sorted(predicted['clients']) == sorted(RUN + ['node-undici'])
        for client in RUN:
            mark = arrivals.mark()
            ran = runner.run(client, url, env)
            seen = arrivals.since(mark)
            # apt's download method ran as _apt, as apt runs it.
            assert 'unsandboxed' not in ran.stderr, ran.stderr
            if seen != predicted['clients'][client]:
                wrong.append(f'{client}: no_proxy={no_proxy!r} https proxy={https} {url}: '
                             f'went {seen}, check says {predicted["clients"][client]} '
                             f'(exit {ran.returncode}: {ran.stderr.strip()[-200:]})')
    assert not wrong, '\n'.join(wrong)


def test_check_says_which_clients_speak_tls_to_an_https_proxy(serving, clients):
    """The HTTPS proxy written https:// to the same plain proxy: check says
    which clients begin a TLS handshake with it and which send a plain
    CONNECT, and the proxy sees which."""
    world = serving
    arrivals, runner = clients
    tls_proxy = 'https://' + arrivals.proxy_url.removeprefix('http://')
    url = f'https://origin.test:{arrivals.port()}/'
    env = settle(world, True, '', arrivals.proxy_url, https_proxy=tls_proxy)
    result = run_ctl(world, 'check', '--json', url)
    assert result.returncode == 0, result.stderr
    predicted = json.loads(result.stdout)
    assert predicted['proxy'] == tls_proxy
    assert sorted(predicted['toProxy']) == sorted(RUN + ['node-undici'])
    wrong = []
    for client in RUN:
        mark = arrivals.mark()
        ran = runner.run(client, url, env)
        seen = arrivals.talk_since(mark)
        assert 'unsandboxed' not in ran.stderr, ran.stderr
        if seen != predicted['toProxy'][client]:
            wrong.append(f'{client}: sent the proxy {seen}, check says {predicted["toProxy"][client]} '
                         f'(exit {ran.returncode}: {ran.stderr.strip()[-200:]})')
    assert not wrong, '\n'.join(wrong)
