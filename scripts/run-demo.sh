#!/usr/bin/env bash
# The story of `make run`: a demo machine root inside the build folder, the
# sample rules of examples/ packaged and handed to the agent, the agent started
# in the background, what it stored and logged, frames through the packet
# filter, a USB stick arriving, and the agent stopped with SIGTERM. Each step
# says in one sentence what it does and shows the short output of the commands
# it runs, indented.
#
#   bash scripts/run-demo.sh BUILD_DIR [NT|9x]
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

export MORVIK_ROOT=$root
export MORVIK_LIBDIR=$build/lib

say() { printf '%s\n' "$*"; }
show() { sed 's/^/    /'; }
fail() {
    say "FAILED: $*" >&2
    exit 1
}

# The agent, once started, and the agent core; stopped by the trap when a step fails.
pid=
core_pid=
stop_core() {
    [ -n "$core_pid" ] || return 0
    kill -TERM "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
    core_pid=
}
stop_agent() {
    stop_core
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
trap stop_agent EXIT
trap 'say "FAILED: the command on line $LINENO of ${BASH_SOURCE[0]} ended with exit code $?." >&2' ERR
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

for program in rulesctl Rules; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing: build it first (make build)."
done

started=$SECONDS

# a. A fresh root.
say "Laying out a demo machine root ($family family, computer WS01, address 10.0.0.5) in $root."
rm -rf "$root" "$agent_out" "$core_out"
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
say "Starting the agent in the background and waiting for its hidden window (at most 20 s)."
if [ "$family" = NT ]; then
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

# g. A USB stick arrives.
# A file access as the simulated file driver presents it; the answer and what
# the agent logged about it.
try_access() {
    local path=$1 before answer
    before=$(stat -c %s "$log")
    answer=$("$bin/rulesctl" device file-access open "$path" || true)
    say "    $answer"
    for _ in $(seq 10); do
        [ "$(stat -c %s "$log")" -gt "$before" ] && break
        sleep 0.1
    done
    if [ "$(stat -c %s "$log")" -gt "$before" ]; then
        tail -c +"$((before + 1))" "$log" | show
    fi
}
say "Trying to open C:\\GAMES\\DOOM.EXE, which FILEOPENING blocks (rulesctl device file-access open)."
try_access 'C:\GAMES\DOOM.EXE'
say "Trying to open C:\\GAMES\\TOOLS\\MAPEDIT.EXE, which the rules exclude from that block."
try_access 'C:\GAMES\TOOLS\MAPEDIT.EXE'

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
    for _ in $(seq 10); do
        [ "$answer" = dropped ] || break
        [ "$(stat -c %s "$filter_log")" -gt "$before" ] && break
        sleep 0.1
    done
    if [ "$(stat -c %s "$filter_log")" -gt "$before" ]; then
        tail -c +"$((before + 1))" "$filter_log" | show
    fi
}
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

say "Simulating a USB stick arriving as drive E: (rulesctl device arrive E:)."
before=$(stat -c %s "$log")
"$bin/rulesctl" device arrive E: | show
# The broadcast returns once the agent's window has handled it; a moment more
# for a log line written after that.
for _ in $(seq 10); do
    [ "$(stat -c %s "$log")" -gt "$before" ] && break
    sleep 0.1
done
say "What the agent logged about it:"
if [ "$(stat -c %s "$log")" -gt "$before" ]; then
    tail -c +"$((before + 1))" "$log" | show
else
    say "    (no new lines)"
fi
say "Trying to open E:\\PARTY.TXT on the stick, which REMOVABLE blocked as it arrived."
try_access 'E:\PARTY.TXT'

# h. The stop.
say "Stopping the agent with SIGTERM, as the system does at shutdown."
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
say "    The agent ended with exit code $code; the end of its log:"
tail -n 3 "$log" | show
[ "$code" -eq 0 ] || {
    log_tail
    fail "the agent ended with exit code $code."
}
[[ $(tail -n 5 "$log") == *'* CLOSE RULES AGENT *'* ]] || fail "the log does not end with \"* CLOSE RULES AGENT *\"."

# i. Registry policies. The agent writes them when a user logs on (the console
# connector tells it who) and undoes them when the policies are withdrawn. With
# the agent stopped, rulesctl apply plays that logon, and then the withdrawal,
# with an engine of its own that has no drivers: the registry is what changes.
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

say "Registry policies take effect when a user logs on. The machine's own value first: its USB storage driver starts on demand (Start=3)."
"$bin/rulesctl" reg add 'HKLM\System\CurrentControlSet\Services\USBSTOR' /v Start /t REG_DWORD /d 3 /f >/dev/null
say "The values the policies of WS01 and JDOE will touch, before:"
show_policy_values
say "Playing the logon of JDOE ($sid) with rulesctl apply: the machine's 8128 (removable drives hidden: E:), 8200-300 (screen saver after 300 s) and 8119 (no USB storage driver, for 10.0.0.5), and JDOE's 8081 (no display settings)."
"$bin/rulesctl" apply --user JDOE --sid "$sid" | grep -E 'Applying current user|Current user|version applied|Policies was set|WARNING' | show
say "The same values with the policies applied (NoDrives 10000000 is the byte 0x10, bit 4: drive E:; Startbak keeps the 3 for the withdrawal):"
show_policy_values
[ "$(value_of "${policy_keys[1]}" ScreenSaveTimeOut)" = 300 ] || fail "the screen saver policy was not applied."
say "Withdrawing them as a reset does (rulesctl apply --withdraw):"
"$bin/rulesctl" apply --user JDOE --sid "$sid" --withdraw | grep -E 'Withdrawing|Policies was set|WARNING' | show
say "The values after the withdrawal: what the policies set is gone, and Start holds the machine's 3 again:"
show_policy_values
[ "$(value_of "${policy_keys[0]}" Start)" = 0x3 ] || [ "$(value_of "${policy_keys[0]}" Start)" = 3 ] ||
    fail "the USB storage driver's start type was not restored."

say ""
say "Done in $((SECONDS - started)) s. The demo root stays in $root; to look further:"
say "    MORVIK_ROOT=$root $bin/rulesctl reg rules"
say "    less '$log'"
