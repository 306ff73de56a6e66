// Block boundaries: writes that touch only the first or the last sector of a block, or straddle
// two blocks, on the live device and on the snapshot device, for 1024- and 4096-byte blocks, on
// a partition and on a whole disk. Every sector of the device is stamped; after a table of writes
// the live device must hold exactly the new data where it was written and its old contents
// everywhere else, and the snapshot device exactly its freeze-time contents overlaid with what was
// written to the snapshot device itself. The disk completes on its interrupt-context threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using qeltest::do_io;

enum class Target { Live, Snapshot };

// A write of the table: from sector `block * spb + offset` (offset may be negative: the last
// sectors of the block before), count_blocks * spb + count_sectors sectors, where spb is the
// number of sectors per block. kEnd is the block one past the device's last.
constexpr long long kEnd = -1;
struct WriteCase {
    const char* what;
    Target target;
    long long block;
    long long offset;
    long long count_blocks;
    long long count_sectors;
};

// Each case has blocks of its own, except where it revisits a block on purpose; the order
// matters for those.
const WriteCase kCases[] = {
    {"live: first sector of a block", Target::Live, 2, 0, 0, 1},
    {"live: last sector of a block", Target::Live, 5, -1, 0, 1},
    {"live: straddles two blocks, one sector each side", Target::Live, 8, -1, 0, 2},
    {"live: from the middle of one block into the next", Target::Live, 11, 1, 1, 0},
    {"live: a whole block and the first sector of the next", Target::Live, 14, 0, 1, 1},
    {"live: four blocks, partial at both ends", Target::Live, 37, -1, 2, 2},
    {"live: again, the last sector of a block already preserved", Target::Live, 3, -1, 0, 1},
    {"live: the last sector of the device", Target::Live, kEnd, -1, 0, 1},
    {"snapshot: first sector of an untouched block", Target::Snapshot, 20, 0, 0, 1},
    {"snapshot: last sector of an untouched block", Target::Snapshot, 23, -1, 0, 1},
    {"snapshot: a whole untouched block", Target::Snapshot, 25, 0, 1, 0},
    {"snapshot: two whole untouched blocks in one request", Target::Snapshot, 44, 0, 2, 0},
    {"snapshot: straddles two untouched blocks", Target::Snapshot, 28, -1, 0, 2},
    {"snapshot: from the middle of one block into the next", Target::Snapshot, 31, 1, 1, 0},
    {"snapshot: first sector of a block the live device preserved", Target::Snapshot, 5, 0, 0, 1},
    {"snapshot: straddles a preserved and an untouched block", Target::Snapshot, 15, -1, 0, 2},
    {"live: into a block the snapshot wrote whole", Target::Live, 25, 1, 0, 1},
    {"live: into a block the snapshot wrote partly", Target::Live, 20, 1, 0, 1},
    {"snapshot: the last sector of the device, preserved by the live write", Target::Snapshot, kEnd, -1, 0, 1},
};

// How the partition is numbered: after the disk's first minor, under the extended major 259
// past a single minor, or under 259 on a disk without minors.
enum class Numbering { Minors, Extended, NoMinors };

struct Layout {
    unsigned long block_size;
    bool partition;
    Numbering numbering = Numbering::Minors;
    bool bio_based = true;
    std::string name() const
    {
        static const char* const kNumbering[] = {"", "_Extended", "_NoMinors"};
        return std::to_string(block_size) + (partition ? "_Partition" : "_WholeDisk") +
               kNumbering[(int)numbering] + (bio_based ? "" : "_MultiQueue");
    }
};

class Boundary : public qeltest::QelFixture, public ::testing::WithParamInterface<Layout> {
protected:
    static constexpr sector_t kPartStart = 2048;
    static constexpr sector_t kPartSectors = 16384;  // 8 MiB
    static constexpr u64 kDiskBytes = 12ull << 20;
};

TEST_P(Boundary, NeighboursStayIntactOnBothDevices)
{
    const Layout L = GetParam();
    const sector_t spb = L.block_size / 512;

    sim::DiskOptions o;
    o.name = "sda";
    o.size_bytes = kDiskBytes;
    o.completion = sim::CompletionMode::Threads;
    o.bio_based = L.bio_based;
    o.minors = L.numbering == Numbering::Minors ? 16 : L.numbering == Numbering::Extended ? 1 : 0;
    if (L.partition)
        o.partitions.push_back(
            sim::PartitionEntry{kPartStart, kPartSectors, L.numbering == Numbering::Minors ? 0 : MKDEV(259, 3)});
    sim::MemoryDisk& disk = make_disk(o);
    if (!L.bio_based) {
        u64* fn = agent_alloc<u64>();
        *fn = (u64)(unsigned long)&blk_mq_submit_bio;
        ASSERT_EQ(ioctl(QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS, fn), 0);
    }
    const sector_t disk_sectors = kDiskBytes / 512;
    const sector_t dev_start = L.partition ? kPartStart : 0;
    const sector_t dev_sectors = L.partition ? kPartSectors : disk_sectors;
    struct block_device* live = L.partition ? disk.partition(1) : disk.bdev();
    const dev_t dev = L.partition ? disk.partition_dev(1) : disk.dev();

    // Every sector of the disk holds version 1 stamped for its absolute disk sector; the model
    // below keeps what each device sector must hold (0 = the freeze-time version 1).
    {
        std::vector<u8> all(disk_sectors * 512);
        sim::stamp_sectors(all.data(), 0, disk_sectors, 1);
        disk.write_raw(0, all.data(), all.size());
    }
    ASSERT_NE(mount_fs(live, L.block_size), nullptr);
    int id = start_snapshot(dev);
    ASSERT_GE(id, 0);
    lend_io_thread(id);
    struct blkdev_replica* r = get_blkdev_replica(id);
    ASSERT_NE(r, nullptr);
    struct block_device* snap = r->disk->part0;
    sim::Process& user = machine().spawn("writer");

    std::vector<u64> live_seq(dev_sectors, 1), snap_seq(dev_sectors, 1);
    const long long dev_blocks = (long long)(dev_sectors / spb);
    u64 seq = 100;
    for (const WriteCase& c : kCases) {
        SCOPED_TRACE(c.what);
        long long blk = c.block == kEnd ? dev_blocks : c.block;
        long long start = blk * (long long)spb + c.offset;
        long long count = c.count_blocks * (long long)spb + c.count_sectors;
        ASSERT_GE(start, 0);
        ASSERT_LE(start + count, (long long)dev_sectors);

        std::vector<u8> data((size_t)count * 512);
        sim::stamp_sectors(data.data(), dev_start + (u64)start, (u64)count, seq);
        struct block_device* bdev = c.target == Target::Live ? live : snap;
        int rc = user.call([&] { return do_io(bdev, REQ_OP_WRITE, (sector_t)start, data.data(), data.size()); });
        ASSERT_EQ(rc, 0) << log_dump();
        std::vector<u64>& model = c.target == Target::Live ? live_seq : snap_seq;
        for (long long s = start; s < start + count; s++)
            model[(size_t)s] = seq;
        seq++;
    }

    // The live device, read raw: each written sector holds its write, every neighbour version 1;
    // the sectors of the disk outside the partition are untouched too.
    std::vector<u8> raw(disk_sectors * 512);
    disk.read_raw(0, raw.data(), raw.size());
    long bad = 0;
    for (sector_t s = 0; s < disk_sectors; s++) {
        u64 want = 1;
        if (s >= dev_start && s < dev_start + dev_sectors)
            want = live_seq[s - dev_start];
        sim::StampCheck got = sim::check_sector(raw.data() + s * 512, s);
        if (got.state != sim::StampState::Valid || got.seq != want) {
            if (bad++ < 8)
                ADD_FAILURE() << "live disk sector " << s << ": state " << (int)got.state << " seq " << got.seq
                              << ", want seq " << want;
        }
    }
    EXPECT_EQ(bad, 0);

    // The snapshot device through its own requests: the freeze-time contents, overlaid with
    // the snapshot's own writes only.
    std::vector<u8> back(dev_sectors * 512);
    const size_t chunk = 128 * 1024;
    for (size_t off = 0; off < back.size(); off += chunk) {
        size_t n = std::min(chunk, back.size() - off);
        int rc = user.call([&] { return do_io(snap, REQ_OP_READ, off / 512, back.data() + off, n); });
        ASSERT_EQ(rc, 0) << "snapshot offset " << off;
    }
    bad = 0;
    for (sector_t s = 0; s < dev_sectors; s++) {
        sim::StampCheck got = sim::check_sector(back.data() + s * 512, dev_start + s);
        if (got.state != sim::StampState::Valid || got.seq != snap_seq[s]) {
            if (bad++ < 8)
                ADD_FAILURE() << "snapshot sector " << s << ": state " << (int)got.state << " seq " << got.seq
                              << ", want seq " << snap_seq[s];
        }
    }
    EXPECT_EQ(bad, 0);

    down(&workLock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);
    EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;

    // Unhooked, every block device of the disk is back on the disk's own entry: writes reach the
    // disk directly (a bit left set over a multi-queue table is a violation of the model).
    ASSERT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    EXPECT_EQ(disk.gendisk()->fops->submit_bio == nullptr, !L.bio_based);
    std::vector<u8> after(L.block_size);
    sim::stamp_sectors(after.data(), dev_start, spb, 999);
    int rc = user.call([&] { return do_io(live, REQ_OP_WRITE, 0, after.data(), after.size()); });
    EXPECT_EQ(rc, 0) << log_dump();
    disk.read_raw(dev_start, raw.data(), after.size());
    EXPECT_EQ(memcmp(raw.data(), after.data(), after.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Boundary,
                         ::testing::Values(Layout{1024, false}, Layout{1024, true}, Layout{4096, false},
                                           Layout{4096, true}, Layout{4096, false, Numbering::Minors, false},
                                           Layout{4096, true, Numbering::Minors, false},
                                           Layout{4096, true, Numbering::Extended, false},
                                           Layout{1024, true, Numbering::NoMinors, false},
                                           Layout{4096, true, Numbering::Extended, true},
                                           Layout{4096, true, Numbering::NoMinors, true}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return i.param.name(); });

// A write submitted to the whole disk that starts inside one partition and runs into the next
// belongs to both: each partition's snapshot keeps its freeze-time contents for the part that
// fell into it, and each tracked partition records the part inside it, counted from its own
// start. Tracked on the second partition only, and on both.
struct StraddleCase {
    const char* name;
    bool first_tracked;
};

class WholeDiskStraddle : public qeltest::QelFixture, public ::testing::WithParamInterface<StraddleCase> {
protected:
    static constexpr sector_t kPartSectors = 4096;
};

std::vector<struct change_record> queued_records()
{
    std::vector<struct change_record> out;
    unsigned long flags;
    struct change_record* r;
    test_sweep_change_records();
    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry(r, &record_list, list) out.push_back(*r);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return out;
}

TEST_P(WholeDiskStraddle, BothPartitionsKeepTheirSnapshotAndRecords)
{
    const StraddleCase C = GetParam();
    sim::MemoryDisk& disk = make_disk("sda", 16ull << 20, {kPartSectors, kPartSectors});
    const sector_t disk_sectors = (16ull << 20) / 512;
    const sector_t p1 = 2048, p2 = 2048 + kPartSectors;
    {
        std::vector<u8> all(disk_sectors * 512);
        sim::stamp_sectors(all.data(), 0, disk_sectors, 1);
        disk.write_raw(0, all.data(), all.size());
    }
    ASSERT_NE(mount_fs(disk.partition(1), 4096), nullptr);
    ASSERT_NE(mount_fs(disk.partition(2), 4096), nullptr);
    const int track = QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING;
    int id1 = start_snapshot(disk.partition_dev(1), C.first_tracked ? track : QEL_MODE_USER_SPACE_FILE);
    ASSERT_GT(id1, 0);
    int id2 = start_snapshot(disk.partition_dev(2), track);
    ASSERT_GT(id2, 0);
    lend_io_thread(id1);
    lend_io_thread(id2);
    sim::Process& user = machine().spawn("writer");
    const size_t before = queued_records().size();

    // 6 blocks at the end of the first partition and 5 at the start of the second, sector 2
    // of a block: every block at both ends is touched only in part.
    const sector_t start = p2 - 6 * 8 + 2, count = 11 * 8;
    std::vector<u8> data(count * 512);
    sim::stamp_sectors(data.data(), start, count, 7);
    int rc = user.call([&] { return do_io(disk.bdev(), REQ_OP_WRITE, start, data.data(), data.size()); });
    ASSERT_EQ(rc, 0) << log_dump();

    // The live disk holds the write.
    std::vector<u8> raw(count * 512);
    disk.read_raw(start, raw.data(), raw.size());
    for (sector_t s = 0; s < count; s++)
        ASSERT_EQ(sim::check_sector(raw.data() + s * 512, start + s).seq, 7u) << "disk sector " << start + s;

    // Both snapshots: freeze-time contents everywhere.
    const int ids[2] = {id1, id2};
    const sector_t starts[2] = {p1, p2};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "first partition" : "second partition");
        struct blkdev_replica* r = get_blkdev_replica(ids[i]);
        ASSERT_NE(r, nullptr);
        std::vector<u8> back(kPartSectors * 512);
        for (size_t off = 0; off < back.size(); off += 128 * 1024) {
            rc = user.call([&] { return do_io(r->disk->part0, REQ_OP_READ, off / 512, back.data() + off, 128 * 1024); });
            ASSERT_EQ(rc, 0);
        }
        long bad = 0;
        for (sector_t s = 0; s < kPartSectors; s++) {
            sim::StampCheck got = sim::check_sector(back.data() + s * 512, starts[i] + s);
            if (got.state != sim::StampState::Valid || got.seq != 1u) {
                if (bad++ < 4)
                    ADD_FAILURE() << "snapshot sector " << s << " seq " << got.seq;
            }
        }
        EXPECT_EQ(bad, 0);
    }

    // One record per tracked partition, clipped to it and counted from its start.
    std::vector<struct change_record> recs = queued_records();
    ASSERT_GE(recs.size(), before);
    std::vector<struct change_record> mine(recs.begin() + (long)before, recs.end());
    ASSERT_EQ(mine.size(), C.first_tracked ? 2u : 1u) << log_dump();
    const struct change_record& r2 = mine.back();
    EXPECT_EQ(r2.minor, (u64)MINOR(disk.partition_dev(2)));
    EXPECT_EQ(r2.start_sector, 0u);
    EXPECT_EQ(r2.num_sectors, start + count - p2);
    if (C.first_tracked) {
        const struct change_record& r1 = mine.front();
        EXPECT_EQ(r1.minor, (u64)MINOR(disk.partition_dev(1)));
        EXPECT_EQ(r1.start_sector, start - p1);
        EXPECT_EQ(r1.num_sectors, p2 - start);
    }
    for (int id : ids) {
        down(&workLock);
        struct cow_session* cs = get_cow_session_by_id(id);
        up(&workLock);
        ASSERT_NE(cs, nullptr);
        EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;
    }
}

INSTANTIATE_TEST_SUITE_P(Tracking, WholeDiskStraddle,
                         ::testing::Values(StraddleCase{"SecondOnly", false}, StraddleCase{"Both", true}),
                         [](const ::testing::TestParamInfo<StraddleCase>& i) { return std::string(i.param.name); });

}  // namespace
