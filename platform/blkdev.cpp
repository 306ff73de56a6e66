// Disks, block devices, partitions, the registry of device numbers and majors, opening block
// devices by number, and freezing through the holder.
#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/block.h"
#include "platform/block_internal.h"
#include "platform/block_model.h"
#include "platform/internal.h"
#include "platform/model.h"
#include "platform/sync.h"

using namespace blkint;

namespace blkint {

// One allocation per disk: the disk, its queue and its whole-device block device. Partitions are
// separate objects owned by the box. The memory lives while the disk is not put or a file of one
// of its block devices is still open.
struct DiskBox {
    struct gendisk disk {};
    struct request_queue queue {};
    BdevBox part0{};
    struct blkcg_gq root_blkg {};
    std::vector<BdevBox*> parts;
    std::vector<struct block_device*> part_ptrs;
    std::atomic<int> refs{1};
    // Submitters inside the disk's entry right now, and whether del_gendisk has begun: it waits
    // for the count to drain, so the driver may free what its entry uses once it returns.
    kmodel::SpreadCount usage;  // bios inside the disk's entry (a kernel's per-CPU queue usage)
    std::atomic<bool> dying{false};
};

// Any context. False when the disk is being deleted (the caller then fails the bio). The
// counter is the last thing a submitter touches: the box may go right after the decrement.
bool disk_enter(struct gendisk* disk) {
    DiskBox* d = reinterpret_cast<DiskBox*>(disk);
    d->usage.add(1);
    if (likely(!d->dying.load())) return true;
    d->usage.add(-1);
    return false;
}

void disk_exit(struct gendisk* disk) { reinterpret_cast<DiskBox*>(disk)->usage.add(-1); }

}  // namespace blkint

namespace {

// Counts boxes in memory, not added disks: a disk that was put while a file on it is open still
// counts.
std::atomic<long long> g_live_disks{0};

// Registry of the device numbers of added disks, and of block majors. Short host-locked sections
// only; nothing sleeps under it.
struct Registry {
    std::mutex mu;
    // The pointers hold no reference. They stay valid because put_disk refuses to drop a disk that
    // is still added, and del_gendisk removes the entries first.
    std::map<dev_t, struct block_device*> devs;
    std::map<unsigned int, std::string> majors;
};
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: static teardown order stays harmless
    return *r;
}

DiskBox* box_of(struct gendisk* disk) { return reinterpret_cast<DiskBox*>(disk); }

void bdev_setup(BdevBox* b, DiskBox* d, unsigned int partno, sector_t start, sector_t nr) {
    struct block_device* bdev = &b->bdev;
    bdev->bd_start_sect = start;
    bdev->bd_nr_sectors = nr;
    bdev->bd_disk = &d->disk;
    bdev->bd_queue = &d->queue;
    // Writes the whole flags word, so the partition number goes in and every other flag starts out
    // clear.
    atomic_set(&bdev->__bd_flags, (int)(partno & BD_PARTNO));
    bdev->bd_dev = 0;
    bdev->bd_mapping = mapping_create(bdev);
    bdev->bd_holder = nullptr;
    bdev->bd_holder_ops = nullptr;
    __mutex_init(&bdev->bd_holder_lock, "bd_holder_lock");
    bdev->bd_fsfreeze_count = 0;
    __mutex_init(&bdev->bd_fsfreeze_mutex, "bd_fsfreeze_mutex");
    atomic_set(&bdev->bd_openers, 0);
    b->ino.i_rdev = 0;
    // The inode keeps the size in bytes, the block device in sectors: 2048 sectors of 512 bytes
    // become 1048576.
    b->ino.i_size = (loff_t)(nr << SECTOR_SHIFT);
    b->ino.i_bdev = bdev;
    // Lets code that has only a block device find the box whose reference count keeps it alive.
    b->owner = d;
}

// Releases the mapping only. The memory of b is the caller's business, since part0 is embedded in
// the box while partitions are separate heap objects.
void bdev_teardown(BdevBox* b) {
    mapping_destroy(b->bdev.bd_mapping);
    b->bdev.bd_mapping = nullptr;
}

// Mirrors in a flag whether the disk's table has a submit_bio entry, so the submission path can
// test the flag first. It is set when a disk is added and when a partition joins an added disk.
void update_submit_bit(struct block_device* bdev) {
    const struct block_device_operations* fops = disk_fops(bdev->bd_disk);
    if (fops && fops_slot(&fops->submit_bio))
        bdev_set_flag(bdev, BD_HAS_SUBMIT_BIO);
    else
        bdev_clear_flag(bdev, BD_HAS_SUBMIT_BIO);
}

// Every block device of the disk: the whole device first, then the partitions.
std::vector<struct block_device*> disk_bdevs(DiskBox* d) {
    std::vector<struct block_device*> v{&d->part0.bdev};
    for (BdevBox* p : d->parts) v.push_back(&p->bdev);
    return v;
}

}  // namespace

// The caller needs a reference already, or the registry lock with the device still registered;
// otherwise the box could be freed before the count rises.
void blkint::disk_box_get(DiskBox* d) { d->refs.fetch_add(1); }

void blkint::disk_box_put(DiskBox* d) {
    if (d->refs.fetch_sub(1) != 1) return;
    for (BdevBox* p : d->parts) {
        bdev_teardown(p);
        delete p;
    }
    bdev_teardown(&d->part0);
    kmodel_xa_destroy(&d->disk.part_tbl);
    d->~DiskBox();
    counted_free(d, false);
    g_live_disks.fetch_sub(1);
}

struct gendisk* __blk_alloc_disk(struct queue_limits* lim, int node, void* lkclass) {
    (void)node;
    (void)lkclass;
    kmodel_block_init();
    might_sleep();
    struct queue_limits l{};
    if (lim) l = *lim;
    if (!l.logical_block_size) l.logical_block_size = SECTOR_SIZE;
    unsigned int lbs = l.logical_block_size;
    if (lbs < SECTOR_SIZE || lbs > PAGE_SIZE || (lbs & (lbs - 1))) return (struct gendisk*)ERR_PTR(-EINVAL);
    if (l.physical_block_size < lbs) l.physical_block_size = lbs;
    if (!l.max_hw_sectors) l.max_hw_sectors = 0x7fffff;
    if (!l.max_dev_sectors) l.max_dev_sectors = l.max_hw_sectors;
    if (!l.max_sectors) l.max_sectors = std::min(l.max_hw_sectors, l.max_dev_sectors);
    if (!l.max_segments) l.max_segments = 0xffff;
    if (!l.max_segment_size) l.max_segment_size = 0xffffffffu;
    if (!l.seg_boundary_mask) l.seg_boundary_mask = ~0UL;
    if (!l.dma_alignment) l.dma_alignment = SECTOR_SIZE - 1;

    void* mem = counted_alloc(sizeof(DiskBox), GFP_KERNEL, "__blk_alloc_disk", false);
    if (!mem) return (struct gendisk*)ERR_PTR(-ENOMEM);
    DiskBox* d = new (mem) DiskBox();
    g_live_disks.fetch_add(1);
    d->queue.limits = l;
    d->queue.root_blkg = &d->root_blkg;
    d->queue.disk = &d->disk;
    d->queue.m_frozen.store(false);
    d->queue.q_usage_counter.m_queue = &d->queue;
    d->queue.m_freeze_depth = 0;
    __mutex_init(&d->queue.m_freeze_lock, "&q->mq_freeze_lock");
    __init_waitqueue_head(&d->queue.m_freeze_wq, "&q->mq_freeze_wq");
    d->disk.part0 = &d->part0.bdev;
    d->disk.queue = &d->queue;
    kmodel_xa_init(&d->disk.part_tbl);
    __mutex_init(&d->disk.open_mutex, "&disk->open_mutex");
    bdev_setup(&d->part0, d, 0, 0, 0);
    return &d->disk;
}

// Both copies of the size change together, sectors in the block device and bytes in its inode, or
// readers of the two would disagree.
void set_capacity(struct gendisk* disk, sector_t sectors) {
    disk->part0->bd_nr_sectors = sectors;
    bdev_box(disk->part0)->ino.i_size = (loff_t)(sectors << SECTOR_SHIFT);
}

int device_add_disk(void* parent, struct gendisk* disk, const void* groups) {
    (void)parent;
    (void)groups;
    might_sleep();
    if (!disk || disk->m_added) return -EINVAL;
    if (kmodel_should_fail("device_add_disk", nullptr, false, false)) {
        // The failure undoes the disk's backing-device registration, which waits for its
        // writeback work.
        kmodel::flush_writeback_work();
        return -ENOMEM;
    }
    DiskBox* d = box_of(disk);
    disk->part0->bd_dev = MKDEV(disk->major, disk->first_minor);
    bdev_box(disk->part0)->ino.i_rdev = disk->part0->bd_dev;
    std::vector<struct block_device*> all = disk_bdevs(d);
    for (struct block_device* b : all)
        if (b->bd_start_sect + b->bd_nr_sectors > get_capacity(disk) && b != disk->part0) return -EINVAL;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (struct block_device* b : all)
            if (r.devs.count(b->bd_dev)) return -EEXIST;
        for (struct block_device* b : all) r.devs[b->bd_dev] = b;
        for (struct block_device* b : all) update_submit_bit(b);
        for (struct block_device* b : all) kmodel_xa_store(&disk->part_tbl, bdev_partno(b), b);
        disk->m_added = true;
        d->dying.store(false);
    }
    return 0;
}

void del_gendisk(struct gendisk* disk) {
    might_sleep();
    if (!disk || !disk->m_added) return;
    // The backing device is unregistered: its writeback work is waited for.
    kmodel::flush_writeback_work();
    DiskBox* d = box_of(disk);
    std::vector<struct block_device*> all = disk_bdevs(d);
    // The block layer drops the partitions and marks the disk dead under its open mutex.
    mutex_lock(&disk->open_mutex);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (struct block_device* b : all) {
            auto it = r.devs.find(b->bd_dev);
            if (it != r.devs.end() && it->second == b) r.devs.erase(it);
            kmodel_xa_store(&disk->part_tbl, bdev_partno(b), nullptr);
        }
        disk->m_added = false;
    }
    mutex_unlock(&disk->open_mutex);
    // As the block layer does by freezing the queue: new submissions fail from here on, and
    // those already inside the disk's entry finish before del_gendisk returns.
    d->dying.store(true);
    kmodel_flush_plug_before_sleep();
    while (d->usage.sum() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Tell the holders (a mounted filesystem) that their device is gone.
    for (struct block_device* b : all) {
        mutex_lock(&b->bd_holder_lock);
        const struct blk_holder_ops* ops = b->bd_holder_ops;
        mutex_unlock(&b->bd_holder_lock);
        if (ops && ops->mark_dead) ops->mark_dead(b, false);
    }
}

void put_disk(struct gendisk* disk) {
    if (!disk) return;
    if (disk->m_added) {
        kmodel::report_violation("leak", std::string("put_disk of disk ") + disk->disk_name +
                                             " that is still added (del_gendisk missing)");
        return;  // keep the memory: the registry still points into it
    }
    // Drops the allocator's reference only; if files are open, the last close frees the box.
    disk_box_put(box_of(disk));
}

// ---- majors ----
int __register_blkdev(unsigned int major, const char* name, void (*probe)(dev_t)) {
    (void)probe;
    if (major >= 512) return -EINVAL;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Major 0 asks for a free number, searched from 254 down to 1 and returned: with none taken
    // the first caller gets 254, the next 253. A fixed major returns 0 on success instead.
    if (major == 0) {
        for (unsigned int m = 254; m > 0; m--)
            if (!r.majors.count(m)) {
                r.majors[m] = name ? name : "";
                return (int)m;
            }
        return -EBUSY;
    }
    if (r.majors.count(major)) return -EBUSY;
    r.majors[major] = name ? name : "";
    return 0;
}

void unregister_blkdev(unsigned int major, const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.majors.find(major);
    // Number and name must both match, so a caller cannot remove a major registered under another
    // name.
    if (it != r.majors.end() && it->second == (name ? name : "")) r.majors.erase(it);
}

// ---- opening by number ----
namespace {

struct BdevFile {
    struct block_device* bdev;
    void* holder;
    struct module* owner;  // the module whose disk operations the open holds a reference on
};

void holder_release(struct block_device* bdev, void* holder);

}  // namespace

int blkint::bdev_file_release(struct inode* ino, struct file* f) {
    (void)ino;
    BdevFile* bf = static_cast<BdevFile*>(f->private_data);
    if (!bf) return 0;
    struct block_device* bdev = bf->bdev;
    struct gendisk* disk = bdev->bd_disk;
    if (bf->holder) holder_release(bdev, bf->holder);
    atomic_dec(&bdev->bd_openers);
    const struct block_device_operations* fops = disk_fops(disk);
    void (*release)(struct gendisk*) = fops ? fops_slot(&fops->release) : nullptr;
    mutex_lock(&disk->open_mutex);
    if (release) release(disk);
    mutex_unlock(&disk->open_mutex);
    module_put(bf->owner);
    DiskBox* d = bdev_box(bdev)->owner;
    delete bf;
    f->private_data = nullptr;
    disk_box_put(d);
    return 0;
}

namespace {

int holder_claim(struct block_device* bdev, void* holder, const struct blk_holder_ops* hops) {
    mutex_lock(&bdev->bd_holder_lock);
    // The same holder may claim again and is counted; only a different one is turned away.
    if (bdev->bd_holder && bdev->bd_holder != holder) {
        mutex_unlock(&bdev->bd_holder_lock);
        return -EBUSY;
    }
    bdev->bd_holder = holder;
    // A repeated claim replaces the callbacks of the earlier one.
    bdev->bd_holder_ops = hops;
    bdev_box(bdev)->holder_count++;
    mutex_unlock(&bdev->bd_holder_lock);
    return 0;
}

void holder_release(struct block_device* bdev, void* holder) {
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder == holder) {
        // The holder and its callbacks stay until as many releases as claims have come in.
        if (--bdev_box(bdev)->holder_count <= 0) {
            bdev_box(bdev)->holder_count = 0;
            bdev->bd_holder = nullptr;
            bdev->bd_holder_ops = nullptr;
        }
    }
    mutex_unlock(&bdev->bd_holder_lock);
}

}  // namespace

struct file* bdev_file_open_by_dev(dev_t dev, unsigned int mode, void* holder, const struct blk_holder_ops* hops) {
    might_sleep();
    struct block_device* bdev = nullptr;
    DiskBox* d = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.devs.find(dev);
        if (it == r.devs.end()) return (struct file*)ERR_PTR(-ENXIO);
        bdev = it->second;
        d = bdev_box(bdev)->owner;
        disk_box_get(d);
    }
    struct gendisk* disk = bdev->bd_disk;
    const struct block_device_operations* fops = disk_fops(disk);
    int (*open)(struct gendisk*, unsigned int) = fops ? fops_slot(&fops->open) : nullptr;
    void (*release)(struct gendisk*) = fops ? fops_slot(&fops->release) : nullptr;
    // An open device holds a reference on the module that drives its disk, until its release.
    struct module* owner = fops ? __atomic_load_n(&fops->owner, __ATOMIC_ACQUIRE) : nullptr;
    if (!try_module_get(owner)) {
        // The kernel makes the file before it opens the device and puts it when the open fails:
        // put by a task that returns to user space, its release (and the device reference it
        // holds) waits for that return. During the removal of the device's own driver, the
        // release ends the device after the driver is gone.
        struct task_struct* t = current;
        if (owner && t && !(t->flags & PF_KTHREAD))
            kmodel::report_violation("release-after-exit",
                                     std::string("an open of ") + disk->disk_name +
                                         " refused during the removal of its driver leaves a file whose release runs "
                                         "once the task returns to user space, after the driver is gone");
        disk_box_put(d);
        return (struct file*)ERR_PTR(-ENXIO);
    }
    if (open) {
        // The driver's open runs under the disk's open mutex, as in bdev_open.
        mutex_lock(&disk->open_mutex);
        int err = open(disk, mode);
        mutex_unlock(&disk->open_mutex);
        if (err) {
            module_put(owner);
            disk_box_put(d);
            return (struct file*)ERR_PTR(err);
        }
    }
    if (holder) {
        int err = holder_claim(bdev, holder, hops);
        if (err) {
            mutex_lock(&disk->open_mutex);
            if (release) release(disk);
            mutex_unlock(&disk->open_mutex);
            module_put(owner);
            disk_box_put(d);
            return (struct file*)ERR_PTR(err);
        }
    }
    atomic_inc(&bdev->bd_openers);
    fmode_t fm = ((mode & BLK_OPEN_READ) ? FMODE_READ : 0) | ((mode & BLK_OPEN_WRITE) ? FMODE_WRITE : 0);
    BdevFile* bf = new BdevFile{bdev, holder, owner};
    struct file* f = kmodel::alloc_file(kmodel::blk_file_operations(), bf, fm);
    if (!f) {
        struct file tmp{};
        tmp.private_data = bf;
        bdev_file_release(nullptr, &tmp);
        return (struct file*)ERR_PTR(-ENOMEM);
    }
    f->f_inode = &bdev_box(bdev)->ino;
    return f;
}

struct block_device* file_bdev(struct file* f) {
    if (!f || !f->f_inode) return nullptr;
    return f->f_inode->i_bdev;
}

void bdev_fput(struct file* f) {
    if (!f) return;
    // The last release of a file put by a task that returns to user space is put off until it
    // returns (task work): for the remover of a module, after the module is gone. Releasing a
    // device whose operations the module owns from its exit calls code that is no longer there.
    struct block_device* b = file_bdev(f);
    struct task_struct* t = current;
    if (b && b->bd_disk && b->bd_disk->fops && b->bd_disk->fops->owner && f->f_count.load() == 1 && t &&
        !(t->flags & PF_KTHREAD) && kmodel::module_is_going(b->bd_disk->fops->owner))
        kmodel::report_violation("release-after-exit",
                                 std::string("the last reference of a file of ") + b->bd_disk->disk_name +
                                     " is put by a user task during the removal of its driver: the release runs "
                                     "once the task returns to user space, after the driver is gone");
    fput(f);
}

// ---- freezing ----
int bdev_freeze(struct block_device* bdev) {
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // Freezes nest: only the first does the work. The mutex is held throughout, so a second caller
    // returns only once the first freeze has finished.
    if (++bdev->bd_fsfreeze_count > 1) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return 0;
    }
    mutex_lock(&bdev->bd_holder_lock);
    const struct blk_holder_ops* ops = bdev->bd_holder ? bdev->bd_holder_ops : nullptr;
    mutex_unlock(&bdev->bd_holder_lock);
    // A holder with a freeze callback quiesces the device itself; without one, writing back the
    // device's cached data has to do.
    if (ops && ops->freeze)
        error = ops->freeze(bdev);
    else
        error = sync_blockdev(bdev);
    // A failed freeze does not count, so the next call tries again from the start.
    if (error) bdev->bd_fsfreeze_count--;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

int bdev_thaw(struct block_device* bdev) {
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count <= 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return -EINVAL;
    }
    // Two freezes need two thaws: the first takes the count from 2 to 1 and returns 0 with the
    // device still frozen.
    if (--bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return 0;
    }
    mutex_lock(&bdev->bd_holder_lock);
    const struct blk_holder_ops* ops = bdev->bd_holder ? bdev->bd_holder_ops : nullptr;
    mutex_unlock(&bdev->bd_holder_lock);
    if (ops && ops->thaw) error = ops->thaw(bdev);
    // If the holder cannot thaw, the count is restored, so the device still counts as frozen and
    // the thaw can be retried.
    if (error) bdev->bd_fsfreeze_count++;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

// ---- the filesystems' holder operations ----
namespace {
struct super_block* holder_super(struct block_device* bdev) {
    mutex_lock(&bdev->bd_holder_lock);
    auto* sb = static_cast<struct super_block*>(bdev->bd_holder);
    mutex_unlock(&bdev->bd_holder_lock);
    return sb && sb->s_op ? sb : nullptr;
}
void fs_bdev_mark_dead(struct block_device* bdev, bool) {
    if (struct super_block* sb = holder_super(bdev); sb && sb->s_op->shutdown) sb->s_op->shutdown(sb);
}
void fs_bdev_sync(struct block_device* bdev) {
    struct super_block* sb = holder_super(bdev);
    if (sb && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 1);
    else
        sync_blockdev(bdev);
}
int fs_bdev_freeze(struct block_device* bdev) {
    struct super_block* sb = holder_super(bdev);
    return sb && sb->s_op->freeze_fs ? sb->s_op->freeze_fs(sb) : sync_blockdev(bdev);
}
int fs_bdev_thaw(struct block_device* bdev) {
    struct super_block* sb = holder_super(bdev);
    return sb && sb->s_op->unfreeze_fs ? sb->s_op->unfreeze_fs(sb) : 0;
}
}  // namespace

const struct blk_holder_ops fs_holder_ops = {
    .mark_dead = fs_bdev_mark_dead, .sync = fs_bdev_sync, .freeze = fs_bdev_freeze, .thaw = fs_bdev_thaw};

// ---- model API ----
namespace kmodel {

struct block_device* blk_add_partition(struct gendisk* disk, sector_t start, sector_t nr_sectors, int partno,
                                       dev_t dev) {
    if (!disk || partno < 1 || partno > 254 || start + nr_sectors < start) return nullptr;
    DiskBox* d = box_of(disk);
    for (BdevBox* p : d->parts)
        if (bdev_partno(&p->bdev) == partno || p->bdev.bd_dev == dev) return nullptr;
    if (disk->m_added && dev == disk->part0->bd_dev) return nullptr;
    BdevBox* b = new BdevBox{};
    bdev_setup(b, d, (unsigned)partno, start, nr_sectors);
    b->bdev.bd_dev = dev;
    b->ino.i_rdev = dev;
    if (disk->m_added) {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        if (r.devs.count(dev) || start + nr_sectors > get_capacity(disk)) {
            bdev_teardown(b);
            delete b;
            return nullptr;
        }
        r.devs[dev] = &b->bdev;
        update_submit_bit(&b->bdev);
        d->parts.push_back(b);
        kmodel_xa_store(&disk->part_tbl, (unsigned long)partno, &b->bdev);
    } else {
        d->parts.push_back(b);
    }
    d->part_ptrs.clear();
    for (BdevBox* p : d->parts) d->part_ptrs.push_back(&p->bdev);
    disk->m_parts = d->part_ptrs.data();
    disk->m_nr_parts = (int)d->part_ptrs.size();
    return &b->bdev;
}

// The pointer comes without a reference, so the caller must make sure the disk outlives its use.
struct block_device* blk_lookup_dev(dev_t dev) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.devs.find(dev);
    return it == r.devs.end() ? nullptr : it->second;
}

std::vector<dev_t> blk_registered_devs() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<dev_t> v;
    // Numbers come out in ascending order, partitions included, as a snapshot that may be outdated
    // once the lock is released.
    for (auto& [dev, b] : r.devs) v.push_back(dev);
    return v;
}

std::string blk_major_name(unsigned int major) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.majors.find(major);
    // Returns a copy, so the name stays usable after the major is unregistered.
    return it == r.majors.end() ? std::string() : it->second;
}

long long blk_live_disks() { return g_live_disks.load(); }

}  // namespace kmodel
