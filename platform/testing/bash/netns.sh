# shellcheck shell=bash
# Network namespaces for the scenario scripts and benchmarks, the bash side
# of platform_testing/netns.hpp: namespaces a run makes (their names carry
# its pid), veth pairs between them with addresses from 198.18.0.0/15 only,
# bounded waits on conditions, and at exit, on every path, the removal of
# exactly the namespaces made here with whatever still runs inside them.
# Sourced; works under `set -eu` and without.
#
#   source .../platform/testing/bash/netns.sh
#   netns_on_exit my_cleanup        # at exit: my_cleanup, then the namespaces go
#   netns_add "qx$$-a" "qx$$-b" || exit 1
#   netns_veth "qx$$-a" va 198.18.5.1/24 "qx$$-b" vb 198.18.5.2/24 || exit 1
#   netns_wait 10 ip netns exec "qx$$-a" ping -c 1 -W 1 198.18.5.2 || ...
#
# Failures return non-zero (ip or the function says why on stderr); the
# caller decides what follows. The library owns the EXIT, INT, TERM and HUP
# traps: what else must go at exit is given to netns_on_exit.

NETNS_MADE=()
NETNS_AT_EXIT=()
NETNS_EXIT_STATUS=0

# netns_on_exit <command>: runs the command at exit (in the order given,
# with the script's exit status in NETNS_EXIT_STATUS), then netns_teardown.
netns_on_exit() {
  NETNS_AT_EXIT+=("$1")
  netns_trap
}

# The exit trap; an interrupt or kill ends the script through it too.
netns_trap() {
  trap netns_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

netns_exit() {
  NETNS_EXIT_STATUS=$?
  trap - EXIT INT TERM HUP
  set +e
  local command
  for command in "${NETNS_AT_EXIT[@]}"; do "$command"; done
  netns_teardown
  exit "$NETNS_EXIT_STATUS"
}

# netns_add <name>...: new namespaces with their loopback up, removed at exit.
netns_add() {
  local ns
  netns_trap
  for ns in "$@"; do
    [[ $ns == *$$* ]] || { echo "netns: the name $ns does not carry this run's pid $$" >&2; return 1; }
    ip netns add "$ns" || return 1
    NETNS_MADE+=("$ns")
    ip -n "$ns" link set lo up || return 1
  done
}

# Whether an address (CIDR or not) lies inside 198.18.0.0/15.
netns_is_test_address() { [[ $1 =~ ^198\.1[89]\.[0-9]{1,3}\.[0-9]{1,3}(/[0-9]{1,2})?$ ]]; }

# netns_address <ns> <device> <cidr>
netns_address() {
  netns_is_test_address "$3" || { echo "netns: $3 is outside 198.18.0.0/15" >&2; return 1; }
  ip -n "$1" addr add "$3" dev "$2"
}

# netns_veth <ns-a> <device-a> <cidr-a> <ns-b> <device-b> <cidr-b>: a veth
# pair made inside the namespaces (the machine's own interfaces never
# change), an address on each end (none for an empty cidr), both ends up;
# returns once the link is up at both ends.
netns_veth() {
  local ns_a=$1 dev_a=$2 cidr_a=$3 ns_b=$4 dev_b=$5 cidr_b=$6
  ip -n "$ns_a" link add "$dev_a" type veth peer name "$dev_b" netns "$ns_b" || return 1
  [[ -z $cidr_a ]] || netns_address "$ns_a" "$dev_a" "$cidr_a" || return 1
  [[ -z $cidr_b ]] || netns_address "$ns_b" "$dev_b" "$cidr_b" || return 1
  ip -n "$ns_a" link set "$dev_a" up && ip -n "$ns_b" link set "$dev_b" up || return 1
  if ! netns_wait 5 netns_link_up "$ns_a" "$dev_a" || ! netns_wait 5 netns_link_up "$ns_b" "$dev_b"; then
    echo "netns: the link $dev_a ($ns_a) - $dev_b ($ns_b) did not come up within 5 s" >&2
    return 1
  fi
}

# netns_link_up <ns> <device>: whether the device is up with its carrier.
netns_link_up() { ip -n "$1" -o link show dev "$2" 2>/dev/null | grep -q 'LOWER_UP.* state UP '; }

# netns_route <ns> <destination> <gateway>
netns_route() { ip -n "$1" route add "$2" via "$3"; }

# netns_wait <seconds> <command...>: runs the command (output dropped) until
# it succeeds; fails once the (whole) seconds have passed.
netns_wait() {
  local end=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  shift
  until "$@" >/dev/null 2>&1; do
    ((${EPOCHREALTIME//[!0-9]/} < end)) || return 1
    sleep 0.05
  done
}

# netns_kill <ns>: ends whatever runs inside, asking five times before
# killing (at most ~1 s each); what outlives that is left to the kernel.
netns_kill() {
  local ns=$1 pids round
  for round in TERM TERM TERM TERM TERM KILL; do
    pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
    [[ -n ${pids// /} ]] || return 0
    # shellcheck disable=SC2086
    kill -"$round" $pids 2>/dev/null || true
    netns_wait 1 netns_empty "$ns" && return 0
  done
  return 0
}

netns_empty() { [[ -z $(ip netns pids "$1" 2>/dev/null) ]]; }

# Removes the namespaces made here (and what runs inside); again is harmless.
netns_teardown() {
  local ns
  for ns in "${NETNS_MADE[@]}"; do
    netns_kill "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
  NETNS_MADE=()
}
