// Runs our polkit rule against a stand-in of polkit's rule API: only user
// harrowd gets systemd's reload action, nobody gets anything else.
'use strict';
const fs = require('fs');
const rules = [];
const polkit = {
    Result: { YES: 'yes', NO: 'no', AUTH_ADMIN: 'auth_admin' },
    addRule(fn) { rules.push(fn); },
};
new Function('polkit', fs.readFileSync(process.argv[2], 'utf8'))(polkit);
if (rules.length !== 1) throw new Error(`expected one rule, got ${rules.length}`);

const cases = [
    ['org.freedesktop.systemd1.reload-daemon', 'harrowd', 'yes'],
    ['org.freedesktop.systemd1.reload-daemon', 'nobody', undefined],
    ['org.freedesktop.systemd1.manage-units', 'harrowd', undefined],
    ['com.zorvik.proxy1.SetGlobalHTTPProxy', 'harrowd', undefined],
];
let failed = 0;
for (const [id, user, want] of cases) {
    const got = rules[0]({ id }, { user });
    if (got !== want) {
        console.log(`${id} for ${user}: got ${got}, want ${want}`);
        failed++;
    }
}
process.exit(failed ? 1 : 0);
