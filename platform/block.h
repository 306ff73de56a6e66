// The block layer: bios and bio sets, the submission loop, block devices, disks, request
// entry points, freezing, the block-device page cache and flushing.
#pragma once
#include "platform/xarray.h"
#include "platform/types.h"
#include "platform/sync.h"
#include "platform/memory.h"
#include "platform/file.h"
#include "platform/spread.h"

struct bio;
struct block_device;
struct gendisk;
struct super_block;
struct address_space;

// ---- operations and status ----
typedef u32 blk_opf_t;
enum req_op {
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_FLUSH = 2,
    REQ_OP_DISCARD = 3,
    REQ_OP_SECURE_ERASE = 5,
    REQ_OP_WRITE_ZEROES = 9,
};
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
#define REQ_SYNC (1u << 11)
#define REQ_META (1u << 12)
#define REQ_FUA (1u << 17)
#define REQ_PREFLUSH (1u << 18)
static inline enum req_op bio_op_of(blk_opf_t opf) { return (enum req_op)(opf & REQ_OP_MASK); }
#define bio_op(bio) bio_op_of((bio)->bi_opf)
static inline bool op_is_write(blk_opf_t op) { return (op & 1) != 0; }
#define bio_data_dir(bio) (op_is_write((bio)->bi_opf) ? 1 : 0)
#define READ 0
#define WRITE 1

#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
int blk_status_to_errno(blk_status_t status);

// ---- bios ----
struct bio_vec {
    struct page* bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};
struct bvec_iter {
    sector_t bi_sector;         // device address in 512-byte sectors
    unsigned int bi_size;       // residual I/O count in bytes
    unsigned int bi_idx;        // current index into bi_io_vec
    unsigned int bi_bvec_done;  // bytes completed in the current segment
};
typedef void(bio_end_io_t)(struct bio*);

// bi_flags bits
#define BIO_CLONED 2
#define BIO_CHAIN 7
#define BIO_REMAPPED 10

struct blkcg_gq {
    int unused;
};
struct bio_set;
struct bio {
    struct bio* bi_next;
    struct block_device* bi_bdev;
    blk_opf_t bi_opf;
    unsigned short bi_flags;
    unsigned short bi_ioprio;
    blk_status_t bi_status;
    atomic_t __bi_remaining;
    struct bvec_iter bi_iter;
    bio_end_io_t* bi_end_io;
    void* bi_private;
    struct blkcg_gq* bi_blkg;
    unsigned short bi_vcnt;
    unsigned short bi_max_vecs;
    atomic_t __bi_cnt;
    struct bio_vec* bi_io_vec;
    struct bio_set* bi_pool;
    // model-private: completion bookkeeping for the double-completion check (the end_io that
    // ran last, and whether one ran since the bio was last submitted)
    bio_end_io_t* m_ended_with;
    bool m_completed;
    unsigned int m_magic;
};
// Single atomic bit operations: a chain's parent gets BIO_CHAIN set by bio_chain on the submitting
// CPU while a piece already submitted completes on another and tests it.
static inline bool bio_flagged(const struct bio* b, unsigned int bit) { return (__atomic_load_n(&b->bi_flags, __ATOMIC_RELAXED) & (1u << bit)) != 0; }
static inline void bio_set_flag(struct bio* b, unsigned int bit) { __atomic_fetch_or(&b->bi_flags, (unsigned short)(1u << bit), __ATOMIC_RELAXED); }
static inline void bio_clear_flag(struct bio* b, unsigned int bit) { __atomic_fetch_and(&b->bi_flags, (unsigned short)~(1u << bit), __ATOMIC_RELAXED); }
#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors(bio))
static inline bool bio_has_data(const struct bio* b) { return b->bi_iter.bi_size && bio_op(b) != REQ_OP_DISCARD && bio_op(b) != REQ_OP_WRITE_ZEROES && bio_op(b) != REQ_OP_SECURE_ERASE; }

// The current single-page segment of an iterator, and advancing by one segment.
static inline struct bio_vec bio_iter_iovec(const struct bio* bio, struct bvec_iter iter) {
    const struct bio_vec* bv = &bio->bi_io_vec[iter.bi_idx];
    struct bio_vec r;
    r.bv_page = bv->bv_page;
    r.bv_offset = bv->bv_offset + iter.bi_bvec_done;
    unsigned int left = bv->bv_len - iter.bi_bvec_done;
    r.bv_len = left < iter.bi_size ? left : iter.bi_size;
    return r;
}
void bio_advance_iter(const struct bio* bio, struct bvec_iter* iter, unsigned int bytes);
void bio_advance(struct bio* bio, unsigned int bytes);
#define bio_for_each_segment(bvl, bio, iter) \
    for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
         bio_advance_iter((bio), &(iter), (bvl).bv_len))

// Bio sets: a reserve of bios for one user. fs_bio_set is the shared one.
struct bio_set {
    unsigned int m_pool_size;
    unsigned int m_front_pad;
    kmodel::SpreadCount m_outstanding;  // bios of the set not yet freed
    unsigned int m_magic;  // 0: never initialised (bioset_exit is still safe)
    unsigned int m_flags;  // BIOSET_*
};
extern struct bio_set fs_bio_set;
// A set that hands out bios with segments needs BIOSET_NEED_BVECS: the kernel warns and fails
// such an allocation from a set without it (as the model does, loudly).
#define BIOSET_NEED_BVECS (1 << 0)
#define BIOSET_NEED_RESCUER (1 << 1)
int bioset_init(struct bio_set* bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set* bs);

// Allocates a bio with room for nr_vecs segments. May sleep when gfp allows it. Null on failure.
// The caller's function name is the allocation site (accounting and fault injection), as with kmalloc.
struct bio* __bio_alloc_bioset_site(struct block_device* bdev, unsigned short nr_vecs, blk_opf_t opf,
                                    gfp_t gfp, struct bio_set* bs, const char* site);
#define bio_alloc_bioset(bdev, nr_vecs, opf, gfp, bs) \
    __bio_alloc_bioset_site((bdev), (nr_vecs), (opf), (gfp), (bs), __func__)
#define bio_alloc(bdev, nr_vecs, opf, gfp) \
    __bio_alloc_bioset_site((bdev), (nr_vecs), (opf), (gfp), &fs_bio_set, __func__)
void bio_init(struct bio* bio, struct block_device* bdev, struct bio_vec* table,
              unsigned short max_vecs, blk_opf_t opf);
void bio_put(struct bio* bio);
// Adds len bytes of page at offset as a new segment; returns len, or 0 when it does not fit.
int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset);
// Completes the bio. A bio without BIO_CHAIN completes at once; a chained one (bio_chain's parent,
// or a bio given a count with bio_inc_remaining) drops one count and completes with the last.
// A second completion of the same bio (not resubmitted and not given a new bi_end_io) fails loudly.
void bio_endio(struct bio* bio);
// The status may meet a chained child's error propagated from another CPU: one atomic byte store.
static inline void bio_io_error(struct bio* bio) { __atomic_store_n(&bio->bi_status, BLK_STS_IOERR, __ATOMIC_RELAXED); bio_endio(bio); }
// The parent completes only after the child (and every other chained child) has completed.
void bio_chain(struct bio* child, struct bio* parent);
// Sets BIO_CHAIN and adds one completion the bio waits for before it completes.
void bio_inc_remaining(struct bio* bio);
// Returns a new bio for the first `sectors` sectors (sharing the segments) and advances bio past
// them; null on allocation failure or when sectors is not in 1 .. bio_sectors(bio) - 1.
struct bio* __bio_split_site(struct bio* bio, int sectors, gfp_t gfp, struct bio_set* bs, const char* site);
#define bio_split(bio, sectors, gfp, bs) __bio_split_site((bio), (sectors), (gfp), (bs), __func__)
void bio_set_dev(struct bio* bio, struct block_device* bdev);
void bio_associate_blkg_from_css_root(struct bio* bio, struct block_device* bdev);

// The task's pending bios of an active submission (current->bio_list[0] and [1]).
struct bio_list {
    struct bio* head;
    struct bio* tail;
};
static inline void bio_list_init(struct bio_list* bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list* bl) { return bl->head == nullptr; }
void bio_list_add(struct bio_list* bl, struct bio* bio);
struct bio* bio_list_pop(struct bio_list* bl);
void bio_list_merge(struct bio_list* bl, struct bio_list* bl2);

// Submission. Outside a submission it runs the loop in the calling task; inside one it appends to
// current->bio_list[0] and the bio runs after the current entry returns. A bio on a partition
// without BIO_REMAPPED gets the partition start added once. Dispatch: fops->submit_bio of the
// bio's disk when its block device has BD_HAS_SUBMIT_BIO, else blk_mq_submit_bio.
void submit_bio_noacct(struct bio* bio);
void submit_bio(struct bio* bio);
// Submits and sleeps until the bio completes; returns its errno-style status.
int submit_bio_wait(struct bio* bio);
// Plugging: between blk_start_plug and blk_finish_plug, the requests a task sends to
// multi-queue disks (blk_mq_submit_bio) are held on its plug, inside their queues, and go to the
// disks together when the plug is finished, when it holds BLK_MAX_REQUEST_COUNT of them, or when
// the task sleeps (a task never sleeps on a request its own plug holds). A plug started while
// the task already has one is a no-op, and so is its finish; bio-based disks' entries run as
// before. A work item that returns with its plug started is a violation.
struct blk_plug {
    struct bio_list m_bios;
    unsigned short m_count;
};
#define BLK_MAX_REQUEST_COUNT 32
void blk_start_plug(struct blk_plug* plug);
void blk_finish_plug(struct blk_plug* plug);
// The default request entry of multi-queue disks: splits the bio to the queue's limits
// (bio_split_to_limits) and hands the front piece to the disk driver's queue.
void blk_mq_submit_bio(struct bio* bio);
// A read or write beyond the queue's limits (max_sectors, chunk_sectors, then the segment limits
// of bio_split_rw_at) is cut: the front piece, within the limits,
// is returned chained to the bio, and the bio itself, advanced past it, is resubmitted with
// submit_bio_noacct (inside a submission it waits on current->bio_list and later enters its
// disk's request entry again). A bio within the limits, and any other operation, is returned as
// it is. Null when the bio could not be split: it has then been completed with an error.
struct bio* bio_split_to_limits(struct bio* bio);
// Where a read or write must be cut to fit the queue's limits: walking its segments from the
// front, the piece ends before the first segment past max_segments, before a segment that would
// take it past max_bytes (a segment longer than max_segment_size or across seg_boundary_mask
// counts as several), or at a gap under virt_boundary_mask; cut down to a logical block. 0 when
// the whole bio fits (*segs: its segments), the sectors of the front piece, or -EINVAL when no
// whole block fits.
int bio_split_rw_at(struct bio* bio, const struct queue_limits* lim, unsigned* segs, unsigned max_bytes);

// ---- queues, block devices, disks ----
struct queue_limits {
    unsigned int logical_block_size;
    unsigned int physical_block_size;
    unsigned int max_hw_sectors;
    unsigned int max_dev_sectors;
    unsigned int max_sectors;
    unsigned short max_segments;
    unsigned int max_segment_size;
    unsigned long seg_boundary_mask;
    unsigned long virt_boundary_mask;
    unsigned int chunk_sectors;  // 0, or the size of the chunks no read or write may cross
    unsigned int dma_alignment;
    unsigned int features;  // BLK_FEAT_*
};
#define BLK_FEAT_WRITE_CACHE (1u << 0)
#define BLK_FEAT_FUA (1u << 1)

// A per-CPU reference count, as the driver sees one: only taken and dropped. The model's count
// knows the queue it counts entries of (null for any other).
struct percpu_ref {
    kmodel::SpreadCount m_count;
    struct request_queue* m_queue;
};
// Takes a reference, also on a killed one (a frozen queue's). Any context.
void percpu_ref_get(struct percpu_ref* ref);
// Drops one; the last one of a killed reference lets its waiter (a freeze) go on. Any context.
void percpu_ref_put(struct percpu_ref* ref);

struct request_queue {
    struct queue_limits limits;
    void* queuedata;
    struct blkcg_gq* root_blkg;
    struct gendisk* disk;
    // model: the disk driver's handler for bios reaching blk_mq_submit_bio
    void (*mq_submit)(struct bio* bio);
    // model: the queue usage counter (the kernel's q_usage_counter, a per-CPU reference) that
    // every bio holds while it is inside the disk's request entry, and freezing: a freeze stops new
    // entries and waits for the counter to drain; the last unfreeze lets entries in again.
    struct percpu_ref q_usage_counter;
    std::atomic<bool> m_frozen;      // the reference is killed: entries wait
    int m_freeze_depth;              // under m_freeze_lock
    struct mutex m_freeze_lock;
    wait_queue_head_t m_freeze_wq;
};
// Freezing: every bio inside the queue has left when blk_mq_freeze_queue returns, and none enters
// until the matching blk_mq_unfreeze_queue (freezes nest; the last unfreeze thaws). A disk's
// operations table may be swapped only while its queue is frozen: a bio inside the queue that
// finds its disk's table (or the table's submit_bio) changed when it leaves is a violation
// ("unfrozen-fops-swap"). Freezing a queue from inside a bio that holds it waits for itself
// ("freeze-deadlock"). May sleep.
void blk_mq_freeze_queue(struct request_queue* q);
void blk_mq_unfreeze_queue(struct request_queue* q);
// 0 with the queue entered (the caller leaves with blk_queue_exit), or an error with the bio
// completed (the disk is going away). Sleeps while the queue is frozen.
int bio_queue_enter(struct bio* bio);
void blk_queue_exit(struct request_queue* q);

#define BD_READ_ONLY (1u << 8)
#define BD_WRITE_HOLDER (1u << 9)
#define BD_HAS_SUBMIT_BIO (1u << 10)
#define BD_PARTNO 255

struct blk_holder_ops {
    void (*mark_dead)(struct block_device* bdev, bool surprise);
    void (*sync)(struct block_device* bdev);
    int (*freeze)(struct block_device* bdev);
    int (*thaw)(struct block_device* bdev);
};

struct block_device {
    sector_t bd_start_sect;
    sector_t bd_nr_sectors;
    struct gendisk* bd_disk;
    struct request_queue* bd_queue;
    atomic_t __bd_flags;  // partition number in the low byte, BD_* flags above
    dev_t bd_dev;
    struct address_space* bd_mapping;  // page cache of the device node
    void* bd_holder;                   // the mounted filesystem's super_block, or null
    const struct blk_holder_ops* bd_holder_ops;
    struct mutex bd_holder_lock;
    int bd_fsfreeze_count;
    struct mutex bd_fsfreeze_mutex;
    atomic_t bd_openers;
};
static inline void bdev_set_flag(struct block_device* b, unsigned int flag) { atomic_or((int)flag, &b->__bd_flags); }
static inline void bdev_clear_flag(struct block_device* b, unsigned int flag) { atomic_andnot((int)flag, &b->__bd_flags); }
static inline bool bdev_test_flag(const struct block_device* b, unsigned int flag) { return (atomic_read(&b->__bd_flags) & (int)flag) != 0; }
static inline u8 bdev_partno(const struct block_device* b) { return (u8)(atomic_read(&b->__bd_flags) & BD_PARTNO); }
static inline sector_t bdev_nr_sectors(const struct block_device* b) { return b->bd_nr_sectors; }
static inline bool bdev_is_partition(const struct block_device* b) { return bdev_partno(b) != 0; }
static inline struct request_queue* bdev_get_queue(const struct block_device* b) { return b->bd_queue; }
static inline unsigned int bdev_physical_block_size(const struct block_device* b) { return b->bd_queue->limits.physical_block_size; }
static inline unsigned int bdev_logical_block_size(const struct block_device* b) { return b->bd_queue->limits.logical_block_size; }

struct block_device_operations {
    void (*submit_bio)(struct bio* bio);
    int (*open)(struct gendisk* disk, unsigned int mode);
    void (*release)(struct gendisk* disk);
    int (*ioctl)(struct block_device* bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device* bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
    unsigned int (*check_events)(struct gendisk* disk, unsigned int clearing);
    int (*getgeo)(struct block_device* bdev, void* geo);
    struct module* owner;
};

#define DISK_NAME_LEN 32
#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    unsigned short flags;
    struct block_device* part0;
    const struct block_device_operations* fops;
    struct request_queue* queue;
    void* private_data;
    // Every added block device of the disk by partition number (0: the whole device), whatever
    // its device number. Read under rcu_read_lock.
    struct xarray part_tbl;
    // model: partitions of this disk (part0 not included) and registration state
    struct block_device** m_parts;
    int m_nr_parts;
    bool m_added;
    // Held around the disk driver's open and release and by del_gendisk, as the block layer
    // holds it: a driver lock taken inside open must never be held across del_gendisk.
    struct mutex open_mutex;
};
static inline sector_t get_capacity(const struct gendisk* d) { return bdev_nr_sectors(d->part0); }
void set_capacity(struct gendisk* disk, sector_t sectors);

// Block open modes
#define BLK_OPEN_READ (1u << 0)
#define BLK_OPEN_WRITE (1u << 1)
#define BLK_OPEN_EXCL (1u << 2)

int __register_blkdev(unsigned int major, const char* name, void (*probe)(dev_t));
void unregister_blkdev(unsigned int major, const char* name);
// A disk with its queue and whole-device block device; ERR_PTR(-ENOMEM) on failure.
struct gendisk* __blk_alloc_disk(struct queue_limits* lim, int node, void* lkclass);
#define blk_alloc_disk(lim, node) __blk_alloc_disk((lim), (node), nullptr)
int device_add_disk(void* parent, struct gendisk* disk, const void* groups);
void del_gendisk(struct gendisk* disk);
void put_disk(struct gendisk* disk);

// Opens the block device with this number (calls its disk's fops->open with the caller as current).
// Returns a file holding the device, or ERR_PTR(-ENXIO) / the open's error.
struct file* bdev_file_open_by_dev(dev_t dev, unsigned int mode, void* holder,
                                   const struct blk_holder_ops* hops);
struct block_device* file_bdev(struct file* f);
void bdev_fput(struct file* f);

// Freezing through the mounted filesystem (holder ops); 0 on success.
int bdev_freeze(struct block_device* bdev);
int bdev_thaw(struct block_device* bdev);

// The mounted filesystem's super block: the holder of its block device (bd_holder).
#define QEL_HAVE_SUPER_BLOCK 1
// What a filesystem does when the block layer asks it through fs_holder_ops.
struct super_operations {
    int (*freeze_fs)(struct super_block* sb);
    int (*unfreeze_fs)(struct super_block* sb);
    int (*sync_fs)(struct super_block* sb, int wait);
    void (*shutdown)(struct super_block* sb);
};

struct super_block {
    unsigned long s_blocksize;
    struct block_device* s_bdev;
    void* s_fs_info;  // the filesystem's own state
    const struct super_operations* s_op;
};

// The holder operations of every mounted filesystem (the kernel's, from fs/super.c): a device
// whose holder came with them is held by a super_block; any other holder (a device-mapper
// target, a RAID set, an exclusive opener) is something else and its type unknown.
extern const struct blk_holder_ops fs_holder_ops;
// Whether the device's holder is a mounted filesystem's super_block. Read with bd_holder_lock
// or the freeze mutex held, as the holder itself is.
static inline bool bdev_holder_is_fs(struct block_device* bdev)
{
    return bdev->bd_holder && bdev->bd_holder_ops == &fs_holder_ops;
}

// ---- page cache of block device nodes and flushing ----
// Writes out every dirty page of the mapping in [start, end] and waits; 0 or an error.
int filemap_write_and_wait_range(struct address_space* mapping, loff_t start, loff_t end);
int sync_blockdev(struct block_device* bdev);
// Flushes the device's write cache; -EOPNOTSUPP when the device has none.
int blkdev_issue_flush(struct block_device* bdev);
