// The lent I/O thread and the backing file layout.
//
// The driver starts no threads: for each session the agent lends one of its own threads through
// RunIOThread, and that thread stays in runIOThread until the session stops or fails. It is the
// session's only way to the backing file: it takes bios from the session's queue and carries each
// out against the file through staging buffers in the agent's memory (kfc), using the agent's
// descriptor.
//
// Backing file layout: the device is cut into chunks of chunk_len blocks (131072 bytes). A chunk
// gets a slot of the file the first time the thread writes into it, slots handed out densely in
// order of first write; a new slot is zeroed before use. The chunk -> slot map lives only in the
// thread's extent map, so the file has no meaning without it.
#include "driver/cow.h"
#include "driver/chunk.h"
#include "driver/kfc.h"
#include "driver/session.h"

LIST_HEAD(cow_pids_list);
// Entries in cow_pids_list; changed under cow_thread_lock, read without it by is_cow_thread.
static atomic_t cow_pids_count __read_mostly = ATOMIC_INIT(0);

// The quick answer of is_cow_thread: a registered thread's pid in the slot its pid hashes to,
// when that slot was free at its registration, else counted in cow_pids_unslotted (those are found
// on the list only). Only a thread itself registers and removes itself, so a thread that asks
// about itself sees its own slot or its own count: the slots need no lock. Changed under
// cow_thread_lock.
#define COW_PID_SLOTS 64
static atomic_t cow_pid_slots[COW_PID_SLOTS] __read_mostly;
static atomic_t cow_pids_unslotted __read_mostly = ATOMIC_INIT(0);

static inline unsigned int cow_pid_slot_of(pid_t pid)
{
    return (unsigned int)pid % COW_PID_SLOTS;
}

// Counts the main loop's passes; tests read it to prove that the thread sleeps.
atomic64_t test_io_thread_loops ____cacheline_aligned_in_smp = {0};

#define IO_THREAD_WAIT_MS 5000
#define QUEUE_WAIT_LOW_WATER 256
// Bios taken per hold of io_threads_lock while the queue is long.
#define IO_THREAD_BATCH 16

// ------------------------------------------------------------------ completion helpers

// Sets the status and completes the bio. Any context. The status is stored atomically: a request
// ended here may have pieces chained to it that complete on the I/O thread at the same moment and
// hand their own status up.
void bio_endIO(struct bio* bio, blk_status_t status)
{
    WRITE_ONCE(bio->bi_status, status);
    bio_endio(bio);
}

// Completes a bio that no thread carried out. A copy-out of old contents is only freed by its
// completion and keeps its status; anything else (a snapshot device read or write) did not
// happen and must say so, otherwise a read would report success with an unfilled buffer.
// Any context.
static void complete_unserved(struct bio* bio)
{
    if (bio->bi_end_io == write_block_endIO)
        bio_endio(bio);
    else
        bio_endIO(bio, BLK_STS_IOERR);
}

// ------------------------------------------------------------------ producer side

// Appends bio to the queue and wakes the serving thread. Any context.
void submit(struct cow_session* cs, struct io_thread* iot, struct bio* bio)
{
    struct io_thread_info* ti = cs->thread_info;
    unsigned long flags;

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    if (unlikely(ti->closed)) {
        // No thread will take it: a request queued now would wait until reboot.
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        complete_unserved(bio);
        return;
    }
    bio->bi_next = nullptr;
    bio_list_add(&iot->bio_list, bio);
    atomic_inc(&iot->bio_list_count);
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    // The thread queues itself on io_wait before it tests the count, so a thread that is not on
    // the queue will see this bio; a busy thread costs the producer no walk of the wait queue.
    if (wq_has_sleeper(&iot->io_wait))
        wake_up(&iot->io_wait);
}

// Completes, exactly once, every bio still queued when no thread will serve it (the session
// never got a thread, or its thread has left). Called by session teardown before the queue is
// freed. Any context.
void drain_io_queue(struct io_thread_info* ti)
{
    unsigned long flags;
    int i;

    if (!ti)
        return;
    for (i = 0; i < IO_THREADS_PER_SESSION; i++) {
        struct io_thread* iot = ti->io_threads[i];
        struct bio* bio;

        if (!iot)
            continue;
        spin_lock_irqsave(&ti->io_threads_lock, flags);
        bio = iot->bio_list.head;
        bio_list_init(&iot->bio_list);
        atomic_set(&iot->bio_list_count, 0);
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);

        // Completions run outside the lock: they free pages and bios.
        while (bio) {
            struct bio* next = bio->bi_next;
            bio->bi_next = nullptr;
            complete_unserved(bio);
            bio = next;
        }
    }
}

void close_io_queue(struct io_thread_info* ti)
{
    unsigned long flags;

    if (!ti)
        return;
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    ti->closed = 1;
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    drain_io_queue(ti);
}

int close_queue_without_thread(struct cow_session* cs)
{
    struct io_thread_info* ti = cs->thread_info;
    unsigned long flags;
    int claimed = 0;

    if (!ti)
        return 0;
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    if (atomic_read(&ti->io_threads_started) == 0) {
        atomic_inc(&ti->io_threads_started);
        ti->closed = 1;
        claimed = 1;
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    if (!claimed)
        return 0;
    complete(&ti->io_thread_done);
    drain_io_queue(ti);
    return 1;
}

// ------------------------------------------------------------------ cow-thread registry

// Registers the calling thread; 0 (also when already registered) or -ENOMEM. May sleep.
int add_cow_thread(void)
{
    struct cow_pid_tracker* t;
    struct cow_pid_tracker* e;
    unsigned long flags;
    int found = 0;

    t = (struct cow_pid_tracker*)kmalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    t->pid = current->pid;
    t->slot = -1;
    INIT_LIST_HEAD(&t->list);

    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry(e, &cow_pids_list, list) {
        if (e->pid == t->pid) {
            found = 1;
            break;
        }
    }
    if (!found) {
        unsigned int s = cow_pid_slot_of(t->pid);

        if (atomic_cmpxchg(&cow_pid_slots[s], 0, t->pid) == 0)
            t->slot = (int)s;
        else
            atomic_inc(&cow_pids_unslotted);
        list_add_tail(&t->list, &cow_pids_list);
        atomic_inc(&cow_pids_count);
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);

    if (found)
        kfree(t);
    return 0;
}

// Removes every entry of the calling thread; entries are freed after the lock is released.
// May sleep.
void remove_cow_thread(void)
{
    struct cow_pid_tracker *e, *n;
    unsigned long flags;
    pid_t pid = current->pid;
    LIST_HEAD(gone);

    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry_safe(e, n, &cow_pids_list, list) {
        if (e->pid == pid) {
            list_move_tail(&e->list, &gone);
            if (e->slot >= 0)
                atomic_set(&cow_pid_slots[e->slot], 0);
            else
                atomic_dec(&cow_pids_unslotted);
            atomic_dec(&cow_pids_count);
        }
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);

    list_for_each_entry_safe(e, n, &gone, list) {
        list_del(&e->list);
        kfree(e);
    }
}

// 1 when the calling thread is a registered I/O thread, else 0. Any context.
// Every intercepted write that would claim or record something asks, on every CPU at once, so
// the common answers take no lock: with no I/O thread registered anywhere, or with the caller's
// pid in its slot, or with every registered thread in a slot of its own, the answer is read
// without it. A registered thread asking about itself always sees its own registration.
int is_cow_thread(void)
{
    struct cow_pid_tracker* e;
    unsigned long flags;
    pid_t pid = current->pid;
    int ret = 0;

    if (!atomic_read(&cow_pids_count))
        return 0;
    // An empty slot holds 0, the pid of the idle task that an interrupt may find current.
    if (pid && atomic_read(&cow_pid_slots[cow_pid_slot_of(pid)]) == pid)
        return 1;
    if (!atomic_read(&cow_pids_unslotted))
        return 0;
    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry(e, &cow_pids_list, list) {
        if (e->pid == pid) {
            ret = 1;
            break;
        }
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    return ret;
}

// ------------------------------------------------------------------ thread properties

// Makes the lent thread a proper I/O worker: exempt from the freezer, throttled only against the
// device it writes to, named after its session, high priority, deaf to signals. Nothing is undone
// when the thread leaves. Process context, may sleep.
//
// Only this thread is shielded, by its own blocked mask: the signal table belongs to the whole of
// the agent's process (and is inherited by what it starts), and a table that ignores every signal,
// SIGKILL included, would leave the agent and its children unkillable. SIGKILL cannot be blocked:
// a killed agent ends the thread's service (the main loop).
void adjust_thread_properites(int clone_id, int index)
{
    struct task_struct* t = current;
    char name[TASK_COMM_LEN * 2];
    sigset_t all;

    ksnprintf(name, sizeof(name), "qel_io/%d/%d", clone_id, index);

    task_lock(t);
    t->flags |= PF_NOFREEZE | PF_LOCAL_THROTTLE;
    // At most TASK_COMM_LEN - 1 characters and the terminator.
    __set_task_comm(t, name, sizeof(t->comm));
    task_unlock(t);

    set_user_nice(t, -19);

    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (!fatal_signal_pending(t))
        flush_signals(t);
}

// ------------------------------------------------------------------ file layout

// Forgets a buffer's window when it overlaps [off, off + len). Used on the read cache, which is
// never dirty, so nothing is lost. I/O thread only.
static void ub_forget_overlap(struct user_buffer* ub, loff_t off, loff_t len)
{
    loff_t start = ub->file_pos - ub->pos;

    if (ub->pos > 0 && off < ub->file_pos && start < off + len) {
        ub->pos = 0;
        ub->file_pos = 0;
        ub->used = 0;
        ub->dirty = 0;
    }
}

// Chooses the staging buffer. A write always goes to ubwrite. A read uses ubwrite when the range
// lies wholly inside its window, else ubread.
//
// Reads always see the latest data written: a write that overlaps the read cache's window empties
// the cache, and before a read goes through the read cache (which may refill a whole buffer's
// worth at offset), dirty bytes of ubwrite that overlap that refill range are written out, so the
// file has them (prepare_read_cache). I/O thread only.
struct user_buffer* pickUB(struct cow_session* cs, u64 dir, loff_t offset, size_t len,
                           struct user_buffer* ubread, struct user_buffer* ubwrite)
{
    (void)cs;
    if (dir == 1) {
        ub_forget_overlap(ubread, offset, (loff_t)len);
        return ubwrite;
    }
    if (ubwrite->pos != 0 && ubwrite->file_pos - ubwrite->pos <= offset &&
        offset + (loff_t)len <= ubwrite->file_pos)
        return ubwrite;
    return ubread;
}

// The flush half of the read rule above, done where the backing file is known. 1 when the read
// may go ahead through ubread, 0 when the flush failed. I/O thread only.
static int prepare_read_cache(struct file* file, struct user_buffer* ubread,
                              struct user_buffer* ubwrite, loff_t offset, size_t len)
{
    loff_t reach = (loff_t)(len > (size_t)ubread->size ? len : (size_t)ubread->size);
    loff_t wstart = ubwrite->file_pos - ubwrite->pos;

    if (ubwrite->dirty && ubwrite->pos > 0 && offset < ubwrite->file_pos && wstart < offset + reach)
        return flush_ub(file, ubwrite, 0);
    return 1;
}

// Picks the buffer and moves one piece. The piece's length, or 0 on failure. I/O thread only.
static u32 move_piece(struct cow_session* cs, struct user_buffer* ubread, struct user_buffer* ubwrite,
                      struct file* file, u64 dir, struct bio_vec* piece, loff_t offset)
{
    struct user_buffer* ub = pickUB(cs, dir, offset, piece->bv_len, ubread, ubwrite);

    if (!ub)
        return 0;
    if (ub == ubread && !prepare_read_cache(file, ubread, ubwrite, offset, piece->bv_len))
        return 0;
    return bvec_to_file_f_op(dir, file, ub, piece, offset);
}

static int write_zero_blocks(struct file* file, struct user_buffer* ub, loff_t offset, u32 blk_len, u32 count);

// Zeroes count blocks of blk_len bytes at offset: with one fallocate where the file offers it,
// else by writing zeros through the write-behind buffer. 1 on success, 0 on failure. May sleep.
int zeroBlocks(struct file* file, struct user_buffer* ub, loff_t offset, u32 blk_len, u32 count)
{
    if (file && file->f_op && file->f_op->fallocate) {
        u32 len = blk_len * count;
        long r = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, offset, len);
        if (r == 0)
            return 1;
        if (r != -EOPNOTSUPP)
            QEL_ERR("zeroBlock: fallocate failed: %d", (int)r);
    }
    return write_zero_blocks(file, ub, offset, blk_len, count);
}

// Zeroes count blocks of blk_len bytes at offset by writing zeros through the write-behind
// buffer. 1 on success, 0 on failure. May sleep.
static int write_zero_blocks(struct file* file, struct user_buffer* ub, loff_t offset, u32 blk_len, u32 count)
{
    struct page* page;
    struct bio_vec bv;
    u32 piece, total, done;

    page = alloc_page(GFP_NOFS);
    if (!page)
        page = alloc_page(GFP_NOFS | __GFP_HIGH);
    if (!page) {
        QEL_ERR("zeroBlock: Failed to allocate page!");
        return 0;
    }

    // Blocks larger than a page are written a page at a time.
    piece = blk_len < PAGE_SIZE ? blk_len : (u32)PAGE_SIZE;
    total = blk_len * count;
    memset(page_address(page), 0, piece);
    bv.bv_page = page;
    bv.bv_offset = 0;
    for (done = 0; done < total; done += piece) {
        bv.bv_len = piece < total - done ? piece : total - done;
        if (bvec_to_file_f_op(1, file, ub, &bv, offset + done) != bv.bv_len) {
            __free_page(page);
            return 0;
        }
    }
    __free_page(page);
    return 1;
}

// The thread's memory of the last chunk it mapped. Copy-outs and snapshot reads come in runs of
// neighbouring blocks, so most blocks lie in the chunk of the block before them; a chunk never
// changes slot and em belongs to this thread alone, so the remembered pair stays true for the
// thread's lifetime and the map is searched only when the chunk changes. I/O thread only.
struct slot_hint {
    u64 chunk;
    u64 slot;
    int valid;
};

// Finds the slot of chunk c, giving and zeroing a new one on the first write into it. hint may
// be NULL. 0 with *slot set, or -1 after the caller's message has been printed. I/O thread only.
static int chunk_slot(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                      struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                      u64 dir, u64 blk, u64 c, int sectors, u64* slot, struct slot_hint* hint)
{
    struct extent_node* node;
    u64 chunk_bytes;

    if (hint && hint->valid && hint->chunk == c) {
        *slot = hint->slot;
        return 0;
    }
    node = extent_search(em, c);
    if (node) {
        *slot = node->value;
        goto remember;
    }
    chunk_bytes = (u64)cs->chunk_len * cs->blk_size;
    if (dir != 1) {
        QEL_ERR("READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld", (unsigned long long)blk,
                (unsigned long long)dir, (long long)*pos);
        return -1;
    }
    if (!extent_add(em, c, *pos)) {
        if (sectors)
            QEL_ERR("processSectors: Failed to add extent %llu -> %llu", (unsigned long long)c,
                    (unsigned long long)*pos);
        else
            QEL_ERR("processBlocks: Failed to add extent %llu -> %llu ", (unsigned long long)c,
                    (unsigned long long)*pos);
        return -1;
    }
    *slot = *pos;
    *pos += 1;
    // A new slot lies past everything the read cache can have seen; forgetting an overlap anyway
    // keeps the cache honest whatever the file held before.
    ub_forget_overlap(ubread, (loff_t)(*slot * chunk_bytes), (loff_t)chunk_bytes);
    // A file on a snapshotted disk gets its zeros written: a slot that fallocate left as unwritten
    // extents is partly zeroed by the filesystem with plain writes when data lands in it (ext4
    // converts up to 32 KiB around each write that way), those writes carry no page of the file
    // and are preserved, and each preserved block takes a new slot that causes more of them.
    if (!(READ_ONCE(cs->backing_on_snapshot)
              ? write_zero_blocks(file, ubwrite, (loff_t)(*slot * chunk_bytes), cs->blk_size, cs->chunk_len)
              : zeroBlocks(file, ubwrite, (loff_t)(*slot * chunk_bytes), cs->blk_size, cs->chunk_len))) {
        if (sectors)
            QEL_ERR("processSectors: Failed to zero out extent %llu -> %llu", (unsigned long long)c,
                    (unsigned long long)*slot);
        else
            QEL_ERR("processBlocks: Failed to zero out extent %llu -> %llu", (unsigned long long)c,
                    (unsigned long long)*slot);
        return -1;
    }
remember:
    if (hint) {
        hint->chunk = c;
        hint->slot = *slot;
        hint->valid = 1;
    }
    return 0;
}

// One whole block. blk_size when moved, -1 when its slot could not be found, given or zeroed,
// else the transfer's result (0 on failure). I/O thread only, may sleep.
static u32 do_block(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                    struct extent_map* em, struct file* file, u64 dir, u64 blk, struct bio_vec* bvec,
                    struct slot_hint* hint)
{
    u64 c = blk / cs->chunk_len;
    u64 i = blk % cs->chunk_len;
    u64 slot;
    loff_t offset;

    if (chunk_slot(cs, pos, ubread, ubwrite, em, file, dir, blk, c, 0, &slot, hint))
        return (u32)-1;
    offset = (loff_t)(slot * cs->chunk_len * cs->blk_size + i * cs->blk_size);
    return move_piece(cs, ubread, ubwrite, file, dir, bvec, offset);
}

u32 processBlock(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                 struct extent_map* em, struct file* file, u64 dir, u64 blk, struct bio_vec* bvec)
{
    return do_block(cs, pos, ubread, ubwrite, em, file, dir, blk, bvec, nullptr);
}

// A segment of exactly one aligned block. I/O thread only, may sleep.
static u32 do_blocks(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                     struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec,
                     struct slot_hint* hint)
{
    u64 blk = ((u64)sector << SECTOR_SHIFT) / cs->blk_size;
    u32 done = 0;
    u32 ret;

    while (done < bvec->bv_len) {
        struct bio_vec piece = {bvec->bv_page, cs->blk_size, bvec->bv_offset + done};

        ret = do_block(cs, pos, ubread, ubwrite, em, file, dir, blk, &piece, hint);
        if (ret != cs->blk_size) {
            QEL_ERR("Failed to do IO on block, return value %d expected %d", (int)ret, (int)bvec->bv_len);
            return done ? done : ret;
        }
        done += ret;
        blk++;
    }
    return done;
}

u32 processBlocks(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                  struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec)
{
    return do_blocks(cs, pos, ubread, ubwrite, em, file, dir, sector, bvec, nullptr);
}

// A segment that is not one aligned block, moved 512 bytes at a time. The bytes done, or -1 when
// a slot could not be found, given or zeroed. I/O thread only, may sleep.
static u32 do_sectors(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                      struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec,
                      struct slot_hint* hint)
{
    u32 spb = cs->blk_size / SECTOR_SIZE;
    u32 nr = bvec->bv_len / SECTOR_SIZE;  // a trailing partial sector is never moved
    u32 d = 0;
    u32 j;

    for (j = 0; j < nr; j++) {
        u64 s = sector + j;
        u64 b = (s << SECTOR_SHIFT) / cs->blk_size;
        u64 k = s % spb;
        u64 c = b / cs->chunk_len;
        u64 i = b % cs->chunk_len;
        u64 slot;
        loff_t offset;
        struct bio_vec piece = {bvec->bv_page, SECTOR_SIZE, bvec->bv_offset + d};
        u32 ret;

        if (chunk_slot(cs, pos, ubread, ubwrite, em, file, dir, b, c, 1, &slot, hint))
            return (u32)-1;
        offset = (loff_t)(slot * cs->chunk_len * cs->blk_size + i * cs->blk_size + k * SECTOR_SIZE);
        ret = move_piece(cs, ubread, ubwrite, file, dir, &piece, offset);
        if (ret != SECTOR_SIZE) {
            QEL_ERR("Failed to do IO on sector, return value %d", (int)ret);
            return d;
        }
        d += SECTOR_SIZE;
    }
    return d;
}

u32 processSectors(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                   struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec)
{
    return do_sectors(cs, pos, ubread, ubwrite, em, file, dir, sector, bvec, nullptr);
}

// One single-page segment starting at sector. I/O thread only, may sleep.
static u32 do_bvec(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                   struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec,
                   struct slot_hint* hint)
{
    // A geometry the layout cannot express fails the transfer rather than dividing by zero.
    if (cs->blk_size < SECTOR_SIZE || cs->blk_size % SECTOR_SIZE || !cs->chunk_len)
        return (u32)-1;
    if (((u64)sector << SECTOR_SHIFT) % cs->blk_size || bvec->bv_len != cs->blk_size)
        return do_sectors(cs, pos, ubread, ubwrite, em, file, dir, sector, bvec, hint);
    return do_blocks(cs, pos, ubread, ubwrite, em, file, dir, sector, bvec, hint);
}

u32 processBVEC(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec)
{
    return do_bvec(cs, pos, ubread, ubwrite, em, file, dir, sector, bvec, nullptr);
}

// Carries out one queued bio against the backing file and completes it exactly once. A failure
// fails the bio and the session. hint (may be NULL) is the thread's last chunk -> slot pair.
// I/O thread only, may sleep.
static void do_bio(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                   struct user_buffer* ubwrite, struct extent_map* em, struct file* file, struct bio* bio,
                   struct slot_hint* hint)
{
    struct bvec_iter iter;
    struct bio_vec bvec;
    sector_t sector;
    u64 dir;

    if (!is_valid_session(cs)) {
        bio_endIO(bio, BLK_STS_IOERR);
        return;
    }

    dir = bio->bi_opf & 1;
    sector = bio->bi_iter.bi_sector;
    bio_for_each_segment(bvec, bio, iter) {
        u32 ret = do_bvec(cs, pos, ubread, ubwrite, em, file, dir, sector, &bvec, hint);
        if (ret != bvec.bv_len) {
            QEL_ERR("Failed to do file io!");
            invalidate_session(cs, "FILE IO ERROR");
            bio_endIO(bio, BLK_STS_IOERR);
            return;
        }
        sector += bvec.bv_len >> SECTOR_SHIFT;
    }
    bio_endio(bio);
}

void processBIO(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                struct user_buffer* ubwrite, struct extent_map* em, struct file* file, struct bio* bio)
{
    do_bio(cs, pos, ubread, ubwrite, em, file, bio, nullptr);
}

// ------------------------------------------------------------------ the thread

// The staging buffer must hold the one-block read cache and at least one block of write-behind,
// and lie in memory the agent has mapped; otherwise a copy would run past the agent's buffer.
static int buffer_usable(struct cow_session* cs, const struct w5_thread_info* info)
{
    if (!cs->blk_size || info->buffer_size <= 0)
        return 0;
    if ((u64)info->buffer_size < 2ull * cs->blk_size)
        return 0;
    return access_ok((const void __user*)(unsigned long)info->user_addr, (unsigned long)info->buffer_size);
}

// A lent thread that could not even set itself up (no map, no registry entry) leaves at once.
// If its session never had a thread, nobody would ever serve it: reads of preserved blocks would
// wait for good and the thread wait would run into its timeout. The failed thread therefore takes
// the session's one thread slot, fails the session so the agent reads why and every later
// request ends at once, and completes what is queued. A session that already has its thread is
// left alone. May sleep.
static void fail_session_without_thread(int session_id)
{
    struct cow_session* cs;

    down(&workLock);
    cs = get_cow_session_by_id(session_id);
    if (cs)
        inc_users(cs);
    up(&workLock);
    if (!cs)
        return;

    if (close_queue_without_thread(cs)) {
        QEL_ERR("Disabling QEL session (%d) due to thread error.", cs->clone_id);
        invalidate_session(cs, "THREAD ERROR");
    }
    dec_users(cs);
}

// The agent's lent thread: serves the session's queue until the session stops or fails, then
// drains the queue and returns. Process context of the agent, sleeps.
void runIOThread(struct w5_thread_info info)
{
    struct extent_map* em = nullptr;
    struct cow_session* cs = nullptr;
    struct file* file = nullptr;
    struct io_thread_info* ti;
    struct io_thread* iot;
    struct user_buffer ubread;
    struct user_buffer ubwrite;
    struct slot_hint hint;
    unsigned long flags;
    u64 pos = 0;
    int started, index;

    memset(&ubread, 0, sizeof(ubread));
    memset(&ubwrite, 0, sizeof(ubwrite));
    memset(&hint, 0, sizeof(hint));

    if (!init_extent_map(&em)) {
        QEL_ERR("could not allocate extent map!");
        em = nullptr;
        fail_session_without_thread(info.session_id);
        goto out;
    }
    if (add_cow_thread()) {
        QEL_ERR("could not add thread!");
        fail_session_without_thread(info.session_id);
        goto out;
    }

    down(&workLock);
    cs = get_cow_session_by_id(info.session_id);
    if (!cs) {
        up(&workLock);
        QEL_ERR("started new thread without a session, thread exiting.");
        goto out;
    }
    inc_users(cs);
    up(&workLock);

    ti = cs->thread_info;
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    started = atomic_inc_return(&ti->io_threads_started);
    if (started > 1) {
        // A session takes one thread in its lifetime; this one leaves the queue alone.
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        complete(&ti->io_thread_done);
        goto out;
    }
    index = started - 1;
    iot = ti->io_threads[index];
    atomic_inc(&iot->started);
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);

    if (!buffer_usable(cs, &info)) {
        // The slot is taken, so this thread still drains the queue; the session fails so the
        // agent reads why.
        QEL_ERR("COW Thread (%d) buffer of %d bytes at %p is unusable for block size %u.", info.id,
                info.buffer_size, (void*)(unsigned long)info.user_addr, cs->blk_size);
        QEL_ERR("Disabling QEL session (%d) due to file error.", cs->clone_id);
        invalidate_session(cs, "FILE ERROR");
        complete(&ti->io_thread_done);
        goto serve;
    }

    ubread.addr = (unsigned long)info.user_addr;
    ubread.size = (int)cs->blk_size;
    ubwrite.addr = (unsigned long)info.user_addr + cs->blk_size;
    ubwrite.size = info.buffer_size - (int)cs->blk_size;

    file = fget((unsigned int)info.file_fd);
    if (!file) {
        QEL_ERR("COW Thread (%d) could not get file handle.", info.id);
        QEL_ERR("Disabling QEL session (%d) due to file error.", cs->clone_id);
        invalidate_session(cs, "FILE ERROR");
    } else {
        smp_store_release(&cs->backing_mapping, file->f_mapping);
    }

    adjust_thread_properites(cs->clone_id, index);
    complete(&ti->io_thread_done);
    QEL_INFO("qel_io: Thread(%d) with user space address %p + %d", index,
             (void*)(unsigned long)info.user_addr, info.buffer_size);

serve:
    for (;;) {
        struct bio_list batch;
        struct bio* bio;
        int wake_queue = 0;
        // A close request only wakes the thread; it does not keep it awake. Once seen, the
        // thread sleeps on the other conditions again, so a set flag never makes it spin.
        int closing = close_files(cs);

        atomic64_inc(&test_io_thread_loops);
        wait_event_interruptible_timeout(iot->io_wait,
                                         atomic_read(&iot->bio_list_count) > 0 ||
                                             atomic_read(&ti->io_threads_stop) > 0 || is_error(cs) ||
                                             (!closing && close_files(cs)),
                                         msecs_to_jiffies(IO_THREAD_WAIT_MS));
        // The agent is being killed: the thread's service ends as if it had left, the session
        // failing with its reason and what is queued ending with an I/O error below. Any other
        // signal is blocked; one still marked pending would end each wait at once.
        if (fatal_signal_pending(current)) {
            if (!is_error(cs)) {
                QEL_ERR("COW Thread (%d) was killed.", index);
                QEL_ERR("Disabling QEL session (%d) due to thread error.", cs->clone_id);
                invalidate_session(cs, "THREAD ERROR");
            }
        } else if (signal_pending(current)) {
            flush_signals(current);
        }

        // Take the head bio. While more than QUEUE_WAIT_LOW_WATER stay queued after a take, no
        // wake of queue_wait is due, so a few more may come along in the same lock hold; taken
        // one at a time, they would have been handled no differently.
        bio_list_init(&batch);
        spin_lock_irqsave(&ti->io_threads_lock, flags);
        bio = bio_list_pop(&iot->bio_list);
        if (bio) {
            int left = atomic_dec_return(&iot->bio_list_count);
            int taken = 1;

            bio_list_add(&batch, bio);
            while (taken < IO_THREAD_BATCH && left > QUEUE_WAIT_LOW_WATER &&
                   (bio = bio_list_pop(&iot->bio_list))) {
                left = atomic_dec_return(&iot->bio_list_count);
                bio_list_add(&batch, bio);
                taken++;
            }
            if (left < QUEUE_WAIT_LOW_WATER)
                wake_queue = 1;
        }
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        if (wake_queue)
            wake_up_all(&iot->queue_wait);

        // In queue order, each completed exactly once; a stop or failure seen between two of
        // them completes the rest unserved, as if they had still been queued.
        while ((bio = bio_list_pop(&batch))) {
            if (atomic_read(&ti->io_threads_stop) > 0 || is_error(cs))
                complete_unserved(bio);
            else
                do_bio(cs, &pos, &ubread, &ubwrite, em, file, bio, &hint);
            cond_resched();
        }

        if (atomic_read(&ti->io_threads_stop) > 0 || is_error(cs)) {
            int empty;

            // Leaving and closing the queue are one step against submit: a request either came
            // before (and is completed on the next round) or finds the queue closed.
            spin_lock_irqsave(&ti->io_threads_lock, flags);
            empty = atomic_read(&iot->bio_list_count) == 0;
            if (empty)
                ti->closed = 1;
            spin_unlock_irqrestore(&ti->io_threads_lock, flags);
            if (empty)
                break;
        }
    }
    // The write-behind buffer is not flushed: the thread leaves only when the session is
    // stopping or has failed, and the backing file's content is then no longer used.

out:
    // The file's pages written back from now on are the file's like any other's: another file
    // may come to live where its page cache was.
    if (cs && file)
        smp_store_release(&cs->backing_mapping, nullptr);
    kernel_close_file(file);
    if (em)
        free_extent_map(em);
    if (cs)
        dec_users(cs);
    remove_cow_thread();
    DEBUG_SYNC_POINT("io_thread:left");
}
