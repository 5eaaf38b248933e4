"""The service as an integrator sees it: busctl, gdbus and dbus-monitor."""

import subprocess

from harness import (BACKEND_IFACE, BUS_NAME, OBJECT_PATH, PROXY_IFACE, json_request, run_tool,
                     tool_env, wait_until)


def start_monitor(world, rule):
    """dbus-monitor with a match rule, its output in a file; returns once it
    monitors (it reports losing its own name on becoming a monitor)."""
    out_path = world.workdir / 'dbus-monitor.txt'
    out = open(out_path, 'w')
    world.add_helper(subprocess.Popen(['dbus-monitor', '--system', rule], env=tool_env(world),
                                      stdout=out, stderr=subprocess.STDOUT))
    out.close()
    wait_until(lambda: 'member=NameLost' in out_path.read_text(), 5, 'dbus-monitor to monitor')
    return out_path


def test_busctl_set_and_dbus_monitor_show_the_masked_signal(serving):
    world = serving
    busctl = ['busctl', f'--address={world.bus.address}']
    monitor = start_monitor(world, "type='signal',interface='org.freedesktop.DBus.Properties',"
                                   "member='PropertiesChanged'")

    set_ = run_tool(world, [*busctl, 'call', BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                            'SetGlobalHTTPProxy', 's', 'http://ops:hunter2@proxy.example:3128'])
    got = run_tool(world, [*busctl, 'get-property', BUS_NAME, OBJECT_PATH, PROXY_IFACE,
                           'GlobalHTTPProxy'])

    assert set_.stdout == ''
    assert got.stdout == 's "http://ops:*******@proxy.example:3128"\n'
    shown = wait_until(lambda: 'proxy.example' in monitor.read_text() and monitor.read_text(), 5,
                       'the signal in the dbus-monitor output')
    assert 'path=/com/zorvik/Proxy1; interface=org.freedesktop.DBus.Properties; ' \
           'member=PropertiesChanged' in shown
    assert 'string "com.zorvik.Proxy1"' in shown
    assert 'string "GlobalHTTPProxy"' in shown
    assert 'variant             string "http://ops:*******@proxy.example:3128"' in shown
    assert 'hunter2' not in shown


def test_gdbus_introspect_shows_the_interfaces(serving):
    out = run_tool(serving, ['gdbus', 'introspect', '--system', '--dest', BUS_NAME,
                             '--object-path', OBJECT_PATH]).stdout

    for line in ('interface com.zorvik.Proxy1 {',
                 'SetGlobalHTTPProxy(in  s proxy);',
                 'SetGlobalHTTPSProxy(in  s proxy);',
                 'SetGlobalNoProxy(in  s proxy);',
                 "readonly s GlobalHTTPProxy = '';",
                 "readonly s GlobalHTTPSProxy = '';",
                 "readonly s GlobalNoProxy = '';",
                 'interface com.zorvik.Orvane.Backend1 {',
                 'HandleRequest(in  s request,',
                 'out s response);'):
        assert line in out, line


def test_gdbus_call_handle_request(serving):
    request = json_request('set', {'globalNoProxyList': ['localhost', '.example.com']})
    result = run_tool(serving, ['gdbus', 'call', '--system', '--dest', BUS_NAME, '--object-path',
                                OBJECT_PATH, '--method', f'{BACKEND_IFACE}.HandleRequest',
                                request])

    # The reply: a tuple of one string, in GVariant's text form.
    assert result.stdout == (
        '(\'{"api":"unified-proxy-configuration","version":1,"data":{"globalHttpProxy":"",'
        '"globalHttpsProxy":"","globalNoProxyList":["localhost",".example.com"]}}\',)\n')
    got = run_tool(serving, ['busctl', f'--address={serving.bus.address}', 'get-property',
                             BUS_NAME, OBJECT_PATH, PROXY_IFACE, 'GlobalNoProxy'])
    assert got.stdout == 's "localhost,.example.com"\n'
