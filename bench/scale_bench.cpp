// Size independence: first writes to a snapshotted 1 TiB sparse memory disk against a 1 GiB one,
// the same written set on both, sessions alternating between them. And what the driver keeps in
// memory: per GiB of snapshotted device with nothing changed, and per million preserved blocks
// (the model's outstanding allocation bytes before and after).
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

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
