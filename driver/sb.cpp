// Request hook registry: one saved_sb per hooked disk. It keeps the disk's own operations table
// and a private copy of it whose submit_bio is our handler; installing points the disk at the
// copy, restoring points it back.
//
// Records live in sb_hash, 4096 buckets keyed by the disk's device number. sb_mapping_lock
// guards every change of a bucket chain and the lookups made to change one; it is taken alone,
// irqsave, and nothing allocates, sleeps or touches a device under it. The lookup of every bio
// (get_orig_sb) takes no lock: it walks the chain inside an RCU read-side section. So a record
// taken off its chain is reused or freed only after a grace period (sb_restore waits for one
// before it re-initialises the link), and the bucket array is freed after one.
#include "driver/sb.h"
#include "driver/module.h"
#include "platform/rculist.h"

struct list_head* sb_hash __read_mostly = nullptr;
____cacheline_aligned_in_smp DEFINE_SPINLOCK(sb_mapping_lock);
submit_bio_fn default_request_fn __read_mostly = nullptr;

#define SB_GOLDEN_RATIO_64 0x61c8864680b583ebULL

static inline u32 sb_key(int major, int minor)
{
    return ((u32)major << MINORBITS) | (u32)minor;
}

static inline u32 sb_bucket(u32 key)
{
    return (u32)(((u64)key * SB_GOLDEN_RATIO_64) >> (64 - SB_HASH_BITS));
}

u32 test_sb_bucket(u32 key) { return sb_bucket(key); }

// 0 on success, 1 on failure. Called once at module load; a second call keeps the table.
// May sleep.
int init_sb_hash(void)
{
    struct list_head* h;
    u32 i;

    if (sb_hash)
        return 0;
    h = (struct list_head*)kcalloc(SB_HASH_SIZE, sizeof(struct list_head), GFP_KERNEL);
    if (!h) {
        QEL_ERR("Failed to allocate submit_bio hash, size: %lu.",
                (unsigned long)sizeof(struct list_head));
        return 1;
    }
    for (i = 0; i < SB_HASH_SIZE; i++)
        INIT_LIST_HEAD(&h[i]);
    rcu_assign_pointer(sb_hash, h);
    return 0;
}

// Frees the bucket array (records are their holders' business) and resets sb_hash, unless a
// record is still linked: its disk may still point at our copy, and every bio of that disk looks
// the record up here. 0 when freed (or there was none), 1 when kept. Called at unload after every
// session is gone.
int free_sb_hash(void)
{
    struct list_head* h;
    unsigned long flags;
    u32 i;

    // Unhooked by now, and the unload has waited for every bio inside the handler; the lock only
    // orders the reset against a lookup that still walks the buckets.
    spin_lock_irqsave(&sb_mapping_lock, flags);
    h = sb_hash;
    for (i = 0; h && i < SB_HASH_SIZE; i++) {
        if (!list_empty(&h[i])) {
            spin_unlock_irqrestore(&sb_mapping_lock, flags);
            QEL_ERR("Not freeing submit_bio hash: a hook is still installed.");
            return 1;
        }
    }
    rcu_assign_pointer(sb_hash, (struct list_head*)nullptr);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    synchronize_rcu();  // a lookup may still walk a bucket
    kfree(h);
    return 0;
}

// Called with sb_mapping_lock held.
static struct saved_sb* __search_ssb(int major, int minor)
{
    struct saved_sb* ssb;
    struct list_head* head;

    if (!sb_hash)
        return nullptr;
    head = &sb_hash[sb_bucket(sb_key(major, minor))];
    list_for_each_entry(ssb, head, list) {
        if (ssb->major == major && ssb->minor == minor)
            return ssb;
    }
    return nullptr;
}

// The record of the disk's numbers, or null. Takes no reference. Any context.
static struct saved_sb* search_ssb(int major, int minor)
{
    unsigned long flags;
    struct saved_sb* ssb;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    ssb = __search_ssb(major, minor);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    return ssb;
}

// Whether the record is on a bucket chain. A record is linked exactly while a disk may still
// point at its copy, so this is what keeps it from being freed. Any context.
static bool ssb_linked(struct saved_sb* ssb)
{
    unsigned long flags;
    bool linked;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    linked = !list_empty(&ssb->list);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    return linked;
}

int test_ssb_linked(struct saved_sb* ssb)
{
    unsigned long flags;
    struct list_head* pos;
    struct list_head* head;
    int n = 0;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    if (sb_hash) {
        head = &sb_hash[sb_bucket(sb_key(ssb->major, ssb->minor))];
        list_for_each(pos, head) {
            if (pos == &ssb->list)
                n++;
        }
    }
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    return n;
}

// Any context; takes no reference.
struct saved_sb* find_ssb(struct gendisk* disk)
{
    if (!disk) {
        QEL_ERR("no disk found!");
        return nullptr;
    }
    return search_ssb(disk->major, disk->first_minor);
}

// A new unlinked record with its zeroed table copy, or null. May sleep.
static struct saved_sb* alloc_ssb(struct gendisk* disk)
{
    struct saved_sb* ssb;

    ssb = (struct saved_sb*)kzalloc(sizeof(*ssb), GFP_KERNEL);
    if (!ssb) {
        QEL_ERR("failed to allocate saved_sb, size: %lu.", (unsigned long)sizeof(*ssb));
        return nullptr;
    }
    ssb->fops = (struct block_device_operations*)kzalloc(sizeof(struct block_device_operations),
                                                         GFP_KERNEL);
    if (!ssb->fops) {
        QEL_ERR("failed to allocate fops for saved_sb, size: %lu.",
                (unsigned long)sizeof(struct block_device_operations));
        kfree(ssb);
        return nullptr;
    }
    atomic_set(&ssb->users, 0);
    atomic_set(&ssb->mapped, 0);
    atomic_set(&ssb->count, 0);
    ssb->major = disk->major;
    ssb->minor = disk->first_minor;
    ssb->fops_orig = nullptr;
    INIT_LIST_HEAD(&ssb->list);
    return ssb;
}

static void free_ssb(struct saved_sb* ssb)
{
    kfree(ssb->fops);
    kfree(ssb);
}

// The disk's record, created unlinked when there is none, with one more reference.
// The disk is non-null. May sleep.
struct saved_sb* get_ssb(struct gendisk* disk)
{
    struct saved_sb* ssb = find_ssb(disk);

    if (ssb) {
        atomic_inc(&ssb->count);
        return ssb;
    }
    ssb = alloc_ssb(disk);
    if (!ssb)
        return nullptr;
    atomic_inc(&ssb->count);
    return ssb;
}

void grab_ssb(struct saved_sb* ssb)
{
    atomic_inc(&ssb->count);
}

// Drops one reference; the last one frees the record unless it is still in use, installed, or
// linked (a hook that could not be removed: the disk may still point at our copy).
// May sleep (frees memory).
void put_ssb(struct saved_sb* ssb)
{
    if (!ssb)
        return;
    if (atomic_dec_return(&ssb->count) != 0)
        return;
    if (atomic_read(&ssb->users) > 0) {
        QEL_ERR("freeing of saved submit_bio while users present is not allowed!");
        return;
    }
    if (atomic_read(&ssb->mapped) > 0) {
        QEL_ERR("Freeing of saved submit_bio while mapped present is not allowed!");
        return;
    }
    if (ssb_linked(ssb)) {
        QEL_ERR("Freeing of saved submit_bio while still installed on device (%d,%d) is not allowed!",
                ssb->major, ssb->minor);
        return;
    }
    free_ssb(ssb);
}

void inc_mapped(struct saved_sb* ssb)
{
    if (ssb)
        atomic_inc(&ssb->mapped);
}

// Links the record into its bucket unless it is there already. Any context.
static void add_sb_safe(struct saved_sb* ssb)
{
    unsigned long flags;
    struct list_head* head;
    struct saved_sb* cur;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    if (sb_hash) {
        head = &sb_hash[sb_bucket(sb_key(ssb->major, ssb->minor))];
        list_for_each_entry(cur, head, list) {
            if (cur == ssb)
                goto out;
        }
        list_add_rcu(&ssb->list, head);
    }
out:
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

// Makes the has-request-entry bit of bdev agree with the table.
static void sb_update_flag(struct block_device* bdev, const struct block_device_operations* fops)
{
    if (fops && smp_load_acquire(&fops->submit_bio))
        bdev_set_flag(bdev, BD_HAS_SUBMIT_BIO);
    else
        bdev_clear_flag(bdev, BD_HAS_SUBMIT_BIO);
}

// Makes the bit of every block device of the disk agree with `fops`. The disk's own table of
// block devices is walked, not a range of minors: partitions may be numbered past the disk's
// minors (the extended major) and a disk may have no minors at all, and a device missed here
// would either skip the handler or keep a bit over a table without an entry. Does not sleep.
void sb_update_disk_flags(struct gendisk* disk, const struct block_device_operations* fops)
{
    struct saved_sb* ssb = fops ? search_ssb(disk->major, disk->first_minor) : nullptr;
    struct block_device* part;
    unsigned long idx;

    if (ssb && fops == ssb->fops && atomic_read(&ssb->gave_up))
        fops = nullptr;

    rcu_read_lock();
    for (idx = 0; (part = (struct block_device*)xa_find(&disk->part_tbl, &idx, ULONG_MAX, XA_PRESENT));
         idx++)
        sb_update_flag(part, fops);
    rcu_read_unlock();
}

// Swaps the disk's table and the bits of all its block devices so that no bio ever finds a bit
// set over a table without an entry: a table with an entry goes in before the bits are set, the
// bits are cleared before a table without one goes in. Does not sleep.
void set_sb_privileged(struct block_device* bdev, const struct block_device_operations* fops)
{
    struct gendisk* disk = bdev->bd_disk;

    // The block layer tests a device's request-entry bit, enters the queue and only then loads
    // the table's entry and calls it. With the queue frozen, every bio that loaded the old table
    // has left it, and none loads a table until the new one is in place.
    if (fops && smp_load_acquire(&fops->submit_bio)) {
        blk_mq_freeze_queue(disk->queue);
        smp_store_release(&disk->fops, fops);
        sb_update_disk_flags(disk, fops);
        blk_mq_unfreeze_queue(disk->queue);
        return;
    }
    // A table without an entry (a multi-queue disk's own) goes back only once no bio can call
    // through it: the bit is tested before the queue is entered, so a writer preempted between
    // the two saw the bit set and loads the table later, and freezing does not hold it. The bits
    // are cleared first (a bio that tests one now takes the multi-queue path), then every task
    // still between a bit it saw set and the table's load gets there (an RCU-tasks grace period:
    // only a voluntary sleep ends the wait for a task) and loads our table, still in place. The
    // one sleep in that window is the wait for a frozen queue to thaw: a writer that saw the bit
    // and waits out a freeze someone else holds over the whole grace period is not covered.
    sb_update_disk_flags(disk, fops);
    synchronize_rcu_tasks();
    blk_mq_freeze_queue(disk->queue);
    smp_store_release(&disk->fops, fops);
    blk_mq_unfreeze_queue(disk->queue);
}

// The device number of the disk's block device with the lowest partition number at or above
// *partno (0 is the whole device), with *partno set to that number; 0 when there is none.
static dev_t sb_next_bdev(struct gendisk* disk, unsigned long* partno)
{
    struct block_device* part;
    dev_t dev = 0;

    rcu_read_lock();
    part = (struct block_device*)xa_find(&disk->part_tbl, partno, ULONG_MAX, XA_PRESENT);
    if (part)
        dev = part->bd_dev;
    rcu_read_unlock();
    return dev;
}

// Brings every block device of the disk in line with its table and writes out each one's cached
// data. Devices that cannot be opened are skipped. May sleep.
void bdev_flush_all(struct gendisk* disk)
{
    unsigned long idx;
    dev_t dev;

    // A disk with minors = 0 has the whole device only: its last minor is its first.
    QEL_INFO("Flushing devices (%llu,%llu)->(%llu)", (unsigned long long)disk->major,
             (unsigned long long)disk->first_minor,
             (unsigned long long)(disk->first_minor + (disk->minors > 0 ? disk->minors : 1) - 1));
    sb_update_disk_flags(disk, smp_load_acquire(&disk->fops));
    for (idx = 0; (dev = sb_next_bdev(disk, &idx)); idx++) {
        struct file* f = bdev_file_open_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);

        if (IS_ERR_OR_NULL(f))
            continue;
        if (file_bdev(f)->bd_disk == disk)
            sync_blockdev(file_bdev(f));
        bdev_fput(f);
    }
    QEL_INFO("Done flushing devices.");
}

// Installs `handler` on the disk of bdev (the whole disk, also for a partition). 0 on success,
// 1 when refused with nothing changed. May sleep: takes the whole device's bd_fsfreeze_mutex,
// which serialises installers of one disk; called while the filesystem is frozen.
int set_sb(struct saved_sb* ssb, struct block_device* bdev, submit_bio_fn handler)
{
    struct block_device* whole;
    struct gendisk* disk;
    const struct block_device_operations* cur;

    if (!ssb) {
        QEL_ERR("can not start mapping: no container allocated for saving submit_bio!");
        return 1;
    }
    if (!handler) {
        QEL_ERR("can not start mapping: no submit_bio provided for handling cow data");
        return 1;
    }
    if (!bdev) {
        QEL_ERR("can not start mapping: no block device");
        return 1;
    }
    whole = bdev;
    if (bdev->bd_disk && bdev->bd_disk->part0 && bdev->bd_disk->part0 != bdev) {
        QEL_INFO("using parent block device for mapping");
        whole = bdev->bd_disk->part0;
    }
    disk = whole->bd_disk;
    if (!disk) {
        QEL_ERR("can not start mapping: no disk");
        return 1;
    }

    if (disk->major != ssb->major || disk->first_minor != ssb->minor) {
        QEL_WARN("starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> (%d,%d).",
                 (unsigned long long)disk->major, (unsigned long long)disk->first_minor, ssb->major,
                 ssb->minor);
        // A record is found, restored and forwarded by its numbers. One that is not installed
        // anywhere takes the disk's numbers so that the hook can be found and removed again;
        // one that is installed (or whose removal failed) belongs to its own disk, and sharing
        // its copy and saved table with another disk would send that disk's bios to the wrong
        // driver.
        if (atomic_read(&ssb->mapped) > 0 || ssb_linked(ssb) || find_ssb(disk)) {
            QEL_ERR("can not start mapping: saved submit_bio is in use by device (%d,%d)",
                    ssb->major, ssb->minor);
            return 1;
        }
        ssb->major = disk->major;
        ssb->minor = disk->first_minor;
    }

    cur = disk->fops;
    if (cur && cur->submit_bio == handler) {
        QEL_INFO("mapping unchanged");
        goto out_mapped;
    }

    if (atomic_read(&ssb->mapped) == 0) {
        QEL_INFO("no earlier mapping found. starting mapping");
    } else {
        if (ssb->fops->submit_bio != handler)
            QEL_WARN("new mapping differs from old");
        QEL_INFO("restarting mapping");
    }

    mutex_lock(&whole->bd_fsfreeze_mutex);
    cur = disk->fops;
    if (cur == ssb->fops) {
        // The disk still runs on our copy (another installation, or one the handler gave up
        // when it could not forward for the disk). fops_orig still holds the disk's own table;
        // saving the copy there would make forwarding call the handler again, so the copy is
        // only taken into use again, its entry changed (under the frozen queue: it is live)
        // when the handler is another one.
        atomic_set(&ssb->gave_up, 0);
        if (smp_load_acquire(&ssb->fops->submit_bio) != handler) {
            blk_mq_freeze_queue(disk->queue);
            smp_store_release(&ssb->fops->submit_bio, handler);
            blk_mq_unfreeze_queue(disk->queue);
        }
    } else {
        // Forwarding reads fops_orig without the freeze mutex (get_orig_sb, under
        // sb_mapping_lock only), and a linked record can be re-installed while bios flow.
        smp_store_release(&ssb->fops_orig, cur);
        if (cur)
            *ssb->fops = *cur;
        else
            memset(ssb->fops, 0, sizeof(*ssb->fops));
        ssb->fops->submit_bio = handler;
    }
    set_sb_privileged(whole, ssb->fops);
    mutex_unlock(&whole->bd_fsfreeze_mutex);

out_mapped:
    // An installation on a copy the handler had given up takes it into use again.
    if (smp_load_acquire(&disk->fops) == ssb->fops)
        atomic_set(&ssb->gave_up, 0);
    // Every block device of the disk shares the table, so every one of them must now enter the
    // handler (a multi-queue disk's partitions had the bit clear).
    sb_update_disk_flags(disk, smp_load_acquire(&disk->fops));
    atomic_inc(&ssb->mapped);
    add_sb_safe(ssb);
    return 0;
}

// Drops one installation; the last one restores the disk's table, flushes every minor and
// unlinks the record. 0 on success (or while others still hold the hook), 1 when the device is
// offline, a negative error when it cannot be opened; in both failure cases the record stays
// linked and the disk keeps pointing at our copy. May sleep.
static int sb_restore(struct saved_sb* ssb);

int unset_sb(struct saved_sb* ssb)
{
    if (atomic_dec_return(&ssb->mapped) > 0)
        return 0;
    return sb_restore(ssb);
}

// Unload: a record still linked here is a hook that could not come off before (its device could
// not be opened or was offline, or another filter stood above it). Each one is tried again, and
// one that comes off now is freed when nothing holds it any more. How many stay linked.
// Caller holds workLock, so nothing installs or removes a hook meanwhile; may sleep.
int sb_restore_all(void)
{
    u32 b;
    int left = 0;

    for (b = 0; sb_hash && b < SB_HASH_SIZE; b++) {
        int skip = 0;

        for (;;) {
            struct saved_sb *ssb = nullptr, *cur;
            unsigned long flags;
            int i = 0;

            // Linked records are never freed (put_ssb refuses), so one found here stays valid.
            spin_lock_irqsave(&sb_mapping_lock, flags);
            list_for_each_entry(cur, &sb_hash[b], list) {
                if (i++ == skip) {
                    ssb = cur;
                    break;
                }
            }
            spin_unlock_irqrestore(&sb_mapping_lock, flags);
            if (!ssb)
                break;
            if (atomic_read(&ssb->mapped) > 0 || sb_restore(ssb)) {
                skip++;
                left++;
                continue;
            }
            if (atomic_read(&ssb->count) == 0 && atomic_read(&ssb->users) == 0)
                free_ssb(ssb);
        }
    }
    return left;
}

// Puts the disk's own table back and unlinks the record. 0 on success; 1 when the device is
// offline or the disk runs on another table than ours or its own (a filter stacked above us may
// still call into our copy); a negative error when the device cannot be opened. On failure the
// record stays linked. May sleep.
static int sb_restore(struct saved_sb* ssb)
{
    unsigned long flags;
    struct file* f;
    struct block_device* bdev;
    struct gendisk* disk;
    const struct block_device_operations* cur;

    f = bdev_file_open_by_dev(MKDEV(ssb->major, ssb->minor), BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR_OR_NULL(f)) {
        QEL_INFO("failed to get (%d, %d) block device", ssb->major, ssb->minor);
        return f ? (int)PTR_ERR(f) : -ENXIO;
    }
    bdev = file_bdev(f);
    disk = bdev->bd_disk;
    if (!disk) {
        QEL_WARN("failed to unset submit_bio, device (%d,%d) is offline", ssb->major, ssb->minor);
        bdev_fput(f);
        return 1;
    }

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    cur = disk->fops;
    if (cur == ssb->fops)
        set_sb_privileged(bdev, ssb->fops_orig);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (cur != ssb->fops && cur != ssb->fops_orig) {
        // Someone replaced our table, and whoever did may forward into it: the record and its
        // copy must outlive that. The unload tries again.
        QEL_INFO("not resetting mapping because mapping has changed on device (%d,%d)!",
                 ssb->major, ssb->minor);
        bdev_fput(f);
        return 1;
    }

    bdev_flush_all(disk);

    // A lookup may stand on the record until a grace period has passed: only then is its link
    // made empty (which is what lets put_ssb free it, or a later hook link it again).
    spin_lock_irqsave(&sb_mapping_lock, flags);
    list_del_rcu(&ssb->list);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    synchronize_rcu();
    DEBUG_SYNC_POINT("sb_restore:unlinked");
    spin_lock_irqsave(&sb_mapping_lock, flags);
    INIT_LIST_HEAD(&ssb->list);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);

    bdev_fput(f);
    return 0;
}

// The entry point a bio of this disk is forwarded to: the disk's own submit_bio, or the default
// multi-queue entry when its table has none; null when the disk is not hooked. The record is
// read inside the RCU read-side section of the walk, so an unlink and free cannot come between
// lookup and use. Any context; allocates nothing, takes no lock.
submit_bio_fn get_orig_sb(struct gendisk* disk)
{
    struct saved_sb *ssb, *found = nullptr;
    struct list_head* h;
    submit_bio_fn fn = nullptr;
    int major, minor;

    if (!disk) {
        QEL_ERR("submit_bio undefined for null disk!");
        return nullptr;
    }
    major = disk->major;
    minor = disk->first_minor;
    rcu_read_lock();
    h = rcu_dereference(sb_hash);
    if (h) {
        list_for_each_entry_rcu(ssb, &h[sb_bucket(sb_key(major, minor))], list) {
            DEBUG_SYNC_POINT("get_orig_sb:on_record");
            if (ssb->major == major && ssb->minor == minor) {
                found = ssb;
                break;
            }
        }
    }
    if (found) {
        const struct block_device_operations* orig = smp_load_acquire(&found->fops_orig);

        if (orig && orig->submit_bio)
            fn = orig->submit_bio;
        else
            fn = smp_load_acquire(&default_request_fn);
    }
    rcu_read_unlock();
    if (!found)
        QEL_ERR("Could not find saved submit_bio for device (%d,%d)", disk->major,
                disk->first_minor);
    return fn;
}
