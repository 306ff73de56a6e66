// Snapshot devices "qel%d" (block major 121): their table, creation and removal, who may open
// them, and the record of their openers.
#pragma once
#include "platform/platform.h"

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
#define MAX_REPLICAS 256

struct blkdev_replica {
    pid_t owner;  // thread id of the task that created the device
    struct gendisk* disk;
    struct cow_session* cs;
    u32 dev;  // the snapshotted device's number
    struct mutex open_mutex;
    atomic_t sd;
    atomic_t users;
    atomic_t users_vmo;
    atomic_t spam_lock;
    struct block_device* bdev;  // the live device
    u64 nr_sects;
};

struct device_users {
    u32 dev;
    pid_t pid;
    char comm[256];
    u64 count;
    struct device_users* next;
};

extern struct blkdev_replica* replicas[MAX_REPLICAS];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern struct device_users* device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;
extern const struct block_device_operations clone_bd_op;

// Initialises this unit's globals (locks, table); called once at module load.
void clone_init_globals(void);
int blkdev_clone(u32 dev, struct cow_session* cs);
int blkdev_unclone(int index);
int blkdev_shutdown(int index);
// Writes back what the page cache holds of qel<index>, without opening it: 0, or -ENXIO when
// there is no such device. Caller holds workLock (which keeps the device from being removed
// meanwhile); may sleep.
int blkdev_sync_replica(int index);
// Whether qel<index> is open. Caller holds workLock; may sleep.
bool blkdev_in_use(int index);
int next_replica(void);
struct blkdev_replica* get_blkdev_replica(int index);
int clone_setup(u32 dev, struct cow_session* cs, int i, struct blkdev_replica** out);
int clone_register(void);
void clone_unregister(void);
void destroy_replica(int index);
struct blkdev_replica* find_clone(u32 dev);
int clone_open_blkdev(struct gendisk* disk, unsigned int mode);
void clone_close_blkdev_void(struct gendisk* disk);
int clone_ioctl(struct block_device* bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
void kprint_device_users(u32 dev);
