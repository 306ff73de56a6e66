// Bios and bio sets: allocation, segments, iteration, splitting, chaining and completion.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/block.h"
#include "platform/block_internal.h"
#include "platform/internal.h"
#include "platform/memory.h"
#include "platform/model.h"
#include "platform/sync.h"

using namespace blkint;

// The shared set. Constant-initialised, so it is usable from any static constructor.
struct bio_set fs_bio_set = {256, 0, {}, kBiosetMagic, BIOSET_NEED_BVECS};

namespace {

std::string bio_desc(const struct bio* bio) {
    char buf[160];
    snprintf(buf, sizeof(buf), "bio %p (op %u, sector %llu, %u bytes, end_io %p)", (const void*)bio,
             (unsigned)bio_op(bio), (unsigned long long)bio->bi_iter.bi_sector, bio->bi_iter.bi_size,
             (void*)bio->bi_end_io);
    return buf;
}

bool bio_checked(const struct bio* bio, const char* what) {
    if (!bio) {
        kmodel::report_violation("bad-bio", std::string(what) + " on a null bio");
        return false;
    }
    if (bio->m_magic != kBioMagic) {
        kmodel::report_violation("bad-bio", std::string(what) + " on a bio that was never initialised or was freed: " +
                                                bio_desc(bio));
        return false;
    }
    return true;
}

bool bio_no_advance_iter(const struct bio* bio) {
    enum req_op op = bio_op(bio);
    return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}

// One step of a completion, by the kernel's rule: a bio without BIO_CHAIN completes at once and
// its __bi_remaining stays as it is; only a chained bio (a parent of bio_chain, or one given a
// count with bio_inc_remaining) drops a count, and completes when the last one goes, which clears
// the flag. So a count added to a bio nobody completes again is a request that never finishes.
// True when the bio is complete now.
bool bio_remaining_done(struct bio* bio) {
    if (!bio_flagged(bio, BIO_CHAIN)) return true;
    int r = bio->__bi_remaining.counter.load();
    for (;;) {
        if (r <= 0) {
            kmodel::report_violation("double-completion",
                                     "bio_endio on a chained bio with no completion left to count: " + bio_desc(bio));
            return false;
        }
        if (bio->__bi_remaining.counter.compare_exchange_weak(r, r - 1)) break;
    }
    if (r - 1 != 0) return false;
    bio_clear_flag(bio, BIO_CHAIN);
    return true;
}

// The model's own check on top of the kernel's rule: a bio whose completion has run completes
// again only after it was resubmitted or given a new bi_end_io; anything else is a double
// completion (a kernel would run the requester's completion twice on a freed request).
bool bio_completion_allowed(struct bio* bio) {
    if (bio->m_completed && bio->bi_end_io == bio->m_ended_with) {
        kmodel::report_violation("double-completion", "bio_endio called again on a completed " + bio_desc(bio));
        return false;
    }
    bio->m_completed = true;
    bio->m_ended_with = bio->bi_end_io;
    return true;
}

}  // namespace

void blkint::bio_chain_endio(struct bio* bio) {
    // bio_endio recognises this completion and walks up to the parent itself, so that a long
    // chain does not nest completions; this body only runs if someone calls it directly.
    struct bio* parent = static_cast<struct bio*>(bio->bi_private);
    if (bio->bi_status && !parent->bi_status) parent->bi_status = bio->bi_status;
    bio_put(bio);
    bio_endio(parent);
}

int bioset_init(struct bio_set* bs, unsigned int pool_size, unsigned int front_pad, int flags) {
    if (!bs) return -EINVAL;
    bs->m_flags = (unsigned int)flags;
    bs->m_pool_size = pool_size;
    bs->m_front_pad = front_pad;
    bs->m_outstanding.reset();
    bs->m_magic = kBiosetMagic;
    return 0;
}

void bioset_exit(struct bio_set* bs) {
    if (!bs || bs->m_magic != kBiosetMagic) return;  // never initialised, or already exited
    long left = bs->m_outstanding.sum();
    if (left > 0)
        kmodel::report_violation("leak", "bioset_exit with " + std::to_string(left) +
                                             " bios of the set still outstanding");
    bs->m_magic = 0;
}

void bio_init(struct bio* bio, struct block_device* bdev, struct bio_vec* table, unsigned short max_vecs,
              blk_opf_t opf) {
    bio->bi_next = nullptr;
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
    bio->bi_flags = 0;
    bio->bi_ioprio = 0;
    bio->bi_status = BLK_STS_OK;
    bio->__bi_remaining.counter.store(1);
    bio->bi_iter = bvec_iter{0, 0, 0, 0};
    bio->bi_end_io = nullptr;
    bio->bi_private = nullptr;
    bio->bi_blkg = nullptr;
    bio->bi_vcnt = 0;
    bio->bi_max_vecs = max_vecs;
    bio->__bi_cnt.counter.store(1);
    bio->bi_io_vec = table;
    bio->bi_pool = nullptr;
    bio->m_ended_with = nullptr;
    bio->m_completed = false;
    bio->m_magic = kBioMagic;
}

#ifdef NDEBUG
// Optimised builds keep freed small bio blocks for reuse. A bio is often freed on another thread
// than the one that allocated it (a copy-out is allocated by the writer and freed by the I/O
// thread), and handing such a block back to the host allocator takes the allocating thread's
// arena lock: the two threads then queue on it for every bio (see ThreadFreeLists). Debug builds always
// hand blocks back to the host, so the address sanitizer sees every use after free.
namespace {
constexpr size_t BIO_SMALL = 512;  // blocks up to this size are allocated at this size and pooled
constexpr size_t BIO_HDR = 16;     // in front of a pooled block: its call site's counter
ThreadFreeLists<4096, 16> g_bio_lists;

void* bio_pool_get() { return g_bio_lists.get(); }
bool bio_pool_put(void* mem) { return g_bio_lists.put(mem); }
}  // namespace
#endif

// Bytes of the block that holds a bio of bs with nr_vecs segments.
static inline size_t bio_block_size(const struct bio_set* bs, unsigned short nr_vecs) {
    return bs->m_front_pad + sizeof(struct bio) + (size_t)nr_vecs * sizeof(struct bio_vec);
}

// A fresh bio block, counted like every allocation (the pool only saves the host's work).
static void* bio_block_alloc(size_t size, gfp_t gfp, const char* site) {
#ifdef NDEBUG
    if (size <= BIO_SMALL) {
        if (kmodel_should_fail(site, nullptr, false, true)) return nullptr;
        char* p = static_cast<char*>(bio_pool_get());
        if (!p) {
            char* base = static_cast<char*>(malloc(BIO_SMALL + BIO_HDR));
            if (!base) return nullptr;
            p = base + BIO_HDR;
        }
        reinterpret_cast<void**>(p)[-1] = kmodel_site_slot(site);
        kmodel_count_only((long long)size, 0, reinterpret_cast<void**>(p)[-1], true);
        return p;
    }
#endif
    return blkint::counted_alloc(size, gfp, site, true);
}

static void bio_block_free(void* mem, size_t size) {
#ifdef NDEBUG
    if (size <= BIO_SMALL) {
        kmodel_count_only((long long)size, 0, static_cast<void**>(mem)[-1], false);
        if (!bio_pool_put(mem)) free(static_cast<char*>(mem) - BIO_HDR);
        return;
    }
#else
    (void)size;
#endif
    blkint::counted_free(mem, true);
}

static struct bio* bio_alloc_common(struct block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                                    struct bio_set* bs, const char* site) {
    kmodel_check_alloc_context(gfp, "bio_alloc_bioset");
    if (!bs) bs = &fs_bio_set;
    if (bs->m_magic != kBiosetMagic) {
        kmodel::report_violation("bad-bioset", std::string("bio allocated from a bio set that is not initialised (") +
                                                   site + ")");
        return nullptr;
    }
    if (nr_vecs > 0 && !(bs->m_flags & BIOSET_NEED_BVECS)) {
        kmodel::report_violation("bad-bioset", std::string("bio with segments allocated from a bio set made without "
                                                           "BIOSET_NEED_BVECS (") + site + ")");
        return nullptr;
    }
    size_t size = bio_block_size(bs, nr_vecs);
    char* mem = static_cast<char*>(bio_block_alloc(size, gfp & ~__GFP_ZERO, site));
    if (!mem) return nullptr;
    memset(mem, 0, size);
    struct bio* bio = reinterpret_cast<struct bio*>(mem + bs->m_front_pad);
    new (&bio->__bi_remaining) atomic_t{};
    new (&bio->__bi_cnt) atomic_t{};
    bio_init(bio, bdev, nr_vecs ? reinterpret_cast<struct bio_vec*>(bio + 1) : nullptr, nr_vecs, opf);
    bio->bi_pool = bs;
    bs->m_outstanding.add(1);
    return bio;
}

struct bio* __bio_alloc_bioset_site(struct block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                                    struct bio_set* bs, const char* site) {
    return bio_alloc_common(bdev, nr_vecs, opf, gfp, bs, site);
}

void bio_put(struct bio* bio) {
    if (!bio_checked(bio, "bio_put")) return;
    int cnt = bio->__bi_cnt.counter.fetch_sub(1) - 1;
    if (cnt > 0) return;
    if (cnt < 0) {
        kmodel::report_violation("bad-free", "bio_put on a bio without references: " + bio_desc(bio));
        return;
    }
    if (blkint::bio_tracked(bio)) {
        blkint::bio_track_end(bio);
        kmodel::report_violation("bio-freed-in-flight", "bio_put of a submitted bio that never completed: " +
                                                            bio_desc(bio));
    }
    struct bio_set* bs = bio->bi_pool;
    bio->m_magic = 0;
    if (!bs) return;  // initialised by its owner with bio_init: the owner holds the memory
    // Only this bio's own block goes: a split clone points into its parent's segment table and
    // never owns pages; pages always belong to whoever added them.
    char* mem = reinterpret_cast<char*>(bio) - bs->m_front_pad;
    bs->m_outstanding.add(-1);
    bio_block_free(mem, bio_block_size(bs, bio->bi_max_vecs));
}

int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset) {
    if (!bio_checked(bio, "bio_add_page")) return 0;
    if (!page || len == 0 || len > PAGE_SIZE || offset >= PAGE_SIZE || offset + len > PAGE_SIZE) return 0;
    if (bio_flagged(bio, BIO_CLONED) || !bio->bi_io_vec || bio->bi_vcnt >= bio->bi_max_vecs) return 0;
    if ((unsigned long long)bio->bi_iter.bi_size + len > 0xffffffffull) return 0;
    struct bio_vec* bv = &bio->bi_io_vec[bio->bi_vcnt++];
    bv->bv_page = page;
    bv->bv_len = len;
    bv->bv_offset = offset;
    bio->bi_iter.bi_size += len;
    return (int)len;
}

void bio_advance_iter(const struct bio* bio, struct bvec_iter* iter, unsigned int bytes) {
    if (bytes > iter->bi_size) {
        kmodel::report_violation("bad-bio", "bio iterator advanced past its end: " + bio_desc(bio));
        bytes = iter->bi_size;
    }
    iter->bi_sector += bytes >> SECTOR_SHIFT;
    iter->bi_size -= bytes;
    if (bio_no_advance_iter(bio) || !bio->bi_io_vec) return;
    while (bytes) {
        const struct bio_vec* bv = &bio->bi_io_vec[iter->bi_idx];
        unsigned int left = bv->bv_len - iter->bi_bvec_done;
        unsigned int step = bytes < left ? bytes : left;
        bytes -= step;
        iter->bi_bvec_done += step;
        if (iter->bi_bvec_done == bv->bv_len) {
            iter->bi_idx++;
            iter->bi_bvec_done = 0;
        }
    }
}

void bio_advance(struct bio* bio, unsigned int bytes) { bio_advance_iter(bio, &bio->bi_iter, bytes); }

struct bio* __bio_split_site(struct bio* bio, int sectors, gfp_t gfp, struct bio_set* bs, const char* site) {
    if (!bio_checked(bio, "bio_split")) return nullptr;
    if (sectors <= 0 || (unsigned int)sectors >= bio_sectors(bio)) return nullptr;
    struct bio* split = bio_alloc_common(bio->bi_bdev, 0, bio->bi_opf, gfp, bs, site);
    if (!split) return nullptr;
    split->bi_ioprio = bio->bi_ioprio;
    split->bi_blkg = bio->bi_blkg;
    split->bi_io_vec = bio->bi_io_vec;  // shared; a clone's own count of vectors stays 0, as in the kernel
    split->bi_iter = bio->bi_iter;
    split->bi_iter.bi_size = (unsigned int)sectors << SECTOR_SHIFT;
    bio_set_flag(split, BIO_CLONED);
    if (bio_flagged(bio, BIO_REMAPPED)) bio_set_flag(split, BIO_REMAPPED);
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}

void bio_inc_remaining(struct bio* bio) {
    if (!bio_checked(bio, "bio_inc_remaining")) return;
    bio_set_flag(bio, BIO_CHAIN);
    bio->__bi_remaining.counter.fetch_add(1);
}

void bio_chain(struct bio* child, struct bio* parent) {
    if (!bio_checked(child, "bio_chain") || !bio_checked(parent, "bio_chain")) return;
    if (child->bi_end_io || child->bi_private)
        kmodel::report_violation("bad-bio", "bio_chain on a child that already has a completion: " + bio_desc(child));
    child->bi_private = parent;
    child->bi_end_io = bio_chain_endio;
    bio_inc_remaining(parent);
}

void bio_endio(struct bio* bio) {
    for (;;) {
        if (!bio_checked(bio, "bio_endio")) return;
        if (!bio_remaining_done(bio)) return;
        if (!bio_completion_allowed(bio)) return;
        blkint::bio_track_end(bio);
        if (bio->bi_end_io == bio_chain_endio) {
            // The child is done: hand its status up (the first error wins), drop it, and go on
            // completing the parent here instead of recursing.
            struct bio* parent = static_cast<struct bio*>(bio->bi_private);
            blk_status_t st = bio->bi_status;
            bio_put(bio);
            if (st != BLK_STS_OK) {
                blk_status_t ok = BLK_STS_OK;
                std::atomic_ref<blk_status_t>(parent->bi_status).compare_exchange_strong(ok, st);
            }
            bio = parent;
            continue;
        }
        if (bio->bi_end_io) bio->bi_end_io(bio);
        return;
    }
}

void bio_list_add(struct bio_list* bl, struct bio* bio) {
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}

struct bio* bio_list_pop(struct bio_list* bl) {
    struct bio* bio = bl->head;
    if (bio) {
        bl->head = bio->bi_next;
        if (!bl->head) bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}

void bio_list_merge(struct bio_list* bl, struct bio_list* bl2) {
    if (!bl2->head) return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}

void bio_set_dev(struct bio* bio, struct block_device* bdev) {
    bio->bi_bdev = bdev;
    bio_clear_flag(bio, BIO_REMAPPED);
}

void bio_associate_blkg_from_css_root(struct bio* bio, struct block_device* bdev) {
    bio->bi_blkg = (bdev && bdev->bd_queue) ? bdev->bd_queue->root_blkg : nullptr;
}

int blk_status_to_errno(blk_status_t status) {
    switch (status) {
        case BLK_STS_OK: return 0;
        case BLK_STS_NOTSUPP: return -EOPNOTSUPP;
        case BLK_STS_NOSPC: return -ENOSPC;
        case BLK_STS_RESOURCE: return -ENOMEM;
        default: return -EIO;
    }
}

// ---- counted memory ----
void* blkint::counted_alloc(size_t size, gfp_t gfp, const char* site, bool is_bio) {
    (void)gfp;
    if (kmodel_should_fail(site, nullptr, false, is_bio)) return nullptr;
    void* p = malloc(size);
    if (!p) return nullptr;
    kmodel_count_alloc(p, size, site, is_bio ? AllocKind::bio : AllocKind::other);
    return p;
}

void blkint::counted_free(void* p, bool is_bio) {
    if (!p) return;
    if (kmodel_count_free(p, is_bio ? AllocKind::bio : AllocKind::other, is_bio ? "bio_put" : "put_disk")) free(p);
}
