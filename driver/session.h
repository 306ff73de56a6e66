// Snapshot sessions: the session record and its registry, creation, start, stop and teardown,
// and the change-tracking sessions that outlive snapshots.
#pragma once
#include "platform/platform.h"
#include "include/qeldriver.h"

struct sp_bitmap;
struct extent_map;
struct saved_sb;
struct io_thread_info;

#define USER_SPACE_FILE QEL_MODE_USER_SPACE_FILE
#define QEL_MODE_CT QEL_MODE_TRACKING
#define SESSION_ERR_MSG_LEN 256
#define COW_CHUNK_BYTES 131072u

struct snap_info {
    u64 sec_get_freez;
    u64 nsec_get_freez;
    u64 sec_froze;
    u64 nsec_froze;
    u64 snap_time;
};

struct other_info {
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];
    char backing_device[4096];
};

struct ct_session {
    u32 dev;
    int major;
    int first_minor;
    u64 start_sect;
    u64 nr_sects;
    atomic_t missed_write;
    atomic_t started;
    atomic_t reset;
    atomic_t mapped;
    struct saved_sb* ssb;
    struct list_head list;  // in ct_list_head
};

struct cow_session {
    u32 dev;  // (major << 20) | minor as the agent named it
    int major;        // of the disk holding the device
    int first_minor;  // of that disk
    u32 hw_sector_size;
    int clone_id;
    int mode;
    struct io_thread_info* thread_info;
    struct snap_info* snap_info;
    struct other_info* other_info;
    int set_sb;  // 1 while this session's start holds an installation of the hook
    struct block_device* bdev;
    struct file* bdev_file;
    struct ct_session* cts;  // not owned
    struct saved_sb* ssb;
    u64 bfree;
    atomic_t sd;
    atomic_t close_files;
    atomic_t error;
    // users_lock and cs_users change with every copy-out's reference, on any CPU, while the
    // fields around them are read by every write: a line of padding on each side keeps them
    // apart wherever the allocation starts.
    char users_pad0[SMP_CACHE_BYTES];
    spinlock_t users_lock;  // guards cs_users; irqsave
    u64 cs_users;
    char users_pad1[SMP_CACHE_BYTES];
    char* errorMsg;  // SESSION_ERR_MSG_LEN bytes
    u32 chunk_len;
    u32 blk_size;
    struct sp_bitmap* copying;
    struct sp_bitmap* cowed;
    struct sp_bitmap* reading;
    struct semaphore em_lock;
    struct extent_map* em;
    struct list_head list;  // in session_list_head
    struct bio_set bioset;
    int started;    // 1 once start_cow_session completed; stop lowers session_count only then
    int owns_cts;   // 1 while cts was made by this session's creation and is not yet linked
    // Requests that met a block being copied out or read from the live device wait here, off
    // their submitter, until a block of the session is free again; park_work sends them in
    // again from a worker (cow_request.cpp: cow_park, cow_blocks_freed). Each parked request
    // holds a user reference. park_lock is irqsave and innermost.
    spinlock_t park_lock;
    struct bio_list parked;
    atomic_t parked_nr;    // requests on `parked`
    atomic_t block_frees;  // raised after every release of a `copying` or `reading` claim
    struct work_struct park_work;
    wait_queue_head_t users_wait;  // woken when cs_users falls to 0
    // The page cache of the backing file while the lent thread holds it: the write-back of those
    // pages, whoever makes it, is the driver's own I/O (cow_request.cpp). Set and cleared by the
    // thread, read by writers under session_list_lock; only ever compared, never followed.
    struct address_space* backing_mapping;
    // Set (once, never cleared) when the backing file's own write-back has passed a snapshotted
    // disk: the file lies on one. From then on the thread zeroes new slots by writing zeros
    // (chunk_slot in cow_thread.cpp).
    int backing_on_snapshot;
};

struct session_node {
    struct cow_session* cs;
    struct list_head list;
};

// Started sessions in start order; changed under workLock + session_list_lock.
extern struct list_head session_list_head;
extern int session_count;
// Started tracking sessions in order of first start.
extern struct list_head ct_list_head;

// Largest filesystem block a session supports: one copy-out carries one page.
#define SESSION_MAX_BLK_SIZE 4096u
#define SESSION_MIN_BLK_SIZE 512u

// ---- registry and references ----
u64 get_cow_sessions(struct bio* bio, struct list_head* list);  // caller holds session_list_lock
void put_cow_sessions(struct list_head* list);
struct cow_session* get_cow_session(struct bio* bio);
struct cow_session* get_cow_session_by_id(int id);
int get_all_sessions(struct list_head* list);  // caller holds workLock or session_list_lock
int get_cow_session_count(void);               // caller holds workLock or session_list_lock
struct session_node* get_session_node(struct cow_session* cs);
void put_session_node(struct session_node* node);
void inc_users(struct cow_session* cs);  // any context
void dec_users(struct cow_session* cs);  // any context
u64 get_users(struct cow_session* cs);
int is_error(struct cow_session* cs);
int is_shutdown(struct cow_session* cs);
int close_files(struct cow_session* cs);
int is_valid_session(struct cow_session* cs);
void set_close_files(struct cow_session* cs);
void invalidate_session(struct cow_session* cs, const char* msg);  // any context
int is_vmo_process(void);
void calcTimeDiff(struct timespec64* start, struct timespec64* end, struct timespec64* diff);
struct timespec64 current_kernel_time(void);
struct cow_session* alloc_cow_session(void);
// Whether the bio meets the session's device: its sectors overlap the device's range, or, for a
// bio without data, its first sector lies in it (exclusive upper bound either way).
bool session_matches_bio(struct cow_session* cs, struct bio* bio);

// Whether nr sectors from sector first meet the range [start, start + len): any overlap, or for
// nr 0 the first sector inside. Any context.
static inline bool sector_range_meets(sector_t first, sector_t nr, sector_t start, sector_t len)
{
    if (nr == 0)
        return first >= start && first < start + len;
    return first < start + len && first + nr > start;
}

// ---- creation, start, stop, teardown ----
struct cow_session* new_cow_session(struct snap_shot_request* req);  // caller holds workLock
void lock_bdev(struct block_device* bdev);
void unlock_bdev(struct block_device* bdev);
struct io_thread;
int new_io_threads(struct io_thread** slots, int nr);
void free_io_threads(struct io_thread** slots, int nr);
int start_cow_session(struct cow_session* cs);
int stop_cow_session(struct cow_session* cs);
void put_cow_session(struct cow_session* cs);

// ---- change-tracking sessions ----
struct ct_session* get_cts_session_bio(struct bio* bio);  // caller holds session_list_lock
// Whether the bio meets the tracked range, by the rule of session_matches_bio.
bool cts_matches_bio(struct ct_session* cts, struct bio* bio);
struct ct_session* get_cts_session_cs(struct cow_session* cs);
struct ct_session* alloc_cts_session(void);
void populate_cts_cs(struct cow_session* cs, struct ct_session* cts);
void start_cts(struct ct_session* cts);
void cts_set_error(struct ct_session* cts);
void cts_clear_error(struct ct_session* cts);
int any_cts_has_error(void);
void error_all_cts(void);
void clear_all_cts(void);  // caller holds workLock or session_list_lock
void stop_all_cts(void);   // unload, caller holds workLock; may sleep
// Releases a tracking session that was never linked (its hook hold, and an installation if
// it had one). May sleep.
void free_cts_session(struct ct_session* cts);
