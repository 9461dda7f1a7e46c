#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-release/), runs every one of them and prints one
# table, which also replaces the "## Benchmarks" section of README.md together with a line on the
# machine it was measured on.
#   scripts/bench.sh             measure and write README.md
#   scripts/bench.sh --no-write  measure and print only
# Every load runs on 127.0.0.1 only and is bounded in count and time. Packages: scripts/install-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"

case "${1:-}" in
  "") write=1 ;;
  --no-write) write=0 ;;
  *) echo "usage: $0 [--no-write]" >&2; exit 2 ;;
esac

# Each benchmark program prints one tab-separated row per figure:
#   figure, measured, reference, ratio, target, met
# and, where the helper was slower than the bare server in the run, a line for each reason
#   slower, where, ratio, why
# which become the sentence under the table.
# A further benchmark is a program in bench/ that prints such rows, added to the zorvat_benchmarks
# target and to this list. zorvat_bench_helper needs 127.0.0.1:8765 free.
benchmarks=(zorvat_bench_ws zorvat_bench_helper zorvat_bench_signing)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVAT_WERROR=ON >&2
cmake --build "$build" --target zorvat_benchmarks >&2

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for benchmark in "${benchmarks[@]}"; do
  echo "running $benchmark" >&2
  "$build/bench/$benchmark" >>"$rows"
done

/usr/bin/python3 - "$rows" "$root/README.md" "$write" "$load_before" <<'PY'
import datetime, os, platform, re, sys

rows_path, readme_path, write, load_before = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]

def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"

def memory_gib():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) / 1024 / 1024
    return 0

def os_name():
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()

header = ["Figure", "Measured", "Reference", "Ratio", "Target", "Met"]
lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
# The places where the helper was slower, gathered under each reason in the order of first mention.
slower = {}
with open(rows_path) as rows:
    for row in rows:
        cells = row.rstrip("\n").split("\t")
        if len(cells) == 4 and cells[0] == "slower":
            slower.setdefault(cells[3], []).append(f"{cells[1]} ({cells[2]})")
        elif len(cells) == len(header):
            lines.append("| " + " | ".join(cells) + " |")
table = "\n".join(lines)

def listed(places):
    return places[0] if len(places) == 1 else ", ".join(places[:-1]) + " and " + places[-1]

if slower:
    slower_line = ("Where the helper was slower than the bare server in this run, and why: "
                   + "; ".join(f"{listed(places)}: {why}" for why, places in slower.items()) + ".")
else:
    slower_line = "In this run the helper was nowhere slower than the bare server."

now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
machine = (f"Measured {now} by `scripts/bench.sh` (Release build) on {cpu_model()}, "
           f"{os.cpu_count()} logical cores, {memory_gib():.0f} GiB, {os_name()}, Linux {platform.release()}; "
           f"load average {load_before} when it started (the machine may be shared, so compare the ratios).")
print(table)
print()
print(slower_line)
print()
print(machine)

if write:
    section = ("## Benchmarks\n\n"
               "`bash scripts/bench.sh` builds the benchmarks in Release and rewrites this section. Each figure is "
               "measured side by side with its reference in the same run, all on 127.0.0.1; wherever time is "
               "measured the two take turns in short spells (a hundred round trips, a second of load, one burst "
               "of connections, a hundred connections opened one after another, one start, one signature or "
               "listing), so that a change of the machine's load touches both alike. The server reference is a "
               "bare Boost.Beast WebSocket echo server with the helper's TLS configuration, `TCP_NODELAY` on its "
               "connections as the helper sets it, and the helper's listen queue of 128, which the helper's "
               "design fixes; the burst rows also show the bare server with the system's listen queue. It runs on "
               "as many threads as the helper's server does in all, its runtime threads and its accept thread "
               "together. The server rows put the helper's server behind a fixed handler (five certificates), on "
               "4 runtime threads and its accept thread, against the bare server on 5 threads, each in a process "
               "of its own, driven by the same load client. The \"Whole helper\" rows run the built "
               "`zorvat-qes-helper` as a person does (fresh home, Xvfb with a window manager, a session bus with a "
               "tray watcher) against the bare server on one thread more than the helper's runtime; its start is "
               "timed against a program that only loads the helper's shared libraries. Its PIN prompt rows run "
               "another such helper with a SoftHSM2 token behind the first module path and answer its prompts in "
               "the real window at the keyboard, the token's PIN and Return or Escape in turn; each figure of "
               "theirs is read from that helper's own process. The token rows list 1, 10 and 100 "
               "certificates on a SoftHSM2 token through the request handler and the real PKCS#11 worker "
               "(warm), and the same request over the WebSocket through the helper's server in process, "
               "against a direct PKCS#11 listing of the same objects, which gives the module's share; and they "
               "time the sign path (the request handler with the PIN answered at once, the real worker, "
               "`inkord` and SoftHSM2) against one direct `inkord` run and one `pkcs11-tool --sign` with the "
               "same key and digest.\n\n"
               f"{machine}\n\n{table}\n\n{slower_line}\n")
    with open(readme_path) as readme:
        text = readme.read()
    match = re.search(r"^## Benchmarks\n.*?(?=^## |\Z)", text, flags=re.S | re.M)
    if match:
        following = text[match.end():]
        text = text[:match.start()] + section + ("\n" if following else "") + following
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(readme_path, "w") as readme:
        readme.write(text)
PY
