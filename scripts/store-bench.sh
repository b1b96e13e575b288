#!/bin/bash
# Measures what the serial store adds per board: a reservation when the job begins and the
# commit of the number and the board's row when it ends, for an SQLite file on this machine's
# disk and for a PostgreSQL database on a throw-away cluster (Debian's server programs, run as
# the postgres user in a folder under /tmp, on a Unix socket only, stopped by a trap).
# Usage: scripts/store-bench.sh [BOARDS]
set -euo pipefail
cd "$(dirname "$0")/.."
boards="${1:-200}"
bash scripts/setup.sh --test >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORBEL_BUILD_BENCH=ON \
    -DSORBEL_BUILD_GUI=OFF -DSORBEL_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench sorbel-store-bench >/dev/null

db="build/bench/store-bench.db"
rm -f "$db" "$db-wal" "$db-shm"
build/bench/bin/sorbel-store-bench "$db" "$boards"

bin=/usr/lib/postgresql/15/bin
dir=$(mktemp -d /tmp/sorbel-pg-bench-XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    as=(runuser -u postgres --)
fi
stop() {
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres >/dev/null
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-c listen_addresses='' -k $dir" start >/dev/null
build/bench/bin/sorbel-store-bench "postgresql:///postgres?host=$dir&user=postgres" "$boards"
