// The lent I/O thread and the backing file layout: slots in order of first write, block and sector
// mapping, zeroing, failures, reads that always see the latest write, the thread's start, serve,
// drain and exit paths, the queue, and the cow-thread registry.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/kfc.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/files.h"
#include "sim/process.h"

extern atomic64_t test_io_thread_loops;

namespace {

constexpr int B = 4096;
constexpr int CHUNK = 131072;

bool has_err(const std::string& text) { return kmodel::log_contains(3, "qel: ERROR: " + text); }

bool eventually(const std::function<bool()>& f, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// A backing file on a std::vector that logs every call; it reaches the agent's buffer only
// through the checked user copies.
struct FakeFile {
    struct Op {
        char kind;
        long long off;
        long long len;
    };
    std::vector<char> data;
    std::vector<Op> log;
    struct file_operations ops {};
    struct file f {};
    long write_result = 0;
    long fallocate_result = 0;

    explicit FakeFile(bool falloc = true) {
        ops.read = &FakeFile::read;
        ops.write = &FakeFile::write;
        if (falloc) ops.fallocate = &FakeFile::fallocate;
        f.f_op = &ops;
        f.private_data = this;
        f.f_count.store(1);
    }
    static FakeFile* of(struct file* f) { return static_cast<FakeFile*>(f->private_data); }
    long count(char k) const {
        return std::count_if(log.begin(), log.end(), [k](const Op& o) { return o.kind == k; });
    }
    std::vector<Op> of_kind(char k) const {
        std::vector<Op> v;
        for (const auto& o : log)
            if (o.kind == k) v.push_back(o);
        return v;
    }
    static ssize_t read(struct file* f, char __user* buf, size_t len, loff_t* pos) {
        FakeFile* ff = of(f);
        ff->log.push_back({'r', (long long)*pos, (long long)len});
        size_t n = *pos >= (loff_t)ff->data.size() ? 0 : std::min(len, ff->data.size() - (size_t)*pos);
        if (n && copy_to_user(buf, ff->data.data() + *pos, n)) return -EFAULT;
        *pos += (loff_t)n;
        return (ssize_t)n;
    }
    static ssize_t write(struct file* f, const char __user* buf, size_t len, loff_t* pos) {
        FakeFile* ff = of(f);
        ff->log.push_back({'w', (long long)*pos, (long long)len});
        if (ff->write_result) return ff->write_result;
        if ((size_t)(*pos + (loff_t)len) > ff->data.size()) ff->data.resize((size_t)(*pos + (loff_t)len), 0);
        if (copy_from_user(ff->data.data() + *pos, buf, len)) return -EFAULT;
        *pos += (loff_t)len;
        return (ssize_t)len;
    }
    static long fallocate(struct file* f, int mode, loff_t off, loff_t len) {
        FakeFile* ff = of(f);
        ff->log.push_back({'f', (long long)off, (long long)len});
        if (ff->fallocate_result) return ff->fallocate_result;
        EXPECT_EQ(mode, FALLOC_FL_ZERO_RANGE);
        if ((size_t)(off + len) > ff->data.size()) ff->data.resize((size_t)(off + len), 0);
        std::memset(ff->data.data() + off, 0, (size_t)len);
        return 0;
    }
};

// Completion record of a test bio.
struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
};
void test_end_io(struct bio* bio) {
    Done* d = static_cast<Done*>(bio->bi_private);
    d->status.store(bio->bi_status);
    d->calls.fetch_add(1);
}

// A bio owned by the test (bio_init on its own table) with its pages.
struct TestBio {
    struct bio b {};
    struct bio_vec vecs[4] {};
    std::vector<struct page*> pages;
    Done done;
    TestBio(blk_opf_t op, sector_t sector) {
        bio_init(&b, nullptr, vecs, 4, op);
        b.bi_iter.bi_sector = sector;
        b.bi_end_io = test_end_io;
        b.bi_private = &done;
    }
    ~TestBio() {
        for (auto* p : pages) __free_page(p);
    }
    // Adds a segment of len bytes filled with c (at offset off in a fresh page; the rest '#').
    char* add(unsigned len, char c, unsigned off = 0) {
        struct page* p = alloc_page(GFP_KERNEL);
        pages.push_back(p);
        char* m = static_cast<char*>(page_address(p));
        std::memset(m, '#', PAGE_SIZE);
        std::memset(m + off, c, len);
        EXPECT_EQ(bio_add_page(&b, p, len, off), (int)len);
        return m + off;
    }
    char* mem(int i = 0) { return static_cast<char*>(page_address(pages[(size_t)i])); }
};

// A copy-out as the copy path hands it over: an allocated bio and page, freed by its completion.
struct bio* copy_out_bio(sector_t sector) {
    struct bio* bio = bio_alloc(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL);
    struct page* p = alloc_page(GFP_KERNEL);
    bio_add_page(bio, p, B, 0);
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = write_block_endIO;
    return bio;
}

class IoThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::log_clear();
        kmodel::set_clock_speed(1000.0);
        // The module's globals, as module load sets them up.
        sema_init(&workLock, 1);
        spin_lock_init(&cow_thread_lock);
        ASSERT_EQ(extent_init_slabs(), 1);
        agent_ = std::make_unique<sim::Process>("vmo-agent", sim::ProcessOptions{});
        base_ = kmodel::alloc_stats().outstanding_allocs;
    }
    void TearDown() override {
        for (auto* cs : sessions_) {
            list_del(&cs->list);
            drain_io_queue(cs->thread_info);
            free_io_threads(cs->thread_info->io_threads, IO_THREADS_PER_SESSION);
            delete cs->thread_info;
            delete[] cs->errorMsg;
            delete cs;
        }
        sessions_.clear();
        if (em_) free_extent_map(em_);
        agent_->call([&] {
            for (int fd : fds_) kmodel::fd_close(agent_->task()->files, fd);
        });
        for (auto& p : paths_) std::remove(p.c_str());
        kmodel::fault_disarm();
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base_) << "leak";
        EXPECT_TRUE(list_empty(&cow_pids_list));
        agent_.reset();
        extent_destory_slabs();
    }

    // A started session as the I/O thread sees it: geometry, error text, the thread slot.
    struct cow_session* make_session(int id, u32 blk = B) {
        auto* cs = new cow_session{};
        cs->clone_id = id;
        cs->blk_size = blk;
        cs->chunk_len = CHUNK / blk;
        cs->errorMsg = new char[SESSION_ERR_MSG_LEN]{};
        spin_lock_init(&cs->users_lock);
        init_waitqueue_head(&cs->users_wait);
        spin_lock_init(&cs->park_lock);
        INIT_WORK(&cs->park_work, cow_park_work);
        cs->thread_info = new io_thread_info{};
        EXPECT_EQ(new_io_threads(cs->thread_info->io_threads, IO_THREADS_PER_SESSION), 0);
        spin_lock_init(&cs->thread_info->io_threads_lock);
        init_completion(&cs->thread_info->io_thread_done);
        list_add_tail(&cs->list, &session_list_head);
        sessions_.push_back(cs);
        return cs;
    }
    static struct io_thread* q(struct cow_session* cs) { return cs->thread_info->io_threads[0]; }

    // The thread's private state for driving the layout directly.
    void layout_state(int buffer_size) {
        ASSERT_EQ(init_extent_map(&em_), 1);
        char* buf = static_cast<char*>(agent_->map((size_t)buffer_size));
        ubread_ = {};
        ubwrite_ = {};
        ubread_.addr = (unsigned long)sim::user_address(buf);
        ubread_.size = B;
        ubwrite_.addr = (unsigned long)sim::user_address(buf) + B;
        ubwrite_.size = buffer_size - B;
    }
    void run(struct cow_session* cs, FakeFile& file, TestBio& tb) {
        agent_->call([&] { processBIO(cs, &pos_, &ubread_, &ubwrite_, em_, &file.f, &tb.b); });
    }

    int open_backing(const sim::FileBehaviour& b = {}) {
        std::string path = sim::temp_path("iothread");
        paths_.push_back(path);
        int fd = agent_->call([&] { return sim::open_host_file(path, O_RDWR | O_CREAT, b, &control_); });
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    w5_thread_info thread_info(int session_id, int fd, int buffer_size = 1 << 20) {
        w5_thread_info info{};
        info.id = 3;
        info.session_id = session_id;
        info.file_fd = fd;
        info.buffer_size = buffer_size;
        info.user_addr = sim::user_address(agent_->map((size_t)std::max(buffer_size, 1)));
        return info;
    }
    // Lends an agent thread; comm_after receives the thread's name once the command returned.
    sim::Thread lend(const w5_thread_info& info, std::string* comm_after = nullptr) {
        return agent_->run(
            [info, comm_after] {
                runIOThread(info);
                if (comm_after) *comm_after = current->comm;
            },
            "vmo-io");
    }
    static void stop(struct cow_session* cs) {
        atomic_inc(&cs->thread_info->io_threads_stop);
        wake_up(&q(cs)->io_wait);
    }

    std::unique_ptr<sim::Process> agent_;
    std::vector<struct cow_session*> sessions_;
    std::vector<int> fds_;
    std::vector<std::string> paths_;
    std::shared_ptr<sim::FileControl> control_;
    struct extent_map* em_ = nullptr;
    struct user_buffer ubread_ {};
    struct user_buffer ubwrite_ {};
    u64 pos_ = 0;
    long long base_ = 0;
};

// ---------------------------------------------------------------- layout

TEST_F(IoThreadTest, SlotsAreGivenInOrderOfFirstWriteAndZeroed) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);  // one block of write-behind: every block write reaches the file
    FakeFile file;

    TestBio w70(REQ_OP_WRITE, 70 * 8);
    w70.add(B, 'P');
    run(cs, file, w70);
    EXPECT_EQ(w70.done.status, BLK_STS_OK);
    TestBio w5(REQ_OP_WRITE, 5 * 8);
    w5.add(B, 'Q');
    run(cs, file, w5);
    EXPECT_EQ(w5.done.status, BLK_STS_OK);
    EXPECT_EQ(pos_, 2u);

    auto f = file.of_kind('f');
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].off, 0);
    EXPECT_EQ(f[0].len, CHUNK);
    EXPECT_EQ(f[1].off, CHUNK);
    EXPECT_EQ(f[1].len, CHUNK);
    auto w = file.of_kind('w');
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].off, 6 * B);
    EXPECT_EQ(w[1].off, CHUNK + 5 * B);
    EXPECT_EQ(file.data[6 * B], 'P');
    EXPECT_EQ(file.data[CHUNK + 5 * B + B - 1], 'Q');

    // Block 71 shares block 70's slot and reads as zeros.
    TestBio r71(REQ_OP_READ, 71 * 8);
    r71.add(B, 'x');
    run(cs, file, r71);
    EXPECT_EQ(r71.done.status, BLK_STS_OK);
    ASSERT_FALSE(file.of_kind('r').empty());
    EXPECT_EQ(file.of_kind('r').back().off, 7 * B);
    EXPECT_EQ(std::count(r71.mem(), r71.mem() + B, 0), B);

    TestBio r70(REQ_OP_READ, 70 * 8);
    r70.add(B, 'x');
    run(cs, file, r70);
    EXPECT_EQ(std::count(r70.mem(), r70.mem() + B, 'P'), B);

    // A chunk that was never written fails the read and the session.
    TestBio r200(REQ_OP_READ, 200 * 8);
    r200.add(B, 'x');
    size_t calls = file.log.size();
    run(cs, file, r200);
    EXPECT_EQ(r200.done.status, BLK_STS_IOERR);
    EXPECT_TRUE(has_err("READ BEFORE WRITE: blk: 200, RW: 0, POS: 2"));
    EXPECT_TRUE(has_err("Failed to do file io!"));
    EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
    EXPECT_EQ(file.log.size(), calls);

    // From now on every bio fails at once, without file access or message.
    kmodel::log_clear();
    TestBio after(REQ_OP_WRITE, 0);
    after.add(B, 'z');
    run(cs, file, after);
    EXPECT_EQ(after.done.status, BLK_STS_IOERR);
    EXPECT_EQ(after.done.calls, 1);
    EXPECT_EQ(file.log.size(), calls);
    EXPECT_TRUE(kmodel::log_lines().empty());
}

TEST_F(IoThreadTest, SectorsMapInsideTheirBlock) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);
    FakeFile file;
    TestBio w(REQ_OP_WRITE, 9);
    w.add(512, 's');
    run(cs, file, w);
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    EXPECT_EQ(ubwrite_.file_pos - ubwrite_.pos, B + 512);
    agent_->call([&] { ASSERT_EQ(flush_ub(&file.f, &ubwrite_, 0), 1); });
    auto wr = file.of_kind('w');
    ASSERT_EQ(wr.size(), 1u);
    EXPECT_EQ(wr[0].off, B + 512);
    EXPECT_EQ(wr[0].len, 512);

    // A block-long segment off a block boundary goes sector by sector, across the boundary.
    TestBio u(REQ_OP_WRITE, 8 + 3);
    u.add(B, 'u');
    run(cs, file, u);
    EXPECT_EQ(u.done.status, BLK_STS_OK);
    agent_->call([&] { ASSERT_EQ(flush_ub(&file.f, &ubwrite_, 1), 1); });
    EXPECT_EQ(file.data[B + 1024], 0);
    EXPECT_EQ(file.data[B + 3 * 512 - 1], 0);
    EXPECT_EQ(file.data[B + 3 * 512], 'u');
    EXPECT_EQ(file.data[2 * B + 3 * 512 - 1], 'u');
    EXPECT_EQ(file.data[2 * B + 3 * 512], 0);
    EXPECT_EQ(file.data[B + 512], 's');

    // Two block segments of one bio are two blocks.
    TestBio two(REQ_OP_WRITE, 8 * 8);
    two.add(B, '1');
    two.add(B, '2');
    run(cs, file, two);
    EXPECT_EQ(two.done.status, BLK_STS_OK);
    EXPECT_EQ(file.data[8 * B], '1');
    EXPECT_EQ(file.data[9 * B], '2');
}

TEST_F(IoThreadTest, AFailureInTheThirdSectorLeavesTheFirstTwoMoved) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);
    FakeFile file;
    // Block 31 is the last block of chunk 0; sector k of it holds 'a' + k.
    TestBio w(REQ_OP_WRITE, 31 * 8);
    char* m = w.add(B, 0);
    for (int k = 0; k < 8; k++) std::memset(m + k * 512, 'a' + k, 512);
    run(cs, file, w);
    ASSERT_EQ(w.done.status, BLK_STS_OK);

    // Sectors 254, 255 lie in chunk 0; 256 in chunk 1, which has no slot.
    TestBio r(REQ_OP_READ, 254);
    r.add(2048, '#');
    run(cs, file, r);
    EXPECT_EQ(r.done.status, BLK_STS_IOERR);
    EXPECT_TRUE(has_err("READ BEFORE WRITE: blk: 32, RW: 0, POS: 1"));
    EXPECT_TRUE(has_err("Failed to do file io!"));
    EXPECT_EQ(std::count(r.mem(), r.mem() + 512, 'g'), 512);
    EXPECT_EQ(std::count(r.mem() + 512, r.mem() + 1024, 'h'), 512);
    EXPECT_EQ(std::count(r.mem() + 1024, r.mem() + B, '#'), B - 1024);
    EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
}

TEST_F(IoThreadTest, ASlotThatCannotBeRecordedFailsTheWriteAfterTheSectorsBeforeIt) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);
    FakeFile file;
    TestBio w(REQ_OP_WRITE, 31 * 8);
    w.add(B, 'o');
    run(cs, file, w);
    ASSERT_EQ(w.done.status, BLK_STS_OK);

    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = "extent_add";
    kmodel::fault_arm(plan);
    TestBio s(REQ_OP_WRITE, 254);
    s.add(2048, 'n');
    run(cs, file, s);
    kmodel::fault_disarm();
    EXPECT_EQ(s.done.status, BLK_STS_IOERR);
    EXPECT_TRUE(has_err("processSectors: Failed to add extent 1 -> 1"));
    EXPECT_EQ(pos_, 1u);
    // The first two sectors reached the write-behind buffer over the old block's tail.
    char* wb = static_cast<char*>(kmodel::user_host_view(ubwrite_.addr));
    EXPECT_EQ(ubwrite_.file_pos, CHUNK);
    EXPECT_EQ(wb[6 * 512], 'n');
    EXPECT_EQ(wb[8 * 512 - 1], 'n');
    EXPECT_EQ(wb[6 * 512 - 1], 'o');
    // The buffer stayed full, so each sector went on to the file at once.
    EXPECT_EQ(file.data[31 * B + 6 * 512], 'n');
    EXPECT_EQ(file.data[32 * B - 1], 'n');
    EXPECT_EQ(file.data[31 * B + 6 * 512 - 1], 'o');

    // The same for a whole block, with its own text (the trailing blank belongs to it).
    struct cow_session* cs2 = make_session(2);
    free_extent_map(em_);
    em_ = nullptr;
    pos_ = 0;
    layout_state(2 * B);
    kmodel::fault_arm(plan);
    TestBio b(REQ_OP_WRITE, 70 * 8);
    b.add(B, 'b');
    run(cs2, file, b);
    kmodel::fault_disarm();
    EXPECT_EQ(b.done.status, BLK_STS_IOERR);
    EXPECT_TRUE(has_err("processBlocks: Failed to add extent 2 -> 0 "));
}

TEST_F(IoThreadTest, ZeroingFallsBackToWritesWhenFallocateIsMissingOrFails) {
    struct Case {
        bool has_fallocate;
        long result;
        const char* message;  // nullptr: no zeroBlock message
    } cases[] = {
        {false, 0, nullptr},
        {true, -EOPNOTSUPP, nullptr},
        {true, -EIO, "zeroBlock: fallocate failed: -5"},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        kmodel::log_clear();
        struct cow_session* cs = make_session(id++);
        if (em_) free_extent_map(em_);
        em_ = nullptr;
        pos_ = 0;
        layout_state(2 * B);
        FakeFile file(c.has_fallocate);
        file.fallocate_result = c.result;
        file.data.assign(2 * CHUNK, 'g');  // old garbage where the slot will be
        TestBio w(REQ_OP_WRITE, 70 * 8);
        w.add(B, 'P');
        run(cs, file, w);
        EXPECT_EQ(w.done.status, BLK_STS_OK);
        agent_->call([&] { ASSERT_EQ(flush_ub(&file.f, &ubwrite_, 1), 1); });
        EXPECT_EQ(file.count('f'), c.has_fallocate ? 1 : 0);
        // 32 zero blocks, then the block itself.
        EXPECT_EQ(file.count('w'), 33);
        EXPECT_EQ(std::count(file.data.begin(), file.data.begin() + CHUNK, 0), CHUNK - B);
        EXPECT_EQ(file.data[6 * B], 'P');
        EXPECT_EQ(file.data[CHUNK], 'g');
        if (c.message)
            EXPECT_TRUE(has_err(c.message));
        else
            EXPECT_FALSE(kmodel::log_contains_substr("zeroBlock"));
        EXPECT_STREQ(cs->errorMsg, "");
    }

    // Neither fallocate nor the writes: the slot is lost and the session fails.
    kmodel::log_clear();
    struct cow_session* cs = make_session(id++);
    free_extent_map(em_);
    em_ = nullptr;
    pos_ = 0;
    layout_state(2 * B);
    FakeFile file;
    file.fallocate_result = -EIO;
    file.write_result = -EIO;
    TestBio w(REQ_OP_WRITE, 70 * 8);
    w.add(B, 'P');
    run(cs, file, w);
    EXPECT_EQ(w.done.status, BLK_STS_IOERR);
    EXPECT_TRUE(has_err("processBlocks: Failed to zero out extent 2 -> 0"));
    EXPECT_EQ(pos_, 1u);
    EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
}

TEST_F(IoThreadTest, ABioWithoutDataCompletesAtOnceWithItsStatus) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);
    FakeFile file;
    TestBio e(REQ_OP_WRITE, 80);
    e.b.bi_status = BLK_STS_NOSPC;
    run(cs, file, e);
    EXPECT_EQ(e.done.calls, 1);
    EXPECT_EQ(e.done.status, BLK_STS_NOSPC);
    EXPECT_TRUE(file.log.empty());
    EXPECT_EQ(pos_, 0u);
}

// ---------------------------------------------------------------- reads see the latest write

TEST_F(IoThreadTest, AReadCacheOverwrittenThroughTheWriteBufferIsNotServedStale) {
    struct cow_session* cs = make_session(1);
    layout_state(2 * B);
    FakeFile file;
    auto write_block = [&](u64 blk, char c) {
        TestBio w(REQ_OP_WRITE, blk * 8);
        w.add(B, c);
        run(cs, file, w);
        ASSERT_EQ(w.done.status, BLK_STS_OK);
    };
    write_block(0, 'A');
    write_block(1, 'B');
    TestBio r1(REQ_OP_READ, 0);
    r1.add(B, 'x');
    run(cs, file, r1);  // through the read cache: its window is now block 0
    ASSERT_EQ(r1.mem()[0], 'A');
    write_block(0, 'C');
    write_block(1, 'D');  // the write buffer moves on; block 0 is only in the file
    TestBio r2(REQ_OP_READ, 0);
    r2.add(B, 'x');
    run(cs, file, r2);
    EXPECT_EQ(r2.done.status, BLK_STS_OK);
    EXPECT_EQ(std::count(r2.mem(), r2.mem() + B, 'C'), B);
}

TEST_F(IoThreadTest, AReadPartlyOverDirtyBytesSeesThem) {
    struct cow_session* cs = make_session(1);
    layout_state(3 * B);  // two blocks of write-behind
    FakeFile file;
    TestBio w(REQ_OP_WRITE, 8);
    w.add(B, 'A');
    run(cs, file, w);
    TestBio s(REQ_OP_WRITE, 9);  // dirty bytes [B + 512, B + 1024) only
    s.add(512, 'S');
    agent_->call([&] { ASSERT_EQ(flush_ub(&file.f, &ubwrite_, 1), 1); });
    run(cs, file, s);
    ASSERT_EQ(ubwrite_.dirty, 1);
    TestBio r(REQ_OP_READ, 8);
    r.add(B, 'x');
    run(cs, file, r);
    EXPECT_EQ(r.done.status, BLK_STS_OK);
    EXPECT_EQ(r.mem()[511], 'A');
    EXPECT_EQ(r.mem()[512], 'S');
    EXPECT_EQ(r.mem()[1023], 'S');
    EXPECT_EQ(r.mem()[1024], 'A');
}

TEST_F(IoThreadTest, ARefillNextToDirtyBytesDoesNotCacheTheirOldContents) {
    struct cow_session* cs = make_session(1);
    layout_state(3 * B);
    FakeFile file;
    TestBio w(REQ_OP_WRITE, 8);
    w.add(B, 'A');
    run(cs, file, w);
    agent_->call([&] { ASSERT_EQ(flush_ub(&file.f, &ubwrite_, 1), 1); });
    TestBio s(REQ_OP_WRITE, 9);
    s.add(512, 'S');
    run(cs, file, s);
    // Sector 8 does not touch the dirty bytes, but its refill covers the whole block.
    TestBio r8(REQ_OP_READ, 8);
    r8.add(512, 'x');
    run(cs, file, r8);
    ASSERT_EQ(r8.mem()[0], 'A');
    // The write buffer moves elsewhere; sector 9 is then only in the file and the read cache.
    TestBio far(REQ_OP_WRITE, 20 * 8);
    far.add(B, 'F');
    run(cs, file, far);
    TestBio r9(REQ_OP_READ, 9);
    r9.add(512, 'x');
    run(cs, file, r9);
    EXPECT_EQ(r9.done.status, BLK_STS_OK);
    EXPECT_EQ(std::count(r9.mem(), r9.mem() + 512, 'S'), 512);
}

// ---------------------------------------------------------------- queue without a thread

// What a stop or a teardown finds queued: a snapshot read, a copy-out and a snapshot write.
void queue_read_copy_out_write(struct cow_session* cs, TestBio& r, TestBio& w) {
    r.add(B, 'x');
    w.add(B, 'w');
    struct io_thread* iot = cs->thread_info->io_threads[0];
    submit(cs, iot, &r.b);
    submit(cs, iot, copy_out_bio(16));
    submit(cs, iot, &w.b);
}

TEST_F(IoThreadTest, QueuedBiosWithoutAThreadCompleteOnceOnDrain) {
    struct cow_session* cs = make_session(1);
    TestBio r(REQ_OP_READ, 0);
    TestBio w(REQ_OP_WRITE, 8);
    queue_read_copy_out_write(cs, r, w);
    EXPECT_EQ(atomic_read(&q(cs)->bio_list_count), 3);

    drain_io_queue(cs->thread_info);
    EXPECT_EQ(r.done.calls, 1);
    EXPECT_EQ(r.done.status, BLK_STS_IOERR);
    EXPECT_EQ(w.done.calls, 1);
    EXPECT_EQ(w.done.status, BLK_STS_IOERR);
    EXPECT_EQ(atomic_read(&q(cs)->bio_list_count), 0);
    EXPECT_TRUE(bio_list_empty(&q(cs)->bio_list));
    drain_io_queue(cs->thread_info);
    EXPECT_EQ(r.done.calls, 1);
    drain_io_queue(nullptr);
}

// ---------------------------------------------------------------- registry and properties

TEST_F(IoThreadTest, RegistryKnowsEachThreadOnce) {
    struct task_struct* other = agent_->thread("other");
    {
        sim::TaskScope as(other);
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(is_cow_thread(), 1);
    }
    agent_->call([&] {
        EXPECT_EQ(is_cow_thread(), 0);
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(is_cow_thread(), 1);
    });
    int entries = 0;
    struct cow_pid_tracker* e;
    list_for_each_entry(e, &cow_pids_list, list) entries++;
    EXPECT_EQ(entries, 2);
    agent_->call([&] {
        remove_cow_thread();
        EXPECT_EQ(is_cow_thread(), 0);
    });
    {
        sim::TaskScope as(other);
        EXPECT_EQ(is_cow_thread(), 1);
        remove_cow_thread();
        EXPECT_EQ(is_cow_thread(), 0);
    }
    EXPECT_TRUE(list_empty(&cow_pids_list));

    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = "add_cow_thread";
    kmodel::fault_arm(plan);
    agent_->call([&] { EXPECT_EQ(add_cow_thread(), -ENOMEM); });
    kmodel::fault_disarm();
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// More I/O threads than any quick table of them could hold apart: whatever the registry keeps
// beside its list, every registered thread is known, every other one is not, through
// registrations and removals in any order.
TEST_F(IoThreadTest, RegistryAnswersEachOfManyThreads) {
    constexpr int kTasks = 200;
    std::vector<struct task_struct*> tasks;
    for (int i = 0; i < kTasks; i++) tasks.push_back(agent_->thread("io" + std::to_string(i)));
    auto answer = [&](int i) {
        sim::TaskScope as(tasks[(size_t)i]);
        return is_cow_thread();
    };
    auto expect = [&](const std::vector<bool>& in, const char* when) {
        for (int i = 0; i < kTasks; i++)
            ASSERT_EQ(answer(i), in[(size_t)i] ? 1 : 0) << "task " << i << " " << when;
    };
    std::vector<bool> in((size_t)kTasks, false);
    // Registers (or removes) every task from `first` in steps of `step` whose state differs.
    auto set = [&](int first, int step, bool on) {
        for (int i = first; i >= 0 && i < kTasks; i += step) {
            if (in[(size_t)i] == on) continue;
            sim::TaskScope as(tasks[(size_t)i]);
            if (on)
                ASSERT_EQ(add_cow_thread(), 0);
            else
                remove_cow_thread();
            in[(size_t)i] = on;
        }
    };
    // Every third task first, then every second one; the rest (1, 5, 7, 11, ...) never register.
    set(0, 3, true);
    expect(in, "after the first registrations");
    set(0, 2, true);
    expect(in, "after the second registrations");
    // Every third one leaves (also those that registered in the second round), then comes back.
    set(0, 3, false);
    expect(in, "after the first removals");
    set(0, 3, true);
    expect(in, "after registering again");
    set(kTasks - 1, -1, false);
    expect(in, "after every removal");
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// An interrupt taken on an idle CPU finds the idle task (pid 0) current. While an I/O thread is
// registered, a write submitted there is still no I/O thread's own, nor is any other task's.
TEST_F(IoThreadTest, RegistryNeverTakesTheIdleTaskForAnIoThread) {
    struct task_struct* io = agent_->thread("io");
    {
        sim::TaskScope as(io);
        ASSERT_EQ(add_cow_thread(), 0);
    }
    pid_t seen = -1;
    int answer = -1;
    std::thread([&] {
        kmodel::IrqScope irq;
        seen = current->pid;
        answer = is_cow_thread();
    }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(answer, 0);
    agent_->call([&] { EXPECT_EQ(is_cow_thread(), 0); });
    sim::TaskScope as(io);
    EXPECT_EQ(is_cow_thread(), 1);
    remove_cow_thread();
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(IoThreadTest, AdjustedThreadIsNamedNiceAndBlocksSignalsForItselfOnly) {
    struct task_struct* leader = agent_->task();
    struct task_struct* seen = nullptr;
    sim::Thread t = agent_->run([&] {
        seen = current;
        kmodel::send_signal(current, 10);
        adjust_thread_properites(123456789, 0);
        EXPECT_FALSE(signal_pending(current));
        EXPECT_STREQ(current->comm, "qel_io/12345678");
        EXPECT_EQ(current->nice, -19);
        EXPECT_EQ(current->flags & (PF_NOFREEZE | PF_LOCAL_THROTTLE), PF_NOFREEZE | PF_LOCAL_THROTTLE);
    });
    t.join();
    ASSERT_NE(seen, nullptr);
    // The table is the process's, shared with the agent's other threads and inherited by what it
    // starts: it stays as the agent set it. Only the thread's own mask changed.
    for (int i = 0; i < KERNEL_NSIG; i++) EXPECT_EQ(leader->sighand->action[i].handler, SIG_DFL) << i + 1;
    EXPECT_STRNE(leader->comm, "qel_io/12345678");
}

// ---------------------------------------------------------------- the lent thread

TEST_F(IoThreadTest, ThreadServesTheQueueAndLeavesOnStop) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    // Queued before the thread arrives: they wait for it.
    TestBio w(REQ_OP_WRITE, 3 * 8);
    w.add(B, 'W');
    TestBio r(REQ_OP_READ, 3 * 8);
    r.add(B, 'x');
    submit(cs, q(cs), &w.b);
    submit(cs, q(cs), &r.b);

    w5_thread_info info = thread_info(7, fd);
    sim::Thread t = lend(info);
    ASSERT_TRUE(eventually([&] { return completion_done(&cs->thread_info->io_thread_done); }));
    ASSERT_TRUE(eventually([&] { return r.done.calls.load() == 1; }));
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    EXPECT_EQ(r.done.status, BLK_STS_OK);
    EXPECT_EQ(std::count(r.mem(), r.mem() + B, 'W'), B);
    EXPECT_EQ(control_->fallocates.load(), 1);
    EXPECT_EQ(control_->writes.load(), 0) << "the block waits in the write-behind buffer";

    char line[160];
    ksnprintf(line, sizeof line, "qel: INFO: qel_io: Thread(0) with user space address %p + %d",
              (void*)(unsigned long)info.user_addr, info.buffer_size);
    EXPECT_TRUE(kmodel::log_contains(6, line));
    EXPECT_STREQ(t.task()->comm, "qel_io/7/0");
    EXPECT_EQ(t.task()->nice, -19);
    EXPECT_EQ(get_users(cs), 1u);
    EXPECT_EQ(atomic_read(&q(cs)->started), 1);
    int registered = 0;
    struct cow_pid_tracker* e;
    list_for_each_entry(e, &cow_pids_list, list) registered += e->pid == t.task()->pid;
    EXPECT_EQ(registered, 1);

    stop(cs);
    t.join();
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));
    EXPECT_STREQ(cs->errorMsg, "");
}

// A long queue is taken several bios per lock hold; every bio is still completed once, in queue
// order, and its data lands where it belongs.
std::atomic<int> g_order_next{0};
std::atomic<int> g_order[512];
void order_end_io(struct bio* bio) {
    Done* d = static_cast<Done*>(bio->bi_private);
    int at = g_order_next.load();
    g_order[at].store((int)(bio->bi_iter.bi_sector / 8));
    d->status.store(bio->bi_status);
    d->calls.fetch_add(1);
    // Published last: once the test sees the count, this bio's bookkeeping is complete. One
    // serving thread: it alone writes.
    g_order_next.store(at + 1);
}

TEST_F(IoThreadTest, ALongQueueIsServedOnceAndInOrder) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    const int n = 300;  // more than the queue-wait low water plus a few batches
    g_order_next = 0;
    std::vector<std::unique_ptr<TestBio>> writes;
    for (int i = 0; i < n; i++) {
        writes.push_back(std::make_unique<TestBio>(REQ_OP_WRITE, (sector_t)i * 8));
        writes.back()->add(B, (char)('a' + i % 26));
        writes.back()->b.bi_end_io = order_end_io;
        submit(cs, q(cs), &writes.back()->b);
    }
    sim::Thread t = lend(thread_info(7, fd));
    ASSERT_TRUE(eventually([&] { return g_order_next.load() == n; }));
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(g_order[i].load(), i);
        EXPECT_EQ(writes[(size_t)i]->done.calls.load(), 1);
        EXPECT_EQ(writes[(size_t)i]->done.status, BLK_STS_OK);
    }
    for (int blk : {0, 15, 16, 17, 255, 299}) {
        TestBio r(REQ_OP_READ, (sector_t)blk * 8);
        r.add(B, 'x');
        submit(cs, q(cs), &r.b);
        ASSERT_TRUE(eventually([&] { return r.done.calls.load() == 1; }));
        EXPECT_EQ(std::count(r.mem(), r.mem() + B, (char)('a' + blk % 26)), B) << "block " << blk;
    }
    EXPECT_EQ(g_order_next.load(), n);
    stop(cs);
    t.join();
    EXPECT_STREQ(cs->errorMsg, "");
}

// The serving thread remembers its last chunk -> slot pair; going back and forth between chunks
// (whole blocks and single sectors) must still put every piece in its own chunk's slot.
TEST_F(IoThreadTest, AlternatingChunksKeepTheirOwnSlots) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    struct Piece {
        sector_t sector;
        unsigned len;
        char c;
        long long file_off;  // chunk 2 gets slot 0, chunk 0 slot 1
    };
    const std::vector<Piece> pieces = {
        {70 * 8, B, 'A', 6 * B},
        {5 * 8, B, 'B', CHUNK + 5 * B},
        {71 * 8, B, 'C', 7 * B},
        {6 * 8, B, 'D', CHUNK + 6 * B},
        {72 * 8 + 1, 512, 'E', 8 * B + 512},
        {7 * 8 + 2, 512, 'F', CHUNK + 7 * B + 1024},
        {73 * 8, B, 'G', 9 * B},
    };
    std::vector<std::unique_ptr<TestBio>> writes, reads;
    for (const auto& p : pieces) {
        writes.push_back(std::make_unique<TestBio>(REQ_OP_WRITE, p.sector));
        writes.back()->add(p.len, p.c);
        submit(cs, q(cs), &writes.back()->b);
    }
    // Read back in the other order, so each read changes chunk.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        reads.push_back(std::make_unique<TestBio>(REQ_OP_READ, it->sector));
        reads.back()->add(it->len, 'x');
        submit(cs, q(cs), &reads.back()->b);
    }
    // One block of write-behind: every block reaches the file when it is written.
    sim::Thread t = lend(thread_info(7, fd, 2 * B));
    ASSERT_TRUE(eventually([&] { return reads.back()->done.calls.load() == 1; }));
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece& p = pieces[pieces.size() - 1 - i];
        EXPECT_EQ(writes[pieces.size() - 1 - i]->done.status, BLK_STS_OK);
        EXPECT_EQ(reads[i]->done.status, BLK_STS_OK) << "piece " << p.c;
        EXPECT_EQ(std::count(reads[i]->mem(), reads[i]->mem() + p.len, p.c), (long)p.len) << "piece " << p.c;
    }
    EXPECT_EQ(control_->fallocates.load(), 2);
    stop(cs);
    t.join();
    EXPECT_STREQ(cs->errorMsg, "");

    // The file itself: each piece at its own slot, the rest of both slots zero.
    std::vector<char> data((size_t)(2 * CHUNK), 1);
    FILE* f = std::fopen(paths_.back().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::vector<char> want((size_t)(2 * CHUNK), 0);
    for (const auto& p : pieces) std::memset(want.data() + p.file_off, p.c, p.len);
    ASSERT_EQ(got, (size_t)(2 * CHUNK)) << "two zeroed slots";
    want.resize(got);
    data.resize(got);
    for (size_t i = 0; i < got; i++)
        if (data[i] != want[i]) {
            ADD_FAILURE() << "first difference at file offset " << i;
            break;
        }
}

TEST_F(IoThreadTest, BiosQueuedAtStopCompleteWithoutFileIo) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    TestBio r(REQ_OP_READ, 0);
    TestBio w(REQ_OP_WRITE, 8);
    queue_read_copy_out_write(cs, r, w);
    atomic_inc(&cs->thread_info->io_threads_stop);

    sim::Thread t = lend(thread_info(7, fd));
    t.join();
    // A read that was not served must not look like a filled one.
    EXPECT_EQ(r.done.calls, 1);
    EXPECT_EQ(r.done.status, BLK_STS_IOERR);
    EXPECT_EQ(w.done.calls, 1);
    EXPECT_EQ(w.done.status, BLK_STS_IOERR);
    EXPECT_EQ(atomic_read(&q(cs)->bio_list_count), 0);
    EXPECT_EQ(control_->writes.load() + control_->reads.load() + control_->fallocates.load(), 0);
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(IoThreadTest, ASecondThreadIsTurnedAway) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    sim::Thread first = lend(thread_info(7, fd));
    ASSERT_TRUE(eventually([&] { return completion_done(&cs->thread_info->io_thread_done); }));

    sim::Thread second = lend(thread_info(7, fd));
    struct task_struct* second_task = second.task();
    ASSERT_TRUE(eventually([&] { return atomic_read(&cs->thread_info->io_threads_started) == 2; }));
    // It leaves on its own, with the session untouched.
    ASSERT_TRUE(eventually([&] { return get_users(cs) == 1; }));
    EXPECT_STREQ(second_task->comm, "vmo-io");
    second.join();
    EXPECT_EQ(atomic_read(&q(cs)->started), 1);
    EXPECT_NE(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 1), 0u);
    EXPECT_NE(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 1), 0u);
    EXPECT_EQ(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 1), 0u);

    // The first one still serves.
    TestBio w(REQ_OP_WRITE, 0);
    w.add(B, 'w');
    submit(cs, q(cs), &w.b);
    ASSERT_TRUE(eventually([&] { return w.done.calls.load() == 1; }));
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    stop(cs);
    first.join();
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(IoThreadTest, AThreadWithoutASessionLeaves) {
    make_session(7);
    int fd = open_backing();
    sim::Thread t = lend(thread_info(99, fd));
    t.join();
    EXPECT_TRUE(has_err("started new thread without a session, thread exiting."));
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// A thread that cannot register itself leaves at once. When its session has no thread yet, the
// session fails and what is queued completes, so no reader waits for a thread that never comes;
// a session already served by its thread is left alone.
TEST_F(IoThreadTest, AThreadThatCannotRegisterFailsOnlyAnUnservedSession) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    TestBio r(REQ_OP_READ, 3 * 8);
    r.add(B, 'x');
    submit(cs, q(cs), &r.b);

    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.site = "add_cow_thread";
    kmodel::fault_arm(p);
    lend(thread_info(7, fd)).join();
    kmodel::fault_disarm();
    EXPECT_TRUE(has_err("could not add thread!"));
    EXPECT_TRUE(has_err("Disabling QEL session (7) due to thread error."));
    EXPECT_STREQ(cs->errorMsg, "THREAD ERROR");
    EXPECT_TRUE(completion_done(&cs->thread_info->io_thread_done));
    EXPECT_EQ(r.done.calls.load(), 1);
    EXPECT_EQ(r.done.status, BLK_STS_IOERR);
    EXPECT_EQ(atomic_read(&q(cs)->bio_list_count), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));

    // A session with its thread: a second arrival that fails changes nothing.
    struct cow_session* served = make_session(8);
    int fd2 = open_backing();
    sim::Thread t = lend(thread_info(8, fd2));
    ASSERT_TRUE(eventually([&] { return completion_done(&served->thread_info->io_thread_done); }));
    kmodel::log_clear();
    kmodel::fault_arm(p);
    lend(thread_info(8, fd2)).join();
    kmodel::fault_disarm();
    EXPECT_TRUE(has_err("could not add thread!"));
    EXPECT_STREQ(served->errorMsg, "");
    TestBio w(REQ_OP_WRITE, 0);
    w.add(B, 'w');
    submit(served, q(served), &w.b);
    ASSERT_TRUE(eventually([&] { return w.done.calls.load() == 1; }));
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    stop(served);
    t.join();
}

TEST_F(IoThreadTest, AThreadWithoutItsFileFailsTheSessionAndDrains) {
    struct cow_session* cs = make_session(7);
    TestBio r(REQ_OP_READ, 0);
    r.add(B, 'x');
    submit(cs, q(cs), &r.b);
    sim::Thread t = lend(thread_info(7, 4242));
    t.join();
    EXPECT_TRUE(has_err("COW Thread (3) could not get file handle."));
    EXPECT_TRUE(has_err("Disabling QEL session (7) due to file error."));
    EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
    EXPECT_TRUE(completion_done(&cs->thread_info->io_thread_done));
    EXPECT_EQ(r.done.status, BLK_STS_IOERR);
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(IoThreadTest, AnUnusableBufferIsRefused) {
    struct Case {
        int size;
        bool unmapped;
    } cases[] = {{B, false}, {2 * B - 512, false}, {0, false}, {-B, false}, {1 << 20, true}};
    int id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        kmodel::log_clear();
        struct cow_session* cs = make_session(id);
        int fd = open_backing();
        TestBio r(REQ_OP_READ, 0);
        r.add(B, 'x');
        submit(cs, q(cs), &r.b);
        w5_thread_info info = thread_info(id, fd, c.size);
        if (c.unmapped) agent_->unmap(kmodel::user_host_view(info.user_addr));
        std::string comm;
        sim::Thread t = lend(info, &comm);
        t.join();
        char line[200];
        ksnprintf(line, sizeof line, "COW Thread (3) buffer of %d bytes at %p is unusable for block size 4096.",
                  c.size, (void*)(unsigned long)info.user_addr);
        EXPECT_TRUE(has_err(line));
        EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
        EXPECT_TRUE(completion_done(&cs->thread_info->io_thread_done));
        EXPECT_EQ(r.done.status, BLK_STS_IOERR);
        EXPECT_EQ(control_->writes.load() + control_->reads.load() + control_->fallocates.load(), 0);
        EXPECT_EQ(comm, "vmo-io");
        EXPECT_EQ(get_users(cs), 0u);
        id++;
    }

    // Exactly two blocks is enough.
    struct cow_session* cs = make_session(id);
    int fd = open_backing();
    sim::Thread t = lend(thread_info(id, fd, 2 * B));
    TestBio w(REQ_OP_WRITE, 0);
    w.add(B, 'w');
    submit(cs, q(cs), &w.b);
    ASSERT_TRUE(eventually([&] { return w.done.calls.load() == 1; }));
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    EXPECT_EQ(control_->writes.load(), 1) << "a one-block write buffer writes each block";
    stop(cs);
    t.join();
}

TEST_F(IoThreadTest, ACloseRequestOrASignalDoesNotMakeTheThreadSpin) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    sim::Thread t = lend(thread_info(7, fd));
    ASSERT_TRUE(eventually([&] { return completion_done(&cs->thread_info->io_thread_done); }));

    set_close_files(cs);
    wake_up(&q(cs)->io_wait);
    long long before = atomic64_read(&test_io_thread_loops);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 200 s of model time
    long long loops = atomic64_read(&test_io_thread_loops) - before;
    EXPECT_LE(loops, 100) << "about one pass per 5000 ms wait is expected";

    t.signal(10);
    before = atomic64_read(&test_io_thread_loops);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    loops = atomic64_read(&test_io_thread_loops) - before;
    EXPECT_LE(loops, 100);

    // Still serving, and still leaving on stop.
    TestBio w(REQ_OP_WRITE, 0);
    w.add(B, 'w');
    submit(cs, q(cs), &w.b);
    ASSERT_TRUE(eventually([&] { return w.done.calls.load() == 1; }));
    EXPECT_EQ(w.done.status, BLK_STS_OK);
    stop(cs);
    t.join();
}

// The queue-wait waiters are woken once fewer than 256 bios remain after a take.
struct QueueWaitProbe {
    std::atomic<bool> woken{false};
    std::atomic<int> completed{0};
    std::atomic<bool> early_wake{false};
    std::atomic<bool> late_wake_missing{false};
};
QueueWaitProbe* g_probe = nullptr;
void probe_end_io(struct bio*) {
    int n = g_probe->completed.fetch_add(1) + 1;
    if (n == 1) {
        // 256 left after this take: nobody may have been woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (g_probe->woken.load()) g_probe->early_wake.store(true);
    } else if (n == 2) {
        // 255 left: the waiter has been woken.
        if (!eventually([] { return g_probe->woken.load(); }, 5000)) g_probe->late_wake_missing.store(true);
    }
}

TEST_F(IoThreadTest, QueueWaitIsWokenBelow256Queued) {
    struct cow_session* cs = make_session(7);
    int fd = open_backing();
    QueueWaitProbe probe;
    g_probe = &probe;
    std::vector<struct bio> bios(257);
    for (auto& b : bios) {
        bio_init(&b, nullptr, nullptr, 0, REQ_OP_READ);
        b.bi_end_io = probe_end_io;
        submit(cs, q(cs), &b);
    }
    // The session has failed: the thread completes everything without file I/O.
    invalidate_session(cs, "FILE IO ERROR");

    struct io_thread* iot = q(cs);
    std::atomic<int> evals{0};
    sim::Thread waiter = agent_->run([&] {
        // The condition is tested twice before the first sleep; the third test follows a wake-up.
        wait_event(iot->queue_wait, evals.fetch_add(1) >= 2);
        probe.woken.store(true);
    });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&iot->queue_wait); }));

    sim::Thread t = lend(thread_info(7, fd));
    t.join();
    waiter.join();
    EXPECT_EQ(probe.completed.load(), 257);
    EXPECT_FALSE(probe.early_wake.load()) << "woken with 256 bios still queued";
    EXPECT_FALSE(probe.late_wake_missing.load()) << "not woken with 255 bios queued";
    g_probe = nullptr;
}

}  // namespace
