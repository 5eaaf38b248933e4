#!/bin/sh
# Stands in for a test whose tool is missing: meson reports it as skipped,
# and scripts/test lists the reason.
echo "needs $*"
exit 77
