// The simulated machine: disks, partitions, completion modes and gates, the filesystem and its
// freeze, the block-device page cache through system calls, host and faulty files, processes and
// system calls on character devices, and the machine's teardown leak check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/block_model.h"
#include "platform/model.h"
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/files.h"
#include "sim/filter.h"
#include "sim/fs.h"
#include "sim/hostio.h"
#include "sim/machine.h"
#include "sim/process.h"
#include "sim/stamp.h"
#include "sim/syscalls.h"

using namespace sim;

namespace {

// Guards g_violations. A rule can be broken on a process thread or in a disk's threaded completion
// while the test thread collects the list, so recording and collecting both take this mutex.
std::mutex g_viol_mu;
std::vector<kmodel::Violation> g_violations;

// Swaps the list with an empty one under the lock, so the caller can examine the result without
// holding it. Taking is also how a test accepts a violation it provoked on purpose: whatever is
// still in the list when TearDown calls this becomes a test failure.
std::vector<kmodel::Violation> take_violations() {
    std::lock_guard<std::mutex> g(g_viol_mu);
    std::vector<kmodel::Violation> v;
    v.swap(g_violations);
    return v;
}

// Compares the kind exactly, ignoring the message and how many times it was reported. An empty
// list gives false.
bool has_kind(const std::vector<kmodel::Violation>& v, const std::string& kind) {
    for (const auto& x : v)
        if (x.kind == kind)
            return true;
    return false;
}

// Replaces the process-wide handler with one that records instead of acting on the violation. The
// lambda captures nothing and reaches the list through globals, so it stays valid on threads that
// outlive the calling function's frame.
void install_recorder() {
    kmodel::set_violation_handler([](const kmodel::Violation& v) {
        std::lock_guard<std::mutex> g(g_viol_mu);
        g_violations.push_back(v);
    });
}

// Byte i is i * 131 + seed * 7 + i / 512, modulo 256. Since 512 * 131 is a multiple of 256, the
// first two terms alone would make all sectors equal; the last adds one per sector, so a block
// landing on the wrong sector shows. With seed 5, byte 0 is 35 and byte 512 is 36. The contents
// repeat after 256 sectors, that is 128 KiB.
std::vector<char> pattern(size_t len, unsigned seed) {
    std::vector<char> v(len);
    for (size_t i = 0; i < len; i++) v[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return v;
}

// One synchronous bio of len bytes at sector s of bdev, data through pages (test's own helper:
// the disks must work for any bio the block layer hands them).
int bio_rw(struct block_device* bdev, enum req_op op, sector_t s, void* buf, size_t len) {
    // Rounds up to whole pages: with 4096-byte pages, 3 * PAGE_SIZE + 1024 bytes need 4 pages, and
    // the last one carries 1024 bytes. The length should be a multiple of 512, because the
    // position is counted in sectors.
    unsigned nr = (unsigned)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    struct bio* bio = bio_alloc(bdev, (unsigned short)nr, op, GFP_KERNEL);
    if (!bio)
        return -ENOMEM;
    bio->bi_iter.bi_sector = s;
    std::vector<struct page*> pages;
    for (unsigned i = 0; i < nr; i++) {
        struct page* p = alloc_page(GFP_KERNEL);
        unsigned n = (unsigned)std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE);
        // The caller's buffer is copied into fresh pages before submission, so a write never gives
        // the disk a pointer to the caller's memory.
        if (op == REQ_OP_WRITE)
            std::memcpy(page_address(p), (char*)buf + i * PAGE_SIZE, n);
        bio_add_page(bio, p, n, 0);
        pages.push_back(p);
    }
    // Blocks until the bio has completed. The pages may be read and freed below only because
    // nothing is in flight any more.
    int r = submit_bio_wait(bio);
    for (unsigned i = 0; i < nr; i++) {
        unsigned n = (unsigned)std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE);
        // On a failed read the caller's buffer keeps its old contents, so callers check the result
        // before they compare data.
        if (op == REQ_OP_READ && !r)
            std::memcpy((char*)buf + i * PAGE_SIZE, page_address(pages[i]), n);
        __free_page(pages[i]);
    }
    bio_put(bio);
    return r;
}

// An asynchronous one-page write whose completion is observable.
struct AsyncBio {
    // The bio and its page belong to this object and are released by the destructor. A test may
    // also fill them in itself and submit the bio with another end_io, as the sleeping completion
    // test does.
    struct bio* bio = nullptr;
    struct page* page = nullptr;
    // Set last by end_io, so a thread that sees it true also sees the final in_irq and status.
    std::atomic<bool> done{false};
    std::atomic<bool> in_irq{false};
    // The value -1 means not completed yet; end_io replaces it with the bio's block status.
    std::atomic<int> status{-1};
    // Runs in whatever context the disk completes in and records that context for the test. It
    // finds its AsyncBio through bi_private, so the object must stay alive until done is set.
    // Storing done has to remain the last step, because the waiter may go on and destroy the
    // object as soon as it sees it.
    static void end_io(struct bio* b) {
        auto* a = static_cast<AsyncBio*>(b->bi_private);
        a->in_irq.store(in_interrupt());
        a->status.store(b->bi_status);
        a->done.store(true);
    }
    void start(struct block_device* bdev, enum req_op op, sector_t s, char fill) {
        page = alloc_page(GFP_KERNEL);
        // For a write this is the data. For a read it is just the page's starting content, which
        // the read replaces.
        std::memset(page_address(page), fill, PAGE_SIZE);
        bio = bio_alloc(bdev, 1, op, GFP_KERNEL);
        bio->bi_iter.bi_sector = s;
        bio_add_page(bio, page, PAGE_SIZE, 0);
        // The callback and its argument are set before submit_bio, because an inline disk runs the
        // completion inside that call.
        bio->bi_end_io = end_io;
        bio->bi_private = this;
        submit_bio(bio);
    }
    // Polls once a millisecond and gives up after ms milliseconds, so a lost completion fails the
    // test instead of hanging it. The return value is the state at the end, not an error code.
    bool wait(int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
    }
    // Drops the bio before the page it refers to. It does not wait for completion, so a test must
    // see the I/O finish before the object goes out of scope. Both pointers may be null if nothing
    // was started.
    ~AsyncBio() {
        if (bio)
            bio_put(bio);
        if (page)
            __free_page(page);
    }
};

// Gives each test a fresh model and a fresh machine, and turns every violation the test has not
// taken itself into a failure.
class SimTest : public ::testing::Test {
protected:
    // The model is reset before the machine is built, since the machine registers its state there.
    // The recorder goes in next, and the list is emptied so that leftovers of an earlier test are
    // not charged to this one.
    void SetUp() override {
        kmodel::reset_for_test();
        install_recorder();
        take_violations();
        kmodel::log_clear();
        machine = std::make_unique<Machine>();
    }
    void TearDown() override {
        // The machine goes first, because its teardown reports leaks as violations and they must
        // be in the list before it is taken. A test that has already reset the machine itself
        // makes this a no-op.
        machine.reset();
        auto v = take_violations();
        for (const auto& x : v) ADD_FAILURE() << "violation " << x.kind << ": " << x.message;
        // Removed last, so that violations raised during the machine's teardown are still
        // recorded.
        kmodel::set_violation_handler(nullptr);
    }
    std::unique_ptr<Machine> machine;
};

// ---------------------------------------------------------------- disks

struct DiskCase {
    // Used three ways: as the disk's name, as the suffix of the test's name and as the text
    // printed on failure. It has to be unique among the cases and made of letters, digits and
    // underscores, as gtest requires of test names.
    const char* name;
    bool image;
    // True for a disk that takes bios directly, which the test checks through BD_HAS_SUBMIT_BIO;
    // false for one without that flag.
    bool bio_based;
    CompletionMode mode;
};

// Found by gtest through argument lookup. Without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskRoundTrip : public SimTest, public ::testing::WithParamInterface<DiskCase> {};

// Follows one 26-sector write through reads, a discard, a write-zeroes, a flush and two
// out-of-range writes, then checks the counters. The raw accessors look at the stored data without
// a bio, which is why they do not appear in the expected counts.
TEST_P(DiskRoundTrip, ReadsBackWritesZeroesAndCountsEachOp) {
    const DiskCase& c = GetParam();
    DiskOptions o;
    o.name = c.name;
    o.size_bytes = 8 << 20;
    o.bio_based = c.bio_based;
    o.completion = c.mode;
    // Needed for the flush further down to succeed; the sparse disk test shows that a disk without
    // a write cache answers -EOPNOTSUPP.
    o.write_cache = true;
    std::string path = temp_path("disk.img");
    // Both kinds are used through the Disk base. The casts give the two branches of the
    // conditional one common type.
    Disk& d = c.image ? (Disk&)machine->add_image_disk(path, o) : (Disk&)machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    ASSERT_EQ(d.capacity(), (sector_t)(8 << 20) / 512);
    EXPECT_EQ(bdev_test_flag(d.bdev(), BD_HAS_SUBMIT_BIO), c.bio_based);

    // 13312 bytes, or 26 sectors, covering sectors 100 to 125. The odd 1024-byte tail makes the
    // last page of the bio partly filled.
    auto data = pattern(3 * PAGE_SIZE + 1024, 5);
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, 100, data.data(), data.size()), 0);
    std::vector<char> back(data.size());
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 100, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
    d.read_raw(100, back.data(), back.size());
    EXPECT_EQ(back, data);

    // Never written: zeroes. Discard and write-zeroes: zeroes over the range only.
    std::vector<char> z(4096, 1);
    // Sector 4000 lies far beyond the written sectors. The buffer starts as ones, so zeroes in it
    // must have come from the disk.
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 4000, z.data(), z.size()), 0);
    EXPECT_EQ(z, std::vector<char>(4096, 0));
    {
        // Discard and write-zeroes carry no data pages, so the bio is allocated with 0 vectors and
        // its length is given directly in bi_size, in bytes.
        struct bio* b = bio_alloc(d.bdev(), 0, REQ_OP_DISCARD, GFP_KERNEL);
        b->bi_iter.bi_sector = 101;
        b->bi_iter.bi_size = 2 * 512;
        EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
        b = bio_alloc(d.bdev(), 0, REQ_OP_WRITE_ZEROES, GFP_KERNEL);
        // A single sector, so that the untouched sectors on both sides of it are checked too.
        b->bi_iter.bi_sector = 110;
        b->bi_iter.bi_size = 512;
        EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
        EXPECT_EQ(blkdev_issue_flush(d.bdev()), 0);
    }
    d.read_raw(100, back.data(), back.size());
    std::vector<char> expect = data;
    // Sector 101 is one sector into the data, so the discard clears bytes 512 to 1535. Sector 110
    // is ten sectors in, so the write-zeroes clears bytes 5120 to 5631.
    std::memset(expect.data() + 512, 0, 1024);
    std::memset(expect.data() + 10 * 512, 0, 512);
    EXPECT_EQ(back, expect);

    // Beyond the end fails (the block layer stops it before the disk); nothing is written.
    char one[1024] = {1};
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, d.capacity(), one, 512), -EIO);
    // The capacity is 16384 sectors. The write above starts right past the end, while this one
    // starts on the last valid sector, 16383, and runs one sector over.
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, d.capacity() - 1, one, 1024), -EIO);

    DiskCounters k = d.counters();
    // One write succeeds and two run past the end. Whether those two reach the disk's counter is
    // left open, so the count may be 1 to 3, but each one counted beyond the first must also be
    // counted as an error.
    EXPECT_LE(k.writes, 3);
    EXPECT_GE(k.writes, 1);
    EXPECT_EQ(k.writes - 1, k.errors) << "every write past the end that reached the disk failed";
    // The read of the data and the read of the unwritten range.
    EXPECT_EQ(k.reads, 2);
    EXPECT_EQ(k.discards, 1);
    EXPECT_EQ(k.write_zeroes, 1);
    EXPECT_GE(k.flushes, 1);
    // The disk is removed while its image still exists, and the host file is unlinked afterwards.
    machine->remove_disk(d);
    if (c.image)
        host::unlink(path.c_str());
}

// The memory disk runs in all four combinations of bio-based or not and inline or threaded
// completion. The image disk runs in two, which between them cover both values of each setting.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DiskRoundTrip,
    ::testing::Values(DiskCase{"mem_bio", false, true, CompletionMode::Inline},
                      DiskCase{"mem_mq", false, false, CompletionMode::Inline},
                      DiskCase{"mem_bio_irq", false, true, CompletionMode::Threads},
                      DiskCase{"mem_mq_irq", false, false, CompletionMode::Threads},
                      DiskCase{"img_bio", true, true, CompletionMode::Inline},
                      DiskCase{"img_mq", true, false, CompletionMode::Threads}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes the last 16 sectors of a 1 TiB disk, which has 2147483648 sectors, and counts the pages
// that are really allocated.
TEST_F(SimTest, HugeSparseDiskIsCheapAndWholePageZeroingFreesMemory) {
    DiskOptions o;
    o.size_bytes = 1ull << 40;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    EXPECT_EQ(blkdev_issue_flush(d.bdev()), -EOPNOTSUPP) << "no write cache";
    auto data = pattern(8192, 1);
    // 16 sectors are 8192 bytes. The position is page aligned, so the write needs exactly two
    // pages, and zeroing the first 4096 bytes covers one of them completely.
    sector_t last = d.capacity() - 16;
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, last, data.data(), data.size()), 0);
    EXPECT_EQ(d.pages_allocated(), 2u);
    d.zero_raw(last, 4096);
    EXPECT_EQ(d.pages_allocated(), 1u);
    std::vector<char> back(8192);
    d.read_raw(last, back.data(), back.size());
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 4096), std::vector<char>(4096, 0));
    // The second page must survive the release of its neighbour.
    EXPECT_EQ(std::vector<char>(back.begin() + 4096, back.end()), std::vector<char>(data.begin() + 4096, data.end()));
}

// Writers on several threads, each on its own stretch of a memory disk whose stretches cross the
// disk's internal region boundaries, while others read and zero: every stretch reads back as its
// own writer last left it, and whole pages zeroed are returned.
TEST_F(SimTest, MemoryDiskKeepsConcurrentWritersApart) {
    DiskOptions o;
    o.size_bytes = 64 << 20;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    constexpr int kThreads = 8;
    // 165376 bytes, or 323 sectors.
    constexpr size_t kStretch = 40 * PAGE_SIZE + 1536;  // not a multiple of a region
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            // Stretches start 326 sectors apart and leave a gap of 3 sectors. Thread 0 has sectors
            // 7 to 329 and thread 1 starts at 333, so both have bytes in the page that holds
            // sectors 328 to 335. Neighbours thus write and zero parts of one shared page at the
            // same time.
            sector_t base = 7 + (sector_t)t * (kStretch / 512 + 3);
            std::vector<char> back(kStretch);
            for (int round = 0; round < 40; round++) {
                auto data = pattern(kStretch, (unsigned)(t * 100 + round));
                d.write_raw(base, data.data(), data.size());
                d.read_raw(base, back.data(), back.size());
                // Threads count mismatches in an atomic and the main thread checks the total once,
                // which keeps the failure output short.
                if (back != data) bad++;
                // The pages at both ends are shared with a neighbour, so zeroing may clear just
                // this thread's part of them and must not drop the whole page while the
                // neighbour's bytes are in it.
                d.zero_raw(base, kStretch);
                d.read_raw(base, back.data(), back.size());
                if (back != std::vector<char>(kStretch, 0)) bad++;
            }
            // Each thread ends with a write, so the main thread can check the final contents and
            // the page count after all of them have finished.
            auto data = pattern(kStretch, (unsigned)t);
            d.write_raw(base, data.data(), data.size());
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < kThreads; t++) {
        sector_t base = 7 + (sector_t)t * (kStretch / 512 + 3);
        std::vector<char> back(kStretch);
        d.read_raw(base, back.data(), back.size());
        EXPECT_EQ(back, pattern(kStretch, (unsigned)t)) << "stretch " << t;
    }
    // The last writes cover every page from the first stretch's start to the last one's end
    // (the gaps between stretches are shorter than a page).
    u64 first = 7 * 512 / PAGE_SIZE;
    // The end is exclusive: sector 7 + 7 * 326 + 323 = 2612, or byte 1337344. Its last byte lies
    // in page 326 and the first stretch starts in page 0, so 327 pages are expected.
    u64 end = (7 + (u64)(kThreads - 1) * (kStretch / 512 + 3)) * 512 + kStretch;
    EXPECT_EQ(d.pages_allocated(), (size_t)((end - 1) / PAGE_SIZE - first + 1));
}

TEST_F(SimTest, ImageDiskUsesAnExistingImageInPlace) {
    std::string path = temp_path("user.img");
    auto data = pattern(1 << 20, 21);
    // This descriptor stays open beside the disk, so the test can look at the file independently
    // of the disk's own access to it.
    int fd = host::open(path.c_str(), OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(host::pwrite(fd, data.data(), data.size(), 0), (long)data.size());
    DiskOptions o;
    o.size_bytes = 0;  // the image's own size
    ImageDisk& d = machine->add_image_disk(path, o, false);
    ASSERT_EQ(d.error(), 0);
    EXPECT_EQ(d.capacity(), (sector_t)(1 << 20) / 512);
    std::vector<char> back(8192);
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 64, back.data(), back.size()), 0);
    // Disk sector 64 is byte 32768 of the file: the image has no header, and offsets map one to
    // one.
    EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 64 * 512, back.size()));
    // Writes land in the user's file itself.
    auto fresh = pattern(4096, 22);
    // Sector 8 held bytes starting at 7 * 21 + 8 = 155 and the new data start at 7 * 22 = 154, so
    // an unwritten sector could not pass for a written one.
    ASSERT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, 8, fresh.data(), fresh.size()), 0);
    ASSERT_EQ(host::pread(fd, back.data(), 4096, 8 * 512), 4096);
    EXPECT_EQ(0, std::memcmp(back.data(), fresh.data(), 4096));
    // Two sums over unchanged data must agree, or the inequality tested below would prove nothing.
    EXPECT_EQ(d.checksum_range(0, d.capacity()), d.checksum_range(0, d.capacity()));
    u64 before = d.checksum_range(0, d.capacity());
    // The temporary vector lives until the end of the statement, so its pointer is valid for the
    // call. The sector really changes: its first byte was 7 * 21 + 100 = 247 and becomes 7 * 23 =
    // 161.
    d.write_raw(100, pattern(512, 23).data(), 512);
    EXPECT_NE(d.checksum_range(0, d.capacity()), before);
    machine->remove_disk(d);
    host::close(fd);
    host::unlink(path.c_str());

    // A disk that cannot be set up is still returned as an object. Its error() tells the reason,
    // so callers must check that before using it.
    ImageDisk& missing = machine->add_image_disk("/nonexistent/dir/x.img", o, false);
    EXPECT_EQ(missing.error(), -ENOENT);
}

TEST_F(SimTest, PartitionsRemapIncludingAnExtendedNumber) {
    DiskOptions o;
    o.name = "sdp";
    o.major = 8;
    o.size_bytes = 16 << 20;
    // Start and length in sectors, then an optional device number. Partition 1 covers sectors 2048
    // to 6143 and gets its number from the disk; partition 2 covers 8192 to 16383 under a major of
    // its own.
    o.partitions = {{2048, 4096}, {8192, 8192, MKDEV(259, 3)}};
    o.physical_block_size = 4096;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    EXPECT_EQ(bdev_physical_block_size(d.partition(2)), 4096u);
    EXPECT_EQ(bdev_logical_block_size(d.bdev()), 512u);
    ASSERT_EQ(d.partitions(), 2);
    // Without an explicit number a partition takes the disk's major and its own index as minor,
    // here 8:1.
    EXPECT_EQ(d.partition_dev(1), MKDEV(8, 1));
    EXPECT_EQ(d.partition_dev(2), MKDEV(259, 3));
    EXPECT_EQ(kmodel::blk_lookup_dev(MKDEV(259, 3)), d.partition(2));
    EXPECT_EQ(d.partition(2)->bd_start_sect, 8192u);
    EXPECT_TRUE(bdev_test_flag(d.partition(2), BD_HAS_SUBMIT_BIO));

    auto data = pattern(4096, 9);
    ASSERT_EQ(bio_rw(d.partition(2), REQ_OP_WRITE, 0, data.data(), data.size()), 0);
    std::vector<char> back(4096);
    // Sector 0 of the partition is sector 8192 of the disk. The read of disk sector 0 after it
    // shows that the write was shifted and not also stored at the start.
    d.read_raw(8192, back.data(), back.size());
    EXPECT_EQ(back, data);
    d.read_raw(0, back.data(), back.size());
    EXPECT_EQ(back, std::vector<char>(4096, 0));
    // Reading back through the partition sees the same data at its own sector 0.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(bio_rw(d.partition(2), REQ_OP_READ, 0, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);

    // A partition outside the disk is refused and leaves nothing registered.
    DiskOptions bad;
    bad.name = "sdbad";
    bad.size_bytes = 1 << 20;
    // The disk has 2048 sectors, and this partition would end at 1024 + 4096 = 5120.
    bad.partitions = {{1024, 4096}};
    MemoryDisk& b = machine->add_memory_disk(bad);
    EXPECT_EQ(b.error(), -EINVAL);
}

TEST_F(SimTest, ThreadCompletionsRunInInterruptContextAndCatchSleeping) {
    DiskOptions o;
    // Completions run on threads of the disk, so the submitter has to wait for them.
    o.completion = CompletionMode::Threads;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);

    AsyncBio a;
    a.start(d.bdev(), REQ_OP_WRITE, 8, 'x');
    ASSERT_TRUE(a.wait());
    EXPECT_TRUE(a.in_irq.load());
    EXPECT_EQ(a.status.load(), BLK_STS_OK);
    // Also empties the list, so that what is found after the next bio can only come from that bio.
    EXPECT_TRUE(take_violations().empty());

    // A completion that sleeps is a driver bug the model must catch.
    struct Sleepy {
        static void end_io(struct bio* b) {
            // The sleep comes before done is set, so once wait() returns the violation has already
            // been recorded.
            msleep(1);
            static_cast<AsyncBio*>(b->bi_private)->done.store(true);
        }
    };
    AsyncBio s;
    // Built by hand instead of with start(), which would install AsyncBio's own callback.
    s.page = alloc_page(GFP_KERNEL);
    s.bio = bio_alloc(d.bdev(), 1, REQ_OP_READ, GFP_KERNEL);
    bio_add_page(s.bio, s.page, PAGE_SIZE, 0);
    s.bio->bi_end_io = Sleepy::end_io;
    s.bio->bi_private = &s;
    submit_bio(s.bio);
    ASSERT_TRUE(s.wait());
    // Takes the expected violation out of the list; left there, it would fail the test in
    // TearDown.
    EXPECT_TRUE(has_kind(take_violations(), "sleep-in-atomic"));

    // Inline completions run in the submitter, not in interrupt context.
    d.set_completion(CompletionMode::Inline);
    AsyncBio i;
    i.start(d.bdev(), REQ_OP_WRITE, 16, 'y');
    // Checked without waiting, because an inline completion has run by the time submit_bio
    // returns.
    EXPECT_TRUE(i.done.load());
    EXPECT_FALSE(i.in_irq.load());
}

// A gated bio is held before its data are applied, not merely before its completion is reported.
// The test reads the raw disk on both sides of the release to show it.
TEST_F(SimTest, GatedCompletionsAreHeldUntilReleased) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    d.hold_completions();
    AsyncBio a, b;
    a.start(d.bdev(), REQ_OP_WRITE, 0, 'a');
    b.start(d.bdev(), REQ_OP_WRITE, 8, 'b');
    // Waiting for both bios to arrive at the gate comes first; otherwise the checks that nothing
    // is done could pass simply because nothing had arrived yet.
    ASSERT_TRUE(d.wait_held(2));
    EXPECT_FALSE(a.done.load());
    EXPECT_FALSE(b.done.load());
    char c = 0;
    d.read_raw(0, &c, 1);
    EXPECT_EQ(c, 0) << "a held write must not have reached the disk";

    // Lets the oldest held bio go and returns after its completion has run, so no wait is needed.
    // The first one submitted is released first.
    EXPECT_TRUE(d.release_one());
    EXPECT_TRUE(a.done.load());
    EXPECT_TRUE(a.in_irq.load());
    EXPECT_FALSE(b.done.load());
    d.read_raw(0, &c, 1);
    EXPECT_EQ(c, 'a');
    d.release_completions();
    EXPECT_TRUE(b.done.load());
    // Returns false when nothing is held.
    EXPECT_FALSE(d.release_one());

    // Reads only: writes pass the gate, reads wait.
    d.hold_reads_only();
    AsyncBio w, r;
    w.start(d.bdev(), REQ_OP_WRITE, 16, 'w');
    EXPECT_TRUE(w.done.load());
    r.start(d.bdev(), REQ_OP_READ, 16, 0);
    EXPECT_FALSE(r.done.load());
    // One bio is at the gate, the read; the write passed through and completed.
    EXPECT_EQ(d.held(), 1u);
    d.release_completions();
    EXPECT_TRUE(r.done.load());
    // The read started with a page of zero bytes and was released after the write, so it must
    // return the written data.
    EXPECT_EQ(((char*)page_address(r.page))[0], 'w');
}

TEST_F(SimTest, BadRangesFailOnlyTheirDirection) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    // Covers sectors 100 to 107 for writes. The 8-sector I/O at 96 covers 96 to 103 and so merely
    // overlaps the range, yet the whole bio fails; the read of the same sectors succeeds.
    d.add_bad_range(100, 8, BadKind::Write);
    // A single bad sector, 200, lies inside the I/O at 196, which covers 196 to 203. The write
    // passes and the read fails.
    d.add_bad_range(200, 1, BadKind::Read);
    auto data = pattern(4096, 3);
    std::vector<char> back(4096);
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, 96, data.data(), 4096), -EIO);
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 96, back.data(), 4096), 0);
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_WRITE, 196, data.data(), 4096), 0);
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 196, back.data(), 4096), -EIO);
    d.clear_bad_ranges();
    EXPECT_EQ(bio_rw(d.bdev(), REQ_OP_READ, 196, back.data(), 4096), 0);
    // The data come from the write at 196 that succeeded while reads of that range were failing.
    EXPECT_EQ(back, data);
    // One failed write and one failed read. The successful calls add nothing.
    EXPECT_EQ(d.counters().errors, 2);
}

// ---------------------------------------------------------------- stamps

TEST(SimStamp, TellsVersionsZeroesForeignAndCorruptSectors) {
    // A stamp ties a sector's contents to its sector number and to a sequence number, so a reader
    // can tell which version it sees and whether the data belong there.
    std::vector<char> buf(4 * 512);
    stamp_sectors(buf.data(), 1000, 4, 7);
    for (int i = 0; i < 4; i++) {
        StampCheck c = check_sector(buf.data() + i * 512, 1000 + (u64)i);
        EXPECT_EQ(c.state, StampState::Valid);
        EXPECT_EQ(c.seq, 7u);
    }
    // The stamp written for sector 1000 is intact but is checked as sector 1001, which gives
    // Foreign rather than Corrupt.
    EXPECT_EQ(check_sector(buf.data(), 1001).state, StampState::Foreign);
    std::vector<char> zero(512, 0);
    EXPECT_EQ(check_sector(zero.data(), 5).state, StampState::Zero);
    // Flips one bit in the middle of the sector, so the check must cover the body and not merely
    // its first bytes.
    buf[300] ^= 1;
    EXPECT_EQ(check_sector(buf.data(), 1000).state, StampState::Corrupt);
    // Stamping again replaces the damaged contents completely, and the sector then reports the new
    // sequence number.
    stamp_sector(buf.data(), 1000, 8);
    EXPECT_EQ(check_sector(buf.data(), 1000).seq, 8u);
}

// ---------------------------------------------------------------- filesystem and freeze

TEST_F(SimTest, MountMakesTheSuperBlockTheHolder) {
    DiskOptions o;
    o.partitions = {{2048, 16384}};
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    FileSystem* fs = machine->mount(d.partition(1), 1024);
    ASSERT_NE(fs, nullptr);
    // The block device's holder is the mounted super block itself. Code that starts from the
    // device can therefore reach the filesystem by casting bd_holder, as the next check does.
    EXPECT_EQ(d.partition(1)->bd_holder, fs->sb());
    EXPECT_EQ(((struct super_block*)d.partition(1)->bd_holder)->s_blocksize, 1024u);
    int err = 0;
    // The partition already has a holder, so a second mount is refused whatever its block size.
    EXPECT_EQ(machine->mount(d.partition(1), 4096, &err), nullptr);
    EXPECT_EQ(err, -EBUSY);
    // 3000 is not a power of two, so it cannot be a block size.
    EXPECT_EQ(machine->mount(d.bdev(), 3000, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);

    auto data = pattern(8192, 2);
    ASSERT_EQ(fs->write(4096, data.data(), data.size()), 0);
    std::vector<char> back(8192);
    // Byte 4096 of the filesystem is sector 8 of the partition, which starts at sector 2048, so
    // the data are at disk sector 2056.
    d.read_raw(2048 + 8, back.data(), back.size());
    EXPECT_EQ(back, data);
    // An offset that is not a multiple of a sector is refused. The next call starts validly 512
    // bytes before the end but asks for 1024, and it is refused rather than shortened.
    EXPECT_EQ(fs->write(1, data.data(), 512), -EINVAL);
    EXPECT_EQ(fs->write(fs->size_bytes() - 512, data.data(), 1024), -EINVAL);
    ASSERT_EQ(fs->discard(4096, 4096), 0);
    ASSERT_EQ(fs->read(4096, back.data(), 8192), 0);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 4096), std::vector<char>(4096, 0));

    machine->unmount(*fs);
    EXPECT_EQ(d.partition(1)->bd_holder, nullptr);
}

TEST_F(SimTest, FreezeHoldsNewWritersUntilThaw) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    FileSystem* fs = machine->mount(d.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    Process& p = machine->spawn("writer");

    // Frozen with no writer active, so the call returns at once on the test's own thread.
    ASSERT_EQ(bdev_freeze(d.bdev()), 0);
    EXPECT_TRUE(fs->frozen());
    std::atomic<bool> wrote{false};
    auto data = pattern(4096, 4);
    // The write runs on a thread of its own because it blocks inside the filesystem until the
    // thaw.
    Thread t = p.run([&] {
        EXPECT_EQ(fs->write(0, data.data(), 4096), 0);
        wrote.store(true);
    });
    // The delay gives the writer time to run into the freeze. If the thread is slow to start, the
    // checks below still pass, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(wrote.load());
    EXPECT_EQ(d.counters().writes, 0);
    ASSERT_EQ(bdev_thaw(d.bdev()), 0);
    // Joined before the final checks, and while the variables captured by reference are still in
    // scope.
    t.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(d.counters().writes, 1);
}

TEST_F(SimTest, FreezeWaitsForWritesInFlight) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    FileSystem* fs = machine->mount(d.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    Process& p = machine->spawn("writer");
    // The gate keeps the write in flight for as long as the test needs.
    d.hold_completions();
    auto data = pattern(4096, 6);
    Thread w = p.run([&] { EXPECT_EQ(fs->write(0, data.data(), 4096), 0); });
    // The write must be at the disk before the freeze starts. Otherwise the freeze could win and
    // the writer would wait for a thaw that comes only at the end of the test.
    ASSERT_TRUE(d.wait_held(1));
    EXPECT_EQ(fs->writers_in_flight(), 1);

    std::atomic<bool> frozen{false};
    // bdev_freeze blocks here, so it needs a thread other than the one that will release the
    // write.
    Thread f = machine->init_process().run([&] {
        EXPECT_EQ(bdev_freeze(d.bdev()), 0);
        frozen.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(frozen.load()) << "freeze returned with a write in flight";
    // Releasing the write lets the writer finish, which in turn lets the freeze return. Both joins
    // depend on this step having been done.
    d.release_completions();
    f.join();
    w.join();
    EXPECT_TRUE(frozen.load());
    char c;
    d.read_raw(0, &c, 1);
    // The first byte of the pattern with seed 6 is 42, so it cannot be mistaken for an unwritten
    // sector.
    EXPECT_EQ(c, data[0]);
    EXPECT_EQ(bdev_thaw(d.bdev()), 0);
}

TEST_F(SimTest, FreezeAndThawFailuresAreInjectedOnce) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    FileSystem* fs = machine->mount(d.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    // The injected error is used up by one call: the first freeze fails and leaves the filesystem
    // running, and the second one succeeds.
    fs->fail_next_freeze(-EBUSY);
    EXPECT_EQ(bdev_freeze(d.bdev()), -EBUSY);
    EXPECT_FALSE(fs->frozen());
    EXPECT_EQ(bdev_freeze(d.bdev()), 0);
    fs->fail_next_thaw(-EIO);
    EXPECT_EQ(bdev_thaw(d.bdev()), -EIO);
    // A failed thaw leaves the filesystem frozen, so the caller has to try again before writers
    // can go on.
    EXPECT_TRUE(fs->frozen());
    EXPECT_EQ(bdev_thaw(d.bdev()), 0);
    EXPECT_FALSE(fs->frozen());
    EXPECT_EQ(fs->write(0, pattern(512, 1).data(), 512), 0);
}

TEST_F(SimTest, FreezeWritesBackBufferedFilesystemData) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    FileSystem* fs = machine->mount(d.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    fs->set_io_path(IoPath::Buffered);
    auto data = pattern(4096, 8);
    ASSERT_EQ(fs->write(8192, data.data(), 4096), 0);
    // A buffered write stops in the page cache, so the disk has seen nothing yet.
    EXPECT_EQ(d.counters().writes, 0);
    std::vector<char> at_freeze(4096);
    int hooks = 0;
    // The hook runs within bdev_freeze, with the filesystem already marked frozen. Reading the raw
    // disk there captures what a snapshot taken at that moment would see; byte 8192 is sector 16.
    fs->on_frozen([&](FileSystem& f) {
        hooks++;
        EXPECT_TRUE(f.frozen());
        d.read_raw(16, at_freeze.data(), 4096);
    });
    ASSERT_EQ(bdev_freeze(d.bdev()), 0);
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(at_freeze, data) << "the cache was written back before the freeze completed";
    EXPECT_EQ(bdev_thaw(d.bdev()), 0);
}

// ---------------------------------------------------------------- system calls on block nodes

TEST_F(SimTest, BufferedWritesReachTheDiskOnlyWhenFlushed) {
    DiskOptions o;
    o.major = 8;
    o.partitions = {{2048, 8192}};
    MemoryDisk& d = machine->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    Process& p = machine->spawn("dd");
    // Memory mapped into the process, since the system calls accept only buffers that belong to
    // the calling process. An ordinary vector is used just for the comparisons.
    char* buf = (char*)p.map(8192);
    auto data = pattern(8192, 11);
    std::memcpy(buf, data.data(), 8192);
    // The body runs as the process, with current set to its task. An ASSERT in such a lambda
    // leaves the lambda and not the test, so what follows the call still runs.
    p.call([&] {
        int fd = sys_open(dev_path(NodeKind::Block, d.partition_dev(1)), OPEN_RDWR);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(d.last_opener(), p.task());
        EXPECT_EQ(sys_pwrite(fd, buf, 8192, 4096), 8192);
        std::vector<char> raw(8192);
        // File offset 4096 in a partition that starts at sector 2048 is disk sector 2048 + 8.
        d.read_raw(2048 + 8, raw.data(), raw.size());
        EXPECT_EQ(raw, std::vector<char>(8192, 0));
        EXPECT_EQ(d.counters().writes, 0);
        // The cache serves the reader before the flush.
        std::memset(buf, 0, 8192);
        EXPECT_EQ(sys_pread(fd, buf, 8192, 4096), 8192);
        EXPECT_EQ(std::memcmp(buf, data.data(), 8192), 0);
        EXPECT_EQ(sys_fsync(fd), 0);
        d.read_raw(2048 + 8, raw.data(), raw.size());
        EXPECT_EQ(raw, data);
        EXPECT_EQ(sys_close(fd), 0);
        // The descriptor was freed by the first close, so the second one finds nothing.
        EXPECT_EQ(sys_close(fd), -EBADF);
    });
    // Each open of the disk has been matched by a release, which would not hold if the closed
    // descriptor had kept a reference.
    EXPECT_EQ(d.opens(), d.releases());
}

TEST_F(SimTest, DirectIoGoesStraightToTheDisk) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    Process& p = machine->spawn("dd");
    char* buf = (char*)p.map(4096);
    std::memset(buf, 'D', 4096);
    p.call([&] {
        int fd = sys_open_dev(NodeKind::Block, d.dev(), OPEN_RDWR | OPEN_DIRECT);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(sys_write(fd, buf, 4096), 4096);
        // No flush is needed: with OPEN_DIRECT the write has reached the disk by the time the call
        // returns.
        EXPECT_EQ(d.counters().writes, 1);
        char c;
        d.read_raw(0, &c, 1);
        EXPECT_EQ(c, 'D');
        // 100 bytes are not a whole number of sectors, which direct I/O refuses.
        EXPECT_EQ(sys_pwrite(fd, buf, 100, 0), -EINVAL);
        // The user buffer is reached through the checked copies: an unmapped one fails cleanly.
        EXPECT_EQ(sys_pread(fd, (void*)0x1000, 4096, 0), -EFAULT);
        EXPECT_EQ(sys_close(fd), 0);
        // No device is registered under this number.
        EXPECT_EQ(sys_open_dev(NodeKind::Block, MKDEV(200, 77), OPEN_RDONLY), -ENXIO);
    });
}

// Direct I/O moves the data in the caller's own pages: every segment the disk is given lies in
// the caller's buffer, cut at its page ends, and the data land there. A buffer the call cannot
// use fails it before any bio: nothing reaches the disk and nothing of the buffer changes.
TEST_F(SimTest, DirectIoMovesDataInTheCallersPages) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    // Sits on top of the disk, sees each bio on its way down and counts it in passes().
    StackedFilter filter(d);
    std::mutex mu;
    std::vector<std::pair<uintptr_t, size_t>> segs;
    filter.watch([&](struct bio* bio) {
        struct bvec_iter it;
        struct bio_vec bv;
        std::lock_guard<std::mutex> g(mu);
        // Turns each segment back into the address of its first byte, so it can be compared with
        // the caller's own pointers. Data copied to pages allocated elsewhere would show other
        // addresses.
        bio_for_each_segment(bv, bio, it) segs.push_back({(uintptr_t)page_address(bv.bv_page) + bv.bv_offset, bv.bv_len});
    });
    // The segments seen since the last look cover [at, at + n) in order, none across a page end.
    auto covered_by_segments = [&](const char* at, size_t n) {
        std::lock_guard<std::mutex> g(mu);
        uintptr_t pos = (uintptr_t)at;
        bool ok = !segs.empty();
        for (auto& [a, l] : segs) {
            ok = ok && a == pos && (a % PAGE_SIZE) + l <= PAGE_SIZE;
            pos += l;
        }
        segs.clear();
        return ok && pos == (uintptr_t)at + n;
    };
    Process& p = machine->spawn("dd");
    char* map = (char*)p.map(4 * PAGE_SIZE);
    // The second argument makes the mapping read-only for the process.
    char* ro = (char*)p.map(PAGE_SIZE, false);
    // A hole in the process's own memory (so nothing else can be mapped there): its last page.
    kmodel::map_user_region(p.task()->mm, map + 3 * PAGE_SIZE, PAGE_SIZE, true);
    kmodel::unmap_user_region(p.task()->mm, map + 3 * PAGE_SIZE);
    const size_t len = 2 * PAGE_SIZE;
    char* buf = map + 512;  // starts inside a page, ends inside the third
    // Opened in a call of its own because the descriptor is used by many later calls of the same
    // process.
    int fd = p.call([&] { return sys_open_dev(NodeKind::Block, d.dev(), OPEN_RDWR | OPEN_DIRECT); });
    ASSERT_GE(fd, 3);
    p.call([&] {
        for (size_t i = 0; i < len; i++) buf[i] = (char)(i * 7 + 1);
        EXPECT_EQ(sys_pwrite(fd, buf, len, 4096), (ssize_t)len);
        EXPECT_TRUE(covered_by_segments(buf, len));
        std::vector<char> disk(len);
        d.read_raw(8, disk.data(), len);
        EXPECT_EQ(std::memcmp(disk.data(), buf, len), 0);

        std::vector<char> other(len);
        for (size_t i = 0; i < len; i++) other[i] = (char)(i * 13 + 5);
        // Puts known data on the disk without a bio, so the segments collected next belong to the
        // read alone.
        d.write_raw(64, other.data(), len);
        EXPECT_EQ(sys_pread(fd, buf, len, 64 * 512), (ssize_t)len);
        EXPECT_TRUE(covered_by_segments(buf, len));
        EXPECT_EQ(std::memcmp(buf, other.data(), len), 0);
    });

    struct Case {
        const char* name;
        bool write;
        char* addr;
        size_t len;
        ssize_t want;
    };
    // The two cases that run into the hole start in the valid third page, so a check of the first
    // page alone would let them through. Writing from read-only memory is allowed, because the
    // disk only reads the buffer; reading into it is not.
    const Case cases[] = {
        {"read into unmapped memory", false, (char*)0x1000, 4096, -EFAULT},
        {"write from unmapped memory", true, (char*)0x1000, 4096, -EFAULT},
        {"read running into a hole", false, map + 2 * PAGE_SIZE, 2 * PAGE_SIZE, -EFAULT},
        {"write running into a hole", true, map + 2 * PAGE_SIZE, 2 * PAGE_SIZE, -EFAULT},
        {"read into read-only memory", false, ro, 4096, -EFAULT},
        {"buffer not aligned to a sector", true, map + 100, 4096, -EINVAL},
        {"write from read-only memory", true, ro, 4096, 4096},
    };
    // Sector 256, away from the sectors used by the two transfers above.
    const loff_t at = 256 * 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> mark(4096, 'm');
        // Marks the target so that a failed write that still reached the disk would be noticed.
        d.write_raw(at / 512, mark.data(), mark.size());
        // Copies the three pages that are still mapped; the hole is left out.
        std::vector<char> before(map, map + 3 * PAGE_SIZE);
        long long passes = filter.passes();
        ssize_t r = p.call([&] { return c.write ? sys_pwrite(fd, c.addr, c.len, at) : sys_pread(fd, c.addr, c.len, at); });
        EXPECT_EQ(r, c.want);
        std::vector<char> disk(4096);
        d.read_raw(at / 512, disk.data(), disk.size());
        if (c.want < 0) {
            // An equal count means the buffer was refused before submission, not that a bio was
            // sent and failed.
            EXPECT_EQ(filter.passes(), passes) << "a failed call sent no bio";
            EXPECT_EQ(disk, mark);
            EXPECT_EQ(std::memcmp(before.data(), map, before.size()), 0);
        } else {
            EXPECT_TRUE(covered_by_segments(c.addr, c.len));
            // The read-only page was never written, so the mark is replaced by zeroes.
            EXPECT_EQ(disk, std::vector<char>(4096, 0));
        }
        std::lock_guard<std::mutex> g(mu);
        // Starts the next case with an empty list even if this one left segments behind.
        segs.clear();
    }
    p.call([&] { EXPECT_EQ(sys_close(fd), 0); });
}

// The caller's pages stay pinned while its direct I/O is in flight: an unmap takes the mapping
// away at once (a new call on it fails) but frees the memory only once the I/O has let go.
TEST_F(SimTest, UnmapWaitsForDirectIoInItsMemory) {
    DiskOptions o;
    MemoryDisk& d = machine->add_memory_disk(o);
    std::vector<char> data(4096, 'z');
    d.write_raw(0, data.data(), data.size());
    Process& p = machine->spawn("dd");
    char* buf = (char*)p.map(4096);
    int fd = p.call([&] { return sys_open_dev(NodeKind::Block, d.dev(), OPEN_RDONLY | OPEN_DIRECT); });
    ASSERT_GE(fd, 3);
    // Holds the read at the disk, which keeps the caller's pages in use until the release.
    d.hold_reads_only();
    // Starts at 1, which is neither the full length nor an error code, so an untouched result can
    // be recognised.
    std::atomic<ssize_t> got{1};
    Thread reader = p.run([&] { got.store(sys_pread(fd, buf, 4096, 0)); }, "reader");
    // The unmap may start only after the read has taken hold of its pages; otherwise it could come
    // first and the read would fail.
    ASSERT_TRUE(d.wait_held(1));
    std::atomic<bool> unmapped{false};
    // The unmap blocks until the read is done, so it runs on a thread of its own while the test
    // thread watches.
    std::thread unmapper([&] {
        p.unmap(buf);
        unmapped.store(true);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the mapping has gone from the process's view. The time limit turns a mapping
    // that never goes away into a failed check instead of a hang.
    while (p.call([&] { return access_ok(buf, 1); }) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(p.call([&] { return access_ok(buf, 1); })) << "the mapping goes at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unmapped.load()) << "the memory was freed under a read in flight";
    EXPECT_EQ(got.load(), 1);
    // The read completes into the pinned pages and lets them go, and only then can the unmap
    // return. Both joins have to come after this.
    d.release_completions();
    reader.join();
    unmapper.join();
    EXPECT_EQ(got.load(), 4096);
    EXPECT_TRUE(unmapped.load());
    p.call([&] { EXPECT_EQ(sys_close(fd), 0); });
}

// ---------------------------------------------------------------- host and faulty files

TEST_F(SimTest, HostFileReadWriteAndZeroRange) {
    Process& p = machine->spawn("agent");
    std::string path = temp_path("host.bin");
    char* buf = (char*)p.map(65536 * 2);
    auto data = pattern(65536 * 2, 13);
    std::memcpy(buf, data.data(), data.size());
    p.call([&] {
        int fd = sys_open(path, OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(sys_write(fd, buf, data.size()), (ssize_t)data.size());
        std::memset(buf, 0, data.size());
        EXPECT_EQ(sys_pread(fd, buf, data.size(), 0), (ssize_t)data.size());
        EXPECT_EQ(std::memcmp(buf, data.data(), data.size()), 0);
        // Zeroes bytes 4096 to 12287. The three comparisons below check the block before the
        // range, the range itself and the block after it.
        EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 4096, 8192), 0);
        EXPECT_EQ(sys_pread(fd, buf, 16384, 0), 16384);
        EXPECT_EQ(std::memcmp(buf, data.data(), 4096), 0);
        EXPECT_EQ(std::memcmp(buf + 4096, std::vector<char>(8192, 0).data(), 8192), 0);
        EXPECT_EQ(std::memcmp(buf + 12288, data.data() + 12288, 4096), 0);
        EXPECT_EQ(sys_fsync(fd), 0);
        // Kernel-side access through the descriptor, as the driver does it.
        struct file* f = fget((unsigned)fd);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->f_op->write_iter, nullptr);
        fput(f);
        EXPECT_EQ(sys_pwrite(fd, (void*)0x2000, 512, 0), -EFAULT);
        EXPECT_EQ(sys_close(fd), 0);
        EXPECT_EQ(sys_open("/nonexistent/dir/file", OPEN_RDONLY), -ENOENT);
    });
    host::unlink(path.c_str());
}

// Small reads in sequence are copied from a window read ahead of them, as a kernel's page cache
// serves them: whatever changes the file through any open of it (a write, a zeroing, a
// truncating open) is seen by the next read, the file's end is where it is now, and reads out of
// sequence go to the host one by one.
TEST_F(SimTest, SmallReadsInSequenceAreReadAheadAndSeeEveryChange) {
    Process& p = machine->spawn("agent");
    std::string path = temp_path("window");
    const size_t total = 256 * 1024;
    auto data = pattern(total, 21);
    auto fresh = pattern(8192, 22);
    char* ubuf = (char*)p.map(total);
    std::shared_ptr<FileControl> ctl;
    int a = open_host_file(p, path, OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC);
    // The same file is opened a second time and the control is asked for on this open, so
    // host_reads counts the reads made through b.
    int b = open_host_file(p, path, OPEN_RDWR, FileBehaviour{}, &ctl);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    p.call([&] {
        std::memcpy(ubuf, data.data(), total);
        ASSERT_EQ(sys_pwrite(a, ubuf, total, 0), (ssize_t)total);
        struct file* f = fget((unsigned)b);
        ASSERT_NE(f, nullptr);
        // One block of b read as the I/O thread reads its backing file: the bytes it got.
        auto block = [&](loff_t at) {
            loff_t pos = at;
            ssize_t r = f->f_op->read(f, (char __user*)user_address(ubuf), 4096, &pos);
            EXPECT_GE(r, 0) << at;
            return std::string(ubuf, r > 0 ? (size_t)r : 0);
        };
        // What the file held at this offset before any change made by the test.
        auto old_at = [&](loff_t at) { return std::string(data.data() + at, 4096); };
        const std::string zeros(4096, '\0'), fresh_block(fresh.data(), 4096);

        long long before = ctl->host_reads.load();
        for (loff_t at = 0; at < 32 * 4096; at += 4096)
            ASSERT_EQ(block(at), old_at(at)) << at;
        // Without the window this would take 32 host reads.
        EXPECT_LE(ctl->host_reads.load() - before, 3) << "32 blocks in sequence";
        before = ctl->host_reads.load();
        // Goes down from block 40 to block 33, so no read starts where the last one ended and each
        // costs one host read.
        for (loff_t at = 40 * 4096; at > 32 * 4096; at -= 4096)
            ASSERT_EQ(block(at), old_at(at)) << at;
        EXPECT_EQ(ctl->host_reads.load() - before, 8) << "8 blocks out of sequence";

        // Each change lands inside the window that the two reads before it filled.
        block(50 * 4096);
        ASSERT_EQ(block(51 * 4096), old_at(51 * 4096));
        std::memcpy(ubuf, fresh.data(), 4096);
        ASSERT_EQ(sys_pwrite(a, ubuf, 4096, 52 * 4096), 4096);
        // The write went through a while the window belongs to b, so noticing it cannot depend on
        // state kept for one open alone.
        EXPECT_EQ(block(52 * 4096), fresh_block) << "written through another open";
        std::memcpy(ubuf, fresh.data() + 4096, 4096);
        ASSERT_EQ(sys_pwrite(b, ubuf, 4096, 53 * 4096), 4096);
        EXPECT_EQ(block(53 * 4096), std::string(fresh.data() + 4096, 4096)) << "written through this open";
        ASSERT_EQ(sys_fallocate(a, FALLOC_FL_ZERO_RANGE, 54 * 4096, 4096), 0);
        EXPECT_EQ(block(54 * 4096), zeros) << "zeroed through another open";
        // The block after the zeroed one keeps its data, which shows that the change was confined
        // to its range.
        EXPECT_EQ(block(55 * 4096), old_at(55 * 4096));

        // A truncating open leaves 6000 bytes: the next read in sequence ends at the new end.
        block(0);
        ASSERT_EQ(block(4096), old_at(4096));
        int c = sys_open(path, OPEN_RDWR | OPEN_TRUNC);
        ASSERT_GE(c, 3);
        std::memcpy(ubuf, fresh.data(), 6000);
        ASSERT_EQ(sys_pwrite(c, ubuf, 6000, 0), 6000);
        // The file now has 6000 bytes, so a read at 4096 returns 1904 of them. The 4096 bytes the
        // old window held for this offset must not appear.
        EXPECT_EQ(block(4096), std::string(fresh.data() + 4096, 6000 - 4096)) << "after the truncation";
        EXPECT_EQ(block(6000), "") << "at the end";
        // The window that met the end serves the end only until the file grows.
        std::memcpy(ubuf, fresh.data(), 8192);
        // Extends the file from 6000 to 14192 bytes, so the offset that just answered end of file
        // now has a full block.
        ASSERT_EQ(sys_pwrite(a, ubuf, 8192, 6000), 8192);
        EXPECT_EQ(block(6000), std::string(fresh.data(), 4096)) << "after the file grew";
        EXPECT_EQ(sys_close(c), 0);
        // Reads at the far end of the offsets get the host's answer, twice (the second one in
        // sequence with the first).
        for (loff_t far : {std::numeric_limits<loff_t>::max() - 100, std::numeric_limits<loff_t>::max()}) {
            loff_t pos = far;
            ssize_t r = f->f_op->read(f, (char __user*)user_address(ubuf), 4096, &pos);
            EXPECT_LE(r, 0) << far;
            // The position has not moved, because nothing was read. The repeated read must give
            // the same answer as the first.
            EXPECT_EQ(f->f_op->read(f, (char __user*)user_address(ubuf), 4096, &pos), r) << far;
        }
        fput(f);
    });
    p.call([&] {
        EXPECT_EQ(sys_close(a), 0);
        EXPECT_EQ(sys_close(b), 0);
    });
    host::unlink(path.c_str());
}

// A reader that has seen a write return reads what it wrote, while the window it reads through
// races with the writes of another task through another open.
TEST_F(SimTest, ReadAheadWindowNeverServesWhatAFinishedWriteReplaced) {
    Process& p = machine->spawn("agent");
    std::string path = temp_path("window-race");
    char* wbuf = (char*)p.map(4096);
    // Separate buffers, since the writer fills one while the reader's calls fill the other.
    char* rbuf = (char*)p.map(4096);
    std::memset(wbuf, 0, 4096);
    int a = open_host_file(p, path, OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC);
    int b = open_host_file(p, path, OPEN_RDONLY);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    p.call([&] {
        for (loff_t at = 0; at < 16 * 4096; at += 4096)
            ASSERT_EQ(sys_pwrite(a, wbuf, 4096, at), 4096);
    });
    constexpr u32 kWrites = 3000;
    // Number of the last write known to have returned. It is stored with release and loaded with
    // acquire, so a reader that sees k knows that the system call for k was over.
    std::atomic<u32> published{0};
    std::atomic<bool> stale{false};
    Thread writer = p.run([&] {
        // Each write puts its own number at the start of block 5, so the content alone tells the
        // reader how recent it is.
        for (u32 k = 1; k <= kWrites; k++) {
            std::memcpy(wbuf, &k, sizeof k);
            ASSERT_EQ(sys_pwrite(a, wbuf, 4096, 5 * 4096), 4096);
            published.store(k, std::memory_order_release);
        }
    }, "writer");
    Thread reader = p.run([&] {
        struct file* f = fget((unsigned)b);
        ASSERT_NE(f, nullptr);
        // Blocks 4 and 5 in sequence fill a window from block 5 on; block 5 is then read again
        // and again, from that window or, after each write, from the host.
        for (loff_t at = 4 * 4096; at <= 5 * 4096; at += 4096) {
            loff_t pos = at;
            ASSERT_EQ(f->f_op->read(f, (char __user*)user_address(rbuf), 4096, &pos), 4096);
        }
        while (published.load(std::memory_order_acquire) < kWrites && !stale.load()) {
            // Loaded before the read. The result may be newer than this, but not older: with seen
            // at 41, reading 41 or 42 is fine and 40 is a failure.
            const u32 seen = published.load(std::memory_order_acquire);
            loff_t pos = 5 * 4096;
            ASSERT_EQ(f->f_op->read(f, (char __user*)user_address(rbuf), 4096, &pos), 4096);
            u32 got;
            std::memcpy(&got, rbuf, sizeof got);
            if (got < seen) {
                ADD_FAILURE() << "read " << got << " after write " << seen << " had returned";
                stale.store(true);
            }
        }
        fput(f);
    }, "reader");
    writer.join();
    reader.join();
    EXPECT_FALSE(stale.load());
    p.call([&] {
        EXPECT_EQ(sys_close(a), 0);
        EXPECT_EQ(sys_close(b), 0);
    });
    host::unlink(path.c_str());
}

struct FaultCase {
    const char* name;
    FileBehaviour b;
    ssize_t first;   // result of a 8192-byte write at 0
    ssize_t second;  // result of the next 8192-byte write (continuing)
    long falloc;     // result of fallocate(ZERO_RANGE, 0, 4096)
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultyFiles : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// Makes two writes that continue from the file position, then one fallocate, and checks the
// results against the case. It also checks that the file offers the operations its behaviour asks
// for.
TEST_P(FaultyFiles, BehaveAsConfigured) {
    const FaultCase& c = GetParam();
    Process& p = machine->spawn("agent");
    std::string path = temp_path(c.name);
    char* buf = (char*)p.map(8192);
    std::memset(buf, 'q', 8192);
    std::shared_ptr<FileControl> ctl;
    p.call([&] {
        // This form takes no process: it installs the descriptor in the calling one, so it has to
        // run inside p.call.
        int fd = open_host_file(path, OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC, c.b, &ctl);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(sys_write(fd, buf, 8192), c.first);
        EXPECT_EQ(sys_write(fd, buf, 8192), c.second);
        EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 4096), c.falloc);
        struct file* f = fget((unsigned)fd);
        EXPECT_EQ(f->f_op->write != nullptr, c.b.has_read_write);
        EXPECT_EQ(f->f_op->write_iter != nullptr, c.b.has_iter);
        fput(f);
        EXPECT_EQ(sys_close(fd), 0);
    });
    // The control is shared, so it can still be read after the close has released the file.
    EXPECT_TRUE(ctl->released.load());
    host::unlink(path.c_str());
}

// Default behaviour with nothing injected, the baseline for the other cases.
FileBehaviour fb_none() { return FileBehaviour{}; }

// Expected sizes follow from the limits. With failure after 10000 bytes the second write gets the
// remaining 1808; with space for 12288 bytes it gets 4096. Short writes deliver 1000 bytes each
// time. Failing writes do not affect fallocate, and a failing fallocate does not affect writes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultyFiles,
    ::testing::Values(FaultCase{"plain", fb_none(), 8192, 8192, 0},
                      FaultCase{"fail_all", failing_writes(), -EIO, -EIO, 0},
                      FaultCase{"fail_after", failing_after(10000), 8192, 10000 - 8192, 0},
                      FaultCase{"short", short_writes(1000), 1000, 1000, 0},
                      FaultCase{"nospace", out_of_space_at(12288), 8192, 4096, 0},
                      FaultCase{"iter_only", iter_only(), 8192, 8192, 0},
                      FaultCase{"no_ops", no_io_ops(), -EINVAL, -EINVAL, 0},
                      FaultCase{"no_fallocate", no_fallocate(), 8192, 8192, -EOPNOTSUPP},
                      FaultCase{"bad_fallocate", failing_fallocate(ENOSPC), 8192, 8192, -ENOSPC}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, FileFailsMidRunOnCommandAndRecovers) {
    Process& p = machine->spawn("agent");
    std::string path = temp_path("midrun");
    char* buf = (char*)p.map(4096);
    std::shared_ptr<FileControl> ctl;
    int fd = open_host_file(p, path, OPEN_RDWR | OPEN_CREAT, FileBehaviour{}, &ctl);
    ASSERT_GE(fd, 3);
    p.call([&] {
        EXPECT_EQ(sys_write(fd, buf, 4096), 4096);
        // Takes the error as a positive number; the calls then return it negated. Writes, reads
        // and fallocate all fail until recover().
        ctl->fail_from_now(EIO);
        EXPECT_EQ(sys_write(fd, buf, 4096), -EIO);
        EXPECT_EQ(sys_pread(fd, buf, 4096, 0), -EIO);
        EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 4096), -EIO);
        ctl->recover();
        EXPECT_EQ(sys_write(fd, buf, 4096), 4096);
        // Two successful writes of 4096 bytes; the one that failed is not counted.
        EXPECT_EQ(ctl->bytes_written.load(), 8192);
        // Left open: the process's teardown closes it.
    });
    // Closing the descriptors is part of destroying the process, so the file must be released when
    // this returns. p must not be used afterwards.
    machine->destroy_process(p);
    EXPECT_TRUE(ctl->released.load());
    host::unlink(path.c_str());
}

// A held file: each operation sleeps at the hold without touching the data until release, then
// completes in full; a file reached through its descriptor gives its control back.
TEST_F(SimTest, HeldFileStallsEachOperationUntilReleased) {
    Process& p = machine->spawn("agent");
    std::string path = temp_path("held");
    char* buf = (char*)p.map(4096);
    std::memset(buf, 'h', 4096);
    int fd = open_host_file(p, path, OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC);
    ASSERT_GE(fd, 3);
    // Looks the control up from the open file, the way to get it when the descriptor was opened
    // without asking for one. The shared pointer stays valid after the fput.
    std::shared_ptr<FileControl> ctl = p.call([&] {
        struct file* f = fget((unsigned)fd);
        auto c = host_file_control(f);
        fput(f);
        return c;
    });
    ASSERT_TRUE(ctl);
    struct Op {
        const char* name;
        std::function<long()> call;
        long want;
    };
    // The order matters: the write at 8192 supplies the data that the read returns, and the
    // fallocate between them touches the first 4096 bytes only.
    const Op ops[] = {
        {"pwrite", [&] { return (long)sys_pwrite(fd, buf, 4096, 8192); }, 4096},
        {"fallocate", [&] { return (long)sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 4096); }, 0},
        {"pread", [&] { return (long)sys_pread(fd, buf, 4096, 8192); }, 4096},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        long long written = ctl->bytes_written.load(), fallocs = ctl->fallocates.load(), reads = ctl->reads.load();
        ctl->hold();
        std::atomic<bool> done{false};
        std::atomic<long> result{-1};
        // The operation blocks at the hold, so it needs a thread while this one watches the
        // counters.
        Thread t = p.run([&] {
            result.store(op.call());
            done.store(true);
        }, "held");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctl->held_calls() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Makes sure the call has arrived at the hold. The checks that nothing happened would
        // otherwise say nothing.
        ASSERT_EQ(ctl->held_calls(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(done.load());
        EXPECT_EQ(ctl->bytes_written.load(), written);
        EXPECT_EQ(ctl->fallocates.load(), fallocs);
        ctl->release();
        t.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(result.load(), op.want);
        EXPECT_EQ(ctl->held_calls(), 0);
        // Whichever of the three operations ran, the sum of the counters must have grown by at
        // least one.
        EXPECT_GE(ctl->bytes_written.load() + ctl->fallocates.load() + ctl->reads.load(),
                  written + fallocs + reads + 1);
    }
    EXPECT_EQ(ctl->bytes_written.load(), 4096);
    p.call([&] {
        EXPECT_EQ(sys_pread(fd, buf, 4096, 8192), 4096);
        EXPECT_EQ(buf[0], 'h');
        EXPECT_EQ(sys_close(fd), 0);
    });
    host::unlink(path.c_str());
}

// ---------------------------------------------------------------- processes and char devices

struct ChrSeen {
    std::atomic<struct task_struct*> open_task{nullptr}, ioctl_task{nullptr}, release_task{nullptr};
    std::atomic<unsigned long> ioctl_arg{0};
    std::atomic<int> releases{0};
};
ChrSeen g_chr;

// Minor 9 is refused after the task has been recorded, which gives the test an open that fails
// inside the driver. Other minors succeed.
int chr_open(struct inode* ino, struct file* f) {
    g_chr.open_task.store(current);
    f->private_data = (void*)(uintptr_t)MINOR(ino->i_rdev);
    return MINOR(ino->i_rdev) == 9 ? -EACCES : 0;
}
int chr_release(struct inode*, struct file*) {
    g_chr.release_task.store(current);
    g_chr.releases++;
    return 0;
}
// Command 1 copies a fixed value out to the caller, command 2 reads a value and returns it plus
// one, and others are refused. The copy helpers return the number of bytes not copied, so any
// nonzero result becomes -EFAULT.
long chr_ioctl(struct file*, unsigned int cmd, unsigned long arg) {
    g_chr.ioctl_task.store(current);
    g_chr.ioctl_arg.store(arg);
    if (cmd == 1) {
        u64 v = 0x1122334455667788ull;
        return copy_to_user((void*)arg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    if (cmd == 2) {
        u64 v;
        if (copy_from_user(&v, (const void*)arg, sizeof(v)))
            return -EFAULT;
        return (long)(v + 1);
    }
    return -ENOTTY;
}
__poll_t chr_poll(struct file*, struct poll_table_struct*) { return 0x41; }
// Accepts a mapping of exactly 4096 bytes, so the test can tell from the result that the length
// was passed on.
int chr_mmap(struct file*, struct vm_area_struct* vma) { return vma->vm_end - vma->vm_start == 4096 ? 0 : -EINVAL; }

const struct file_operations g_chr_fops = {
    .owner = nullptr, .llseek = nullptr, .read = nullptr, .write = nullptr, .read_iter = nullptr,
    .write_iter = nullptr, .poll = chr_poll, .unlocked_ioctl = chr_ioctl, .mmap = chr_mmap, .open = chr_open,
    .release = chr_release, .fallocate = nullptr};

TEST_F(SimTest, CharDeviceCallsReachTheFopsAsTheCallingProcess) {
    ASSERT_EQ(__register_chrdev(240, 0, 16, "qeltest", &g_chr_fops), 0);
    Process& agent = machine->spawn_agent();
    EXPECT_STREQ(agent.comm(), "vmo-agent");
    EXPECT_TRUE(agent.task()->cred->cap_effective & (1ull << CAP_SYS_ADMIN));
    u64* mem = (u64*)agent.map(4096);
    // Runs on an extra thread of the agent, so the task seen by the driver can be told apart from
    // the process's main task.
    Thread t = agent.run(
        [&] {
            int fd = sys_open(dev_path(NodeKind::Char, MKDEV(240, 1)), OPEN_RDWR);
            ASSERT_GE(fd, 3);
            EXPECT_EQ(g_chr.open_task.load(), current);
            EXPECT_EQ(current->tgid, agent.pid());
            EXPECT_EQ(sys_ioctl(fd, 1, (unsigned long)mem), 0);
            EXPECT_EQ(g_chr.ioctl_task.load(), current);
            EXPECT_EQ(mem[0], 0x1122334455667788ull);
            mem[1] = 41;
            // The driver reads 41 from the caller's memory and returns 42; a positive result
            // passes through unchanged.
            EXPECT_EQ(sys_ioctl(fd, 2, (unsigned long)&mem[1]), 42);
            // Unmapped and partly mapped user addresses are failed copies, never host faults.
            EXPECT_EQ(sys_ioctl(fd, 1, 0x10), -EFAULT);
            // The 8-byte value starts 4 bytes before the end of the page, so half of it lies
            // outside the mapping.
            EXPECT_EQ(sys_ioctl(fd, 1, (unsigned long)mem + 4096 - 4), -EFAULT);
            EXPECT_EQ(sys_ioctl(fd, 2, (unsigned long)mem + 4096 - 4), -EFAULT);
            EXPECT_EQ(sys_ioctl(fd, 77, 0), -ENOTTY);
            EXPECT_EQ(sys_poll(fd), 0x41);
            EXPECT_EQ(sys_mmap(fd, (unsigned long)mem, 4096), 0);
            EXPECT_EQ(sys_mmap(fd, (unsigned long)mem, 100), -EINVAL);
            EXPECT_EQ(sys_ioctl(fd + 100, 1, 0), -EBADF);
            EXPECT_EQ(sys_close(fd), 0);
            EXPECT_EQ(g_chr.release_task.load(), current);
            // A failing open releases nothing and installs nothing.
            int before = g_chr.releases.load();
            // The driver's open runs and fails, so its release must not be called for this file.
            EXPECT_EQ(sys_open_dev(NodeKind::Char, MKDEV(240, 9), OPEN_RDWR), -EACCES);
            EXPECT_EQ(g_chr.releases.load(), before);
            EXPECT_EQ(sys_open_dev(NodeKind::Char, MKDEV(241, 0), OPEN_RDWR), -ENXIO);
        },
        "vmo-io");
    // Fetched before the join; afterwards the pointer is compared but not followed.
    struct task_struct* thread_task = t.task();
    t.join();
    EXPECT_EQ(g_chr.ioctl_task.load(), thread_task) << "the call runs as the calling thread's own task";
    EXPECT_NE(thread_task, agent.task());
    __unregister_chrdev(240, 0, 16, "qeltest");
}

// A command that returns to user space with a lock it took still held is named when it returns:
// the lock's class and the call. Commands 1-3 take a lock and leave it held, 4 takes and drops
// one, 9 drops whatever 1-3 left so the next case starts clean.
struct mutex g_ret_mutex;
spinlock_t g_ret_spin;
struct semaphore g_ret_sema;
// Commands 91 to 93 undo 1 to 3. Lock and unlock are separate commands, so the lock stays held
// across the return to the caller, for example from command 2 until 92.
long ret_ioctl(struct file*, unsigned int cmd, unsigned long) {
    switch (cmd) {
        case 1: mutex_lock(&g_ret_mutex); return 0;
        case 2: spin_lock(&g_ret_spin); return 0;
        case 3: down(&g_ret_sema); return 0;
        case 4: mutex_lock(&g_ret_mutex); mutex_unlock(&g_ret_mutex); return 0;
        case 91: mutex_unlock(&g_ret_mutex); return 0;
        case 92: spin_unlock(&g_ret_spin); return 0;
        case 93: up(&g_ret_sema); return 0;
    }
    return -ENOTTY;
}
const struct file_operations g_ret_fops = {
    .owner = nullptr, .llseek = nullptr, .read = nullptr, .write = nullptr, .read_iter = nullptr,
    .write_iter = nullptr, .poll = nullptr, .unlocked_ioctl = ret_ioctl, .mmap = nullptr, .open = nullptr,
    .release = nullptr, .fallocate = nullptr};

TEST_F(SimTest, ACommandReturningWithALockHeldIsNamedAtOnce) {
    // The lock strings in the table below repeat the expressions passed to these three calls, so
    // the two have to be kept in step.
    mutex_init(&g_ret_mutex);
    spin_lock_init(&g_ret_spin);
    sema_init(&g_ret_sema, 1);
    ASSERT_EQ(__register_chrdev(242, 0, 1, "qelret", &g_ret_fops), 0);
    Process& agent = machine->spawn_agent();
    struct Case {
        unsigned cmd;
        const char* lock;  // class named in the report; null: nothing left held
        const char* extra;  // a further part of the report
        unsigned undo;
    } cases[] = {
        {1, "&g_ret_mutex", nullptr, 91},
        {2, "&g_ret_spin", "inside a spinlock section", 92},
        {3, "&g_ret_sema", nullptr, 93},
        {4, nullptr, nullptr, 0},
    };
    // The body returns a value, so it uses EXPECT throughout: the plain return inside an ASSERT
    // would not compile here.
    agent.call([&] {
        int fd = sys_open(dev_path(NodeKind::Char, MKDEV(242, 0)), OPEN_RDWR);
        EXPECT_GE(fd, 3);
        for (auto& c : cases) {
            // Clears the list so that the count checked below belongs to this command alone.
            take_violations();
            EXPECT_EQ(sys_ioctl(fd, c.cmd, 0), 0);
            auto v = take_violations();
            if (!c.lock) {
                EXPECT_TRUE(v.empty()) << c.cmd << ": " << (v.empty() ? "" : v[0].message);
                continue;
            }
            EXPECT_EQ(v.size(), 1u) << c.cmd;
            if (!v.empty()) {
                EXPECT_EQ(v[0].kind, "lock-held-on-return") << c.cmd;
                EXPECT_NE(v[0].message.find("sys_ioctl returns to user space holding"), std::string::npos)
                    << v[0].message;
                EXPECT_NE(v[0].message.find(c.lock), std::string::npos) << v[0].message;
                if (c.extra)
                    EXPECT_NE(v[0].message.find(c.extra), std::string::npos) << v[0].message;
            }
            // Dropping it is a call of its own that leaves nothing behind.
            EXPECT_EQ(sys_ioctl(fd, c.undo, 0), 0);
            EXPECT_TRUE(take_violations().empty()) << c.cmd;
        }
        EXPECT_EQ(sys_close(fd), 0);
        return 0;
    });
    EXPECT_TRUE(take_violations().empty());
    __unregister_chrdev(242, 0, 1, "qelret");
}

TEST_F(SimTest, ProcessesHaveNamesParentsCredentialsAndOwnAddressSpaces) {
    Process& a = machine->spawn("vmo-agent");
    ProcessOptions po;
    // Gives the process a nonzero user and no CAP_SYS_ADMIN, in contrast to the default used for
    // a.
    po.privileged = false;
    po.parent = a.task();
    Process& b = machine->spawn("child", po);
    EXPECT_EQ(b.task()->parent, a.task());
    EXPECT_FALSE(b.task()->cred->cap_effective & (1ull << CAP_SYS_ADMIN));
    EXPECT_NE(b.task()->cred->uid, 0u);
    b.call([] { EXPECT_FALSE(capable(CAP_SYS_ADMIN)); });
    a.call([] { EXPECT_TRUE(capable(CAP_SYS_ADMIN)); });
    EXPECT_NE(a.task()->mm, b.task()->mm);
    EXPECT_NE(a.task()->files, b.task()->files);
    EXPECT_NE(a.task()->sighand, b.task()->sighand);

    // Memory of one process is not the other's.
    u64* m = (u64*)a.map(4096);
    // The kernel side needs the address in this form. Passing m itself makes copy_from_user copy
    // nothing, as checked further down.
    const void* um = (const void*)sim::user_address(m);  // as the kernel is handed it
    *m = 5;
    u64 v = 0;
    a.call([&] { EXPECT_EQ(copy_from_user(&v, um, 8), 0u); });
    EXPECT_EQ(v, 5u);
    // copy_from_user returns the number of bytes it could not copy, so 8 means nothing was copied
    // and 0 means success.
    b.call([&] { EXPECT_EQ(copy_from_user(&v, um, 8), 8u); });
    a.call([&] { EXPECT_EQ(copy_from_user(&v, m, 8), 8u); });  // the process's own view is no user address
    a.unmap(m);
    a.call([&] { EXPECT_EQ(copy_from_user(&v, um, 8), 8u); });

    // Threads are tasks of the process; call nests and restores the binding.
    struct task_struct* seen = nullptr;
    Thread t = a.run([&] {
        seen = current;
        // Switches current to b's task for the duration of the call. The thread must be back on
        // its own task afterwards.
        b.call([] {});
        EXPECT_EQ(current, seen);
    }, "worker");
    t.join();
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, a.task());
    struct task_struct* extra = a.thread("helper");
    EXPECT_EQ(extra->tgid, a.pid());
    EXPECT_STREQ(extra->comm, "helper");
}

// ---------------------------------------------------------------- the machine

int g_init_calls, g_exit_calls;
struct task_struct* g_init_task_seen;
int test_mod_init() {
    g_init_calls++;
    g_init_task_seen = current;
    return 0;
}
void test_mod_exit() { g_exit_calls++; }
int test_mod_init_fails() { return -ENOMEM; }

TEST_F(SimTest, ModuleLoadRunsInitAsInitAndTeardownRunsExit) {
    g_init_calls = g_exit_calls = 0;
    // A failed init leaves no module loaded, so its exit function must not run later; the single
    // exit call counted at the end depends on that.
    EXPECT_EQ(machine->load_module(test_mod_init_fails, test_mod_exit), -ENOMEM);
    EXPECT_FALSE(machine->module_loaded());
    EXPECT_EQ(machine->load_module(test_mod_init, test_mod_exit), 0);
    EXPECT_EQ(g_init_task_seen, kmodel::init_task());
    // Refused before init runs, which is why g_init_calls is still 1 at the end.
    EXPECT_EQ(machine->load_module(test_mod_init, test_mod_exit), -EEXIST);
    // Tears the machine down early to see the exit function run. The fixture's own reset then
    // finds a null pointer.
    machine.reset();
    EXPECT_EQ(g_exit_calls, 1);
    EXPECT_EQ(g_init_calls, 1);
}

TEST_F(SimTest, IoprioSymbolIsRegisteredAndFollowsTheKernelRule) {
    EXPECT_STREQ(lookup_symbol_name((unsigned long)&__get_task_ioprio), "__get_task_ioprio");
    char buf[64];
    // The %ps format prints the name of the symbol at an address, without an offset.
    ksnprintf(buf, sizeof(buf), "%ps", (void*)&__get_task_ioprio);
    EXPECT_STREQ(buf, "__get_task_ioprio");
    Process& p = machine->spawn("prio");
    struct task_struct* t = p.task();
    p.call([&] {
        EXPECT_EQ(__get_task_ioprio(t), 0) << "no I/O context: the default";
        // Lives on this lambda's stack, so the task's pointer to it is cleared before the lambda
        // ends.
        struct io_context ioc {(unsigned short)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)};
        t->io_context = &ioc;
        t->nice = 0;
        // With class NONE the priority is derived from the nice value as best effort, level (nice
        // + 20) / 5: nice 0 gives 4 and nice 19 gives 7. An explicit class, as set below, is
        // returned as it is.
        EXPECT_EQ(__get_task_ioprio(t), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4));
        set_user_nice(t, 19);
        EXPECT_EQ(__get_task_ioprio(t), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
        ioc.ioprio = (unsigned short)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
        EXPECT_EQ(__get_task_ioprio(t), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
        t->io_context = nullptr;
    });
    // Another task's context is read under its task lock; without it the model complains.
    struct io_context ioc {(unsigned short)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 2)};
    t->io_context = &ioc;
    // The test thread is not running as t here, so the lock is required. Inside p.call above the
    // task read its own context and needed none.
    task_lock(t);
    EXPECT_EQ(__get_task_ioprio(t), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 2));
    task_unlock(t);
    EXPECT_TRUE(take_violations().empty());
    // Called for the violation it causes; the result does not matter.
    __get_task_ioprio(t);
    EXPECT_TRUE(has_kind(take_violations(), "lock-not-held"));
    // Cleared before ioc goes out of scope and before the machine tears the process down.
    t->io_context = nullptr;
}

// Uses no fixture, because it creates and destroys several machines itself and has to look at the
// violations after each one. It therefore does the setup and cleanup of the handler on its own.
TEST(SimMachine, TeardownReportsALeakAndCanBeToldNotTo) {
    kmodel::reset_for_test();
    install_recorder();
    take_violations();
    void* leak;
    {
        Machine m;
        // Still allocated when the machine is destroyed at the end of this block, which is what
        // the leak check must report.
        leak = kmalloc(100, GFP_KERNEL);
    }
    auto v = take_violations();
    ASSERT_TRUE(has_kind(v, "leak"));
    bool names_site = false;
    for (const auto& x : v)
        if (x.kind == "leak" && x.message.find("TestBody") != std::string::npos)
            names_site = true;
    EXPECT_TRUE(names_site) << v[0].message;
    // The report does not free the memory, so the test gives it back itself.
    kfree(leak);
    {
        MachineOptions o;
        o.check_leaks = false;
        Machine m(o);
        leak = kmalloc(100, GFP_KERNEL);
    }
    EXPECT_TRUE(take_violations().empty());
    kfree(leak);
    // Taken after both deliberate leaks are freed, so the last machine has to bring the count back
    // to exactly this value.
    long long before = kmodel::alloc_stats().outstanding_allocs;
    {
        // Nothing is closed, unmounted or unmapped by hand: the filesystem and the process each
        // leave unwritten data in a page cache, and the descriptor stays open. The destructor
        // alone has to return all of it.
        Machine m;  // clean: disks, processes, files and cached pages all given back
        DiskOptions d;
        d.partitions = {{8, 64}};
        MemoryDisk& disk = m.add_memory_disk(d);
        FileSystem* fs = m.mount(disk.partition(1), 4096);
        ASSERT_NE(fs, nullptr);
        fs->set_io_path(IoPath::Buffered);
        EXPECT_EQ(fs->write(0, pattern(4096, 1).data(), 4096), 0);
        Process& p = m.spawn("x");
        char* buf = (char*)p.map(4096);
        p.call([&] {
            int fd = sys_open_dev(NodeKind::Block, disk.dev(), OPEN_RDWR);
            EXPECT_GE(fd, 3);
            EXPECT_EQ(sys_pwrite(fd, buf, 4096, 8192), 4096);  // dirty, never flushed
        });
    }
    EXPECT_TRUE(take_violations().empty());
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before);
    // Removes the recorder so that it does not stay installed for whatever runs next.
    kmodel::set_violation_handler(nullptr);
}

}  // namespace
