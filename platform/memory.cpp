// Memory: kmalloc family, slab caches and pages, with every allocation counted by call site.
//
// Live allocations are kept in a table keyed by address, so kfree of a pointer that is no live
// allocation (a double free, a pointer into the middle of a block, stack memory) is caught
// without ever touching that memory. Fresh memory is filled with 0xA5 unless zeroing was asked
// for, so code that reads what it never wrote sees garbage; freed memory is poisoned with 0x6B.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include "platform/internal.h"

struct kmem_cache {
    std::string name;
    unsigned int size;
    unsigned int align;
    void (*ctor)(void*);
    std::atomic<long long> objects{0};
    std::atomic<bool> destroyed{false};
};

namespace {

constexpr size_t KMALLOC_MAX = 1ULL << 30;  // larger requests fail (a bogus size, not a real need)
constexpr unsigned char FILL_NEW = 0xA5;
constexpr unsigned char FILL_FREED = 0x6B;

struct AllocInfo {
    size_t bytes;
    const char* site;
    AllocKind kind;
    const void* owner;  // slab: its cache; page: its memory
    unsigned pages;
};

struct Registry {
    std::mutex mu;
    std::unordered_map<const void*, AllocInfo> live;
    std::unordered_map<const char*, long long> by_site;
    long long outstanding = 0, bytes = 0, total = 0, pages = 0;
};
Registry& reg() {
    static Registry* r = new Registry;  // reachable for the whole run (threads may outlive statics)
    return *r;
}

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

void check_gfp(gfp_t flags, const char* fn) {
    if (gfpflags_allow_blocking(flags)) might_sleep_site(fn);
}

void* raw_alloc(size_t size, size_t align, gfp_t flags) {
    if (align < 16) align = 16;
    size_t rounded = (size + align - 1) / align * align;
    if (rounded == 0) rounded = align;
    void* p = aligned_alloc(align, rounded);
    if (!p) return nullptr;
    memset(p, (flags & __GFP_ZERO) ? 0 : FILL_NEW, size);
    return p;
}

}  // namespace

void kmodel_count_alloc(const void* p, size_t bytes, const char* site, AllocKind kind,
                        const void* owner, unsigned pages) {
    Registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.live[p] = AllocInfo{bytes, site, kind, owner, pages};
    r.by_site[site]++;
    r.outstanding++;
    r.bytes += (long long)bytes;
    r.total++;
    r.pages += pages;
}

bool kmodel_count_free(const void* p, AllocKind kind, const char* what, const void* owner) {
    Registry& r = reg();
    std::string err;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.live.find(p);
        char addr[32];
        snprintf(addr, sizeof addr, "%p", p);
        if (it == r.live.end()) {
            err = std::string(what) + "(" + addr + "): not a live allocation (double free or foreign pointer)";
        } else if (it->second.kind != kind) {
            err = std::string(what) + "(" + addr + "): the pointer is a " + kind_name(it->second.kind) +
                  " allocated in " + it->second.site + ", not a " + kind_name(kind);
        } else if (owner && it->second.owner != owner) {
            err = std::string(what) + "(" + addr + "): freed to another cache than it came from (allocated in " +
                  it->second.site + ")";
        } else {
            const AllocInfo& a = it->second;
            auto s = r.by_site.find(a.site);
            if (s != r.by_site.end() && --s->second == 0) r.by_site.erase(s);
            r.outstanding--;
            r.bytes -= (long long)a.bytes;
            r.pages -= a.pages;
            r.live.erase(it);
            return true;
        }
    }
    kmodel::report_violation("bad-free", err);
    return false;
}

// ---- kmalloc ----

void* __kmalloc_site(size_t size, gfp_t flags, const char* site) {
    check_gfp(flags, "kmalloc");
    if (size > KMALLOC_MAX) return nullptr;
    if (kmodel_should_fail(site, nullptr, false, false)) return nullptr;
    void* p = raw_alloc(size, 16, flags);
    if (!p) return nullptr;
    kmodel_count_alloc(p, size, site, AllocKind::kmalloc);
    return p;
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
    size_t bytes = 0;
    {
        Registry& r = reg();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.live.find(p);
        if (it != r.live.end()) bytes = it->second.bytes;
    }
    if (!kmodel_count_free(p, AllocKind::kmalloc, "kfree")) return;
    memset(const_cast<void*>(p), FILL_FREED, bytes);
    free(const_cast<void*>(p));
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
    void* p = raw_alloc(c->size, c->align, flags);
    if (!p) return nullptr;
    if (c->ctor && !(flags & __GFP_ZERO)) c->ctor(p);
    c->objects.fetch_add(1);
    kmodel_count_alloc(p, c->size, site, AllocKind::slab, c);
    return p;
}

void kmem_cache_free(struct kmem_cache* c, void* obj) {
    if (!obj) return;
    if (!c) {
        kmodel::report_violation("bad-free", "kmem_cache_free to a null cache");
        return;
    }
    if (!kmodel_count_free(obj, AllocKind::slab, "kmem_cache_free", c)) return;
    memset(obj, FILL_FREED, c->size);
    free(obj);
    if (c->objects.fetch_sub(1) == 1 && c->destroyed) {
        std::lock_guard<std::mutex> g(g_zombie_mu);
        g_zombies->remove(c);
        delete c;
    }
}

void kmem_cache_destroy(struct kmem_cache* c) {
    if (!c) return;
    might_sleep_site("kmem_cache_destroy");
    if (!kmodel_count_free(c, AllocKind::cache, "kmem_cache_destroy")) return;
    long long n = c->objects.load();
    if (n > 0) {
        c->destroyed = true;
        {
            std::lock_guard<std::mutex> g(g_zombie_mu);
            g_zombies->push_back(c);
        }
        kmodel::report_violation("leak", "kmem_cache_destroy(" + c->name + "): " + std::to_string(n) +
                                             " object" + (n == 1 ? "" : "s") + " still allocated");
        return;
    }
    delete c;
}

// ---- pages ----

struct page* __alloc_pages_site(gfp_t flags, unsigned int order, const char* site) {
    check_gfp(flags, "alloc_pages");
    if (order > 10) return nullptr;
    if (kmodel_should_fail(site, nullptr, true, false)) return nullptr;
    unsigned n = 1u << order;
    void* mem = raw_alloc((size_t)PAGE_SIZE * n, PAGE_SIZE, flags);
    if (!mem) return nullptr;
    struct page* pages = new (std::nothrow) struct page[n];
    if (!pages) {
        free(mem);
        return nullptr;
    }
    for (unsigned i = 0; i < n; i++) {
        pages[i].virt = (char*)mem + (size_t)i * PAGE_SIZE;
        pages[i].private_ = 0;
        pages[i].flags = order;  // the model keeps the order for __free_pages' check
    }
    kmodel_count_alloc(pages, (size_t)PAGE_SIZE * n, site, AllocKind::page, mem, n);
    return pages;
}

void __free_pages(struct page* p, unsigned int order) {
    if (!p) return;
    {
        Registry& r = reg();
        std::unique_lock<std::mutex> g(r.mu);
        auto it = r.live.find(p);
        if (it != r.live.end() && it->second.kind == AllocKind::page && it->second.pages != (1u << order)) {
            unsigned have = it->second.pages;
            g.unlock();
            kmodel::report_violation("bad-free", "__free_pages with order " + std::to_string(order) +
                                                     " of a block of " + std::to_string(have) + " pages");
            return;
        }
    }
    void* mem = p->virt;
    if (!kmodel_count_free(p, AllocKind::page, "__free_pages")) return;
    memset(mem, FILL_FREED, (size_t)PAGE_SIZE << order);
    free(mem);
    delete[] p;
}

void* page_address(const struct page* p) { return p->virt; }

// ---- accounting queries ----

namespace kmodel {

AllocStats alloc_stats() {
    Registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return AllocStats{r.outstanding, r.bytes, r.total, r.pages};
}

long long outstanding_by_site(const std::string& site) {
    Registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    long long n = 0;
    for (auto& [s, c] : r.by_site)
        if (s && site == s) n += c;
    return n;
}

std::vector<std::string> outstanding_sites() {
    Registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    std::unordered_map<std::string, long long> merged;
    for (auto& [s, c] : r.by_site) merged[s ? s : "?"] += c;
    std::vector<std::string> v;
    for (auto& [s, c] : merged) v.push_back(s + ": " + std::to_string(c));
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace kmodel
