// Snapshot devices "qel%d": the replica table, creation and removal of their disks, who may open
// them, and the list of the tasks that hold them open.
#include "driver/clone.h"

#include "driver/cow.h"
#include "driver/session.h"

// Entry i is the device with minor i; entry 0 is never used. Changed under rw_mutex held for
// writing; the request path, next_replica, blkdev_shutdown and close read entries without it,
// so every entry is stored with release and read with acquire ordering.
struct blkdev_replica* replicas[MAX_REPLICAS];
atomic_t clone_count;  // devices in the table and devices being made
// Slots of snapshot devices being made (rw_mutex): taken before their disk is added without the
// lock, given back (filled or not) under it.
static bool replica_reserved[MAX_REPLICAS];
// Taken for writing by creation and destruction, for reading by the open and by the request
// path's lookup of a replica. Outer to a replica's open_mutex and to a session's users_lock (the
// lookup takes its reference inside it); never taken together with session_list_lock, and never
// held by destruction while a disk is removed, since removal waits for the requests inside the
// device's entry.
struct rw_semaphore rw_mutex ____cacheline_aligned_in_smp;
// Openers of the snapshot devices, newest first. device_users_lock (irqsave) guards the list;
// it is taken inside open_mutex and never held across an allocation, a free or a message.
struct device_users* device_users_head;
atomic_t device_users_count;
spinlock_t device_users_lock;

static void clone_close_blkdev(struct gendisk* disk);

const struct block_device_operations clone_bd_op = {
    .submit_bio = virt_request,
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = nullptr,
    .check_events = nullptr,
    .getgeo = nullptr,
    .owner = THIS_MODULE,
};

#define CLONE_MAX_SECTORS 8
#define CLONE_MAX_SEGMENT_SIZE 4096
#define CLONE_BOUNDARY_MASK 4095
#define MULTIPATHD_COMM "multipathd"
#define MULTIPATHD_COMM_LEN 10
// One refusal message per this many refused opens of multipathd.
#define MULTIPATHD_SPAM_PERIOD 51
// Parent chains are short; the bound only guards against a malformed chain.
#define OWNER_WALK_MAX 4096

static inline struct blkdev_replica* replica_load(int index)
{
    return smp_load_acquire(&replicas[index]);
}

static inline void replica_store(int index, struct blkdev_replica* r)
{
    smp_store_release(&replicas[index], r);
}

// A replica's disk is cleared by blkdev_shutdown under open_mutex only, while the request path
// and the open compare it under rw_mutex: it is stored and read atomically.
static inline struct gendisk* replica_disk(struct blkdev_replica* r)
{
    return smp_load_acquire(&r->disk);
}

// Called once at module load, before any device can exist.
void clone_init_globals(void)
{
    int i;

    init_rwsem(&rw_mutex);
    spin_lock_init(&device_users_lock);
    for (i = 0; i < MAX_REPLICAS; i++)
        replica_store(i, nullptr);
    atomic_set(&clone_count, 0);
    device_users_head = nullptr;
    atomic_set(&device_users_count, 0);
}

// The lowest free device number from 1, or 256 when all are in use. No lock: the creation that
// follows runs under workLock, which serialises every creation and removal.
int next_replica(void)
{
    int i;

    for (i = 1; i < MAX_REPLICAS; i++)
        if (!replica_load(i))
            return i;
    return MAX_REPLICAS;
}

// The device with this number, or null. Any context; no lock and no reference: a caller that
// uses the record beyond the pointer holds rw_mutex (the request path takes it for reading).
struct blkdev_replica* get_blkdev_replica(int index)
{
    if (index < 0 || index >= MAX_REPLICAS)
        return nullptr;
    return replica_load(index);
}

// Called with rw_mutex held for writing. 0 or the registration's error.
int clone_register(void)
{
    int i;

    for (i = 0; i < MAX_REPLICAS; i++)
        replica_store(i, nullptr);
    return __register_blkdev(CLONE_MAJOR, CLONE_NAME, nullptr);
}

// Called with rw_mutex held for writing.
void clone_unregister(void)
{
    unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

// Removes a replica's disk if it still has one. Called with rw_mutex held for writing or with
// the replica's open_mutex held; may sleep.
// Takes the disk from its replica: from here on an open is refused and a request still inside the
// device's entry finds its disk gone and fails instead of being served by a replica on its way
// out. Called with the replica's open_mutex held, so no open counts itself in between. The disk,
// or null when it was taken before.
static struct gendisk* detach_replica_disk(struct blkdev_replica* r)
{
    struct gendisk* disk = replica_disk(r);

    if (disk)
        smp_store_release(&r->disk, (struct gendisk*)nullptr);
    return disk;
}

// Removes a detached disk. Called without the replica's open_mutex: del_gendisk takes the disk's
// open mutex, which the block layer holds around our open while that takes open_mutex.
static void remove_detached_disk(struct gendisk* disk)
{
    if (!disk)
        return;
    del_gendisk(disk);
    disk->private_data = nullptr;
    put_disk(disk);
}

static void remove_replica_disk(struct blkdev_replica* r)
{
    struct gendisk* disk;

    mutex_lock(&r->open_mutex);
    disk = detach_replica_disk(r);
    mutex_unlock(&r->open_mutex);
    remove_detached_disk(disk);
}

// Drops the device-user entries of dev (every entry when all is set) after their device went
// away: a close of a removed disk finds no replica and so can never drop them itself.
// May sleep (frees after releasing device_users_lock).
static void drop_device_users(u32 dev, bool all)
{
    struct device_users *du, **link, *doomed = nullptr;
    unsigned long flags;
    long long dropped = 0;

    spin_lock_irqsave(&device_users_lock, flags);
    link = &device_users_head;
    while ((du = *link)) {
        if (all || du->dev == dev) {
            *link = du->next;
            du->next = doomed;
            doomed = du;
            dropped += (long long)du->count;
        } else {
            link = &du->next;
        }
    }
    spin_unlock_irqrestore(&device_users_lock, flags);

    if (all)
        atomic_set(&device_users_count, 0);
    else
        atomic_sub((int)dropped, &device_users_count);
    while ((du = doomed)) {
        doomed = du->next;
        kfree(du);
    }
}

// Makes the replica and the disk of snapshot device i, a slot reserved for it; called without
// rw_mutex: adding a disk, and undoing one that could not be added, waits for the writeback work
// of its backing device, and the flusher's requests to the snapshot devices take rw_mutex in the
// request path. 0 (*out set, the disk added but its replica not yet in the table, so an open
// that comes early is refused) or a negative error; nothing stays allocated on failure. May
// sleep.
int clone_setup(u32 dev, struct cow_session* cs, int i, struct blkdev_replica** out)
{
    struct queue_limits lim;
    struct blkdev_replica* r;
    struct gendisk* disk;
    int ret;

    r = (struct blkdev_replica*)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;

    // One block page per request keeps every snapshot request inside one backing block.
    memset(&lim, 0, sizeof(lim));
    lim.max_hw_sectors = CLONE_MAX_SECTORS;
    lim.max_dev_sectors = CLONE_MAX_SECTORS;
    lim.max_sectors = CLONE_MAX_SECTORS;
    lim.max_segments = 1;
    lim.max_segment_size = CLONE_MAX_SEGMENT_SIZE;
    lim.seg_boundary_mask = CLONE_BOUNDARY_MASK;
    lim.virt_boundary_mask = CLONE_BOUNDARY_MASK;
    lim.dma_alignment = CLONE_BOUNDARY_MASK;

    disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
    if (IS_ERR_OR_NULL(disk)) {
        QEL_ERR("%s: failed to alloc_disk", __func__);
        kfree(r);
        return -ENOMEM;
    }

    r->disk = disk;
    disk->major = CLONE_MAJOR;
    disk->first_minor = i;
    disk->minors = 1;
    disk->flags = GENHD_FL_NO_PART;
    disk->fops = &clone_bd_op;
    ksnprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", QEL_NAME, i);
    set_capacity(disk, bdev_nr_sectors(cs->bdev));
    disk->private_data = r;
    r->bdev = cs->bdev;
    disk->queue->queuedata = r;
    // Complete before the disk is visible: an open that comes early finds no table entry and
    // never reaches these fields, but nothing of the replica is ever seen half set.
    r->owner = current->pid;
    r->dev = dev;
    r->cs = cs;
    r->nr_sects = bdev_nr_sectors(cs->bdev);
    mutex_init(&r->open_mutex);
    atomic_set(&r->sd, 0);
    atomic_set(&r->users, 0);
    atomic_set(&r->users_vmo, 0);
    atomic_set(&r->spam_lock, 0);

    ret = device_add_disk(nullptr, disk, nullptr);
    if (ret) {
        put_disk(disk);
        mutex_destroy(&r->open_mutex);
        kfree(r);
        return ret;
    }

    *out = r;
    return 0;
}

// Creates the snapshot device of session cs. The new device number (1..255), or a negative
// number when none could be made. May sleep; takes rw_mutex for writing.
int blkdev_clone(u32 dev, struct cow_session* cs)
{
    struct blkdev_replica* r = nullptr;
    int i, ret;

    down_write(&rw_mutex);
    if (atomic_read(&clone_count) == 0) {
        if (clone_register()) {
            QEL_ERR("could not register clone device driver.");
            up_write(&rw_mutex);
            return -1;
        }
    }
    for (i = 1; i < MAX_REPLICAS; i++)
        if (!replica_load(i) && !replica_reserved[i])
            break;
    if (i == MAX_REPLICAS) {
        QEL_ERR("max %d writers supported", MAX_REPLICAS);
        ret = -EBUSY;
        goto out_failed;
    }
    // The slot and a device count are taken now, so neither another creation nor the removal of
    // the last device (which gives the major back) acts on them while the lock is dropped.
    replica_reserved[i] = true;
    atomic_inc(&clone_count);
    up_write(&rw_mutex);

    ret = clone_setup(dev, cs, i, &r);

    down_write(&rw_mutex);
    replica_reserved[i] = false;
    if (!ret) {
        replica_store(i, r);
        up_write(&rw_mutex);
        return i;
    }
    atomic_dec(&clone_count);
out_failed:
    QEL_ERR("could not create new replica for device (%d,%d).", (int)MAJOR(dev), (int)MINOR(dev));
    if (atomic_read(&clone_count) == 0)
        clone_unregister();
    up_write(&rw_mutex);
    return ret;
}

// Called with rw_mutex held for writing; may sleep. The record goes whether or not tasks still
// hold the device open: blkdev_shutdown is the step that respects openers.
void destroy_replica(int index)
{
    struct blkdev_replica* r;
    bool shared = false;
    int i;

    if (index < 0 || index >= MAX_REPLICAS || !replica_load(index)) {
        QEL_ERR("[%d] not found in replicas", index);
        return;
    }
    r = replica_load(index);
    remove_replica_disk(r);
    replica_store(index, nullptr);

    for (i = 1; i < MAX_REPLICAS; i++) {
        struct blkdev_replica* other = replica_load(i);
        if (other && other->dev == r->dev)
            shared = true;
    }
    if (atomic_dec_return(&clone_count) == 0)
        drop_device_users(0, true);
    else if (!shared)
        drop_device_users(r->dev, false);

    mutex_destroy(&r->open_mutex);
    kfree(r);
    if (atomic_read(&clone_count) == 0)
        clone_unregister();
}

// Removes snapshot device index and its record. Always 0. May sleep.
//
// The disk goes first, under open_mutex but outside rw_mutex: its removal waits for the requests
// inside the device's entry, and those take rw_mutex for reading to look their replica up.
// Taking rw_mutex for writing afterwards waits for every lookup still under way; a lookup that
// found the replica has taken a user reference on its session by then and never touches the
// replica again, so the record can be freed, and the session outlives the request (its stop
// waits for the references).
int blkdev_unclone(int index)
{
    struct blkdev_replica* r = get_blkdev_replica(index);

    if (r)
        remove_replica_disk(r);
    down_write(&rw_mutex);
    destroy_replica(index);
    up_write(&rw_mutex);
    return 0;
}

// Prints every recorded opener, oldest first. The argument is not used: the list is printed
// whole. May sleep.
void kprint_device_users(u32 dev)
{
    struct device_users *buf, *du;
    unsigned long flags;
    int n, copied = 0;

    (void)dev;
    n = atomic_read(&device_users_count);
    if (n <= 0)
        return;
    buf = (struct device_users*)kcalloc((size_t)n, sizeof(*buf), GFP_KERNEL);
    if (!buf) {
        QEL_ERR("Could not allocate buffer to print device users!");
        return;
    }

    spin_lock_irqsave(&device_users_lock, flags);
    for (du = device_users_head; du && copied < n; du = du->next) {
        buf[copied].dev = du->dev;
        buf[copied].pid = du->pid;
        memcpy(buf[copied].comm, du->comm, sizeof(buf[copied].comm));
        buf[copied].count = du->count;
        copied++;
    }
    spin_unlock_irqrestore(&device_users_lock, flags);

    while (copied-- > 0)
        QEL_INFO("DEVICE USER: %d,%d,%s : %llu", (int)MINOR(buf[copied].dev), (int)buf[copied].pid,
                 buf[copied].comm, (unsigned long long)buf[copied].count);
    kfree(buf);
}

// Removes the disk of snapshot device index unless tasks other than the agent hold it open.
// 0 (removed, or no such device) or -EBUSY. May sleep; takes the replica's open_mutex.
int blkdev_shutdown(int index)
{
    struct blkdev_replica* r;
    struct gendisk* disk;
    int sd, users_now, vmo_now;

    if (index < 0 || index >= MAX_REPLICAS)
        return 0;
    r = replica_load(index);
    if (!r)
        return 0;

    mutex_lock(&r->open_mutex);
    sd = atomic_inc_return(&r->sd);
    users_now = atomic_read(&r->users);
    vmo_now = atomic_read(&r->users_vmo);
    if (users_now > 0) {
        QEL_INFO("Shutdown request %d on qel%d with %d users and %d vmo users.", sd, index, users_now,
                 vmo_now);
        mutex_unlock(&r->open_mutex);
        kprint_device_users(r->dev);
        return -EBUSY;
    }
    disk = detach_replica_disk(r);
    mutex_unlock(&r->open_mutex);
    remove_detached_disk(disk);
    return 0;
}

int blkdev_sync_replica(int index)
{
    struct blkdev_replica* r;
    struct gendisk* disk;

    if (index < 0 || index >= MAX_REPLICAS)
        return -ENXIO;
    r = replica_load(index);
    disk = r ? smp_load_acquire(&r->disk) : nullptr;
    if (!disk)
        return -ENXIO;
    sync_blockdev(disk->part0);
    return 0;
}

bool blkdev_in_use(int index)
{
    struct blkdev_replica* r;
    int users_now;

    if (index < 0 || index >= MAX_REPLICAS)
        return false;
    r = replica_load(index);
    if (!r)
        return false;
    mutex_lock(&r->open_mutex);
    users_now = atomic_read(&r->users);
    mutex_unlock(&r->open_mutex);
    return users_now > 0;
}

// The replica of a snapshot device number, or null. Called with rw_mutex held.
struct blkdev_replica* find_clone(u32 dev)
{
    if (!dev || MAJOR(dev) != CLONE_MAJOR || MINOR(dev) == 0 || MINOR(dev) >= MAX_REPLICAS)
        return nullptr;
    return replica_load((int)MINOR(dev));
}

// Whether the calling task is the device's owner or one of its descendants.
static bool clone_open_allowed(struct blkdev_replica* r)
{
    struct task_struct* t = current;
    int steps = 0;

    if (t->pid == r->owner)
        return true;
    for (t = t->parent; t && t->pid != 0 && steps < OWNER_WALK_MAX; t = t->parent, steps++) {
        if (t->pid == r->owner)
            return true;
    }
    return false;
}

// Records one open of dev by the calling task; an entry that cannot be allocated leaves the
// open unrecorded. Called with the replica's open_mutex held; may sleep.
static void inc_device_users(u32 dev)
{
    struct device_users *du, *it;
    unsigned long flags;

    du = (struct device_users*)kzalloc(sizeof(*du), GFP_KERNEL);
    if (!du) {
        QEL_ERR("Could not create device_user for user: %d,%d,%s", (int)MINOR(dev), (int)current->pid,
                current->comm);
        return;
    }
    atomic_inc(&device_users_count);

    spin_lock_irqsave(&device_users_lock, flags);
    for (it = device_users_head; it; it = it->next) {
        if (it->dev == dev && it->pid == current->pid) {
            it->count++;
            spin_unlock_irqrestore(&device_users_lock, flags);
            kfree(du);
            return;
        }
    }
    du->dev = dev;
    du->pid = current->pid;
    du->count = 1;
    memcpy(du->comm, current->comm, TASK_COMM_LEN);
    du->comm[TASK_COMM_LEN - 1] = '\0';
    du->next = device_users_head;
    device_users_head = du;
    spin_unlock_irqrestore(&device_users_lock, flags);
}

// Drops one open of dev by the calling task. An open that was never recorded has no entry and
// changes nothing. May sleep (frees after releasing the lock).
static void dec_device_users(u32 dev)
{
    struct device_users *du, **link, *doomed = nullptr;
    unsigned long flags;
    bool found = false;

    spin_lock_irqsave(&device_users_lock, flags);
    for (link = &device_users_head; (du = *link); link = &du->next) {
        if (du->dev == dev && du->pid == current->pid) {
            found = true;
            if (--du->count == 0) {
                *link = du->next;
                doomed = du;
            }
            break;
        }
    }
    spin_unlock_irqrestore(&device_users_lock, flags);

    if (found)
        atomic_dec(&device_users_count);
    kfree(doomed);
}

// The counting part of an allowed open. 0, -EINTR, or -ENXIO when the disk was taken by a stop
// meanwhile. May sleep.
static int w5_open_blkdev(struct blkdev_replica* r, struct gendisk* disk)
{
    int ret;

    ret = mutex_lock_interruptible(&r->open_mutex);
    if (ret)
        return ret;
    // A stop that found the device unused may have taken its disk since the lookup: the disk is
    // on its way out and is not opened.
    if (replica_disk(r) != disk) {
        mutex_unlock(&r->open_mutex);
        return -ENXIO;
    }
    inc_device_users(r->dev);
    if (is_vmo_process())
        atomic_inc(&r->users_vmo);
    else
        atomic_inc(&r->users);
    mutex_unlock(&r->open_mutex);
    return 0;
}

// Open of a snapshot device: only the task that created it and its descendants get in.
// rw_mutex is held for reading across the whole open, so the replica cannot be destroyed
// between the lookup and the count. May sleep.
int clone_open_blkdev(struct gendisk* disk, unsigned int mode)
{
    struct blkdev_replica* r;
    u32 dev;
    int ret;

    (void)mode;
    dev = ((u32)disk->major << MINORBITS) | (u32)disk->first_minor;

    down_read(&rw_mutex);
    r = find_clone(dev);
    if (!r) {
        up_read(&rw_mutex);
        QEL_INFO("Open without clone!");
        return -ENODEV;
    }
    if (replica_disk(r) != disk) {
        up_read(&rw_mutex);
        QEL_INFO("Open where disk do not match!");
        return -ERESTARTSYS;
    }
    if (disk->private_data != r) {
        up_read(&rw_mutex);
        QEL_ERR("Open where clone does not match!");
        return -EPERM;
    }

    if (!clone_open_allowed(r)) {
        if (strncmp(current->comm, MULTIPATHD_COMM, MULTIPATHD_COMM_LEN) != 0) {
            QEL_INFO("denying open on pid: %d, comm: %s", (int)current->pid, current->comm);
        } else {
            // multipathd retries without end; log its first refusal and then one in 51.
            if (atomic_read(&r->spam_lock) % MULTIPATHD_SPAM_PERIOD == 0) {
                QEL_INFO("denying open on pid: %d, comm: %s", (int)current->pid, current->comm);
                atomic_set(&r->spam_lock, 0);
            }
            atomic_inc(&r->spam_lock);
        }
        up_read(&rw_mutex);
        return -EACCES;
    }

    ret = w5_open_blkdev(r, disk);
    up_read(&rw_mutex);
    return ret;
}

// Called by close; takes neither rw_mutex nor open_mutex.
static void w5_close_blkdev(struct blkdev_replica* r)
{
    dec_device_users(r->dev);
    if (is_vmo_process())
        atomic_dec(&r->users_vmo);
    else
        atomic_dec(&r->users);
}

static void clone_close_blkdev(struct gendisk* disk)
{
    struct blkdev_replica* r;

    if (!disk) {
        QEL_ERR("close without disk!");
        return;
    }
    r = get_blkdev_replica(disk->first_minor);
    // A record whose disk is another one belongs to a newer device of the same number: the
    // disk being closed was removed with its record, and so were its counts.
    if (!r || (replica_disk(r) && replica_disk(r) != disk)) {
        QEL_INFO("Close without clone!");
        return;
    }
    w5_close_blkdev(r);
}

void clone_close_blkdev_void(struct gendisk* disk)
{
    clone_close_blkdev(disk);
}

// Nothing is done for any command.
int clone_ioctl(struct block_device* bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
    (void)bdev;
    (void)mode;
    (void)cmd;
    (void)arg;
    return 0;
}
