// Runs our polkit rule against a stand-in of polkit's rule API: user
// harrowd gets systemd's reload action and the restart of one target,
// nobody gets anything else.
'use strict';
const fs = require('fs');
const rules = [];
const polkit = {
    Result: { YES: 'yes', NO: 'no', AUTH_ADMIN: 'auth_admin' },
    addRule(fn) { rules.push(fn); },
};
new Function('polkit', fs.readFileSync(process.argv[2], 'utf8'))(polkit);
if (rules.length !== 1) throw new Error(`expected one rule, got ${rules.length}`);

const TARGET = 'harrowd-proxy-change.target';
const MANAGE = 'org.freedesktop.systemd1.manage-units';
// (action, user, details as systemd passes them, result)
const cases = [
    ['org.freedesktop.systemd1.reload-daemon', 'harrowd', {}, 'yes'],
    ['org.freedesktop.systemd1.reload-daemon', 'nobody', {}, undefined],
    [MANAGE, 'harrowd', { unit: TARGET, verb: 'restart' }, 'yes'],
    [MANAGE, 'nobody', { unit: TARGET, verb: 'restart' }, undefined],
    // Every other verb on the target: a stop would stop every service in it.
    ...['start', 'stop', 'try-restart', 'reload-or-restart', 'reload-or-try-restart', 'reload',
        'kill', 'freeze', ''].map(verb => [MANAGE, 'harrowd', { unit: TARGET, verb }, undefined]),
    // The same verb on any other unit, a prefix or a lookalike included.
    ...['harrowd.service', 'sshd.service', 'harrowd-proxy-change.target.d',
        'harrowd-proxy-change', 'multi-user.target', ''].map(
        unit => [MANAGE, 'harrowd', { unit, verb: 'restart' }, undefined]),
    // Methods that name no unit: systemd passes no details.
    [MANAGE, 'harrowd', {}, undefined],
    ['org.freedesktop.systemd1.manage-unit-files', 'harrowd', { unit: TARGET, verb: 'restart' },
     undefined],
    ['org.freedesktop.systemd1.set-environment', 'harrowd', {}, undefined],
    ['com.zorvik.proxy1.SetGlobalHTTPProxy', 'harrowd', {}, undefined],
];
let failed = 0;
for (const [id, user, details, want] of cases) {
    const action = {
        id,
        // polkit gives undefined for a detail that is not there.
        lookup(key) { return Object.prototype.hasOwnProperty.call(details, key) ? details[key] : undefined; },
    };
    const got = rules[0](action, { user });
    if (got !== want) {
        console.log(`${id} ${JSON.stringify(details)} for ${user}: got ${got}, want ${want}`);
        failed++;
    }
}
process.exit(failed ? 1 : 0);
