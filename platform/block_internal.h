// Shared internals of the block layer model (bio.cpp, block.cpp, blkdev.cpp, pagecache.cpp).
// Nothing outside these files includes it.
#pragma once
#include <atomic>
#include "platform/block.h"
#include "platform/file.h"

// The driver swaps a disk's fops pointer without a lock (the block layer allows it), so the model
// reads that pointer and the table behind it the same unlocked way; the thread sanitizer is told.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#define BLK_RACY_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define BLK_RACY_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define BLK_RACY_READS_BEGIN() ((void)0)
#define BLK_RACY_READS_END() ((void)0)
#endif

namespace blkint {

// The disk's current operations table, read once.
static inline const struct block_device_operations* disk_fops(const struct gendisk* disk) {
    BLK_RACY_READS_BEGIN();
    const struct block_device_operations* fops = READ_ONCE(disk->fops);
    BLK_RACY_READS_END();
    return fops;
}
// One slot of a table read through disk_fops.
template <class T>
static inline T fops_slot(const T* slot) {
    BLK_RACY_READS_BEGIN();
    T v = *slot;
    BLK_RACY_READS_END();
    return v;
}

constexpr unsigned int kBioMagic = 0xb10b10b1u;
constexpr unsigned int kBiosetMagic = 0xb105e7u;

// Counted memory of the block layer: bios and disk objects show up in the model's allocation
// statistics and can be made to fail by fault injection. `is_bio` selects the bio accounting.
void* counted_alloc(size_t size, gfp_t gfp, const char* site, bool is_bio);
void counted_free(void* p, bool is_bio);

// The completion the block layer installs on a chained child (bio_chain).
void bio_chain_endio(struct bio* bio);

// A block device together with the model objects that belong to it: the inode of its device node
// and the disk box that owns its memory.
struct DiskBox;
struct BdevBox {
    struct block_device bdev;  // first: container_of from the block_device
    struct inode ino;
    DiskBox* owner;
    int holder_count;  // opens that claimed the holder; guarded by bdev.bd_holder_lock
};
static inline BdevBox* bdev_box(struct block_device* b) { return reinterpret_cast<BdevBox*>(b); }

// The release of the files bdev_file_open_by_dev returns.
int bdev_file_release(struct inode* ino, struct file* f);

// Page cache objects.
struct address_space* mapping_create(struct block_device* host);
void mapping_destroy(struct address_space* m);

// Reference on a disk's memory, held by each open file of its block devices.
void disk_box_get(DiskBox* d);
void disk_box_put(DiskBox* d);

// Completion helper shared by the synchronous paths: many bios, one waiter.
struct MultiWait;

// The watchdog's registry of bios in flight (watchdog.cpp; a no-op in release builds): entered at
// submission (a bio resubmitted before it completed keeps its first entry), left at its final
// completion.
void bio_track_submit(struct bio* b);
// The plug's requests go to their disks (blk_finish_plug, a full plug, a sleep).
void flush_plug(struct blk_plug* plug);
void bio_track_end(struct bio* b);
bool bio_tracked(const struct bio* b);

}  // namespace blkint
