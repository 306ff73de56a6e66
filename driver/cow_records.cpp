// The change record queue: one record per write that reached a tracked device or a snapshot
// device, queued globally until the agent drains it (GetChangedRecords, version 1 and 2).
#include "driver/cow.h"
#include "driver/session.h"

// The queue, first in first out. record_list_lock (irqsave) guards the list and is taken under
// session_list_lock at most; nothing is allocated, copied to or from user memory, or waited for
// while it is held. The counters are atomics so that the retrieval's wait condition can read
// them without the lock (the wait re-tests after every wake-up). The wait queue is initialised
// at module load.
//
// The list, its lock and its length share one cache line: whoever takes the lock changes all
// three, so one line moves instead of three.
static struct {
    spinlock_t lock;
    struct list_head list;
    atomic_t lenght;
} record_queue ____cacheline_aligned_in_smp = {
    __SPIN_LOCK_UNLOCKED(record_list_lock),
    LIST_HEAD_INIT(record_queue.list),
    ATOMIC_INIT(0),
};
spinlock_t& record_list_lock = record_queue.lock;
struct list_head& record_list = record_queue.list;
atomic_t& record_list_lenght = record_queue.lenght;
atomic_t record_list_unblock = ATOMIC_INIT(0);
wait_queue_head_t record_list_wait_queue;

// Writers do not queue their records on that line: each CPU gathers them in a batch of its own
// (its list, its lock, its count), so that tracked writers on several CPUs share no line. Every
// retrieval and flush first moves every batch, in each CPU's order, to the tail of the queue
// under record_list_lock, so it sees every record queued before it began; what the agent can
// drain is the queue's length plus the batches' counts (records_queued). Records queued on one
// CPU keep their order; two queued on different CPUs may come out either way round, even two
// writes of one task that moved between CPUs. A record names a range that changed; the ranges
// of a drain are a set, and nothing the agent does with them depends on their order.
//
// A batch's lock (irqsave) is taken by its writers and, inside record_list_lock, by the sweep;
// never the other way round. Its count changes under it and is read without it by the wait
// condition. The writer picks the batch of the CPU it runs on and may be moved to another CPU
// before it takes the lock: it then queues on that other batch, correctly, through its lock.
struct record_batch {
    spinlock_t lock;
    struct list_head list;
    atomic_t nr;
} ____cacheline_aligned_in_smp;
static struct record_batch __percpu* record_batches;

// Raised (under record_list_lock) by every unload flush. A retrieval that cannot deliver the
// records it took puts them back only when no unload flush ran meanwhile: after one, their
// tracking sessions may be gone, and the flush would have dropped them had they been queued.
static unsigned int record_flush_gen;

// A retrieval array larger than this is refused: it must be allocated in one piece.
#define CHANGE_RECORDS_MAX_ARRAY_BYTES (64ull << 20)

// ======================================================================================
// Records
// ======================================================================================

// From the cache when it exists, else from the general allocator; freed to the same place.
// Any context when gfp does not sleep.
static void* alloc_common(struct kmem_cache* cache, size_t size, gfp_t gfp)
{
    if (cache)
        return kmem_cache_alloc(cache, gfp);
    return kmalloc(size, gfp);
}

static void free_common(struct kmem_cache* cache, void* obj)
{
    if (!obj)
        return;
    if (cache)
        kmem_cache_free(cache, obj);
    else
        kfree(obj);
}

// Never sleeps: records are made inside block I/O, possibly under session_list_lock.
struct change_record* alloc_change_record(void)
{
    return (struct change_record*)alloc_common(record_cache, sizeof(struct change_record), GFP_ATOMIC);
}

void put_change_record(struct change_record* rec)
{
    free_common(record_cache, rec);
}

// Module load: one empty batch per possible CPU. 0, or -1 when there is no memory for them.
// May sleep.
int init_record_batches(void)
{
    int cpu;

    record_batches = alloc_percpu(struct record_batch);
    if (!record_batches)
        return -1;
    for_each_possible_cpu(cpu) {
        struct record_batch* b = per_cpu_ptr(record_batches, cpu);

        spin_lock_init(&b->lock);
        INIT_LIST_HEAD(&b->list);
        atomic_set(&b->nr, 0);
    }
    return 0;
}

// Module removal, after the unload flushed every batch (or a failed load). May sleep.
void free_record_batches(void)
{
    free_percpu(record_batches);
    record_batches = nullptr;
}

// Moves every CPU's batch to the tail of the queue. Called with record_list_lock held.
static void sweep_record_batches(void)
{
    int cpu;

    if (!record_batches)
        return;
    for_each_possible_cpu(cpu) {
        struct record_batch* b = per_cpu_ptr(record_batches, cpu);
        int n;

        if (!atomic_read(&b->nr))
            continue;
        spin_lock(&b->lock);
        n = atomic_read(&b->nr);
        list_splice_tail_init(&b->list, &record_list);
        atomic_set(&b->nr, 0);
        atomic_add(n, &record_list_lenght);
        spin_unlock(&b->lock);
    }
}

// What a retrieval could take now: the queue and every batch. Read without locks.
int records_queued(void)
{
    int cpu, n = atomic_read(&record_list_lenght);

    if (!record_batches)
        return n;
    for_each_possible_cpu(cpu)
        n += atomic_read(&per_cpu_ptr(record_batches, cpu)->nr);
    return n;
}

// Queues one record of the write `bio` for the tracking session. origin 0: a write to the
// tracked device (sector counted from the device's start); origin 1: a write to a snapshot
// device (its own numbers and sector). A record that cannot be made disables the tracking
// session, so the agent learns that changes were missed. Any task context, session_list_lock
// may be held; does not sleep.
void record_change(struct ct_session* cts, struct bio* bio, int origin)
{
    struct change_record* rec;
    struct record_batch* b;
    unsigned long flags;

    if (!cts)
        return;
    if (atomic_read(&cts->missed_write)) {
        QEL_ERR("%s Error!", "record_change");
        return;
    }
    rec = alloc_change_record();
    if (!rec)
        rec = alloc_change_record();
    if (!rec) {
        QEL_ERR("%s Error!", "record_change");
        cts_set_error(cts);
        return;
    }

    memset(rec, 0, sizeof(*rec));
    if (origin == 0) {
        rec->major = cts->dev >> 20;
        rec->minor = cts->dev & 0xFFFFF;
        rec->start_sector = bio->bi_iter.bi_sector - cts->start_sect;
    } else {
        rec->major = (u64)bio->bi_bdev->bd_disk->major;
        rec->minor = (u64)bio->bi_bdev->bd_disk->first_minor;
        rec->start_sector = bio->bi_iter.bi_sector;
    }
    rec->num_sectors = bio->bi_iter.bi_size / 512 + ((bio->bi_iter.bi_size % 512) ? 1 : 0);
    rec->cts = cts;
    INIT_LIST_HEAD(&rec->list);

    // A drain that is not waiting tests the count itself before it sleeps, so the wake-up (a
    // walk of the wait queue under its lock) is paid only when a drain sleeps. The count's
    // store and the test of the wait queue are ordered by the full barrier of wq_has_sleeper,
    // against the drain's queueing of itself and its test of the count.
    b = raw_cpu_ptr(record_batches);
    spin_lock_irqsave(&b->lock, flags);
    DEBUG_SYNC_POINT("record_change:batch_locked");
    list_add_tail(&rec->list, &b->list);
    atomic_set(&b->nr, atomic_read(&b->nr) + 1);  // a plain store: changed under the lock only
    if (wq_has_sleeper(&record_list_wait_queue))
        wake_up_interruptible_all(&record_list_wait_queue);
    spin_unlock_irqrestore(&b->lock, flags);
}

// ======================================================================================
// Retrieval
// ======================================================================================

// Steps common to both versions, before the array is filled: waits until `size` records are
// queued or an unblock arrives (a signal also ends the wait), consumes the unblock, and moves at
// most `size` records from the head of the queue to `taken`. Answers the `tracking` and
// `inqueue` figures of the request. May sleep (the wait only; the lock is held for the move).
static int take_changed_records(int size, struct list_head* taken, int* tracking, int* inqueue,
                                unsigned int* gen)
{
    struct change_record *rec, *tmp;
    unsigned long flags;
    int n = 0;

    if (size > records_queued() && atomic_read(&record_list_unblock) == 0)
        wait_event_interruptible(record_list_wait_queue,
                                 records_queued() >= size || atomic_read(&record_list_unblock) != 0);
    atomic_set(&record_list_unblock, 0);

    *tracking = any_cts_has_error() ? 0 : 1;

    spin_lock_irqsave(&record_list_lock, flags);
    sweep_record_batches();
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        if (n >= size)
            break;
        list_move_tail(&rec->list, taken);
        if (rec->cts && atomic_read(&rec->cts->missed_write) == 1)
            *tracking = 0;
        atomic_dec(&record_list_lenght);
        n++;
    }
    *inqueue = records_queued();
    *gen = record_flush_gen;
    spin_unlock_irqrestore(&record_list_lock, flags);
    return n;
}

static void free_changed_records(struct list_head* taken)
{
    struct change_record *rec, *tmp;

    list_for_each_entry_safe(rec, tmp, taken, list) {
        list_del(&rec->list);
        put_change_record(rec);
    }
}

// The records taken could not be delivered (the agent's memory could not be written): they go
// back to the head of the queue in their order, so that a bad address loses nothing and the
// next retrieval delivers them. When an unload flush ran since they were taken (gen differs),
// they are dropped as that flush would have dropped them: their tracking sessions may have been
// released. Any task context.
static void return_changed_records(struct list_head* taken, unsigned int gen)
{
    struct change_record* rec;
    unsigned long flags;
    int n = 0;

    list_for_each_entry(rec, taken, list)
        n++;
    spin_lock_irqsave(&record_list_lock, flags);
    if (gen == record_flush_gen) {
        list_splice_init(taken, &record_list);
        atomic_add(n, &record_list_lenght);
        wake_up_interruptible_all(&record_list_wait_queue);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
    free_changed_records(taken);  // empty unless a flush came between
}

// Fills cru (crr->size entries, zeroed by the caller) from the queue; version 1 keeps the low
// 16 bits of the device numbers. The records stay on `taken` until they have been delivered.
// Returns the number of records taken. May sleep.
int ioctl_get_changed_records(struct change_recrod_request* crr, struct change_record_usr* cru,
                              struct list_head* taken, unsigned int* gen)
{
    struct change_record* rec;
    int tracking, inqueue, n, i = 0;

    n = take_changed_records(crr->size, taken, &tracking, &inqueue, gen);
    list_for_each_entry(rec, taken, list) {
        cru[i].major = (u16)(rec->major & 0xFFFF);
        cru[i].minor = (u16)(rec->minor & 0xFFFF);
        cru[i].start_sector = rec->start_sector;
        cru[i].num_sectors = rec->num_sectors;
        i++;
    }
    crr->tracking = tracking;
    crr->inqueue = inqueue;
    return n;
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2* crr, struct change_record_usr_v2* cru,
                                 struct list_head* taken, unsigned int* gen)
{
    struct change_record* rec;
    int tracking, inqueue, n, i = 0;

    n = take_changed_records(crr->size, taken, &tracking, &inqueue, gen);
    list_for_each_entry(rec, taken, list) {
        cru[i].major = rec->major;
        cru[i].minor = rec->minor;
        cru[i].start_sector = rec->start_sector;
        cru[i].num_sectors = rec->num_sectors;
        i++;
    }
    crr->tracking = tracking;
    crr->inqueue = inqueue;
    return n;
}

// The array of `size` entries of `entry` bytes, zeroed; null for a size of 0 (nothing to fill)
// and *bad set when the size cannot be allocated in one piece. May sleep.
static void* alloc_cru(int size, size_t entry, bool* bad)
{
    *bad = false;
    if (size < 0 || (u64)size * entry > CHANGE_RECORDS_MAX_ARRAY_BYTES) {
        *bad = true;
        return nullptr;
    }
    if (size == 0)
        return nullptr;
    void* cru = kvzalloc((size_t)size * entry, GFP_KERNEL);
    if (!cru)
        *bad = true;
    return cru;
}

// Both request versions have one layout; only the array entries differ.
static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2) &&
                  offsetof(struct change_recrod_request, cru) == offsetof(struct change_recrod_request_v2, cru),
              "the two drain requests share one layout");

typedef int (*fill_records_fn)(struct change_recrod_request* crr, void* cru, struct list_head* taken,
                               unsigned int* gen);

static int fill_records_v1(struct change_recrod_request* crr, void* cru, struct list_head* taken,
                           unsigned int* gen)
{
    return ioctl_get_changed_records(crr, (struct change_record_usr*)cru, taken, gen);
}

static int fill_records_v2(struct change_recrod_request* crr, void* cru, struct list_head* taken,
                           unsigned int* gen)
{
    struct change_recrod_request_v2 crr2;
    int n;

    memcpy(&crr2, crr, sizeof(crr2));
    n = ioctl_get_changed_records_v2(&crr2, (struct change_record_usr_v2*)cru, taken, gen);
    memcpy(crr, &crr2, sizeof(crr2));
    return n;
}

// Commands 29 and 42: copy the request in, take up to `size` records into an array of `entry`
// bytes each, copy the request and the array out. The number of records delivered, or -1 (the
// records taken go back to the queue when the agent's memory cannot take them). Takes no
// driver-wide semaphore; may sleep.
static int get_changed_records_cmd(unsigned long arg, size_t entry, fill_records_fn fill)
{
    struct change_recrod_request crr;
    void* cru;
    LIST_HEAD(taken);
    unsigned int gen;
    bool bad;
    int n;

    if (copy_from_user(&crr, (const void __user*)arg, sizeof(crr))) {
        printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", QEL_NAME);  // no line end
        return -1;
    }
    cru = alloc_cru(crr.size, entry, &bad);
    if (bad) {
        QEL_ERR("Could not allocate cru.");
        return -1;
    }
    n = fill(&crr, cru, &taken, &gen);
    if (copy_to_user((void __user*)arg, &crr, sizeof(crr))) {
        QEL_ERR("Failed to copy crr to user space, change tracking is now being disabled.");
        goto out_return;
    }
    if (crr.size && copy_to_user((void __user*)crr.cru, cru, (size_t)crr.size * entry)) {
        QEL_ERR("failed to copy cru to user space, change tracking is now being disabled.");
        goto out_return;
    }
    free_changed_records(&taken);
    kvfree(cru);
    return n;

out_return:
    return_changed_records(&taken, gen);
    kvfree(cru);
    return -1;
}

// Command 29: version 1 records (16-bit device numbers).
int handle_ioctlGetChangedRecords(unsigned long arg)
{
    return get_changed_records_cmd(arg, sizeof(struct change_record_usr), fill_records_v1);
}

// Command 42: version 2 records (64-bit device numbers).
int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
    return get_changed_records_cmd(arg, sizeof(struct change_record_usr_v2), fill_records_v2);
}

// Command 30: a waiting retrieval returns with what is queued; when none waits, the next one
// does not wait. Any task context.
int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
    (void)arg;
    atomic_inc(&record_list_unblock);
    wake_up_interruptible_all(&record_list_wait_queue);
    return 0;
}

// ======================================================================================
// Flushes
// ======================================================================================

// Last close of the control device: nobody will collect the queue. Its records are dropped and
// their tracking sessions marked as having missed writes. May sleep (not under any lock).
void safe_flush_changed_records(void)
{
    struct change_record *rec, *tmp;
    unsigned long flags;
    LIST_HEAD(doomed);

    spin_lock_irqsave(&record_list_lock, flags);
    sweep_record_batches();
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        list_move_tail(&rec->list, &doomed);
        if (rec->cts)
            atomic_set(&rec->cts->missed_write, 1);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);

    atomic_inc(&record_list_unblock);
    wake_up_interruptible_all(&record_list_wait_queue);

    free_changed_records(&doomed);
}

// Unload: drops every queued record without looking at its tracking session, so it is safe
// whether or not those sessions are still there; the unload calls it before it releases them.
void shutdown_flush_changed_recores(void)
{
    struct change_record *rec, *tmp;
    unsigned long flags;
    LIST_HEAD(doomed);

    atomic_inc(&record_list_unblock);
    wake_up_interruptible_all(&record_list_wait_queue);

    spin_lock_irqsave(&record_list_lock, flags);
    record_flush_gen++;
    sweep_record_batches();
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        list_move_tail(&rec->list, &doomed);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);

    free_changed_records(&doomed);
}

// Test entry: a retrieval of at most `size` records whose delivery to the agent fails, with
// `between` run after the records were taken and before they are given back. Returns the
// number taken. May sleep.
int test_failed_retrieval(int size, void (*between)(void))
{
    LIST_HEAD(taken);
    unsigned int gen;
    int tracking, inqueue, n;

    n = take_changed_records(size, &taken, &tracking, &inqueue, &gen);
    if (between)
        between();
    return_changed_records(&taken, gen);
    return n;
}

// Test entry: moves every CPU's batch to the queue, so that its list holds every record queued
// so far in the order a retrieval delivers them. Any task context.
void test_sweep_change_records(void)
{
    unsigned long flags;

    spin_lock_irqsave(&record_list_lock, flags);
    sweep_record_batches();
    spin_unlock_irqrestore(&record_list_lock, flags);
}
