// Parallel writers: several writer tasks, each writing its own random 4 KiB blocks, on a device
// tracked after its snapshot stopped and on a device with a live snapshot (every write a first
// write), each against the same writers on a twin disk that was never hooked. Both sides start
// all writers together and time until the last one is done; the twin has its own pages of the
// same blocks, so both sides do the same work on the simulated disk. The ratios are those of
// four writers; the figures show how each side scales from 1 to 8 writers.
#include <atomic>
#include <cstring>
#include <thread>

#include "bench/support/bench_support.h"

using namespace qelbench;

namespace {

constexpr u64 kDiskBytes = 1ull << 30;

// Blocks of each writer: disjoint sets, so no two writers ever wait for one block's copy-out.
std::vector<std::vector<u64>> writer_blocks(int writers, u64 per_writer, u64 seed) {
    std::vector<u64> all = random_blocks((u64)writers * per_writer, 0, (kDiskBytes / 4096) * 3 / 4, seed);
    std::vector<std::vector<u64>> out((size_t)writers);
    for (int w = 0; w < writers; w++)
        out[(size_t)w].assign(all.begin() + (long)(w * per_writer), all.begin() + (long)((w + 1) * per_writer));
    return out;
}

// Seconds from the moment every writer is ready until the last has written all its blocks.
double run_writers(Rig& rig, const BenchDisk& d, const std::vector<std::vector<u64>>& sets, int* bad) {
    const int writers = (int)sets.size();
    std::atomic<int> ready{0}, done{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<sim::Thread> ths;
    for (int w = 0; w < writers; w++) {
        ths.push_back(rig.writer().run(
            [&, w] {
                std::vector<u8> buf(4096, (u8)(w + 1));
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (u64 b : sets[(size_t)w])
                    if (d.fs->write(b * 4096, buf.data(), 4096)) failed.fetch_add(1);
                done.fetch_add(1);
            },
            "benchwriter"));
    }
    while (ready.load() < writers) std::this_thread::yield();
    double t = time_s([&] {
        go.store(true, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < writers) std::this_thread::yield();
    });
    for (auto& th : ths) th.join();
    *bad += failed.load();
    return t;
}

struct Side {
    const char* name;  // ratio / figure stem
    bool snapshot;     // a live snapshot on the measured disk (else: tracked after a stop)
};

void BM_writers(benchmark::State& st) {
    const int rounds = quick() ? 3 : 7;
    const u64 per_writer = quick() ? 1024 : 4096;
    const int counts[] = {1, 2, 4, 8};
    for (auto _ : st) {
        Rig rig;
        BenchDisk t = rig.add_disk("sdb", kDiskBytes);  // tracked after its snapshot stopped
        BenchDisk f = rig.add_disk("sdc", kDiskBytes);  // a live snapshot each round
        BenchDisk u = rig.add_disk("sdd", kDiskBytes);  // never hooked
        std::string err;
        Rig::Session ts;
        if (!rig.start(t, true, &ts, true, &err) || !rig.stop(&ts, &err)) {
            st.SkipWithError(err.c_str());
            report_error("writers4_tracked", err);
            return;
        }
        rig.drain_all();
        double total = 0;
        int bad = 0;
        for (const Side& side : {Side{"tracked", false}, Side{"first_write", true}}) {
            const BenchDisk& m = side.snapshot ? f : t;
            for (int writers : counts) {
                auto sets = writer_blocks(writers, per_writer, 31 + (u64)writers);
                for (const auto& s : sets) {
                    Rig::prefill(m, s);
                    Rig::prefill(u, s);
                }
                Pair p;
                for (int r = -1; r < rounds && err.empty(); r++) {
                    Rig::Session s;
                    if (side.snapshot && !rig.start(m, false, &s, true, &err)) break;
                    double a, b;
                    if (r % 2) {
                        a = run_writers(rig, m, sets, &bad);
                        b = run_writers(rig, u, sets, &bad);
                    } else {
                        b = run_writers(rig, u, sets, &bad);
                        a = run_writers(rig, m, sets, &bad);
                    }
                    if (side.snapshot && !rig.stop(&s, &err)) break;
                    if (!side.snapshot) rig.drain_all();
                    if (r < 0) continue;
                    p.a.push_back(a), p.b.push_back(b);
                    total += a + b;
                }
                if (!err.empty() || bad) break;
                double writes = (double)writers * (double)per_writer;
                std::string w = std::to_string(writers);
                report_figure("writers" + w + "_" + side.name + "_mwps", writes / median(p.a) / 1e6, "Mwrites/s");
                if (!side.snapshot)
                    report_figure("writers" + w + "_unhooked_mwps", writes / median(p.b) / 1e6, "Mwrites/s");
                if (writers == 4) report_ratio(std::string("writers4_") + side.name, p.throughput_ratio());
            }
        }
        if (err.empty() && bad) err = std::to_string(bad) + " writes failed";
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("writers4_tracked", err);
            return;
        }
        finish(st, "writers4_tracked", 0, total);
    }
}
BENCHMARK(BM_writers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
