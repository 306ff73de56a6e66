// Reads of the snapshot device against reads of the same bytes without it, each side into a
// buffer of its own. Unchanged blocks: 1 MiB reads of the snapshot device (the driver cuts each
// into blocks and forwards them to the live device, in the agent's task) against the same 1 MiB
// direct reads of the live device. Preserved blocks: 1 MiB reads of the snapshot device (the
// driver queues each block to the lent I/O thread, which reads the backing file and completes
// it, so each request crosses to that thread and back) against a plain sequential pread of the
// same number of bytes from the backing file in the agent's task. Both pairs alternate inside
// one session.
#include <fcntl.h>

#include <cstring>
#include <thread>

#include "bench/support/bench_support.h"
#include "sim/files.h"
#include "sim/syscalls.h"

using namespace qelbench;

namespace {

constexpr u64 kDiskBytes = 1ull << 30;
constexpr size_t kPiece = 1u << 20;

void BM_snap_reads(benchmark::State& st) {
    const int rounds = quick() ? 5 : 11;
    const u64 blocks = quick() ? 2048 : 4096;  // 8 or 16 MiB per read pass
    const u64 unchanged_first = 200000, preserved_first = 100000;
    for (auto _ : st) {
        Rig rig;
        BenchDisk d = rig.add_disk("sdb", kDiskBytes);
        Rig::prefill_range(d, unchanged_first, blocks);
        Rig::prefill_range(d, preserved_first, blocks);
        std::string err;
        Rig::Session s;
        if (!rig.start(d, false, &s, true, &err)) {
            st.SkipWithError(err.c_str());
            report_error("snap_read_unchanged", err);
            return;
        }
        // Preserve the second region: whole-block writes, then wait until the thread has written
        // every full write-behind buffer of it.
        std::vector<u64> pres(blocks);
        for (u64 i = 0; i < blocks; i++) pres[i] = preserved_first + i;
        rig.write_blocks(d, pres);
        const long long bytes = (long long)(blocks * 4096);
        double until = now_s() + 60;
        while (s.io->bytes_written() < bytes - (long long)kPiece && now_s() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));

        agent::Agent& ag = rig.agent();
        sim::Process& ap = rig.agent_process();
        void* ubuf = ap.map(kPiece);   // the snapshot side's buffer
        void* bbuf = ap.map(kPiece);   // the baseline's own
        auto snap = ag.open_snapshot(s.id);
        int live = ap.call([&] { return sim::sys_open_dev(sim::NodeKind::Block, d.dev, O_RDONLY | O_DIRECT); });
        int bfd = sim::open_host_file(ap, s.backing, O_RDONLY);
        if (!snap || live < 0 || bfd < 0) {
            err = "could not open the devices / backing file";
            st.SkipWithError(err.c_str());
            report_error("snap_read_unchanged", err);
            return;
        }
        auto read_snap = [&](u64 first) {
            for (u64 off = 0; off < blocks * 4096; off += kPiece)
                if (!ag.read_snapshot(snap.value, first * 4096 + off, ubuf, kPiece)) err = "snapshot read failed";
        };
        auto pread_fd = [&](int fd, u64 base) {
            ap.call([&] {
                for (u64 off = 0; off < blocks * 4096; off += kPiece)
                    if (sim::sys_pread(fd, bbuf, kPiece, (loff_t)(base + off)) != (ssize_t)kPiece) err = "pread failed";
            });
        };
        Pair unchanged, preserved;
        double total = 0;
        for (int r = -1; r < rounds && err.empty(); r++) {
            double a1 = time_s([&] { read_snap(unchanged_first); });
            double b1 = time_s([&] { pread_fd(live, unchanged_first * 4096); });
            double a2 = time_s([&] { read_snap(preserved_first); });
            double b2 = time_s([&] { pread_fd(bfd, 0); });
            if (r < 0) continue;
            unchanged.a.push_back(a1), unchanged.b.push_back(b1);
            preserved.a.push_back(a2), preserved.b.push_back(b2);
            total += a1 + b1 + a2 + b2;
        }
        ap.call([&] {
            sim::sys_close(live);
            sim::sys_close(bfd);
        });
        ag.close_fd(snap.value);
        std::string e2;
        rig.stop(&s, &e2);
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("snap_read_unchanged", err);
            return;
        }
        report_ratio("snap_read_unchanged", unchanged.throughput_ratio());
        report_ratio("snap_read_preserved", preserved.throughput_ratio());
        report_figure("snap_read_unchanged_mib_s", blocks * 4096.0 / median(unchanged.a) / (1 << 20), "MiB/s");
        report_figure("snap_read_preserved_mib_s", blocks * 4096.0 / median(preserved.a) / (1 << 20), "MiB/s");
        finish(st, "snap_read_unchanged", unchanged.throughput_ratio(), total);
        st.counters["snap_read_preserved"] = preserved.throughput_ratio();
    }
}
BENCHMARK(BM_snap_reads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
