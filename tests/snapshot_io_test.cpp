// Requests of the snapshot device: the cuts into blocks, reads forwarded to the live device or
// served from the backing file, partial and whole-block writes, their change records, and the
// failure paths, which end the request with an I/O error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/sb.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;

using qeltest::do_io;

class SnapshotIo : public qeltest::QelFixture {
protected:
    void build(bool thread = true, int mode = QEL_MODE_USER_SPACE_FILE, unsigned max_sectors = 2048,
               bool bio_based = true, const std::function<void(sim::DiskOptions&)>& limits = {})
    {
        sim::DiskOptions o;
        o.name = "sda";
        o.size_bytes = 64ull << 20;
        o.bio_based = bio_based;
        o.max_sectors = max_sectors;
        if (limits)
            limits(o);
        disk_ = &make_disk(o);
        std::vector<u8> buf(512 * 4096);
        sim::stamp_sectors(buf.data(), 0, 4096, 1);
        disk_->write_raw(0, buf.data(), buf.size());
        mount_fs(disk_->bdev(), 4096);
        id_ = start_snapshot(disk_->dev(), mode);
        ASSERT_GE(id_, 0);
        down(&workLock);
        cs_ = get_cow_session_by_id(id_);
        up(&workLock);
        ASSERT_NE(cs_, nullptr);
        struct blkdev_replica* r = get_blkdev_replica(id_);
        ASSERT_NE(r, nullptr);
        snap_ = r->disk->part0;
        if (thread)
            lend_io_thread(id_);
        user_ = &machine().spawn("reader");
        disk_->reset_counters();
    }

    // One 1 MiB write on a disk whose queue takes 127 KiB at a time.
    void long_write_is_recorded_once(bool bio_based);

    // Through the snapshot device, as a task of another process.
    int snap_io(blk_opf_t op, sector_t sector, std::vector<u8>& data)
    {
        return user_->call([&] { return do_io(snap_, op, sector, data.data(), data.size()); });
    }
    int live_write(sector_t sector, size_t bytes, u64 seq)
    {
        std::vector<u8> data(bytes);
        sim::stamp_sectors(data.data(), sector, bytes / 512, seq);
        return user_->call([&] { return do_io(disk_->bdev(), REQ_OP_WRITE, sector, data.data(), data.size()); });
    }

    // Each sector of buf (starting at `sector`) holds the stamp of sequence seq[i].
    static void expect_seqs(const std::vector<u8>& buf, sector_t sector, const std::vector<u64>& seq)
    {
        for (size_t i = 0; i < seq.size(); i++) {
            sim::StampCheck c = sim::check_sector(buf.data() + i * 512, sector + i);
            EXPECT_EQ(c.state, sim::StampState::Valid) << "sector " << sector + i;
            EXPECT_EQ(c.seq, seq[i]) << "sector " << sector + i;
        }
    }

    // The session's reason as the agent reads it (command 28).
    std::string session_error(int id)
    {
        auto* gs = agent_alloc<get_string>();
        gs->id = id;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        return std::string(gs->string);
    }

    sim::MemoryDisk* disk_ = nullptr;
    int id_ = -1;
    struct cow_session* cs_ = nullptr;
    struct block_device* snap_ = nullptr;
    sim::Process* user_ = nullptr;
};

// A read of unchanged blocks goes to the live device as one piece for the whole run, holding the
// `reading` bit of every block it touches until it completes: 16 sectors at 0 (blocks 0 and 1),
// 8 at 6 (straddling the two) and 2 at 3 (inside block 0).
// The records queued after the first `skip`, oldest first.
std::vector<struct change_record> records_after(size_t skip)
{
    std::vector<struct change_record> out;
    unsigned long flags;
    struct change_record* r;
    size_t i = 0;
    test_sweep_change_records();
    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry(r, &record_list, list) if (i++ >= skip) out.push_back(*r);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return out;
}

// A write beyond the disk's queue limits is cut by the block layer, and each remainder comes
// back through our request entry: the write is still recorded once (its pieces' records neither
// overlap nor leave a gap) and copied out once, and the disk and the snapshot are right. Both
// the disk's own request entry and the multi-queue one cut to the limits: by length, by chunk and
// by segments (the write is 256 pages, one segment each unless a segment is shorter).
struct CutLimits {
    const char* name;
    unsigned max_sectors, max_segments, max_segment_size, chunk_sectors;
    std::vector<unsigned> pieces;  // the sectors of each piece, in order
};

void SnapshotIo::long_write_is_recorded_once(bool bio_based)
{
    const sector_t kAt = 1000, kLen = 2048;  // 1 MiB
    const CutLimits cases[] = {
        {"127 KiB at a time", 254, 256, 1u << 20, 0, {254, 254, 254, 254, 254, 254, 254, 254, 16}},
        {"16 segments", 2048, 16, 1u << 20, 0, std::vector<unsigned>(16, 128)},
        {"24 half-page segments", 2048, 24, 2048, 0, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 32}},
        {"256 KiB chunks", 2048, 256, 1u << 20, 512, {24, 512, 512, 512, 488}},
    };
    char disk_name[] = "sda";
    for (const CutLimits& c : cases) {
        SCOPED_TRACE(c.name);
        // A multi-queue disk is forwarded to the block layer's entry, as the agent binds it.
        if (!bio_based)
            __atomic_store_n(&default_request_fn, &blk_mq_submit_bio, __ATOMIC_RELEASE);
        build(true, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING, c.max_sectors, bio_based, [&](sim::DiskOptions& o) {
            o.name = disk_name;
            o.max_segments = c.max_segments;
            o.max_segment_size = c.max_segment_size;
            o.chunk_sectors = c.chunk_sectors;
        });
        const size_t before = (size_t)records_queued();
        ASSERT_EQ(live_write(kAt, kLen * 512, 2), 0);
        EXPECT_EQ(disk_->counters().writes, (long long)c.pieces.size()) << "the model cuts the write";
        EXPECT_EQ(disk_->counters().bytes_written, (long long)(kLen * 512));

        // Each piece is recorded once, where the block layer cut it.
        std::vector<struct change_record> recs = records_after(before);
        std::vector<unsigned> got;
        sector_t next = kAt;
        for (const struct change_record& r : recs) {
            EXPECT_EQ(r.start_sector, next) << "records overlap or leave a gap";
            got.push_back((unsigned)r.num_sectors);
            next = r.start_sector + r.num_sectors;
        }
        EXPECT_EQ(next, kAt + kLen);
        EXPECT_EQ(got, c.pieces);

        std::vector<u8> live(kLen * 512), snap(kLen * 512);
        disk_->read_raw(kAt, live.data(), live.size());
        ASSERT_EQ(snap_io(REQ_OP_READ, kAt, snap), 0);
        for (sector_t s = 0; s < kLen; s++) {
            sim::StampCheck l = sim::check_sector(live.data() + s * 512, kAt + s);
            sim::StampCheck sn = sim::check_sector(snap.data() + s * 512, kAt + s);
            ASSERT_EQ(l.state, sim::StampState::Valid) << "sector " << kAt + s;
            ASSERT_EQ(l.seq, 2u) << "live sector " << kAt + s;
            ASSERT_EQ(sn.state, sim::StampState::Valid) << "sector " << kAt + s;
            ASSERT_EQ(sn.seq, 1u) << "snapshot sector " << kAt + s;
        }
        EXPECT_EQ(stop_session(id_), 0);
        disk_name[2]++;  // a disk of its own for each case
    }
}

TEST_F(SnapshotIo, AWriteCutToTheQueueLimitsIsRecordedOnce) { long_write_is_recorded_once(true); }
TEST_F(SnapshotIo, AWriteCutToTheMultiQueueLimitsIsRecordedOnce) { long_write_is_recorded_once(false); }

// The block layer sends a bio of one vector that ends inside its page on without measuring it;
// the write interception, which cuts where the block layer would, must agree: a one-page write
// that the queue's length limit would cut at a physical block boundary goes whole (one piece,
// one record), a two-page one is cut by the limits. A disagreement shows as a piece recorded
// twice (the block layer sends back a rest the driver had recorded already) or as a cut the
// block layer would not make.
TEST_F(SnapshotIo, OnePageWritesGoWholeAsTheBlockLayerSendsThem)
{
    const struct {
        size_t bytes;
        std::vector<unsigned> pieces;
    } cases[] = {{4096, {8}}, {8192, {5, 8, 3}}};
    char disk_name[] = "sda";
    for (bool bio_based : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(bio_based ? "bio-based, " : "multi-queue, ") + std::to_string(c.bytes));
            if (!bio_based)
                __atomic_store_n(&default_request_fn, &blk_mq_submit_bio, __ATOMIC_RELEASE);
            build(true, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING, 8, bio_based, [&](sim::DiskOptions& o) {
                o.name = disk_name;
                o.physical_block_size = 4096;
            });
            const size_t before = (size_t)records_queued();
            ASSERT_EQ(live_write(3, c.bytes, 2), 0);
            EXPECT_EQ(disk_->counters().writes, (long long)c.pieces.size());
            std::vector<unsigned> got;
            sector_t next = 3;
            for (const struct change_record& r : records_after(before)) {
                EXPECT_EQ(r.start_sector, next) << "records overlap or leave a gap";
                got.push_back((unsigned)r.num_sectors);
                next = r.start_sector + r.num_sectors;
            }
            EXPECT_EQ(got, c.pieces);
            EXPECT_EQ(stop_session(id_), 0);
            disk_name[2]++;
        }
    }
}

TEST_F(SnapshotIo, CutsIntoBlocksAndForwardsUnchangedOnes)
{
    build(false);
    struct Case {
        sector_t sector;
        size_t sectors;
        size_t pieces;
        std::vector<u64> blocks;
    } cases[] = {{0, 16, 1, {0, 1}}, {6, 8, 1, {0, 1}}, {3, 2, 1, {0}}};
    for (auto& c : cases) {
        disk_->hold_reads_only();
        std::vector<u8> buf(c.sectors * 512);
        std::atomic<int> rc{-1000};
        sim::Thread t = user_->run([&] { rc.store(do_io(snap_, REQ_OP_READ, c.sector, buf.data(), buf.size())); });
        ASSERT_TRUE(disk_->wait_held(c.pieces)) << c.sector;
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(disk_->held(), c.pieces) << c.sector;
        for (u64 b : c.blocks)
            EXPECT_EQ(spbm_check_bit(cs_->reading, b), 1) << c.sector << " block " << b;
        disk_->release_completions();
        t.join();
        EXPECT_EQ(rc.load(), 0);
        for (u64 b : c.blocks)
            EXPECT_EQ(spbm_check_bit(cs_->reading, b), 0) << c.sector << " block " << b;
        expect_seqs(buf, c.sector, std::vector<u64>(c.sectors, 1));
    }
    EXPECT_EQ(get_users(cs_), 0u);
}

// A read over blocks of which some are preserved or being read already: each run of unchanged
// blocks goes to the live device as one piece, every other block is served by itself (preserved
// ones from the backing file, a block being read waits for that read), and the request holds
// the old contents throughout.
TEST_F(SnapshotIo, UnchangedRunsAreForwardedWholeAroundOtherBlocks)
{
    build();
    ASSERT_EQ(live_write(3 * 8, 4096, 2), 0);  // block 3 preserved
    ASSERT_EQ(live_write(6 * 8, 4096, 2), 0);  // block 6 preserved
    ASSERT_EQ(spbm_check_bit(cs_->cowed, 3), 1);
    ASSERT_EQ(spbm_check_bit(cs_->cowed, 6), 1);
    disk_->reset_counters();
    u64 users = get_users(cs_);  // the lent thread's own
    std::vector<u8> buf(10 * 4096);  // blocks 0..9: runs 0-2, 4-5, 7-9
    ASSERT_EQ(snap_io(REQ_OP_READ, 0, buf), 0);
    expect_seqs(buf, 0, std::vector<u64>(80, 1));
    EXPECT_EQ(disk_->counters().reads, 3) << "one live read per run of unchanged blocks";
    EXPECT_EQ(disk_->counters().bytes_read, 8 * 4096);
    for (u64 b = 0; b < 10; b++)
        EXPECT_EQ(spbm_check_bit(cs_->reading, b), 0) << b;
    // The last piece's reference goes right after the requester's completion.
    for (int i = 0; i < 2000 && get_users(cs_) != users; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(get_users(cs_), users);
}

// What a requester's own completion saw of its request.
struct RequesterSeen {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    std::atomic<bool> chained{true};
};
void requester_end_io(struct bio* bio)
{
    auto* s = static_cast<RequesterSeen*>(bio->bi_private);
    s->status.store(bio->bi_status);
    s->chained.store(bio_flagged(bio, BIO_CHAIN));
    s->calls.fetch_add(1);
}

// A read of unchanged blocks goes to the live device and then ends with the requester's own
// completion, exactly once, whether the request stays whole or is cut into pieces it waits for.
// The completion is polled for without waiting on it, so a request that never ends fails here
// instead of hanging the test.
TEST_F(SnapshotIo, AForwardedReadEndsOnceWithTheRequestersCompletion)
{
    build(false);
    struct Case {
        const char* name;
        sector_t sector;
        unsigned pages;
    } cases[] = {{"one block", 16, 1}, {"two blocks, cut in two", 32, 2}, {"straddling two blocks", 44, 1}};
    for (auto& c : cases) {
        RequesterSeen seen;
        struct bio* bio = bio_alloc(snap_, (unsigned short)c.pages, REQ_OP_READ, GFP_KERNEL);
        ASSERT_NE(bio, nullptr);
        bio->bi_iter.bi_sector = c.sector;
        std::vector<struct page*> pages;
        for (unsigned i = 0; i < c.pages; i++) {
            pages.push_back(alloc_page(GFP_KERNEL));
            ASSERT_EQ(bio_add_page(bio, pages.back(), 4096, 0), 4096);
        }
        bio->bi_end_io = requester_end_io;
        bio->bi_private = &seen;
        user_->call([&] {
            submit_bio(bio);
            return 0;
        });
        for (int i = 0; i < 5000 && seen.calls.load() == 0; i++)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seen.calls.load(), 1) << c.name;
        EXPECT_EQ(seen.status.load(), BLK_STS_OK) << c.name;
        EXPECT_FALSE(seen.chained.load()) << c.name << ": a count is left that nobody will drop";
        std::vector<u8> buf(c.pages * 4096);
        for (unsigned i = 0; i < c.pages; i++)
            memcpy(buf.data() + i * 4096, page_address(pages[i]), 4096);
        if (seen.calls.load() == 1)
            expect_seqs(buf, c.sector, std::vector<u64>(c.pages * 8, 1));
        // Freed only once it ended: a request still in flight keeps its pages.
        if (seen.calls.load() == 0)
            continue;
        bio_put(bio);
        for (struct page* p : pages)
            __free_page(p);
    }
    EXPECT_EQ(get_users(cs_), 0u);
}

// A preserved block is served from the backing file, not from the live device.
TEST_F(SnapshotIo, CowedBlockIsReadFromTheBackingFile)
{
    build();
    ASSERT_EQ(live_write(40, 4096, 2), 0);
    ASSERT_EQ(spbm_check_bit(cs_->cowed, 5), 1);
    disk_->reset_counters();
    std::vector<u8> buf(4096);
    ASSERT_EQ(snap_io(REQ_OP_READ, 40, buf), 0);
    expect_seqs(buf, 40, std::vector<u64>(8, 1));
    EXPECT_EQ(disk_->counters().reads, 0);
}

// A read of a block being copied out is retried until the copy-out has ended, then served from
// the backing file with the old contents.
TEST_F(SnapshotIo, ReadOfABlockBeingCopiedOutWaitsForTheCopy)
{
    build();
    disk_->hold_reads_only();
    sim::Process& writer = machine().spawn("writer");
    std::vector<u8> data(4096);
    sim::stamp_sectors(data.data(), 48, 8, 2);
    std::atomic<int> wrc{-1000}, rrc{-1000};
    sim::Thread w = writer.run([&] { wrc.store(do_io(disk_->bdev(), REQ_OP_WRITE, 48, data.data(), 4096)); });
    ASSERT_TRUE(disk_->wait_held(1));
    ASSERT_EQ(spbm_check_bit(cs_->copying, 6), 1);
    std::vector<u8> buf(4096);
    sim::Thread r = user_->run([&] { rrc.store(do_io(snap_, REQ_OP_READ, 48, buf.data(), 4096)); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rrc.load(), -1000);
    EXPECT_EQ(disk_->held(), 1u) << "the snapshot read went to the live device";
    disk_->release_completions();
    w.join();
    r.join();
    EXPECT_EQ(wrc.load(), 0);
    EXPECT_EQ(rrc.load(), 0);
    expect_seqs(buf, 48, std::vector<u64>(8, 1));
}

// An aligned whole-block write goes to the backing file at once, nothing is read from the live
// device, and the live device keeps its contents.
TEST_F(SnapshotIo, WholeBlockWriteIsQueuedAtOnce)
{
    build();
    std::vector<u8> data(4096);
    sim::stamp_sectors(data.data(), 56, 8, 7);
    ASSERT_EQ(snap_io(REQ_OP_WRITE, 56, data), 0);
    EXPECT_EQ(spbm_check_bit(cs_->cowed, 7), 1);
    EXPECT_EQ(spbm_check_bit(cs_->copying, 7), 0);
    EXPECT_EQ(disk_->counters().reads, 0);
    EXPECT_EQ(disk_->counters().writes, 0);
    std::vector<u8> back(4096);
    ASSERT_EQ(snap_io(REQ_OP_READ, 56, back), 0);
    expect_seqs(back, 56, std::vector<u64>(8, 7));
    std::vector<u8> live(4096);
    disk_->read_raw(56, live.data(), 4096);
    expect_seqs(live, 56, std::vector<u64>(8, 1));
}

// A 1024-byte write into an untouched block first preserves the live block, then lands on top
// of it: the rest of the block still reads as it was. Each pass is recorded, with the snapshot
// device's numbers and the request's own sector.
TEST_F(SnapshotIo, PartialWriteCopiesTheBlockOutFirstAndIsRecordedPerPass)
{
    build(true, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    std::vector<struct change_record> before;
    std::vector<u8> data(1024);
    sim::stamp_sectors(data.data(), 66, 2, 9);
    ASSERT_EQ(snap_io(REQ_OP_WRITE, 66, data), 0);
    EXPECT_EQ(spbm_check_bit(cs_->cowed, 8), 1);
    EXPECT_EQ(disk_->counters().reads, 1);
    std::vector<u8> back(4096);
    ASSERT_EQ(snap_io(REQ_OP_READ, 64, back), 0);
    expect_seqs(back, 64, {1, 1, 9, 9, 1, 1, 1, 1});

    int n = 0;
    unsigned long flags;
    struct change_record* r;
    test_sweep_change_records();
    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry(r, &record_list, list) {
        if (r->major != CLONE_MAJOR)
            continue;
        n++;
        EXPECT_EQ(r->minor, (u64)id_);
        EXPECT_EQ(r->start_sector, 66u);
        EXPECT_EQ(r->num_sectors, 2u);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
    EXPECT_EQ(n, 2) << "one record for the pass that copied out, one for the pass that queued";
}

// Failures end the request with an I/O error, never with success and an unfilled buffer.
// A request that cannot be cut ends with an I/O error and fails the session: a write cut into
// blocks, and a read whose leading run of unchanged blocks is cut off before a preserved one.
struct CutFailCase {
    const char* name;
    blk_opf_t op;
    const char* site;
    bool block1_preserved;
};

void PrintTo(const CutFailCase& c, std::ostream* os) { *os << c.name; }

class SnapshotCutFailure : public SnapshotIo, public ::testing::WithParamInterface<CutFailCase> {};

TEST_P(SnapshotCutFailure, FailedRequestsEndWithAnIoError)
{
    const CutFailCase& c = GetParam();
    build(false);
    if (c.block1_preserved) {
        ASSERT_EQ(spbm_set_bit(cs_->cowed, 1), 1);
    }
    std::vector<u8> buf(8192);

    kmodel::FaultPlan split;
    split.fail_nth = 1;
    split.site = c.site;
    kmodel::fault_arm(split);
    EXPECT_EQ(snap_io(c.op, 0, buf), -EIO);
    kmodel::fault_disarm();
    EXPECT_EQ(kmodel::faults_injected(), 1);
    EXPECT_EQ(std::string(cs_->errorMsg), "VIRT FILE SPLIT");
    EXPECT_EQ(spbm_check_bit(cs_->reading, 0), 0);
    // The session is in error: every request fails from now on.
    std::vector<u8> one(4096);
    EXPECT_EQ(snap_io(REQ_OP_READ, 80, one), -EIO);
    EXPECT_EQ(snap_io(REQ_OP_WRITE, 80, one), -EIO);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SnapshotCutFailure,
                         ::testing::Values(CutFailCase{"Write", REQ_OP_WRITE, "virt_split_submit", false},
                                           CutFailCase{"ReadAfterARun", REQ_OP_READ, "virt_read_run", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that straddles a block boundary is cut at the boundary; when that cut cannot be had,
// the request ends once, with an I/O error, and the session is failed. Cases: a straddling
// request on its own (the first cut fails), and the first block-long piece of a longer request
// that straddles (the cut by length succeeds, the cut by position after it fails). A read of
// unchanged blocks is forwarded whole, so a straddling read is cut only where its run of
// unchanged blocks ends: here block 1 is preserved.
TEST_F(SnapshotIo, AFailedCutAtABlockBoundaryEndsTheRequestOnceWithAnIoError)
{
    struct Case {
        const char* name;
        blk_opf_t op;
        sector_t sector;
        unsigned pages;
        long long fail_nth;
        const char* site;
        int preserved;  // a block marked preserved first, or -1
    } cases[] = {
        {"straddling read, its run ends at the boundary", REQ_OP_READ, 4, 1, 1, "virt_read_run", 1},
        {"straddling write", REQ_OP_WRITE, 4, 1, 1, "virt_split_submit", -1},
        {"long write, its first piece straddles", REQ_OP_WRITE, 4, 2, 2, "virt_split_submit", -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(false);
        if (c.preserved >= 0) {
            ASSERT_EQ(spbm_set_bit(cs_->cowed, (u64)c.preserved), 1);
        }
        RequesterSeen seen;
        struct bio* bio = bio_alloc(snap_, (unsigned short)c.pages, c.op, GFP_KERNEL);
        ASSERT_NE(bio, nullptr);
        bio->bi_iter.bi_sector = c.sector;
        std::vector<struct page*> pages;
        for (unsigned i = 0; i < c.pages; i++) {
            pages.push_back(alloc_page(GFP_KERNEL));
            memset(page_address(pages.back()), 'w', 4096);
            ASSERT_EQ(bio_add_page(bio, pages.back(), 4096, 0), 4096);
        }
        bio->bi_end_io = requester_end_io;
        bio->bi_private = &seen;
        kmodel::FaultPlan split;
        split.fail_nth = c.fail_nth;
        split.site = c.site;
        kmodel::fault_arm(split);
        user_->call([&] {
            submit_bio(bio);
            return 0;
        });
        for (int i = 0; i < 5000 && seen.calls.load() == 0; i++)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(kmodel::faults_injected(), 1);
        kmodel::fault_disarm();
        EXPECT_EQ(seen.calls.load(), 1);
        EXPECT_EQ(seen.status.load(), BLK_STS_IOERR);
        EXPECT_EQ(std::string(cs_->errorMsg), "VIRT FILE SPLIT");
        for (u64 b : {0, 1})
            EXPECT_EQ(spbm_check_bit(cs_->reading, b), 0) << "block " << b;
        EXPECT_EQ(get_users(cs_), 0u);
        if (seen.calls.load() != 0) {
            bio_put(bio);
            for (struct page* p : pages)
                __free_page(p);
        }
        EXPECT_EQ(stop_session(id_), 0);
    }
}

TEST_F(SnapshotIo, MissingForwardRecordEndsTheReadWithAnIoError)
{
    build(false);
    std::vector<u8> buf(4096);
    kmodel::FaultPlan fi;
    fi.fail_nth = 1;
    fi.site = "_virt_request_forward";
    kmodel::fault_arm(fi);
    EXPECT_EQ(snap_io(REQ_OP_READ, 16, buf), -EIO);
    kmodel::fault_disarm();
    EXPECT_TRUE(logged(3, "qel: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.")) << log_dump();
    EXPECT_EQ(spbm_check_bit(cs_->reading, 2), 0);
    EXPECT_TRUE(is_valid_session(cs_));
    EXPECT_EQ(snap_io(REQ_OP_READ, 16, buf), 0);
    expect_seqs(buf, 16, std::vector<u64>(8, 1));
}

// A bitmap bit or a copy-out that cannot be had fails the request with an I/O error, logs the
// step's message and gives the session its reason; nothing stays claimed that would hold later
// requests, and no reference is left. The session starts with no bitmap page, so the first page
// a bitmap needs is the one the fault hits; `preset` puts a page into a bitmap beforehand so
// that only the later step allocates.
struct BitFailCase {
    const char* name;
    blk_opf_t op;
    sector_t sector;
    size_t bytes;
    const char* site;
    bool persistent;
    int preset;  // -1: none; else a `copying` bit set (and kept) before arming
    std::vector<const char*> messages;
    const char* reason;
    u64 blk;
    int copying_after;  // the block's `copying` bit once the request has ended
};

void PrintTo(const BitFailCase& c, std::ostream* os) { *os << c.name; }

class SnapshotBitFailure : public SnapshotIo, public ::testing::WithParamInterface<BitFailCase> {};

TEST_P(SnapshotBitFailure, FailsTheRequestAndTheSession)
{
    const BitFailCase& c = GetParam();
    build(false);
    if (c.preset >= 0) {
        ASSERT_EQ(spbm_set_bit(cs_->copying, (u64)c.preset), 1);
    }
    u64 users = get_users(cs_);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = c.site;
    plan.persistent = c.persistent;
    std::vector<u8> buf(c.bytes);
    sim::stamp_sectors(buf.data(), c.sector, c.bytes / 512, 5);
    std::atomic<int> rc{-1000};
    kmodel::fault_arm(plan);
    sim::Thread t = user_->run([&] { rc.store(do_io(snap_, c.op, c.sector, buf.data(), buf.size())); });
    for (int i = 0; i < 5000 && is_valid_session(cs_); i++)
        std::this_thread::sleep_for(1ms);
    kmodel::fault_disarm();
    EXPECT_GE(kmodel::faults_injected(), 1);
    auto expect_failed = [&] {
        for (const char* m : c.messages) {
            EXPECT_TRUE(logged(3, std::string("qel: ERROR: ") + m)) << m << "\n" << log_dump();
        }
        EXPECT_EQ(session_error(id_), c.reason);
        EXPECT_EQ(spbm_check_bit(cs_->reading, c.blk), 0);
        EXPECT_EQ(spbm_check_bit(cs_->cowed, c.blk), 0);
        EXPECT_EQ(spbm_check_bit(cs_->copying, c.blk), c.copying_after);
        EXPECT_EQ(disk_->counters().reads, 0);
    };
    if (std::string(c.reason) == "VIRT SUBMIT COPY BIT") {
        // The write stays on the queue, which nobody serves here; the stop completes it unserved.
        expect_failed();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(rc.load(), -1000);
        EXPECT_EQ(stop_session(id_), 0);
        t.join();
        EXPECT_EQ(rc.load(), -EIO);
        return;
    }
    t.join();
    EXPECT_EQ(rc.load(), -EIO);
    expect_failed();
    EXPECT_EQ(get_users(cs_), users);
    // Every later request of the failed session ends at once with an I/O error.
    std::vector<u8> one(4096);
    EXPECT_EQ(snap_io(REQ_OP_READ, 800, one), -EIO);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SnapshotBitFailure,
    ::testing::Values(
        BitFailCase{"ReadingBit", REQ_OP_READ, 16, 4096, "_spbm_set_bit", false, -1,
                    {"Read failed to set reading bit 2"}, "VIRT READ BIT", 2, 0},
        BitFailCase{"PartialWriteCopyingBit", REQ_OP_WRITE, 66, 1024, "_spbm_set_bit", false, -1,
                    {"Write failed to set copying bit 8"}, "VIRT COPYING BIT", 8, 0},
        BitFailCase{"WholeBlockWriteCopyingBit", REQ_OP_WRITE, 56, 4096, "_spbm_set_bit", false, -1,
                    {"Write failed to set copying bit 7"}, "VIRT FWC COPY BIT", 7, 0},
        // The claim stays: the failed session is skipped from now on, so it holds nothing back.
        BitFailCase{"PartialWriteNoCopyPage", REQ_OP_WRITE, 66, 1024, "alloc_one_page", true, -1,
                    {"COPY_BIO: Failed to allocate page!", "Write failed to copy block 8"}, "VIRT WRITE COW", 8, 1},
        BitFailCase{"PartialWriteNoCopyBio", REQ_OP_WRITE, 66, 1024, "alloc_bio", true, -1,
                    {"COPY_BIO: Failed to allocate bio", "Write failed to copy block 8"}, "VIRT WRITE COW", 8, 1},
        BitFailCase{"WholeBlockWriteCowedBit", REQ_OP_WRITE, 56, 4096, "_spbm_set_bit", false, 100,
                    {"Failed to set cowed bit on endIO!"}, "VIRT SUBMIT COPY BIT", 7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A request for a snapshot device number with no table entry, or whose entry has no live device,
// logs why and ends with an I/O error.
TEST_F(SnapshotIo, RequestsWithoutAReplicaOrLiveDeviceEndWithAnIoError)
{
    build(false);
    struct blkdev_replica* r = get_blkdev_replica(id_);
    ASSERT_NE(r, nullptr);
    struct gendisk fake_disk{};
    fake_disk.major = CLONE_MAJOR;
    fake_disk.first_minor = id_ + 7;  // no device with this minor
    ASSERT_EQ(get_blkdev_replica(fake_disk.first_minor), nullptr);
    struct block_device fake_bdev{};
    fake_bdev.bd_disk = &fake_disk;

    struct Case {
        const char* message;
        bool no_replica;
    } cases[] = {{"IO on virtual device without clone!", true}, {"clone with no bdev!", false}};
    for (const Case& c : cases) {
        kmodel::log_clear();
        struct page* pg = alloc_page(GFP_KERNEL);
        struct bio* b = bio_alloc(snap_, 1, REQ_OP_READ, GFP_KERNEL);
        ASSERT_NE(b, nullptr);
        bio_add_page(b, pg, 4096, 0);
        b->bi_iter.bi_sector = 8;
        static std::atomic<int> status;
        status.store(-1);
        b->bi_end_io = [](struct bio* done) { status.store((int)done->bi_status); };
        struct block_device* live = r->bdev;
        if (c.no_replica)
            b->bi_bdev = &fake_bdev;
        else
            r->bdev = nullptr;
        user_->call([&] {
            virt_request(b);
            return 0;
        });
        r->bdev = live;
        b->bi_bdev = snap_;
        EXPECT_EQ(status.load(), (int)BLK_STS_IOERR) << c.message;
        EXPECT_TRUE(logged(3, std::string("qel: ERROR: ") + c.message)) << log_dump();
        bio_put(b);
        __free_page(pg);
    }
    EXPECT_TRUE(is_valid_session(cs_));
    EXPECT_EQ(spbm_check_bit(cs_->reading, 1), 0);
    EXPECT_EQ(disk_->counters().reads, 0);
}

// The snapshot device takes no discard or write-zeroes; an empty flush succeeds.
TEST_F(SnapshotIo, DatalessRequests)
{
    build(false);
    std::vector<u8> none(4096);
    int rc = user_->call([&] { return do_io(snap_, REQ_OP_DISCARD, 0, nullptr, 4096); });
    EXPECT_EQ(rc, -EOPNOTSUPP);
    rc = user_->call([&] { return do_io(snap_, REQ_OP_FLUSH, 0, nullptr, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(spbm_check_bit(cs_->cowed, 0), 0);
}

}  // namespace
