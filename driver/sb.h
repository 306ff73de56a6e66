// Request hook registry: one record per hooked disk that saves the disk's operations table and
// installs / restores the request handler.
#pragma once
#include "platform/platform.h"

typedef void (*submit_bio_fn)(struct bio* bio);

typedef struct saved_sb {
    atomic_t users;   // callers inside the saved entry point (never raised)
    atomic_t mapped;  // outstanding installations
    atomic_t count;   // references to the record
    int major;
    int minor;        // the disk's first minor
    const struct block_device_operations* fops_orig;  // the disk's table at installation
    struct block_device_operations* fops;             // our copy, with submit_bio = handler
    // 1 once the handler gave the disk up (it cannot forward its bios): the copy's entry counts as
    // none for the disk's request-entry bits. The entry itself is never emptied under live I/O.
    atomic_t gave_up;
    struct list_head list;                            // bucket chain of sb_hash
} saved_sb_t;

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1u << SB_HASH_BITS)

extern struct list_head* sb_hash;
extern spinlock_t sb_mapping_lock;
// Forward target of disks whose table has no submit_bio; bound by the agent's command.
extern submit_bio_fn default_request_fn;

int init_sb_hash(void);  // 0 ok, 1 failure. May sleep.
// 0 when freed, 1 when kept because a record is still linked.
int free_sb_hash(void);
struct saved_sb* find_ssb(struct gendisk* disk);
struct saved_sb* get_ssb(struct gendisk* disk);  // may sleep
void grab_ssb(struct saved_sb* ssb);
void put_ssb(struct saved_sb* ssb);
void inc_mapped(struct saved_sb* ssb);
// 0 on success, 1 when refused. May sleep.
int set_sb(struct saved_sb* ssb, struct block_device* bdev, submit_bio_fn handler);
// Puts fops in place as the disk's table, with the disk's queue frozen around the swap. May sleep.
void set_sb_privileged(struct block_device* bdev, const struct block_device_operations* fops);
// Sets or clears the has-request-entry bit of every block device of the disk after fops.
// Any context; does not sleep.
void sb_update_disk_flags(struct gendisk* disk, const struct block_device_operations* fops);
// 0, 1 (device offline, or the disk runs on a table that is neither ours nor its own) or a
// negative error (device could not be opened); on failure the record stays linked. May sleep.
int unset_sb(struct saved_sb* ssb);
// Retries every hook still installed; how many stay. Unload only (workLock held). May sleep.
int sb_restore_all(void);
void bdev_flush_all(struct gendisk* disk);
// The entry point a forwarded bio of this disk goes to, or null. Any context; allocates nothing.
submit_bio_fn get_orig_sb(struct gendisk* disk);

// test_ entry points
u32 test_sb_bucket(u32 key);
// How many times the record is on its bucket chain (0 or 1 when the table is sound).
int test_ssb_linked(struct saved_sb* ssb);
