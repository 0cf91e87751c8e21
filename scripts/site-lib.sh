# A site of simulated units for the benchmarks, sourced by them: LINES Modbus TCP
# simulators on loopback (free ports), PER_LINE units on each, and a --config file naming
# every unit on its line, data ids 1001 on in line order.
#
#   start_site SIM WORK LINES PER_LINE [SIM_ARGS...]   (then SITE_PIDS, WORK/site.json)
#   stop_site

SITE_PIDS=()

start_site() {
    local sim=$1 work=$2 lines=$3 per_line=$4
    shift 4
    local l u id=1000 entries=()
    for ((l = 1; l <= lines; ++l)); do
        local args=()
        for ((u = 1; u <= per_line; ++u)); do args+=(-u "$u"); done
        "$sim" --tcp 127.0.0.1:0 "${args[@]}" --path-file "$work/line$l.address" "$@" \
            >"$work/sim$l.log" 2>&1 &
        SITE_PIDS+=($!)
    done
    for ((l = 1; l <= lines; ++l)); do
        for _ in $(seq 200); do [ -s "$work/line$l.address" ] && break; sleep 0.05; done
        [ -s "$work/line$l.address" ] || { echo "site: simulator $l did not start" >&2; return 1; }
        local address
        address=$(cat "$work/line$l.address")
        for ((u = 1; u <= per_line; ++u)); do
            id=$((id + 1))
            entries+=("{\"data_id\": $id, \"tcp\": \"$address\", \"serial\": {\"unit\": $u, \"timeout_ms\": 3000}}")
        done
    done
    local IFS=,
    echo "{\"devices\": [${entries[*]}]}" >"$work/site.json"
}

stop_site() {
    local p
    for p in "${SITE_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    SITE_PIDS=()
}
