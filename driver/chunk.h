// Block state maps: the sparse page bitmap (one bit per block, memory only where bits are set)
// and the extent map (ordered u64 -> u64 in a red-black tree of slab nodes).
#pragma once
#include "platform/platform.h"

#define SPBM_BITS_PER_PAGE 32768u

// One range of 32768 bits: its page, the page's address and the range's set-bit count side by
// side, so that a test or a set reads one entry and the bits, and no page descriptor.
struct spbm_entry {
    struct page* page;  // null when every bit of the range is 0
    u8* addr;           // page_address(page)
};

struct sp_bitmap {
    spinlock_t lock;          // guards pt, cache, the pages and their set-bit counts; irqsave
    // Every set and clear writes the lock's line; what follows is read by the tests made without
    // the lock (of `cowed`, on every write), so it starts at least a line further on.
    char lock_pad[SMP_CACHE_BYTES];
    struct spbm_entry* pt;    // entry i: bits i*div .. (i+1)*div-1
    struct page* cache;  // at most one spare page, not in pt
    u32 pages;           // entries in pt: bits / 32768 + 1
    u32 div;             // bits per page: 32768
    u64 bits;            // valid indexes 0 .. bits-1
    // counts[i]: bits set in range i, above 0 while the range has a page. Kept apart from pt,
    // which the tests without the lock read, since every set and clear changes a count.
    u32* counts;
};

// 0 on success (*out set), 1 on failure (nothing stored, nothing allocated). May sleep.
int init_spbm(struct sp_bitmap** out, u64 bits);
void free_spbm(struct sp_bitmap* bm);
// 1: the bit now has the wanted value; 0: failure; -1: index out of range. Any context.
int _spbm_set_bit(struct sp_bitmap* bm, int set, u64 idx);
int spbm_set_bit(struct sp_bitmap* bm, u64 idx);
int spbm_unset_bit(struct sp_bitmap* bm, u64 idx);
// Sets bit idx unless it is set already. 1: set by this call; 2: it was set already (nothing
// changed); 0: failure; -1: index out of range. Any context.
int spbm_claim_bit(struct sp_bitmap* bm, u64 idx);
// 1 or 0, the bit's value; -1 when out of range. Any context.
int spbm_check_bit(struct sp_bitmap* bm, u64 idx);
// The same without the bitmap's lock, for a bitmap whose bits are never cleared. Any context.
int spbm_check_bit_nolock(struct sp_bitmap* bm, u64 idx);

struct extent_node {
    struct rb_node node;
    u64 key;
    u64 value;
};
struct extent_map {
    spinlock_t lock;  // guards root; irqsave
    struct rb_root root;
};
extern struct kmem_cache* extent_node_slab;

// 1 when the "w5_extent_node" cache exists, 0 on failure.
int extent_init_slabs(void);
void extent_destory_slabs(void);
// 1 on success (*out set), 0 on failure. May sleep.
int init_extent_map(struct extent_map** out);
void free_extent_map(struct extent_map* em);
// The new node, or null (no memory, or key already present). May sleep.
struct extent_node* extent_add(struct extent_map* em, u64 key, u64 value);
struct extent_node* extent_search(struct extent_map* em, u64 key);
