#!/usr/bin/env bash
# The story of `make run`: a demo machine root inside the build folder, the
# sample rules of examples/ packaged and handed to the agent, the agent started
# in the background, what it stored and logged, a user logging on through the
# console connector's pipe (registry policies applied), a blocked file with the
# user's message and the audit report at the agent core, frames through the
# packet filter, a USB stick arriving, a reset and a set (with ENFORCE=1: a
# logon from a mocked logind through rules-session and a loop device stick
# refused), and the agent stopped
# with SIGTERM, everything withdrawn. Each step says in one sentence what it
# does and shows the short output of the commands it runs, indented.
#
#   bash scripts/run-demo.sh BUILD_DIR [NT|9x]
#   ENFORCE=1 bash scripts/run-demo.sh BUILD_DIR    (root, NT family)
#
# With ENFORCE=1 the same story runs on the real backends: fanotify refuses
# the blocked files on the host (below the demo root's drive folders only) and
# NFQUEUE drops the blocked connections, the agent running in a network
# namespace of its own (made with unshare, gone with its last process), so
# that neither the host's files elsewhere nor its traffic are filtered.
#
# BUILD_DIR holds bin/rulesctl, bin/Rules and lib/ (the components). The root
# is left in place afterwards for a closer look; only the agent is stopped when
# a step fails half-way.
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR [NT|9x]}
family=${2:-NT}
case "${family^^}" in
NT) family=NT ;;
9X) family=9x ;;
*)
    echo "run-demo.sh: unknown family $family (NT or 9x)" >&2
    exit 2
    ;;
esac
enforce=
case "${ENFORCE:-}" in
'' | 0) ;;
*)
    enforce=1
    if [ "$(id -u)" != 0 ]; then
        echo "run-demo.sh: ENFORCE=1 needs root (fanotify and NFQUEUE); run it as root or without ENFORCE." >&2
        exit 2
    fi
    if [ "$family" != NT ]; then
        echo "run-demo.sh: ENFORCE=1 runs the NT family only." >&2
        exit 2
    fi
    for tool in unshare nsenter ip iptables; do
        command -v "$tool" >/dev/null || {
            echo "run-demo.sh: ENFORCE=1 needs $tool (make deps installs it)." >&2
            exit 2
        }
    done
    ;;
esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$build" && pwd)
bin=$build/bin
root=$build/demo-root
stick=$root/media/usb-stick

# The Windows and host paths of a root made by `rulesctl init`.
data_folder='C:\Program Files\Morvik'
data_host="$root/drives/c/Program Files/Morvik"
log="$data_host/Agent/Rules.log"
agent_out=$build/demo-agent.out
core_out=$build/demo-core.out
watch_out=$build/demo-watch.out

export MORVIK_ROOT=$root
export MORVIK_LIBDIR=$build/lib

say() { printf '%s\n' "$*"; }
show() { sed 's/^/    /'; }
fail() {
    say "FAILED: $*" >&2
    exit 1
}

# The agent, once started, the agent core and the console watcher; stopped by
# the trap when a step fails.
pid=
core_pid=
watch_pid=
servers_pid=
holder_pid=
stop_watch() {
    [ -n "$watch_pid" ] || return 0
    kill -TERM "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    watch_pid=
}
stop_core() {
    [ -n "$core_pid" ] || return 0
    kill -TERM "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
    core_pid=
}
stop_servers() {
    local process
    for process in "$servers_pid" "$holder_pid"; do
        [ -n "$process" ] || continue
        kill -TERM "$process" 2>/dev/null || true
        wait "$process" 2>/dev/null || true
    done
    servers_pid=
    holder_pid=
}
stop_agent() {
    stop_core
    stop_watch
    [ -n "$pid" ] || return 0
    if kill -0 "$pid" 2>/dev/null; then
        say "Stopping the agent (process $pid) that the demo started." >&2
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    pid=
}
trap 'stop_agent; stop_servers' EXIT
trap 'say "FAILED: the command on line $LINENO of ${BASH_SOURCE[0]} ended with exit code $?." >&2' ERR
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

log_tail() {
    if [ -f "$log" ]; then
        say "The last lines of $log:"
        tail -n 15 "$log" | show
    else
        say "There is no $log."
    fi
    if [ -s "$agent_out" ]; then
        say "What the agent printed ($agent_out):"
        tail -n 15 "$agent_out" | show
    fi
}

# What a log file gained since it was BEFORE bytes long, waiting up to a second
# for the first new line (an agent thread writes it a moment after the answer);
# with WAIT=no, only what is there already. Returns 1 when nothing was added.
show_new_lines() { # FILE BEFORE [WAIT]
    local file=$1 before=$2
    if [ "${3:-yes}" != no ]; then
        for _ in $(seq 10); do
            [ "$(stat -c %s "$file")" -gt "$before" ] && break
            sleep 0.1
        done
    fi
    [ "$(stat -c %s "$file")" -gt "$before" ] || return 1
    tail -c +"$((before + 1))" "$file" | show
}

for program in rulesctl Rules; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing: build it first (make build)."
done

started=$SECONDS

# With ENFORCE=1 fanotify marks the whole file system of each drive the rules
# reach: the demo's drives (C: and the stick's folder) get file systems of their
# own, so that nothing of the host's is marked. What the demo leaves on them is
# copied back into the root when they are unmounted at the end.
drives_mounts=()
unmount_drives() {
    local folder kept
    for folder in "${drives_mounts[@]}"; do
        mountpoint -q "$folder" || continue
        kept=$(mktemp -d "$build/demo-kept.XXXXXX")
        cp -a "$folder/." "$kept/" 2>/dev/null || true
        if umount "$folder" 2>/dev/null || umount -l "$folder"; then
            cp -a "$kept/." "$folder/" 2>/dev/null || true
        fi
        rm -rf "$kept"
    done
    drives_mounts=()
}
trap 'stop_agent; stop_servers; unmount_drives' EXIT

# a. A fresh root.
say "Laying out a demo machine root ($family family, computer WS01, address 10.0.0.5) in $root."
for folder in "$root/drives" "$root/media"; do
    # Left mounted by a demo that was killed.
    ! mountpoint -q "$folder" 2>/dev/null || umount -l "$folder"
done
rm -rf "$root" "$agent_out" "$core_out" "$watch_out"
if [ -n "$enforce" ]; then
    for folder in "$root/drives" "$root/media"; do
        mkdir -p "$folder"
        mount -t tmpfs -o mode=0755,size=64m morvik-demo "$folder" ||
            fail "cannot mount a file system of the demo's own on $folder."
        drives_mounts+=("$folder")
    done
fi
"$bin/rulesctl" init --family "$family" --computer WS01 --addresses 10.0.0.5 | show

# The USB stick of step g is a removable drive E: that the machine knows from
# the start; its contents are a folder of the host.
say "Adding a removable drive E: to machine.ini, kept in $stick."
mkdir -p "$stick"
printf 'Photos of the office party.\n' >"$stick/PARTY.TXT"
awk -v drive="E=removable:$stick" '
    /^\[/ || /^[ \t]*$/ { if (inDrives && !done) { print drive; done = 1 } }
    /^\[/ { inDrives = tolower($0) ~ /^\[drives\]/ }
    { print }
    END { if (!done) { if (!inDrives) print "[Drives]"; print drive } }
' "$root/machine.ini" >"$root/machine.ini.new"
mv "$root/machine.ini.new" "$root/machine.ini"
sed -n '/^\[Drives\]/,/^$/p' "$root/machine.ini" | show

if [ -n "$enforce" ]; then
    say "ENFORCE=1: the real backends in machine.ini, and the games as real files on drive C: (a file system of the demo's own, mounted on the root's drives/)."
    # Follow=declared: of the host's volumes the agent follows only the ones the
    # demo declares later (its loop device stick), never a stick of the host's.
    printf '\n[Drivers]\nFiles=fanotify\nNetwork=nfqueue\nNetworkQueue=7139\n\n[Removable]\nFollow=declared\n' \
        >>"$root/machine.ini"
    sed -n '/^\[Drivers\]/,/^$/p;/^\[Removable\]/,/^$/p' "$root/machine.ini" | show
    mkdir -p "$root/drives/c/GAMES/TOOLS"
    printf 'a game\n' >"$root/drives/c/GAMES/DOOM.EXE"
    printf 'a map editor\n' >"$root/drives/c/GAMES/TOOLS/MAPEDIT.EXE"
fi

# The agent's own server and port, which the network rules always leave
# reachable: the installer writes them into DIDazu.ini.
say "Naming the agent's own server and port in C:\\WINDOWS\\DIDazu.ini, as the installer does."
settings=$root/drives/c/WINDOWS/DIDazu.ini
printf '\n[UPDATEINFO]\nUrl=http://rules.office.example:8080/agent\n\n[NETWORK]\nRepport=4431\n' >>"$settings"
sed -n '/^\[UPDATEINFO\]/,$p' "$settings" | show

# The registry policies of a rules file are numbers whose meaning the agent
# reads from its policy definitions: Policies.rls in its data folder, which
# `rulesctl init` installed above (the build packs examples/policies into it).
say "The policy definitions that init installed as $data_folder\\Policies.rls (from examples/policies/Policies.ini):"
[ -f "$data_host/Policies.rls" ] || fail "rulesctl init installed no policy definitions: build them first (make build)."
say "    policies $(unzip -p "$data_host/Policies.rls" Policies.rls | grep -o '^\[[0-9]*\]' | tr -d '[]' | paste -sd ' ')"

# b. The package. The sample closes the web on weekday mornings; so that the
# story shows the schedule at work whenever it runs, the demo's copy also
# closes it on this computer for the current hour.
package=$build/demo-rules.zip
rules_copy=$build/demo-rules.rls
weekday=$(date +%w)
hour=$((10#$(date +%H)))
now_rule=$(printf '%02d%02d-%02d' "$weekday" "$hour" "$((hour + 1))")
say "Copying the sample rules examples/Rules.rls with one more [INTERNET] rule, WS01_PC=$now_rule: no web on WS01 during this hour."
sed "/^\[INTERNET\]/a WS01_PC=$now_rule" "$here/examples/Rules.rls" >"$rules_copy"
grep -A4 '^\[INTERNET\]' "$rules_copy" | grep -v '^;' | show
say "Packaging it into $package and checking what the agent makes of it."
"$bin/rulesctl" package "$rules_copy" -o "$package"
"$bin/rulesctl" check "$package" | tail -n 2 | show

# c. The hand-over, as the installer leaves it.
if [ "$family" = NT ]; then
    # The installer copies the package into the agent's data folder and names
    # it in Task.ini [RULES] File; the agent takes it when it starts.
    say "Leaving the package for the agent as the installer does: $data_folder\\Rules.rls, named in Task.ini."
    cp "$package" "$data_host/Rules.rls"
    printf '[RULES]\nFile=%s\\Rules.rls\n' "$data_folder" >"$data_host/Task.ini"
    show <"$data_host/Task.ini"
    handed=()
else
    # On the 9x family the agent is a background process that gets the
    # package on its command line.
    say "Leaving the package in C:\\WINDOWS\\TEMP\\Rules.zip, to be named on the agent's command line."
    cp "$package" "$root/drives/c/WINDOWS/TEMP/Rules.zip"
    handed=('/FILE=C:\WINDOWS\TEMP\Rules.zip')
    printf '%s\n' "${handed[@]}" | show
fi

# The agent gathers its audit files into a report for the agent core every
# hour; the demo makes that every 2 seconds, and plays the agent core itself.
say "Rotating the audit files every 2 s instead of every hour ([Audit] RotationSeconds=2 in machine.ini)."
printf '\n[Audit]\nRotationSeconds=2\n' >>"$root/machine.ini"
say "Starting rulesctl core in the background as the agent core, to print the first audit report handed to it."
"$bin/rulesctl" core --once --wait 60 >"$core_out" 2>&1 &
core_pid=$!
for _ in $(seq 100); do
    compgen -G "$root/windows/*+MORVIK_AGENT+*" >/dev/null && break
    kill -0 "$core_pid" 2>/dev/null || break
    sleep 0.1
done
compgen -G "$root/windows/*+MORVIK_AGENT+*" >/dev/null || {
    cat "$core_out" >&2
    fail "rulesctl core did not open its window MORVIK_AGENT."
}
show <"$core_out"

# d. The agent, in the background.
say "Checking machine.ini and secrets.ini against the settings the system reads (rulesctl check --machine)."
"$bin/rulesctl" check --machine | show || fail "rulesctl check --machine found a problem in the demo's settings."
say "Starting the agent in the background and waiting for its hidden window (at most 20 s)."
if [ -n "$enforce" ]; then
    # A network namespace of its own with loopback up: its firewall rules and
    # its queue touch nothing of the host's traffic.
    unshare --net -- sh -c 'ip link set lo up && exec "$0" service run' "$bin/rulesctl" >"$agent_out" 2>&1 &
    pid=$!
elif [ "$family" = NT ]; then
    "$bin/rulesctl" service run >"$agent_out" 2>&1 &
    pid=$!
else
    "$bin/Rules" "${handed[@]}" >"$agent_out" 2>&1 &
    pid=$!
fi
ready=
for _ in $(seq 200); do
    if compgen -G "$root/windows/*+Rules.Service.Internal+*" >/dev/null; then
        ready=1
        break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        code=0
        wait "$pid" || code=$?
        pid=
        log_tail
        fail "the agent ended with exit code $code before it was ready."
    fi
    sleep 0.1
done
if [ -z "$ready" ]; then
    log_tail
    fail "the agent (process $pid) did not open its window Rules.Service.Internal within 20 s."
fi
"$bin/rulesctl" windows | show
say "What the agent is doing, in short (rulesctl status):"
"$bin/rulesctl" status | show

# e. What it stored.
say "Showing the rules the agent stored, deciphered (rulesctl reg rules)."
stored=$("$bin/rulesctl" reg rules)
# The values at the top, the sections of the machine and of the users, and one
# section in full (the tree shows four spaces per level).
printf '%s\n' "$stored" | awk '
    { match($0, /^ */); depth = RLENGTH / 4; text = substr($0, RLENGTH + 1) }
    / = / { values++ }
    depth <= 1 && text !~ /^(PC|USER)\\$/ { print; next }
    depth == 1 { part = text; next }
    depth == 2 { sections[part] = sections[part] " " substr(text, 1, length(text) - 1); section = text; next }
    depth == 3 && part == "PC\\" && section == "FILEOPENING\\" { opening = opening "\n        " text }
    END {
        print "    PC\\   (this computer):" sections["PC\\"]
        print "    USER\\ (by user name):" sections["USER\\"]
        print "    PC\\FILEOPENING\\" opening
        print "(" values " values in all)"
    }' | show

# f. What it logged.
say "Showing what the agent logged so far (the end of Rules.log)."
tail -n 12 "$log" | show

# g. The registry policies are numbers whose values the agent writes when a
# user logs on, and undoes when the policies are withdrawn.
sid=S-1-5-21-1001
if [ "$family" = NT ]; then
    user_root="HKU\\$sid"
else
    user_root=HKCU # the 9x family has one user's registry
fi
policy_keys=(
    'HKLM\System\CurrentControlSet\Services\USBSTOR'
    "$user_root\\Control Panel\\Desktop"
    "$user_root\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer"
    "$user_root\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System"
)
if [ "$family" = NT ]; then
    policy_keys+=("$user_root\\Control Panel\\don't load")
fi
show_policy_values() {
    local key values
    for key in "${policy_keys[@]}"; do
        values=$("$bin/rulesctl" reg query "$key" 2>/dev/null | grep -v '^HK' | grep -v '^ *$' || true)
        printf '%s\n' "$key" | show
        printf '%s\n' "${values:-(no values)}" | sed 's/^ */    /' | show
    done
    if [ "$family" = 9x ]; then
        # The 9x family keeps the applets not to load in CONTROL.INI.
        say "    C:\\WINDOWS\\CONTROL.INI"
        sed -n "/^\[don't load\]/,/^\[/p" "$root/drives/c/WINDOWS/CONTROL.INI" | sed 's/^/    /' | show
    fi
}
value_of() { "$bin/rulesctl" reg query "$1" /v "$2" 2>/dev/null | awk -v name="$2" '$1 == name { print $NF }'; }

say "The machine's own value first: its USB storage driver starts on demand (Start=3)."
"$bin/rulesctl" reg add 'HKLM\System\CurrentControlSet\Services\USBSTOR' /v Start /t REG_DWORD /d 3 /f >/dev/null
say "The values the policies of WS01 and JDOE will touch, before anyone logs on:"
show_policy_values

# h. The console connector tells the agent who logged on; rulesctl plays it.
say "Starting rulesctl console watch in the background, to print what the agent tells the console connector."
"$bin/rulesctl" console watch >"$watch_out" 2>&1 &
watch_pid=$!
for _ in $(seq 100); do
    grep -q '^Watching' "$watch_out" && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^Watching' "$watch_out" || {
    cat "$watch_out" >&2
    fail "rulesctl console watch did not connect."
}
# The agent's pipe server takes the watcher a moment after it connects.
sleep 0.3
say "Logging JDOE ($sid) on (rulesctl console logon); the agent applies the settings of WS01 and JDOE and answers with the policy status (1: applied):"
"$bin/rulesctl" console logon --name JDOE --domain OFFICE --sid "$sid" --session 1 | show
grep -E 'USER LOGON|Current user|Policies was set' "$log" | tail -n 3 | sed 's/^\[[^]]*\][[:space:]]*//' | show
say "The same values with the policies applied: 8128 hides E: (NoDrives 10000000 is the byte 0x10, bit 4), 8200-300 starts the screen saver after 300 s, 8119 keeps the USB storage driver from starting (Startbak keeps the 3), and JDOE's 8081 hides the display settings:"
show_policy_values
[ "$(value_of "${policy_keys[1]}" ScreenSaveTimeOut)" = 300 ] || fail "the screen saver policy was not applied."

# i. A blocked file: the answer, the user's message and the audit record.
# A file access as the simulated file driver presents it; the answer and what
# the agent logged about it.
try_access() {
    local path=$1 before answer
    before=$(stat -c %s "$log")
    if [ -n "$enforce" ]; then
        # A real open() of the file on the host, decided by fanotify.
        local host=${path//\\//}
        case "$host" in
        C:/*) host=$root/drives/c/${host#C:/} ;;
        E:/*) host=$stick/${host#E:/} ;;
        esac
        local error
        if error=$(cat "$host" 2>&1 >/dev/null); then
            answer="allowed: cat $host"
        else
            answer="refused: cat: ${error##*: }"
        fi
    else
        answer=$("$bin/rulesctl" device file-access open "$path" || true)
    fi
    say "    $answer"
    # Only a refusal is logged, by the agent's driver thread a moment later.
    [ "${answer%%:*}" = refused ] || return 0
    show_new_lines "$log" "$before" || true
}
if [ -n "$enforce" ]; then
    say "Trying to read C:\\GAMES\\DOOM.EXE, which FILEOPENING blocks (cat of the file on the host)."
else
    say "Trying to open C:\\GAMES\\DOOM.EXE, which FILEOPENING blocks (rulesctl device file-access open)."
fi
try_access 'C:\GAMES\DOOM.EXE'
say "Trying to open C:\\GAMES\\TOOLS\\MAPEDIT.EXE, which the rules exclude from that block."
try_access 'C:\GAMES\TOOLS\MAPEDIT.EXE'
if [ "$family" = NT ]; then
    say "What the console connector heard (rulesctl console watch): the policy status of the logon, then the message of FILEOPENING for the user, about DOOM.EXE:"
    for _ in $(seq 50); do
        grep -q '^32002' "$watch_out" && break
        sleep 0.1
    done
    grep -v '^Watching' "$watch_out" | show
    grep -q '^32002 .*Games are not allowed' "$watch_out" || fail "the user's message about DOOM.EXE did not reach the console connector."
fi

# The refused access is a record in Audit3.arl (FILEOPENING) until the next
# rotation packs the audit files into a report and hands it to the agent core.
if [ "$family" = NT ]; then
    say "Waiting for the rotation to hand the report with the record of C:\\GAMES\\DOOM.EXE to the agent core; what rulesctl core printed (empty lines left out):"
    for _ in $(seq 150); do
        kill -0 "$core_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$core_pid" 2>/dev/null; then
        stop_core
        cat "$core_out" >&2
        fail "no audit report reached rulesctl core within 15 s."
    fi
    code=0
    wait "$core_pid" || code=$?
    core_pid=
    tail -n +2 "$core_out" | grep -v '^ *$' | show
    [ "$code" -eq 0 ] || fail "rulesctl core ended with exit code $code."
    grep -q '^    0=.*|C:\\GAMES\\DOOM.EXE$' "$core_out" || fail "the report does not hold the refused access."
else
    say "The 9x file client reports no violations, so this family has no audit record of it; stopping rulesctl core."
    stop_core
fi

# The network rules are enforced on every frame the machine sends: by the
# packet filter on NT, by the transport-filter device on 9x (which logs its
# drops in its own log); with the default backend (machine.ini [Drivers]
# Network=sim) the frames come from rulesctl.
if [ "$family" = NT ]; then
    filter_log=$log
else
    filter_log=$root/netsim/cnfltr.log
fi
frame_hex() { # DESTINATION-PORT [PAYLOAD]: an outgoing IPv4 TCP frame from 10.0.0.5 to 10.0.0.9
    python3 - "$@" <<'PY'
import struct, sys
port, payload = int(sys.argv[1]), (sys.argv[2] if len(sys.argv) > 2 else "").encode().decode("unicode_escape").encode()
tcp = struct.pack("!HHIIBBHHH", 49152, port, 1, 0, 0x50, 0x18 if payload else 0x02, 65535, 0, 0) + payload
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, bytes([10, 0, 0, 5]), bytes([10, 0, 0, 9]))
print((bytes(12) + b"\x08\x00" + ip + tcp).hex())
PY
}
try_frame() { # TEXT HEX
    local before answer
    before=$(stat -c %s "$filter_log")
    answer=$("$bin/rulesctl" device frame --out "$2" || true)
    say "    $1: $answer"
    # A drop is logged by the agent's filter thread a moment after the answer.
    show_new_lines "$filter_log" "$before" "$([ "$answer" = dropped ] && echo yes || echo no)" || true
}
if [ -z "$enforce" ]; then
    say "Sending frames through the packet filter's simulated adapter (rulesctl device frame --out HEX)."
    try_frame "a connection opening to port 23, which BLOCKEDPORTS lists" "$(frame_hex 23)"
    try_frame "a connection opening to port 80" "$(frame_hex 80)"
    try_frame "GET for www.games.example, while the schedule keeps the web closed" \
        "$(frame_hex 80 'GET /play HTTP/1.1\r\nHost: www.games.example\r\n\r\n')"
    try_frame "GET for the agent's own server, which stays reachable" \
        "$(frame_hex 8080 'GET /agent HTTP/1.1\r\nHost: rules.office.example\r\n\r\n')"
    say "What the simulated adapter recorded (netsim/frames.log):"
    show <"$root/netsim/frames.log"
    grep -q 'Dropping packet to port 23' "$filter_log" || fail "the connection to port 23 was not dropped."
    grep -q 'Dropping packet to URL www.games.example' "$filter_log" || fail "the GET for www.games.example was not dropped."

else
    # Servers in a network namespace of their own, joined to the agent's by a
    # veth pair (the agent's machine 10.0.0.5, the servers 10.0.0.9), as on a
    # real network: the packet filter never looks at loopback. Ports 23, 80 and
    # 8080 (the agent's own server), each answering one line to whatever comes.
    unshare --net -- python3 -c '
import socket, threading
def serve(port):
    server = socket.create_server(("0.0.0.0", port))
    while True:
        connection, _ = server.accept()
        connection.settimeout(3)
        try:
            connection.recv(4096)
            connection.sendall(b"HTTP/1.0 200 OK\r\n\r\nhello\n")
        except OSError:
            pass
        connection.close()
for port in (23, 80, 8080):
    threading.Thread(target=serve, args=(port,), daemon=True).start()
threading.Event().wait()
' &
    servers_pid=$!
    # Something of the demo's own keeps the agent's namespace, so that its
    # firewall can be looked at once the agent has gone.
    nsenter --net="/proc/$pid/ns/net" sleep 100000 &
    holder_pid=$!
    # Made inside the agent's namespace with its other end in the servers': the
    # host's namespace never holds either.
    cable=mvd$$
    nsenter --net="/proc/$pid/ns/net" ip link add "${cable}a" type veth peer name "${cable}b" netns "$servers_pid" ||
        fail "cannot lay the veth pair between the namespaces."
    nsenter --net="/proc/$pid/ns/net" sh -c "ip addr add 10.0.0.5/24 dev ${cable}a && ip link set ${cable}a up"
    nsenter --net="/proc/$servers_pid/ns/net" sh -c "ip addr add 10.0.0.9/24 dev ${cable}b && ip link set ${cable}b up"
    try_connection() { # TEXT PORT HOST-HEADER
        local before answer
        before=$(stat -c %s "$log")
        answer=$(nsenter --net="/proc/$pid/ns/net" python3 -c '
import socket, sys
port, host = int(sys.argv[1]), sys.argv[2]
try:
    connection = socket.create_connection(("10.0.0.9", port), timeout=2)
except socket.timeout:
    print("no connection: the opening was dropped"); sys.exit()
except OSError as error:
    print("no connection:", error.strerror); sys.exit()
connection.settimeout(2)
try:
    connection.sendall(("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
    reply = connection.recv(4096)
    print("answered: " + reply.decode().splitlines()[0] if reply else "closed without an answer")
except socket.timeout:
    print("no answer: the request was dropped")
except OSError as error:
    print("no answer:", error.strerror)
' "$2" "$3")
        say "    $1: $answer"
        show_new_lines "$log" "$before" "$([ "${answer%%:*}" = answered ] && echo no || echo yes)" || true
    }
    for _ in $(seq 50); do
        nsenter --net="/proc/$servers_pid/ns/net" ss -ltn | grep -q ':8080 ' && break
        sleep 0.1
    done
    say "Connecting from the agent's network namespace to the servers at 10.0.0.9, NFQUEUE handing each connection's packets to the packet filter (iptables there):"
    nsenter --net="/proc/$pid/ns/net" iptables -S | grep MORVIK | show
    try_connection "port 23, which BLOCKEDPORTS lists" 23 localhost
    try_connection "port 80, a GET for www.games.example while the schedule keeps the web closed" 80 www.games.example
    try_connection "port 8080, a GET for the agent's own server, which stays reachable" 8080 rules.office.example
    grep -q 'Dropping packet to port 23' "$log" || fail "the connection to port 23 was not dropped."
    grep -q 'Dropping packet to URL www.games.example' "$log" || fail "the GET for www.games.example was not dropped."
fi

say "Simulating a USB stick arriving as drive E: (rulesctl device arrive E:)."
before=$(stat -c %s "$log")
"$bin/rulesctl" device arrive E: | show
# The broadcast returns once the agent's window has handled it; a moment more
# for a log line written after that.
say "What the agent logged about it:"
if ! show_new_lines "$log" "$before"; then
    say "    (no new lines)"
fi
say "Trying to open E:\\PARTY.TXT on the stick, which REMOVABLE blocked as it arrived."
try_access 'E:\PARTY.TXT'
say "The violations the agent still holds, newest last: those no report has taken to the agent core yet (rulesctl violations):"
recorded=$("$bin/rulesctl" violations)
printf '%s\n' "${recorded:-(none)}" | show


# i2. A user of the machine against the agent (as root, the demo plays one with
# setpriv): a member of the users group may hear the console connector's pipe,
# but what he sends changes nothing, and the agent's files are not his to read.
users_gid=$(getent group users 2>/dev/null | cut -d: -f3 || true)
# The system's Python: one installed below root's home is not the other user's.
user_python=/usr/bin/python3
[ -x "$user_python" ] || user_python=$(command -v python3 || true)
if [ "$(id -u)" = 0 ] && [ -n "$users_gid" ] && [ -n "$user_python" ] && command -v setpriv >/dev/null &&
    setpriv --reuid=64123 --regid="$users_gid" --clear-groups test -x "$root/pipes" 2>/dev/null &&
    setpriv --reuid=64123 --regid="$users_gid" --clear-groups "$user_python" -c '' 2>/dev/null; then
    attacker=(setpriv --reuid=64123 --regid="$users_gid" --clear-groups)
    say "A member of the users group (uid 64123, through setpriv) sends the console's reset himself, straight to the pipe's socket:"
    before=$(stat -c %s "$log")
    "${attacker[@]}" "$user_python" - "$root/pipes/morvik.rules.center" <<'PY' | show
import socket, struct, sys, time
text = ('<Message><Header><Source>32</Source><Destination>3</Destination></Header>'
        '<Data><Action ID="3004"/></Data></Message>').encode('utf-16-le')
connection = socket.socket(socket.AF_UNIX)
connection.connect(sys.argv[1])
connection.sendall(struct.pack('<I', len(text)) + text)
time.sleep(0.5)
print('connected and sent a reset (3004)')
PY
    show_new_lines "$log" "$before" || true
    grep -q 'Refused the messages of user 64123' "$log" || fail "the agent did not refuse the reset of uid 64123."
    say "Nothing was reset: C:\\GAMES\\DOOM.EXE is still refused."
    try_access 'C:\GAMES\DOOM.EXE'
    say "Nor may he read what the agent keeps:"
    for file in "$log" "$root/registry.db" "$root/secrets.ini"; do
        if "${attacker[@]}" cat "$file" >/dev/null 2>"$build/demo-cat.err"; then
            fail "uid 64123 read $file."
        fi
        say "    refused: cat ${file#"$root"/}: $(sed 's/.*: //' "$build/demo-cat.err")"
    done
fi

# j. Reset and set, as the console connector sends them.
say "Resetting the policies (rulesctl console reset): everything is withdrawn, the stored rules stay (policy status 2)."
"$bin/rulesctl" console reset | show
say "C:\\GAMES\\DOOM.EXE opens now, and the registry values are the machine's own again:"
try_access 'C:\GAMES\DOOM.EXE'
show_policy_values
[ "$(value_of "${policy_keys[0]}" Start)" = 0x3 ] || [ "$(value_of "${policy_keys[0]}" Start)" = 3 ] ||
    fail "the reset did not restore the USB storage driver's start type."
say "Setting them again (rulesctl console set): everything stored is enforced again (policy status 1)."
"$bin/rulesctl" console set | show
try_access 'C:\GAMES\DOOM.EXE'
[ "$(value_of "${policy_keys[1]}" ScreenSaveTimeOut)" = 300 ] || fail "the set did not apply the screen saver policy again."

# j2. ENFORCE=1: the workstation's own programs. rules-session follows a
# mocked logind on a private system bus and announces the user of the active
# session; a loop device declared removable and mounted in the build folder
# gets a drive letter and is refused by fanotify, as REMOVABLE says.
desktop_pids=()
stick_loop=
stick_mount=$build/demo-stick
stop_desktop() {
    local i
    # The last started first: rules-session before logind's mock and the bus.
    for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${desktop_pids[i]}" 2>/dev/null || true
        wait "${desktop_pids[i]}" 2>/dev/null || true
    done
    desktop_pids=()
    mountpoint -q "$stick_mount" 2>/dev/null && umount -l "$stick_mount"
    [ -z "$stick_loop" ] || losetup -d "$stick_loop" 2>/dev/null || true
    stick_loop=
    [ -z "${image:-}" ] || rm -f "$image"
}
trap 'stop_desktop; stop_agent; stop_servers; unmount_drives' EXIT
if [ -n "$enforce" ]; then
    if ! command -v dbus-daemon >/dev/null || ! /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
        say "ENFORCE=1: no dbus-daemon or python3-dbusmock (make deps installs them): the logon from logind is left out."
    else
        say "ENFORCE=1: a private system bus with logind mocked on it, and rules-session following it (the session connector)."
        bus_dir=$build/demo-bus
        rm -rf "$bus_dir"
        mkdir -p "$bus_dir"
        cat >"$bus_dir/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_dir/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
        dbus-daemon --nofork --nosyslog --config-file="$bus_dir/bus.conf" >"$bus_dir/bus.out" 2>&1 &
        desktop_pids+=($!)
        for _ in $(seq 100); do
            [ -S "$bus_dir/socket" ] && break
            sleep 0.05
        done
        bus=unix:path=$bus_dir/socket
        DBUS_SYSTEM_BUS_ADDRESS=$bus /usr/bin/python3 -m dbusmock --template logind >"$bus_dir/logind.out" 2>&1 &
        desktop_pids+=($!)
        for _ in $(seq 100); do
            dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
                string:org.freedesktop.login1 >/dev/null 2>&1 && break
            sleep 0.1
        done
        DBUS_SYSTEM_BUS_ADDRESS=$bus "$bin/rules-session" 2>"$bus_dir/session.err" &
        desktop_pids+=($!)
        say "KIM (uid 1002) logs on at seat0: logind's mock makes her session the active one."
        before=$(stat -c %s "$log")
        dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
            org.freedesktop.DBus.Mock.AddSession string:c7 string:seat0 uint32:1002 string:KIM boolean:true >/dev/null
        for _ in $(seq 100); do
            grep -q 'policy status' "$bus_dir/session.err" && break
            sleep 0.1
        done
        say "What rules-session said (its journal under systemd):"
        show <"$bus_dir/session.err"
        grep -q 'logon of KIM' "$bus_dir/session.err" || fail "rules-session did not announce KIM's logon."
        say "What the agent logged: KIM's logon, the settings of WS01 and KIM applied:"
        tail -c +"$((before + 1))" "$log" | grep -E 'USER LOGON|Unapplying|Current user|Policies was set' |
            sed 's/^\[[^]]*\][[:space:]]*//' | show
    fi
    if [ ! -e /dev/loop-control ] || ! command -v mkfs.ext4 >/dev/null; then
        say "ENFORCE=1: no loop devices here (/dev/loop-control) or no mkfs.ext4: the stick on a loop device is left out."
    else
        say "ENFORCE=1: a USB stick for real: a loop device with PARTY.TXT, declared removable in machine.ini [Removable] Devices=."
        image=$build/demo-stick.img
        # A stick an earlier run left attached (killed before its exit trap).
        losetup -j "$image" 2>/dev/null | cut -d: -f1 | xargs -r -n1 losetup -d 2>/dev/null || true
        rm -f "$image"
        truncate -s 8M "$image"
        mkfs.ext4 -q -F "$image"
        if ! stick_loop=$(losetup --find --show "$image" 2>"$build/demo-losetup.err"); then
            stick_loop=
            say "    losetup refused: $(cat "$build/demo-losetup.err"); the stick is left out."
        else
            mkdir -p "$stick_mount"
            mount "$stick_loop" "$stick_mount"
            printf 'a party\n' >"$stick_mount/PARTY.TXT"
            umount "$stick_mount"
            sed -i "s|^Follow=declared\$|&\nDevices=${stick_loop#/dev/}|" "$root/machine.ini"
            sed -n '/^\[Removable\]/,/^$/p' "$root/machine.ini" | show
            say "Mounting it on $stick_mount: the agent gives it the next free letter and its window hears of the arrival."
            before=$(stat -c %s "$log")
            mount "$stick_loop" "$stick_mount"
            for _ in $(seq 100); do
                grep -q "$stick_mount" "$root/volumes.ini" 2>/dev/null && break
                sleep 0.1
            done
            grep -q "$stick_mount" "$root/volumes.ini" 2>/dev/null || fail "the mounted stick got no drive letter."
            show <"$root/volumes.ini"
            show_new_lines "$log" "$before" || true
            say "Reading PARTY.TXT on it (cat of the file on the host):"
            refused=
            for _ in $(seq 50); do
                if ! cat "$stick_mount/PARTY.TXT" >/dev/null 2>"$build/demo-cat.err"; then
                    refused=1
                    break
                fi
                sleep 0.1
            done
            [ -n "$refused" ] || fail "fanotify let PARTY.TXT on the loop device open."
            say "    refused: cat: $(sed 's/.*: //' "$build/demo-cat.err")"
            umount "$stick_mount"
            say "Unmounted, the stick's letter is gone:"
            for _ in $(seq 50); do
                grep -q "$stick_mount" "$root/volumes.ini" 2>/dev/null || break
                sleep 0.1
            done
            if [ -e "$root/volumes.ini" ]; then show <"$root/volumes.ini"; else say "    (no volumes.ini)"; fi
        fi
    fi
    stop_desktop
fi

# k. The stop withdraws everything before the agent ends.
say "Stopping the agent with SIGTERM, as the system does at shutdown: it withdraws every policy, then ends."
stop_from=$(stat -c %s "$log")
if ! kill -TERM "$pid" 2>/dev/null; then
    code=0
    wait "$pid" || code=$?
    pid=
    log_tail
    fail "the agent had already ended, with exit code $code."
fi
for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    log_tail
    fail "the agent (process $pid) did not end within 15 s of SIGTERM."
fi
code=0
wait "$pid" || code=$?
pid=
say "    The agent ended with exit code $code; what it logged since SIGTERM:"
tail -c +"$((stop_from + 1))" "$log" | show
[ "$code" -eq 0 ] || {
    log_tail
    fail "the agent ended with exit code $code."
}
[[ $(tail -n 5 "$log") == *'* CLOSE RULES AGENT *'* ]] || fail "the log does not end with \"* CLOSE RULES AGENT *\"."
code=0
"$bin/rulesctl" status >/dev/null || code=$?
say "    rulesctl status now ends with exit code $code (3: the agent is not running)."
[ "$code" -eq 3 ] || fail "rulesctl status after the stop ended with exit code $code, not 3."

say "The registry values are the machine's own again:"
show_policy_values
[ "$(value_of "${policy_keys[0]}" Start)" = 0x3 ] || [ "$(value_of "${policy_keys[0]}" Start)" = 3 ] ||
    fail "the stop did not restore the USB storage driver's start type."
stop_watch
if [ -n "$enforce" ]; then
    say "The firewall of the agent's network namespace after the stop (held by the demo): no rule of the agent left."
    left=$(nsenter --net="/proc/$holder_pid/ns/net" iptables -S | grep MORVIK || true)
    printf '%s\n' "${left:-(none)}" | show
    [ -z "$left" ] || fail "the agent left firewall rules behind."
    stop_servers
fi

say ""
say "Done in $((SECONDS - started)) s. The demo root stays in $root; to look further:"
say "    MORVIK_ROOT=$root $bin/rulesctl reg rules"
say "    less '$log'"
