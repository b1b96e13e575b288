// sorbel-store-bench: what a serial number costs a board in the line's store: the reservation
// when its job begins and the commit of its number and row when it ends, timed over many
// boards against one store (an SQLite file or a PostgreSQL URI).
//
// Usage: sorbel-store-bench STORE [BOARDS]   (BOARDS 200 by default, after 10 unmeasured)
#include "store/NumberStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::max(1.0, p / 100.0 * sorted.size() + 0.999999));
    return sorted[std::min(rank, sorted.size()) - 1];
}

} // namespace

int main(int argc, char** argv) {
    using namespace sorbel::store;
    if (argc < 2) {
        std::fprintf(stderr, "usage: sorbel-store-bench STORE [BOARDS]\n");
        return 2;
    }
    const std::string location = argv[1];
    const int boards = argc > 2 ? std::atoi(argv[2]) : 200;
    constexpr int warmUp = 10;
    std::string error;
    auto store = openSerialStore(location, {}, error);
    if (!store) {
        std::fprintf(stderr, "sorbel-store-bench: %s\n", error.c_str());
        return 2;
    }
    std::vector<double> reserveMs, commitMs, totalMs;
    for (int i = 0; i < warmUp + boards; ++i) {
        const auto t0 = Clock::now();
        const Reservation r = store->reserve(0xFFFFFFFF, error);
        const auto t1 = Clock::now();
        if (r.outcome != Reserve::ok) {
            std::fprintf(stderr, "sorbel-store-bench: reserve failed: %s\n", error.c_str());
            return 1;
        }
        BoardRecord row;
        row.time = "2026-12-12T10:00:00.000Z";
        row.station = "bench";
        row.port = "/dev/ttyUSB0";
        row.board = i + 1;
        row.serial = r.number;
        row.serialState = "used";
        row.file = "/srv/fw.hex";
        row.fileSha256 = std::string(64, '0');
        row.result = "ok";
        row.bytes = 4544;
        row.seconds = 2.9;
        if (!store->finish(r.number, SerialState::used, row, error)) {
            std::fprintf(stderr, "sorbel-store-bench: commit failed: %s\n", error.c_str());
            return 1;
        }
        const auto t2 = Clock::now();
        if (i < warmUp)
            continue;
        reserveMs.push_back(ms(t1 - t0));
        commitMs.push_back(ms(t2 - t1));
        totalMs.push_back(ms(t2 - t0));
    }
    for (auto* v : {&reserveMs, &commitMs, &totalMs})
        std::sort(v->begin(), v->end());
    std::printf("%s, %d boards: reservation + commit per board median %.2f ms, 95th percentile "
                "%.2f ms (reservation %.2f ms, commit %.2f ms, medians)\n",
                store->name().c_str(), boards, percentile(totalMs, 50), percentile(totalMs, 95),
                percentile(reserveMs, 50), percentile(commitMs, 50));
    return 0;
}
