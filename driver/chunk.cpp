// Block state maps: the sparse page bitmap and the extent map.
//
// The bitmaps are hit on every intercepted write and from bio completion, so every bit operation
// takes the bitmap's spinlock once, with interrupts saved, and never allocates or frees under it.
#include "driver/chunk.h"
#include "driver/module.h"

// ---------------------------------------------------------------- sparse page bitmap

// Bits are addressed as (page, byte, bit) with bit 0 the least significant bit of the byte.
#define SPBM_BYTES_PER_PAGE (SPBM_BITS_PER_PAGE / 8)

// Creates a bitmap of `bits` bits, all 0 and without pages. 0 on success (*out set), 1 on
// failure with nothing stored and nothing left allocated. May sleep.
int init_spbm(struct sp_bitmap** out, u64 bits)
{
    struct sp_bitmap* bm;
    u64 pages = bits / SPBM_BITS_PER_PAGE + 1;

    // The table index is 32 bits wide; a bit count whose table would not fit in it would
    // silently wrap and leave indexes pointing past the table, so it is refused.
    if (pages > 0xffffffffULL)
        return 1;

    bm = (struct sp_bitmap*)kzalloc(sizeof(*bm), GFP_KERNEL);
    if (!bm)
        return 1;
    bm->pt = (struct spbm_entry*)kcalloc((size_t)pages, sizeof(struct spbm_entry), GFP_KERNEL);
    if (!bm->pt)
        goto out_free_bm;
    bm->counts = (u32*)kcalloc((size_t)pages, sizeof(u32), GFP_KERNEL);
    if (!bm->counts)
        goto out_free_pt;

    spin_lock_init(&bm->lock);
    bm->pages = (u32)pages;
    bm->div = SPBM_BITS_PER_PAGE;
    bm->bits = bits;
    bm->cache = nullptr;
    *out = bm;
    return 0;

out_free_pt:
    kfree(bm->pt);
out_free_bm:
    kfree(bm);
    return 1;
}

// Frees every page, the cache page, the table and the record. Takes no lock: the owner
// guarantees nobody uses the bitmap any more. Accepts null.
void free_spbm(struct sp_bitmap* bm)
{
    u32 i;

    if (!bm)
        return;
    if (bm->pt) {
        for (i = 0; i < bm->pages; i++) {
            if (bm->pt[i].page)
                __free_page(bm->pt[i].page);
        }
        kfree(bm->pt);
    }
    kfree(bm->counts);
    if (bm->cache)
        __free_page(bm->cache);
    kfree(bm);
}

// Allocation mode for a new bitmap page. Bits are set from the write path (a task that may
// sleep) and from bio completion (interrupt context, which must not sleep). Wherever sleeping
// is not allowed (interrupt context, a spinlock held, preemption or interrupts off) the page
// comes from the atomic reserve; elsewhere the allocation may reclaim but starts no filesystem
// I/O (the caller is inside the block layer), may dip into the emergency reserve and stays
// quiet on failure: the failure is reported by our own message.
static inline gfp_t spbm_page_gfp(void)
{
    if (in_atomic())
        return GFP_ATOMIC | __GFP_NOWARN;
    return GFP_NOFS | __GFP_HIGH | __GFP_NOWARN;
}

// Whether idx is a bit of the bitmap; an index past it is logged. bits never changes after
// creation, so the test needs no lock. Any context.
static int spbm_in_range(struct sp_bitmap* bm, u64 idx)
{
    if (idx < bm->bits)
        return 1;
    QEL_ERR("SET BIT OUT OF RANGE %llu >=  %llu", (unsigned long long)idx, (unsigned long long)bm->bits);
    return 0;
}

// Sets (set != 0) or clears bit `idx`. 1 when the bit now has the wanted value, 0 on failure
// (no page could be had, or the page is unreadable), -1 when idx is out of range. On success
// *was (when given) holds the bit's value before the call, read in the same lock hold.
// Any context; a page allocation happens only when a set reaches an empty range and no spare
// page is cached, and then with the lock released.
static int _spbm_set_bit(struct sp_bitmap* bm, int set, u64 idx, int* was)
{
    unsigned long flags;
    struct page* spare = nullptr;  // a page we allocated for this call
    struct page* to_free = nullptr;
    struct spbm_entry* e;
    u32* count;
    u32 pi;
    u32 off;
    u8* addr;
    u8 mask;
    int ret;

    // Tested first, so that an out-of-range set never allocates a page it can never use.
    if (!spbm_in_range(bm, idx))
        return -1;
    pi = (u32)(idx / SPBM_BITS_PER_PAGE);
    off = (u32)(idx % SPBM_BITS_PER_PAGE);
    mask = (u8)(1u << (off % 8));
    e = &bm->pt[pi];
    count = &bm->counts[pi];

    spin_lock_irqsave(&bm->lock, flags);
    if (set && !e->page && !bm->cache) {
        // The range is empty and there is no spare: allocate outside the lock, then look at the
        // bitmap again, since another caller may have filled the range or the cache meanwhile.
        spin_unlock_irqrestore(&bm->lock, flags);
        spare = alloc_page(spbm_page_gfp());
        if (!spare) {
            QEL_ERR("SET BIT ALLOC PAGE FAILURE");
            return 0;
        }
        // A new page is zeroed here, before the lock is taken again. The cache page needs no
        // zeroing: it left the table with its count at 0, that is with no bit set.
        addr = (u8*)page_address(spare);
        if (addr)
            memset(addr, 0, PAGE_SIZE);
        spin_lock_irqsave(&bm->lock, flags);
    }

    if (!e->page) {
        if (!set) {
            // Clearing in a range that holds no set bit: nothing to do.
            if (was)
                *was = 0;
            ret = 1;
            goto out_unlock;
        }
        if (!spare) {
            spare = bm->cache;
            bm->cache = nullptr;
        }
        addr = (u8*)page_address(spare);
        if (!addr) {
            QEL_ERR("page_address has failed us!");
            QEL_ERR("SET BIT HAD ERROR!");
            ret = 0;
            goto out_unlock;
        }
        e->page = spare;
        *count = 0;
        // Published after its zeros, for spbm_check_bit_nolock.
        smp_store_release(&e->addr, addr);
        spare = nullptr;
    }
    addr = e->addr;

    // Bytes change under the lock with single stores, so that a test without the lock reads
    // either value of a byte and nothing in between.
    if (was)
        *was = (addr[off / 8] & mask) ? 1 : 0;
    if (set) {
        if (!(addr[off / 8] & mask)) {
            WRITE_ONCE(addr[off / 8], (u8)(addr[off / 8] | mask));
            (*count)++;
        }
    } else {
        if (addr[off / 8] & mask) {
            WRITE_ONCE(addr[off / 8], (u8)(addr[off / 8] & (u8)~mask));
            (*count)--;
        }
        if (*count == 0) {
            // The range is empty again: the page leaves the table and is kept as the spare for
            // the next set, or freed when a spare is already cached.
            if (!bm->cache)
                bm->cache = e->page;
            else
                to_free = e->page;
            e->page = nullptr;
            WRITE_ONCE(e->addr, (u8*)nullptr);
        }
    }
    ret = 1;

out_unlock:
    // A spare still held here is unused (only a set holds one, and only a clear releases a
    // page, so at most one page is left over): it becomes the cache page or is freed.
    if (spare) {
        if (!bm->cache)
            bm->cache = spare;
        else
            to_free = spare;
    }
    spin_unlock_irqrestore(&bm->lock, flags);
    if (to_free)
        __free_page(to_free);
    return ret;
}

int _spbm_set_bit(struct sp_bitmap* bm, int set, u64 idx) { return _spbm_set_bit(bm, set, idx, nullptr); }

// Any context. See _spbm_set_bit.
int spbm_set_bit(struct sp_bitmap* bm, u64 idx) { return _spbm_set_bit(bm, 1, idx); }

// Test and set in one lock hold: of several callers racing for one clear bit exactly one gets 1.
int spbm_claim_bit(struct sp_bitmap* bm, u64 idx)
{
    int was = 0;
    int ret = _spbm_set_bit(bm, 1, idx, &was);

    if (ret != 1)
        return ret;
    return was ? 2 : 1;
}
int spbm_unset_bit(struct sp_bitmap* bm, u64 idx) { return _spbm_set_bit(bm, 0, idx); }

// The value of bit idx (0 also when its range has no page), -1 when out of range.
// Any context; allocates nothing.
int spbm_check_bit(struct sp_bitmap* bm, u64 idx)
{
    unsigned long flags;
    const u8* addr;
    u32 off;
    int ret = 0;

    if (!spbm_in_range(bm, idx))
        return -1;
    off = (u32)(idx % SPBM_BITS_PER_PAGE);

    spin_lock_irqsave(&bm->lock, flags);
    addr = bm->pt[idx / SPBM_BITS_PER_PAGE].addr;
    if (addr)
        ret = (addr[off / 8] >> (off % 8)) & 1;
    spin_unlock_irqrestore(&bm->lock, flags);
    return ret;
}

// The value of bit idx (0 also when its range has no page), -1 when out of range, read without
// the lock. Only for a bitmap whose bits are never cleared while it lives (`cowed`): such a
// bitmap never gives a page back, so a page found is the range's page for good and a bit found
// set stays set. The answer is the bit's value at some moment during the call, which is all a
// test under the lock can promise once the lock is released. Any context; allocates nothing.
int spbm_check_bit_nolock(struct sp_bitmap* bm, u64 idx)
{
    const u8* addr;
    u32 off;

    if (!spbm_in_range(bm, idx))
        return -1;
    off = (u32)(idx % SPBM_BITS_PER_PAGE);
    addr = smp_load_acquire(&bm->pt[idx / SPBM_BITS_PER_PAGE].addr);
    if (!addr)
        return 0;
    return (READ_ONCE(addr[off / 8]) >> (off % 8)) & 1;
}

// ---------------------------------------------------------------- extent map

struct kmem_cache* extent_node_slab = nullptr;

// Creates the node cache once for the module. 1 when it exists, 0 on failure. May sleep.
int extent_init_slabs(void)
{
    if (extent_node_slab)
        return 1;
    extent_node_slab = kmem_cache_create("w5_extent_node", sizeof(struct extent_node), 0,
                                         SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!extent_node_slab) {
        QEL_ERR("Failed to create extent_node slab!");
        return 0;
    }
    return 1;
}

// Destroys the node cache if it was created; every map must have been freed. May sleep.
void extent_destory_slabs(void)
{
    if (extent_node_slab) {
        kmem_cache_destroy(extent_node_slab);
        extent_node_slab = nullptr;
    }
}

// 1 on success (*out set), 0 on failure. May sleep.
int init_extent_map(struct extent_map** out)
{
    struct extent_map* em = (struct extent_map*)kzalloc(sizeof(*em), GFP_KERNEL);

    if (!em)
        return 0;
    spin_lock_init(&em->lock);
    em->root.rb_node = nullptr;
    *out = em;
    return 1;
}

// Returns every node to the cache, then frees the record. Takes no lock: the owner guarantees
// nobody uses the map any more. Accepts null.
void free_extent_map(struct extent_map* em)
{
    struct rb_node* n;

    if (!em)
        return;
    while ((n = rb_first(&em->root)) != nullptr) {
        rb_erase(n, &em->root);
        kmem_cache_free(extent_node_slab, rb_entry(n, struct extent_node, node));
    }
    kfree(em);
}

// Adds key -> value. The new node, or null when no node could be allocated or the key is already
// present (the map is then unchanged). May sleep: the node is allocated before the lock.
struct extent_node* extent_add(struct extent_map* em, u64 key, u64 value)
{
    unsigned long flags;
    struct extent_node* en;
    struct rb_node** link;
    struct rb_node* parent = nullptr;

    en = (struct extent_node*)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
    if (!en) {
        QEL_ERR("Failed to allocate extent size: %ld", (long)sizeof(struct extent_node));
        return nullptr;
    }
    en->key = key;
    en->value = value;

    spin_lock_irqsave(&em->lock, flags);
    link = &em->root.rb_node;
    while (*link) {
        struct extent_node* cur = rb_entry(*link, struct extent_node, node);

        parent = *link;
        if (key < cur->key) {
            link = &(*link)->rb_left;
        } else if (key > cur->key) {
            link = &(*link)->rb_right;
        } else {
            spin_unlock_irqrestore(&em->lock, flags);
            kmem_cache_free(extent_node_slab, en);
            return nullptr;
        }
    }
    rb_link_node(&en->node, parent, link);
    rb_insert_color(&en->node, &em->root);
    spin_unlock_irqrestore(&em->lock, flags);
    return en;
}

// The node holding exactly `key`, or null. Any context; allocates nothing.
struct extent_node* extent_search(struct extent_map* em, u64 key)
{
    unsigned long flags;
    struct rb_node* n;
    struct extent_node* found = nullptr;

    spin_lock_irqsave(&em->lock, flags);
    n = em->root.rb_node;
    while (n) {
        struct extent_node* cur = rb_entry(n, struct extent_node, node);

        if (key < cur->key) {
            n = n->rb_left;
        } else if (key > cur->key) {
            n = n->rb_right;
        } else {
            found = cur;
            break;
        }
    }
    spin_unlock_irqrestore(&em->lock, flags);
    return found;
}
