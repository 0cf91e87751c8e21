# What the long-running scripts share, sourced by them: the background processes they
# start (append each one's pid to `pids`), stopped at the exit in reverse order (so a host
# says goodbye to a broker that is still there); waiting for something to be ready; a free
# loopback port.

pids=()
cleanup() {
    local status=$?
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # seconds, then a command that succeeds once ready
    local limit=$1; shift
    for _ in $(seq $((limit * 20))); do "$@" && return 0; sleep 0.05; done
    return 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
