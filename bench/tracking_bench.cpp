// Change tracking: writes to a device that is tracked after its snapshot stopped, against the
// same writes to a twin disk (same kind, size and contents) that was never hooked — a tracked
// device keeps its hook until the module goes, so the unhooked measurement needs a disk of its
// own. Then the rate at which change records are recorded and drained with several writers.
#include <atomic>
#include <cstring>
#include <thread>

#include "bench/support/bench_support.h"

using namespace qelbench;

namespace {

constexpr u64 kDiskBytes = 1ull << 30;

void BM_tracking(benchmark::State& st) {
    const int rounds = quick() ? 7 : 15;
    const u64 n = quick() ? 4096 : 16384;
    const double rate_seconds = quick() ? 1.0 : 3.0;
    const int writers = 4;
    for (auto _ : st) {
        Rig rig;
        BenchDisk t = rig.add_disk("sdb", kDiskBytes);
        BenchDisk u = rig.add_disk("sdc", kDiskBytes);
        auto blocks = random_blocks(n, 0, kDiskBytes / 4096, 21);
        Rig::prefill(t, blocks);
        Rig::prefill(u, blocks);
        std::string err;
        Rig::Session s;
        if (!rig.start(t, true, &s, true, &err) || !rig.stop(&s, &err)) {
            st.SkipWithError(err.c_str());
            report_error("tracking_only", err);
            return;
        }
        rig.drain_all();
        Pair p;
        double total = 0;
        long long recorded = 0;
        for (int r = -1; r < rounds; r++) {
            double a, b;
            if (r % 2) {
                a = time_s([&] { rig.write_blocks(t, blocks); });
                b = time_s([&] { rig.write_blocks(u, blocks); });
            } else {
                b = time_s([&] { rig.write_blocks(u, blocks); });
                a = time_s([&] { rig.write_blocks(t, blocks); });
            }
            recorded += rig.drain_all();
            if (r < 0) continue;
            p.a.push_back(a), p.b.push_back(b);
            total += a + b;
        }
        if (recorded < (long long)n * (rounds + 1)) {
            err = "fewer change records than writes: " + std::to_string(recorded);
            st.SkipWithError(err.c_str());
            report_error("tracking_only", err);
            return;
        }
        report_ratio("tracking_only", p.throughput_ratio());

        // Records per second: writers on their own tasks, the agent draining as it goes.
        std::atomic<bool> stop{false};
        std::atomic<long long> writes{0};
        std::vector<sim::Thread> ths;
        for (int w = 0; w < writers; w++) {
            ths.push_back(rig.writer().run(
                [&, w] {
                    std::vector<u8> buf(4096, (u8)w);
                    std::mt19937_64 rng(100 + w);
                    u64 nb = kDiskBytes / 4096;
                    while (!stop.load(std::memory_order_relaxed)) {
                        if (t.fs->write((rng() % nb) * 4096, buf.data(), 4096) == 0) writes.fetch_add(1);
                    }
                },
                "benchwriter"));
        }
        long long drained = 0;
        double t0 = now_s();
        while (now_s() - t0 < rate_seconds) {
            auto dr = rig.agent().drain_changes(4096);  // returns once 4096 are queued
            if (!dr) break;
            drained += (long long)dr.value.records.size();
        }
        double el = now_s() - t0;
        stop.store(true);
        long long wrote = writes.load();
        for (auto& th : ths) th.join();
        rig.drain_all();
        report_figure("records_recorded_per_s", wrote / el, "records/s");
        report_figure("records_drained_per_s", drained / el, "records/s");
        report_figure("records_writer_threads", writers, "threads");
        finish(st, "tracking_only", p.throughput_ratio(), total);
        st.counters["recorded_per_s"] = wrote / el;
        st.counters["drained_per_s"] = drained / el;
    }
}
BENCHMARK(BM_tracking)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
