#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that every source, script and build file starts with the project's licence line (after a shebang line or
# an XML declaration); names each file that does not.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
while IFS= read -r file; do
  if ! awk 'NR == 1 && /^(#!|<\?xml)/ { next } { exit !/SPDX-License-Identifier: GPL-3.0-or-later/ }' "$file"; then
    echo "$file: no 'SPDX-License-Identifier: GPL-3.0-or-later' line at the top" >&2
    status=1
  fi
done < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.py' '*.sh' '*.supp' '*.in' \
           'CMakeLists.txt' '*/CMakeLists.txt' '.ci/*' ':!:packaging/copyright.in')
exit $status
