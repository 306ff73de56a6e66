// Memory: kmalloc family, slab caches, single pages. Every allocation is counted by the model and
// can be made to fail (see platform/model.h). Allocations that may sleep check the caller's context.
#pragma once
#include "platform/types.h"

// GFP flags. Anything with __GFP_DIRECT_RECLAIM may sleep and is refused (loudly) in atomic context.
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_NOWARN 0x2000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define gfpflags_allow_blocking(f) (((f)&__GFP_DIRECT_RECLAIM) != 0)

#define SLAB_HWCACHE_ALIGN 0x2000u
#define SLAB_RECLAIM_ACCOUNT 0x20000u
#define NUMA_NO_NODE (-1)

// The call site (function name) is recorded with every allocation so fault injection can target it.
void* __kmalloc_site(size_t size, gfp_t flags, const char* site);
void kfree(const void* p);
#define kmalloc(size, flags) __kmalloc_site((size), (flags), __func__)
#define kzalloc(size, flags) __kmalloc_site((size), (flags) | __GFP_ZERO, __func__)
#define kcalloc(n, size, flags) __kcalloc_site((n), (size), (flags), __func__)
#define kvmalloc(size, flags) __kmalloc_site((size), (flags), __func__)
#define kvzalloc(size, flags) __kmalloc_site((size), (flags) | __GFP_ZERO, __func__)
#define kvfree(p) kfree(p)
void* __kcalloc_site(size_t n, size_t size, gfp_t flags, const char* site);

struct kmem_cache;
// Creating a cache counts as an allocation (outstanding until kmem_cache_destroy) and can be made
// to fail; the caller's function name is recorded like for kmalloc. Null on failure.
struct kmem_cache* __kmem_cache_create_site(const char* name, unsigned int size, unsigned int align,
                                            unsigned int flags, void (*ctor)(void*), const char* site);
#define kmem_cache_create(name, size, align, flags, ctor) \
    __kmem_cache_create_site((name), (size), (align), (flags), (ctor), __func__)
void* __kmem_cache_alloc_site(struct kmem_cache* c, gfp_t flags, const char* site);
#define kmem_cache_alloc(c, flags) __kmem_cache_alloc_site((c), (flags), __func__)
#define kmem_cache_zalloc(c, flags) __kmem_cache_alloc_site((c), (flags) | __GFP_ZERO, __func__)
void kmem_cache_free(struct kmem_cache* c, void* obj);
// Destroying a cache that still has objects out fails loudly (a leak at unload).
void kmem_cache_destroy(struct kmem_cache* c);

// A page: 4096 bytes of memory plus its descriptor. `private` is free for the owner's use.
struct page {
    void* virt;              // the page's memory (what page_address returns)
    unsigned long private_;  // owner's word ("private" is a C++ keyword)
    unsigned long flags;
    void* m_site;            // model: the allocating call site's counter (optimised builds)
    struct address_space* mapping;  // the page cache the page belongs to (null: none)
};
#define PAGE_MAPPING_ANON 0x1ul
// Folios: the model's pages are single-page folios. folio_mapping is the page cache the folio
// belongs to (null for a process's anonymous memory); folio_test_anon tells such memory (its
// mapping word tagged).
struct folio;
static inline struct folio* page_folio(struct page* p) { return (struct folio*)p; }
static inline bool folio_test_anon(const struct folio* f) {
    return ((unsigned long)((const struct page*)f)->mapping & PAGE_MAPPING_ANON) != 0;
}
static inline struct address_space* folio_mapping(struct folio* f) {
    return folio_test_anon(f) ? nullptr : ((struct page*)f)->mapping;
}
#define page_private(p) ((p)->private_)
#define set_page_private(p, v) ((p)->private_ = (unsigned long)(v))

struct page* __alloc_pages_site(gfp_t flags, unsigned int order, const char* site);
#define alloc_pages(flags, order) __alloc_pages_site((flags), (order), __func__)
#define alloc_page(flags) __alloc_pages_site((flags), 0, __func__)
void __free_pages(struct page* p, unsigned int order);
#define __free_page(p) __free_pages((p), 0)
// Inline: the driver asks for a page's memory on every block it copies or tests.
static inline void* page_address(const struct page* p) { return p->virt; }
