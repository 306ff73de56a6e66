// Snapshot sessions: the registry of started sessions and their user references, creation of a
// session from a start request, start (the moment of the snapshot), stop and teardown, and the
// change-tracking sessions that keep recording writes after their snapshot sessions are gone.
#include "driver/session.h"

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"

__read_mostly LIST_HEAD(session_list_head);
int session_count = 0;
__read_mostly LIST_HEAD(ct_list_head);

// ======================================================================================
// Registry and references
// ======================================================================================

// A bio matches a session when it goes to the session's disk and meets the session's device: a
// write submitted to the whole disk that starts before a partition and runs into it changes that
// partition too, so any overlap counts; a bio without data matches by its first sector. The upper
// bound is exclusive: a write that starts at the first sector of the next partition belongs to
// that partition only. The disk's own numbers are compared, also for a partition numbered under
// another major than its disk.
// Any context; touches nothing but the two records.
bool session_matches_bio(struct cow_session* cs, struct bio* bio)
{
    struct gendisk* disk;

    if (!cs || !cs->bdev || !bio || !bio->bi_bdev)
        return false;
    disk = bio->bi_bdev->bd_disk;
    if (!disk)
        return false;
    // The disk's major, not the one of `dev`: a partition numbered under the extended major has
    // another major than its disk, and its writes would never be matched to its session.
    if (cs->major != disk->major)
        return false;
    if (cs->first_minor != disk->first_minor)
        return false;
    return sector_range_meets(bio->bi_iter.bi_sector, bio->bi_iter.bi_size >> 9, cs->bdev->bd_start_sect,
                              bdev_nr_sectors(cs->bdev));
}

// Runs inside block I/O: the allocation must not start I/O of its own (and must not sleep at all
// when we are called from completion context or with a spinlock held). One retry before giving up.
struct session_node* get_session_node(struct cow_session* cs)
{
    gfp_t gfp = in_atomic() ? GFP_ATOMIC : GFP_NOIO;
    struct session_node* node;

    node = (struct session_node*)kmalloc(sizeof(*node), gfp);
    if (!node)
        node = (struct session_node*)kmalloc(sizeof(*node), gfp);
    if (!node)
        return nullptr;
    inc_users(cs);
    node->cs = cs;
    INIT_LIST_HEAD(&node->list);
    return node;
}

// Drops the node's user reference and frees it; the caller has unlinked it. Any context.
void put_session_node(struct session_node* node)
{
    if (!node)
        return;
    if (node->cs)
        dec_users(node->cs);
    node->cs = nullptr;
    kfree(node);
}

// Called with session_list_lock held (the write path holds it across the lookup and the claim of
// block bits). Returns the number of nodes appended to the caller's list.
u64 get_cow_sessions(struct bio* bio, struct list_head* list)
{
    struct cow_session* cs;
    u64 count = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        if (!session_matches_bio(cs, bio))
            continue;
        if (atomic_read(&cs->error) || atomic_read(&cs->sd))
            continue;
        struct session_node* node = get_session_node(cs);
        if (!node) {
            QEL_ERR("Could not allocate session node!");
            continue;
        }
        list_add_tail(&node->list, list);
        count++;
    }
    return count;
}

// Any context.
void put_cow_sessions(struct list_head* list)
{
    struct session_node *node, *tmp;

    list_for_each_entry_safe(node, tmp, list, list) {
        list_del(&node->list);
        put_session_node(node);
    }
}

// Called with session_list_lock or workLock held. Skips invalidated sessions but not stopping
// ones; takes no reference.
struct cow_session* get_cow_session(struct bio* bio)
{
    struct cow_session* cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (!session_matches_bio(cs, bio))
            continue;
        if (atomic_read(&cs->error))
            continue;
        return cs;
    }
    return nullptr;
}

// Called with session_list_lock or workLock held. Takes no reference; flags are not looked at.
struct cow_session* get_cow_session_by_id(int id)
{
    struct cow_session* cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->clone_id == id)
            return cs;
    }
    return nullptr;
}

// Called with workLock or session_list_lock held; may sleep (node allocation).
int get_all_sessions(struct list_head* list)
{
    struct cow_session* cs;
    int count = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        struct session_node* node = get_session_node(cs);
        if (!node) {
            QEL_ERR("Could not allocate session node!");
            continue;
        }
        list_add_tail(&node->list, list);
        count++;
    }
    return count;
}

// Called with workLock or session_list_lock held.
int get_cow_session_count(void)
{
    struct list_head* pos;
    int count = 0;

    list_for_each(pos, &session_list_head)
        count++;
    return count;
}

// Any context (completion paths drop references).
void inc_users(struct cow_session* cs)
{
    unsigned long flags;

    spin_lock_irqsave(&cs->users_lock, flags);
    cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

// Any context. Never lets the count wrap below 0.
void dec_users(struct cow_session* cs)
{
    unsigned long flags;

    int last;

    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->cs_users > 0)
        cs->cs_users--;
    last = cs->cs_users == 0;
    // Woken under the lock: the stop that waits for the last reference frees the session once it
    // sees 0, so nothing of it may be touched after the count is released.
    if (last)
        wake_up_all(&cs->users_wait);
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

// Any context.
u64 get_users(struct cow_session* cs)
{
    unsigned long flags;
    u64 users;

    spin_lock_irqsave(&cs->users_lock, flags);
    users = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users;
}

int is_error(struct cow_session* cs) { return atomic_read(&cs->error) ? 1 : 0; }
int is_shutdown(struct cow_session* cs) { return atomic_read(&cs->sd) ? 1 : 0; }
int close_files(struct cow_session* cs) { return atomic_read(&cs->close_files) ? 1 : 0; }
int is_valid_session(struct cow_session* cs) { return (atomic_read(&cs->sd) || atomic_read(&cs->error)) ? 0 : 1; }
void set_close_files(struct cow_session* cs) { atomic_inc(&cs->close_files); }

// Any context, interrupts included: no sleeping, no allocation. The test and the raise of `error`
// are one atomic step, so when two paths fail at once only the first one writes its reason and
// the agent always reads the reason of the first failure.
void invalidate_session(struct cow_session* cs, const char* msg)
{
    size_t len;

    if (!cs)
        return;
    if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
        return;
    // Requests parked on the session's blocks go in again and find it failed.
    cow_blocks_freed(cs);
    if (!cs->errorMsg)
        return;
    len = msg ? strnlen(msg, SESSION_ERR_MSG_LEN - 1) : 0;
    if (len)
        memcpy(cs->errorMsg, msg, len);
    memset(cs->errorMsg + len, 0, SESSION_ERR_MSG_LEN - len);
}

// The agent's tasks are recognised by their command name. Any context.
int is_vmo_process(void)
{
    struct task_struct* t = current;

    return (t && strncmp(t->comm, "vmo", 3) == 0) ? 1 : 0;
}

// diff = end - start; the nanoseconds borrow one second when they would go negative.
void calcTimeDiff(struct timespec64* start, struct timespec64* end, struct timespec64* diff)
{
    diff->tv_sec = 0;
    diff->tv_nsec = 0;
    diff->tv_sec = end->tv_sec - start->tv_sec;
    diff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (diff->tv_nsec < 0) {
        diff->tv_nsec += 1000000000L;
        diff->tv_sec -= 1;
    }
}

struct timespec64 current_kernel_time(void)
{
    struct timespec64 ts;

    ktime_get_coarse_real_ts64(&ts);
    return ts;
}

// May sleep.
struct cow_session* alloc_cow_session(void)
{
    struct cow_session* cs = (struct cow_session*)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

    if (!cs)
        return nullptr;
    // Ready from the start: teardown of a session whose creation failed half way waits for its
    // park work like that of any other.
    spin_lock_init(&cs->park_lock);
    bio_list_init(&cs->parked);
    atomic_set(&cs->parked_nr, 0);
    atomic_set(&cs->block_frees, 0);
    INIT_WORK(&cs->park_work, cow_park_work);
    init_waitqueue_head(&cs->users_wait);
    return cs;
}

// ======================================================================================
// Change-tracking sessions
// ======================================================================================

// Same rule as the snapshot match but against the disk's own major, so a partition with an
// extended device number is still tracked. Exclusive upper bound, for the same reason: the first
// sector past a partition belongs to the next one, and recording it here would make the next
// partition's incremental backup carry a write that is not its own.
bool cts_matches_bio(struct ct_session* cts, struct bio* bio)
{
    struct gendisk* disk;

    if (!cts || !bio || !bio->bi_bdev)
        return false;
    disk = bio->bi_bdev->bd_disk;
    if (!disk)
        return false;
    if (cts->major != disk->major || cts->first_minor != disk->first_minor)
        return false;
    return sector_range_meets(bio->bi_iter.bi_sector, bio->bi_iter.bi_size >> 9, cts->start_sect, cts->nr_sects);
}

// Called with session_list_lock held. The first match decides, also when it has missed writes.
struct ct_session* get_cts_session_bio(struct bio* bio)
{
    struct ct_session* cts;

    list_for_each_entry(cts, &ct_list_head, list) {
        if (!cts_matches_bio(cts, bio))
            continue;
        if (atomic_read(&cts->missed_write))
            return nullptr;
        return cts;
    }
    return nullptr;
}

// Called with workLock held (the tracking list changes only under it).
struct ct_session* get_cts_session_cs(struct cow_session* cs)
{
    struct ct_session* cts;

    if (!cs || !cs->bdev)
        return nullptr;
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
            cts->start_sect == cs->bdev->bd_start_sect && cts->nr_sects == bdev_nr_sectors(cs->bdev))
            return cts;
    }
    return nullptr;
}

// May sleep.
struct ct_session* alloc_cts_session(void)
{
    struct ct_session* cts = (struct ct_session*)kzalloc(sizeof(struct ct_session), GFP_KERNEL);

    if (cts)
        INIT_LIST_HEAD(&cts->list);
    return cts;
}

void populate_cts_cs(struct cow_session* cs, struct ct_session* cts)
{
    cts->dev = cs->dev;
    cts->major = cs->major;
    cts->first_minor = cs->first_minor;
    cts->nr_sects = bdev_nr_sectors(cs->bdev);
    cts->start_sect = cs->bdev->bd_start_sect;
    atomic_set(&cts->missed_write, 0);
    atomic_set(&cts->started, 0);
    atomic_set(&cts->reset, 0);
}

// Called with workLock and session_list_lock held.
void start_cts(struct ct_session* cts)
{
    if (atomic_read(&cts->started))
        return;
    if (!atomic_read(&cts->reset))
        list_add_tail(&cts->list, &ct_list_head);
    atomic_set(&cts->started, 1);
}

// Any context.
void cts_set_error(struct ct_session* cts)
{
    if (!cts)
        return;
    QEL_INFO("CTS has been disabled %d.%d[%llu+%llu]", cts->major, cts->first_minor,
             (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
    atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session* cts)
{
    if (!cts)
        return;
    atomic_set(&cts->missed_write, 0);
}

// Asked by the change-record commands, which hold no lock of ours. The walk takes
// session_list_lock: a start links into the list and the unload unlinks and frees its entries,
// and a walk that met either half-way would follow a dangling link. May sleep; called without
// session_list_lock.
int any_cts_has_error(void)
{
    struct ct_session* cts;
    int ret = 0;

    down_write(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
            ret = 1;
            break;
        }
    }
    up_write(&session_list_lock);
    return ret;
}

void error_all_cts(void)
{
    struct ct_session* cts;

    list_for_each_entry(cts, &ct_list_head, list) {
        if (atomic_read(&cts->started))
            cts_set_error(cts);
    }
}

// Called with workLock or session_list_lock held.
void clear_all_cts(void)
{
    struct cow_session* cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->cts)
            atomic_set(&cs->cts->missed_write, 1);
    }
}

// Drops a tracking session's own installation of the hook, if it holds one. `mapped` goes to 0
// in the same step, so no path can drop the same installation twice. May sleep.
static void cts_drop_installation(struct ct_session* cts)
{
    if (!atomic_xchg(&cts->mapped, 0) || !cts->ssb)
        return;
    // A record that counts no installation any more has nothing of ours left to drop.
    if (atomic_read(&cts->ssb->mapped) > 0)
        unset_sb(cts->ssb);
}

// A tracking session that was never linked. May sleep; must not be called with
// session_list_lock held (put_ssb takes sb_mapping_lock).
void free_cts_session(struct ct_session* cts)
{
    if (!cts)
        return;
    cts_drop_installation(cts);
    if (cts->ssb)
        put_ssb(cts->ssb);
    cts->ssb = nullptr;
    kfree(cts);
}

// Unload, after every snapshot session is gone: each tracked disk loses its last installation
// and gets its own table back. The list is emptied under session_list_lock so that no write path
// is inside a lookup while the records go; the hook work happens after the lock is released
// (sb_mapping_lock is never taken under session_list_lock). Caller holds workLock; may sleep.
void stop_all_cts(void)
{
    struct ct_session *cts, *tmp;
    LIST_HEAD(doomed);

    down_write(&session_list_lock);
    list_splice_init(&ct_list_head, &doomed);
    up_write(&session_list_lock);

    // Every record is made under session_list_lock for a tracking session found on the list, so
    // none can name these sessions from here on; the ones already queued (a write recorded after
    // the unload's first flush) are dropped before the sessions go, so that no drain meets a
    // record pointing at a freed tracking session.
    shutdown_flush_changed_recores();

    // The hooks come off first. A bio that entered the handler before may still read our copy of
    // its disk's table, or be on its way to the disk's own entry point through the hook registry:
    // only once no pass is left may the records (and the copies they own) and the registry go.
    list_for_each_entry(cts, &doomed, list)
        cts_drop_installation(cts);
    DEBUG_SYNC_POINT("stop_all_cts:unhooked");
    cow_request_wait_idle();

    list_for_each_entry_safe(cts, tmp, &doomed, list) {
        list_del(&cts->list);
        free_cts_session(cts);
    }
    DEBUG_SYNC_POINT("stop_all_cts:freed");
}

// The tracking session found for the device still holds a record that is no longer the one
// registered for the disk. Move it over: its installation on the old record goes (only when it
// has one; `mapped` drops to 0 so the next start gives it an installation on the new record),
// the writes made meanwhile may be missing, and it takes a hold on the new record before it lets
// go of the old one. Caller holds workLock; may sleep.
static void cts_switch_stale_ssb(struct ct_session* cts, struct saved_sb* ssb)
{
    struct saved_sb* old = cts->ssb;

    QEL_INFO("Found old chage tracking with stale ssb!");
    QEL_INFO("Attempting to unmapp stale ssb!");
    cts_drop_installation(cts);
    cts_set_error(cts);
    grab_ssb(ssb);
    cts->ssb = ssb;
    if (old)
        put_ssb(old);
}

// ======================================================================================
// Creation
// ======================================================================================

// May sleep.
void lock_bdev(struct block_device* bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }
void unlock_bdev(struct block_device* bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

// 0 on success; on failure every slot is empty again. May sleep.
int new_io_threads(struct io_thread** slots, int nr)
{
    for (int i = 0; i < nr; i++) {
        struct io_thread* iot = (struct io_thread*)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
        if (!iot) {
            QEL_ERR("Failed to alloc %dth iothread", i);
            free_io_threads(slots, nr);
            return -ENOMEM;
        }
        init_waitqueue_head(&iot->io_wait);
        init_waitqueue_head(&iot->queue_wait);
        atomic_set(&iot->started, 0);
        iot->thread_pos = 0;
        spin_lock_init(&iot->bio_list_lock);
        atomic_set(&iot->bio_list_count, 0);
        bio_list_init(&iot->bio_list);
        slots[i] = iot;
    }
    return 0;
}

void free_io_threads(struct io_thread** slots, int nr)
{
    for (int i = 0; i < nr; i++) {
        if (slots[i])
            kfree(slots[i]);
        slots[i] = nullptr;
    }
}

// Copies a request text that sits in a fixed field: read no further than the field even when the
// agent left out the terminating zero, and always terminate the copy.
static void copy_request_text(char* dst, size_t dst_size, const char* src, size_t src_size)
{
    size_t len = strnlen(src, src_size);

    if (len >= dst_size)
        len = dst_size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Whether the backing file name with the suffix of snapshot device n fits its field. A cut name
// could name another file, so a name that does not fit is refused, never shortened.
static bool backing_file_fits(const char* src, size_t src_size, int n, size_t dst_size)
{
    size_t len = strnlen(src, src_size);
    size_t digits = 1;

    for (int v = n; v >= 10; v /= 10)
        digits++;
    return len + strlen(".cow_qel") + digits + 1 <= dst_size;
}

// Formats the backing file name; backing_file_fits() said it fits.
static void format_backing_file(char* dst, size_t dst_size, const char* src, size_t src_size, int n)
{
    size_t len = strnlen(src, src_size);

    memcpy(dst, src, len);
    ksnprintf(dst + len, dst_size - len, ".cow_qel%d", n);
}

static bool blk_size_supported(unsigned long bs)
{
    return bs >= SESSION_MIN_BLK_SIZE && bs <= SESSION_MAX_BLK_SIZE && (bs & (bs - 1)) == 0;
}

// Builds a session from a start request: ready to start, not listed, nothing hooked. Null after
// a failure, with its reason logged and nothing left allocated, held or open.
// Caller holds workLock; may sleep.
struct cow_session* new_cow_session(struct snap_shot_request* req)
{
    struct cow_session* cs = nullptr;
    struct io_thread_info* ti;
    struct file* bdev_file;
    struct block_device* bdev;
    struct super_block* sb;
    unsigned long blk_size;
    u64 bits;
    int n, major, minor;
    u32 dev;

    n = next_replica();
    dev = ((u32)req->major << MINORBITS) | (u32)req->minor;
    major = (int)MAJOR(dev);
    minor = (int)MINOR(dev);

    // Refuse a backing file name that would not fit before anything is opened.
    if (n < 0 || !backing_file_fits(req->backing_file, sizeof(req->backing_file), n,
                                    sizeof(((struct other_info*)nullptr)->backing_file))) {
        QEL_ERR("backing file path too long for device (%d,%d).", major, minor);
        return nullptr;
    }

    bdev_file = bdev_file_open_by_dev(MKDEV(major, minor), BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR_OR_NULL(bdev_file)) {
        QEL_ERR("could not get block device info for (%d,%d), please check that the device is mounted: %ld",
                major, minor, bdev_file ? PTR_ERR(bdev_file) : (long)-ENODEV);
        return nullptr;
    }
    bdev = file_bdev(bdev_file);

    // The holder is read with the freeze mutex held so the filesystem cannot go away in between.
    // Only a mounted filesystem's holder is a super_block: a device-mapper target or a RAID set
    // stacked on the device holds it too, and is not mounted.
    lock_bdev(bdev);
    sb = bdev_holder_is_fs(bdev) ? (struct super_block*)bdev->bd_holder : nullptr;
    if (!sb) {
        unlock_bdev(bdev);
        QEL_ERR("please check that the device (%d,%d) is mounted!", major, minor);
        bdev_fput(bdev_file);
        return nullptr;
    }
    blk_size = sb->s_blocksize;
    unlock_bdev(bdev);

    // One copy-out carries one page, and the block arithmetic needs a power of two.
    if (!blk_size_supported(blk_size)) {
        QEL_ERR("unsupported filesystem block size %lu on device (%d,%d).", blk_size, major, minor);
        bdev_fput(bdev_file);
        return nullptr;
    }

    cs = alloc_cow_session();
    if (!cs) {
        QEL_ERR("could not allocate new cow session for (%d,%d).", major, minor);
        bdev_fput(bdev_file);
        return nullptr;
    }
    INIT_LIST_HEAD(&cs->list);

    cs->errorMsg = (char*)kzalloc(SESSION_ERR_MSG_LEN, GFP_KERNEL);
    if (!cs->errorMsg) {
        QEL_ERR("could not allocate error message storage!");
        goto fail_put_handle;
    }
    cs->thread_info = (struct io_thread_info*)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
    if (!cs->thread_info) {
        QEL_ERR("cound not allocate thread info storage for (%d,%d).", major, minor);
        goto fail_put_handle;
    }
    cs->snap_info = (struct snap_info*)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
    if (!cs->snap_info) {
        QEL_ERR("could not allocate snap info storage for (%d,%d).", major, minor);
        goto fail_put_handle;
    }
    cs->other_info = (struct other_info*)kzalloc(sizeof(struct other_info), GFP_KERNEL);
    if (!cs->other_info) {
        QEL_ERR("could not allocate other info storage for (%d,%d).", major, minor);
        goto fail_put_handle;
    }
    if (!bdev->bd_disk) {
        QEL_ERR("could not get disk capacity from the disk for (%d,%d).", major, minor);
        QEL_ERR("please check that the device (%d,%d) is mounted!", major, minor);
        goto fail_put_handle;
    }

    // From here on the handle belongs to the session and put_cow_session releases it.
    cs->bdev_file = bdev_file;
    cs->dev = dev;
    cs->major = bdev->bd_disk->major;
    cs->first_minor = bdev->bd_disk->first_minor;
    cs->bdev = bdev;
    cs->blk_size = (u32)blk_size;
    cs->chunk_len = COW_CHUNK_BYTES / cs->blk_size;

    cs->ssb = get_ssb(bdev->bd_disk);
    if (!cs->ssb) {
        QEL_ERR("could not get saved submit_bio container for device!");
        goto fail;
    }

    // The front padding carries the record of a piece forwarded to the live device.
    if (bioset_init(&cs->bioset, 256, sizeof(struct forward_info), 0)) {
        QEL_ERR("could not allocate the bio set pool!");
        goto fail;
    }

    cs->hw_sector_size = bdev_physical_block_size(bdev);
    copy_request_text(cs->other_info->device_name, sizeof(cs->other_info->device_name),
                      req->device_name, sizeof(req->device_name));
    format_backing_file(cs->other_info->backing_file, sizeof(cs->other_info->backing_file),
                        req->backing_file, sizeof(req->backing_file), n);
    copy_request_text(cs->other_info->device_path, sizeof(cs->other_info->device_path),
                      req->device_path, sizeof(req->device_path));
    copy_request_text(cs->other_info->backing_device, sizeof(cs->other_info->backing_device),
                      req->backing_dev, sizeof(req->backing_dev));

    sema_init(&cs->em_lock, 1);
    if (!init_extent_map(&cs->em)) {
        cs->em = nullptr;
        QEL_ERR("could not create em for (%d,%d).", major, minor);
        goto fail;
    }

    // One bit per block plus a spare one past the end.
    bits = (bdev_nr_sectors(bdev) * SECTOR_SIZE) / cs->blk_size + 1;
    if (init_spbm(&cs->copying, bits)) {
        cs->copying = nullptr;
        QEL_ERR("could not create copying spbm for (%d,%d).", major, minor);
        goto fail;
    }
    if (init_spbm(&cs->cowed, bits)) {
        cs->cowed = nullptr;
        QEL_ERR("could not create cowed spbm for (%d,%d).", major, minor);
        goto fail;
    }
    if (init_spbm(&cs->reading, bits)) {
        cs->reading = nullptr;
        QEL_ERR("could not create reading spbm for (%d,%d).", major, minor);
        goto fail;
    }

    ti = cs->thread_info;
    if (new_io_threads(ti->io_threads, IO_THREADS_PER_SESSION)) {
        QEL_ERR("could not allocate io thread info for (%d,%d).", major, minor);
        goto fail;
    }
    atomic_set(&ti->io_threads_started, 0);
    atomic_set(&ti->io_threads_stop, 0);
    spin_lock_init(&ti->io_threads_lock);
    init_completion(&ti->io_thread_done);

    cs->bfree = req->bfree;
    atomic_set(&cs->sd, 0);
    atomic_set(&cs->error, 0);
    atomic_set(&cs->close_files, 0);
    cs->cs_users = 0;
    spin_lock_init(&cs->users_lock);
    memset(cs->errorMsg, 0, SESSION_ERR_MSG_LEN);
    cs->mode = req->mode;

    if (cs->mode & QEL_MODE_CT) {
        struct ct_session* cts = get_cts_session_cs(cs);
        if (cts) {
            if (cts->ssb != cs->ssb)
                cts_switch_stale_ssb(cts, cs->ssb);
        } else {
            cts = alloc_cts_session();
            if (!cts) {
                QEL_ERR("could not create new change tracking session for device:(%d,%d).", major, minor);
                goto fail;
            }
            populate_cts_cs(cs, cts);
            cts->ssb = cs->ssb;
            grab_ssb(cs->ssb);
            atomic_set(&cts->mapped, 0);
            // Not linked until start; if the start never gets that far, teardown frees it.
            cs->owns_cts = 1;
        }
        cs->cts = cts;
    }
    cs->set_sb = 0;
    cs->started = 0;
    return cs;

fail_put_handle:
    // The handle is not yet recorded in the session.
    bdev_fput(bdev_file);
fail:
    put_cow_session(cs);
    return nullptr;
}

// ======================================================================================
// Start, stop, teardown
// ======================================================================================

// Called with workLock held; takes session_list_lock.
static void unlist_session(struct cow_session* cs)
{
    down_write(&session_list_lock);
    list_del_init(&cs->list);
    up_write(&session_list_lock);
}

// The moment of the snapshot. 0 on success, else 1 or the failed kernel call's error; the caller
// then stops and frees the session. Caller holds workLock; may sleep.
int start_cow_session(struct cow_session* cs)
{
    struct block_device* bdev = cs->bdev;
    struct ct_session* cts = cs->cts;
    struct timespec64 t0, t1, t2, d;
    int major = (int)MAJOR(cs->dev), minor = (int)MINOR(cs->dev);
    int ret, id;

    if (!bdev) {
        QEL_ERR("could not get block device for device (%d,%d).", major, minor);
        return 1;
    }
    if (!cs->ssb) {
        QEL_ERR("could not get saved submit_bio container for device (%d,%d).", major, minor);
        return 1;
    }

    ret = filemap_write_and_wait_range(bdev->bd_mapping, 0, LLONG_MAX_K);
    if (ret) {
        QEL_ERR("filemap_write_and_wait failed for block device (%d,%d).", major, minor);
        return ret;
    }
    // A device without a write cache has nothing to flush: that is fine.
    ret = blkdev_issue_flush(bdev);
    if (ret && ret != -EOPNOTSUPP) {
        QEL_ERR("blkdev_issue_flush failed for block device (%d,%d).", major, minor);
        return ret;
    }

    msleep(200);
    cond_resched();

    t0 = current_kernel_time();
    ret = bdev_freeze(bdev);
    if (ret) {
        QEL_ERR("could not freeze block device (%d,%d).", major, minor);
        return ret;
    }
    t1 = current_kernel_time();
    cs->snap_info->snap_time = (u64)t1.tv_sec;

    if (set_sb(cs->ssb, bdev, cow_request)) {
        QEL_ERR("could not set submit_bio for new session on device (%d,%d)", major, minor);
        bdev_thaw(bdev);
        return 1;
    }
    // Stop drops an installation only when this start made one.
    cs->set_sb = 1;

    down_write(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    if (cts) {
        // The first start gives the tracking session an installation of its own, so the hook
        // stays when this snapshot session goes.
        if (atomic_read(&cts->mapped) == 0) {
            atomic_set(&cts->mapped, 1);
            inc_mapped(cts->ssb);
        }
        cts_clear_error(cts);
        start_cts(cts);
        // Linked now: it lives on the tracking list until unload.
        cs->owns_cts = 0;
    }
    up_write(&session_list_lock);

    ret = bdev_thaw(bdev);
    if (ret) {
        QEL_ERR("could not thaw block device (%d,%d).", major, minor);
        unlist_session(cs);
        return ret;
    }
    t2 = current_kernel_time();

    if (!(cs->mode & USER_SPACE_FILE)) {
        QEL_ERR("Error: USER_SPACE_FILE was not set!");
        unlist_session(cs);
        return 1;
    }

    id = blkdev_clone(cs->dev, cs);
    if (id < 0) {
        unlist_session(cs);
        QEL_ERR("could not set up clone device for device (%d,%d)", major, minor);
        return 1;
    }
    cs->clone_id = id;

    calcTimeDiff(&t0, &t1, &d);
    cs->snap_info->sec_get_freez = (u64)d.tv_sec;
    cs->snap_info->nsec_get_freez = (u64)d.tv_nsec;
    calcTimeDiff(&t0, &t2, &d);
    cs->snap_info->sec_froze = (u64)d.tv_sec;
    cs->snap_info->nsec_froze = (u64)d.tv_nsec;

    session_count++;
    cs->started = 1;
    return 0;
}

// Stops a session, started or not: snapshot device, hook installation, I/O thread; returns once
// no user reference is left. 0, or 1 when the installation could not be dropped.
// Caller holds workLock; may sleep (must hold no spinlock and not session_list_lock, since the
// references it waits for are dropped by paths that take it).
int stop_cow_session(struct cow_session* cs)
{
    struct io_thread_info* ti = cs->thread_info;
    int ret = 0;

    atomic_inc(&cs->sd);

    // Device numbers start at 1; 0 means the start never created one.
    if (cs->clone_id > 0)
        blkdev_unclone(cs->clone_id);

    if (cs->set_sb) {
        if (unset_sb(cs->ssb)) {
            QEL_ERR("could not set submit_bio to original submit_bio for device (%d,%d)",
                    (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
            ret = 1;
        }
        cs->set_sb = 0;
        // A write that read the disk's table (our copy, owned by the hook record this session
        // may be the last to hold) before the hook came off may still be reading it.
        cow_request_sync();
    }

    if (ti) {
        atomic_inc(&ti->io_threads_stop);
        // A session without a thread is not served after its stop: what it has queued ends now
        // with an I/O error, not at the final free. A session with a thread is drained and
        // closed by its thread as it leaves.
        close_queue_without_thread(cs);
        if (ti->io_threads[0])
            wake_up(&ti->io_threads[0]->io_wait);
    }

    // Requests parked on a block of this session go in again now: they find the session stopped
    // and pass (or fail), dropping the references waited for below.
    cow_blocks_freed(cs);
    wait_event(cs->users_wait, get_users(cs) == 0);
    DEBUG_SYNC_POINT("stop_cow_session:no_users");

    if (cs->started) {
        session_count--;
        cs->started = 0;
    }
    return ret;
}

// Frees a session and whatever part of it exists, and releases its holds. The hook installation,
// the snapshot device and the list membership are already gone. May sleep; called without
// session_list_lock (put_ssb takes sb_mapping_lock).
void put_cow_session(struct cow_session* cs)
{
    struct io_thread_info* ti;

    if (!cs) {
        QEL_ERR("%s: cs == NULL!", "put_cow_session");
        return;
    }

    if (cs->errorMsg)
        kfree(cs->errorMsg);
    cs->errorMsg = nullptr;

    ti = cs->thread_info;
    if (ti) {
        // No thread serves the queue any more: whatever is still queued is completed, once, with
        // an error before the queue goes.
        if (ti->io_threads[0])
            drain_io_queue(ti);
        free_io_threads(ti->io_threads, IO_THREADS_PER_SESSION);
        kfree(ti);
        cs->thread_info = nullptr;
    }
    if (cs->snap_info)
        kfree(cs->snap_info);
    cs->snap_info = nullptr;
    if (cs->other_info)
        kfree(cs->other_info);
    cs->other_info = nullptr;

    // A tracking session made for this session whose start never linked it has no other owner.
    if (cs->cts && cs->owns_cts && !atomic_read(&cs->cts->started))
        free_cts_session(cs->cts);
    cs->cts = nullptr;
    cs->owns_cts = 0;

    if (cs->ssb)
        put_ssb(cs->ssb);
    cs->ssb = nullptr;

    if (cs->copying)
        free_spbm(cs->copying);
    if (cs->cowed)
        free_spbm(cs->cowed);
    if (cs->reading)
        free_spbm(cs->reading);
    cs->copying = cs->cowed = cs->reading = nullptr;
    if (cs->em)
        free_extent_map(cs->em);
    cs->em = nullptr;

    // Every parked request went in again before the last reference went; a run of the work
    // queued after that may still be on its way.
    cancel_work_sync(&cs->park_work);
    bioset_exit(&cs->bioset);

    if (cs->bdev && cs->bdev_file)
        bdev_fput(cs->bdev_file);
    cs->bdev = nullptr;
    cs->bdev_file = nullptr;

    kfree(cs);
    DEBUG_SYNC_POINT("put_cow_session:freed");
}
