// Reads of the snapshot device against live writes and writes to the snapshot device of the same
// blocks, under the model's preemption storm and with the live device completing on interrupt
// threads, so that reads forwarded to the live device stay in flight for a while. No sync point is
// placed: the storm opens the windows by itself. Every sector carries a stamp; a read of the
// snapshot must return, for each block, what it held at the freeze or what was last written to
// the snapshot device itself, never what a live write put there later.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

constexpr u64 kBlocks = 512;  // the blocks raced over
constexpr sector_t kSpb = 8;
constexpr u64 kSnapSeq = 1u << 20;  // stamps of writes to the snapshot device start here

class SnapshotStorm : public qeltest::QelFixture, public ::testing::WithParamInterface<int> {};

TEST_P(SnapshotStorm, SnapshotReadsNeverSeeLaterLiveWrites)
{
    sim::DiskOptions o;
    o.name = "sds";
    o.size_bytes = 64ull << 20;
    sim::MemoryDisk& disk = make_disk(o);
    disk.set_completion(sim::CompletionMode::Threads, 2);
    std::vector<u8> buf(kBlocks * 4096);
    sim::stamp_sectors(buf.data(), 0, kBlocks * kSpb, 1);
    disk.write_raw(0, buf.data(), buf.size());
    mount_fs(disk.bdev(), 4096);
    int id = start_snapshot(disk.dev());
    ASSERT_GE(id, 0);
    lend_io_thread(id);
    struct block_device* snap = get_blkdev_replica(id)->disk->part0;

    // What each block of the snapshot may hold: 1 (the freeze) until the snapshot device's own
    // write of it returned; from then on that write's stamp (a reader that raced the write may
    // see either).
    std::vector<std::atomic<u64>> snap_written(kBlocks);
    for (auto& s : snap_written)
        s.store(0);

    const unsigned long long seed = sweep::storm_seed("snapshot storm", GetParam());
    kmodel::set_preemption_storm(seed, sweep::kStormPermille);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    sim::Process& users = machine().spawn("users");

    // Live writers: long writes over every other block first (fragmented claims, batch windows),
    // then the rest, with new sequences.
    sim::Thread writer = users.run([&] {
        std::mt19937_64 rng(seed);
        for (u64 seq = 2; seq < 6 && !stop.load(); seq++) {
            for (u64 start = 0; start < kBlocks; start += 64) {
                for (u64 b = start + (seq & 1); b < start + 64; b += 2) {
                    std::vector<u8> d(4096);
                    sim::stamp_sectors(d.data(), b * kSpb, kSpb, seq);
                    qeltest::do_io(disk.bdev(), REQ_OP_WRITE, b * kSpb, d.data(), d.size());
                }
                std::vector<u8> d(64 * 4096);
                sim::stamp_sectors(d.data(), start * kSpb, 64 * kSpb, seq);
                qeltest::do_io(disk.bdev(), REQ_OP_WRITE, start * kSpb, d.data(), d.size());
            }
        }
    });
    // A writer of the snapshot device itself (a journal replay does this), a block at a time.
    sim::Thread snap_writer = users.run([&] {
        std::mt19937_64 rng(seed ^ 0x5eed);
        for (u64 i = 0; i < 200 && !stop.load(); i++) {
            u64 b = rng() % kBlocks;
            std::vector<u8> d(4096);
            sim::stamp_sectors(d.data(), b * kSpb, kSpb, kSnapSeq + i);
            if (qeltest::do_io(snap, REQ_OP_WRITE, b * kSpb, d.data(), d.size()) == 0)
                snap_written[b].store(kSnapSeq + i);
        }
    });
    // Readers of the snapshot, a run of blocks at a time.
    auto reader_body = [&](unsigned salt) {
        std::mt19937_64 rng(seed + salt);
        while (!stop.load()) {
            u64 b = rng() % (kBlocks - 8), n = 1 + rng() % 8;
            std::vector<u64> before(n);
            for (u64 k = 0; k < n; k++)
                before[k] = snap_written[b + k].load();
            std::vector<u8> d(n * 4096);
            if (qeltest::do_io(snap, REQ_OP_READ, b * kSpb, d.data(), d.size()) != 0)
                continue;
            reads.fetch_add(1);
            for (u64 k = 0; k < n; k++) {
                u64 after = snap_written[b + k].load();
                for (sector_t s = 0; s < kSpb; s++) {
                    sim::StampCheck c = sim::check_sector(d.data() + (k * kSpb + s) * 512, (b + k) * kSpb + s);
                    bool ok = c.state == sim::StampState::Valid &&
                              (c.seq == 1 || c.seq >= kSnapSeq) &&
                              (c.seq == 1 ? before[k] == 0 || after == 0 : true);
                    if (!ok)
                        bad.fetch_add(1);
                }
            }
        }
    };
    sim::Thread r1 = users.run([&] { reader_body(1); });
    sim::Thread r2 = users.run([&] { reader_body(2); });
    writer.join();
    snap_writer.join();
    stop.store(true);
    r1.join();
    r2.join();
    kmodel::stop_preemption_storm();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "sectors read from the snapshot that it never held (seed " << seed << ")";
}

INSTANTIATE_TEST_SUITE_P(Seeds, SnapshotStorm, ::testing::Range(0, sweep::kStormCases));

}  // namespace
