// Reads of the snapshot device against writes of the same blocks, live and to the snapshot
// device itself, with the live device's reads held in flight so that each window stays open as
// long as the test wants. Every sector carries a stamp (its number and a sequence), so a read
// proves which version it returned: a read of the snapshot must return what the block held at
// the freeze, whatever was written meanwhile. A request that must wait for a block must not spin
// on its CPU meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;
using qeltest::do_io;

constexpr sector_t kSpb = 8;  // sectors of a 4096-byte block

// Forgets the callbacks of the sync points when the test ends, also through a failed assertion.
struct ClearSyncPoints {
    ~ClearSyncPoints() { kmodel::clear_sync_points(); }
};

// Polls cond every millisecond until it holds or `bound` (real time) passed.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds bound = 10s)
{
    auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool is_copy_out(const struct bio* b) { return b->bi_pool == &copy_bioset; }

class SnapshotRaces : public qeltest::QelFixture {
protected:
    void SetUp() override
    {
        qeltest::QelFixture::SetUp();
        if (!kmodel::driver_sync_points())
            GTEST_SKIP() << "the driver's sync points are compiled out of this build";
        sim::DiskOptions o;
        o.name = "sda";
        o.size_bytes = 64ull << 20;
        disk_ = &make_disk(o);
        std::vector<u8> buf(512 * 4096);
        sim::stamp_sectors(buf.data(), 0, 4096, 1);
        disk_->write_raw(0, buf.data(), buf.size());
        mount_fs(disk_->bdev(), 4096);
        id_ = start_snapshot(disk_->dev());
        ASSERT_GE(id_, 0);
        down(&workLock);
        cs_ = get_cow_session_by_id(id_);
        up(&workLock);
        ASSERT_NE(cs_, nullptr);
        snap_ = get_blkdev_replica(id_)->disk->part0;
        lend_io_thread(id_);
        user_ = &machine().spawn("reader");
    }

    void TearDown() override
    {
        disk_->release_completions();
        qeltest::QelFixture::TearDown();
    }

    // A request of `blocks` blocks from block blk on bdev, as a task of the user process, on a
    // thread of its own; rc gets the result, data the bytes.
    sim::Thread io(struct block_device* bdev, blk_opf_t op, u64 blk, u64 blocks, std::vector<u8>& data,
                   std::atomic<int>& rc, u64 seq = 0)
    {
        data.assign(blocks * 4096, 0);
        if (op_is_write(op))
            sim::stamp_sectors(data.data(), blk * kSpb, blocks * kSpb, seq);
        return user_->run([bdev, op, blk, &data, &rc] { rc.store(do_io(bdev, op, blk * kSpb, data.data(), data.size())); });
    }

    // The stamps of one block read back: every sector valid and of sequence seq.
    static void expect_block(const std::vector<u8>& buf, size_t at, u64 blk, u64 seq, const char* what)
    {
        for (sector_t s = 0; s < kSpb; s++) {
            sim::StampCheck c = sim::check_sector(buf.data() + at + s * 512, blk * kSpb + s);
            ASSERT_EQ(c.state, sim::StampState::Valid) << what << ": sector " << blk * kSpb + s;
            EXPECT_EQ(c.seq, seq) << what << ": sector " << blk * kSpb + s;
        }
    }

    int read_block(struct block_device* bdev, u64 blk, std::vector<u8>& out)
    {
        out.assign(4096, 0);
        return user_->call([&] { return do_io(bdev, REQ_OP_READ, blk * kSpb, out.data(), out.size()); });
    }

    // Once everything has ended: block blk reads back with sequence snap_seq through the snapshot
    // and live_seq from the live device.
    void expect_afterwards(u64 blk, u64 snap_seq, u64 live_seq)
    {
        std::vector<u8> back;
        ASSERT_EQ(read_block(snap_, blk, back), 0);
        expect_block(back, 0, blk, snap_seq, "the snapshot afterwards");
        ASSERT_EQ(read_block(disk_->bdev(), blk, back), 0);
        expect_block(back, 0, blk, live_seq, "the live device");
    }

    sim::MemoryDisk* disk_ = nullptr;
    int id_ = -1;
    struct cow_session* cs_ = nullptr;
    struct block_device* snap_ = nullptr;
    sim::Process* user_ = nullptr;
};

// A long fragmented write issues its copy-outs batch by batch, letting session_list_lock go in
// between. A read of the snapshot that claims the next block in that window and is forwarded to
// the live device must still find the block's old contents there: the writer tests the block
// again after the window, waits for the read, and only then copies out and overwrites it.
TEST_F(SnapshotRaces, AReadForwardedInTheBatchWindowReturnsTheOldData)
{
    // Every other block preserved already: blocks 1, 3, ..., 63 are 32 runs, two batches.
    for (u64 b = 0; b < 64; b += 2)
        ASSERT_EQ(spbm_set_bit(cs_->cowed, b), 1);
    const u64 kRead = 33;  // claimed by the second batch
    disk_->hold_reads_only();

    std::vector<u8> rdata, wdata;
    std::atomic<int> rrc{-1000}, wrc{-1000};
    sim::Thread reader;
    std::atomic<int> windows{0}, waits{0};
    std::atomic<bool> reader_started{false};
    std::atomic<struct task_struct*> writer_task{nullptr};
    kmodel::on_sync_point("cow_request:batch_issued", [&] {
        if (current != writer_task.load() || windows.fetch_add(1) != 0)
            return;
        size_t before = disk_->held();
        reader = io(snap_, REQ_OP_READ, kRead, 1, rdata, rrc);
        EXPECT_TRUE(disk_->wait_held(before + 1)) << "the snapshot read was not forwarded";
        reader_started.store(true);
    });
    kmodel::on_sync_point("cow_request:waits", [&] { waits.fetch_add(1); });
    ClearSyncPoints clear_at_end;

    sim::Thread writer = io(disk_->bdev(), REQ_OP_WRITE, 0, 64, wdata, wrc, 2);
    writer_task.store(writer.task());
    // The window opens once the first batch's copy-outs are held.
    ASSERT_TRUE(eventually([&] { return reader_started.load(); })) << log_dump();

    // Copy-outs complete; the forwarded read stays in flight. Either the write finishes (it did
    // not wait for the read) or it ends up waiting with nothing but the read held.
    bool stable = eventually([&] {
        disk_->release_where(is_copy_out);
        return wrc.load() != -1000 || (waits.load() > 0 && disk_->held() == 1 && atomic_read(&cs_->parked_nr) == 1);
    });
    EXPECT_TRUE(stable) << "the write neither finished nor waited";
    EXPECT_EQ(wrc.load(), -1000) << "the write overwrote a block a snapshot read was reading";
    disk_->release_completions();
    reader.join();
    writer.join();
    ASSERT_EQ(rrc.load(), 0);
    ASSERT_EQ(wrc.load(), 0);
    expect_block(rdata, 0, kRead, 1, "the forwarded read");

    expect_afterwards(kRead, 1, 2);
}

// A write to the snapshot device (a journal replay at mount does this) of a block that a read of
// the snapshot is reading from the live device waits for that read; so does a live write of the
// block. The read returns the block as it was at the freeze, the snapshot then holds what was
// written to it, and the live device the live write.
TEST_F(SnapshotRaces, ASnapshotWriteWaitsForAReadForwardedToTheLiveDevice)
{
    const u64 kBlk = 40;
    disk_->hold_reads_only();
    std::vector<u8> rdata, sdata, ldata;
    std::atomic<int> rrc{-1000}, src{-1000}, lrc{-1000};
    std::atomic<int> snap_waits{0}, live_waits{0};
    kmodel::on_sync_point("virt_write:waits", [&] { snap_waits.fetch_add(1); });
    kmodel::on_sync_point("cow_request:waits", [&] { live_waits.fetch_add(1); });
    ClearSyncPoints clear_at_end;

    sim::Thread reader = io(snap_, REQ_OP_READ, kBlk, 1, rdata, rrc);
    ASSERT_TRUE(disk_->wait_held(1));
    sim::Thread snap_writer = io(snap_, REQ_OP_WRITE, kBlk, 1, sdata, src, 3);
    EXPECT_TRUE(eventually([&] { return src.load() != -1000 || snap_waits.load() > 0; }));
    sim::Thread live_writer = io(disk_->bdev(), REQ_OP_WRITE, kBlk, 1, ldata, lrc, 2);
    EXPECT_TRUE(eventually([&] { return lrc.load() != -1000 || live_waits.load() > 0; }));
    EXPECT_EQ(lrc.load(), -1000) << "the live write passed under a forwarded snapshot read";

    disk_->release_completions();
    reader.join();
    snap_writer.join();
    live_writer.join();
    ASSERT_EQ(rrc.load(), 0);
    ASSERT_EQ(src.load(), 0);
    ASSERT_EQ(lrc.load(), 0);
    expect_block(rdata, 0, kBlk, 1, "the forwarded read");

    expect_afterwards(kBlk, 3, 2);
}

// Requests that must wait for a block wait without spinning: while a copy-out is held in flight,
// a read of the snapshot of that block and a second live write of it are each tested a bounded
// number of times, however long the copy-out takes; once it ends, both go ahead.
TEST_F(SnapshotRaces, RequestsWaitingForABlockDoNotSpin)
{
    const u64 kBlk = 50;
    disk_->hold_reads_only();
    std::atomic<int> read_tests{0}, write_passes{0};
    kmodel::on_sync_point("virt_read:tested", [&] { read_tests.fetch_add(1); });
    kmodel::on_sync_point("cow_request:session_live", [&] { write_passes.fetch_add(1); });
    ClearSyncPoints clear_at_end;

    std::vector<u8> w1, w2, rdata;
    std::atomic<int> w1rc{-1000}, w2rc{-1000}, rrc{-1000};
    sim::Thread first = io(disk_->bdev(), REQ_OP_WRITE, kBlk, 1, w1, w1rc, 2);
    ASSERT_TRUE(disk_->wait_held(1));  // its copy-out
    sim::Thread reader = io(snap_, REQ_OP_READ, kBlk, 1, rdata, rrc);
    sim::Thread second = io(disk_->bdev(), REQ_OP_WRITE, kBlk, 1, w2, w2rc, 3);
    std::this_thread::sleep_for(200ms);  // the copy-out stays in flight meanwhile
    // The first write: one pass that claims, one that finds its own copy-out; the second: one.
    EXPECT_LE(read_tests.load(), 3) << "the snapshot read spun while the block was copied out";
    EXPECT_LE(write_passes.load(), 4) << "a live write spun while the block was copied out";
    EXPECT_EQ(rrc.load(), -1000);
    EXPECT_EQ(w2rc.load(), -1000);

    disk_->release_completions();
    first.join();
    reader.join();
    second.join();
    ASSERT_EQ(rrc.load(), 0);
    EXPECT_EQ(w1rc.load(), 0);
    EXPECT_EQ(w2rc.load(), 0);
    expect_block(rdata, 0, kBlk, 1, "the snapshot read");
}

// The lock-free test of `cowed` finds a block's bit within its own range of the bitmap: on a
// device larger than one range (32768 blocks of 4096 bytes), a block of the second range is
// copied out once, rewritten freely afterwards, and the snapshot keeps its first contents.
class LargeDevice : public qeltest::QelFixture {
protected:
    // A multi-queue disk with a mounted filesystem and a snapshot started on it, forwarded to
    // through the default multi-queue entry; the session's id in *id.
    sim::MemoryDisk& snapshotted_mq_disk(int* id)
    {
        __atomic_store_n(&default_request_fn, &blk_mq_submit_bio, __ATOMIC_RELEASE);
        sim::DiskOptions o;
        o.name = "sdm";
        o.size_bytes = 64ull << 20;
        o.bio_based = false;
        sim::MemoryDisk& disk = make_disk(o);
        mount_fs(disk.bdev(), 4096);
        *id = start_snapshot(disk.dev());
        return disk;
    }
};

TEST_F(LargeDevice, ABlockPastTheBitmapsFirstRangeIsPreservedOnce)
{
    sim::MemoryDisk& disk = make_disk("sdl", 256ull << 20);
    const u64 kBlk = 40000;
    std::vector<u8> buf(4096);
    sim::stamp_sectors(buf.data(), kBlk * kSpb, kSpb, 1);
    disk.write_raw(kBlk * kSpb, buf.data(), buf.size());
    mount_fs(disk.bdev(), 4096);
    int id = start_snapshot(disk.dev());
    ASSERT_GE(id, 0);
    lend_io_thread(id);
    struct block_device* snap = get_blkdev_replica(id)->disk->part0;

    for (u64 seq : {2, 3}) {
        disk.reset_counters();
        sim::stamp_sectors(buf.data(), kBlk * kSpb, kSpb, seq);
        ASSERT_EQ(do_io(disk.bdev(), REQ_OP_WRITE, kBlk * kSpb, buf.data(), buf.size()), 0);
        EXPECT_EQ(disk.counters().reads, seq == 2 ? 1 : 0) << "copy-out reads of write " << seq;
    }
    std::vector<u8> back(4096);
    ASSERT_EQ(do_io(snap, REQ_OP_READ, kBlk * kSpb, back.data(), back.size()), 0);
    for (sector_t i = 0; i < kSpb; i++)
        EXPECT_EQ(sim::check_sector(back.data() + i * 512, kBlk * kSpb + i).seq, 1u) << i;
}

// A freeze of a hooked multi-queue disk's queue (ours around a table swap, or the block layer's
// own) that begins while a bio is inside our entry: the forward to the disk's multi-queue entry
// enters the queue again, so it gives the entry the block layer took back for the call. Holding it
// would leave the inner entry waiting for the thaw and the freeze waiting for the outer entry.
TEST_F(LargeDevice, AFreezeWhileABioIsForwardedToAMultiQueueDiskCompletes)
{
    if (!kmodel::driver_sync_points())
        GTEST_SKIP() << "the driver's sync points are compiled out of this build";
    int id;
    sim::MemoryDisk& disk = snapshotted_mq_disk(&id);
    ASSERT_GE(id, 0);

    std::atomic<int> held{0};
    std::atomic<bool> frozen{false};
    std::thread freezer;
    kmodel::on_sync_point("cow_request:table_loaded", [&] {
        if (held.fetch_add(1) != 0)
            return;
        freezer = std::thread([&] {
            blk_mq_freeze_queue(disk.gendisk()->queue);
            frozen.store(true);
            blk_mq_unfreeze_queue(disk.gendisk()->queue);
        });
        // The freeze has begun and waits for this bio's entry.
        std::this_thread::sleep_for(50ms);
    });
    ClearSyncPoints clear_at_end;

    std::vector<u8> data(4096, 0x5a);
    EXPECT_EQ(do_io(disk.bdev(), REQ_OP_READ, 800, data.data(), data.size()), 0);
    ASSERT_TRUE(eventually([&] { return frozen.load(); })) << "the freeze never completed";
    freezer.join();
}

// The block layer tests a device's request-entry bit before it enters the queue, and loads the
// disk's table only inside it. A writer of a multi-queue disk that saw the bit set while the hook
// was on, and was preempted before it entered the queue, loads the table afterwards: a stop that put
// the disk's own table back in between (a multi-queue disk's has no entry) has it call through null.
// The stop clears the bits, waits for every task between the two (an RCU-tasks grace period), and
// only then puts the table back.
TEST_F(LargeDevice, AStopWaitsForAWriterBetweenTheBitAndTheTable)
{
    int id;
    sim::MemoryDisk& disk = snapshotted_mq_disk(&id);
    ASSERT_GE(id, 0);

    std::atomic<int> hits{0};
    std::atomic<bool> stopped{false}, waits{false};
    std::atomic<long> stop_rc{-1000};
    std::thread stopper;
    kmodel::on_sync_point("synchronize_rcu_tasks:holdouts-noted", [&] { waits.store(true); });
    kmodel::on_sync_point("submit_bio:bit-tested", [&] {
        if (hits.fetch_add(1) != 0)
            return;
        stopper = std::thread([&] {
            stop_rc.store(stop_session(id));
            stopped.store(true);
        });
        // Until the stop waits for this writer, or is done without waiting.
        EXPECT_TRUE(eventually([&] { return waits.load() || stopped.load(); }));
    });
    ClearSyncPoints clear_at_end;

    std::vector<u8> data(4096, 0x5a);
    EXPECT_EQ(do_io(disk.bdev(), REQ_OP_WRITE, 800, data.data(), data.size()), 0);
    ASSERT_EQ(hits.load() > 0, true) << "the write never met the bit";
    stopper.join();
    EXPECT_EQ(stop_rc.load(), 0);
    EXPECT_FALSE(bdev_test_flag(disk.bdev(), BD_HAS_SUBMIT_BIO));
    std::vector<u8> back(4096);
    ASSERT_EQ(do_io(disk.bdev(), REQ_OP_READ, 800, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
