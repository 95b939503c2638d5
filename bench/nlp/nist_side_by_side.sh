#!/bin/sh
# The NIST cells side by side (see side_by_side.sh).
exec sh "$(dirname "$0")/side_by_side.sh" nist
