// The kernel model's memory: accounting, strictness of frees, slab caches, pages, fault injection.
#include <set>
#include <thread>
#include <vector>
#include "tests/platform_fixture.h"

namespace {

using Memory = PlatformTest;

// Allocation helpers with their own call sites, for the per-site counters and fault plans.
void* alloc_in_alpha(size_t n) { return kmalloc(n, GFP_KERNEL); }
// The model files an allocation under the name of the function that calls kmalloc, and the tests
// match that name as a string. Renaming or merging these helpers breaks the per-site counts and
// the fault plans.
void* alloc_in_beta(size_t n) { return kmalloc(n, GFP_KERNEL); }

TEST_F(Memory, AllocationsAreCountedBySite) {
    // Totals are compared as differences from this snapshot, so whatever was allocated before the
    // test does not matter.
    kmodel::AllocStats s0 = kmodel::alloc_stats();
    void* a = alloc_in_alpha(100);
    void* b = alloc_in_alpha(28);
    void* c = alloc_in_beta(1);
    ASSERT_TRUE(a && b && c);
    kmodel::AllocStats s1 = kmodel::alloc_stats();
    EXPECT_EQ(s1.outstanding_allocs - s0.outstanding_allocs, 3);
    // Bytes count as requested, not rounded up to a size class: 100 + 28 + 1 = 129.
    EXPECT_EQ(s1.outstanding_bytes - s0.outstanding_bytes, 129);
    EXPECT_EQ(s1.total_allocs - s0.total_allocs, 3);
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_alpha"), 2);
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_beta"), 1);
    std::vector<std::string> sites = kmodel::outstanding_sites();
    // Each listed site reads as its name, a colon and its live count; two blocks from alpha are
    // still out here.
    EXPECT_NE(std::find(sites.begin(), sites.end(), "alloc_in_alpha: 2"), sites.end());
    kfree(a);
    kfree(b);
    kfree(c);
    // Freeing null does nothing: it must neither lower a count nor report a violation.
    kfree(nullptr);
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_alpha"), 0);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, s0.outstanding_allocs);
    expect_none();
}

TEST_F(Memory, FreshMemoryIsGarbageUnlessZeroed) {
    unsigned char* p = (unsigned char*)kmalloc(64, GFP_KERNEL);
    unsigned char* z = (unsigned char*)kzalloc(64, GFP_KERNEL);
    // 8 objects of 8 bytes make the same 64 bytes as the other two blocks, so one loop covers all
    // three.
    unsigned char* cz = (unsigned char*)kcalloc(8, 8, GFP_KERNEL);
    for (int i = 0; i < 64; i++) {
#ifndef NDEBUG  // optimised builds skip the fill (see platform/memory.cpp)
        EXPECT_EQ(p[i], 0xA5);
#endif
        EXPECT_EQ(z[i], 0);
        EXPECT_EQ(cz[i], 0);
    }
    kfree(p);
    kfree(z);
    kfree(cz);
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);  // n * size overflows
    EXPECT_EQ(kmalloc(SIZE_MAX, GFP_KERNEL), nullptr);
}

// Blocks lie on cache lines as the kernel's size classes put them: a record that fits a 64-byte
// class shares no line with a neighbour, so the model charges no miss that the kernel would not.
TEST_F(Memory, BlocksAreAlignedAsTheKernelsSizeClassesAlignThem) {
    // The alignment is the least one accepted, since the check is a remainder. 33 bytes go to the
    // 64-byte class and need 64, while 72 and 96 share the 96-byte class, whose blocks are only
    // sure to start on multiples of 32.
    const struct {
        size_t size, align;
    } cases[] = {{1, 16}, {24, 32}, {33, 64}, {56, 64}, {72, 32}, {96, 32}, {100, 64}, {600, 64}, {5000, 64}};
    for (const auto& c : cases) {
        std::vector<void*> blocks;
        // Sixteen blocks of a size stay live together, so they have distinct addresses and one
        // that is aligned by luck cannot pass the case.
        for (int i = 0; i < 16; i++) {
            void* p = kmalloc(c.size, GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % c.align, 0u) << c.size << " bytes";
            memset(p, 0x5A, c.size);  // the whole block is usable, and the free finds its head
            blocks.push_back(p);
        }
        for (void* p : blocks) kfree(p);
    }
    expect_none();
}

TEST_F(Memory, BadFreesAreCaught) {
    if (!kmodel::bad_free_checks())
        GTEST_SKIP() << "optimised builds keep no registry of live allocations to check frees against";
    void* p = kmalloc(16, GFP_KERNEL);
    kfree(p);
    // The second free must be recognised from the registry and refused; it only reports, so the
    // test carries on.
    kfree(p);
    // expect_one empties the record and wants exactly one entry, so each bad free has to be
    // checked before the next is made.
    EXPECT_NE(expect_one("bad-free").find("double free"), std::string::npos);
    int on_stack = 0;
    kfree(&on_stack);
    expect_one("bad-free");
    char* q = (char*)kmalloc(16, GFP_KERNEL);
    kfree(q + 1);  // inside a block, not its start
    expect_one("bad-free");
    // The refused free of q + 1 left the block allocated, so this proper free is still due and
    // must raise nothing.
    kfree(q);
    struct page* pg = alloc_page(GFP_KERNEL);
    kfree(pg);  // a page is no kmalloc block
    expect_one("bad-free");
    // The page was allocated with order 0, and order 1 would give back two pages. The refusal
    // leaves it allocated for the correct free below.
    __free_pages(pg, 1);  // wrong order
    expect_one("bad-free");
    __free_page(pg);
    expect_none();
}

// Several threads allocating and freeing at once, far more blocks than the registry starts
// with: every count comes out exact and a stale pointer is still caught afterwards.
void* alloc_in_gamma(size_t n) { return kmalloc(n, GFP_KERNEL); }

TEST_F(Memory, ConcurrentAllocationsKeepExactCounts) {
    kmodel::AllocStats s0 = kmodel::alloc_stats();
    // 4 threads of 20000 make 80000 allocations; each thread frees its even-numbered half, which
    // leaves 40000 live at the join.
    constexpr int threads = 4, per = 20000;
    std::vector<std::vector<void*>> kept(threads);
    std::vector<std::thread> ths;
    for (int t = 0; t < threads; t++)
        ths.emplace_back([&, t] {
            std::vector<void*> v;
            for (int i = 0; i < per; i++) v.push_back(alloc_in_gamma(8 + (size_t)(i % 7)));
            for (int i = 0; i < per; i += 2) kfree(v[(size_t)i]);  // every other one, out of order
            // Each thread appends only to its own element of a vector sized beforehand, so no lock
            // is needed.
            for (int i = 1; i < per; i += 2) kept[(size_t)t].push_back(v[(size_t)i]);
        });
    for (auto& th : ths) th.join();
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_gamma"), threads * per / 2);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs - s0.outstanding_allocs, threads * per / 2);
    EXPECT_EQ(kmodel::alloc_stats().total_allocs - s0.total_allocs, threads * per);
    // Remembered before everything is freed, to be freed once more at the end. No kmalloc runs in
    // between, so the address cannot have been handed out again, which would make that last free
    // valid.
    void* stale = kept[0][0];
    for (auto& v : kept)
        for (void* p : v) kfree(p);
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_gamma"), 0);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, s0.outstanding_allocs);
    // Sizes vary from 8 to 14 bytes, so this also shows that each free takes off the size its own
    // block was counted with.
    EXPECT_EQ(kmodel::alloc_stats().outstanding_bytes, s0.outstanding_bytes);
    expect_none();
    if (kmodel::bad_free_checks()) {
        kfree(stale);
        EXPECT_NE(expect_one("bad-free").find("double free"), std::string::npos);
    }
}

TEST_F(Memory, SlabCachesCountObjectsAndReportLeaks) {
    struct kmem_cache* c = kmem_cache_create("test_obj", 40, 0, 0, nullptr);
    // Same object size as the first cache, but the flag asks for cache-line alignment: 40-byte
    // objects must then start on a multiple of 64, as checked for o3.
    struct kmem_cache* other = kmem_cache_create("test_other", 40, 0, SLAB_HWCACHE_ALIGN, nullptr);
    ASSERT_TRUE(c && other);
    void* o1 = kmem_cache_alloc(c, GFP_KERNEL);
    void* o2 = kmem_cache_zalloc(c, GFP_NOIO);
    void* o3 = kmem_cache_alloc(other, GFP_KERNEL);
    ASSERT_TRUE(o1 && o2 && o3);
    EXPECT_EQ(((unsigned char*)o2)[39], 0);
#ifndef NDEBUG
    EXPECT_EQ(((unsigned char*)o1)[39], 0xA5);
#endif
    EXPECT_EQ((uintptr_t)o3 % 64, 0u);
    if (kmodel::bad_free_checks()) {
        // The refused free leaves o1 with its own cache, so it is still returned to c below.
        kmem_cache_free(other, o1);  // into the wrong cache
        expect_one("bad-free");
    }
    kmem_cache_free(other, o3);
    // This cache is empty by now and its destruction must report nothing, or the single leak
    // expected below would not be alone.
    kmem_cache_destroy(other);
    kmem_cache_free(c, o1);
    kmem_cache_destroy(c);  // o2 still out
    std::string msg = expect_one("leak");
    EXPECT_EQ(msg, "kmem_cache_destroy(test_obj): 1 object still allocated");
    kmem_cache_free(c, o2);  // the leaked object can still be returned
    expect_none();
}

TEST_F(Memory, CtorRunsForEveryObject) {
    // Static because a lambda passed as a plain function pointer cannot capture. It keeps its
    // value between runs in one process, hence the reset.
    static int ctor_calls;
    ctor_calls = 0;
    struct kmem_cache* c = kmem_cache_create("test_ctor", 8, 8, 0, [](void* p) {
        ctor_calls++;
        memset(p, 0x11, 8);
    });
    void* o = kmem_cache_alloc(c, GFP_KERNEL);
    // One allocation gives one call: neither creating the cache nor this allocation constructs
    // spare objects ahead.
    EXPECT_EQ(ctor_calls, 1);
    EXPECT_EQ(((unsigned char*)o)[7], 0x11);
    kmem_cache_free(c, o);
    kmem_cache_destroy(c);
}

TEST_F(Memory, PagesAreCountedAndFilled) {
    long long p0 = kmodel::alloc_stats().outstanding_pages;
    struct page* g = alloc_page(GFP_KERNEL);
    struct page* z = alloc_page(GFP_KERNEL | __GFP_ZERO);
    // Order 2 is a run of four pages, contiguous both in their descriptors and in memory, so
    // big[3] lies three pages past the start.
    struct page* big = alloc_pages(GFP_KERNEL, 2);
    ASSERT_TRUE(g && z && big);
    unsigned char* gp = (unsigned char*)page_address(g);
    unsigned char* zp = (unsigned char*)page_address(z);
#ifndef NDEBUG  // the debug fill (optimised builds skip it)
    EXPECT_EQ(gp[0], 0xA5);
    EXPECT_EQ(gp[PAGE_SIZE - 1], 0xA5);
#endif
    EXPECT_EQ(zp[PAGE_SIZE - 1], 0);
    EXPECT_EQ((uintptr_t)gp % PAGE_SIZE, 0u);
    EXPECT_EQ((char*)page_address(&big[3]), (char*)page_address(big) + 3 * PAGE_SIZE);
    set_page_private(g, 77);
    EXPECT_EQ(page_private(g), 77u);
    // One page each for g and z and four for big: 1 + 1 + 4 = 6.
    EXPECT_EQ(kmodel::alloc_stats().outstanding_pages - p0, 6);
    __free_page(g);
    __free_page(z);
    __free_pages(big, 2);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_pages, p0);
}

// ---- fault injection ----

using Faults = PlatformTest;

TEST_F(Faults, FailsTheNthMatchingAllocation) {
    struct Case {
        const char* name;
        kmodel::FaultPlan plan;
        // The loop alternates the two sites, so the second allocation from alpha is the third
        // overall: that plan fails index 2.
        std::vector<bool> expect_fail;  // alpha, beta, alpha, beta, alpha, beta
    };
    auto plan = [](long long n, const char* site, bool persistent) {
        kmodel::FaultPlan p;
        p.fail_nth = n;
        p.site = site;
        p.persistent = persistent;
        return p;
    };
    std::vector<Case> cases = {
        {"3rd of any", plan(3, "", false), {false, false, true, false, false, false}},
        {"2nd of alpha", plan(2, "alloc_in_alpha", false), {false, false, true, false, false, false}},
        {"1st of beta", plan(1, "alloc_in_beta", false), {false, true, false, false, false, false}},
        {"persistent from 2nd of beta", plan(2, "alloc_in_beta", true), {false, false, false, true, false, true}},
        {"persistent from 4th", plan(4, "", true), {false, false, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arming starts both the match count and the injected count afresh, so each case is judged
        // on its own six calls.
        kmodel::fault_arm(c.plan);
        std::vector<bool> failed;
        long long expected_faults = 0;
        for (int i = 0; i < 6; i++) {
            void* p = (i % 2 == 0) ? alloc_in_alpha(8) : alloc_in_beta(8);
            failed.push_back(p == nullptr);
            expected_faults += c.expect_fail[i];
            kfree(p);
        }
        EXPECT_EQ(failed, c.expect_fail);
        EXPECT_EQ(kmodel::faults_injected(), expected_faults);
        kmodel::fault_disarm();
    }
    void* after = alloc_in_alpha(1);  // disarmed: nothing fails
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(kmodel::outstanding_by_site("alloc_in_alpha"), 1);
    kfree(after);
}

TEST_F(Faults, CacheAndPageFilters) {
    struct kmem_cache* a = kmem_cache_create("fault_a", 16, 0, 0, nullptr);
    struct kmem_cache* b = kmem_cache_create("fault_b", 16, 0, 0, nullptr);
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.cache = "fault_b";
    p.persistent = true;
    kmodel::fault_arm(p);
    void* oa = kmem_cache_alloc(a, GFP_KERNEL);
    void* km = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(oa, nullptr);
    EXPECT_NE(km, nullptr);
    EXPECT_EQ(kmem_cache_alloc(b, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmem_cache_alloc(b, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmodel::faults_injected(), 2);
    // Only the two allocations from fault_b match; the cache fault_a and the plain kmalloc neither
    // fail nor advance the count.
    EXPECT_EQ(kmodel::fault_matching_allocs(), 2);
    kmem_cache_free(a, oa);
    kfree(km);

    kmodel::FaultPlan q;
    q.fail_nth = 1;
    q.include_pages = false;
    // Arming replaces the previous plan. With pages left out, the page allocation does not use up
    // the first match and the kmalloc after it is the one that fails.
    kmodel::fault_arm(q);
    struct page* pg = alloc_page(GFP_KERNEL);
    EXPECT_NE(pg, nullptr);
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    __free_page(pg);

    // Creating a named cache can be made to fail, or skipped by the count.
    kmodel::FaultPlan r;
    r.fail_nth = 1;
    r.cache = "fault_c";
    kmodel::fault_arm(r);
    EXPECT_EQ(kmem_cache_create("fault_c", 16, 0, 0, nullptr), nullptr);
    // The same plan now passes over the creation without counting it, so the first object taken
    // from the cache becomes match number one and fails.
    r.include_cache_create = false;
    kmodel::fault_arm(r);
    struct kmem_cache* c = kmem_cache_create("fault_c", 16, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), nullptr);
    kmodel::fault_disarm();
    kmem_cache_destroy(c);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
    expect_none();
}

TEST_F(Faults, LoopOverEveryFailurePointLeaksNothing) {
    // The pattern driver suites use: fail allocation N = 1, 2, ... until a run sees no fault.
    auto scenario = []() -> int {
        void* a = alloc_in_alpha(10);
        // Nothing is held yet, so there is nothing to undo; a goto from here would also jump over
        // the initialisation of pg, which C++ forbids.
        if (!a) return -ENOMEM;
        struct page* pg = alloc_page(GFP_KERNEL);
        if (!pg) goto out_free_a;
        {
            void* b = alloc_in_beta(10);
            if (!b) goto out_free_page;
            kfree(b);
        }
        __free_page(pg);
        kfree(a);
        return 0;
    out_free_page:
        __free_page(pg);
    out_free_a:
        kfree(a);
        return -ENOMEM;
    };
    long long base = kmodel::alloc_stats().outstanding_allocs;
    int n = 1;
    for (;; n++) {
        kmodel::FaultPlan p;
        p.fail_nth = n;
        kmodel::fault_arm(p);
        int r = scenario();
        // The injected count, not the result, decides when to stop: a scenario that swallowed a
        // failure and returned 0 would otherwise end the loop early and go unnoticed.
        long long injected = kmodel::faults_injected();
        kmodel::fault_disarm();
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base) << "n=" << n;
        if (injected == 0) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -ENOMEM);
    }
    // The scenario allocates three times, so n = 1, 2 and 3 fail a, the page and b in turn, and n
    // = 4 is the first run without a fault.
    EXPECT_EQ(n, 4);
}

}  // namespace
