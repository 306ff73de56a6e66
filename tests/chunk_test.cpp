// Block state maps: the sparse page bitmap and the extent map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "platform/model.h"

namespace {

// The tests compare whole log lines for equality, so this must stay identical to the driver's
// text, including the two spaces after ">=".
const char* kOutOfRange = "qel: ERROR: SET BIT OUT OF RANGE %llu >=  %llu";

// Builds the exact line expected for a refused index. The fixed text and two 20-digit numbers come
// to fewer than 80 characters, so the buffer cannot truncate even for ~0ull.
std::string out_of_range_line(u64 idx, u64 bits) {
    char buf[128];
    snprintf(buf, sizeof buf, kOutOfRange, (unsigned long long)idx, (unsigned long long)bits);
    return buf;
}

// Fixture for the bitmap tests. Bitmaps obtained through make() belong to the fixture, which frees
// them after the test body and then requires the number of outstanding allocations to be back at
// its starting value.
class ChunkTest : public ::testing::Test {
protected:
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::log_clear();
        // The baseline is read after the reset, so the leak check compares against whatever the
        // freshly reset model already counts.
        base_ = kmodel::alloc_stats().outstanding_allocs;
    }
    void TearDown() override {
        // Freeing comes before the comparison below, otherwise the records, tables and pages still
        // held by the bitmaps would be counted as leaks.
        for (auto* bm : bitmaps_) free_spbm(bm);
        kmodel::fault_disarm();
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base_) << "leak";
    }
    // Creates a bitmap and registers it for TearDown, so a test must not free the result itself. A
    // failed creation records a test failure and returns null, which is not registered.
    struct sp_bitmap* make(u64 bits) {
        struct sp_bitmap* bm = nullptr;
        EXPECT_EQ(init_spbm(&bm, bits), 0);
        if (bm) bitmaps_.push_back(bm);
        return bm;
    }
    // Pages currently held, including a cached spare. It falls when a page is given back, whereas
    // allocs() below is a running total, useful only as a difference between two readings.
    static long long pages_out() { return kmodel::alloc_stats().outstanding_pages; }
    static long long allocs() { return kmodel::alloc_stats().total_allocs; }
    // Reads the number of set bits of one table entry, treating an entry without a page as 0
    // whatever its counter holds.
    static unsigned long count_of(struct sp_bitmap* bm, u32 pi) {
        return bm->pt[pi].page ? bm->counts[pi] : 0;
    }

    long long base_ = 0;
    std::vector<struct sp_bitmap*> bitmaps_;
};

TEST_F(ChunkTest, GeometryOfTheTable) {
    // A page holds 4096 * 8 = 32768 bits and the table has bits / 32768 + 1 entries. So 32767
    // gives 1, 65536 gives 3 and 1000000 gives 30 + 1 = 31. An exact multiple gets one last entry
    // that no valid index reaches.
    struct Case { u64 bits; u32 pages; } cases[] = {
        {0, 1}, {1, 1}, {32767, 1}, {32768, 2}, {32769, 2}, {65536, 3}, {1000000, 31},
    };
    for (const auto& c : cases) {
        struct sp_bitmap* bm = make(c.bits);
        ASSERT_NE(bm, nullptr);
        EXPECT_EQ(bm->pages, c.pages) << c.bits;
        EXPECT_EQ(bm->div, 32768u);
        EXPECT_EQ(bm->bits, c.bits);
        EXPECT_EQ(bm->cache, nullptr);
        for (u32 i = 0; i < bm->pages; i++) EXPECT_EQ(bm->pt[i].page, nullptr);
    }
    EXPECT_EQ(pages_out(), 0) << "no page before the first set";
}

TEST_F(ChunkTest, BitPlacementWithinAndAcrossPages) {
    // 100000 bits need 100000 / 32768 + 1 = 4 entries. Index 99999, probed at the end, falls in
    // entry 3, which is still without a page.
    struct sp_bitmap* bm = make(100000);
    ASSERT_EQ(spbm_set_bit(bm, 8), 1);
    EXPECT_EQ(bm->pt[0].addr, page_address(bm->pt[0].page)) << "the entry keeps its page's address";
    const u8* p0 = (const u8*)bm->pt[0].addr;
    EXPECT_EQ(p0[0], 0);
    EXPECT_EQ(p0[1], 0x01) << "bit 8 is bit 0 of byte 1";
    ASSERT_EQ(spbm_set_bit(bm, 15), 1);
    // Bit 8 set 0x01 and bit 15 adds 0x80 in the same byte, so the second set must merge with the
    // first rather than overwrite it.
    EXPECT_EQ(p0[1], 0x81);

    ASSERT_EQ(spbm_set_bit(bm, 32767), 1);
    // 32767 / 8 is byte 4095 and 32767 % 8 is bit 7, which gives 0x80 in the last byte of the
    // page.
    EXPECT_EQ(p0[4095], 0x80);
    EXPECT_EQ(bm->pt[1].page, nullptr) << "32767 is the last bit of page 0";
    ASSERT_EQ(spbm_set_bit(bm, 32768), 1);
    ASSERT_NE(bm->pt[1].page, nullptr);
    EXPECT_NE(bm->pt[1].page, bm->pt[0].page);
    EXPECT_EQ(((const u8*)bm->pt[1].addr)[0], 0x01);
    // Bits 8, 15 and 32767 share entry 0, while 32768 is alone in entry 1.
    EXPECT_EQ(count_of(bm, 0), 3u);
    EXPECT_EQ(count_of(bm, 1), 1u);

    EXPECT_EQ(spbm_check_bit(bm, 8), 1);
    EXPECT_EQ(spbm_check_bit(bm, 9), 0);
    EXPECT_EQ(spbm_check_bit(bm, 7), 0);
    EXPECT_EQ(spbm_check_bit(bm, 32767), 1);
    EXPECT_EQ(spbm_check_bit(bm, 32768), 1);
    EXPECT_EQ(spbm_check_bit(bm, 32769), 0);
    EXPECT_EQ(spbm_check_bit(bm, 99999), 0) << "absent page reads 0";
}

TEST_F(ChunkTest, OutOfRangeIndexesAreRefused) {
    // The table lookup alone would not catch some of these. Index 0 of an empty bitmap has a table
    // entry, and so has index 32768 of a 32768-bit one, so the refusal must come from comparing
    // with the bit count.
    struct Case { u64 bits; u64 idx; } bad[] = {
        {0, 0}, {0, 1}, {0, ~0ull}, {1, 1}, {32768, 32768}, {100, 100}, {100, ~0ull},
    };
    for (const auto& c : bad) {
        struct sp_bitmap* bm = make(c.bits);
        // Read after make(), so the bitmap's own allocations do not enter the comparison.
        const long long a0 = allocs();
        kmodel::log_clear();
        EXPECT_EQ(spbm_set_bit(bm, c.idx), -1);
        EXPECT_EQ(spbm_unset_bit(bm, c.idx), -1);
        EXPECT_EQ(spbm_check_bit(bm, c.idx), -1);
        EXPECT_EQ(allocs(), a0) << "a refused set allocates nothing";
        auto lines = kmodel::log_lines();
        // One line comes from each of the three calls. Clearing and checking report the same "SET
        // BIT" wording as setting, so a single expected text serves for all three.
        ASSERT_EQ(lines.size(), 3u);
        for (const auto& l : lines) {
            EXPECT_EQ(l.level, 3);
            EXPECT_EQ(l.text, out_of_range_line(c.idx, c.bits));
        }
        for (u32 i = 0; i < bm->pages; i++) EXPECT_EQ(bm->pt[i].page, nullptr);
    }
    // The last valid index works.
    struct sp_bitmap* bm = make(100);
    EXPECT_EQ(spbm_set_bit(bm, 99), 1);
    EXPECT_EQ(spbm_check_bit(bm, 99), 1);
    EXPECT_EQ(spbm_unset_bit(bm, 99), 1);
    EXPECT_EQ(spbm_check_bit(bm, 99), 0);
}

// The counter must follow real changes of a bit, not calls, because the page is released when the
// counter reaches zero.
TEST_F(ChunkTest, SetAndClearKeepTheCount) {
    struct sp_bitmap* bm = make(40000);
    EXPECT_EQ(spbm_set_bit(bm, 10), 1);
    EXPECT_EQ(spbm_set_bit(bm, 10), 1) << "setting a set bit";
    // Counting the repeated set would give 2 here, and the page would then stay in place after its
    // last bit was cleared.
    EXPECT_EQ(count_of(bm, 0), 1u);
    EXPECT_EQ(spbm_set_bit(bm, 11), 1);
    EXPECT_EQ(count_of(bm, 0), 2u);
    EXPECT_EQ(spbm_unset_bit(bm, 12), 1) << "clearing a clear bit of a present page";
    EXPECT_EQ(count_of(bm, 0), 2u);
    EXPECT_EQ(spbm_unset_bit(bm, 10), 1);
    EXPECT_EQ(count_of(bm, 0), 1u);
    EXPECT_EQ(spbm_check_bit(bm, 10), 0);
    EXPECT_EQ(spbm_check_bit(bm, 11), 1);
    // Bit 10 is already clear. Decrementing again would bring the counter to 0 while bit 11 is
    // still set, and the page would be dropped with live data in it.
    EXPECT_EQ(spbm_unset_bit(bm, 10), 1);
    EXPECT_EQ(count_of(bm, 0), 1u);
    EXPECT_NE(bm->pt[0].page, nullptr);
    EXPECT_EQ(spbm_unset_bit(bm, 11), 1);
    EXPECT_EQ(bm->pt[0].page, nullptr) << "the last clear empties the entry";
    EXPECT_EQ(spbm_check_bit(bm, 11), 0);
    EXPECT_EQ(kmodel::log_lines().size(), 0u);
}

TEST_F(ChunkTest, ClearingAnAbsentRangeAllocatesNothing) {
    struct sp_bitmap* bm = make(1 << 20);
    const long long a0 = allocs();
    // 1048575 is the last valid index of 1 << 20 bits. An absent page already reads as zeros, so
    // clearing succeeds with 1 without having to create one.
    for (u64 i : {0ull, 5ull, 32768ull, 1048575ull}) EXPECT_EQ(spbm_unset_bit(bm, i), 1);
    EXPECT_EQ(allocs(), a0);
    EXPECT_EQ(pages_out(), 0);
    EXPECT_EQ(bm->cache, nullptr);
}

TEST_F(ChunkTest, EmptiedPageIsCachedAndReusedWithoutAllocation) {
    struct sp_bitmap* bm = make(200000);
    ASSERT_EQ(spbm_set_bit(bm, 3), 1);
    struct page* first = bm->pt[0].page;
    // One page is out both here and after the clear below, since the spare in the cache still
    // counts as held by the bitmap.
    EXPECT_EQ(pages_out(), 1);
    ASSERT_EQ(spbm_unset_bit(bm, 3), 1);
    EXPECT_EQ(bm->pt[0].page, nullptr);
    EXPECT_EQ(bm->cache, first) << "the emptied page becomes the spare";
    EXPECT_EQ(bm->counts[0], 0u);
    EXPECT_EQ(bm->pt[0].addr, nullptr);
    EXPECT_EQ(pages_out(), 1);

    const long long a0 = allocs();
    ASSERT_EQ(spbm_set_bit(bm, 5 * 32768 + 7), 1);  // another range
    EXPECT_EQ(allocs(), a0) << "the spare is reused";
    EXPECT_EQ(bm->pt[5].page, first);
    EXPECT_EQ(bm->cache, nullptr);
    // Scans the whole range of entry 5. The reused page must show just the newly set bit, with
    // nothing carried over from its time under entry 0.
    for (u64 i = 5 * 32768; i < 6 * 32768; i++)
        if (i != 5 * 32768 + 7) {
            ASSERT_EQ(spbm_check_bit(bm, i), 0) << i;
        }

    // A present page takes no allocation, with or without a spare cached.
    const long long a1 = allocs();
    // Bit 7 of this range is already set, so these 1000 sets add 999 to the counter and it ends at
    // 1000, not 1001.
    for (u64 i = 5 * 32768; i < 5 * 32768 + 1000; i++) ASSERT_EQ(spbm_set_bit(bm, i), 1);
    EXPECT_EQ(allocs(), a1);
    EXPECT_EQ(count_of(bm, 5), 1000u);

    // Two pages emptying: one is cached, the other goes back to the kernel.
    ASSERT_EQ(spbm_set_bit(bm, 0), 1);  // allocates: no spare
    EXPECT_EQ(pages_out(), 2);
    // Entry 5 empties first and its page fills the spare slot. When entry 0 empties next, the slot
    // is taken, so that page has to be freed.
    for (u64 i = 5 * 32768; i < 5 * 32768 + 1000; i++) ASSERT_EQ(spbm_unset_bit(bm, i), 1);
    EXPECT_NE(bm->cache, nullptr);
    ASSERT_EQ(spbm_unset_bit(bm, 0), 1);
    EXPECT_EQ(pages_out(), 1) << "one spare only";
    EXPECT_NE(bm->cache, nullptr);
}

TEST_F(ChunkTest, NewPageIsZeroFilled) {
    struct sp_bitmap* bm = make(3 * 32768);
    // The model fills every new page with a pattern, as a kernel page holds old data.
    ASSERT_EQ(spbm_set_bit(bm, 32768 + 100), 1);
    const u8* p = (const u8*)bm->pt[1].addr;
    size_t nonzero = 0;
    for (size_t i = 0; i < PAGE_SIZE; i++) nonzero += p[i] != 0;
    // Bytes, not bits, are counted. A page put in the table without zeroing would show its fill
    // pattern here, and those stray bits would read as set although the counter does not include
    // them.
    EXPECT_EQ(nonzero, 1u);
    // Offset 100 is byte 12, bit 4, so the expected value is 0x10.
    EXPECT_EQ(p[100 / 8], 1u << (100 % 8));
    EXPECT_EQ(count_of(bm, 1), 1u);
}

TEST_F(ChunkTest, PageAllocationFailureIsReportedAndChangesNothing) {
    struct sp_bitmap* bm = make(100000);
    kmodel::FaultPlan plan;
    // Fails the first allocation made from the named function. The three results of a set are told
    // apart here: 1 for done, 0 for no page available, -1 for an index out of range.
    plan.fail_nth = 1;
    plan.site = "_spbm_set_bit";
    kmodel::fault_arm(plan);
    EXPECT_EQ(spbm_set_bit(bm, 40000), 0);
    EXPECT_EQ(kmodel::faults_injected(), 1);
    kmodel::fault_disarm();
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: SET BIT ALLOC PAGE FAILURE"));
    // Index 40000 lies in entry 1. The entry must stay empty after the failure, so that the retry
    // below takes the ordinary path of a first set.
    EXPECT_EQ(bm->pt[1].page, nullptr);
    EXPECT_EQ(bm->cache, nullptr);
    EXPECT_EQ(spbm_check_bit(bm, 40000), 0);
    EXPECT_EQ(pages_out(), 0);
    // The bitmap keeps working afterwards.
    EXPECT_EQ(spbm_set_bit(bm, 40000), 1);
    EXPECT_EQ(spbm_check_bit(bm, 40000), 1);
}

TEST_F(ChunkTest, CreationFailuresLeaveNothing) {
    // Each of the creation's allocations fails in turn, until one creation needs fewer.
    long long n = 1;
    // Each round fails the n-th allocation of one creation. Once n is larger than the number of
    // allocations no fault is hit, the creation succeeds and the loop ends. Three allocations
    // therefore end it at n = 4.
    for (;; n++) {
        kmodel::FaultPlan plan;
        plan.fail_nth = n;
        plan.site = "init_spbm";
        kmodel::fault_arm(plan);
        // A recognisable non-null value shows whether a failed creation writes to the caller's
        // pointer at all. Starting from null would hide a store of null.
        struct sp_bitmap* bm = reinterpret_cast<struct sp_bitmap*>(0x1);
        int rc = init_spbm(&bm, 1000000);
        bool injected = kmodel::faults_injected() == 1;
        kmodel::fault_disarm();
        if (!injected) {
            ASSERT_EQ(rc, 0);
            // This bitmap did not come from make(), so the test frees it here.
            free_spbm(bm);
            break;
        }
        EXPECT_EQ(rc, 1) << n;
        EXPECT_EQ(bm, reinterpret_cast<struct sp_bitmap*>(0x1)) << "nothing stored";
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base_) << n;
    }
    EXPECT_EQ(n, 4) << "the record, the table and the counts";
    EXPECT_EQ(kmodel::log_lines().size(), 0u) << "creation logs nothing of its own";
    // A bit count whose table index would not fit in 32 bits is refused, not truncated.
    struct sp_bitmap* bm = nullptr;
    // ~0ull / 32768 + 1 is 2^49 entries. Cut to 32 bits that would become 0, leaving a table far
    // too small for the indexes the bit count allows.
    EXPECT_EQ(init_spbm(&bm, ~0ull), 1);
    EXPECT_EQ(bm, nullptr);
}

TEST_F(ChunkTest, SettingFromInterruptContextDoesNotSleep) {
    struct sp_bitmap* bm = make(1 << 20);
    std::vector<kmodel::Violation> seen;
    // Violations are collected and turned into failures after the scope has ended. The handler
    // refers to the local vector, so it is replaced by an empty one before the test returns.
    kmodel::set_violation_handler([&](const kmodel::Violation& v) { seen.push_back(v); });
    {
        kmodel::IrqScope irq;
        ASSERT_TRUE(in_interrupt());
        // Eight different ranges with no spare to start from, so each of these sets needs a fresh
        // page while sleeping is forbidden.
        for (u64 i = 0; i < 8; i++) EXPECT_EQ(spbm_set_bit(bm, i * 32768 + i), 1);
        EXPECT_EQ(spbm_check_bit(bm, 32769), 1);
        for (u64 i = 0; i < 8; i++) EXPECT_EQ(spbm_unset_bit(bm, i * 32768 + i), 1);
    }
    kmodel::set_violation_handler({});
    for (const auto& v : seen) ADD_FAILURE() << v.kind << ": " << v.message;
    // Eight pages were emptied. The first stayed as the spare and the other seven were given back.
    EXPECT_EQ(pages_out(), 1) << "only the spare is left";

    // The same holds for a caller in task context that holds a spinlock of its own: a set that
    // needs a fresh page (two empty ranges, one spare) must not sleep either.
    seen.clear();
    kmodel::set_violation_handler([&](const kmodel::Violation& v) { seen.push_back(v); });
    {
        spinlock_t held;
        unsigned long flags;
        spin_lock_init(&held);
        spin_lock_irqsave(&held, flags);
        // Holding a spinlock with interrupts off is not interrupt context. A set that chose its
        // allocation mode by in_interrupt() alone would pick one that may sleep and break the rule
        // here.
        ASSERT_FALSE(in_interrupt());
        EXPECT_EQ(spbm_set_bit(bm, 3 * 32768), 1);
        // The set before this one used up the spare left by the first part, so this one has to
        // allocate while the lock is held.
        EXPECT_EQ(spbm_set_bit(bm, 4 * 32768), 1);
        spin_unlock_irqrestore(&held, flags);
    }
    kmodel::set_violation_handler({});
    for (const auto& v : seen) ADD_FAILURE() << v.kind << ": " << v.message;
    EXPECT_EQ(spbm_unset_bit(bm, 3 * 32768), 1);
    EXPECT_EQ(spbm_unset_bit(bm, 4 * 32768), 1);

    // The check itself is live: a sleeping allocation in interrupt context is reported.
    seen.clear();
    kmodel::set_violation_handler([&](const kmodel::Violation& v) { seen.push_back(v); });
    {
        kmodel::IrqScope irq;
        // GFP_KERNEL permits sleeping, which is forbidden in this scope. Without this
        // counter-check, the empty lists above could simply mean that the model reports nothing.
        void* p = kmalloc(16, GFP_KERNEL);
        kfree(p);
    }
    kmodel::set_violation_handler({});
    EXPECT_FALSE(seen.empty());
}

TEST_F(ChunkTest, InterruptContextAllocationFailureGivesZero) {
    struct sp_bitmap* bm = make(1000);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = "_spbm_set_bit";
    kmodel::fault_arm(plan);
    {
        kmodel::IrqScope irq;
        // Failure in interrupt context must look the same to the caller as in task context: result
        // 0, the same log line and the bit still clear.
        EXPECT_EQ(spbm_set_bit(bm, 1), 0);
    }
    kmodel::fault_disarm();
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: SET BIT ALLOC PAGE FAILURE"));
    EXPECT_EQ(spbm_check_bit(bm, 1), 0);
}

TEST_F(ChunkTest, ConcurrentSettersAndClearersAgree) {
    // Threads own disjoint bits that share pages, plus a completion-context thread, so the
    // allocate-outside-the-lock path races with installs and empties of the same ranges.
    struct sp_bitmap* bm = make(4 * 32768);
    const int kThreads = 4;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([bm, t] {
            std::unique_ptr<kmodel::IrqScope> irq;
            // The scope object is created inside the thread it applies to, so thread 0 does its
            // whole run in interrupt context while the others stay in task context.
            if (t == 0) irq = std::make_unique<kmodel::IrqScope>();
            for (int round = 0; round < 200; round++) {
                for (u64 pg = 0; pg < 4; pg++) {
                    // Thread t works in bits t * 8 to t * 8 + 7 of every page, for example 16 to
                    // 23 for t = 2. No other thread touches them, so the check after the set has
                    // one right answer despite the races.
                    u64 bit = pg * 32768 + (u64)t * 8 + (u64)(round % 8);
                    ASSERT_EQ(spbm_set_bit(bm, bit), 1);
                    ASSERT_EQ(spbm_check_bit(bm, bit), 1);
                    // This clear may empty the page just as another thread sets a bit in the same
                    // range. A lost page or a wrong counter would show up in a later check or in
                    // the final counts.
                    ASSERT_EQ(spbm_unset_bit(bm, bit), 1);
                }
            }
            // These bits stay set, so each of the four pages must end up present with a count of
            // exactly four.
            for (u64 pg = 0; pg < 4; pg++) ASSERT_EQ(spbm_set_bit(bm, pg * 32768 + 1000 + (u64)t), 1);
        });
    }
    // The table is read directly below, which is sound only once no thread can change it.
    for (auto& t : ts) t.join();
    for (u32 pg = 0; pg < 4; pg++) {
        ASSERT_NE(bm->pt[pg].page, nullptr);
        EXPECT_EQ(count_of(bm, pg), (unsigned long)kThreads) << pg;
        for (int t = 0; t < kThreads; t++) EXPECT_EQ(spbm_check_bit(bm, pg * 32768 + 1000 + (u64)t), 1);
    }
    // Four pages in the table and at most one spare. Any page allocated by the loser of an install
    // race must have been given back or cached.
    EXPECT_LE(pages_out(), 5);
}

// ---------------------------------------------------------------- extent map

class ExtentTest : public ::testing::Test {
protected:
    // The extent functions return 1 for success, unlike init_spbm(), which returns 0. The node
    // cache is created first because extent_add() takes its nodes from it.
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::log_clear();
        base_ = kmodel::alloc_stats().outstanding_allocs;
        ASSERT_EQ(extent_init_slabs(), 1);
        ASSERT_NE(extent_node_slab, nullptr);
        ASSERT_EQ(init_extent_map(&em_), 1);
    }
    void TearDown() override {
        // The map goes before the cache, since its nodes must be returned while the cache still
        // exists. A test that has freed the map itself leaves null here.
        free_extent_map(em_);
        EXPECT_EQ(kmodel::outstanding_by_site("extent_add"), 0);
        extent_destory_slabs();
        EXPECT_EQ(extent_node_slab, nullptr);
        kmodel::fault_disarm();
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base_) << "leak";
    }
    struct extent_map* em_ = nullptr;
    long long base_ = 0;
};

TEST_F(ExtentTest, EmptyMapFindsNothing) {
    EXPECT_EQ(extent_search(em_, 0), nullptr);
    EXPECT_EQ(extent_search(em_, ~0ull), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&em_->root));
}

TEST_F(ExtentTest, DuplicatesExtremesAndMisses) {
    // Uses both ends of the key range, so neither 0 nor ~0ull can serve as a reserved marker in
    // the map.
    struct extent_node* a = extent_add(em_, 0, 10);
    struct extent_node* b = extent_add(em_, ~0ull, 20);
    struct extent_node* c = extent_add(em_, 1000, 30);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a->key, 0u);
    EXPECT_EQ(b->key, ~0ull);

    EXPECT_EQ(extent_add(em_, 1000, 99), nullptr) << "duplicate key";
    EXPECT_EQ(extent_add(em_, 0, 99), nullptr);
    EXPECT_EQ(extent_add(em_, ~0ull, 99), nullptr);
    // Three nodes were accepted and three adds refused, so a count above 3 would mean a refused
    // add kept its node.
    EXPECT_EQ(kmodel::outstanding_by_site("extent_add"), 3) << "rejected nodes go back";
    EXPECT_EQ(kmodel::log_lines().size(), 0u) << "a duplicate logs nothing";

    EXPECT_EQ(extent_search(em_, 0), a);
    EXPECT_EQ(extent_search(em_, ~0ull), b);
    EXPECT_EQ(extent_search(em_, 1000), c);
    EXPECT_EQ(c->value, 30u) << "the first value stays";
    EXPECT_EQ(extent_search(em_, 999), nullptr) << "no nearest match";
    EXPECT_EQ(extent_search(em_, 1001), nullptr);
    EXPECT_EQ(extent_search(em_, 1), nullptr);
    EXPECT_EQ(extent_search(em_, ~0ull - 1), nullptr);
}

TEST_F(ExtentTest, NodeAllocationFailure) {
    ASSERT_NE(extent_add(em_, 1, 1), nullptr);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    // Selects the allocation by the name of the slab cache rather than by the calling function, so
    // this string has to match the name given when the cache is created.
    plan.cache = "w5_extent_node";
    kmodel::fault_arm(plan);
    EXPECT_EQ(extent_add(em_, 2, 2), nullptr);
    EXPECT_EQ(kmodel::faults_injected(), 1);
    kmodel::fault_disarm();
    char line[96];
    snprintf(line, sizeof line, "qel: ERROR: Failed to allocate extent size: %ld",
             (long)sizeof(struct extent_node));
    EXPECT_TRUE(kmodel::log_contains(3, line));
    EXPECT_EQ(extent_search(em_, 2), nullptr);
    EXPECT_NE(extent_search(em_, 1), nullptr);
}

TEST_F(ExtentTest, RandomAgainstStdMapAndFreeReturnsEveryNode) {
    unsigned seed = (unsigned)std::random_device{}();
    // The seed differs from run to run. A failure prints it through the trace, and setting
    // QEL_SEED to that number repeats the same sequence of keys.
    if (const char* s = std::getenv("QEL_SEED")) seed = (unsigned)std::strtoul(s, nullptr, 10);
    SCOPED_TRACE("QEL_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Keeps the node pointer next to the value, so a lookup must return the very node that was
    // added and not just an equal one.
    std::map<u64, std::pair<u64, struct extent_node*>> ref;
    for (int i = 0; i < 5000; i++) {
        // Narrow keys give duplicates, wide keys cover the whole range.
        u64 key = (i % 3 == 0) ? rng() % 2000 : rng();
        u64 value = rng();
        struct extent_node* n = extent_add(em_, key, value);
        auto it = ref.find(key);
        if (it == ref.end()) {
            ASSERT_NE(n, nullptr) << key;
            ref[key] = {value, n};
        } else {
            // The reference is left alone on a duplicate, which makes the later comparison check
            // that the first value survived.
            ASSERT_EQ(n, nullptr) << key;
        }
        if (i % 7 == 0) {
            // Probes stay in the narrow range, where both hits and misses are likely. A random
            // 64-bit probe would practically always miss.
            u64 probe = rng() % 2000;
            auto r = ref.find(probe);
            struct extent_node* f = extent_search(em_, probe);
            if (r == ref.end()) {
                ASSERT_EQ(f, nullptr) << probe;
            } else {
                ASSERT_EQ(f, r->second.second);
                ASSERT_EQ(f->value, r->second.first);
            }
        }
    }
    for (const auto& [k, v] : ref) {
        struct extent_node* f = extent_search(em_, k);
        ASSERT_EQ(f, v.second);
        ASSERT_EQ(f->key, k);
        ASSERT_EQ(f->value, v.first);
    }
    // In-order walk is sorted and complete.
    size_t n = 0;
    u64 prev = 0;
    for (struct rb_node* r = rb_first(&em_->root); r; r = rb_next(r), n++) {
        u64 k = rb_entry(r, struct extent_node, node)->key;
        // The first key may be 0, which is not greater than the initial prev, so the strict
        // comparison starts with the second node. Keys above 2^63 occur too, so the tree has to be
        // ordered by unsigned value.
        if (n) {
            ASSERT_LT(prev, k);
        }
        prev = k;
    }
    EXPECT_EQ(n, ref.size());
    EXPECT_EQ(kmodel::outstanding_by_site("extent_add"), (long long)ref.size());
    free_extent_map(em_);
    // Keeps TearDown from freeing the same map a second time.
    em_ = nullptr;
    EXPECT_EQ(kmodel::outstanding_by_site("extent_add"), 0);
}

TEST_F(ExtentTest, ConcurrentReadersAndOneWriter) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (u64 k = 0; k < 2000; k++) ASSERT_NE(extent_add(em_, k * 2, k), nullptr);
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            // The writer adds even keys from 0 to 3998. The step of 97 is odd, so the probes
            // alternate between keys that may appear and keys that must not.
            for (u64 k = 0; k < 4000; k += 97) {
                struct extent_node* f = extent_search(em_, k);
                // A miss on an even key proves nothing while the writer is running, so only a hit
                // is checked.
                if (f) {
                    ASSERT_EQ(f->key, k);
                }
                if (k % 2) {
                    ASSERT_EQ(f, nullptr);
                }
            }
        }
    });
    writer.join();
    reader.join();
    for (u64 k = 0; k < 2000; k++) ASSERT_NE(extent_search(em_, k * 2), nullptr);
}

// Runs without the fixture because it creates and destroys the cache itself, so it must also leave
// no cache behind.
TEST(ExtentSlabs, InitIsIdempotentAndFailureIsReported) {
    kmodel::reset_for_test();
    kmodel::log_clear();
    ASSERT_EQ(extent_init_slabs(), 1);
    struct kmem_cache* c = extent_node_slab;
    EXPECT_EQ(extent_init_slabs(), 1);
    // A second creation that replaced the pointer would lose the first cache, so the same one must
    // still be in place.
    EXPECT_EQ(extent_node_slab, c);
    extent_destory_slabs();
    extent_destory_slabs();
    EXPECT_EQ(extent_node_slab, nullptr);

    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.site = "extent_init_slabs";
    kmodel::fault_arm(plan);
    EXPECT_EQ(extent_init_slabs(), 0);
    EXPECT_EQ(kmodel::faults_injected(), 1);
    kmodel::fault_disarm();
    // The pointer must remain null after a failure, because a non-null one would make the next
    // call believe the cache is ready.
    EXPECT_EQ(extent_node_slab, nullptr);
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: Failed to create extent_node slab!"));
    EXPECT_EQ(extent_init_slabs(), 1) << "a later load can still create it";
    extent_destory_slabs();
}

}  // namespace
