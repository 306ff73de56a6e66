// Write interception and copy-out on a simulated machine: which blocks a write claims, that it is
// held back while a copy-out read or a forwarded snapshot read is in flight, what the copy-out
// reads and hands to the I/O thread, and the failure paths (a failed copy-out read, allocation
// failures, a disk whose bios cannot be forwarded).
//
// No I/O thread is lent here: the copy-outs stay on the session's queue, where the tests look at
// them; the unload at teardown completes them.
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
#include "sim/filter.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;

using qeltest::do_io;

struct cow_session* session_by_id(int id)
{
    down(&workLock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    return cs;
}

// The bios on the session's I/O thread queue, oldest first.
std::vector<struct bio*> queued(struct cow_session* cs)
{
    std::vector<struct bio*> out;
    unsigned long flags;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    for (struct bio* b = cs->thread_info->io_threads[0]->bio_list.head; b; b = b->bi_next)
        out.push_back(b);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    return out;
}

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

std::string error_text(struct cow_session* cs) { return std::string(cs->errorMsg); }

class DataPath : public qeltest::QelFixture {
protected:
    // A 64 MiB disk (optionally one partition of 40960 sectors at 2048) stamped with sequence 1,
    // its filesystem, and a snapshot of `which` (the whole disk, or partition 1).
    void build(unsigned long block_size = 4096, bool partition = false, int mode = QEL_MODE_USER_SPACE_FILE,
               bool bio_based = true)
    {
        std::vector<sector_t> parts;
        if (partition)
            parts.push_back(40960);
        disk_ = &make_disk("sda", 64ull << 20, parts, bio_based);
        std::vector<u8> buf(512 * 4096);
        sim::stamp_sectors(buf.data(), 0, 4096, 1);
        disk_->write_raw(0, buf.data(), buf.size());
        target_ = partition ? disk_->partition(1) : disk_->bdev();
        mount_fs(target_, block_size);
        id_ = start_snapshot(partition ? disk_->partition_dev(1) : disk_->dev(), mode);
        ASSERT_GE(id_, 0);
        cs_ = session_by_id(id_);
        ASSERT_NE(cs_, nullptr);
        writer_ = &machine().spawn("writer");
        disk_->reset_counters();
    }

    // Starts a write on the writer's own thread; the result lands in io_rc_.
    sim::Thread start_io(struct block_device* bdev, blk_opf_t op, sector_t sector, size_t bytes, u64 seq = 2)
    {
        io_buf_.assign(bytes, 0);
        if (bio_op_of(op) == REQ_OP_WRITE)
            sim::stamp_sectors(io_buf_.data(), sector, bytes / 512, seq);
        io_rc_.store(-1000);
        return writer_->run([this, bdev, op, sector, bytes] {
            io_rc_.store(do_io(bdev, op, sector, io_buf_.data(), bytes));
        });
    }

    int bit(struct sp_bitmap* bm, u64 blk) { return spbm_check_bit(bm, blk); }

    // The mapping word of the writer process's own (anonymous) memory.
    struct address_space* anon_pages() const
    {
        return (struct address_space*)((uintptr_t)writer_->task()->mm | PAGE_MAPPING_ANON);
    }

    // The session's reason as the agent reads it (command 28).
    std::string session_error(int id)
    {
        auto* gs = agent_alloc<get_string>();
        gs->id = id;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        return std::string(gs->string);
    }

    // The contents of the disk at `sector` as stamped before the test wrote anything.
    static void expect_old_contents(const void* page, sector_t sector, unsigned bytes)
    {
        for (unsigned s = 0; s < bytes / 512; s++) {
            sim::StampCheck c = sim::check_sector((const char*)page + s * 512, sector + s);
            EXPECT_EQ(c.state, sim::StampState::Valid) << "sector " << sector + s;
            EXPECT_EQ(c.seq, 1u) << "sector " << sector + s;
        }
    }

    sim::MemoryDisk* disk_ = nullptr;
    struct block_device* target_ = nullptr;
    int id_ = -1;
    struct cow_session* cs_ = nullptr;
    sim::Process* writer_ = nullptr;
    std::vector<u8> io_buf_;
    std::atomic<int> io_rc_{-1000};
};

// 11 sectors at sector 6 with 4096-byte blocks touch blocks 0, 1 and 2: all three are claimed
// and copied out, the write waits for the three reads, and then passes once.
TEST_F(DataPath, WriteClaimsEveryTouchedBlockAndWaitsForItsCopyOuts)
{
    build();
    disk_->hold_reads_only();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 6, 11 * 512);
    ASSERT_TRUE(disk_->wait_held(3));
    for (u64 b = 0; b < 3; b++) {
        EXPECT_EQ(bit(cs_->copying, b), 1) << b;
        EXPECT_EQ(bit(cs_->cowed, b), 0) << b;
    }
    EXPECT_EQ(bit(cs_->copying, 3), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(io_rc_.load(), -1000) << "the write passed while its copy-outs were in flight";
    EXPECT_EQ(disk_->counters().writes, 0);

    disk_->release_completions();
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    for (u64 b = 0; b < 3; b++) {
        EXPECT_EQ(bit(cs_->cowed, b), 1) << b;
        EXPECT_EQ(bit(cs_->copying, b), 0) << b;
    }
    EXPECT_EQ(disk_->counters().reads, 3);
    EXPECT_EQ(disk_->counters().writes, 1);

    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(q[i]->bi_iter.bi_sector, 8 * i);
        EXPECT_EQ(q[i]->bi_iter.bi_size, 4096u);
        EXPECT_EQ(q[i]->bi_opf, (blk_opf_t)REQ_OP_WRITE);
        EXPECT_EQ(q[i]->bi_end_io, write_block_endIO);
        expect_old_contents(page_address(q[i]->bi_io_vec[0].bv_page), 8 * i, 4096);
    }
    std::vector<u8> now(11 * 512);
    disk_->read_raw(6, now.data(), now.size());
    EXPECT_EQ(memcmp(now.data(), io_buf_.data(), now.size()), 0);
}

// Writers on several CPUs walk the sessions at once, so several may find one untouched block
// free at the same moment: exactly one of them copies it out, the copy holds the block's old
// contents, and every write reaches the disk after it. Each round starts all writers on a fresh
// block together; the rounds give the race many chances.
TEST_F(DataPath, ConcurrentWritersOfOneBlockCopyItOutExactlyOnce)
{
    build();
    constexpr int kWriters = 6;
    constexpr u64 kRounds = 150;
    std::atomic<int> arrived{0};
    std::atomic<u64> round{0};
    std::atomic<int> failed{0};
    std::vector<sim::Thread> ts;
    std::vector<std::vector<u8>> bufs(kWriters, std::vector<u8>(4096));
    // Taken before any writer runs: round 0 is open from the start.
    u64 reads_before = disk_->counters().reads;
    for (int w = 0; w < kWriters; w++) {
        sim::Process& p = machine().spawn("writer");
        ts.push_back(p.run([&, w] {
            for (u64 r = 0; r < kRounds; r++) {
                // Everyone waits for the round to open, then writes block 100 + r.
                while (round.load() < r)
                    std::this_thread::yield();
                sim::stamp_sectors(bufs[w].data(), (100 + r) * 8, 8, 10 + w);
                arrived.fetch_add(1);
                while (arrived.load() < (int)((r + 1) * kWriters))
                    std::this_thread::yield();
                if (do_io(disk_->bdev(), REQ_OP_WRITE, (100 + r) * 8, bufs[w].data(), 4096) != 0)
                    failed++;
            }
        }));
    }
    for (u64 r = 0; r < kRounds; r++) {
        round.store(r);
        // The next round opens once every write of this one has passed.
        while (disk_->counters().writes < (long long)((r + 1) * kWriters) && failed.load() == 0)
            std::this_thread::yield();
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(disk_->counters().reads - reads_before, (long long)kRounds) << "one copy-out per block";

    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), kRounds);
    std::vector<int> per_block(kRounds, 0);
    for (struct bio* b : q) {
        u64 blk = b->bi_iter.bi_sector / 8;
        ASSERT_GE(blk, 100u);
        ASSERT_LT(blk, 100 + kRounds);
        per_block[blk - 100]++;
        expect_old_contents(page_address(b->bi_io_vec[0].bv_page), b->bi_iter.bi_sector, 4096);
    }
    for (u64 r = 0; r < kRounds; r++) {
        EXPECT_EQ(per_block[r], 1) << "block " << 100 + r;
        EXPECT_EQ(bit(cs_->cowed, 100 + r), 1);
        EXPECT_EQ(bit(cs_->copying, 100 + r), 0);
    }
}

// A writer that found a block free is held just before its claim while a second writer claims
// the same block, copies it out and passes: the first then finds the block preserved and gives
// its claim back, so the block is read once and its old contents are queued once.
TEST_F(DataPath, ClaimAfterAnotherWritersWholeCopyOutIsGivenBack)
{
    if (!kmodel::driver_sync_points())
        GTEST_SKIP() << "the driver's sync points are compiled out of this build";
    build();
    sim::Process& second = machine().spawn("writer2");
    std::vector<u8> buf(4096);
    sim::stamp_sectors(buf.data(), 80, 8, 3);
    std::atomic<int> hits{0}, second_rc{-1000};
    kmodel::on_sync_point("cow_request:before_claim", [&] {
        if (hits.fetch_add(1) != 0)
            return;
        second.run([&] { second_rc.store(do_io(disk_->bdev(), REQ_OP_WRITE, 80, buf.data(), 4096)); }).join();
    });
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 80, 4096);  // block 10
    t.join();
    kmodel::clear_sync_points();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(second_rc.load(), 0);
    EXPECT_GE(hits.load(), 2) << "the second writer never reached its claim";
    EXPECT_EQ(disk_->counters().reads, 1) << "the block was copied out twice";
    EXPECT_EQ(disk_->counters().writes, 2);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->bi_iter.bi_sector, 80u);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), 80, 4096);
    EXPECT_EQ(bit(cs_->cowed, 10), 1);
    EXPECT_EQ(bit(cs_->copying, 10), 0);
}

// Blocks 3 to 5, block 4 already being copied out for another write: only 3 and 5 are read, and
// the write waits until block 4 is preserved too.
TEST_F(DataPath, BlockAlreadyCopyingIsNotReadAgainButWaitedFor)
{
    build();
    ASSERT_EQ(spbm_set_bit(cs_->copying, 4), 1);  // the other write's claim
    disk_->hold_reads_only();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 24, 24 * 512);
    ASSERT_TRUE(disk_->wait_held(2));
    disk_->release_completions();
    for (int i = 0; i < 200 && !(bit(cs_->cowed, 3) == 1 && bit(cs_->cowed, 5) == 1); i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(bit(cs_->cowed, 3), 1);
    EXPECT_EQ(bit(cs_->cowed, 5), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(io_rc_.load(), -1000) << "the write passed while block 4 was being copied out";

    // The other write's copy-out ends, and its release sends waiting requests in again.
    ASSERT_EQ(spbm_set_bit(cs_->cowed, 4), 1);
    ASSERT_EQ(spbm_unset_bit(cs_->copying, 4), 1);
    cow_blocks_freed(cs_);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(disk_->counters().reads, 2);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->bi_iter.bi_sector, 24u);
    EXPECT_EQ(q[1]->bi_iter.bi_sector, 40u);
}

// A snapshot read being forwarded from the live device (`reading`) holds the write back; once it
// has ended, the write claims the block and copies it out like an untouched one.
TEST_F(DataPath, ForwardedSnapshotReadHoldsTheWriteBack)
{
    build();
    ASSERT_EQ(spbm_set_bit(cs_->reading, 7), 1);
    disk_->hold_reads_only();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 56, 4096);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(io_rc_.load(), -1000);
    EXPECT_EQ(disk_->held(), 0u) << "nothing may be read while the snapshot read is in flight";
    EXPECT_EQ(bit(cs_->copying, 7), 0);

    ASSERT_EQ(spbm_unset_bit(cs_->reading, 7), 1);
    cow_blocks_freed(cs_);
    ASSERT_TRUE(disk_->wait_held(1));
    EXPECT_EQ(bit(cs_->copying, 7), 1);
    disk_->release_completions();
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(bit(cs_->cowed, 7), 1);
    ASSERT_EQ(queued(cs_).size(), 1u);
}

// A block already preserved: the write passes on its first pass, nothing is read, and it is
// recorded once.
TEST_F(DataPath, WriteToCowedBlockPassesAndIsRecordedOnce)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(spbm_set_bit(cs_->cowed, 9), 1);
    size_t before = queued_records().size();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 72, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(disk_->counters().reads, 0);
    EXPECT_TRUE(queued(cs_).empty());
    std::vector<struct change_record> recs = queued_records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().start_sector, 72u);
    EXPECT_EQ(recs.back().num_sectors, 8u);
}

// A write touching more separate runs of untouched blocks than one batch of claims remembers is
// claimed batch by batch; every block is still copied out exactly once before the write passes.
TEST_F(DataPath, ManyScatteredBlocksAreClaimedOverSeveralPasses)
{
    build();
    for (u64 b = 0; b < 64; b += 2)
        ASSERT_EQ(spbm_set_bit(cs_->cowed, b), 1);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 0, 64 * 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    for (u64 b = 1; b < 64; b += 2) {
        EXPECT_EQ(bit(cs_->cowed, b), 1) << b;
        EXPECT_EQ(bit(cs_->copying, b), 0) << b;
    }
    EXPECT_EQ(disk_->counters().reads, 32);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 32u);
    for (size_t i = 0; i < q.size(); i++)
        expect_old_contents(page_address(q[i]->bi_io_vec[0].bv_page), q[i]->bi_iter.bi_sector, 4096);
}

struct CopyOutCase {
    unsigned long block_size;
    sector_t sector;  // of block 10
};

void PrintTo(const CopyOutCase& c, std::ostream* os) { *os << "blk" << c.block_size; }

class CopyOut : public DataPath, public ::testing::WithParamInterface<CopyOutCase> {};

// The copy-out of block 10 reads the block at blk * blk_size / 512 of the session's device and
// hands the I/O thread a write of blk_size bytes at the same sector. Completions run on the
// disk's completion threads (interrupt context): setting `cowed` there must not sleep.
TEST_P(CopyOut, ReadsTheBlockAndQueuesItAsAWrite)
{
    const CopyOutCase c = GetParam();
    build(c.block_size);
    disk_->set_completion(sim::CompletionMode::Threads, 2);
    ASSERT_EQ(cs_->blk_size, c.block_size);
    ASSERT_EQ(spbm_set_bit(cs_->copying, 10), 1);
    u64 users = get_users(cs_);
    int rc = writer_->call([&] { return cow_block(cs_, 10, cs_->bdev); });
    ASSERT_EQ(rc, 1);
    for (int i = 0; i < 2000 && queued(cs_).empty(); i++)
        std::this_thread::sleep_for(1ms);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->bi_iter.bi_sector, c.sector);
    EXPECT_EQ(q[0]->bi_iter.bi_size, c.block_size);
    EXPECT_EQ(q[0]->bi_iter.bi_idx, 0u);
    EXPECT_EQ(q[0]->bi_iter.bi_bvec_done, 0u);
    EXPECT_EQ(q[0]->bi_end_io, write_block_endIO);
    EXPECT_EQ(q[0]->bi_private, nullptr);
    EXPECT_EQ(q[0]->bi_bdev, cs_->bdev);
    ASSERT_EQ(q[0]->bi_vcnt, 1u);
    EXPECT_EQ(q[0]->bi_io_vec[0].bv_offset, 0u);
    EXPECT_EQ(q[0]->bi_io_vec[0].bv_len, c.block_size);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), c.sector, (unsigned)c.block_size);
    EXPECT_EQ(disk_->counters().bytes_read, (long long)c.block_size);
    for (int i = 0; i < 2000 && get_users(cs_) != users; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(get_users(cs_), users) << "the copy-out's session reference was not dropped";
    EXPECT_EQ(bit(cs_->cowed, 10), 1);
    EXPECT_EQ(bit(cs_->copying, 10), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CopyOut,
                         ::testing::Values(CopyOutCase{4096, 80}, CopyOutCase{1024, 20}),
                         [](const auto& info) { return "blk" + std::to_string(info.param.block_size); });

// A write to the whole disk that falls in a partition's session: the copy-out reads the
// partition's block (disk sector 2048 + 80 for block 10), not the disk's block 10.
TEST_F(DataPath, WholeDiskWriteCopiesOutThePartitionsBlock)
{
    build(4096, true);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 2048 + 80, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(bit(cs_->cowed, 10), 1);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->bi_bdev, disk_->partition(1));
    EXPECT_EQ(q[0]->bi_iter.bi_sector, 80u);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), 2048 + 80, 4096);
}

// A write to the partition itself still copies out its own block.
TEST_F(DataPath, PartitionWriteCopiesOutItsBlock)
{
    build(4096, true);
    sim::Thread t = start_io(disk_->partition(1), REQ_OP_WRITE, 80, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->bi_iter.bi_sector, 80u);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), 2048 + 80, 4096);
}

// A whole-disk write that runs past the end of the partition claims only the partition's blocks.
TEST_F(DataPath, WholeDiskWritePastThePartitionEndClaimsOnlyItsBlocks)
{
    build(4096, true);
    const u64 last = 40960 / 8 - 1;
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 2048 + 40960 - 8, 8192);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(bit(cs_->cowed, last), 1);
    EXPECT_TRUE(is_valid_session(cs_)) << error_text(cs_);
    EXPECT_EQ(queued(cs_).size(), 1u);
}

// The I/O thread's own writes pass untouched: those it makes straight from its staging buffer
// (the agent's memory, as for a backing file on this disk opened for direct I/O).
TEST_F(DataPath, IoThreadWritesPassUntouched)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    size_t before = queued_records().size();
    io_buf_.assign(4096, 0xab);
    int rc = writer_->call([&] {
        EXPECT_EQ(add_cow_thread(), 0);
        int r = do_io(disk_->bdev(), REQ_OP_WRITE, 160, io_buf_.data(), 4096, anon_pages());
        remove_cow_thread();
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bit(cs_->copying, 20), 0);
    EXPECT_EQ(bit(cs_->cowed, 20), 0);
    EXPECT_TRUE(queued(cs_).empty());
    EXPECT_EQ(disk_->counters().reads, 0);
    EXPECT_EQ(queued_records().size(), before);

    // Nor is one to a block already preserved recorded, although nothing else is done for it.
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 192, 4096);
    t.join();
    ASSERT_EQ(io_rc_.load(), 0);
    ASSERT_EQ(bit(cs_->cowed, 24), 1);
    before = queued_records().size();
    rc = writer_->call([&] {
        EXPECT_EQ(add_cow_thread(), 0);
        int r = do_io(disk_->bdev(), REQ_OP_WRITE, 192, io_buf_.data(), 4096, anon_pages());
        remove_cow_thread();
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(queued_records().size(), before);
}

// Reads of the snapshotted device pass unchanged and are not recorded.
TEST_F(DataPath, ReadsPassAndAreNotRecorded)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    size_t before = queued_records().size();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_READ, 8, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    expect_old_contents(io_buf_.data(), 8, 4096);
    EXPECT_EQ(bit(cs_->copying, 1), 0);
    EXPECT_TRUE(queued(cs_).empty());
    EXPECT_EQ(queued_records().size(), before);
}

// A read of a hooked disk goes straight on: it neither waits for the session list (held here
// by another task) nor touches the block bits.
TEST_F(DataPath, ReadsDoNotWaitForTheSessionList)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    down_write(&session_list_lock);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_READ, 8, 4096);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (io_rc_.load() == -1000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int rc = io_rc_.load();
    up_write(&session_list_lock);
    t.join();
    EXPECT_EQ(rc, 0) << "the read waited for the session list";
    expect_old_contents(io_buf_.data(), 8, 4096);
    EXPECT_EQ(bit(cs_->reading, 1), 0);
    EXPECT_EQ(bit(cs_->copying, 1), 0);
}

// Discard and write-zeroes change the device: copied out and recorded like writes.
TEST_F(DataPath, DiscardAndWriteZeroesAreCopiedOutAndRecorded)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    size_t before = queued_records().size();
    struct {
        blk_opf_t op;
        sector_t sector;
    } cases[] = {{REQ_OP_DISCARD, 160}, {REQ_OP_WRITE_ZEROES, 320}};
    for (auto& c : cases) {
        sim::Thread t = start_io(disk_->bdev(), c.op, c.sector, 8192);
        t.join();
        EXPECT_EQ(io_rc_.load(), 0) << c.op;
        EXPECT_EQ(bit(cs_->cowed, c.sector / 8), 1) << c.op;
        EXPECT_EQ(bit(cs_->cowed, c.sector / 8 + 1), 1) << c.op;
    }
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 4u);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), 160, 4096);
    expect_old_contents(page_address(q[3]->bi_io_vec[0].bv_page), 328, 4096);
    std::vector<struct change_record> recs = queued_records();
    ASSERT_EQ(recs.size(), before + 2);
    EXPECT_EQ(recs[before].start_sector, 160u);
    EXPECT_EQ(recs[before].num_sectors, 16u);
    EXPECT_EQ(recs[before + 1].start_sector, 320u);
}

// A copy-out read that fails is not stored as the block's old contents: the session is
// invalidated, the block is not marked `cowed`, nothing is queued, and the write still passes.
TEST_F(DataPath, FailedCopyOutReadInvalidatesTheSession)
{
    build();
    disk_->add_bad_range(80, 8, sim::BadKind::Read);
    u64 users = get_users(cs_);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 80, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_FALSE(is_valid_session(cs_));
    EXPECT_EQ(error_text(cs_), "COPY BLOCK ENDIO READ");
    EXPECT_TRUE(logged(3, "qel: ERROR: COPY_BIO: Failed to read block 10.")) << log_dump();
    // The write may pass once the session is in error, before the read's end is done.
    for (int i = 0; i < 2000 && get_users(cs_) != users; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(get_users(cs_), users);
    EXPECT_EQ(bit(cs_->cowed, 10), 0);
    EXPECT_EQ(bit(cs_->copying, 10), 0);
    EXPECT_TRUE(queued(cs_).empty());
    // Later writes skip the failed session.
    disk_->reset_counters();
    sim::Thread t2 = start_io(disk_->bdev(), REQ_OP_WRITE, 160, 4096);
    t2.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(disk_->counters().reads, 0);
}

struct AllocFailCase {
    const char* site;
    const char* message;
};

void PrintTo(const AllocFailCase& c, std::ostream* os) { *os << c.site; }

class CopyOutAllocFailure : public DataPath, public ::testing::WithParamInterface<AllocFailCase> {};

// Neither attempt of an allocation succeeds: the copy-out is not issued, its message is logged,
// no reference is left behind, the session is invalidated and the write passes.
TEST_P(CopyOutAllocFailure, InvalidatesAndLeavesNothingBehind)
{
    build();
    u64 users = get_users(cs_);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = GetParam().site;
    plan.persistent = true;
    kmodel::fault_arm(plan);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 240, 4096);
    t.join();
    kmodel::fault_disarm();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_TRUE(logged(3, std::string("qel: ERROR: ") + GetParam().message)) << log_dump();
    EXPECT_EQ(error_text(cs_), "COW_REQ COWED SET BIT");
    EXPECT_EQ(get_users(cs_), users);
    EXPECT_TRUE(queued(cs_).empty());
    EXPECT_EQ(disk_->counters().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, CopyOutAllocFailure,
                         ::testing::Values(AllocFailCase{"alloc_bio", "COPY_BIO: Failed to allocate bio"},
                                           AllocFailCase{"alloc_one_page", "COPY_BIO: Failed to allocate page!"}),
                         [](const auto& info) { return std::string(info.param.site); });

// A single failed attempt of the bio or the page is absorbed by its retry; the record has none.
struct SingleFailCase {
    const char* site;
    const char* message;  // null: the copy-out goes ahead
};

void PrintTo(const SingleFailCase& c, std::ostream* os) { *os << c.site; }

class CopyOutSingleFailure : public DataPath, public ::testing::WithParamInterface<SingleFailCase> {};

TEST_P(CopyOutSingleFailure, RetriesWhereItMay)
{
    const SingleFailCase& c = GetParam();
    build();
    u64 users = get_users(cs_);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = c.site;
    kmodel::fault_arm(plan);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 240, 4096);
    t.join();
    kmodel::fault_disarm();
    EXPECT_EQ(kmodel::faults_injected(), 1);
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(get_users(cs_), users);
    if (c.message) {
        EXPECT_TRUE(logged(3, std::string("qel: ERROR: ") + c.message)) << log_dump();
        EXPECT_EQ(session_error(id_), "COW_REQ COWED SET BIT");
        EXPECT_TRUE(queued(cs_).empty());
        EXPECT_EQ(bit(cs_->cowed, 30), 0);
    } else {
        EXPECT_FALSE(kmodel::log_contains_substr("COPY_BIO")) << log_dump();
        EXPECT_TRUE(is_valid_session(cs_)) << error_text(cs_);
        ASSERT_EQ(queued(cs_).size(), 1u);
        expect_old_contents(page_address(queued(cs_)[0]->bi_io_vec[0].bv_page), 240, 4096);
        EXPECT_EQ(bit(cs_->cowed, 30), 1);
    }
    EXPECT_EQ(bit(cs_->copying, 30), c.message ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, CopyOutSingleFailure,
                         ::testing::Values(SingleFailCase{"alloc_bio", nullptr},
                                           SingleFailCase{"alloc_one_page", nullptr}),
                         [](const auto& info) { return std::string(info.param.site); });

// A bitmap page that cannot be had while a live write is intercepted. With 1024-byte blocks the
// 64 MiB disk has two 32768-block ranges; block 40000 lies in the second, whose pages no request
// has needed yet, so setting its first bit allocates. Either the claim fails (the write is
// neither copied nor held back) or, with the `copying` page already there, the `cowed` mark at
// the end of the copy-out read fails in interrupt context (the copy stays queued, the claim is
// released). The write itself reaches the disk in both cases; the session carries the reason.
struct LiveBitFailCase {
    const char* name;
    bool copying_page_present;
    const char* message;
    const char* reason;
    size_t copies_queued;
};

void PrintTo(const LiveBitFailCase& c, std::ostream* os) { *os << c.name; }

class LiveBitFailure : public DataPath, public ::testing::WithParamInterface<LiveBitFailCase> {};

TEST_P(LiveBitFailure, InvalidatesAndLetsTheWritePass)
{
    const LiveBitFailCase& c = GetParam();
    const u64 blk = 40000;
    const sector_t sector = blk * 2;
    build(1024);
    ASSERT_GT(cs_->copying->bits, blk);
    disk_->set_completion(sim::CompletionMode::Threads, 2);
    if (c.copying_page_present) {
        ASSERT_EQ(spbm_set_bit(cs_->copying, blk + 1), 1);  // kept: the page stays in the table
    }
    u64 users = get_users(cs_);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = "_spbm_set_bit";
    kmodel::fault_arm(plan);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, sector, 1024);
    t.join();
    kmodel::fault_disarm();
    EXPECT_EQ(kmodel::faults_injected(), 1);
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_TRUE(logged(3, std::string("qel: ERROR: ") + c.message)) << log_dump();
    EXPECT_EQ(session_error(id_), c.reason);
    // The write may pass as soon as the session is in error, before the end of the copy-out
    // read has released its claim; the reference it drops last says it is done.
    for (int i = 0; i < 2000 && get_users(cs_) != users; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(get_users(cs_), users);
    EXPECT_EQ(bit(cs_->copying, blk), 0);
    EXPECT_EQ(bit(cs_->cowed, blk), 0);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), c.copies_queued);
    EXPECT_EQ(disk_->counters().reads, (long long)c.copies_queued);
    std::vector<u8> now(1024);
    disk_->read_raw(sector, now.data(), now.size());
    EXPECT_EQ(memcmp(now.data(), io_buf_.data(), now.size()), 0);

    // The failed session is skipped: a later write to an untouched block is neither copied out
    // nor held back.
    disk_->reset_counters();
    sim::Thread t2 = start_io(disk_->bdev(), REQ_OP_WRITE, sector + 200, 1024);
    t2.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(disk_->counters().reads, 0);
    EXPECT_EQ(bit(cs_->copying, blk + 100), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LiveBitFailure,
    ::testing::Values(LiveBitFailCase{"Claim", false, "Failed to set cow bit!", "COW_REQ COPYING SET BIT", 0},
                      LiveBitFailCase{"CowedAtEndOfRead", true, "Failed to set cowed bit on endIO!",
                                      "COPY BLOCK ENDIO COWED SET BIT", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A write of 0 bytes touches no block: nothing is claimed, read or held back, and it is recorded
// once with 0 sectors.
TEST_F(DataPath, ZeroByteWriteIsRecordedWithNoSectors)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    size_t before = queued_records().size();
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 800, 0);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(bit(cs_->copying, 100), 0);
    EXPECT_EQ(bit(cs_->cowed, 100), 0);
    EXPECT_EQ(bit(cs_->copying, 99), 0);
    EXPECT_TRUE(queued(cs_).empty());
    EXPECT_EQ(disk_->counters().reads, 0);
    std::vector<struct change_record> recs = queued_records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().start_sector, 800u);
    EXPECT_EQ(recs.back().num_sectors, 0u);
    EXPECT_TRUE(is_valid_session(cs_)) << error_text(cs_);
}

// A disk without an entry point of its own and none bound by the agent: the first bio cannot be
// forwarded through us. Interception of the disk ends (its bios take the default path), and the
// agent learns of it: the snapshot is invalidated and the tracking marked as having missed writes.
TEST_F(DataPath, NoForwardEntryEndsInterceptionAndTellsTheAgent)
{
    build(4096, false, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING, /*bio_based=*/false);
    ASSERT_EQ(default_request_fn, nullptr);
    sim::Thread t = start_io(disk_->bdev(), REQ_OP_WRITE, 400, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    const std::string msg = "qel: ERROR: failed to get default request fn for device, incrementals would fail";
    EXPECT_TRUE(logged(3, msg)) << log_dump();
    EXPECT_FALSE(is_valid_session(cs_));
    EXPECT_EQ(error_text(cs_), "COW_REQ NO FORWARD FN");
    ASSERT_NE(cs_->cts, nullptr);
    EXPECT_EQ(atomic_read(&cs_->cts->missed_write), 1);
    EXPECT_FALSE(bdev_test_flag(disk_->bdev(), BD_HAS_SUBMIT_BIO));
    std::vector<u8> now(4096);
    disk_->read_raw(400, now.data(), now.size());
    EXPECT_EQ(memcmp(now.data(), io_buf_.data(), now.size()), 0);

    // Later bios take the default path without coming back to us.
    int before = count_logged(3, msg);
    sim::Thread t2 = start_io(disk_->bdev(), REQ_OP_WRITE, 480, 4096);
    t2.join();
    EXPECT_EQ(io_rc_.load(), 0);
    EXPECT_EQ(count_logged(3, msg), before);
}

// A filter that hooks the disk after us stands above our hook: its entry calls ours, and ours
// forwards through the table it saved at installation, so each bio passes the filter once, is
// copied out and recorded once, and reaches the disk. Sending it to the disk's current table
// instead would hand it back to the filter for ever. Then the filter comes off and the stop
// gives the disk its own table back.
class StackedAbove : public DataPath, public ::testing::WithParamInterface<bool> {};

TEST_P(StackedAbove, EachBioPassesTheFilterOnceAndIsCopiedOutAndRecordedOnce)
{
    const bool bio_based = GetParam();
    if (!bio_based)
        __atomic_store_n(&default_request_fn, &blk_mq_submit_bio, __ATOMIC_RELEASE);
    build(4096, true, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING, bio_based);
    struct saved_sb* ssb = find_ssb(disk_->gendisk());
    ASSERT_NE(ssb, nullptr);
    const struct block_device_operations* disk_own = ssb->fops_orig;
    ASSERT_EQ(disk_->gendisk()->fops, ssb->fops);

    sim::StackedFilter filter(*disk_);
    ASSERT_EQ(filter.below(), ssb->fops);
    size_t records = queued_records().size();
    // Partition block 3 (disk sector 2048 + 24).
    sim::Thread t = start_io(target_, REQ_OP_WRITE, 24, 4096);
    t.join();
    EXPECT_EQ(io_rc_.load(), 0);
    sim::DiskCounters c = disk_->counters();
    // The copy-out read passes once; the write twice, as without the filter it enters our handler
    // twice: the first pass claims its block and resubmits it behind the copy-out read.
    EXPECT_EQ(filter.passes(), c.reads + 2 * c.writes);
    EXPECT_EQ(disk_->counters().writes, 1);
    EXPECT_EQ(disk_->counters().reads, 1) << "one copy-out read";
    EXPECT_EQ(bit(cs_->cowed, 3), 1);
    std::vector<struct bio*> q = queued(cs_);
    ASSERT_EQ(q.size(), 1u);
    expect_old_contents(page_address(q[0]->bi_io_vec[0].bv_page), 2048 + 24, 4096);
    std::vector<struct change_record> recs = queued_records();
    ASSERT_EQ(recs.size(), records + 1);
    EXPECT_EQ(recs.back().start_sector, 24u);
    EXPECT_EQ(recs.back().num_sectors, 8u);
    std::vector<u8> now(4096);
    disk_->read_raw(2048 + 24, now.data(), now.size());
    EXPECT_EQ(memcmp(now.data(), io_buf_.data(), now.size()), 0);

    // Reads pass the filter and us once as well.
    std::vector<u8> back(4096);
    long long passes = filter.passes();
    ASSERT_EQ(do_io(target_, REQ_OP_READ, 24, back.data(), back.size()), 0);
    EXPECT_EQ(filter.passes(), passes + 1);
    EXPECT_EQ(memcmp(back.data(), io_buf_.data(), back.size()), 0);

    // Taken off in the order they came: the disk is back on our copy, then on its own table.
    ASSERT_TRUE(filter.unhook());
    EXPECT_EQ(disk_->gendisk()->fops, ssb->fops);
    ASSERT_EQ(stop_session(id_), 0);
    EXPECT_EQ(disk_->gendisk()->fops, ssb->fops) << "still tracked";
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    EXPECT_EQ(disk_->gendisk()->fops, disk_own);
    EXPECT_EQ(bdev_test_flag(target_, BD_HAS_SUBMIT_BIO), bio_based);
    EXPECT_EQ(bdev_test_flag(disk_->bdev(), BD_HAS_SUBMIT_BIO), bio_based);
    if (!bio_based)
        __atomic_store_n(&default_request_fn, (submit_bio_fn) nullptr, __ATOMIC_RELEASE);
}

// Claiming a large write over scattered preserved blocks walks the request once: the claims
// are handed out batch by batch as the walk goes, not one batch per pass with every pass walking
// the whole request again (quadratic in the request's length). A filter above us counts the
// passes: one that claims, one that forwards (the copy-outs complete inline before it). Every
// unpreserved block is still copied out once.
TEST_F(DataPath, FragmentedWriteIsClaimedInOneWalk)
{
    struct Case {
        const char* name;
        blk_opf_t op;
        u64 blocks;
    } cases[] = {
        {"discard", REQ_OP_DISCARD, 2048},
        {"write-zeroes", REQ_OP_WRITE_ZEROES, 1024},
        {"write", REQ_OP_WRITE, 256},
    };
    build();
    u64 base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u64 b = base; b < base + c.blocks; b += 2)
            ASSERT_EQ(spbm_set_bit(cs_->cowed, b), 1);
        disk_->reset_counters();
        sim::StackedFilter filter(*disk_);
        size_t queued_before = queued(cs_).size();
        sim::Thread t = start_io(disk_->bdev(), c.op, base * 8, c.blocks * 4096);
        t.join();
        EXPECT_EQ(io_rc_.load(), 0);
        sim::DiskCounters n = disk_->counters();
        EXPECT_EQ(n.reads, (long long)c.blocks / 2) << "each unpreserved block read once";
        EXPECT_EQ(filter.passes() - n.reads, 2) << "the write passes the handler twice";
        for (u64 b = base + 1; b < base + c.blocks; b += 2)
            ASSERT_EQ(bit(cs_->cowed, b), 1) << b;
        EXPECT_EQ(queued(cs_).size(), queued_before + c.blocks / 2);
        ASSERT_TRUE(filter.unhook());
        base += c.blocks;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, StackedAbove, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "BioBased" : "MultiQueue"; });

// The last block of a device whose size is not a multiple of the block size is copied out as far
// as the device goes; the rest of the stored block is zeros, never the page's unwritten bytes
// (the model reports those the moment they reach the agent's staging buffer). Cases: what is
// left of the last 4096-byte block past the device's end.
TEST_F(DataPath, APartialLastBlockIsStoredWithAZeroedTail)
{
    for (unsigned tail_sectors : {2u, 7u}) {
        SCOPED_TRACE(tail_sectors);
        const sector_t start = 2048, sectors = 8 * 64 + tail_sectors, last = 8 * 64;
        sim::MemoryDisk& d = make_disk(tail_sectors == 2 ? "sdt" : "sdu", 64ull << 20, {sectors});
        std::vector<u8> raw(sectors * 512);
        sim::stamp_sectors(raw.data(), 0, sectors, 1);
        d.write_raw(start, raw.data(), raw.size());
        mount_fs(d.partition(1), 4096);
        int id = start_snapshot(d.partition_dev(1));
        ASSERT_GE(id, 0);
        lend_io_thread(id);
        struct blkdev_replica* r = get_blkdev_replica(id);
        ASSERT_NE(r, nullptr);
        struct block_device* snap = r->disk->part0;

        std::vector<u8> data(tail_sectors * 512);
        sim::stamp_sectors(data.data(), last, tail_sectors, 2);
        sim::Process& w = machine().spawn("tailwriter");
        ASSERT_EQ(w.call([&] { return do_io(d.partition(1), REQ_OP_WRITE, last, data.data(), data.size()); }), 0);
        struct cow_session* cs = session_by_id(id);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(spbm_check_bit(cs->cowed, 64), 1);

        // The snapshot still reads the old sectors of the partial block, from the backing file.
        std::vector<u8> back(tail_sectors * 512);
        ASSERT_EQ(w.call([&] { return do_io(snap, REQ_OP_READ, last, back.data(), back.size()); }), 0);
        for (unsigned k = 0; k < tail_sectors; k++) {
            sim::StampCheck c = sim::check_sector(back.data() + k * 512, last + k);
            EXPECT_EQ(c.state, sim::StampState::Valid) << "sector " << last + k;
            EXPECT_EQ(c.seq, 1u) << "sector " << last + k;
        }
        EXPECT_EQ(stop_session(id), 0);
    }
}

}  // namespace
