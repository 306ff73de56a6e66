// The write and read paths of a snapshotted device against the same work on an unhooked twin
// disk (same size, same blocks filled), and the lent I/O thread storing a stream of preserved
// blocks against a plain sequential pwrite.
//
// Every round starts a fresh snapshot session on the same 1 GiB memory disk (so the same random
// blocks are untouched again) and measures each path of the session back to back with the same
// work on the twin, the order of the two alternating from round to round: both sides of a pair
// then run on a machine in the same state (the same CPU speed, and the I/O thread storing the
// first writes' copies in the background for both sides of the rewrite pair). The ratios are
// those of the medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench/support/bench_support.h"
#include "sim/files.h"
#include "sim/syscalls.h"

using namespace qelbench;

namespace {

constexpr u64 kDiskBytes = 1ull << 30;

void BM_write_paths(benchmark::State& st) {
    const int rounds = quick() ? 7 : 11;
    const u64 n = quick() ? 4096 : 16384;
    for (auto _ : st) {
        Rig rig;
        BenchDisk d = rig.add_disk("sdb", kDiskBytes);
        BenchDisk u = rig.add_disk("sdc", kDiskBytes);  // never hooked
        auto blocks = random_blocks(n, 0, (kDiskBytes / 4096) * 3 / 4, 11);
        Rig::prefill(d, blocks);
        Rig::prefill(u, blocks);
        Pair first, rewrite, read;
        std::string err;
        double total = 0;
        // One side of a pair, then the other; which goes first alternates with the round.
        auto pair = [&](int r, Pair& p, auto hooked, auto plain) {
            double a, b;
            if (r % 2) {
                a = time_s(hooked);
                b = time_s(plain);
            } else {
                b = time_s(plain);
                a = time_s(hooked);
            }
            if (r >= 0) p.a.push_back(a), p.b.push_back(b);
            total += r >= 0 ? a + b : 0;
        };
        // Warm-up round: first touches of the model's caches and the backing file path.
        for (int r = -1; r < rounds && err.empty(); r++) {
            Rig::Session s;
            if (!rig.start(d, false, &s, true, &err)) break;
            pair(r, read, [&] { rig.read_blocks(d, blocks); }, [&] { rig.read_blocks(u, blocks); });
            pair(r, first, [&] { rig.write_blocks(d, blocks); }, [&] { rig.write_blocks(u, blocks); });
            pair(r, rewrite, [&] { rig.write_blocks(d, blocks); }, [&] { rig.write_blocks(u, blocks); });
            if (!rig.stop(&s, &err)) break;
        }
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("cow_first_write", err);
            return;
        }
        report_ratio("cow_first_write", first.throughput_ratio());
        report_ratio("cow_rewrite", rewrite.throughput_ratio());
        report_ratio("hooked_read", read.throughput_ratio());
        report_figure("unhooked_write_us", median(first.b) / n * 1e6, "us/write");
        report_figure("cow_first_write_us", median(first.a) / n * 1e6, "us/write");
        finish(st, "cow_first_write", first.throughput_ratio(), total);
        st.counters["cow_rewrite"] = rewrite.throughput_ratio();
        st.counters["hooked_read"] = read.throughput_ratio();
    }
}
BENCHMARK(BM_write_paths)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Waits (real time) until the thread has written at least `bytes` to the backing file.
bool wait_stored(const Rig::Session& s, long long bytes, double timeout_s = 60) {
    double until = now_s() + timeout_s;
    while (s.io->bytes_written() < bytes) {
        if (now_s() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The time the lent I/O thread takes to store the copies of q first writes, against q * 4 KiB of
// the same data written with pwrite in the pieces of the thread's write-behind buffer (1 MiB).
// Neither side pays its setup inside the timing: the thread is lent (staging buffer mapped,
// backing file open, serving) and the baseline's file is open before either clock starts. The
// backing file is held while the writes queue their copies, so the thread stores nothing (it
// sleeps at its first file call) until its clock starts with the release.
void BM_io_thread_store(benchmark::State& st) {
    const int rounds = quick() ? 5 : 9;
    const u64 q = quick() ? 2048 : 8192;  // 8 or 32 MiB
    const size_t piece = 1u << 20;
    for (auto _ : st) {
        Rig rig;
        BenchDisk d = rig.add_disk("sdb", kDiskBytes);
        std::vector<u64> blocks(q);
        for (u64 i = 0; i < q; i++) blocks[i] = i;
        sim::Process& ap = rig.agent_process();
        // Both sides write the same distinct data: the blocks the first writes preserve hold this
        // stream, and the baseline writes it from a buffer as large as the whole stream.
        const size_t stream = (size_t)(q * 4096);
        char* ubuf = static_cast<char*>(ap.map(stream));
        for (size_t i = 0; i < stream; i += 8) {
            u64 v = i * 0x9E3779B97F4A7C15ull;
            std::memcpy(ubuf + i, &v, 8);
        }
        for (size_t off = 0; off < stream; off += piece)
            d.disk->write_raw(off / 512, ubuf + off, std::min(piece, stream - off));
        Pair p;
        std::string err;
        double total = 0;
        const long long want = (long long)(q * 4096 / piece * piece);
        for (int r = -1; r < rounds && err.empty(); r++) {
            Rig::Session s;
            if (!rig.start(d, false, &s, true, &err)) break;
            std::shared_ptr<sim::FileControl> backing = ap.call([&] {
                struct file* f = fget((unsigned)s.io->file_fd());
                auto c = sim::host_file_control(f);
                if (f) fput(f);
                return c;
            });
            if (!backing) {
                err = "the backing file is not a host file";
                rig.stop(&s);
                break;
            }
            backing->hold();
            rig.write_blocks(d, blocks);
            if (s.io->bytes_written() != 0) err = "the I/O thread stored through a held file";
            auto store = [&] {
                return time_s([&] {
                    backing->release();
                    if (!wait_stored(s, want)) err = "the I/O thread did not store the stream";
                });
            };
            std::string path = rig.temp("plain");
            auto plain = [&] {
                return ap.call([&] {
                    int fd = sim::open_host_file(path, O_RDWR | O_CREAT | O_TRUNC);
                    if (fd < 0) {
                        err = "cannot open the baseline's file";
                        return 0.0;
                    }
                    double t = time_s([&] {
                        for (long long off = 0; off < want; off += (long long)piece)
                            if (sim::sys_pwrite(fd, ubuf + off, piece, off) != (ssize_t)piece) err = "pwrite failed";
                    });
                    sim::sys_close(fd);
                    return t;
                });
            };
            // Which side goes first alternates with the round, as in the pairs above: the second
            // one writes while the host writes back what the first one left dirty.
            double ta, tb;
            if (r % 2) {
                tb = plain();
                ta = store();
            } else {
                ta = store();
                tb = plain();
            }
            backing->release();
            std::error_code ec;
            std::filesystem::remove(path, ec);
            if (!err.empty() || !rig.stop(&s, &err)) break;
            if (r < 0) continue;
            p.a.push_back(ta), p.b.push_back(tb);
            total += ta + tb;
        }
        if (!err.empty()) {
            st.SkipWithError(err.c_str());
            report_error("io_thread_store", err);
            return;
        }
        report_ratio("io_thread_store", p.throughput_ratio());
        report_figure("io_thread_store_mib_s", (double)want / median(p.a) / (1 << 20), "MiB/s");
        report_figure("io_thread_store_pwrite_mib_s", (double)want / median(p.b) / (1 << 20), "MiB/s");
        finish(st, "io_thread_store", p.throughput_ratio(), total);
    }
}
BENCHMARK(BM_io_thread_store)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
