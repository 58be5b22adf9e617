#!/usr/bin/env bash
# Runs scripts/check-layers on the local service as it is, then on copies of it, each with one
# include planted, and compares what it says and its exit status with what each case must give.
# Usage: test_local_service_layers.sh SOURCE_DIR WORK_DIR   (the copies go below WORK_DIR)
set -uo pipefail
src=$1
work=$(mktemp -d "$2/layers.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
check="$src/scripts/check-layers"
failed=0

expect() {  # name, wanted status, wanted output, directory
  local said status
  said=$(bash "$check" "$4" 2>&1)
  status=$?
  if [[ $status != "$2" || $said != "$3" ]]; then
    printf 'FAIL %s: status %s (wanted %s), said:\n%s\nwanted:\n%s\n' "$1" "$status" "$2" "$said" "$3"
    failed=1
  else
    echo "ok   $1"
  fi
}

expect "the tree as it is" 0 "" "$src/tools/local-service"

# file to plant in | line planted first | what the check says of it ("" for an allowed include)
cases=(
  'base/text.cpp|#include "state/store.h"|includes "state/store.h"; base may include only: base'
  'state/store.h|#include <routes/api.h>|includes "routes/api.h"; state may include only: base state'
  'http/bounded_server.cpp|  #  include "routes/console.h"|includes "routes/console.h"; http may include only: base state http'
  'http/recent_requests.cpp|#include "store.h"|includes "store.h" without its folder; write "state/store.h"'
  'main.cpp|#include "text.h"|includes "text.h" without its folder; write "base/text.h"'
  'routes/api.cpp|#include "base/text.h"|'
  'state/store.cpp|#include "util/handles.h"|'
)
for row in "${cases[@]}"; do
  IFS='|' read -r file planted message <<<"$row"
  copy="$work/$(echo "$file" | tr / -)"
  cp -r "$src/tools/local-service" "$copy"
  sed -i "1i $planted" "$copy/$file"
  if [[ -z $message ]]; then
    expect "$file may say $planted" 0 "" "$copy"
  else
    expect "$file may not say $planted" 1 "$copy/$file:1: $message
check-layers: 1 include(s) across the layers of $copy (see $copy/README.md)" "$copy"
  fi
done

# A source file in a folder that is no layer is refused: its place says nothing of what it may use.
copy="$work/stray"
cp -r "$src/tools/local-service" "$copy"
mkdir "$copy/misc"
echo '#include "base/text.h"' >"$copy/misc/helper.cpp"
expect "a file in no layer" 1 "$copy/misc/helper.cpp: in no layer (the source folders are: base state http routes)
check-layers: 1 include(s) across the layers of $copy (see $copy/README.md)" "$copy"

exit $failed
