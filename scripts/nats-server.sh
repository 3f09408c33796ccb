#!/usr/bin/env bash
# Starts or stops a nats-server for the tests that cross processes.
#
#   scripts/nats-server.sh start DIR [PORT]
#                                      starts nats-server on 127.0.0.1 at PORT (default: a free
#                                      port), writes its process id to DIR/nats-server.pid and its
#                                      URL to DIR/nats-server.url, and prints the URL once it
#                                      accepts connections (10 s at most)
#   scripts/nats-server.sh stop DIR    stops the server started with that DIR, by its process id
#
# The tests use the server whose URL is in NIMBO_TEST_NATS_URL, or start their own.
set -euo pipefail

command="${1:-}"
dir="${2:-}"
if [ -z "$command" ] || [ -z "$dir" ]; then
    echo "usage: $0 start DIR [PORT] | stop DIR" >&2
    exit 2
fi
pidfile="$dir/nats-server.pid"
urlfile="$dir/nats-server.url"

case "$command" in
start)
    mkdir -p "$dir"
    port="${3:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
    nats-server -a 127.0.0.1 -p "$port" >"$dir/nats-server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    for _ in $(seq 1 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "nats://127.0.0.1:$port" | tee "$urlfile"
            exit 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    echo "nats-server did not start; its log:" >&2
    cat "$dir/nats-server.log" >&2
    kill "$pid" 2>/dev/null || true
    rm -f "$pidfile"
    exit 1
    ;;
stop)
    if [ -f "$pidfile" ]; then
        pid="$(cat "$pidfile")"
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile" "$urlfile"
    fi
    ;;
*)
    echo "usage: $0 start DIR [PORT] | stop DIR" >&2
    exit 2
    ;;
esac
