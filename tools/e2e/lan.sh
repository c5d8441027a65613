# Set-up shared by the two-member scenario (scenario.sh) and the local demo
# (demo.sh); sourced, not run. Everything it makes is its own and goes again
# in e2e_cleanup (installed as the EXIT trap by e2e_begin):
#   network namespaces <prefix>r (API stand-in + relay), <prefix>a, <prefix>b
#   (the members), joined by veth pairs; /etc/netns/<ns>/ (hosts, ssl, passwd,
#   group) so that the members alone resolve the API host to the stand-in and
#   trust the test CA; a state directory in /tmp with the staged install the
#   members run and each member's host root, home and runtime directory.
#   Nothing outside the namespaces is changed: no interface, route, hosts
#   entry or trust store of the machine.
#
# The caller sets E2E_LAN (quarro-lan in the build), E2E_RELAY
# (quarro-test-relay), E2E_SCM (quarro-lan-scm), E2E_OUT (kept output:
# screenshots and logs) and calls e2e_begin first.

E2E_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_TOP=$(cd "$E2E_HERE/../.." && pwd)
# shellcheck source=../../platform/testing/bash/netns.sh
source "$E2E_TOP/platform/testing/bash/netns.sh"
E2E_API_HOST=api.quarro-lan.example
E2E_API_ADDRESS=198.18.0.1
E2E_RELAY_ADDRESS=198.18.0.1:7400
E2E_MEMBERS=(a b)
declare -A E2E_NS E2E_UID E2E_ADDR E2E_GW E2E_HOME E2E_ROOT E2E_RUNTIME E2E_DISPLAY E2E_XAUTH
E2E_ETC_DIRS=()
E2E_ETC_NETNS_MADE=0
E2E_LOCAL_PIDS=()
E2E_STATE=
E2E_STATE_PARENT=/tmp
# The members' locale: the web view's own texts (form hints) follow it. No
# input method runs for them: in this locale GTK would pick XIM, which without
# a server drops shifted keys such as "@".
E2E_MEMBER_LANG=zh_CN.UTF-8
E2E_MEMBER_IM=gtk-im-context-simple

e2e_log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*"; }
e2e_die() {
  printf '[%(%H:%M:%S)T] error: %s\n' -1 "$*" >&2
  exit 1
}

# e2e_wait_for <seconds> <what> <command...>: runs the command until it
# succeeds; fails after the given time.
e2e_wait_for() {
  local seconds=$1 what=$2
  shift 2
  netns_wait "$seconds" "$@" || e2e_die "timed out after ${seconds}s waiting for $what"
}

# Namespaces a run of ours left behind when it was killed outright: their
# prefix names a process that no longer exists.
e2e_remove_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^qe([0-9]+)[rab]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [[ -e /proc/$pid ]] && continue
    e2e_log "removing namespace $ns left by an earlier run"
    netns_kill "$ns"
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  local dir
  for dir in "$E2E_STATE_PARENT"/quarro-e2e-*; do
    # Only ours: a folder of this user's, not a link another user put there.
    [[ -d $dir && ! -L $dir && -O $dir && ${dir##*/} =~ ^quarro-e2e-([0-9]+)\. ]] || continue
    [[ -e /proc/${BASH_REMATCH[1]} ]] && continue
    e2e_log "removing the state directory $dir left by an earlier run"
    rm -rf "$dir"
  done
}

e2e_begin() {
  [[ $(id -u) == 0 ]] || e2e_die "must run as root (network namespaces, TAP devices, the service manager)"
  local tool
  for tool in ip openssl node Xvfb xauth WebKitWebDriver setpriv; do
    command -v "$tool" >/dev/null || e2e_die "$tool is missing (./scripts/setup installs it)"
  done
  locale -a 2>/dev/null | grep -qix "${E2E_MEMBER_LANG/UTF-8/utf8}" ||
    e2e_die "the members' locale $E2E_MEMBER_LANG is missing (./scripts/setup generates it)"
  [[ -x $E2E_LAN ]] || e2e_die "no executable at $E2E_LAN"
  [[ -x $E2E_RELAY ]] || e2e_die "no relay at $E2E_RELAY"
  [[ -x $E2E_SCM ]] || e2e_die "no service manager at $E2E_SCM"
  netns_on_exit e2e_cleanup
  e2e_remove_stale
  local prefix=qe$$
  E2E_NS_R=${prefix}r
  E2E_NS[a]=${prefix}a E2E_NS[b]=${prefix}b
  # People's uids that no account of the machine has.
  local uid=1501 m
  for m in "${E2E_MEMBERS[@]}"; do
    while getent passwd "$uid" >/dev/null; do ((uid++)); done
    E2E_UID[$m]=$uid
    ((uid++))
  done
  E2E_ADDR[a]=198.18.1.2 E2E_ADDR[b]=198.18.2.2
  E2E_GW[a]=198.18.1.1 E2E_GW[b]=198.18.2.1
  mkdir -p "$E2E_OUT/logs" "$E2E_OUT/screenshots"
  rm -rf "$E2E_OUT"/logs/* "$E2E_OUT"/screenshots/*
  # Not under the checkout, which may lie in a private home that the
  # members' users cannot enter.
  E2E_STATE=$(mktemp -d "$E2E_STATE_PARENT/quarro-e2e-$$.XXXXXX")
  chmod 755 "$E2E_STATE"
  e2e_stage
}

# Installs what the members run into a prefix of this run's own, readable by
# every user, as a package would: the executable with the stand-in programs,
# the driver package and the service manager it finds beside itself.
e2e_stage() {
  local build=${E2E_LAN%/*} prefix=$E2E_STATE/prefix f
  mkdir -m 755 "$prefix"
  for f in quarro-lan pnputil netsh powershell; do
    [[ -x $build/$f ]] || e2e_die "$f is missing beside $E2E_LAN"
    install -m 755 "$build/$f" "$prefix/$f"
  done
  install -m 755 "$E2E_SCM" "$prefix/quarro-lan-scm"
  install -D -m 644 "$build/tap-windows/amd64/OemVista.inf" "$prefix/tap-windows/amd64/OemVista.inf" ||
    e2e_die "the driver package is missing beside $E2E_LAN"
  chmod 755 "$prefix/tap-windows" "$prefix/tap-windows/amd64"
  E2E_LAN=$prefix/quarro-lan
  E2E_SCM=$prefix/quarro-lan-scm
}

# Copies the logs the members' apps and services wrote into their homes
# (<data folder>/quarro-lan/logs) to <out>/logs/member-<m>/, where they stay.
e2e_keep_member_logs() {
  local m logs
  for m in "${E2E_MEMBERS[@]}"; do
    logs=${E2E_HOME[$m]:-}/.local/share/quarro-lan/logs
    [[ -d $logs ]] || continue
    mkdir -p "$E2E_OUT/logs/member-$m"
    cp -r --no-preserve=ownership "$logs/." "$E2E_OUT/logs/member-$m/"
  done
}

# At exit (netns_on_exit), with the run's status in NETNS_EXIT_STATUS.
e2e_cleanup() {
  local status=$NETNS_EXIT_STATUS m pid ns
  for pid in "${E2E_LOCAL_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  # The service managers first, so that they stop their services.
  for m in "${E2E_MEMBERS[@]}"; do
    [[ -n ${E2E_ROOT[$m]:-} && -n ${E2E_NS[$m]:-} ]] || continue
    ip netns exec "${E2E_NS[$m]}" timeout 10 "$E2E_SCM" --host-root "${E2E_ROOT[$m]}" --stop >/dev/null 2>&1
  done
  netns_teardown
  e2e_keep_member_logs
  # A run that failed (not one that was interrupted) shows what its helpers said.
  if ((status != 0 && status != 129 && status != 130 && status != 143)) && [[ -d $E2E_OUT/logs ]]; then
    local f
    for f in "$E2E_OUT"/logs/*.log "$E2E_OUT"/logs/member-*/*; do
      [[ -s $f ]] || continue
      printf '\n---- last lines of %s\n' "$f" >&2
      tail -n 25 "$f" >&2
    done
  fi
  for ns in "${E2E_ETC_DIRS[@]}"; do rm -rf "/etc/netns/$ns"; done
  ((E2E_ETC_NETNS_MADE)) && rmdir /etc/netns 2>/dev/null
  if [[ -n ${E2E_KEEP_STATE:-} && -n $E2E_STATE ]]; then
    e2e_log "removed the namespaces and their /etc/netns entries; kept the state directory $E2E_STATE (E2E_KEEP_STATE)"
  else
    [[ -n $E2E_STATE ]] && rm -rf "$E2E_STATE"
    e2e_log "removed the namespaces, their /etc/netns entries, the staged install and the state directory"
  fi
}

e2e_network() {
  local ns m
  for ns in "$E2E_NS_R" "${E2E_NS[a]}" "${E2E_NS[b]}"; do
    netns_add "$ns" || e2e_die "cannot make namespace $ns"
  done
  netns_address "$E2E_NS_R" lo "$E2E_API_ADDRESS/32"
  for m in "${E2E_MEMBERS[@]}"; do
    ns=${E2E_NS[$m]}
    netns_veth "$E2E_NS_R" "to-$m" "${E2E_GW[$m]}/24" "$ns" lan0 "${E2E_ADDR[$m]}/24" ||
      e2e_die "cannot join $ns to $E2E_NS_R"
    netns_route "$ns" default "${E2E_GW[$m]}"
  done
  e2e_log "namespaces $E2E_NS_R (API stand-in $E2E_API_ADDRESS, relay $E2E_RELAY_ADDRESS), ${E2E_NS[a]} (${E2E_ADDR[a]}), ${E2E_NS[b]} (${E2E_ADDR[b]})"
}

# A test CA and a certificate for the API host signed by it.
e2e_pki() {
  local d=$E2E_STATE/pki
  mkdir -m 700 "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$d/ca.key" -out "$d/ca.pem" \
    -subj "/CN=Quarro LAN scenario test CA $$" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null || e2e_die "cannot make the test CA"
  openssl req -newkey rsa:2048 -nodes -keyout "$d/api.key" -out "$d/api.csr" -subj "/CN=$E2E_API_HOST" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    "$E2E_API_HOST" >"$d/api.ext"
  openssl x509 -req -in "$d/api.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 1 \
    -extfile "$d/api.ext" -out "$d/api.pem" 2>/dev/null || e2e_die "cannot sign the API certificate"
}

# What `ip netns exec` lays over /etc for a member: the API host name, a trust
# store with the test CA added, and an account for the member's user.
e2e_member_etc() {
  local m=$1 ns=${E2E_NS[$1]}
  if mkdir /etc/netns 2>/dev/null; then E2E_ETC_NETNS_MADE=1; fi
  local etc=/etc/netns/$ns
  mkdir "$etc"
  E2E_ETC_DIRS+=("$ns")
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n%s\t%s\n' "$E2E_API_ADDRESS" "$E2E_API_HOST" >"$etc/hosts"
  cp -a /etc/ssl "$etc/ssl"
  cat "$E2E_STATE/pki/ca.pem" >>"$etc/ssl/certs/ca-certificates.crt"
  local user=quarro-member-$m uid=${E2E_UID[$m]}
  { cat /etc/passwd; printf '%s:x:%s:%s:Quarro LAN member %s:%s:/usr/sbin/nologin\n' "$user" "$uid" "$uid" "${m^^}" "${E2E_HOME[$m]}"; } >"$etc/passwd"
  { cat /etc/group; printf '%s:x:%s:\n' "$user" "$uid"; } >"$etc/group"
}

# The environment of the member's processes (a clean one): E2E_ENV.
e2e_env_for() {
  E2E_ENV=(PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "QUARRO_LAN_HOST_ROOT=${E2E_ROOT[$1]}")
}

# e2e_as_user <member> <command...>: the command in the member's namespace as
# its ordinary user, with its own home, runtime and data directories.
e2e_as_user() {
  local m=$1
  shift
  local home=${E2E_HOME[$m]} uid=${E2E_UID[$m]}
  e2e_env_for "$m"
  ip netns exec "${E2E_NS[$m]}" setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all \
    env -i -C "$home" "${E2E_ENV[@]}" "LANG=$E2E_MEMBER_LANG" "GTK_IM_MODULE=$E2E_MEMBER_IM" "HOME=$home" "USER=quarro-member-$m" "LOGNAME=quarro-member-$m" \
    "XDG_RUNTIME_DIR=${E2E_RUNTIME[$m]}" "XDG_DATA_HOME=$home/.local/share" "XDG_CONFIG_HOME=$home/.config" \
    "XDG_CACHE_HOME=$home/.cache" "DISPLAY=${E2E_DISPLAY[$m]:-}" "XAUTHORITY=${E2E_XAUTH[$m]:-}" NO_AT_BRIDGE=1 \
    "$@"
}

# e2e_as_root <member> <command...>: as root in the member's namespace, with
# the member's host root.
e2e_as_root() {
  local m=$1
  shift
  e2e_env_for "$m"
  ip netns exec "${E2E_NS[$m]}" env -i "${E2E_ENV[@]}" "$@"
}

# Fails with the reason when the member's user cannot run the staged app.
e2e_check_runs() {
  local m=$1 out
  # The reason in the console's language, not the member's.
  out=$(e2e_as_user "$m" LC_ALL=C.UTF-8 "$E2E_LAN" --help 2>&1) ||
    e2e_die "member ${m^^}'s user (uid ${E2E_UID[$m]}) cannot run $E2E_LAN: ${out:-no output}"
}

# Host root, user directories, service manager and the installed service.
e2e_member() {
  local m=$1 uid=${E2E_UID[$1]} dir=$E2E_STATE/member-$1
  mkdir -m 755 "$dir"
  E2E_ROOT[$m]=$dir/host-root
  E2E_HOME[$m]=$dir/home
  E2E_RUNTIME[$m]=$dir/runtime
  mkdir -m 755 "${E2E_ROOT[$m]}"
  mkdir -m 700 "${E2E_HOME[$m]}" "${E2E_RUNTIME[$m]}"
  mkdir -p "${E2E_HOME[$m]}/.local/share" "${E2E_HOME[$m]}/.config" "${E2E_HOME[$m]}/.cache"
  chown -R "$uid:$uid" "${E2E_HOME[$m]}" "${E2E_RUNTIME[$m]}"
  e2e_member_etc "$m"
  e2e_check_runs "$m"
  e2e_as_root "$m" "$E2E_SCM" --host-root "${E2E_ROOT[$m]}" --daemon >>"$E2E_OUT/logs/scm-$m.log" 2>&1 ||
    e2e_die "the service manager of member ${m^^} did not start"
  e2e_as_root "$m" "$E2E_LAN" --install-service >>"$E2E_OUT/logs/install-$m.log" 2>&1 ||
    e2e_die "--install-service failed for member ${m^^}"
  e2e_log "member ${m^^}: user quarro-member-$m ($uid), host root ${E2E_ROOT[$m]}, service installed"
}

# The stand-in API service and the test relay in the relay namespace; the
# relay takes each session the stand-in hands out from the sessions file.
e2e_services() {
  E2E_SESSIONS=$E2E_STATE/sessions
  E2E_STUB_LOG=$E2E_OUT/logs/api-stub.log
  E2E_RELAY_LOG=$E2E_OUT/logs/relay.log
  local pki=$E2E_STATE/pki
  (umask 077 && : >"$E2E_SESSIONS")
  E2E_STUB_ARGS=(--key "$pki/api.key" --cert "$pki/api.pem" --host "$E2E_API_ADDRESS" --port 443
    --relay "$E2E_RELAY_ADDRESS" --sessions-file "$E2E_SESSIONS" --allow-origin quarro://app)
  ip netns exec "$E2E_NS_R" node "$E2E_TOP/tools/api-stub/server.mjs" "${E2E_STUB_ARGS[@]}" >"$E2E_STUB_LOG" 2>&1 &
  E2E_RELAY_ARGS=(--listen "$E2E_RELAY_ADDRESS" --sessions-file "$E2E_SESSIONS")
  # The whole scenario times the members' pings by the relay's log.
  [[ -n ${E2E_RELAY_VERBOSE:-} ]] && E2E_RELAY_ARGS+=(--verbose)
  ip netns exec "$E2E_NS_R" "$E2E_RELAY" "${E2E_RELAY_ARGS[@]}" >"$E2E_RELAY_LOG" 2>&1 &
  E2E_RELAY_PID=$!
  e2e_wait_for 20 "the API stand-in" grep -q "api stub listening on" "$E2E_STUB_LOG"
  e2e_wait_for 20 "the relay" grep -q "^listening on" "$E2E_RELAY_LOG"
  e2e_log "API stand-in https://$E2E_API_HOST (log $E2E_STUB_LOG), relay $E2E_RELAY_ADDRESS (log $E2E_RELAY_LOG)"
}

# An X server of the member's own (headless), as root in its namespace. It
# listens on the namespace's abstract socket only: a socket file in
# /tmp/.X11-unix would be seen, and could be replaced, outside the namespace.
e2e_display_headless() {
  local m=$1 dir=$E2E_STATE/member-$1
  local auth=$dir/Xauthority fifo=$dir/display-fifo cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # A wildcard entry: valid whatever display number the server picks.
  : >"$auth"
  echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" | xauth -q -f "$auth" nmerge -
  chown "${E2E_UID[$m]}:${E2E_UID[$m]}" "$auth"
  chmod 600 "$auth"
  mkfifo -m 600 "$fifo"
  ip netns exec "${E2E_NS[$m]}" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix -auth "$auth" \
    3>"$fifo" >>"$E2E_OUT/logs/xvfb-$m.log" 2>&1 &
  local number=
  read -r -t 30 number <"$fifo" || true
  [[ $number =~ ^[0-9]+$ ]] || e2e_die "Xvfb for member ${m^^} did not start"
  E2E_DISPLAY[$m]=:$number
  E2E_XAUTH[$m]=$auth
}

# The user's own display for the member, when the member's user can open it
# from inside its namespace; false otherwise.
e2e_display_user() {
  local m=$1 auth=$E2E_STATE/member-$1/Xauthority
  [[ -n ${DISPLAY:-} ]] || return 1
  : >"$auth"
  # The user's cookie, as a wildcard entry (the namespace's view of the host
  # name does not matter then).
  xauth nextract - "$DISPLAY" 2>/dev/null | sed -e 's/^..../ffff/' | xauth -q -f "$auth" nmerge - 2>/dev/null
  chown "${E2E_UID[$m]}:${E2E_UID[$m]}" "$auth"
  chmod 600 "$auth"
  E2E_DISPLAY[$m]=$DISPLAY
  E2E_XAUTH[$m]=$auth
  e2e_as_user "$m" xdpyinfo >/dev/null 2>&1
}

# WebKitWebDriver for the member on its namespace address, port 4444.
e2e_driver() {
  local m=$1
  e2e_as_user "$m" WebKitWebDriver --port=4444 "--host=${E2E_ADDR[$m]}" >>"$E2E_OUT/logs/webdriver-$m.log" 2>&1 &
}

# What the scenario (scenario.mjs) reads from its environment.
e2e_export() {
  export E2E_STEPS=$1 E2E_LAN E2E_STUB_LOG E2E_SCREENSHOTS=$E2E_OUT/screenshots E2E_RELAY E2E_RELAY_ADDRESS \
    E2E_RELAY_LOG E2E_RELAY_PID E2E_SESSIONS E2E_CLOSE_WINDOW=${E2E_CLOSE_WINDOW:-}
  local m M
  for m in "${E2E_MEMBERS[@]}"; do
    M=${m^^}
    export "E2E_${M}_NS=${E2E_NS[$m]}" "E2E_${M}_ADDRESS=${E2E_ADDR[$m]}" "E2E_${M}_DISPLAY=${E2E_DISPLAY[$m]:-}" \
      "E2E_${M}_XAUTHORITY=${E2E_XAUTH[$m]:-}"
  done
}

# Everything but the windows: network, CA, stand-in and relay, both members.
e2e_setup() {
  e2e_network
  e2e_pki
  e2e_services
  local m
  for m in "${E2E_MEMBERS[@]}"; do e2e_member "$m"; done
}
