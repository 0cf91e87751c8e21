#!/usr/bin/env bash
# Instructions per operation of the benchmarks, counted by callgrind on the Release
# tarvex_bench that scripts/bench.sh builds (build/bench, or TARVEX_BENCH_BUILD), beside
# the times of a plain run, and the budgets as ratios of those counts. Instruction counts
# are exact whatever else the machine runs, so the ratios hold on a shared machine.
#
# Each benchmark runs on its own under callgrind with collection off; the benchmark's
# measured part (what its heap meter brackets) switches it on and counts itself, and the
# total over those spans divided by their number is the figure. Three repetitions: a
# round's count moves a little with the allocator's state, and this averages it.
#
#   TARVEX_BENCH_FILTER   extended regex of the benchmarks to count (default: the budgets')
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEX_BENCH_BUILD:-build/bench}
bin="$build/benchmarks/tarvex_bench"
command -v valgrind >/dev/null || { echo "bench-instructions: valgrind is not installed" >&2; exit 2; }

TARVEX_BENCH_BUILD="$build" bash scripts/bench.sh --build-only

# Each figure of the plug-in in two orders: as a host that never asks for the document's
# address calls it, and with code 803 taken before every operation ("/803"), as the
# bench host and a controller do.
benchmarks=(
    document/fastwriter document/floor_assign_1019 document/floor_in_place document/first_build
    document/801_serialise document/801_serialise/803 document/rebuild document/rebuild/803
    round/profile1/lean round/profile1/lean/803 round/profile2/lean round/profile2/lean/803
    round/profile3/lean round/profile3/lean/803 round/profile5/lean round/profile5/lean/803
    round+rebuild/profile2/lean round+rebuild/profile2/lean/803
    round+801/profile2/lean round+801/profile2/lean/803
)
if [ -n "${TARVEX_BENCH_FILTER:-}" ]; then
    selected=()
    for b in "${benchmarks[@]}"; do [[ $b =~ $TARVEX_BENCH_FILTER ]] && selected+=("$b"); done
    benchmarks=("${selected[@]}")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
regex_of() { printf '^%s$' "$(printf '%s' "$1" | sed 's/[+.]/\\&/g')"; }

# Times and allocation counters of a plain run.
all=$(for b in "${benchmarks[@]}"; do regex_of "$b"; printf '|'; done)
"$bin" --benchmark_filter="${all%|}" --benchmark_format=json >"$work/times.json" 2>/dev/null

for b in "${benchmarks[@]}"; do
    out="$work/cg.$(echo "$b" | tr '/+' '__')"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
        "$bin" --benchmark_filter="$(regex_of "$b")" --benchmark_min_time=0.05 \
        --benchmark_repetitions=3 \
        >/dev/null 2>"$out.err"
    spans=$(sed -n 's/^measured spans: //p' "$out.err")
    total=$(sed -n 's/^summary: //p; s/^totals: //p' "$out" | head -1 | cut -d' ' -f1)
    printf '%s %s %s\n' "$b" "${total:-0}" "${spans:-0}" >>"$work/counts"
done

python3 - "$work/times.json" "$work/counts" <<'PY'
import json, sys

times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    times[b["name"].split("/manual_time")[0]] = b
ir = {}
for line in open(sys.argv[2]):
    name, total, spans = line.split()
    if int(spans) > 0:
        ir[name] = int(total) / int(spans)

print(f"{'benchmark':38} {'instructions/op':>16} {'time':>12} {'allocations/op':>15}")
for name, n in ir.items():
    t = times.get(name, {})
    allocs = next((v for k, v in t.items() if k.startswith("allocs_per_")), None)
    time = f"{t['real_time']:.1f} {t['time_unit']}" if t else "-"
    print(f"{name:38} {n:16,.0f} {time:>12} {'' if allocs is None else f'{allocs:.0f}':>15}")

# The figures of f1383ec, before the cost work (instructions per operation, same
# benchmarks, counted the same way at 73ebbd4, which changed no plug-in code), for the
# budgets given as a share of them.
before = {"round/profile1/lean": 4_086_247, "round/profile3/lean": 20_395_889,
          "round/profile5/lean": 28_266_707}
# In both orders: without code 803, and with it before every operation ("/803"). The
# profile rounds may be no worse than they were before the document became one table
# (1.60 M, 3.69 M and 5.24 M without 803).
budgets = []
for order, suffix in (("", ""), (", 803 first", "/803")):
    budgets += [
        (f"code 801 / FastWriter, same document{order}", "document/801_serialise" + suffix,
         "document/fastwriter", 0.10),
        (f"rebuild / floor (1019 assignments by key){order}", "document/rebuild" + suffix,
         "document/floor_assign_1019", 0.20),
        (f"profile-1 round / f1383ec{order}", "round/profile1/lean" + suffix,
         "round/profile1/lean", 0.393),
        (f"profile-3 round / f1383ec{order}", "round/profile3/lean" + suffix,
         "round/profile3/lean", 0.181),
        (f"profile-5 round / f1383ec{order}", "round/profile5/lean" + suffix,
         "round/profile5/lean", 0.186),
    ]
print("\nBudgets (instruction ratios):")
for what, a, b, limit in budgets:
    base = before.get(b) if b in before else None
    if a not in ir or (base is None and b not in ir):
        print(f"  -     {what}: not measured"); continue
    ratio = ir[a] / (base if base is not None else ir[b])
    print(f"  {'PASS' if ratio <= limit else 'MISS'}  {what}: {ratio:.3f} (at most {limit})")
allocs_801 = next((v for k, v in times.get("document/801_serialise", {}).items()
                   if k.startswith("allocs_per_")), None)
if allocs_801 is not None:
    print(f"  {'PASS' if allocs_801 <= 10 else 'MISS'}  code 801 allocations: {allocs_801:.0f} (at most 10)")
PY
