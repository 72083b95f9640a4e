#!/usr/bin/env bash
# scripts/servers.sh start|stop DIR [NAME...] — starts or stops the test servers named (every
# one when none is named) under DIR, in the order of their file names.
# Each scripts/servers/NAME.sh takes the same arguments; on start it appends the
# environment variables that tell the tests where it listens to DIR/env.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=$1 dir=$2
shift 2
only=" $* "
touch "$dir/env"
rc=0
for s in "$here"/servers/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  [ "$only" = "  " ] || [[ $only == *" $name "* ]] || continue
  mkdir -p "$dir/$name"
  # A later server sees what the earlier ones printed (sshd passes DOCKER_HOST on).
  if ! (set -a; . "$dir/env"; set +a; bash "$s" "$action" "$dir/$name") >>"$dir/env" 2>"$dir/$name.log"; then
    echo "servers: $name $action failed:" >&2
    tail -20 "$dir/$name.log" >&2
    rc=1
  fi
done
[ "$action" = stop ] && exit 0
exit $rc
