// Which writes of a backing file lying on the snapshotted device are the driver's own: the file's
// data, whoever writes it to the disk (the lent thread from its staging buffer, the thread or the
// flusher from the file's page cache). Those are neither copied out nor recorded, so the thread
// never waits for itself and preserving a block never dirties another block of the file to be
// preserved in turn (the file would grow until its filesystem is full). Anything else is the
// filesystem's and is preserved and recorded whoever writes it, metadata the thread is made to
// write back (a journal checkpoint) included.
#include <gtest/gtest.h>

#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "tests/support/qel_fixture.h"

namespace {

class BackingWriteback : public qeltest::QelFixture {
protected:
    // A mounted one-partition disk, a snapshot of the partition started with `mode` and a thread
    // lent to it; the backing file as the thread holds it.
    struct Lent {
        sim::MemoryDisk* disk;
        struct block_device* part;
        int id;
        qeltest::LentThread* thread;
        struct file* backing;
    };
    Lent snapshot_with_thread(int mode)
    {
        sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
        int id = start_snapshot(disk.partition_dev(1), mode);
        qeltest::LentThread& t = lend_io_thread(id);
        return {&disk, disk.partition(1), id, &t, kmodel::fd_lookup(agent().task()->files, t.file_fd.load())};
    }
};

TEST_F(BackingWriteback, OnlyTheBackingFilesDataIsLeftUncopied)
{
    Lent l = snapshot_with_thread(QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(l.id, 1);
    sim::MemoryDisk& disk = *l.disk;
    struct block_device* part = l.part;
    int id = l.id;
    struct file* backing = l.backing;
    ASSERT_NE(backing, nullptr);
    ASSERT_NE(backing->f_mapping, nullptr);
    down(&workLock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);

    struct Case {
        const char* what;
        sector_t sector;
        struct address_space* mapping;
        bool by_thread;
        bool own;
        size_t bytes = 4096;
    };
    const Case cases[] = {
        {"the flusher: a page of the backing file", 80, backing->f_mapping, false, true},
        {"the flusher: a page of the device's own page cache", 88, part->bd_mapping, false, false},
        {"the flusher: a page of no file", 96, nullptr, false, false},
        {"the thread: a page of the backing file", 104, backing->f_mapping, true, true},
        {"the thread: metadata of the device's page cache", 112, part->bd_mapping, true, false},
        {"the thread: a page of no file", 120, nullptr, true, false},
        // Longer than the queue takes at once: the pieces the hook cuts off are clones, whose own
        // count of vectors is 0.
        {"the flusher: 2 MiB of the backing file", 2048, backing->f_mapping, false, true, 2u << 20},
    };
    struct task_struct* flusher = kmodel::create_kthread("kworker/u8:1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> data(c.bytes, 'f');
        disk.reset_counters();
        int records = records_queued();
        int rc;
        {
            sim::TaskScope as_flusher(flusher);
            if (c.by_thread)
                EXPECT_EQ(add_cow_thread(), 0);
            rc = qeltest::do_io(part, REQ_OP_WRITE, c.sector, data.data(), data.size(), c.mapping);
            if (c.by_thread)
                remove_cow_thread();
        }
        ASSERT_EQ(rc, 0);
        u64 blk = c.sector / 8;
        EXPECT_EQ(disk.counters().reads, c.own ? 0 : 1) << "copy-out reads";
        EXPECT_EQ(spbm_check_bit(cs->cowed, blk), c.own ? 0 : 1);
        EXPECT_EQ(records_queued() - records, c.own ? 0 : 1) << "records";
    }
    kmodel::destroy_task(flusher);
}

// A filesystem that gives a slot zeroed by fallocate unwritten extents zeroes parts of them with
// plain writes when the file's data lands in them (ext4 does, up to 32 KiB around each write);
// those writes carry no page of the file, so they are preserved, and on the snapshotted disk every
// preserved block would need a new slot that causes more of them. Once the file's own write-back
// has been seen on a snapshotted disk, new slots are therefore zeroed by writing zeros.
TEST_F(BackingWriteback, NewSlotsAreWrittenAsZerosOnceTheFileIsSeenOnASnapshottedDisk)
{
    Lent l = snapshot_with_thread(QEL_MODE_USER_SPACE_FILE);
    ASSERT_EQ(l.id, 1);
    struct block_device* part = l.part;
    int id = l.id;
    qeltest::LentThread& t = *l.thread;
    struct file* backing = l.backing;
    ASSERT_NE(backing, nullptr);
    struct block_device* snap = get_blkdev_replica(id)->disk->part0;
    std::vector<char> data(4096, 'w'), back(4096);
    // A first write of blk, then a snapshot read of it, which the thread serves after the store.
    auto first_write = [&](u64 blk) {
        ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, blk * 8, data.data(), data.size()), 0);
        ASSERT_EQ(qeltest::do_io(snap, REQ_OP_READ, blk * 8, back.data(), back.size()), 0);
        EXPECT_NE(back, data) << "block " << blk << " reads the new data through the snapshot";
    };

    first_write(0);  // chunk 0, slot 0: the file lies elsewhere as far as the driver knows
    EXPECT_EQ(t.control->fallocates.load(), 1);

    struct task_struct* flusher = kmodel::create_kthread("kworker/u8:1");
    {
        sim::TaskScope as_flusher(flusher);
        ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, 96 * 8, data.data(), data.size(), backing->f_mapping), 0);
    }
    kmodel::destroy_task(flusher);

    first_write(192);  // chunk 6, slot 1
    EXPECT_EQ(t.control->fallocates.load(), 1) << "a slot zeroed by fallocate on the snapshotted disk";
    first_write(193);  // same slot: nothing to zero
    EXPECT_EQ(t.control->fallocates.load(), 1);
}

}  // namespace
