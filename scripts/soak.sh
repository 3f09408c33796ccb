#!/usr/bin/env bash
# A soak of the library across processes: calls go on for a while as processes and the NATS
# server die and come back, and nothing may go wrong nor grow.
#
#   scripts/soak.sh [SECONDS]   (default 600)
#
# Starts its own nats-server on 127.0.0.1 (scripts/nats-server.sh), two serving processes and four
# callers (tarn_nats_peer serve / loop, from the build folder scripts/test.sh uses: build/ or
# $TARN_BUILD_DIR, built when needed), each caller making numbered calls one after the other, each
# with a deadline of 5 s. Every minute one serving process is killed (SIGKILL) and started again
# (for runs under 3 minutes, every third of the run); midway the nats-server restarts on the same
# port. At the end it prints the calls done and failed, the kinds of failure, and the resident
# memory of every process at the start (after a short warm-up) and at the end.
#
# Exits non-zero on a fault: an answer of another call or one given twice, an ok call short of an
# answer, a failure without a reason, a call that never ended, a process that died unasked, or a
# process that ran throughout and whose memory grew beyond twice its start plus 64 MiB. Every
# process it starts is stopped by its process id, also on Ctrl-C or failure.
set -euo pipefail

seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 10 ]; then
    echo "usage: $0 [SECONDS (10 or more)]" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/configure.sh")"
cmake --build "$build" -j2 --target tarn_nats_peer >/dev/null
peer="$build/tests/nats/tarn_nats_peer"

tmp="$(mktemp -d)"
declare -A pids=()   # role -> process id, for every process running now
declare -A starts=() # role -> how many times it was started
declare -A rssStart=() rssEnd=()
serving=(server-1 server-2)
callers=(caller-1 caller-2 caller-3 caller-4)
victim=server-2 # the serving process killed and restarted

# stop PID: asks it to end, then kills it after 5 s.
stop() {
    local pid="$1"
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        [ "$(state "$pid")" = Z ] && return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
    local role
    for role in "${!pids[@]}"; do
        [ "$role" = nats-server ] || stop "${pids[$role]}"
    done
    "$root/scripts/nats-server.sh" stop "$tmp/nats" || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT TERM

# state PID: its state letter (R, S, Z...), or "" when it is gone.
state() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    stat="${stat##*) }"
    echo "${stat%% *}"
}
# rss PID: its resident memory in KiB, or 0.
rss() {
    local kib
    kib="$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)"
    echo "${kib:-0}"
}
# await FILE TEXT: true once FILE has a line starting with TEXT, within 15 s.
await() {
    for _ in $(seq 1 300); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "soak: no \"$2\" in $1 within 15 s; it holds:" >&2
    cat "$1" >&2 || true
    return 1
}

url="$("$root/scripts/nats-server.sh" start "$tmp/nats")"
port="${url##*:}"
pids[nats-server]="$(cat "$tmp/nats/nats-server.pid")"
starts[nats-server]=1
export NIMBO_URL="$url"
export NIMBO_SYSTEM="soak_$$"
# The peers end when their input closes: this one stays open until the soak ends.
mkfifo "$tmp/input"
exec 3<>"$tmp/input"

# launch ROLE ARGS...: starts a peer, its output and errors in $tmp/ROLE.out and .err.
launch() {
    local role="$1"
    shift
    "$peer" "$@" <&3 >"$tmp/$role.out" 2>>"$tmp/$role.err" &
    pids[$role]=$!
    starts[$role]=$((${starts[$role]:-0} + 1))
}
for role in "${serving[@]}"; do
    launch "$role" serve soak
    await "$tmp/$role.out" ready
done
for role in "${callers[@]}"; do
    launch "$role" loop soak 5000
    await "$tmp/$role.out" looping
done

faults=()
fault() {
    faults+=("$*")
    echo "soak: FAULT: $*" >&2
}
# Every process must still run, but those being restarted.
check_alive() {
    local role s
    for role in "${!pids[@]}"; do
        s="$(state "${pids[$role]}")"
        if [ -z "$s" ] || [ "$s" = Z ]; then
            fault "$role (process ${pids[$role]}) died unasked; its errors:" \
                "$(tail -n 5 "$tmp/$role.err" 2>/dev/null)"
            unset "pids[$role]"
        fi
    done
}

if [ "$seconds" -ge 180 ]; then period=60; else period=$((seconds / 3)); fi
warmup=$((seconds / 20 > 10 ? 10 : (seconds / 20 < 3 ? 3 : seconds / 20)))
natsRestart=$((seconds / 2 + period / 4))
echo "soak: ${seconds}s on $url: ${#serving[@]} serving processes, ${#callers[@]} callers;" \
    "$victim killed every ${period}s, the nats-server restarted at ${natsRestart}s"
begun=$SECONDS
nextKill=$period
restarted=0
while :; do
    elapsed=$((SECONDS - begun))
    [ "$elapsed" -ge "$seconds" ] && break
    check_alive
    if [ "$elapsed" -ge "$warmup" ] && [ ${#rssStart[@]} -eq 0 ]; then
        for role in "${!pids[@]}"; do rssStart[$role]="$(rss "${pids[$role]}")"; done
    fi
    if [ "$elapsed" -ge "$nextKill" ]; then
        nextKill=$((nextKill + period))
        if [ -n "${pids[$victim]:-}" ]; then
            echo "soak: ${elapsed}s: kill -9 $victim (process ${pids[$victim]}) and start it again"
            kill -KILL "${pids[$victim]}"
            wait "${pids[$victim]}" 2>/dev/null || true
            launch "$victim" serve soak
            await "$tmp/$victim.out" ready || fault "$victim did not start again"
        fi
    fi
    if [ "$elapsed" -ge "$natsRestart" ] && [ "$restarted" -eq 0 ]; then
        restarted=1
        echo "soak: ${elapsed}s: restart the nats-server on port $port"
        unset "pids[nats-server]"
        "$root/scripts/nats-server.sh" stop "$tmp/nats"
        "$root/scripts/nats-server.sh" start "$tmp/nats" "$port" >/dev/null
        pids[nats-server]="$(cat "$tmp/nats/nats-server.pid")"
        starts[nats-server]=2
    fi
    sleep 1
done
check_alive
for role in "${!pids[@]}"; do rssEnd[$role]="$(rss "${pids[$role]}")"; done

# The callers print their tally as they end.
for role in "${callers[@]}"; do
    [ -n "${pids[$role]:-}" ] || continue
    kill -TERM "${pids[$role]}"
done
calls=0 ok=0 failed=0 wrong=0 hung=0
for role in "${callers[@]}"; do
    [ -n "${pids[$role]:-}" ] || continue
    status=0
    wait "${pids[$role]}" || status=$?
    unset "pids[$role]"
    tally="$(grep '^tally ' "$tmp/$role.out" || true)"
    if [ -z "$tally" ]; then
        fault "$role printed no tally (exit status $status)"
        continue
    fi
    echo "soak: $role: ${tally#tally }"
    for field in ${tally#tally }; do
        value="${field#*=}"
        case "${field%%=*}" in
            calls) calls=$((calls + value)) ;;
            ok) ok=$((ok + value)) ;;
            failed) failed=$((failed + value)) ;;
            faults) wrong=$((wrong + value)) ;;
            hung) hung=$((hung + value)) ;;
        esac
    done
    if [ "$status" -ne 0 ]; then
        fault "$role ended with status $status; its faults:" "$(head -n 5 "$tmp/$role.err")"
    fi
done
for role in "${serving[@]}"; do
    [ -n "${pids[$role]:-}" ] && stop "${pids[$role]}" && unset "pids[$role]"
done

echo
echo "calls done:   $calls"
echo "calls ok:     $ok"
echo "calls failed: $failed (each with an error text; faults among all calls: $wrong, never ended: $hung)"
if [ "$failed" -gt 0 ]; then
    echo "kinds of failure:"
    for role in "${callers[@]}"; do sed -n 's/^failure //p' "$tmp/$role.out"; done | awk '
        { count = $1; $1 = ""; sum[substr($0, 2)] += count }
        END { for (text in sum) printf "%10d  %s\n", sum[text], text }' | sort -rn
fi
[ "$wrong" -eq 0 ] || fault "$wrong call(s) answered wrongly, twice or failed without a reason"
[ "$hung" -eq 0 ] || fault "$hung call(s) never ended"
[ "$calls" -gt 0 ] && [ "$ok" -gt 0 ] || fault "no call succeeded"

echo
echo "resident memory (KiB):"
printf "  %-12s %10s %10s  %s\n" process start end note
for role in nats-server "${serving[@]}" "${callers[@]}"; do
    start="${rssStart[$role]:-0}"
    end="${rssEnd[$role]:-0}"
    note=""
    if [ "${starts[$role]:-1}" -gt 1 ]; then
        note="started $((starts[$role])) times: the end is its last run's"
    elif [ "$start" -gt 0 ] && [ "$end" -gt $((2 * start + 65536)) ]; then
        note="grew beyond twice its start plus 64 MiB"
        fault "$role: resident memory grew from $start KiB to $end KiB"
    fi
    printf "  %-12s %10s %10s  %s\n" "$role" "$start" "$end" "$note"
done

if [ ${#faults[@]} -gt 0 ]; then
    echo
    echo "soak: ${#faults[@]} fault(s):"
    printf '  %s\n' "${faults[@]}"
    exit 1
fi
echo
echo "soak: no fault in ${seconds}s"
