"""Lists the meson tests that were skipped, with the reason each printed,
from a build directory's test log. Exits 1 when there were any."""

import json
import sys
from pathlib import Path

log = Path(sys.argv[1]) / 'meson-logs' / 'testlog.json'
skipped = []
for line in log.read_text().splitlines():
    entry = json.loads(line)
    if entry.get('result') == 'SKIP':
        reason = (entry.get('stdout') or '').strip() or 'no reason given'
        skipped.append(f"  {entry['name']}: {reason}")
if skipped:
    print('\n*** These tests did not run:', *skipped, sep='\n', file=sys.stderr)
    sys.exit(1)
