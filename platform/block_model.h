// Model side of the block layer, for the simulated machine and tests: partitions, the registry of
// device numbers, completion and data helpers for disk drivers, and the page cache of block device
// nodes as the system calls use it. The driver never includes this header.
//
// What a disk driver of the model receives:
// - a bio-based disk (fops->submit_bio set) gets every bio of its block devices in that entry,
//   inside the submitting task's submission loop, with the sector already disk-relative;
// - a multi-queue disk (fops->submit_bio null) gets them in request_queue::mq_submit;
// - operations: REQ_OP_READ, REQ_OP_WRITE (data in the segments), REQ_OP_FLUSH (no data: flush
//   the write cache), REQ_OP_DISCARD / REQ_OP_WRITE_ZEROES (bi_size bytes, no segments).
// It completes each bio exactly once with bio_endio (inline, from another thread, or later).
#pragma once
#include <string>
#include <vector>

#include "platform/block.h"

// Boot-time setup of the block layer (registers blk_mq_submit_bio in the symbol registry).
// Idempotent; the machine calls it at boot, __blk_alloc_disk calls it too.
void kmodel_block_init();

namespace kmodel {

// ---- partitions and device numbers ----
// Adds a partition block device to a disk: sectors [start, start + nr_sectors) of the disk, number
// partno (1..254, unique on the disk) and its own device number (usually MKDEV(major,
// first_minor + partno), but any number, also with another major). Before device_add_disk it is
// registered with the disk; after it, at once. Null on bad arguments or a number in use.
struct block_device* blk_add_partition(struct gendisk* disk, sector_t start, sector_t nr_sectors, int partno,
                                       dev_t dev);
// The registered (added) block device with this number, or null. No reference is taken.
struct block_device* blk_lookup_dev(dev_t dev);
// Every registered device number, ascending.
std::vector<dev_t> blk_registered_devs();
// The name a major was registered under with __register_blkdev, or "" when it is free.
std::string blk_major_name(unsigned int major);
// Disks allocated by __blk_alloc_disk and not yet freed (memory released by put_disk and the
// last close of their devices).
long long blk_live_disks();

// ---- disk driver helpers ----
// Copies the bio's data (the remaining iterator range) to buf / from buf; returns bytes copied.
size_t bio_copy_to_buf(const struct bio* bio, void* buf, size_t len);
size_t bio_copy_from_buf(struct bio* bio, const void* buf, size_t len);
// Sets the status and completes the bio.
void blk_complete_bio(struct bio* bio, blk_status_t status);

// ---- I/O of block device nodes (system calls) ----
// Buffered read through the device's page cache: missing pages are read from the device with
// synchronous bios. Returns the bytes read (short at the end of the device), or -EIO etc.
ssize_t blk_buffered_read(struct block_device* bdev, loff_t pos, void* buf, size_t len);
// Buffered write: partial pages are read first, the data lands in the cache and is marked dirty;
// it reaches the disk only when written back (filemap_write_and_wait_range, sync_blockdev).
// Returns the bytes written; -ENOSPC at or beyond the end of the device.
ssize_t blk_buffered_write(struct block_device* bdev, loff_t pos, const void* buf, size_t len);
// Direct I/O with synchronous bios, bypassing the cache (pos and len multiples of 512; the cached
// pages of a written range are dropped). Returns the bytes moved or an error.
// With mapping given, the pages are that page cache's (a file's write-back), else nobody's.
ssize_t blk_direct_io(struct block_device* bdev, bool write, loff_t pos, void* buf, size_t len,
                      struct address_space* mapping = nullptr);
// The same straight in the calling task's user memory (pinned for the I/O, as a kernel maps the
// caller's pages into the bios; the buffer aligned to 512 as well): -EFAULT, with nothing moved,
// when a byte of the buffer is not mapped (or not writable for a read).
ssize_t blk_direct_io_user(struct block_device* bdev, bool write, loff_t pos, void __user* ubuf, size_t len);
// Drops the cached pages of the device (dirty ones too when drop_dirty; otherwise they stay).
void blk_invalidate_cache(struct block_device* bdev, bool drop_dirty);
size_t blk_cached_pages(struct block_device* bdev);
size_t blk_dirty_pages(struct block_device* bdev);

// File operations of the files bdev_file_open_by_dev returns: read and write are buffered
// (copy_to_user / copy_from_user on the caller's memory), llseek moves f_pos; release calls the
// disk's fops->release.
const struct file_operations* blk_file_operations();

}  // namespace kmodel
