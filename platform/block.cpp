// The submission loop, request entry dispatch, the multi-queue entry and device cache flushes.
#include <algorithm>
#include <climits>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/block.h"
#include "platform/block_internal.h"
#include "platform/block_model.h"
#include "platform/internal.h"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/symbols.h"
#include "platform/task.h"


namespace blkint {
// Entry accounting of a disk (blkdev.cpp): del_gendisk drains it.
bool disk_enter(struct gendisk* disk);
void disk_exit(struct gendisk* disk);
}  // namespace blkint

namespace {

// The lists of the submission loop this host thread runs, to tell it apart from a loop of
// another host thread that runs as the same task.
thread_local struct bio_list* tls_loop_lists = nullptr;

bool bio_check_eod(struct bio* bio) {
    sector_t nr = bio_sectors(bio);
    if (!nr) return true;
    sector_t limit = bdev_nr_sectors(bio->bi_bdev);
    sector_t s = bio->bi_iter.bi_sector;
    if (nr <= limit && s <= limit - nr) return true;
    printk(KERN_INFO "%s: attempt to access beyond end of device: sector %llu, %u sectors, limit %llu\n",
           bio->bi_bdev->bd_disk ? bio->bi_bdev->bd_disk->disk_name : "?", (unsigned long long)s,
           (unsigned)nr, (unsigned long long)limit);
    return false;
}

// The queue this host thread's bio is inside right now (the entry it is running), to tell a freeze
// from inside the bio that holds the queue.
thread_local struct request_queue* tls_entered_q = nullptr;
// The request entry this host thread dispatched its last bio to, loaded inside the queue: the
// busy-loop check names it without reading a disk's table outside the queue (the table may be
// freed once the queue was frozen and thawed around its swap).
thread_local const void* tls_last_entry = nullptr;
// A task that drops the entry the block layer took for its bio no longer holds the queue: a bio
// it submits may wait for a freeze then (and the freeze for nothing of its). The entry taken back
// is held again.
thread_local struct request_queue* tls_dropped_q = nullptr;
// Raised whenever this thread gives back a queue entry: the table of a bio whose entry was given
// back for a while may change meanwhile (its entry was loaded and called already).
thread_local unsigned long tls_entry_drops = 0;

bool queue_try_enter(struct request_queue* q) {
    q->q_usage_counter.m_count.add(1);
    if (likely(!q->m_frozen.load())) return true;
    q->q_usage_counter.m_count.add(-1);
    wake_up_all(&q->m_freeze_wq);  // a freezer may be waiting for the count to drain
    return false;
}

std::string disk_label(const struct gendisk* disk, const struct block_device* bdev) {
    return std::string(disk->disk_name[0] ? disk->disk_name : "?") + " (block device " +
           std::to_string(MAJOR(bdev->bd_dev)) + ":" + std::to_string(MINOR(bdev->bd_dev)) + ")";
}

// Hands one bio to the request entry its block device announces, as 6.12's __submit_bio does: a
// block device with the has-request-entry bit gets the bio through disk->fops->submit_bio, loaded
// and called inside the queue (bio_queue_enter ... blk_queue_exit); any other goes to
// blk_mq_submit_bio, which enters the queue itself. The disk is also entered for the length of the
// call, so del_gendisk can wait for it; a disk being deleted fails the bio instead.
void dispatch(struct bio* bio) {
    struct block_device* bdev = bio->bi_bdev;
    struct gendisk* disk = bdev->bd_disk;
    if (unlikely(!blkint::disk_enter(disk))) {
        bio_io_error(bio);
        return;
    }
    // From the bit to the table's load the task is in the window a tasks grace period waits for:
    // whoever puts back a table without an entry clears the bits and waits for that first. The
    // window opens before the bit is read (a running task is a holdout of any grace period that
    // begins meanwhile), else a grace period could begin and end between the read and the mark.
    ThreadState& ts = kmodel_thread();
    ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
    if (!bdev_test_flag(bdev, BD_HAS_SUBMIT_BIO)) {
        ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
        blk_mq_submit_bio(bio);
        blkint::disk_exit(disk);
        return;
    }
    kmodel::sync_point("submit_bio:bit-tested");
    struct request_queue* q = disk->queue;
    if (bio_queue_enter(bio)) {
        ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
        blkint::disk_exit(disk);
        return;
    }
    const struct block_device_operations* fops = blkint::disk_fops(disk);
    void (*fn)(struct bio*) = fops ? blkint::fops_slot(&fops->submit_bio) : nullptr;
    ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
    if (likely(fn)) {
        struct request_queue* outer = tls_entered_q;
        tls_entered_q = q;
        tls_last_entry = (const void*)fn;
        const unsigned long drops = tls_entry_drops;
        fn(bio);
        tls_entered_q = outer;
        // Nobody may change the table this bio was dispatched through while it was inside: a
        // swap under a frozen queue waits for it to leave first. An entry that gave its queue
        // reference back for a while let a freeze through then, legitimately.
        const struct block_device_operations* now = blkint::disk_fops(disk);
        if (unlikely(now != fops || (now && blkint::fops_slot(&now->submit_bio) != fn)) && drops == tls_entry_drops &&
            kmodel::fops_swap_check())
            kmodel::report_violation("unfrozen-fops-swap",
                                     "the operations table of " + disk_label(disk, bdev) +
                                         " (or its submit_bio) changed while a bio was inside its request entry: "
                                         "swap it with the queue frozen (blk_mq_freeze_queue)");
        blk_queue_exit(q);
        blkint::disk_exit(disk);
        return;
    }
    // The block layer calls through the table's entry whenever it saw the bit set: a kernel oopses
    // on the null pointer. The bit is tested before the queue is entered, so freezing the queue
    // does not cover it: whoever puts back a table without an entry clears the bits, waits for the
    // tasks between the bit and the table (synchronize_rcu_tasks) and only then swaps.
    blk_queue_exit(q);
    kmodel::report_violation("stale-submit-bit",
                             "a bio of " + disk_label(disk, bdev) +
                                 " saw the has-request-entry bit set and then a table without submit_bio: "
                                 "the kernel calls through null");
    bio_io_error(bio);
    blkint::disk_exit(disk);
}

void submit_bio_wait_endio(struct bio* bio) { complete(static_cast<struct completion*>(bio->bi_private)); }

// Stands in for the soft-lockup detector: a bio that comes back to dispatch with the same
// position and length again and again, with no call into the scheduler in between, for seconds
// of real time, is going round between request entries without end (a kernel would spin on it
// for ever). A bio that waits by resubmitting itself behind other pending bios also comes back
// unchanged without scheduling, but only until the I/O it waits for completes, which takes far
// less. The last few dispatches of a submission loop are kept; a bio that spun this long is a
// violation and is failed, which ends the round.
constexpr int kNoProgressDispatches = 64;
constexpr long long kNoProgressNs = 5000000000LL;

long long real_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct RecentDispatch {
    struct bio* bio;
    sector_t sector;
    unsigned int size;
    unsigned long long sched;
    long long since_ns;
    int times;
};

struct DispatchHistory {
    RecentDispatch slot[8] = {};
    unsigned int next = 0;
    struct bio* last = nullptr;  // the bio dispatched last, and where it went
    sector_t last_sector = 0;
    unsigned int last_size = 0;

    // The busy-loop check: the bio dispatched last comes back unchanged, resubmitted by the entry
    // that had it. True when that made the task go round too often without sleeping.
    bool busy(struct bio* bio) {
        const bool again = bio == last && bio->bi_iter.bi_sector == last_sector && bio->bi_iter.bi_size == last_size;
        // The entry the previous bio went to: the one that sent this bio round again.
        const void* entry = tls_last_entry;
        last = bio;
        last_sector = bio->bi_iter.bi_sector;
        last_size = bio->bi_iter.bi_size;
        tls_last_entry = nullptr;
        return again && kmodel_busy_round("resubmits the bio it is handling, unchanged,", entry);
    }

    // True when the bio has come back unchanged, without a scheduler call, for too long. The
    // clock is read only from a bio's first unchanged return on: a first dispatch costs a scan.
    bool spinning(struct bio* bio) {
        const unsigned long long sched = kmodel_sched_points();
        for (RecentDispatch& r : slot) {
            if (r.bio == bio && r.sector == bio->bi_iter.bi_sector && r.size == bio->bi_iter.bi_size) {
                if (r.sched != sched) {
                    r.sched = sched;
                    r.times = 1;
                    r.since_ns = 0;
                    return false;
                }
                const long long now = real_now_ns();
                if (!r.since_ns)
                    r.since_ns = now;
                return ++r.times >= kNoProgressDispatches && now - r.since_ns >= kNoProgressNs;
            }
        }
        slot[next++ % 8] = RecentDispatch{bio, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, sched, 0, 1};
        return false;
    }
};

}  // namespace

// The largest front piece of a read or write at `sector` the queue takes by length: max_sectors,
// no further than the end of its chunk, cut so that the piece ends on a physical block boundary
// when that leaves something, else on a logical block boundary.
static unsigned int split_sectors(const struct queue_limits* lim, sector_t sector) {
    const unsigned int pbs = std::max(lim->physical_block_size >> SECTOR_SHIFT, 1u);
    const unsigned int lbs = std::max(lim->logical_block_size >> SECTOR_SHIFT, 1u);
    unsigned int max = lim->max_sectors;
    if (lim->chunk_sectors) max = std::min(max, lim->chunk_sectors - (unsigned int)(sector % lim->chunk_sectors));
    const unsigned int start = (unsigned int)(sector % pbs);
    const unsigned int end = (start + max) / pbs * pbs;
    if (end > start) return end - start;
    return max / lbs * lbs;
}

int bio_split_rw_at(struct bio* bio, const struct queue_limits* lim, unsigned* segs, unsigned max_bytes) {
    const unsigned int lbs = std::max(lim->logical_block_size, 512u);
    const unsigned int max_segs = lim->max_segments ? lim->max_segments : 1;
    const unsigned long seg_max = lim->max_segment_size ? lim->max_segment_size : ~0u;
    unsigned int nsegs = 0, bytes = 0;
    struct bvec_iter it = bio->bi_iter;
    uintptr_t prev_end = 0;
    bool first = true;
    while (it.bi_size) {
        const struct bio_vec bv = bio_iter_iovec(bio, it);
        const uintptr_t at = (uintptr_t)page_address(bv.bv_page) + bv.bv_offset;
        if (!first && lim->virt_boundary_mask && ((prev_end | at) & lim->virt_boundary_mask)) goto split;
        {
            unsigned int left = std::min(bv.bv_len, max_bytes - bytes), took = 0;
            while (left && nsegs < max_segs) {
                unsigned long seg = std::min<unsigned long>(left, seg_max);
                const unsigned long mask = lim->seg_boundary_mask;
                const unsigned long to_boundary = mask - ((at + took) & mask) + 1;  // 0: no boundary
                if (to_boundary && to_boundary < seg) seg = to_boundary;
                nsegs++;
                took += (unsigned int)seg;
                left -= (unsigned int)seg;
            }
            bytes += took;
            if (took < bv.bv_len) goto split;
        }
        prev_end = at + bv.bv_len;
        first = false;
        bio_advance_iter(bio, &it, bv.bv_len);
    }
    *segs = nsegs;
    return 0;
split:
    *segs = nsegs;
    bytes = bytes / lbs * lbs;
    if (!bytes) return -EINVAL;
    return (int)(bytes >> SECTOR_SHIFT);
}

struct bio* bio_split_to_limits(struct bio* bio) {
    struct request_queue* q = bio->bi_bdev ? bio->bi_bdev->bd_queue : nullptr;
    const enum req_op op = bio_op(bio);
    if (!q || (op != REQ_OP_READ && op != REQ_OP_WRITE) || !q->limits.max_sectors) return bio;
    // The kernel's fast path: a bio of one vector that ends inside its page goes on without a
    // look at its length or segments, unless the queue has chunks (a clone has no vectors of
    // its own, so it always takes the long way).
    if (!q->limits.chunk_sectors && bio->bi_vcnt == 1 &&
        bio->bi_io_vec[0].bv_len + bio->bi_io_vec[0].bv_offset <= PAGE_SIZE)
        return bio;
    const unsigned int max = split_sectors(&q->limits, bio->bi_iter.bi_sector);
    unsigned int segs;
    const int sectors = max ? bio_split_rw_at(bio, &q->limits, &segs, std::min(max, UINT_MAX >> SECTOR_SHIFT) << SECTOR_SHIFT)
                            : -EINVAL;
    if (sectors == 0) return bio;
    if (sectors < 0) {
        bio_io_error(bio);
        return nullptr;
    }
    struct bio* split = __bio_split_site(bio, sectors, GFP_NOIO, &fs_bio_set, "bio_split_to_limits");
    if (!split) {
        __atomic_store_n(&bio->bi_status, BLK_STS_RESOURCE, __ATOMIC_RELAXED);
        bio_endio(bio);
        return nullptr;
    }
    bio_chain(split, bio);
    submit_bio_noacct(bio);
    return split;
}

void blk_mq_submit_bio(struct bio* bio) {
    struct request_queue* q = bio->bi_bdev ? bio->bi_bdev->bd_queue : nullptr;
    if (!q || !q->mq_submit) {
        bio_io_error(bio);
        return;
    }
    if (bio_queue_enter(bio)) return;
    bio = bio_split_to_limits(bio);
    struct blk_plug* plug = current->plug;
    if (bio && plug) {
        // Held inside the queue, as a plugged request is: a freeze waits for the plug's flush.
        bio_list_add(&plug->m_bios, bio);
        if (++plug->m_count >= BLK_MAX_REQUEST_COUNT) blkint::flush_plug(plug);
        return;
    }
    if (bio) q->mq_submit(bio);
    blk_queue_exit(q);
}

void blkint::flush_plug(struct blk_plug* plug) {
    // Taken off first: the disks' entries may sleep, and a sleep flushes the plug again.
    struct bio_list bios = plug->m_bios;
    bio_list_init(&plug->m_bios);
    plug->m_count = 0;
    while (struct bio* bio = bio_list_pop(&bios)) {
        struct request_queue* q = bio->bi_bdev->bd_queue;
        q->mq_submit(bio);
        blk_queue_exit(q);
    }
}

void blk_start_plug(struct blk_plug* plug) {
    struct task_struct* t = current;
    if (t->plug) return;  // nested: the outer plug holds everything
    bio_list_init(&plug->m_bios);
    plug->m_count = 0;
    t->plug = plug;
}

void blk_finish_plug(struct blk_plug* plug) {
    struct task_struct* t = current;
    if (t->plug != plug) return;  // a nested plug's finish
    blkint::flush_plug(plug);
    t->plug = nullptr;
}

void kmodel_flush_plug_before_sleep() {
    struct task_struct* t = current;
    if (unlikely(t && t->plug && t->plug->m_count)) blkint::flush_plug(t->plug);
}

bool kmodel_plug_left_started(const char* who) {
    struct task_struct* t = current;
    if (likely(!t || !t->plug)) return false;
    kmodel::report_violation("plug-left", std::string(who) + " returned with its plug started");
    blkint::flush_plug(t->plug);
    t->plug = nullptr;
    return true;
}

int bio_queue_enter(struct bio* bio) {
    struct request_queue* q = bio->bi_bdev->bd_disk->queue;
    for (;;) {
        if (likely(queue_try_enter(q))) return 0;
        if (tls_entered_q == q) {
            // Inside this queue's own entry (a bio the entry submitted runs after it returns, so
            // this is a bio that waits in a frozen queue's entry for the freeze that waits for it).
            kmodel::report_violation("freeze-deadlock", "a bio enters the frozen queue of " +
                                                            disk_label(bio->bi_bdev->bd_disk, bio->bi_bdev) +
                                                            " from inside that queue's own entry");
            bio_io_error(bio);
            return -EBUSY;
        }
        // Waiting for the thaw is a voluntary sleep: a tasks grace period no longer waits for a
        // task that tested a bit and sleeps here, and does again once it runs.
        ThreadState& ts = kmodel_thread();
        const bool window = ts.tasks_gen.load(std::memory_order_relaxed) & 1;
        if (window) {
            ts.tasks_paused.store(true, std::memory_order_seq_cst);
            ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
        }
        wait_event(q->m_freeze_wq, !q->m_frozen.load());
        if (window) {
            ts.tasks_gen.fetch_add(1, std::memory_order_seq_cst);
            ts.tasks_paused.store(false, std::memory_order_seq_cst);
        }
    }
}


void percpu_ref_get(struct percpu_ref* ref) {
    kmodel_storm_point();
    ref->m_count.add(1);
    if (ref->m_queue && tls_dropped_q == ref->m_queue && !tls_entered_q) {
        tls_entered_q = tls_dropped_q;
        tls_dropped_q = nullptr;
    }
}

void percpu_ref_put(struct percpu_ref* ref) {
    kmodel_storm_point();
    struct request_queue* q = ref->m_queue;
    if (q && tls_entered_q == q) {
        tls_dropped_q = q;
        tls_entered_q = nullptr;
        tls_entry_drops++;
    }
    ref->m_count.add(-1);
    if (q && unlikely(q->m_frozen.load())) wake_up_all(&q->m_freeze_wq);
}

void blk_queue_exit(struct request_queue* q) {
    q->q_usage_counter.m_count.add(-1);
    if (unlikely(q->m_frozen.load())) wake_up_all(&q->m_freeze_wq);
}

void blk_mq_freeze_queue(struct request_queue* q) {
    might_sleep();
    if (tls_entered_q == q) {
        kmodel::report_violation("freeze-deadlock", "blk_mq_freeze_queue of the queue of " +
                                                        std::string(q->disk ? q->disk->disk_name : "?") +
                                                        " from inside a bio in that queue: it waits for itself");
        return;
    }
    mutex_lock(&q->m_freeze_lock);
    if (++q->m_freeze_depth == 1) q->m_frozen.store(true);
    mutex_unlock(&q->m_freeze_lock);
    wait_event(q->m_freeze_wq, q->q_usage_counter.m_count.sum() == 0);
    kmodel::sync_point("blk_mq_freeze_queue:frozen");
}

void blk_mq_unfreeze_queue(struct request_queue* q) {
    mutex_lock(&q->m_freeze_lock);
    if (q->m_freeze_depth <= 0) {
        mutex_unlock(&q->m_freeze_lock);
        kmodel::report_violation("bad-unlock", "blk_mq_unfreeze_queue of the queue of " +
                                                   std::string(q->disk ? q->disk->disk_name : "?") +
                                                   " that is not frozen");
        return;
    }
    if (--q->m_freeze_depth == 0) {
        q->m_frozen.store(false);
        wake_up_all(&q->m_freeze_wq);
    }
    mutex_unlock(&q->m_freeze_lock);
}

void submit_bio_noacct(struct bio* bio) {
    if (!bio || bio->m_magic != blkint::kBioMagic) {
        kmodel::report_violation("bad-bio", "submit_bio_noacct of a bio that was never initialised or was freed");
        return;
    }
    if (!bio->bi_bdev || !bio->bi_bdev->bd_disk) {
        kmodel::report_violation("bad-bio", "submit_bio_noacct of a bio without a block device");
        return;
    }
    blkint::bio_track_submit(bio);
    // A resubmitted bio completes once more (the model's double-completion bookkeeping).
    bio->m_completed = false;

    struct block_device* bdev = bio->bi_bdev;
    if (bdev_is_partition(bdev) && !bio_flagged(bio, BIO_REMAPPED)) {
        if (!bio_check_eod(bio)) {
            bio_io_error(bio);
            return;
        }
        bio->bi_iter.bi_sector += bdev->bd_start_sect;
        bio_set_flag(bio, BIO_REMAPPED);
    } else if (!bdev_is_partition(bdev) && !bio_check_eod(bio)) {
        bio_io_error(bio);
        return;
    }

    struct task_struct* task = current;
    if (task->bio_list) {
        if (task->bio_list != tls_loop_lists) {
            kmodel::report_violation("shared-task-submission",
                                     "a host thread submits a bio while another thread running as the same task is "
                                     "inside a submission; attach each submitting thread to its own task");
            bio_io_error(bio);
            return;
        }
        bio_list_add(&task->bio_list[0], bio);
        return;
    }

    struct bio_list lists[2];
    bio_list_init(&lists[0]);
    bio_list_init(&lists[1]);
    task->bio_list = lists;
    tls_loop_lists = lists;
    DispatchHistory history;
    do {
        // Older pending bios wait in lists[1] while this one runs; what it submits lands in
        // lists[0] and runs next, in submission order, ahead of the older ones.
        lists[1] = lists[0];
        bio_list_init(&lists[0]);
        if (unlikely(history.busy(bio))) {
            bio_io_error(bio);
        } else if (unlikely(history.spinning(bio))) {
            std::string what = "a bio of " + std::string(bio->bi_bdev->bd_disk->disk_name) + " at sector " +
                               std::to_string((unsigned long long)bio->bi_iter.bi_sector) +
                               " came back to dispatch unchanged for seconds without scheduling: the request "
                               "entries send it round without end";
            kmodel::report_violation("bio-loop", what.c_str());
            bio_io_error(bio);
        } else {
            dispatch(bio);
        }
        bio_list_merge(&lists[0], &lists[1]);
        bio_list_init(&lists[1]);
    } while ((bio = bio_list_pop(&lists[0])));
    task->bio_list = nullptr;
    tls_loop_lists = nullptr;
}

void submit_bio(struct bio* bio) { submit_bio_noacct(bio); }

int submit_bio_wait(struct bio* bio) {
    might_sleep();
    if (current->bio_list) {
        // The bio would wait on this task's own pending list behind the entry that waits for it.
        kmodel::report_violation("sleep-in-submission", "submit_bio_wait called inside a bio submission");
        return -EIO;
    }
    struct completion done;
    init_completion(&done);
    bio->bi_private = &done;
    bio->bi_end_io = submit_bio_wait_endio;
    bio->bi_opf |= REQ_SYNC;
    submit_bio(bio);
    wait_for_completion(&done);
    return blk_status_to_errno(bio->bi_status);
}

int blkdev_issue_flush(struct block_device* bdev) {
    if (!bdev || !bdev->bd_queue || !(bdev->bd_queue->limits.features & BLK_FEAT_WRITE_CACHE)) return -EOPNOTSUPP;
    struct bio bio;
    bio_init(&bio, bdev, nullptr, 0, REQ_OP_FLUSH | REQ_PREFLUSH);
    int ret = submit_bio_wait(&bio);
    return ret;
}

void kmodel_block_init() {
    static std::once_flag once;
    std::call_once(once, [] { register_symbol((const void*)&blk_mq_submit_bio, 0, "blk_mq_submit_bio"); });
}
