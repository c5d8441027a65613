# Shared by the session scenario scripts that source it: members (A and B,
# or those given to make_namespaces) in namespaces of their own, each joined
# to the relay's namespace R by veth (the first at 198.18.1.1, the second at
# 198.18.2.1, ..., R at .254 of each), checks that count failures, waits on
# conditions, and clean-up of everything at exit.
# Expects `tag` set (a prefix unique to the run).
# shellcheck source=../../../platform/testing/bash/netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../platform/testing/bash/netns.sh"

A=$tag-a B=$tag-b R=$tag-r
work=$(mktemp -d)
pids=()
failures=0
ID_A=a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1 KEY_A=000102030405060708090a0b0c0d0e0f
ID_B=b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2 KEY_B=f0e0d0c0b0a090807060504030201000

# At exit, before the namespaces go.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
netns_on_exit cleanup

check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
wait_for() { netns_wait "$3" grep -q "$2" "$1"; }  # file pattern seconds
reach() {  # from-ns to-ip [tries]: the link may drop the first frames after carrier-on
  for _ in $(seq "${3:-30}"); do ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
count() { grep -c "$2" "$1" 2>/dev/null || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

make_namespaces() {  # [member namespaces...]: $A $B when none
  local n i=1 members=("$@")
  ((${#members[@]})) || members=("$A" "$B")
  netns_add "${members[@]}" "$R" || exit 1
  for n in "${members[@]}"; do
    netns_veth "$n" v$i 198.18.$i.1/24 "$R" r$i 198.18.$i.254/24 || exit 1
    i=$((i + 1))
  done
}

# start_member <ns> <name> <server> <ip> <id> <key> [runner options]: sets
# member_pid; status reports in $work/<name>.out, log lines in .err.
start_member() {
  local ns=$1 name=$2 server=$3 ip=$4 id=$5 key=$6; shift 6
  mkdir -p "$work/root-$name"
  ip netns exec "$ns" env QUARRO_LAN_HOST_ROOT="$work/root-$name" "$runner_bin" --server "$server" --ip "$ip" \
    --mask 255.255.255.0 --session "$id:$key" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  member_pid=$!; pids+=($member_pid)
}

finish() {  # script name
  if ((failures)); then
    echo "$failures check(s) failed"; for f in "$work"/*.err "$work"/*.log; do echo "== $f"; tail -20 "$f"; done
    exit 1
  fi
  echo "all $1 checks passed"
}
