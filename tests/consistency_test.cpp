// The point of the data path: a snapshot taken while writers run presents exactly the device as
// it was at the freeze, and change tracking reports every range written after it.
//
// Several writer threads write stamped, randomly placed ranges through the filesystem before,
// during and after the start of a tracked snapshot. The device's raw contents are captured at the
// moment the filesystem is frozen (no write can be in flight then), the snapshot device is read
// back after the writers have finished, and every write that began after the freeze must appear
// in the change records. Set QEL_SEED to replay a run; the seed is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/filter.h"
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

// Where the snapshotted device sits and what stands around it: the whole disk, or a partition
// numbered after the disk's first minor, under the extended major 259 past a single minor, or
// under 259 on a disk without minors; a disk with its own request entry or on the multi-queue
// path; and, with `filtered`, another module's filter that hooks the disk after the snapshot
// started and stands above our hook while the writers run.
enum class Place { WholeDisk, Partition, Extended, NoMinors };

struct Layout {
    const char* name;
    Place place;
    bool bio_based;
    bool filtered;
};

class Consistency : public qeltest::QelFixture, public ::testing::WithParamInterface<Layout> {};

TEST_P(Consistency, SnapshotTakenUnderWritersReadsBackTheFrozenDevice)
{
    const Layout L = GetParam();
    u64 seed = 0;
    if (const char* s = std::getenv("QEL_SEED"))
        seed = std::strtoull(s, nullptr, 0);
    else
        seed = (u64)std::chrono::steady_clock::now().time_since_epoch().count();
    std::printf("consistency seed: %llu (QEL_SEED=%llu to replay)\n", (unsigned long long)seed,
                (unsigned long long)seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    sim::DiskOptions o;
    o.name = "sda";
    o.size_bytes = 64ull << 20;
    o.bio_based = L.bio_based;
    o.minors = L.place == Place::Extended ? 1 : L.place == Place::NoMinors ? 0 : 16;
    const bool partition = L.place != Place::WholeDisk;
    // The partition covers the region the writers use and is stamped for its own sectors.
    const sector_t base = partition ? 2048 : 0;
    if (partition)
        o.partitions.push_back(
            sim::PartitionEntry{base, 2 * kRegion, L.place == Place::Partition ? 0 : MKDEV(259, 5)});
    sim::MemoryDisk& disk = make_disk(o);
    struct block_device* target = partition ? disk.partition(1) : disk.bdev();
    const dev_t target_dev = partition ? disk.partition_dev(1) : disk.dev();
    if (!L.bio_based) {
        u64* fn = agent_alloc<u64>();
        *fn = (u64)(unsigned long)&blk_mq_submit_bio;
        ASSERT_EQ(ioctl(QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS, fn), 0);
    }
    {
        std::vector<u8> init(kRegion * 512);
        sim::stamp_sectors(init.data(), 0, kRegion, 1);
        disk.write_raw(base, init.data(), init.size());
    }
    sim::FileSystem& fs = *mount_fs(target, 4096);

    // The device as it is while frozen: the moment the snapshot captures.
    std::vector<u8> frozen(kRegion * 512);
    std::atomic<bool> captured{false};
    kmodel::on_sync_point("fs_frozen", [&] {
        if (captured.exchange(true))
            return;
        disk.read_raw(base, frozen.data(), frozen.size());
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

    int id = start_snapshot(target_dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(captured.load());
    lend_io_thread(id);
    std::unique_ptr<sim::StackedFilter> filter;
    if (L.filtered)
        filter = std::make_unique<sim::StackedFilter>(disk);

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
    if (filter) {
        EXPECT_GT(filter->passes(), 0);
        EXPECT_TRUE(filter->unhook());  // off before ours, in the order they went on
    }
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
    req->cru = uaddr(cru);
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), n);
    EXPECT_EQ(req->tracking, 1);
    std::vector<int> covered(kRegion, 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(cru[i].major, MAJOR(target_dev));
        EXPECT_EQ(cru[i].minor, MINOR(target_dev));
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

INSTANTIATE_TEST_SUITE_P(Layouts, Consistency,
                         ::testing::Values(Layout{"WholeDisk", Place::WholeDisk, true, false},
                                           Layout{"ExtendedPartitionMultiQueue", Place::Extended, false, false},
                                           Layout{"PartitionOfADiskWithoutMinors", Place::NoMinors, true, false},
                                           Layout{"PartitionUnderAFilter", Place::Partition, true, true},
                                           Layout{"ExtendedMultiQueueUnderAFilter", Place::Extended, false, true}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The backing file on a filesystem of a simulated disk: the I/O thread stores preserved blocks
// with bios of its own, and when that disk is hooked (another partition of the snapshotted disk,
// or the snapshotted partition itself) they enter our handler. The thread registry lets them
// pass: they are not copied out (the thread would wait for itself) and not recorded. The
// snapshot reads its preserved blocks back through the same file.
struct BackingPlace {
    const char* name;
    int where;  // 0: another disk, 1: the other partition of the snapshotted disk, 2: inside the snapshotted partition
};

class BackingOnADisk : public qeltest::QelFixture, public ::testing::WithParamInterface<BackingPlace> {};

TEST_P(BackingOnADisk, TheIoThreadsOwnWritesAreNeitherCopiedNorRecorded)
{
    const BackingPlace P = GetParam();
    constexpr sector_t kPart = 16384;           // 8 MiB partitions from sector 2048
    constexpr int kWrites = 32;                  // one 4 KiB write every other block, from block 0
    constexpr u64 kExtent = 4ull << 20;          // the backing file's room
    sim::MemoryDisk& disk = make_disk("sda", 24ull << 20, {kPart, kPart});
    sim::MemoryDisk* other = P.where == 0 ? &make_disk("sdb", 8ull << 20) : nullptr;
    {
        std::vector<u8> init(kPart * 512);
        sim::stamp_sectors(init.data(), 2048, kPart, 1);
        disk.write_raw(2048, init.data(), init.size());
    }
    struct block_device* p1 = disk.partition(1);
    ASSERT_NE(mount_fs(p1, 4096), nullptr);
    int id = start_snapshot(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GT(id, 0);
    struct block_device* home = P.where == 0 ? other->bdev() : P.where == 1 ? disk.partition(2) : p1;
    const u64 at = P.where == 2 ? kExtent : 0;  // the second half of the snapshotted partition
    qeltest::LentThread& t = lend_io_thread(id, 1u << 20, sim::on_device(home, at, kExtent));
    ASSERT_GE(t.file_fd.load(), 0);
    down_write(&session_list_lock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up_write(&session_list_lock);
    ASSERT_NE(cs, nullptr);

    // Drain what the start itself left.
    auto drain = [&]() {
        auto* req = agent_alloc<change_recrod_request_v2>();
        req->size = 0;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), 0);
        std::vector<change_record_usr_v2> out;
        int n = req->inqueue;
        if (n <= 0)
            return out;
        auto* cru = agent_alloc<change_record_usr_v2>((size_t)n);
        req->size = n;
        req->cru = uaddr(cru);
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), n);
        out.assign(cru, cru + n);
        return out;
    };
    drain();

    sim::Process& user = machine().spawn("writer");
    std::vector<u8> data(4096);
    for (int i = 0; i < kWrites; i++) {
        sim::stamp_sectors(data.data(), 2048 + (sector_t)i * 16, 8, 2);
        ASSERT_EQ(user.call([&] { return qeltest::do_io(p1, REQ_OP_WRITE, (sector_t)i * 16, data.data(), 4096); }), 0);
    }
    // The thread has taken every copy-out off its queue and stored it.
    auto drained = [&] {
        unsigned long flags;
        spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
        bool empty = !cs->thread_info->io_threads[0] || !cs->thread_info->io_threads[0]->bio_list.head;
        spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
        for (int i = 0; empty && i < kWrites; i++)
            empty = spbm_check_bit(cs->cowed, (u64)i * 2) == 1;
        return empty;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!drained() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(drained()) << log_dump();
    EXPECT_GT(t.control->bytes_written.load(), 0);
    EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;

    // The file's bytes are on the device, not in the host file.
    std::vector<u8> extent(kExtent);
    sector_t home_start = home->bd_start_sect;
    (P.where == 0 ? *other : disk).read_raw(home_start + at / 512, extent.data(), extent.size());
    EXPECT_NE(std::count(extent.begin(), extent.end(), 0), (long)extent.size()) << "nothing reached the device";

    // Only the writer's writes are recorded, once each; the thread's own are not.
    std::vector<change_record_usr_v2> recs = drain();
    EXPECT_EQ(recs.size(), (size_t)kWrites);
    for (const auto& r : recs) {
        EXPECT_EQ(r.minor, (u64)MINOR(disk.partition_dev(1)));
        EXPECT_LT(r.start_sector, (u64)kWrites * 16) << "a record of the I/O thread's own write";
    }
    // Its writes into the snapshotted partition were not copied out.
    if (P.where == 2) {
        for (u64 b = at / 4096; b < at / 4096 + 64; b++)
            ASSERT_EQ(spbm_check_bit(cs->cowed, b), 0) << "block " << b << " of the backing file was copied out";
    }

    // The snapshot serves the preserved blocks from the file on the device.
    struct blkdev_replica* r = get_blkdev_replica(id);
    ASSERT_NE(r, nullptr);
    std::vector<u8> back((size_t)kWrites * 16 * 512);
    ASSERT_EQ(user.call([&] { return qeltest::do_io(r->disk->part0, REQ_OP_READ, 0, back.data(), back.size()); }), 0);
    for (sector_t s = 0; s < (sector_t)kWrites * 16; s++) {
        sim::StampCheck c = sim::check_sector(back.data() + s * 512, 2048 + s);
        ASSERT_EQ(c.state, sim::StampState::Valid) << "snapshot sector " << s;
        ASSERT_EQ(c.seq, 1u) << "snapshot sector " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, BackingOnADisk,
                         ::testing::Values(BackingPlace{"AnotherDisk", 0}, BackingPlace{"TheOtherPartition", 1},
                                           BackingPlace{"InsideTheSnapshottedPartition", 2}),
                         [](const ::testing::TestParamInfo<BackingPlace>& i) { return std::string(i.param.name); });

}  // namespace
