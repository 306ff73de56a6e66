// Size independence: first writes to a snapshotted 1 TiB sparse memory disk against a 1 GiB one,
// the same written set on both, sessions alternating between them. And what the driver keeps in
// memory: per GiB of snapshotted device with nothing changed, and per million preserved blocks
// (the model's outstanding allocation bytes before and after). Then how the write costs scale
// with the device's size and with the number of started sessions.
#include <thread>

#include "bench/support/bench_support.h"

using namespace qelbench;

namespace {

constexpr u64 kSmall = 1ull << 30;
constexpr u64 kLarge = 1ull << 40;

long long outstanding() { return kmodel::alloc_stats().outstanding_bytes; }

// Waits until the thread's bytes stop growing for a while (everything queued is stored or sits
// in the write-behind buffer).
void settle(const Rig::Session& s) {
    long long last = -1;
    int same = 0;
    double until = now_s() + 30;
    while (same < 20 && now_s() < until) {
        long long b = s.io->bytes_written();
        same = b == last ? same + 1 : 0;
        last = b;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_scale_1tib(benchmark::State& st) {
    const int rounds = quick() ? 7 : 11;
    const u64 n = quick() ? 4096 : 16384;
    for (auto _ : st) {
        Rig rig;
        BenchDisk small = rig.add_disk("sdb", kSmall);
        BenchDisk large = rig.add_disk("sdc", kLarge);
        auto blocks = random_blocks(n, 0, kSmall / 4096, 31);
        Rig::prefill(small, blocks);
        Rig::prefill(large, blocks);
        std::string err;
        Pair p;
        double total = 0;
        double idle_small = 0, idle_large = 0, per_block = 0;
        for (int r = -1; r < rounds && err.empty(); r++) {
            for (int k = 0; k < 2 && err.empty(); k++) {
                bool use_large = (k == 0) == (r % 2 == 0);
                BenchDisk& d = use_large ? large : small;
                Rig::Session s;
                long long m0 = outstanding();
                if (!rig.start(d, false, &s, true, &err)) break;
                long long m1 = outstanding();
                double t = time_s([&] { rig.write_blocks(d, blocks); });
                settle(s);
                long long m2 = outstanding();
                if (!rig.stop(&s, &err)) break;
                if (r < 0) continue;
                (use_large ? p.a : p.b).push_back(t);
                total += t;
                if (use_large) {
                    idle_large = (double)(m1 - m0) / (double)(kLarge >> 30);
                    // Preserved blocks: bitmaps, extent map nodes and what the thread still
                    // holds in its write-behind buffer (that buffer is the agent's, not ours).
                    per_block = (double)(m2 - m1) / (double)n;
                } else {
                    idle_small = (double)(m1 - m0) / (double)(kSmall >> 30);
                }
            }
        }
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("scale_1tib", err);
            return;
        }
        report_ratio("scale_1tib", p.cost_ratio());
        report_figure("mem_per_gib_idle_1gib_device", idle_small, "bytes/GiB");
        report_figure("mem_per_gib_idle_1tib_device", idle_large, "bytes/GiB");
        report_figure("mem_per_million_preserved", per_block * 1e6 / (1 << 20), "MiB/Mblocks");
        finish(st, "scale_1tib", p.cost_ratio(), total);
    }
}
BENCHMARK(BM_scale_1tib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// How the costs scale: first writes on a 1 GiB, 1 TiB and 16 TiB device (the same written set),
// with the driver's memory per TiB of an idle snapshot; and rewrites of preserved blocks on one
// device while 1, 4 or 16 sessions are started (every write walks the started sessions).
void BM_scaling(benchmark::State& st) {
    const int rounds = quick() ? 3 : 5;
    const u64 n = quick() ? 2048 : 8192;
    const u64 sizes[] = {1ull << 30, 1ull << 40, 1ull << 44};
    const char* size_names[] = {"1gib", "1tib", "16tib"};
    const int session_counts[] = {1, 4, 16};
    for (auto _ : st) {
        Rig rig;
        std::string err;
        double total = 0;
        auto blocks = random_blocks(n, 0, (1ull << 30) / 4096, 37);
        for (int i = 0; i < 3 && err.empty(); i++) {
            BenchDisk d = rig.add_disk(std::string("sd") + (char)('e' + i), sizes[i]);
            Rig::prefill(d, blocks);
            std::vector<double> ts;
            double idle = 0;
            for (int r = -1; r < rounds && err.empty(); r++) {
                Rig::Session s;
                long long m0 = outstanding();
                if (!rig.start(d, false, &s, true, &err)) break;
                long long m1 = outstanding();
                double t = time_s([&] { rig.write_blocks(d, blocks); });
                if (!rig.stop(&s, &err)) break;
                if (r < 0) continue;
                ts.push_back(t);
                total += t;
                idle = (double)(m1 - m0) / ((double)sizes[i] / (double)(1ull << 40));
            }
            if (!err.empty()) break;
            report_figure(std::string("first_write_us_") + size_names[i], median(ts) / n * 1e6, "us/write");
            report_figure(std::string("idle_snapshot_mem_per_tib_") + size_names[i], idle, "bytes/TiB");
        }
        // Sessions: one measured device, the others on small disks of their own.
        BenchDisk m = rig.add_disk("sdh", 1ull << 30);
        Rig::prefill(m, blocks);
        std::vector<BenchDisk> others;
        for (int i = 0; i < 15; i++) others.push_back(rig.add_disk("sdo" + std::to_string(i), 64ull << 20));
        for (int count : session_counts) {
            if (!err.empty()) break;
            Rig::Session s;
            std::vector<Rig::Session> extra((size_t)count - 1);
            bool ok = rig.start(m, false, &s, true, &err);
            for (int i = 0; ok && i < count - 1; i++) ok = rig.start(others[(size_t)i], false, &extra[(size_t)i], true, &err);
            if (ok) {
                rig.write_blocks(m, blocks);  // every block preserved: the rewrites below only walk
                std::vector<double> ts;
                for (int r = -1; r < rounds; r++) {
                    double t = time_s([&] { rig.write_blocks(m, blocks); });
                    if (r < 0) continue;
                    ts.push_back(t);
                    total += t;
                }
                report_figure("rewrite_us_sessions_" + std::to_string(count), median(ts) / n * 1e6, "us/write");
            }
            std::string e2;
            for (auto& x : extra)
                if (x.id >= 0) rig.stop(&x, &e2);
            if (s.id >= 0) rig.stop(&s, &e2);
        }
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("scaling", err);
            return;
        }
        finish(st, "scaling", 0, total);
    }
}
BENCHMARK(BM_scaling)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
