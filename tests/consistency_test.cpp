// The point of the data path: a snapshot taken while writers run presents exactly the device as
// it was at the freeze, and change tracking reports every range written after it.
//
// Several writer threads write stamped, randomly placed ranges through the filesystem before,
// during and after the start of a tracked snapshot. The device's raw contents are captured at the
// moment the filesystem is frozen (no write can be in flight then), the snapshot device is read
// back after the writers have finished, and every write that began after the freeze must appear
// in the change records. Set QEL_SEED to replay a run; the seed is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr sector_t kRegion = 8192;  // sectors the writers touch (4 MiB)
constexpr int kWriters = 4;

int read_bdev(struct block_device* bdev, sector_t sector, void* data, size_t bytes)
{
    return qeltest::do_io(bdev, REQ_OP_READ, sector, data, bytes);
}

struct Written {
    sector_t sector;
    sector_t count;
    bool after_freeze;  // the write began after the freeze point: it must be recorded
};

class Consistency : public qeltest::QelFixture {};

TEST_F(Consistency, SnapshotTakenUnderWritersReadsBackTheFrozenDevice)
{
    u64 seed = 0;
    if (const char* s = std::getenv("QEL_SEED"))
        seed = std::strtoull(s, nullptr, 0);
    else
        seed = (u64)std::chrono::steady_clock::now().time_since_epoch().count();
    std::printf("consistency seed: %llu (QEL_SEED=%llu to replay)\n", (unsigned long long)seed,
                (unsigned long long)seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    sim::MemoryDisk& disk = make_disk("sda", 64ull << 20);
    {
        std::vector<u8> init(kRegion * 512);
        sim::stamp_sectors(init.data(), 0, kRegion, 1);
        disk.write_raw(0, init.data(), init.size());
    }
    sim::FileSystem& fs = *mount_fs(disk.bdev(), 4096);

    // The device as it is while frozen: the moment the snapshot captures.
    std::vector<u8> frozen(kRegion * 512);
    std::atomic<bool> captured{false};
    kmodel::on_sync_point("fs_frozen", [&] {
        if (captured.exchange(true))
            return;
        disk.read_raw(0, frozen.data(), frozen.size());
    });

    std::mutex mu;
    std::vector<Written> written;
    std::atomic<bool> stop{false};
    std::atomic<u64> seq{2};
    std::atomic<int> failures{0};
    std::atomic<long> writes_done{0};
    sim::Process& wp = machine().spawn("writer");
    std::vector<sim::Thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.push_back(wp.run([&, w] {
            std::mt19937_64 rng(seed + (u64)w);
            std::vector<u8> buf(32 * 512);
            while (!stop.load()) {
                sector_t count = 1 + rng() % 32;
                sector_t sector = rng() % (kRegion - count + 1);
                u64 s = seq.fetch_add(1);
                sim::stamp_sectors(buf.data(), sector, count, s);
                bool after = captured.load();
                if (fs.write(sector * 512, buf.data(), count * 512) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                writes_done.fetch_add(1);
                std::lock_guard<std::mutex> g(mu);
                written.push_back({sector, count, after});
            }
        }));
    }
    while (writes_done.load() < 200)
        std::this_thread::sleep_for(1ms);

    int id = start_snapshot(disk.dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(captured.load());
    lend_io_thread(id);

    // Reads of the snapshot device while the writers go on see the frozen contents too: each
    // block is served from the live device, the backing file or after its copy-out, whichever
    // state the writers have left it in.
    struct blkdev_replica* live_r = get_blkdev_replica(id);
    ASSERT_NE(live_r, nullptr);
    struct block_device* live_snap = live_r->disk->part0;
    std::atomic<long> racing_reads{0}, racing_mismatches{0}, racing_failures{0};
    sim::Process& rp = machine().spawn("racing-reader");
    sim::Thread racer = rp.run([&] {
        std::mt19937_64 rng(seed ^ 0x5eed);
        std::vector<u8> buf(64 * 512);
        while (!stop.load()) {
            sector_t count = 1 + rng() % 64;
            sector_t sector = rng() % (kRegion - count + 1);
            if (read_bdev(live_snap, sector, buf.data(), count * 512) != 0) {
                racing_failures.fetch_add(1);
                continue;
            }
            racing_reads.fetch_add(1);
            if (memcmp(buf.data(), frozen.data() + sector * 512, count * 512) != 0)
                racing_mismatches.fetch_add(1);
        }
    });

    long at_start = writes_done.load();
    while (writes_done.load() < at_start + 600 || racing_reads.load() < 20)
        std::this_thread::sleep_for(1ms);
    stop.store(true);
    for (auto& t : writers)
        t.join();
    racer.join();
    EXPECT_EQ(racing_failures.load(), 0);
    EXPECT_EQ(racing_mismatches.load(), 0) << "of " << racing_reads.load() << " reads during the writes";
    kmodel::clear_sync_points();
    EXPECT_EQ(failures.load(), 0);

    // The snapshot device reads back the frozen contents, sector for sector.
    struct blkdev_replica* r = get_blkdev_replica(id);
    ASSERT_NE(r, nullptr);
    struct block_device* snap = r->disk->part0;
    sim::Process& reader = machine().spawn("reader");
    std::vector<u8> back(kRegion * 512);
    const size_t chunk = 64 * 1024;
    for (size_t off = 0; off < back.size(); off += chunk) {
        int rc = reader.call([&] { return read_bdev(snap, off / 512, back.data() + off, chunk); });
        ASSERT_EQ(rc, 0) << "offset " << off;
    }
    long mismatches = 0;
    for (sector_t s = 0; s < kRegion; s++) {
        if (memcmp(back.data() + s * 512, frozen.data() + s * 512, 512) != 0) {
            if (mismatches++ < 5) {
                sim::StampCheck want = sim::check_sector(frozen.data() + s * 512, s);
                sim::StampCheck got = sim::check_sector(back.data() + s * 512, s);
                ADD_FAILURE() << "sector " << s << ": snapshot holds seq " << got.seq << ", frozen seq " << want.seq;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    down(&workLock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);
    EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;

    // Every write that began after the freeze is covered by the change records.
    auto* req = agent_alloc<change_recrod_request_v2>();
    req->size = 0;
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), 0);
    int n = req->inqueue;
    ASSERT_GT(n, 0);
    auto* cru = agent_alloc<change_record_usr_v2>((size_t)n);
    req->size = n;
    req->cru = (u64)(unsigned long)cru;
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), n);
    EXPECT_EQ(req->tracking, 1);
    std::vector<int> covered(kRegion, 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(cru[i].major, MAJOR(disk.dev()));
        EXPECT_EQ(cru[i].minor, MINOR(disk.dev()));
        for (u64 s = cru[i].start_sector; s < cru[i].start_sector + cru[i].num_sectors && s < kRegion; s++)
            covered[s] = 1;
    }
    long required = 0, missing = 0;
    for (const Written& w : written) {
        if (!w.after_freeze)
            continue;
        required++;
        for (sector_t s = w.sector; s < w.sector + w.count; s++) {
            if (!covered[s]) {
                if (missing++ < 5)
                    ADD_FAILURE() << "write of " << w.count << " sectors at " << w.sector << " not recorded";
                break;
            }
        }
    }
    EXPECT_GT(required, 0);
    EXPECT_EQ(missing, 0);
    std::printf("consistency: %zu writes (%ld after the freeze), %d records, %ld snapshot reads during the writes\n",
                written.size(), required, n, racing_reads.load());
}

}  // namespace
