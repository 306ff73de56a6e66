// The module: lifecycle and control device, command handlers, write interception, block copy-out,
// the change record queue, the lent I/O thread and the backing file layout, and the snapshot
// device's request entry. The unit is split over cow.cpp (lifecycle, dispatch, commands),
// cow_request.cpp (interception, copy-out, snapshot device I/O), cow_records.cpp (change records)
// and cow_thread.cpp (I/O thread and file layout).
//
// Lock order, outer to inner:
//   workLock -> session_list_lock -> { a session's users_lock | cow_thread_lock | a bitmap lock }
//   session_list_lock -> a CPU's record batch lock  (record_change under the list lock, snapshot writes)
//   record_list_lock -> a CPU's record batch lock  (a retrieval or flush gathers the batches)
//   rw_mutex / a replica's open_mutex -> device_users_lock
//   rw_mutex -> a session's users_lock  (a snapshot request takes its session reference)
//   sb_mapping_lock is taken alone, never under session_list_lock.
// Spinlocks are always taken irqsave and never held across sleeping, allocation or file I/O.
#pragma once
#include "platform/platform.h"
#include "include/qeldriver.h"
#include "driver/module.h"

struct cow_session;
struct ct_session;
struct extent_map;
struct user_buffer;

#define COW_MAJOR 120
#define COW_NAME "qeldriver"
#define MAX_SESSIONS 16
#define IO_THREADS_PER_SESSION 1

// ---- global state of the module ----
extern atomic_t shutdown_requested;
extern atomic_t users;
extern struct semaphore workLock;           // serialises control commands and thread lookup
extern struct rw_semaphore session_list_lock;  // guards session_list_head and ct_list_head
extern spinlock_t cow_thread_lock;          // guards cow_pids_list
extern struct kmem_cache* record_cache;
extern const struct file_operations cow_file_opts;

// ---- lifecycle and control device ----
int qel_init(void);
void qel_exit(void);
int qel_unload(void);
int stop_all_qel_sessions(void);
int bdev_stop_wait_flush(int minor);
int cow_open(struct inode* inode, struct file* file);
int cow_release(struct inode* inode, struct file* file);
ssize_t cow_read(struct file* file, char __user* buf, size_t len, loff_t* pos);
ssize_t cow_write(struct file* file, const char __user* buf, size_t len, loff_t* pos);
__poll_t cow_poll(struct file* file, struct poll_table_struct* wait);
int cow_mmap(struct file* file, struct vm_area_struct* vma);
long cow_ioctl_unlocked(struct file* file, unsigned int cmd, unsigned long arg);
int cow_ioctl(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg);

// ---- I/O thread queue ----
struct io_thread {
    wait_queue_head_t io_wait;
    wait_queue_head_t queue_wait;
    atomic_t started;
    sector_t thread_pos;
    spinlock_t bio_list_lock;  // unused: the queue is guarded by io_threads_lock
    atomic_t bio_list_count;
    struct bio_list bio_list;
};

struct io_thread_info {
    struct io_thread* io_threads[IO_THREADS_PER_SESSION];
    atomic_t io_threads_started;
    atomic_t io_threads_stop;
    spinlock_t io_threads_lock;  // guards every bio_list of the session and the arrival count
    struct completion io_thread_done;
    // 1 once no thread will serve the queue again (guarded by io_threads_lock): whether a request
    // is queued and whether a thread will take it are decided in one hold of that lock.
    int closed;
};

struct cow_pid_tracker {
    pid_t pid;
    int slot;  // the entry's place in the table of is_cow_thread's quick answer, or -1
    struct list_head list;
};
extern struct list_head cow_pids_list;

// Producer side of a session's queue (any context). A request for a closed queue is completed at
// once, with an I/O error (a copy-out is only freed).
void submit(struct cow_session* cs, struct io_thread* iot, struct bio* bio);
// Completes every bio still queued with an I/O error; used at teardown when no thread serves.
void drain_io_queue(struct io_thread_info* ti);
// Closes the queue for good and completes what it holds, as submit would. Any context.
void close_io_queue(struct io_thread_info* ti);
// A session no thread has reached yet never gets one: its thread slot is taken (a thread arriving
// later is turned away), waiters for a thread are released and the queue is closed. 1 when this
// call closed it, 0 when a thread had arrived (it closes the queue as it leaves). Task context.
int close_queue_without_thread(struct cow_session* cs);

int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);
void runIOThread(struct w5_thread_info info);
void adjust_thread_properites(int clone_id, int index);

// ---- backing file layout (I/O thread only) ----
void processBIO(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                struct user_buffer* ubwrite, struct extent_map* em, struct file* file, struct bio* bio);
u32 processBVEC(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec);
u32 processBlocks(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                  struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec);
u32 processSectors(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                   struct extent_map* em, struct file* file, u64 dir, sector_t sector, struct bio_vec* bvec);
u32 processBlock(struct cow_session* cs, u64* pos, struct user_buffer* ubread, struct user_buffer* ubwrite,
                 struct extent_map* em, struct file* file, u64 dir, u64 blk, struct bio_vec* bvec);
struct user_buffer* pickUB(struct cow_session* cs, u64 dir, loff_t offset, size_t len,
                           struct user_buffer* ubread, struct user_buffer* ubwrite);
int zeroBlocks(struct file* file, struct user_buffer* ub, loff_t offset, u32 blk_len, u32 count);

// ---- write interception and copy-out ----
// The record of a copy-out, in the front padding of its bio (copy_bioset): no allocation of
// its own.
struct cow_block_info {
    struct cow_session* cs;
    struct page* page;
    u64 blk;
    int tid;
};
extern struct bio_set copy_bioset;  // copy-out bios, each with its cow_block_info in front
void cow_request(struct bio* bio);
// Waits until no bio is inside cow_request (unload calls it, through stop_all_cts, once the last
// hook is gone, before the hook hash is freed). May sleep.
void cow_request_wait_idle(void);
// Waits until every pass of cow_request that began before the call has left (a stop, once its
// hook is off). May sleep.
void cow_request_sync(void);
// The passes of cow_request are its readers (set up at load, cleaned up at removal).
extern struct srcu_struct cow_pass_srcu;
// Requests that must wait for a block of a session: parked on the session until one of its
// claims is released, then sent in again from a worker, so that no submitter spins on a block.
// cow_blocks_freed is called after every release of a `copying` or `reading` claim and when
// the session fails or stops. Any context.
void cow_blocks_freed(struct cow_session* cs);
void cow_park_work(struct work_struct* work);
int cow_block(struct cow_session* cs, u64 blk, struct block_device* bdev);
void copy_block_endIO(struct bio* bio);
void write_block_endIO(struct bio* bio);
void bio_endIO(struct bio* bio, blk_status_t status);
struct bio* alloc_bio(struct block_device* bdev, unsigned short nr_vecs);
struct page* alloc_one_page(void);

// ---- snapshot device I/O ----
struct forward_info {
    struct cow_session* cs;
    u64 blk;  // the first block whose `reading` claim the read holds
    u64 nr;   // blocks claimed from blk on
    bio_end_io_t* end_io;
    void* private_;
};
void virt_request(struct bio* bio);

// ---- change records ----
struct change_record {
    u64 major;
    u64 minor;
    sector_t start_sector;
    sector_t num_sectors;
    struct ct_session* cts;
    struct list_head list;
};
extern struct list_head& record_list;
extern spinlock_t& record_list_lock;
extern atomic_t& record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;

void record_change(struct ct_session* cts, struct bio* bio, int origin);
int init_record_batches(void);
void free_record_batches(void);
int records_queued(void);
void test_sweep_change_records(void);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);
struct change_record* alloc_change_record(void);
void put_change_record(struct change_record* rec);

// ---- command handlers (cow.cpp) ----
int handle_ioctlStartQL(unsigned long arg);
int handle_ioctlStopQL(unsigned long arg);
int handle_ioctlGetQLList(unsigned long arg);
int handle_ioctlGetQLDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetQLList2(unsigned long arg);
int handle_ioctlGetQLListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlStartQL2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
int handle_ioctlSetGetTaskIoprioFn(unsigned long arg);
struct cow_session* ioctl_start_qel_session(struct snap_shot_request* req);
int ioctl_stop_qel_session(struct snap_shot_request* req);
