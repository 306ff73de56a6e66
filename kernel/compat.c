// SPDX-License-Identifier: GPL-2.0
// Kernels older than 6.12 (Debian 12's 6.1): what the driver calls by 6.12's names, on the
// older block layer. Nothing here is built for 6.12 and later.
#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 12, 0)
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/mutex.h>

// The open modes as 6.12 numbers them (the driver's BLK_OPEN_* on older kernels).
#define QEL_OPEN_READ (1u << 0)
#define QEL_OPEN_WRITE (1u << 1)
#define QEL_OPEN_EXCL (1u << 2)

static fmode_t qel_fmode(unsigned int mode)
{
	return (mode & QEL_OPEN_READ ? FMODE_READ : 0) | (mode & QEL_OPEN_WRITE ? FMODE_WRITE : 0) |
	       (mode & QEL_OPEN_EXCL ? FMODE_EXCL : 0);
}

// ---- opening a block device by number: a handle stands for 6.12's struct file ----
struct qel_bdev_handle {
	struct block_device *bdev;
	fmode_t mode;
};

struct file *qel_bdev_file_open_by_dev(dev_t dev, unsigned int mode, void *holder, const void *hops)
{
	struct qel_bdev_handle *h = kmalloc(sizeof(*h), GFP_KERNEL);
	struct block_device *bdev;

	(void)hops;
	if (!h)
		return ERR_PTR(-ENOMEM);
	h->mode = qel_fmode(mode);
	bdev = blkdev_get_by_dev(dev, h->mode, holder);
	if (IS_ERR(bdev)) {
		kfree(h);
		return ERR_CAST(bdev);
	}
	h->bdev = bdev;
	return (struct file *)h;
}

struct block_device *qel_file_bdev(struct file *f)
{
	return ((struct qel_bdev_handle *)f)->bdev;
}

void qel_bdev_fput(struct file *f)
{
	struct qel_bdev_handle *h = (struct qel_bdev_handle *)f;

	blkdev_put(h->bdev, h->mode);
	kfree(h);
}

// ---- splitting ----
// 6.1 measures a bio against the queue's limits only inside bio_split_to_limits, which submits
// the remainder itself. The driver's cut needs the front's length alone: at most max_bytes, in
// whole logical blocks; the block layer below still splits each piece to its own limits.
int qel_bio_split_rw_at(struct bio *bio, const struct queue_limits *lim, unsigned int *segs,
			unsigned int max_bytes)
{
	unsigned int lbs = lim->logical_block_size ? lim->logical_block_size : SECTOR_SIZE;

	*segs = bio_segments(bio);
	if (bio->bi_iter.bi_size <= max_bytes)
		return 0;
	max_bytes = round_down(max_bytes, lbs);
	if (!max_bytes)
		return -EINVAL;
	return max_bytes >> SECTOR_SHIFT;
}

// ---- disks ----
// 6.1 allocates a disk for a node alone: the limits go to its queue afterwards. The segment
// size before the virtual boundary, which sets the size to its own value.
struct gendisk *qel_blk_alloc_disk(struct queue_limits *lim, int node)
{
	struct gendisk *disk = blk_alloc_disk(node);
	struct request_queue *q;

	if (!disk)
		return ERR_PTR(-ENOMEM);
	q = disk->queue;
	if (lim->logical_block_size)
		blk_queue_logical_block_size(q, lim->logical_block_size);
	if (lim->physical_block_size)
		blk_queue_physical_block_size(q, lim->physical_block_size);
	if (lim->max_hw_sectors)
		blk_queue_max_hw_sectors(q, lim->max_hw_sectors);
	if (lim->max_sectors)
		q->limits.max_sectors = min(lim->max_sectors, q->limits.max_hw_sectors);
	if (lim->max_dev_sectors)
		q->limits.max_dev_sectors = lim->max_dev_sectors;
	if (lim->max_segments)
		blk_queue_max_segments(q, lim->max_segments);
	if (lim->max_segment_size)
		blk_queue_max_segment_size(q, lim->max_segment_size);
	if (lim->seg_boundary_mask)
		blk_queue_segment_boundary(q, lim->seg_boundary_mask);
	if (lim->virt_boundary_mask)
		blk_queue_virt_boundary(q, lim->virt_boundary_mask);
	if (lim->dma_alignment)
		blk_queue_dma_alignment(q, lim->dma_alignment);
	if (lim->chunk_sectors)
		blk_queue_chunk_sectors(q, lim->chunk_sectors);
	return disk;
}

// 6.1 calls a disk's open with the block device and its release with the mode; the driver's
// table has 6.12's arguments. A disk the driver adds gets a copy of its table whose open and
// release call the driver's with those.
typedef int (*qel_open_fn)(struct gendisk *disk, unsigned int mode);
typedef void (*qel_release_fn)(struct gendisk *disk);

static DEFINE_MUTEX(qel_fops_lock);
static const struct block_device_operations *qel_driver_fops;
static struct block_device_operations qel_old_fops;

static int qel_old_open(struct block_device *bdev, fmode_t mode)
{
	unsigned int m = (mode & FMODE_READ ? QEL_OPEN_READ : 0) | (mode & FMODE_WRITE ? QEL_OPEN_WRITE : 0) |
			 (mode & FMODE_EXCL ? QEL_OPEN_EXCL : 0);

	return ((qel_open_fn)(void *)qel_driver_fops->open)(bdev->bd_disk, m);
}

static void qel_old_release(struct gendisk *disk, fmode_t mode)
{
	(void)mode;
	((qel_release_fn)(void *)qel_driver_fops->release)(disk);
}

int qel_device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	mutex_lock(&qel_fops_lock);
	if (!qel_driver_fops) {
		qel_old_fops = *disk->fops;
		qel_old_fops.open = disk->fops->open ? qel_old_open : NULL;
		qel_old_fops.release = disk->fops->release ? qel_old_release : NULL;
		WRITE_ONCE(qel_driver_fops, disk->fops);
	}
	if (disk->fops != qel_driver_fops) {
		mutex_unlock(&qel_fops_lock);
		WARN(1, "qeldriver: a disk with another operations table");
		return -EINVAL;
	}
	disk->fops = &qel_old_fops;
	mutex_unlock(&qel_fops_lock);
	return device_add_disk(parent, disk, groups);
}
#endif
