// Write interception on hooked disks (cow_request), the copy-out of old blocks (cow_block and its
// completions), and the request entry of the snapshot devices (virt_request).
//
// Every bio of a hooked disk passes cow_request, reads included, so the common path allocates
// nothing: a read goes straight to the forward entry point, a write walks the session list once
// under its lock, and the claims of a pass are kept on the stack.
#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"

// Reason given to the sessions of a disk whose bios can no longer be forwarded through us.
#define COW_REQ_NO_FORWARD_REASON "COW_REQ NO FORWARD FN"
// Reason given to a session whose copy-out read came back failed.
#define COPY_BLOCK_READ_REASON "COPY BLOCK ENDIO READ"

// Claims made by one pass of cow_request, as runs of consecutive blocks per session. Bounded so
// that no write ever allocates: when the runs are used up, the pass issues their copy-outs with
// the list lock released and goes on claiming from where it stopped, so one request is claimed
// in one walk however fragmented it is.
#define COW_REQ_MAX_RUNS 16

struct cow_claim_run {
    struct cow_session* cs;
    u64 first;
    u64 count;
};

struct cow_claims {
    struct cow_claim_run runs[COW_REQ_MAX_RUNS];
    int nr;
};

// Whether blk can be remembered: it extends the last run or a run is free.
static int cow_claims_fit(struct cow_claims* c, struct cow_session* cs, u64 blk)
{
    struct cow_claim_run* last = c->nr ? &c->runs[c->nr - 1] : nullptr;

    if (last && last->cs == cs && last->first + last->count == blk)
        return 1;
    return c->nr < COW_REQ_MAX_RUNS;
}

// Remembers blk; the caller has checked cow_claims_fit. 1 when blk starts a new run (the
// caller then takes the run's user reference), 0 when it extends the last one.
static int cow_claims_add(struct cow_claims* c, struct cow_session* cs, u64 blk)
{
    struct cow_claim_run* last = c->nr ? &c->runs[c->nr - 1] : nullptr;

    if (last && last->cs == cs && last->first + last->count == blk) {
        last->count++;
        return 0;
    }
    c->runs[c->nr].cs = cs;
    c->runs[c->nr].first = blk;
    c->runs[c->nr].count = 1;
    c->nr++;
    return 1;
}

static int cow_block_ref(struct cow_session* cs, u64 blk, struct block_device* bdev, int take_ref);

// Issues the copy-outs of every remembered run; the list is empty afterwards. Each run's user
// reference is handed to the run's first copy-out that is issued (which drops it when it ends),
// so the common single-block run costs one reference instead of two; a run none of whose
// copy-outs could be issued drops it here. The first copy-out may end, and drop the reference,
// before the run's later copy-outs take theirs: the count may fall to 0 in between. That is safe
// because the caller is a pass of cow_request, a reader of cow_pass_srcu, and a stop waits for
// every such pass (cow_request_sync) before it waits for the count and frees the session; a
// snapshot-device write holds its own reference from virt_get_target. Task context, without
// session_list_lock; may sleep.
static void cow_claims_issue(struct cow_claims* c)
{
    for (int i = 0; i < c->nr; i++) {
        struct cow_claim_run* run = &c->runs[i];
        int ref = 1;  // the run's reference is still ours

        for (u64 b = 0; b < run->count; b++) {
            // The read goes to the session's own device, where blk is counted from; a write
            // submitted to the whole disk would otherwise copy out the wrong block.
            if (cow_block_ref(run->cs, run->first + b, run->cs->bdev, !ref))
                ref = 0;
            else
                invalidate_session(run->cs, "COW_REQ COWED SET BIT");
        }
        if (ref)
            dec_users(run->cs);
    }
    c->nr = 0;
}

// Block of disk sector `sector` in the session's numbering (from the session device's start).
static inline u64 cow_sector_to_blk(struct cow_session* cs, sector_t sector)
{
    return ((u64)(sector - cs->bdev->bd_start_sect) * 512ull) / cs->blk_size;
}

// ======================================================================================
// Requests that wait for a block
// ======================================================================================

// A request that meets a block being copied out, or being read from the live device for the
// snapshot, cannot go on until that claim is released. Sending it round the submitter's own loop
// again would spin on the CPU, starving the very task whose plug may hold the copy-out; sleeping
// inside the submission could wait for a bio still on the submitter's own list. So it is parked
// on its session and sent in again from a worker once any claim of the session is released.
//
// No wake-up is lost: a parker reads `block_frees` before it tests the blocks, counts itself in
// `parked_nr` and reads `block_frees` again; a releaser raises `block_frees` after releasing and
// then reads `parked_nr`. With a full barrier between each side's write and read, either the
// releaser sees the parked request or the parker sees the release and sends itself in.

// The count of releases, read before the tests a park may follow.
static inline int cow_frees_before_tests(struct cow_session* cs)
{
    int frees = atomic_read(&cs->block_frees);

    smp_mb();
    return frees;
}

void cow_blocks_freed(struct cow_session* cs)
{
    atomic_inc(&cs->block_frees);
    smp_mb__after_atomic();
    if (atomic_read(&cs->parked_nr))
        queue_work(system_wq, &cs->park_work);
}

// Parks bio on cs, taking over a user reference the caller holds on cs; `frees` is what
// cow_frees_before_tests returned before the tests that found the block busy. Any context.
static void cow_park(struct cow_session* cs, struct bio* bio, int frees)
{
    unsigned long flags;

    DEBUG_SYNC_POINT("cow_park:parking");
    spin_lock_irqsave(&cs->park_lock, flags);
    bio_list_add(&cs->parked, bio);
    atomic_inc(&cs->parked_nr);
    spin_unlock_irqrestore(&cs->park_lock, flags);
    smp_mb__after_atomic();
    if (atomic_read(&cs->block_frees) != frees || !is_valid_session(cs))
        queue_work(system_wq, &cs->park_work);
}

// Sends every parked request of the session in again; each one tests its blocks anew and may be
// parked again. Runs in a worker (task context); may sleep.
void cow_park_work(struct work_struct* work)
{
    struct cow_session* cs = container_of(work, struct cow_session, park_work);
    struct bio_list list;
    struct bio* bio;
    struct blk_plug plug;
    unsigned long flags;
    int n = 0;

    spin_lock_irqsave(&cs->park_lock, flags);
    list = cs->parked;
    bio_list_init(&cs->parked);
    for (bio = list.head; bio; bio = bio->bi_next)
        n++;
    atomic_sub(n, &cs->parked_nr);
    spin_unlock_irqrestore(&cs->park_lock, flags);

    // The requests go in under one plug, so that the disk hears of them together rather than
    // once each. Each holds a reference, dropped only once all went in (the plug's requests are
    // on their way to the disk when it is finished): the last one may let a stop free the
    // session, so nothing of cs is touched after it.
    blk_start_plug(&plug);
    while ((bio = bio_list_pop(&list)))
        submit_bio_noacct(bio);
    blk_finish_plug(&plug);
    while (n--)
        dec_users(cs);
}

// Releases the claim of blk in bm (copying or reading) and lets the requests parked on the
// session go in again. Any context.
static inline void cow_release_claim(struct cow_session* cs, struct sp_bitmap* bm, u64 blk)
{
    spbm_unset_bit(bm, blk);
    cow_blocks_freed(cs);
}

// ======================================================================================
// Copy-out
// ======================================================================================

struct bio_set copy_bioset;

// The record in front of a copy-out bio.
static inline struct cow_block_info* cow_copy_info(struct bio* bio)
{
    return (struct cow_block_info*)((char*)bio - sizeof(struct cow_block_info));
}

// A copy-out bio, its record in front of it. Inside block I/O: may wait for memory but starts no
// I/O. One retry. May sleep.
struct bio* alloc_bio(struct block_device* bdev, unsigned short nr_vecs)
{
    struct bio* bio;

    bio = bio_alloc_bioset(bdev, nr_vecs, 0, GFP_NOIO, &copy_bioset);
    if (!bio)
        bio = bio_alloc_bioset(bdev, nr_vecs, 0, GFP_NOIO, &copy_bioset);
    return bio;
}

// The second try may dip into the emergency reserve. May sleep.
struct page* alloc_one_page(void)
{
    struct page* page;

    page = alloc_page(GFP_NOFS);
    if (!page)
        page = alloc_page(GFP_NOFS | __GFP_HIGH);
    return page;
}

// Reads the old contents of block blk from bdev into a fresh page; copy_block_endIO hands them
// to the session's I/O thread. The caller has claimed the block (`copying`). bdev is the
// session's own device: blk counts from its start, and the block layer adds a partition's start
// when the read is submitted. 1 when submitted; 0 after a logged failure, with nothing left
// allocated and no reference held. Task context, without session_list_lock; may sleep.
int cow_block(struct cow_session* cs, u64 blk, struct block_device* bdev)
{
    return cow_block_ref(cs, blk, bdev, 1);
}

// cow_block; with take_ref 0 the caller's user reference goes with the copy-out once it is
// submitted (and stays the caller's when 0 is returned).
static int cow_block_ref(struct cow_session* cs, u64 blk, struct block_device* bdev, int take_ref)
{
    struct cow_block_info* cbi;
    struct page* page;
    struct bio* bio;
    unsigned int len;
    sector_t sector = (blk * (u64)cs->blk_size) >> 9;
    sector_t dev_sectors = bdev_nr_sectors(bdev);

    // A copy-out carries one page; a larger block would be stored half filled.
    if (cs->blk_size > PAGE_SIZE || cs->blk_size < 512) {
        QEL_ERR("COPY_BIO: Unsupported block size %u.", cs->blk_size);
        return 0;
    }
    if (sector >= dev_sectors) {
        QEL_ERR("COPY_BIO: Block %llu past the end of the device.", (unsigned long long)blk);
        return 0;
    }
    // The last block of a device whose size is not a multiple of the block size is read only as
    // far as the device goes; the rest of the page is zeroed (it lies past the device's end).
    len = cs->blk_size;
    if ((dev_sectors - sector) * 512ull < len)
        len = (unsigned int)((dev_sectors - sector) * 512ull);

    bio = alloc_bio(bdev, 1);
    if (!bio) {
        QEL_ERR("COPY_BIO: Failed to allocate bio");
        return 0;
    }
    cbi = cow_copy_info(bio);
    cbi->cs = cs;
    cbi->page = nullptr;
    cbi->tid = 0;
    cbi->blk = blk;

    bio->bi_opf = REQ_OP_READ;
    bio->bi_end_io = copy_block_endIO;
    bio->bi_iter.bi_sector = sector;
    bio->bi_private = cbi;
    bio_associate_blkg_from_css_root(bio, bdev);

    page = alloc_one_page();
    if (!page) {
        QEL_ERR("COPY_BIO: Failed to allocate page!");
        goto out_put_bio;
    }
    cbi->page = page;
    if (len < cs->blk_size)
        memset(page_address(page), 0, cs->blk_size);
    if ((unsigned int)bio_add_page(bio, page, cs->blk_size, 0) != cs->blk_size) {
        QEL_ERR("COPY_BIO: Failed to add page!");
        goto out_free_page;
    }
    bio->bi_iter.bi_size = len;  // the segment keeps the whole block for the store

    if (take_ref)
        inc_users(cs);
    submit_bio_noacct(bio);
    return 1;

out_free_page:
    __free_page(page);
out_put_bio:
    bio->bi_private = nullptr;
    bio_put(bio);
    return 0;
}

// The copy-out read has completed: the same bio becomes the write that stores the old contents
// in the backing file. It is queued before the block is marked `cowed`, so that everything that
// finds the block `cowed` (a held-back write let through, a snapshot request queued behind it)
// comes after the old contents on the I/O thread's first-in-first-out queue.
//
// A failed read is never handed on: its page holds no data, and storing it would present that
// page as the block's old contents. The session is invalidated instead (it cannot present the
// block any more) and the bio is freed here; the block is not marked `cowed`.
//
// Runs in completion context, possibly interrupt context: only irqsave spinlocks (the queue,
// the bitmap, users_lock), no sleeping. Setting `cowed` allocates, if at all, without waiting.
void copy_block_endIO(struct bio* bio)
{
    struct cow_block_info* cbi = (struct cow_block_info*)bio->bi_private;
    struct cow_session* cs = cbi->cs;
    u64 blk = cbi->blk;
    struct io_thread* iot = cs->thread_info->io_threads[cbi->tid];

    bio->bi_private = nullptr;

    if (bio->bi_status != BLK_STS_OK) {
        QEL_ERR("COPY_BIO: Failed to read block %llu.", (unsigned long long)blk);
        invalidate_session(cs, COPY_BLOCK_READ_REASON);
        write_block_endIO(bio);
        cow_release_claim(cs, cs->copying, blk);
        dec_users(cs);
        return;
    }

    bio->bi_end_io = write_block_endIO;
    bio->bi_iter.bi_sector = (blk * (u64)cs->blk_size) >> 9;
    bio->bi_iter.bi_size = cs->blk_size;
    bio->bi_iter.bi_idx = 0;
    bio->bi_iter.bi_bvec_done = 0;
    bio->bi_opf = REQ_OP_WRITE;

    submit(cs, iot, bio);  // from here on the bio is the I/O thread's
    DEBUG_SYNC_POINT("copy_out:queued");
    if (!spbm_set_bit(cs->cowed, blk)) {
        QEL_ERR("Failed to set cowed bit on endIO!");
        invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
    }
    cow_release_claim(cs, cs->copying, blk);
    dec_users(cs);
}

// The I/O thread is done with a copy-out, stored or not: frees its page(s) and the bio.
// Our copy-outs carry single-page segments. Any context.
void write_block_endIO(struct bio* bio)
{
    unsigned short i;

    for (i = 0; i < bio->bi_vcnt; i++) {
        if (bio->bi_io_vec[i].bv_page)
            __free_page(bio->bi_io_vec[i].bv_page);
        bio->bi_io_vec[i].bv_page = nullptr;
    }
    bio_put(bio);
}

// ======================================================================================
// Write interception
// ======================================================================================

// The disk's bios cannot be forwarded through us (no entry of its own, none bound by the agent):
// stop intercepting it and let its bios take the block layer's default path. From then on its
// writes are neither copied nor recorded, so its snapshots cannot be trusted and its tracking has
// gaps: every snapshot session on it is invalidated and every tracking session on it is marked
// as having missed writes, so the agent learns of it.
//
// Runs inside a bio of the disk, so the disk's queue cannot be frozen here: the table is left as
// it is (emptying its entry now could be seen by a bio that found the bit set a moment ago) and
// the record is marked given up, which clears the bits and keeps them clear; a bio that found a
// bit set before that still comes to us and is sent on by the same path. 1 when another pass had
// given the disk up already. May sleep.
static int cow_request_give_up_disk(struct gendisk* disk)
{
    struct saved_sb* ssb = find_ssb(disk);
    struct cow_session* cs;
    struct ct_session* cts;

    if (ssb && atomic_xchg(&ssb->gave_up, 1)) {
        sb_update_disk_flags(disk, smp_load_acquire(&disk->fops));
        return 1;
    }
    // Whatever table the disk runs on now decides its bits (one stacked above us keeps its
    // entry; our own, given up, counts as none).
    sb_update_disk_flags(disk, smp_load_acquire(&disk->fops));

    down_write(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->major == disk->major && cs->first_minor == disk->first_minor)
            invalidate_session(cs, COW_REQ_NO_FORWARD_REASON);
    }
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->major == disk->major && cts->first_minor == disk->first_minor &&
            !atomic_read(&cts->missed_write))
            cts_set_error(cts);
    }
    up_write(&session_list_lock);
    return 0;
}

// Whether the disk's current table still sends its bios to us. Any context.
static inline bool cow_request_is_disk_entry(struct gendisk* disk)
{
    const struct block_device_operations* fops = smp_load_acquire(&disk->fops);

    // The table may be our copy, which stays valid only while this pass counts as in flight.
    DEBUG_SYNC_POINT("cow_request:table_loaded");
    return fops && smp_load_acquire(&fops->submit_bio) == cow_request;
}

// Hands a bio that may pass on to the disk's own entry point. May sleep.
//
// The bio goes to the entry saved at installation, also when the disk's current table is not
// ours: another filter that hooked the disk after us calls us from its own entry, and handing the
// bio to the current table would send it back to that filter, round and round. Only when the
// record is gone as well was our table restored (the bio entered while the disk's last hook was
// being removed); the disk's own table is back then, and the bio is resubmitted to it. A disk
// that still enters us without a record to forward to is given up.
static void cow_request_forward(struct bio* bio)
{
    struct gendisk* disk = bio->bi_bdev->bd_disk;
    submit_bio_fn fn;

    if (unlikely(!cow_request_is_disk_entry(disk)) && !find_ssb(disk)) {
        submit_bio_noacct(bio);
        return;
    }
    fn = get_orig_sb(disk);
    if (fn && fn == smp_load_acquire(&default_request_fn)) {
        // A multi-queue disk's entry enters the disk's queue itself. Holding the entry the block
        // layer took for this bio meanwhile would deadlock any freeze that begins in between
        // (ours around a table swap, the block layer's own for a scheduler switch): the inner
        // entry waits for the thaw, the freeze for the outer entry. So it is given back for the
        // call and taken again for the block layer to drop; the pass itself stays a reader of
        // cow_pass_srcu, which keeps our table alive.
        percpu_ref_put(&disk->queue->q_usage_counter);
        fn(bio);
        percpu_ref_get(&disk->queue->q_usage_counter);
        return;
    }
    if (fn) {
        fn(bio);
        return;
    }
    if (!cow_request_is_disk_entry(disk)) {
        submit_bio_noacct(bio);
        return;
    }
    if (!cow_request_give_up_disk(disk))
        QEL_ERR("failed to get default request fn for device, incrementals would fail");
    submit_bio_noacct(bio);
}

// Records one write, clipped to the tracked device: the record starts at the first sector of
// the write inside the device and counts only the sectors inside it. The bio's position is
// lent to the record and restored at once. Called with session_list_lock held.
static void cow_record_clipped(struct ct_session* cts, struct bio* bio, sector_t first, sector_t end)
{
    struct bvec_iter saved;
    sector_t s = first, e = end;

    if (s < cts->start_sect)
        s = cts->start_sect;
    if (e > cts->start_sect + cts->nr_sects)
        e = cts->start_sect + cts->nr_sects;
    if (e <= s)
        return;  // not the device's write at all
    if (s == first && e == end) {
        record_change(cts, bio, 0);
        return;
    }
    saved = bio->bi_iter;
    bio->bi_iter.bi_sector = s;
    bio->bi_iter.bi_size = (unsigned int)((e - s) << 9);
    record_change(cts, bio, 0);
    bio->bi_iter = saved;
}

static inline bool cts_same_device(struct ct_session* a, struct ct_session* b)
{
    return a == b || (a->major == b->major && a->first_minor == b->first_minor &&
                      a->start_sect == b->start_sect && a->nr_sects == b->nr_sects);
}

// The live snapshot session before `upto` (all of them when upto is null) that the bio falls in
// and whose tracking session is cts's device. Called with session_list_lock held.
static bool cts_recorded_by_session(struct ct_session* cts, struct bio* bio, struct cow_session* upto)
{
    struct cow_session* cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs == upto)
            break;
        if (!cs->cts || is_shutdown(cs) || is_error(cs) || !session_matches_bio(cs, bio))
            continue;
        if (cts_same_device(cs->cts, cts))
            return true;
    }
    return false;
}

// Records a write of sectors [first, end) that passes, once for every tracked device it meets:
// first the tracking sessions of the live snapshot sessions it falls in, in list order, then
// every other tracked device it meets that has not missed a write. A write to the whole disk
// that spans two tracked partitions is thus in the records of both. Called with
// session_list_lock held; does not sleep.
static void cow_request_record(struct bio* bio, sector_t first, sector_t end)
{
    struct cow_session* cs;
    struct ct_session* cts;

    list_for_each_entry(cs, &session_list_head, list) {
        if (!cs->cts || is_shutdown(cs) || is_error(cs) || !session_matches_bio(cs, bio))
            continue;
        if (cts_recorded_by_session(cs->cts, bio, cs))
            continue;
        cow_record_clipped(cs->cts, bio, first, end);
    }
    list_for_each_entry(cts, &ct_list_head, list) {
        if (!cts_matches_bio(cts, bio) || atomic_read(&cts->missed_write))
            continue;
        if (cts_recorded_by_session(cts, bio, nullptr))
            continue;
        cow_record_clipped(cts, bio, first, end);
    }
}

// Passes of cow_request under way are readers of cow_pass_srcu: a pass enters before it reads
// anything of ours (the session list, the hook record's copy of the disk's table it came through)
// and leaves after it touches nothing of ours. A pass may sleep (it takes session_list_lock and may
// wait for memory), which plain RCU would not allow. A stop waits for the passes that began before
// its hook came off; passes that begin meanwhile are not waited for, so a busy disk elsewhere
// cannot keep it waiting.
struct srcu_struct cow_pass_srcu;

// Waits until every pass of cow_request that began before the call has left. A stop calls it
// once its hook is off, before the hook record (whose copy of the disk's table a pass may still be
// reading) can be released. May sleep.
void cow_request_sync(void)
{
    synchronize_srcu(&cow_pass_srcu);
}

// Waits until no pass of cow_request is under way. Called at unload after every hook has been
// removed, so no new pass can begin. May sleep.
void cow_request_wait_idle(void)
{
    synchronize_srcu(&cow_pass_srcu);
}

// Whether a write's page is of a session's backing file (its page cache). Only ever
// compared with the mappings the lent threads registered; the session whose file it is learns
// that its file lies on a snapshotted disk. Called with session_list_lock held.
static int cow_bio_is_backing_file(struct page* page)
{
    struct address_space* m;
    struct cow_session* cs;

    m = folio_mapping(page_folio(page));
    if (!m)
        return 0;
    list_for_each_entry(cs, &session_list_head, list) {
        if (smp_load_acquire(&cs->backing_mapping) == m) {
            if (!READ_ONCE(cs->backing_on_snapshot))
                WRITE_ONCE(cs->backing_on_snapshot, 1);
            return 1;
        }
    }
    return 0;
}

// Whether the write of this pass is the driver's own I/O: the backing file's data, whoever
// writes it to the disk. A registered I/O thread writes it straight from its staging buffer (the
// agent's memory: a file opened for direct I/O); the file's page cache is written back by the
// thread itself or by the flusher, and which of them does is the memory manager's choice. Were
// the flusher's write-back preserved, every preserved block would dirty a new block of the file,
// whose write-back would be preserved in turn, and the file would grow until its filesystem is
// full. The blocks the file takes after the freeze are therefore not preserved (what the README
// says a snapshot guarantees).
//
// Anything else an I/O thread writes is not the backing file's: the filesystem makes it write back
// metadata of any file (a journal checkpoint when the journal is full) and zero blocks it
// allocates. Those are copied out and recorded like any other write; the thread never waits for
// itself there, since a copy-out's claim goes once its read has completed.
//
// Asked once per pass and only once the pass would claim, hold back or record something: a write
// that meets no block of ours and no tracked device passes untouched either way, and the answer
// does not change during the pass. Called with session_list_lock held.
static inline int cow_pass_is_own_io(struct bio* bio, int* known)
{
    if (*known < 0) {
        // The page at the bio's position, not its first vector: a piece cut off a longer write
        // is a clone, which shares the vectors and counts none of its own.
        struct page* first = bio_has_data(bio) ? bio_iter_iovec(bio, bio->bi_iter).bv_page : nullptr;

        *known = first && (cow_bio_is_backing_file(first) ||
                           (folio_test_anon(page_folio(first)) && is_cow_thread()));
    }
    return *known;
}

// The request entry of every hooked disk. Every bio leaves either forwarded to the disk's own
// entry point or resubmitted for a later pass; none is completed here. A write does not reach
// the disk while one of its blocks is being copied out or read through a snapshot device; it is
// resubmitted instead of sleeping (the copy-out read is ahead of it on this task's list), and
// recorded once, on the pass that forwards it. Runs in the submitting task; may sleep.
//
// Reads are neither copied nor recorded and go straight on. A write walks the started sessions
// with session_list_lock held for reading, so writers on several CPUs walk the list at once while
// every change of the list (taken for writing) waits for them. Two writers may test one block at
// the same time; the claim itself is a test-and-set of `copying` in one hold of the bitmap's
// lock, so exactly one of them copies the block out and the others hold their write back.
// Snapshot requests test and claim their blocks with the lock held for writing, so their
// several tests are one step against every writer. A session that got a claim is held by a user
// reference from the claim until its copy-outs have been issued, so its stop waits for them.
// Sectors of the longest piece at `sector` that the disk's queue takes by length: its
// max_sectors, no further than the end of its chunk, ending on a physical block boundary when
// that leaves something, else on a logical one. The block layer measures a read or write the
// same way before it looks at the segments.
static unsigned int cow_request_max_piece(struct block_device* bdev, sector_t sector)
{
    const struct queue_limits* lim = &bdev_get_queue(bdev)->limits;
    unsigned int pbs = bdev_physical_block_size(bdev) >> 9;
    unsigned int lbs = bdev_logical_block_size(bdev) >> 9;
    unsigned int max = lim->max_sectors;
    unsigned int start, end;

    if (lim->chunk_sectors) {
        unsigned int left = lim->chunk_sectors - (unsigned int)(sector % lim->chunk_sectors);
        if (left < max)
            max = left;
    }
    if (!pbs)
        pbs = 1;
    if (!lbs)
        lbs = 1;
    start = (unsigned int)(sector % pbs);
    end = (start + max) / pbs * pbs;
    if (end > start)
        return end - start;
    return max / lbs * lbs;
}

// The block layer below cuts a write beyond the disk's queue limits (its length, its chunk, its
// segments) and sends the rest back through this entry, where it would be claimed and recorded
// a second time. It is cut here first, where the block layer would cut it: the front piece,
// chained to the write, fits the queue and is not cut again; the write itself, advanced past the
// piece, is left in *rest for the caller to resubmit once the piece has been dealt with. So a
// write is recorded and copied out once, as pieces that neither overlap nor leave a gap. Null:
// the write could not be cut and has been ended with an error.
static struct bio* cow_request_cut(struct bio* bio, struct bio** rest)
{
    unsigned int max, segs;
    struct bio* front;
    int sectors;

    *rest = nullptr;
    if (bio_op(bio) != REQ_OP_WRITE)
        return bio;
    // What the block layer sends on without measuring it (one vector that ends inside its page,
    // a queue without chunks) is not cut here either.
    if (!bdev_get_queue(bio->bi_bdev)->limits.chunk_sectors && bio->bi_vcnt == 1 &&
        bio->bi_io_vec[0].bv_len + bio->bi_io_vec[0].bv_offset <= PAGE_SIZE)
        return bio;
    max = cow_request_max_piece(bio->bi_bdev, bio->bi_iter.bi_sector);
    if (!max)
        return bio;
    if (max > ~0u >> 9)
        max = ~0u >> 9;
    sectors = bio_split_rw_at(bio, &bdev_get_queue(bio->bi_bdev)->limits, &segs, max << 9);
    if (sectors == 0)
        return bio;
    if (sectors < 0) {
        bio_io_error(bio);
        return nullptr;
    }
    front = bio_split(bio, sectors, GFP_NOIO, &fs_bio_set);
    if (!front) {
        bio_io_error(bio);
        return nullptr;
    }
    bio_chain(front, bio);
    *rest = bio;
    return front;
}

static void cow_request_pass(struct bio* bio);

void cow_request(struct bio* bio)
{
    int idx = srcu_read_lock(&cow_pass_srcu);

    cow_request_pass(bio);
    srcu_read_unlock(&cow_pass_srcu, idx);
}

static void cow_request_pass(struct bio* bio)
{
    struct ct_session* cts = nullptr;
    struct cow_session* cs;
    struct cow_session* wait_cs = nullptr;  // the session a busy block was met in
    struct cow_claims claims;
    int copy = 0, again = 0, io_thread = -1, ret, frees = 0, wait_frees = 0;
    sector_t first_sector, last_sector;
    struct bio* rest = nullptr;

    // Reads and flushes pass untouched; every odd operation (write, discard, secure erase,
    // write-zeroes) changes the device and is treated as a write.
    if (!op_is_write(bio->bi_opf))
        goto forward;

    bio = cow_request_cut(bio, &rest);
    if (!bio)
        return;

    claims.nr = 0;
    first_sector = bio->bi_iter.bi_sector;
    last_sector = first_sector + (bio->bi_iter.bi_size >> 9);  // one past the last sector

    down_read(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        u64 blk, first_blk, last_blk;
        sector_t start, end;

        if (!session_matches_bio(cs, bio))
            continue;
        if (is_shutdown(cs) || is_error(cs))
            continue;
        DEBUG_SYNC_POINT("cow_request:session_live");
        if (!cts)
            cts = cs->cts;
        // A write to the whole disk may start before the session's partition or run past its
        // end; only the part inside it has blocks of this session.
        start = cs->bdev->bd_start_sect;
        end = start + bdev_nr_sectors(cs->bdev);
        if (start < first_sector)
            start = first_sector;
        if (last_sector < end)
            end = last_sector;
        if (end <= start)
            continue;  // a write of 0 bytes touches no block
        first_blk = cow_sector_to_blk(cs, start);
        last_blk = cow_sector_to_blk(cs, end - 1);
        frees = cow_frees_before_tests(cs);

        for (blk = first_blk; blk <= last_blk; blk++) {
        retest:
            // `cowed` is only ever set while the session lives, so it is tested without its lock:
            // writers on several CPUs do not queue on it for the test that most writes end at.
            // A block is only ever marked `cowed` once no read of the snapshot is forwarded to
            // the live device for it, and no such read starts after, so a `cowed` block may be
            // overwritten at once.
            if (spbm_check_bit_nolock(cs->cowed, blk) == 1)
                continue;
            // The backing file's own data (a backing file on a hooked disk) must not wait for the
            // thread that stores copies in it, and is neither copied nor recorded.
            if (cow_pass_is_own_io(bio, &io_thread))
                goto io_thread_write;
            if (!cow_claims_fit(&claims, cs, blk)) {
                // The runs are used up: their copy-outs go out now, with the lock released, and
                // the walk goes on at this block. Walking the request again from its start on a
                // later pass for every batch would make claiming quadratic in its length. The
                // session's user reference keeps it, and its place in the list, meanwhile; one
                // that was unlinked or failed meanwhile ends the walk, and the write comes back.
                // Whatever was tested of this block before is stale once the lock was let go:
                // the block is tested again from the start.
                inc_users(cs);
                up_read(&session_list_lock);
                cow_claims_issue(&claims);
                DEBUG_SYNC_POINT("cow_request:batch_issued");
                down_read(&session_list_lock);
                dec_users(cs);
                if (list_empty(&cs->list) || is_shutdown(cs) || is_error(cs)) {
                    again = 1;
                    goto claims_done;
                }
                frees = cow_frees_before_tests(cs);
                goto retest;
            }
            // Tested with the lock held and claimed in the same hold: a read of the snapshot
            // sets `reading` only with the lock held exclusively.
            if (spbm_check_bit(cs->reading, blk) == 1) {
                if (!wait_cs) {
                    wait_cs = cs;
                    wait_frees = frees;
                }
                continue;
            }
            // `copying` and the second test of `cowed` are answered by the claim below: a block
            // being copied out is found claimed (ret 2), and one whose copy-out ended since the
            // first test is found `cowed` once claimed. Two lock holds fewer on every first write.
            //
            // A copy-out that failed to mark its block invalidates the session before it
            // releases the claim: a block found free here may belong to a session that has
            // just failed, which claims nothing more.
            if (is_error(cs))
                break;
            DEBUG_SYNC_POINT("cow_request:before_claim");
            ret = spbm_claim_bit(cs->copying, blk);
            if (ret == 0) {
                QEL_ERR("Failed to set cow bit!");
                invalidate_session(cs, "COW_REQ COPYING SET BIT");
                continue;
            }
            if (ret < 0)
                continue;  // past the bitmap: no block of this session
            if (ret == 2) {
                // Being copied out (or claimed by another writer since the tests above): its
                // copy-out goes first.
                if (!wait_cs) {
                    wait_cs = cs;
                    wait_frees = frees;
                }
                continue;
            }
            // Another writer's whole copy-out may have run between the test of `cowed` and the
            // claim; it marks `cowed` before it releases `copying`, so a claim that found
            // `copying` clear after that copy-out finds `cowed` set here. The block's old
            // contents are in the backing file already: the claim is given back.
            if (spbm_check_bit_nolock(cs->cowed, blk) == 1) {
                cow_release_claim(cs, cs->copying, blk);
                continue;
            }
            if (cow_claims_add(&claims, cs, blk))
                inc_users(cs);  // dropped once the run's copy-outs are issued
            copy = 1;
        }
    }
claims_done:
    // A write that passes is recorded while the lock still guarantees that its tracking sessions
    // are listed: the unload unlinks tracking sessions under this lock and then frees them, so a
    // record made after the release could read a freed session.
    if (!copy && !wait_cs && !again) {
        if (last_sector > first_sector) {
            if ((cts || !list_empty(&ct_list_head)) && !cow_pass_is_own_io(bio, &io_thread))
                cow_request_record(bio, first_sector, last_sector);
        } else {
            if (!cts)
                cts = get_cts_session_bio(bio);
            if (cts && !cow_pass_is_own_io(bio, &io_thread))
                record_change(cts, bio, 0);
        }
    }
    // A write that waits for a block of wait_cs keeps the session by a reference taken while
    // the list still holds it; the park takes that reference over.
    if (wait_cs && !copy && !again)
        inc_users(wait_cs);
    up_read(&session_list_lock);

    if (copy) {
        // The write comes back after its copy-outs and finds its own blocks being copied out,
        // or free to overwrite.
        DEBUG_SYNC_POINT("cow_request:claimed");
        cow_claims_issue(&claims);
        submit_bio_noacct(bio);
        goto out;
    }
    if (again) {
        // Its session went away in the middle of the walk: the next pass finds the list as it
        // is now.
        submit_bio_noacct(bio);
        goto out;
    }
    if (wait_cs) {
        DEBUG_SYNC_POINT("cow_request:waits");
        cow_park(wait_cs, bio, wait_frees);
        goto out;
    }
    goto forward;

io_thread_write:
    up_read(&session_list_lock);
forward:
    cow_request_forward(bio);
out:
    // The rest of a cut write goes after this piece and the copy-outs it issued: a later piece
    // that shares a block with this one waits for that block's copy-out, which must not be
    // queued behind it.
    if (rest)
        submit_bio_noacct(rest);
}

// ======================================================================================
// Snapshot device I/O
// ======================================================================================

// Queues a request of the snapshot device lying inside block blk to the I/O thread. A write is
// the snapshot's copy of the block from now on: `cowed` is set and the claim released. The
// direction is read before queueing: once queued, the request is the I/O thread's. Called
// without session_list_lock; any task context.
static void _virt_request_submit(struct cow_session* cs, u64 blk, struct bio* bio)
{
    int write = op_is_write(bio->bi_opf);

    submit(cs, cs->thread_info->io_threads[0], bio);
    if (!write)
        return;
    if (!spbm_set_bit(cs->cowed, blk)) {
        QEL_ERR("Failed to set cowed bit on endIO!");
        invalidate_session(cs, "VIRT SUBMIT COPY BIT");
    }
    cow_release_claim(cs, cs->copying, blk);
}

// The record room in front of a piece that the session's own bio set cut from a request (the
// bio set is made with that much front padding), or null for any other request. Any context.
static inline struct forward_info* virt_embedded_fi(struct cow_session* cs, struct bio* bio)
{
    if (bio->bi_pool != &cs->bioset)
        return nullptr;
    return (struct forward_info*)((char*)bio - sizeof(struct forward_info));
}

// A read forwarded to the live device has completed: the block's `reading` claim goes, and the
// requester's own completion runs with the live device's status and data. Completion context,
// possibly interrupt context: clears a bit, frees a small record, drops a reference.
static void forward_endIO(struct bio* bio)
{
    struct forward_info* fi = (struct forward_info*)bio->bi_private;
    struct cow_session* cs = fi->cs;

    for (u64 b = 0; b < fi->nr; b++)
        spbm_unset_bit(cs->reading, fi->blk + b);
    cow_blocks_freed(cs);
    bio->bi_private = fi->private_;
    bio->bi_end_io = fi->end_io;
    if (fi != virt_embedded_fi(cs, bio))
        kfree(fi);
    // Completing again with the requester's own end_io is all it takes: a bio without BIO_CHAIN
    // completes at once, and a chained one reaches this completion only after its last count
    // went, which cleared the flag. An added count (bio_inc_remaining) would be one that nobody
    // drops, and the request would never end.
    bio_endio(bio);
    dec_users(cs);
}

// Sends a read of nr unchanged blocks from blk on (their `reading` bits claimed) to the live
// device. A piece cut from a larger request carries its record in front of itself; any other
// request gets one allocated. May sleep.
static void _virt_request_forward(struct cow_session* cs, struct block_device* bdev, u64 blk, u64 nr,
                                  struct bio* bio)
{
    struct forward_info* fi = virt_embedded_fi(cs, bio);

    if (!fi)
        fi = (struct forward_info*)kmalloc(sizeof(*fi), GFP_NOIO);
    if (!fi) {
        QEL_ERR("VIRT_REQUEST_READ: Failed to allocate fi.");
        for (u64 b = 0; b < nr; b++)
            spbm_unset_bit(cs->reading, blk + b);
        cow_blocks_freed(cs);
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }
    fi->cs = cs;
    fi->blk = blk;
    fi->nr = nr;
    fi->end_io = bio->bi_end_io;
    fi->private_ = bio->bi_private;

    // Same sector: the snapshot device is numbered like the live device, and with the remapped
    // flag clear the block layer adds the live partition's start on submission.
    bio->bi_bdev = bdev;
    bio_associate_blkg_from_css_root(bio, bdev);
    if (bio_flagged(bio, BIO_REMAPPED))
        bio_clear_flag(bio, BIO_REMAPPED);
    bio->bi_end_io = forward_endIO;
    bio->bi_private = fi;

    inc_users(cs);
    submit_bio_noacct(bio);
}

// Read of block blk. May sleep.
static void _virt_request_read(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    u64 blk = (bio->bi_iter.bi_sector * 512ull) / cs->blk_size;
    int copying, cowed, reading, frees;

    DEBUG_SYNC_POINT("virt_read:tested");
    frees = cow_frees_before_tests(cs);
    down_write(&session_list_lock);
    copying = spbm_check_bit(cs->copying, blk);
    cowed = spbm_check_bit(cs->cowed, blk);
    reading = spbm_check_bit(cs->reading, blk);
    if (copying < 0 || cowed < 0 || reading < 0) {
        // Past the device's last block: nothing to read.
        up_write(&session_list_lock);
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }
    if (!copying && !cowed && !reading) {
        if (!spbm_set_bit(cs->reading, blk)) {
            QEL_ERR("Read failed to set reading bit %llu", (unsigned long long)blk);
            invalidate_session(cs, "VIRT READ BIT");
            up_write(&session_list_lock);
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
        up_write(&session_list_lock);
        _virt_request_forward(cs, bdev, blk, 1, bio);
        return;
    }
    if (cowed && !reading) {
        up_write(&session_list_lock);
        _virt_request_submit(cs, blk, bio);
        return;
    }
    // Being copied out, or another read of it is on its way from the live device: the read
    // waits for that claim to go.
    up_write(&session_list_lock);
    inc_users(cs);
    cow_park(cs, bio, frees);
}

// Write of (part of) block blk, recorded once it goes ahead. May sleep.
static void _virt_request_write(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    u64 spb = cs->blk_size >> 9;
    u64 blk = (bio->bi_iter.bi_sector * 512ull) / cs->blk_size;
    int copying, cowed, reading, frees;

    frees = cow_frees_before_tests(cs);
    down_write(&session_list_lock);
    copying = spbm_check_bit(cs->copying, blk);
    cowed = spbm_check_bit(cs->cowed, blk);
    reading = spbm_check_bit(cs->reading, blk);
    if (copying < 0 || cowed < 0 || reading < 0) {
        up_write(&session_list_lock);
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }

    // Being copied out, or read from the live device for the snapshot: marking it `cowed` now
    // would let the live device be overwritten under that read, which would return the new
    // data. The write waits for the claim to go (and is recorded when it goes in again).
    if (copying || reading) {
        up_write(&session_list_lock);
        DEBUG_SYNC_POINT("virt_write:waits");
        inc_users(cs);
        cow_park(cs, bio, frees);
        return;
    }
    record_change(cs->cts, bio, 1);

    if (cowed) {
        up_write(&session_list_lock);
        _virt_request_submit(cs, blk, bio);
        return;
    }
    if ((bio->bi_iter.bi_sector % spb) != 0 || bio->bi_iter.bi_size != cs->blk_size) {
        // Part of the block: its live contents must be preserved first, so the rest of the
        // block reads back as it was.
        if (!spbm_set_bit(cs->copying, blk)) {
            QEL_ERR("Write failed to set copying bit %llu", (unsigned long long)blk);
            invalidate_session(cs, "VIRT COPYING BIT");
            up_write(&session_list_lock);
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
        up_write(&session_list_lock);
        if (!cow_block(cs, blk, bdev)) {
            QEL_ERR("Write failed to copy block %llu", (unsigned long long)blk);
            invalidate_session(cs, "VIRT WRITE COW");
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
        submit_bio_noacct(bio);
        return;
    }
    // The whole block: nothing of the live block survives, nothing to read.
    if (!spbm_set_bit(cs->copying, blk)) {
        QEL_ERR("Write failed to set copying bit %llu", (unsigned long long)blk);
        invalidate_session(cs, "VIRT FWC COPY BIT");
        up_write(&session_list_lock);
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }
    up_write(&session_list_lock);
    _virt_request_submit(cs, blk, bio);
}

static void _virt_request(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    if (op_is_write(bio->bi_opf))
        _virt_request_write(cs, bdev, bio);
    else
        _virt_request_read(cs, bdev, bio);
}

// Serves a request that lies inside one block, unless its session failed meanwhile (the pieces
// of one request are served one after the other in the same pass). May sleep.
static void virt_serve_piece(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    if (!is_valid_session(cs)) {
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }
    _virt_request(cs, bdev, bio);
}

// Cuts a request of at most one block's length that starts inside a block and runs past its end
// at the block boundary, and serves both parts. May sleep.
static void virt_serve_by_position(struct cow_session* cs, struct block_device* bdev, struct bio* bio);

// Splits off the first `sectors` sectors of bio, chains the piece to it (the request completes
// only after the piece) and serves the piece right away: by position when cut by length, as it
// stands otherwise. 0 when the split failed (the session is invalidated). May sleep.
static int virt_split_submit(struct cow_session* cs, struct block_device* bdev, struct bio* bio, int sectors,
                             bool by_position)
{
    struct bio* piece = bio_split(bio, sectors, GFP_NOIO, &cs->bioset);

    if (!piece) {
        invalidate_session(cs, "VIRT FILE SPLIT");
        return 0;
    }
    bio_chain(piece, bio);
    if (by_position)
        virt_serve_by_position(cs, bdev, piece);
    else
        virt_serve_piece(cs, bdev, piece);
    return 1;
}

static void virt_serve_by_position(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    u64 spb = cs->blk_size >> 9;
    u64 off = bio->bi_iter.bi_sector % spb;
    u64 n = bio_sectors(bio);

    if (off != 0 && off + n > spb) {
        if (!virt_split_submit(cs, bdev, bio, (int)(spb - off), false)) {
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
    }
    virt_serve_piece(cs, bdev, bio);
}

// Looks up the snapshot device of a request and takes a user reference on its session, so that
// neither the replica nor the session can be freed under the pass: the lookup runs under rw_mutex
// for reading (destruction takes it for writing after the disk is gone), only the session and the
// live device are kept, and the reference is taken before the lock is released (a session's stop
// waits for its references after its device is destroyed). 0 with *csp and *bdevp set and the
// reference held; otherwise the request has been completed. May sleep.
static int virt_get_target(struct bio* bio, struct cow_session** csp, struct block_device** bdevp)
{
    struct gendisk* disk = bio->bi_bdev->bd_disk;
    struct blkdev_replica* replica;
    struct cow_session* cs;
    struct block_device* bdev;

    down_read(&rw_mutex);
    replica = get_blkdev_replica(disk->first_minor);
    // A record whose disk is another one belongs to a newer device of the same number, and one
    // without a disk is being removed: neither is this request's device.
    if (!replica || smp_load_acquire(&replica->disk) != disk) {
        up_read(&rw_mutex);
        QEL_ERR("IO on virtual device without clone!");
        bio_endIO(bio, BLK_STS_IOERR);
        return -ENODEV;
    }
    bdev = replica->bdev;
    cs = replica->cs;
    if (!bdev) {
        up_read(&rw_mutex);
        QEL_ERR("clone with no bdev!");
        bio_endIO(bio, BLK_STS_IOERR);
        return -ENODEV;
    }
    if (!cs) {
        up_read(&rw_mutex);
        bio_endIO(bio, BLK_STS_IOERR);
        return -ENODEV;
    }
    inc_users(cs);
    up_read(&rw_mutex);

    *csp = cs;
    *bdevp = bdev;
    return 0;
}

// Reads of unchanged blocks, the bulk of a backup's reads, take a lean path: the longest run of
// unchanged blocks at the start of the request is claimed (`reading`) in one hold of the list
// lock and sent to the live device as one piece, instead of one cut, one lock hold, one pass
// through the live hook and one chained completion per block. A block is unchanged when it is
// neither being copied out, nor preserved, nor being read already; the claims are made with the
// lock held for writing, as for a single block, so no writer claims a block of the run between
// its test and its claim. Returns 0 when the request has been served or failed whole, 1 when a
// run was cut off its front and forwarded (the rest stays in bio), -1 when its first block is
// not unchanged (nothing done). May sleep.
static int virt_read_run(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    sector_t start = bio->bi_iter.bi_sector;
    sector_t end = start + bio_sectors(bio);
    u64 first = (start * 512ull) / cs->blk_size;
    u64 last = (end * 512ull - 1) / cs->blk_size;
    u64 b, nr;
    sector_t run_end;
    struct bio* piece;

    if (!is_valid_session(cs)) {
        bio_endIO(bio, BLK_STS_IOERR);
        return 0;
    }
    DEBUG_SYNC_POINT("virt_read:tested");
    down_write(&session_list_lock);
    for (b = first; b <= last; b++) {
        if (spbm_check_bit(cs->copying, b) != 0 || spbm_check_bit(cs->cowed, b) != 0 ||
            spbm_check_bit(cs->reading, b) != 0)
            break;
        if (!spbm_set_bit(cs->reading, b)) {
            QEL_ERR("Read failed to set reading bit %llu", (unsigned long long)b);
            invalidate_session(cs, "VIRT READ BIT");
            up_write(&session_list_lock);
            for (u64 c = first; c < b; c++)
                spbm_unset_bit(cs->reading, c);
            cow_blocks_freed(cs);
            bio_endIO(bio, BLK_STS_IOERR);
            return 0;
        }
    }
    up_write(&session_list_lock);
    nr = b - first;
    if (!nr)
        return -1;
    run_end = (sector_t)((b * (u64)cs->blk_size) >> 9);
    if (run_end >= end) {
        _virt_request_forward(cs, bdev, first, nr, bio);
        return 0;
    }
    piece = bio_split(bio, (int)(run_end - start), GFP_NOIO, &cs->bioset);
    if (!piece) {
        for (u64 c = first; c < b; c++)
            spbm_unset_bit(cs->reading, c);
        cow_blocks_freed(cs);
        invalidate_session(cs, "VIRT FILE SPLIT");
        bio_endIO(bio, BLK_STS_IOERR);
        return 0;
    }
    bio_chain(piece, bio);
    _virt_request_forward(cs, bdev, first, nr, piece);
    return 1;
}

// One pass over a request of the snapshot device, with a user reference on cs held. May sleep.
static void virt_request_pass(struct cow_session* cs, struct block_device* bdev, struct bio* bio)
{
    u64 spb;

    if (!is_valid_session(cs)) {
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }

    // Requests without data: a flush has nothing of ours to write back (the I/O thread writes
    // through), and the snapshot device announces no discard or write-zeroes.
    if (!bio_has_data(bio)) {
        if (bio_op(bio) == REQ_OP_READ || bio_op(bio) == REQ_OP_WRITE || bio_op(bio) == REQ_OP_FLUSH)
            bio_endIO(bio, BLK_STS_OK);
        else
            bio_endIO(bio, BLK_STS_NOTSUPP);
        return;
    }

    spb = cs->blk_size >> 9;

    // A read: each run of unchanged blocks is forwarded as one piece, each other block is cut
    // off and served by itself, front to back.
    if (!op_is_write(bio->bi_opf)) {
        for (;;) {
            int r = virt_read_run(cs, bdev, bio);
            u64 n;

            if (r == 0)
                return;  // served or failed whole: the request may be gone already
            if (r > 0)
                continue;
            n = spb - bio->bi_iter.bi_sector % spb;  // to the end of the first block
            if (bio_sectors(bio) <= n) {
                virt_serve_piece(cs, bdev, bio);
                return;
            }
            if (!virt_split_submit(cs, bdev, bio, (int)n, false)) {
                bio_endIO(bio, BLK_STS_IOERR);
                return;
            }
        }
    }

    // Cut to blocks: first into pieces of one block's length from the start, then each piece
    // that straddles a block boundary at the boundary. The pieces are served in order within
    // this pass; each one that has to wait is resubmitted by itself and comes back as a pass
    // of its own.
    while (bio->bi_iter.bi_size > cs->blk_size) {
        if (!virt_split_submit(cs, bdev, bio, (int)spb, true)) {
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
    }
    virt_serve_by_position(cs, bdev, bio);
}

// The request entry of the snapshot devices. Each request is cut into pieces that lie inside one
// block, and each piece is served by itself. Failures complete the request with
// an I/O error: it carries no data, and success would hand the requester an unfilled buffer.
// Runs in the submitting task; may sleep.
void virt_request(struct bio* bio)
{
    struct cow_session* cs = nullptr;
    struct block_device* bdev = nullptr;

    if (virt_get_target(bio, &cs, &bdev))
        return;
    virt_request_pass(cs, bdev, bio);
    dec_users(cs);
}
