// Memory: kmalloc family, slab caches and pages, with every allocation counted.
//
// Debug builds (the tests) count by call site and register every live allocation; optimised
// builds (NDEBUG: the demo and the benchmarks) only count pages, slab objects, kmalloc blocks and
// small bios, by call site too, as a kernel built without memory debugging keeps no record of
// each allocation: the site travels with the block (a word in front of it, or in the page
// descriptor), and each thread keeps its own counters. The totals and the per-site counts
// (and so the leak check at machine teardown) are the same in both; the bad-free checks, which
// need the registry, are the debug builds'.
//
// Live allocations are kept in a table keyed by address, so kfree of a pointer that is no live
// allocation (a double free, a pointer into the middle of a block, stack memory) is caught
// without ever touching that memory. The table is split into shards by address so threads that
// allocate at once rarely meet on one lock; an address always lands in the same shard, so each
// shard's per-site counts stay exact and the queries add the shards up.
//
// Debug builds fill fresh memory with 0xA5 unless zeroing was asked for, so code that reads what
// it never wrote sees garbage, and poison freed memory with 0x6B. Optimised builds (NDEBUG: the
// demo and the benchmarks) skip both fills, which would otherwise cost a pass over every page
// allocated and freed; the tests run the debug builds, where the poison catches unfilled pages.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <sys/mman.h>
#include "platform/internal.h"
#include "platform/spread.h"

#ifdef NDEBUG
// Optimised builds keep freed objects of a cache for reuse, like a slab does: objects such as
// change records are allocated by writers and freed by the thread that drains them, and handing
// each back to the host allocator takes the allocating thread's arena lock. Pools are picked by
// thread (see ThreadFreeLists). Debug builds
// always hand objects back, so the address sanitizer sees every use after free.
using ObjPools = ThreadFreeLists<4096, 8>;
#endif

struct kmem_cache {
    std::string name;
    unsigned int size;
    unsigned int align;
    void (*ctor)(void*);
    std::atomic<bool> destroyed{false};
    // Objects out. Every allocation and free changes it, on any thread, so it is spread over a
    // line per CPU slot, starting a line of its own: one shared word here would pull the line
    // holding the fields above away from every other CPU at each change.
    alignas(64) kmodel::SpreadCount objects;
#ifdef NDEBUG
    ObjPools pools;
    // Where each object's site slot lies, just past the object: in its last cache line when
    // the object leaves 8 bytes of it free, as a kernel's slab keeps its free pointer inside
    // the object rather than a line of its own in front.
    unsigned int foot;
#endif
};

namespace {

constexpr size_t KMALLOC_MAX = 1ULL << 30;  // larger requests fail (a bogus size, not a real need)
constexpr unsigned char FILL_NEW = 0xA5;
constexpr unsigned char FILL_FREED = 0x6B;

// Outstanding allocations of one call site. Sites are few and never forgotten, so the table is
// filled lock-free by pointer and each allocation keeps its slot for its free.
struct SiteSlot {
    std::atomic<const char*> site{nullptr};  // null: empty
    std::atomic<long long> count{0};
};
constexpr size_t NSITES = 4096;  // power of two

struct AllocInfo {
    size_t bytes;
    const char* site;
    SiteSlot* slot;
    const void* owner;  // slab: its cache; page: its memory
    AllocKind kind;
    unsigned pages;
};

inline uint64_t mix(const void* p) { return ((uint64_t)(uintptr_t)p >> 4) * 0x9E3779B97F4A7C15ull; }

// The live allocations of one shard: open addressing, linear probing, deletion by backward shift
// (no tombstones, so lookups stay short however many allocations come and go).
struct LiveTable {
    struct Entry {
        const void* key;  // null: empty
        AllocInfo info;
    };
    Entry* slots = nullptr;
    unsigned bits = 0;
    size_t used = 0;

    size_t home(const void* p) const { return (size_t)((mix(p) << 6) >> (64 - bits)); }
    size_t mask() const { return ((size_t)1 << bits) - 1; }

    Entry* find(const void* p) {
        if (!slots) return nullptr;
        for (size_t i = home(p);; i = (i + 1) & mask()) {
            if (slots[i].key == p) return &slots[i];
            if (!slots[i].key) return nullptr;
        }
    }
    void put(Entry* tab, unsigned b, const void* p, const AllocInfo& a) {
        size_t m = ((size_t)1 << b) - 1;
        for (size_t i = (size_t)((mix(p) << 6) >> (64 - b));; i = (i + 1) & m) {
            if (!tab[i].key || tab[i].key == p) {
                tab[i] = Entry{p, a};
                return;
            }
        }
    }
    // False when the table cannot grow (out of host memory).
    bool insert(const void* p, const AllocInfo& a) {
        if (Entry* e = find(p)) {
            e->info = a;
            return true;
        }
        if (!slots || (used + 1) * 4 > ((size_t)1 << bits) * 3) {
            unsigned nb = slots ? bits + 1 : 8;
            Entry* n = static_cast<Entry*>(calloc((size_t)1 << nb, sizeof(Entry)));
            if (!n) return false;
            for (size_t i = 0; slots && i <= mask(); i++)
                if (slots[i].key) put(n, nb, slots[i].key, slots[i].info);
            free(slots);
            slots = n;
            bits = nb;
        }
        put(slots, bits, p, a);
        used++;
        return true;
    }
    void erase(Entry* e) {
        size_t i = (size_t)(e - slots);
        for (size_t j = (i + 1) & mask(); slots[j].key; j = (j + 1) & mask()) {
            size_t k = home(slots[j].key);
            // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i].key = nullptr;
        used--;
    }
};

constexpr size_t NSHARDS = 64;

// A shard's share of the totals, changed only under the shard's lock (so a free never takes
// them below zero) and read without it by the queries, which add the shards up. Kept per shard
// rather than in one global counter: the shard's line is touched by the allocation anyway, while
// a global counter would bounce between every pair of threads that allocate and free.
struct ShardCounter {
    std::atomic<long long> v{0};
    void add(long long d) { v.store(v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }
    long long get() const { return v.load(std::memory_order_relaxed); }
};

struct alignas(64) Shard {
    std::atomic<int> mu{0};  // raw lock: held for one table probe, every allocation takes one
    LiveTable live;
    ShardCounter outstanding, bytes, total, pages;
};

struct Registry {
    Shard shards[NSHARDS];
    SiteSlot sites[NSITES];
    SiteSlot other;  // a null site, or more distinct sites than the table holds
};
// Constant-initialised and never destroyed (trivial destructor), so allocations from static
// constructors and from threads that outlive the statics are counted like any other.
constinit Registry g_reg;
static_assert(std::is_trivially_destructible_v<Registry>);
inline Registry& reg() { return g_reg; }

Shard& shard_of(const void* p) { return reg().shards[mix(p) >> 58]; }

#ifdef NDEBUG
// Counters of the allocations that are counted but not registered: one block per thread, written
// only by that thread (a plain load and store, no locked instruction, as a kernel keeps per-CPU
// counters) and added up by the queries. An allocation and its free may be counted by two
// threads: only the sums mean anything. Blocks are never freed (a thread's counts stay in the
// sums after it ends), so a release process holds one block for every thread it ever ran.
struct ThreadCounts {
    std::atomic<long long> outstanding{0}, bytes{0}, total{0}, pages{0};
    std::atomic<long long> site[NSITES + 1]{};  // the last one: the registry's `other` slot
    ThreadCounts* next = nullptr;
};
std::atomic<ThreadCounts*> g_thread_counts{nullptr};  // every block, newest first
thread_local ThreadCounts* t_counts = nullptr;

ThreadCounts& my_counts() {
    if (likely(t_counts)) return *t_counts;
    ThreadCounts* c = new ThreadCounts();
    c->next = g_thread_counts.load(std::memory_order_relaxed);
    while (!g_thread_counts.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
    }
    t_counts = c;
    return *c;
}

// Single writer: the owning thread.
inline void bump(std::atomic<long long>& a, long long d) {
    a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

template <typename Fn>
void for_each_counts(Fn fn) {
    for (ThreadCounts* c = g_thread_counts.load(std::memory_order_acquire); c; c = c->next) fn(*c);
}

// kmalloc blocks carry their size and site in the 16 bytes in front (the free needs both, and
// nothing else records them), inside a front gap as long as the block's alignment.
constexpr size_t KMALLOC_HDR = 16;
struct KmallocHdr {
    size_t size;
    void* slot;
};
static_assert(sizeof(KmallocHdr) <= KMALLOC_HDR);
#endif

// The alignment of a kmalloc block as far as cache lines go. The kernel serves a request from
// the smallest size class that holds it (8, 16, 32, 64, 96, 128, 192, 256, and powers of two
// above), whose objects lie at strides of the class size from a page boundary: an object is
// aligned to the largest power of two that divides its class size. Capped at one cache line,
// which is all that decides which lines a block shares with its neighbours.
size_t kmalloc_align(size_t size) {
    if (size <= 16) return 16;
    if (size <= 32) return 32;
    if (size <= 64) return 64;
    if (size <= 96) return 32;
    return 64;
}

SiteSlot* site_slot(const char* site) {
    Registry& r = reg();
    if (!site) return &r.other;
    size_t h = (size_t)(mix(site) >> 40);
    for (size_t n = 0; n < NSITES; n++) {
        SiteSlot& s = r.sites[(h + n) & (NSITES - 1)];
        const char* k = s.site.load(std::memory_order_acquire);
        if (k == site) return &s;
        if (!k) {
            if (s.site.compare_exchange_strong(k, site, std::memory_order_acq_rel)) return &s;
            if (k == site) return &s;
        }
    }
    return &r.other;
}

#ifdef NDEBUG
// Optimised builds keep freed single pages (memory and descriptor) for reuse: the aligned host
// allocation is the costliest step in a page's life. Debug builds always hand pages back to the
// host, so the address sanitizer sees every use after free. See ThreadFreeLists.
ThreadFreeLists<4096, 16> g_page_lists;

// Single pages of optimised builds come from 2 MiB host chunks (backed by a transparent huge page
// where the host offers one) and are never handed back to the host: a kernel's pages lie in its
// direct map, so taking a page never faults and never grows a heap. Pages beyond the free lists'
// capacity wait on one more list, linked through their private word, so none is lost when a
// queue of copy-outs grows long.
constexpr size_t PAGE_CHUNK = 2u << 20;

struct PageStore {
    std::atomic<int> lock{0};
    struct page* spare = nullptr;  // freed pages the free lists had no room for
    char* mem = nullptr;           // the rest of the current chunk
    struct page* descs = nullptr;  // its descriptors
    size_t left = 0;               // pages left in the current chunk
};
PageStore g_page_store;

// A fresh chunk (the store's lock held). False when the host has no memory.
bool page_store_grow(PageStore& st) {
    size_t n = PAGE_CHUNK / PAGE_SIZE;
    void* m = mmap(nullptr, PAGE_CHUNK * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    // Aligned to 2 MiB, so that the chunk can be one huge page; the slack around it goes back.
    uintptr_t a = ((uintptr_t)m + PAGE_CHUNK - 1) & ~(uintptr_t)(PAGE_CHUNK - 1);
    if (a > (uintptr_t)m) munmap(m, a - (uintptr_t)m);
    uintptr_t end = (uintptr_t)m + PAGE_CHUNK * 2;
    if (end > a + PAGE_CHUNK) munmap((void*)(a + PAGE_CHUNK), end - (a + PAGE_CHUNK));
    madvise((void*)a, PAGE_CHUNK, MADV_HUGEPAGE);
    struct page* d = new (std::nothrow) struct page[n]();
    if (!d) {
        munmap((void*)a, PAGE_CHUNK);
        return false;
    }
    st.mem = (char*)a;
    st.descs = d;
    st.left = n;
    return true;
}

// A page off the free lists, else off the spare list, else carved from a chunk; null when the
// host has no memory. The page's memory is zero only when it is fresh.
struct page* pool_get() {
    if (struct page* pg = static_cast<struct page*>(g_page_lists.get())) return pg;
    PageStore& st = g_page_store;
    RawGuard g(st.lock);
    if (struct page* pg = st.spare) {
        st.spare = reinterpret_cast<struct page*>(pg->private_);
        return pg;
    }
    if (!st.left && !page_store_grow(st)) return nullptr;
    struct page* pg = st.descs++;
    pg->virt = st.mem;
    st.mem += PAGE_SIZE;
    st.left--;
    return pg;
}

void pool_put(struct page* pg) {
    if (g_page_lists.put(pg)) return;
    PageStore& st = g_page_store;
    RawGuard g(st.lock);
    pg->private_ = reinterpret_cast<unsigned long>(st.spare);
    st.spare = pg;
}
#endif

// Caches destroyed with objects still out stay here so those objects can still be freed.
std::mutex g_zombie_mu;
std::list<kmem_cache*>* g_zombies = new std::list<kmem_cache*>;

const char* kind_name(AllocKind k) {
    switch (k) {
        case AllocKind::kmalloc: return "kmalloc";
        case AllocKind::slab: return "slab object";
        case AllocKind::page: return "page";
        case AllocKind::bio: return "bio";
        case AllocKind::cache: return "slab cache";
        default: return "allocation";
    }
}

void check_gfp(gfp_t flags, const char* fn) { kmodel_check_alloc_context(flags, fn); }

// Debug builds only (see the top of the file).
inline void poison(void* p, unsigned char fill, size_t bytes) {
#ifndef NDEBUG
    memset(p, fill, bytes);
#else
    (void)p;
    (void)fill;
    (void)bytes;
#endif
}

void* raw_alloc(size_t size, size_t align, gfp_t flags) {
    if (align < 16) align = 16;
    size_t rounded = (size + align - 1) / align * align;
    if (rounded == 0) rounded = align;
    void* p = aligned_alloc(align, rounded);
    if (!p) return nullptr;
    if (flags & __GFP_ZERO)
        memset(p, 0, size);
    else
        poison(p, FILL_NEW, size);
    return p;
}

}  // namespace

// Reclaim that may enter a filesystem can write dirty pages back to any disk, the one being
// submitted to included. Inside a bio submission (current->bio_list set) that write-back queues
// behind the very bio whose submission is waiting for the allocation: a kernel deadlocks there
// under memory pressure, which a test never reaches, so the model refuses every such allocation.
void kmodel_check_alloc_context(gfp_t flags, const char* fn) {
    if (!gfpflags_allow_blocking(flags)) return;
    might_sleep_site(fn);
    if ((flags & __GFP_FS) && current->bio_list)
        kmodel::report_violation("fs-reclaim-in-submission",
                                 std::string(fn) +
                                     " with __GFP_FS inside a bio submission: reclaim may write back to the disk "
                                     "being submitted to (use GFP_NOIO)");
}

// Debug builds only (optimised builds do not fill): a run of the fresh-memory fill this long is
// taken for bytes nothing wrote since their allocation. Data that happens to hold the fill byte
// over a whole run is not something a test writes by chance (pattern and stamp data never does).
constexpr size_t NEVER_WRITTEN_RUN = 64;

long kmodel_find_never_written(const void* p, size_t n) {
#ifndef NDEBUG
    const unsigned char* b = static_cast<const unsigned char*>(p);
    constexpr uint64_t kWord = 0x0101010101010101ull * FILL_NEW;
    size_t i = 0;
    // Word steps while nothing matches: a run of NEVER_WRITTEN_RUN bytes holds aligned words of it.
    while (i < n) {
        if (((uintptr_t)(b + i) & 7) == 0 && i + 8 <= n) {
            uint64_t w;
            memcpy(&w, b + i, 8);
            if (w != kWord) {
                i += 8;
                continue;
            }
            // Walk back to the run's first byte, then forward to its end.
            size_t start = i;
            while (start > 0 && b[start - 1] == FILL_NEW) start--;
            size_t end = i;
            while (end < n && b[end] == FILL_NEW) end++;
            if (end - start >= NEVER_WRITTEN_RUN) return (long)start;
            i = end;
            continue;
        }
        i++;
    }
#else
    (void)p;
    (void)n;
#endif
    return -1;
}

void kmodel_count_alloc(const void* p, size_t bytes, const char* site, AllocKind kind,
                        const void* owner, unsigned pages) {
    SiteSlot* slot = site_slot(site);
    // Counted before the block becomes findable, so a free racing in from another thread never
    // takes a count below zero.
    slot->count.fetch_add(1, std::memory_order_relaxed);
    bool ok;
    {
        Shard& sh = shard_of(p);
        RawGuard g(sh.mu);
        ok = sh.live.insert(p, AllocInfo{bytes, site, slot, owner, kind, pages});
        if (likely(ok)) {
            sh.outstanding.add(1);
            sh.bytes.add((long long)bytes);
            sh.total.add(1);
            if (pages) sh.pages.add(pages);
        }
    }
    if (unlikely(!ok)) {
        slot->count.fetch_sub(1, std::memory_order_relaxed);
        kmodel::report_violation("model-oom", std::string("the allocation registry cannot grow (") +
                                                  (site ? site : "?") + ")");
    }
}

namespace {

// Forgets a live allocation of `kind` (and `owner`, when given) and hands back its record; a
// page block must also have `want_pages` pages (0: any). The message is only built on a refusal.
bool count_free(const void* p, AllocKind kind, const char* what, const void* owner, unsigned want_pages,
                AllocInfo* out) {
    AllocInfo a{};
    enum { OK, NOT_LIVE, WRONG_KIND, WRONG_OWNER, WRONG_ORDER } res = OK;
    {
        Shard& sh = shard_of(p);
        RawGuard g(sh.mu);
        LiveTable::Entry* e = sh.live.find(p);
        if (!e) {
            res = NOT_LIVE;
        } else {
            a = e->info;
            if (a.kind != kind)
                res = WRONG_KIND;
            else if (owner && a.owner != owner)
                res = WRONG_OWNER;
            else if (want_pages && a.pages != want_pages)
                res = WRONG_ORDER;
            else {
                sh.live.erase(e);
                sh.outstanding.add(-1);
                sh.bytes.add(-(long long)a.bytes);
                if (a.pages) sh.pages.add(-(long long)a.pages);
            }
        }
    }
    if (likely(res == OK)) {
        a.slot->count.fetch_sub(1, std::memory_order_relaxed);
        if (out) *out = a;
        return true;
    }
    char addr[32];
    snprintf(addr, sizeof addr, "%p", p);
    std::string err;
    switch (res) {
        case NOT_LIVE:
            err = std::string(what) + "(" + addr + "): not a live allocation (double free or foreign pointer)";
            break;
        case WRONG_KIND:
            err = std::string(what) + "(" + addr + "): the pointer is a " + kind_name(a.kind) + " allocated in " +
                  a.site + ", not a " + kind_name(kind);
            break;
        case WRONG_OWNER:
            err = std::string(what) + "(" + addr + "): freed to another cache than it came from (allocated in " +
                  a.site + ")";
            break;
        default:
            err = std::string(what) + " with order " + std::to_string(__builtin_ctz(want_pages)) +
                  " of a block of " + std::to_string(a.pages) + " pages";
            break;
    }
    kmodel::report_violation("bad-free", err);
    return false;
}

}  // namespace

bool kmodel_count_free(const void* p, AllocKind kind, const char* what, const void* owner) {
    return count_free(p, kind, what, owner, 0, nullptr);
}

#ifdef NDEBUG
void* kmodel_site_slot(const char* site) { return site_slot(site); }

void kmodel_count_only(long long bytes, long long pages, void* slot, bool alloc) {
    ThreadCounts& c = my_counts();
    long long d = alloc ? 1 : -1;
    // A slot read from a block freed into the wrong cache is garbage: it counts as "other"
    // rather than as an index past the table.
    const uintptr_t at = (uintptr_t)slot, first = (uintptr_t)reg().sites;
    size_t si = NSITES;
    if (at >= first && at < first + sizeof(reg().sites) && (at - first) % sizeof(SiteSlot) == 0)
        si = (at - first) / sizeof(SiteSlot);
    bump(c.site[si], d);
    bump(c.outstanding, d);
    bump(c.bytes, d * bytes);
    if (pages) bump(c.pages, d * pages);
    if (alloc) bump(c.total, 1);
}
#endif

#ifdef NDEBUG
namespace {
void* obj_pool_get(kmem_cache* c) { return c->pools.get(); }
bool obj_pool_put(kmem_cache* c, void* obj) { return c->pools.put(obj); }
}  // namespace
#endif

// Hands the objects kept for reuse back to the host; the cache is going away.
static void cache_release_pools(kmem_cache* c) {
#ifdef NDEBUG
    c->pools.drain([](void* o) { free(o); });
#else
    (void)c;
#endif
}

// ---- kmalloc ----

void* __kmalloc_site(size_t size, gfp_t flags, const char* site) {
    check_gfp(flags, "kmalloc");
    if (size > KMALLOC_MAX) return nullptr;
    if (kmodel_should_fail(site, nullptr, false, false)) return nullptr;
#ifdef NDEBUG
    const size_t align = kmalloc_align(size);
    char* base = static_cast<char*>(raw_alloc(size + align, align, flags));
    if (!base) return nullptr;
    char* h = base + align - KMALLOC_HDR;
    KmallocHdr* kh = reinterpret_cast<KmallocHdr*>(h);
    kh->size = size;
    kh->slot = site_slot(site);
    kmodel_count_only((long long)size, 0, kh->slot, true);
    return h + KMALLOC_HDR;
#else
    void* p = raw_alloc(size, kmalloc_align(size), flags);
    if (!p) return nullptr;
    kmodel_count_alloc(p, size, site, AllocKind::kmalloc);
    return p;
#endif
}

void* __kcalloc_site(size_t n, size_t size, gfp_t flags, const char* site) {
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        check_gfp(flags, "kcalloc");
        return nullptr;
    }
    return __kmalloc_site(total, flags | __GFP_ZERO, site);
}

void kfree(const void* p) {
    if (!p) return;
#ifdef NDEBUG
    char* h = const_cast<char*>(static_cast<const char*>(p)) - KMALLOC_HDR;
    KmallocHdr* kh = reinterpret_cast<KmallocHdr*>(h);
    kmodel_count_only((long long)kh->size, 0, kh->slot, false);
    free(h + KMALLOC_HDR - kmalloc_align(kh->size));
#else
    AllocInfo a;
    if (!count_free(p, AllocKind::kmalloc, "kfree", nullptr, 0, &a)) return;
    poison(const_cast<void*>(p), FILL_FREED, a.bytes);
    free(const_cast<void*>(p));
#endif
}

// ---- slab caches ----

struct kmem_cache* __kmem_cache_create_site(const char* name, unsigned int size, unsigned int align,
                                            unsigned int flags, void (*ctor)(void*), const char* site) {
    might_sleep_site("kmem_cache_create");
    if (!name || size == 0) return nullptr;
    if (kmodel_should_fail_cache_create(site, name)) return nullptr;
    kmem_cache* c = new kmem_cache;
    c->name = name;
    c->size = size;
    c->align = align;
    if ((flags & SLAB_HWCACHE_ALIGN) && c->align < 64) c->align = 64;
    c->ctor = ctor;
#ifdef NDEBUG
    c->foot = (c->size + 7u) & ~7u;
#endif
    kmodel_count_alloc(c, sizeof(*c), site, AllocKind::cache);
    return c;
}

void* __kmem_cache_alloc_site(struct kmem_cache* c, gfp_t flags, const char* site) {
    check_gfp(flags, "kmem_cache_alloc");
    if (!c || c->destroyed) {
        kmodel::report_violation("bad-free", "kmem_cache_alloc from a null or destroyed cache");
        return nullptr;
    }
    if (kmodel_should_fail(site, c->name.c_str(), false, false)) return nullptr;
    void* p = nullptr;
#ifdef NDEBUG
    p = obj_pool_get(c);
    if (p && (flags & __GFP_ZERO)) memset(p, 0, c->size);
    if (!p) {
        p = raw_alloc(c->foot + sizeof(void*), std::max(16u, c->align), flags);
    }
#else
    p = raw_alloc(c->size, c->align, flags);
#endif
    if (!p) return nullptr;
    if (c->ctor && !(flags & __GFP_ZERO)) c->ctor(p);
    c->objects.add(1);
#ifdef NDEBUG
    void* slot = site_slot(site);
    memcpy(static_cast<char*>(p) + c->foot, &slot, sizeof(slot));
    kmodel_count_only(c->size, 0, slot, true);
#else
    kmodel_count_alloc(p, c->size, site, AllocKind::slab, c);
#endif
    return p;
}

void kmem_cache_free(struct kmem_cache* c, void* obj) {
    if (!obj) return;
    if (!c) {
        kmodel::report_violation("bad-free", "kmem_cache_free to a null cache");
        return;
    }
#ifdef NDEBUG
    void* slot;
    memcpy(&slot, static_cast<char*>(obj) + c->foot, sizeof(slot));
    kmodel_count_only(c->size, 0, slot, false);
    if (c->destroyed || !obj_pool_put(c, obj)) free(obj);
#else
    if (!kmodel_count_free(obj, AllocKind::slab, "kmem_cache_free", c)) return;
    poison(obj, FILL_FREED, c->size);
    free(obj);
#endif
    if (!c->destroyed) {
        c->objects.add(-1);
        return;
    }
    // A cache destroyed with objects out (a reported leak) goes with its last object. The
    // destroy marks it and lists it in one hold of the zombie lock, so a free that saw the mark
    // finds it listed, and of two last frees only the first to take the lock finds it.
    std::lock_guard<std::mutex> g(g_zombie_mu);
    c->objects.add(-1);
    if (c->objects.sum() == 0) {
        auto it = std::find(g_zombies->begin(), g_zombies->end(), c);
        if (it != g_zombies->end()) {
            g_zombies->erase(it);
            cache_release_pools(c);
            delete c;
        }
    }
}

void kmem_cache_destroy(struct kmem_cache* c) {
    if (!c) return;
    might_sleep_site("kmem_cache_destroy");
    if (!kmodel_count_free(c, AllocKind::cache, "kmem_cache_destroy")) return;
    long long n = c->objects.sum();
    if (n > 0) {
        {
            std::lock_guard<std::mutex> g(g_zombie_mu);
            c->destroyed = true;
            g_zombies->push_back(c);
        }
        kmodel::report_violation("leak", "kmem_cache_destroy(" + c->name + "): " + std::to_string(n) +
                                             " object" + (n == 1 ? "" : "s") + " still allocated");
        return;
    }
    cache_release_pools(c);
    delete c;
}

// ---- pages ----

struct page* __alloc_pages_site(gfp_t flags, unsigned int order, const char* site) {
    check_gfp(flags, "alloc_pages");
    if (order > 10) return nullptr;
    if (kmodel_should_fail(site, nullptr, true, false)) return nullptr;
    unsigned n = 1u << order;
#ifdef NDEBUG
    if (order == 0) {
        struct page* pg = pool_get();
        if (!pg) return nullptr;
        if (flags & __GFP_ZERO) memset(pg->virt, 0, PAGE_SIZE);
        pg->private_ = 0;
        pg->flags = 0;
        pg->m_site = site_slot(site);
        kmodel_count_only(PAGE_SIZE, 1, pg->m_site, true);
        return pg;
    }
#endif
    void* mem = raw_alloc((size_t)PAGE_SIZE * n, PAGE_SIZE, flags);
    if (!mem) return nullptr;
    struct page* pages = new (std::nothrow) struct page[n]();
    if (!pages) {
        free(mem);
        return nullptr;
    }
    for (unsigned i = 0; i < n; i++) {
        pages[i].virt = (char*)mem + (size_t)i * PAGE_SIZE;
        pages[i].private_ = 0;
        pages[i].flags = order;  // the model keeps the order for __free_pages' check
    }
#ifdef NDEBUG
    pages[0].m_site = site_slot(site);
    kmodel_count_only((long long)PAGE_SIZE * n, n, pages[0].m_site, true);
#else
    kmodel_count_alloc(pages, (size_t)PAGE_SIZE * n, site, AllocKind::page, mem, n);
#endif
    return pages;
}

void __free_pages(struct page* p, unsigned int order) {
    if (!p) return;
    // The descriptor array is only read once the registry knows it as a live page block.
    if (order > 10) {
        kmodel::report_violation("bad-free", "__free_pages with order " + std::to_string(order));
        return;
    }
#ifdef NDEBUG
    kmodel_count_only((long long)PAGE_SIZE << order, 1ll << order, p->m_site, false);
#else
    if (!count_free(p, AllocKind::page, "__free_pages", nullptr, 1u << order, nullptr)) return;
#endif
    void* mem = p->virt;
    poison(mem, FILL_FREED, (size_t)PAGE_SIZE << order);
#ifdef NDEBUG
    if (order == 0) {
        pool_put(p);  // single pages belong to the page store for good
        return;
    }
#endif
    free(mem);
    delete[] p;
}

// ---- accounting queries ----

namespace kmodel {

AllocStats alloc_stats() {
    Registry& r = reg();
    AllocStats st{0, 0, 0, 0};
    for (const Shard& sh : r.shards) {
        st.outstanding_allocs += sh.outstanding.get();
        st.outstanding_bytes += sh.bytes.get();
        st.total_allocs += sh.total.get();
        st.outstanding_pages += sh.pages.get();
    }
#ifdef NDEBUG
    for_each_counts([&](const ThreadCounts& c) {
        st.outstanding_allocs += c.outstanding.load(std::memory_order_relaxed);
        st.outstanding_bytes += c.bytes.load(std::memory_order_relaxed);
        st.total_allocs += c.total.load(std::memory_order_relaxed);
        st.outstanding_pages += c.pages.load(std::memory_order_relaxed);
    });
#endif
    return st;
}

// A site's count: its slot's own (registered allocations) plus, in optimised builds, its share
// in every table of counted-only allocations.
static long long slot_count(Registry& r, size_t i) {
    SiteSlot& s = i == NSITES ? r.other : r.sites[i];
    long long c = s.count.load(std::memory_order_relaxed);
#ifdef NDEBUG
    for_each_counts([&](const ThreadCounts& t) { c += t.site[i].load(std::memory_order_relaxed); });
#endif
    return c;
}

bool bad_free_checks() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

long long outstanding_by_site(const std::string& site) {
    Registry& r = reg();
    long long n = 0;
    for (size_t i = 0; i < NSITES; i++) {
        const char* k = r.sites[i].site.load(std::memory_order_acquire);
        if (k && site == k) n += slot_count(r, i);
    }
    return n;
}

std::vector<std::string> outstanding_sites() {
    Registry& r = reg();
    std::unordered_map<std::string, long long> merged;
    for (size_t i = 0; i < NSITES; i++) {
        const char* k = r.sites[i].site.load(std::memory_order_acquire);
        long long c = slot_count(r, i);
        if (k && c) merged[k] += c;
    }
    if (long long c = slot_count(r, NSITES)) merged["?"] += c;
    std::vector<std::string> v;
    for (auto& [s, c] : merged) v.push_back(s + ": " + std::to_string(c));
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace kmodel
