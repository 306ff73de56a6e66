// Module entry and exit, the control device, the command dispatcher and the handlers of the
// session, query and binding commands. The change record drains live in cow_records.cpp.
#include "driver/cow.h"

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/kfc.h"
#include "driver/sb.h"
#include "driver/session.h"

MODULE_VERSION("4.6.680 build 446");
MODULE_DESCRIPTION("Linux Qeltra Driver");
MODULE_LICENSE("GPL");

// ---- global state of the module ----
//
// The locks and counts that the request paths write on every request are each on a cache line of
// their own (here and beside the queues and tables they guard), away from the lists and pointers
// that every request only reads.

// Set once an unload begins; a start is refused while it is set. Stays set after an unload
// that stopped on a snapshot device still in use: only a reload accepts sessions again.
atomic_t shutdown_requested;
// Open handles of the control device; the last close marks the tracking sessions.
atomic_t users;
// Serialises start, stop, the thread commands, the unload and the I/O thread's lookup.
// Outermost lock of the module.
struct semaphore workLock;
// Guards session_list_head and ct_list_head; taken inside workLock. The write path and the
// query commands hold it while they read the lists, so nothing under it may touch user memory.
struct rw_semaphore session_list_lock ____cacheline_aligned_in_smp;
// Guards cow_pids_list; irqsave, innermost.
spinlock_t cow_thread_lock ____cacheline_aligned_in_smp;
// Change records (56-byte objects), created at load, destroyed at exit.
struct kmem_cache* record_cache __read_mostly;

const struct file_operations cow_file_opts = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = cow_read,
    .write = cow_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
    .fallocate = nullptr,
};

static_assert(sizeof(struct change_record) == 56, "change records are 56-byte slab objects");

#define RECORD_CACHE_NAME "vmo_record_cache"
#define SESSION_LIMIT_INDEX 15        // a start is refused while session_count is above this
#define DUPLICATE_BACKING_FILE_ID (-2)
#define THREAD_START_WAIT_MS 30000
#define OBSOLETE_START_RESULT (-255)
#define STOP_ATTEMPTS 5
#define STOP_RETRY_MS 1000
// The kernel refuses larger kmalloc requests; a listing that asks for more entries than this
// is refused like a failed allocation instead of asking the allocator for gigabytes.
#define QEL_KMALLOC_MAX (4ul << 20)

// ---- load and unload ----

// Module load. May sleep. 0 when the module is ready, -1 when loading failed (nothing stays).
int qel_init(void)
{
    int ret;

    if (!extent_init_slabs()) {
        QEL_ERR("Failed to initialize spbm slabs!");
        return -1;
    }

    atomic_set(&shutdown_requested, 0);
    atomic_set(&users, 0);
    init_rwsem(&session_list_lock);
    sema_init(&workLock, 1);
    spin_lock_init(&cow_thread_lock);
    spin_lock_init(&record_list_lock);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    init_waitqueue_head(&record_list_wait_queue);
    // A fresh module has both kernel functions unbound until the agent binds them.
    smp_store_release(&default_request_fn, (submit_bio_fn) nullptr);
    smp_store_release(&get_task_ioprio_ptr, (get_task_ioprio_fn) nullptr);
    clone_init_globals();

    if (init_srcu_struct(&cow_pass_srcu)) {
        QEL_ERR("Could not initialize the write hook's read side.");
        extent_destory_slabs();
        return -1;
    }

    if (init_sb_hash()) {
        QEL_ERR("Could not initialize submit_bio hash!");
        goto out_fail;
    }

    // Copy-out bios carry a page each: the set must hand out segments.
    if (bioset_init(&copy_bioset, 256, sizeof(struct cow_block_info), BIOSET_NEED_BVECS)) {
        QEL_ERR("Could not create the copy-out bio set.");
        goto out_fail;
    }

    record_cache = kmem_cache_create(RECORD_CACHE_NAME, sizeof(struct change_record), 0,
                                     SLAB_HWCACHE_ALIGN, nullptr);
    if (!record_cache) {
        QEL_ERR("Could not create vmo record cache.");
        goto out_fail;
    }

    if (init_record_batches()) {
        QEL_ERR("Could not allocate the change record batches.");
        goto out_fail;
    }

    ret = __register_chrdev(COW_MAJOR, 0, 256, COW_NAME, &cow_file_opts);
    if (ret < 0) {
        QEL_ERR("could not register char device");
        goto out_fail;
    }

    QEL_INFO("qel driver loaded: %d.%d.%d %d, NR_CPUS: %d", (int)QEL_VERSION_MAJOR,
             (int)QEL_VERSION_MINOR, (int)QEL_VERSION_MAINT, (int)QEL_VERSION_BUILD, NR_CPUS);
    return 0;

out_fail:
    free_record_batches();
    if (record_cache) {
        kmem_cache_destroy(record_cache);
        record_cache = nullptr;
    }
    QEL_ERR("failed to initialize qel driver");
    bioset_exit(&copy_bioset);
    if (sb_hash)
        free_sb_hash();
    cleanup_srcu_struct(&cow_pass_srcu);
    extent_destory_slabs();
    return -1;
}

// Module removal. May sleep.
//
// Removal is refused while the control device or a snapshot device is open (their operations
// name this module), so the unload finds every snapshot device closed. Exit itself cannot fail:
// should a snapshot device still be held, the unload is retried until it goes, since leaving a
// hooked disk or a session behind would leave them pointing at code and data that are about to go.
void qel_exit(void)
{
    while (qel_unload()) {
        QEL_ERR("could not stop all qel sessions at module removal, retrying.");
        msleep(STOP_RETRY_MS);
    }
    __unregister_chrdev(COW_MAJOR, 0, 256, COW_NAME);
    free_record_batches();
    if (record_cache) {
        kmem_cache_destroy(record_cache);
        record_cache = nullptr;
    }
    bioset_exit(&copy_bioset);  // every copy-out was freed by the unload
    cleanup_srcu_struct(&cow_pass_srcu);  // no hook is left, so no pass can begin
    QEL_INFO("driver unloaded.");
}

// Flushes the snapshot device qel<minor> and asks for its removal, up to five times one second
// apart. 0 when the device is gone (or never existed), 1 while it stays in use.
//
// The flush goes through the device's own page cache, not through a file opened on it: the
// last release of a file opened by a task that returns to user space is put off until it does,
// which for the remover of the module is after the module is gone.
// Called with workLock held; may sleep.
int bdev_stop_wait_flush(int minor)
{
    int attempt;

    // No snapshot device can have a number outside the table; there is nothing to flush and
    // MKDEV would fold such a number into another major.
    if (minor < 0 || minor >= MAX_REPLICAS)
        return 0;

    for (attempt = 0; attempt < STOP_ATTEMPTS; attempt++) {
        int err;

        if (attempt)
            msleep(STOP_RETRY_MS);
        err = blkdev_sync_replica(minor);
        if (err)
            QEL_WARN("failed to get (%d, %d) block device: %ld", CLONE_MAJOR, minor, (long)err);
        if (blkdev_shutdown(minor) == 0)
            return 0;
    }
    return 1;
}

// Waits, up to five times one second apart, until no snapshot device of the listed sessions is
// open. The id of one still open, or 0. Called with workLock held; may sleep.
static int wait_snapshot_devices_closed(void)
{
    struct cow_session* cs;
    int attempt, busy = 0;

    for (attempt = 0; attempt < STOP_ATTEMPTS; attempt++) {
        if (attempt)
            msleep(STOP_RETRY_MS);
        busy = 0;
        list_for_each_entry(cs, &session_list_head, list) {
            if (blkdev_in_use(cs->clone_id)) {
                busy = cs->clone_id;
                break;
            }
        }
        if (!busy)
            return 0;
    }
    return busy;
}

// Stops every session in list order: snapshot device first, then the list entry, then the
// session. 1 when a snapshot device stayed in use (the sessions after it keep running).
//
// The entry goes under session_list_lock before the stop, as command 22 does: a writer finds
// the session and takes its user reference in one hold of that lock, so once the entry is gone
// every writer that can still touch the session holds a reference the stop waits for. Stopping
// first would let a writer that passed its test before the stop take its reference after the
// stop's wait, and finish its copy-out on a freed session.
// Called with workLock held, which keeps the list still while it is walked; may sleep.
int stop_all_qel_sessions(void)
{
    struct cow_session *cs, *tmp;
    int busy;

    // A refusal stops nothing: every snapshot device must be closed before the first stop.
    busy = wait_snapshot_devices_closed();
    if (busy) {
        QEL_ERR("Can not stop mounted qel session qel%d, please unmount and try again.", busy);
        return 1;
    }
    list_for_each_entry_safe(cs, tmp, &session_list_head, list) {
        int id = cs->clone_id;

        // The flush may wait for the snapshot device's write-back, which only a thread can
        // store, and a thread arriving now waits for workLock, which we hold.
        close_queue_without_thread(cs);
        if (bdev_stop_wait_flush(id)) {
            QEL_ERR("Can not stop mounted qel session qel%d, please unmount and try again.", id);
            return 1;
        }
        QEL_INFO("stopping qel session qel%d.", id);
        down_write(&session_list_lock);
        list_del_init(&cs->list);
        up_write(&session_list_lock);
        stop_cow_session(cs);
        put_cow_session(cs);
        QEL_INFO("qel session qel%d stopped.", id);
    }
    return 0;
}

// Stops everything for unload (module exit and command 35). 0 when everything stopped, 1 when
// a snapshot device stayed in use (nothing was stopped then, and new sessions are taken again).
// May sleep.
int qel_unload(void)
{
    down(&workLock);
    atomic_set(&shutdown_requested, 1);

    if (stop_all_qel_sessions()) {
        QEL_ERR("could not stop all qel sessions!");
        // Refused: the driver takes sessions again, as before the request.
        atomic_set(&shutdown_requested, 0);
        up(&workLock);
        return 1;
    }

    // The queued change records point at their tracking sessions: drop them here, again inside
    // stop_all_cts between unlinking the tracking sessions and freeing them (for writes recorded
    // meanwhile), and once more afterwards (none can be queued once stop_all_cts returned).
    shutdown_flush_changed_recores();
    DEBUG_SYNC_POINT("qel_unload:records_flushed");
    stop_all_cts();
    shutdown_flush_changed_recores();

    // A hook that could not come off at a stop is tried again; while one stays, its disk still
    // enters our handler, which looks the record up in the registry: the registry stays too, and
    // the unload reports the failure (a later unload tries again).
    if (sb_restore_all() || (sb_hash && free_sb_hash())) {
        QEL_ERR("could not restore the original submit_bio of every hooked device!");
        up(&workLock);
        return 1;
    }
    if (extent_node_slab)
        extent_destory_slabs();

    QEL_INFO("qel driver has been shutdown.");
    up(&workLock);
    return 0;
}

// ---- control device file operations ----

int cow_open(struct inode* inode, struct file* file)
{
    (void)inode;
    (void)file;
    atomic_inc(&users);
    return 0;
}

// The agent closing its last handle may have missed change records: mark the tracking
// sessions and drop what is queued. May sleep.
int cow_release(struct inode* inode, struct file* file)
{
    (void)inode;
    (void)file;
    if (atomic_dec_and_test(&users)) {
        down_write(&session_list_lock);
        clear_all_cts();
        up_write(&session_list_lock);
        safe_flush_changed_records();
    }
    return 0;
}

ssize_t cow_read(struct file* file, char __user* buf, size_t len, loff_t* pos)
{
    (void)file;
    (void)buf;
    (void)len;
    (void)pos;
    return 0;
}

ssize_t cow_write(struct file* file, const char __user* buf, size_t len, loff_t* pos)
{
    (void)file;
    (void)buf;
    (void)len;
    (void)pos;
    return 0;
}

__poll_t cow_poll(struct file* file, struct poll_table_struct* wait)
{
    (void)file;
    (void)wait;
    return 0;
}

int cow_mmap(struct file* file, struct vm_area_struct* vma)
{
    (void)file;
    (void)vma;
    return 0;
}

// ---- dispatcher ----

long cow_ioctl_unlocked(struct file* file, unsigned int cmd, unsigned long arg)
{
    return (long)cow_ioctl(nullptr, file, cmd, arg);
}

// Runs the handler of cmd; takes no lock of its own. Every command can stop sessions, read
// kernel memory layouts or bind kernel functions, so only a caller with CAP_SYS_ADMIN gets in.
int cow_ioctl(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg)
{
    (void)inode;
    (void)file;

    if (!capable(CAP_SYS_ADMIN)) {
        QEL_ERR("ioctl command 0x%x refused: caller lacks CAP_SYS_ADMIN.", cmd);
        return -EPERM;
    }

    switch (cmd) {
    case QEL_IOCTL_START_QL:
        return handle_ioctlStartQL(arg);
    case QEL_IOCTL_STOP_QL:
        return handle_ioctlStopQL(arg);
    case QEL_IOCTL_GET_QL_LIST:
        return handle_ioctlGetQLList(arg);
    case QEL_IOCTL_GET_QL_DEV:
        return handle_ioctlGetQLDev(arg);
    case QEL_IOCTL_GET_DEV_PATH:
        return handle_ioctlGetDevPath(arg);
    case QEL_IOCTL_GET_BACKING_FILE:
        return handle_ioctlGetBackingFile(arg);
    case QEL_IOCTL_GET_SESSION_ERROR:
        return handle_ioctlGetSessionError(arg);
    case QEL_IOCTL_GET_CHANGED_RECORDS:
        return handle_ioctlGetChangedRecords(arg);
    case QEL_IOCTL_UNBLOCK_CHANGE_RECORDS:
        return handle_ioctlUnblockChangeRecords(arg);
    case QEL_IOCTL_LIST_LOCKS:
        return handle_ioctlListLokcs(arg);
    case QEL_IOCTL_GET_VERSION:
        return handle_ioctlGetVersion(arg);
    case QEL_IOCTL_GET_QL_LIST2:
        return handle_ioctlGetQLList2(arg);
    case QEL_IOCTL_GET_QL_LIST_COUNT:
        return handle_ioctlGetQLListCount(arg);
    case QEL_IOCTL_UNLOAD:
        return handle_ioctlUnload(arg);
    case QEL_IOCTL_ERROR_CTS:
        return handle_ioctlErrorCTS(arg);
    case QEL_IOCTL_SET_COW_FILE:
        return handle_SetCowFile(arg);
    case QEL_IOCTL_START_QL2:
        return handle_ioctlStartQL2(arg);
    case QEL_IOCTL_RUN_IO_THREAD:
        return handel_RunIOThread(arg);
    case QEL_IOCTL_THREAD_WAIT_TIMEOUT:
        return handle_ioctlThreadWaitTimeout(arg);
    case QEL_IOCTL_NO_THREAD_SHUTDOWN:
        return handle_ioctlNoThreadShutdown(arg);
    case QEL_IOCTL_GET_CHANGED_RECORDS_V2:
        return handle_ioctlGetChangedRecordsV2(arg);
    case QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS:
        return handle_ioctlSetDefaultRequestFnAbs(arg);
    case QEL_IOCTL_SET_GET_TASK_IOPRIO_FN:
        return handle_ioctlSetGetTaskIoprioFn(arg);
    default:
        QEL_ERR("ioctl command not found.");
        return -1;
    }
}

// ---- session control commands ----

// A zero-filled module copy of the agent's snap_shot_request, or null (message printed).
// May sleep.
static struct snap_shot_request* read_snapshot_request(unsigned long arg)
{
    struct snap_shot_request* req;

    req = (struct snap_shot_request*)kmalloc(sizeof(*req), GFP_KERNEL);
    if (!req) {
        QEL_ERR("Could not allocate kernel snapshot request.");
        return nullptr;
    }
    memset(req, 0, sizeof(*req));
    if (copy_from_user(req, (const void __user*)arg, sizeof(*req))) {
        QEL_ERR("Could not copy snapshot request from user space.");
        kfree(req);
        return nullptr;
    }
    return req;
}

// session_count is written under workLock; a reader that could not take it (an interrupted
// wait) takes a plain snapshot of it for the answer.
static int session_count_snapshot(void)
{
    return READ_ONCE(session_count);
}

int handle_ioctlStartQL(unsigned long arg)
{
    (void)arg;
    QEL_ERR("The qeltra or vmo-agent making this snapshot request is out of date. Please update to "
            "the latest version.");
    return OBSOLETE_START_RESULT;
}

// Checks the request and creates and starts its session. The started session, or null; fills
// the answer fields, active_sessions included. Caller holds workLock; may sleep.
static struct cow_session* start_qel_session_locked(struct snap_shot_request* req)
{
    struct cow_session* cs;

    if (session_count > SESSION_LIMIT_INDEX) {
        QEL_ERR("Reached max simultaneous snapshots. Can not create new snapshots!");
        goto out_refuse;
    }
    // The device opened is MKDEV(major, minor): a number that does not fit would name another
    // device than the one asked for (a major of 121 + 4096 k names a snapshot device).
    if (req->major < 0 || (u32)req->major > (1u << (32 - MINORBITS)) - 1 || req->minor < 0 ||
        (u32)req->minor > MINORMASK) {
        QEL_ERR("invalid device number (%d,%d).", req->major, req->minor);
        goto out_refuse;
    }
    if (MAJOR(MKDEV(req->major, req->minor)) == CLONE_MAJOR) {
        QEL_ERR("Can not take snapshot of Qeltra Device!");
        goto out_refuse;
    }
    if (atomic_read(&shutdown_requested) == 1) {
        QEL_ERR("Driver is currently not accepting new Qeltra sessions request.");
        goto out_refuse;
    }
    // The list changes only under workLock, which is held.
    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->other_info &&
            strncmp(req->backing_file, cs->other_info->backing_file, QEL_PATH_LEN) == 0) {
            req->id = DUPLICATE_BACKING_FILE_ID;
            QEL_ERR("Backing file `%.4096s' is already in use by another active session.",
                    req->backing_file);
            goto out_refuse;
        }
    }

    cs = new_cow_session(req);
    if (!cs) {
        QEL_ERR("could not create new session for device:(%d,%d).", req->major, req->minor);
        goto out_refuse;
    }

    QEL_INFO("starting new session on device:(%d,%d).", (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
    if (start_cow_session(cs)) {
        QEL_ERR("could not start new session for device:(%d,%d).", (int)MAJOR(cs->dev),
                (int)MINOR(cs->dev));
        stop_cow_session(cs);
        put_cow_session(cs);
        goto out_refuse;
    }
    QEL_INFO("session started for device:(%d,%d) with session id: qel%d", (int)MAJOR(cs->dev),
             (int)MINOR(cs->dev), cs->clone_id);

    req->id = cs->clone_id;
    req->time = cs->snap_info->snap_time;
    req->sec_froze = cs->snap_info->sec_froze;
    req->nsec_froze = cs->snap_info->nsec_froze;
    req->sec_get_freez = cs->snap_info->sec_get_freez;
    req->nsec_get_freez = cs->snap_info->nsec_get_freez;
    req->mode |= QEL_MODE_STARTED;
    req->active_sessions = session_count;
    return cs;

out_refuse:
    req->active_sessions = session_count;
    return nullptr;
}

// As start_qel_session_locked, taking and releasing workLock (a wait for it that is interrupted
// starts nothing). May sleep; takes workLock.
struct cow_session* ioctl_start_qel_session(struct snap_shot_request* req)
{
    struct cow_session* cs;

    if (down_interruptible(&workLock)) {
        req->active_sessions = session_count_snapshot();
        return nullptr;
    }
    cs = start_qel_session_locked(req);
    up(&workLock);
    return cs;
}

// Command 38. 0 started, -1 otherwise; the answer is copied back on every path.
//
// workLock is held from the start until the answer has been delivered: a session the agent
// never learns of is undone as a failed start, and with the lock released in between a stop,
// a no-thread shutdown or an unload could free it first, leaving the undo a freed session.
int handle_ioctlStartQL2(unsigned long arg)
{
    struct snap_shot_request* req;
    struct cow_session* cs = nullptr;
    int locked = 0;
    int ret;

    req = read_snapshot_request(arg);
    if (!req)
        return -1;

    if (down_interruptible(&workLock)) {
        req->active_sessions = session_count_snapshot();
    } else {
        locked = 1;
        cs = start_qel_session_locked(req);
    }

    DEBUG_SYNC_POINT("start:answer");
    if (copy_to_user((void __user*)arg, req, sizeof(*req))) {
        QEL_ERR("Could not copy snapshot request to user space.");
        // The agent never learns of a session it cannot see: undo it as a failed start.
        if (cs) {
            down_write(&session_list_lock);
            list_del_init(&cs->list);
            up_write(&session_list_lock);
            stop_cow_session(cs);
            put_cow_session(cs);
        }
        if (locked)
            up(&workLock);
        kfree(req);
        return -1;
    }
    if (locked)
        up(&workLock);

    ret = cs ? 0 : -1;
    kfree(req);
    return ret;
}

// Removes the snapshot device named by req->id and stops its session. 0 when the device is
// gone and the session (if any) stopped; 1 when workLock could not be taken or the device
// stayed in use. Fills backing_file and active_sessions. May sleep; takes workLock.
int ioctl_stop_qel_session(struct snap_shot_request* req)
{
    struct cow_session* cs;
    int id = req->id;

    if (down_interruptible(&workLock)) {
        req->active_sessions = session_count_snapshot();
        return 1;
    }

    // The flush below waits for the snapshot device's write-back, which only the session's
    // thread can store; a thread that has not arrived yet waits for workLock, which the stop
    // holds, so it never will. Such a session is closed to threads first: its write-back and
    // whatever else is queued end with an I/O error instead of hanging the control interface.
    // A stop refused below leaves it closed: the agent asked for it to end.
    cs = get_cow_session_by_id(id);
    if (cs)
        close_queue_without_thread(cs);

    if (bdev_stop_wait_flush(id)) {
        QEL_ERR("Can not stop mounted qel session qel%d, please unmount and try again.", id);
        req->active_sessions = session_count;
        up(&workLock);
        return 1;
    }

    down_write(&session_list_lock);
    cs = get_cow_session_by_id(id);
    if (!cs) {
        up_write(&session_list_lock);
        req->active_sessions = session_count;
        up(&workLock);
        return 0;
    }
    QEL_INFO("stopping qel session qel%d.", id);
    list_del_init(&cs->list);
    up_write(&session_list_lock);

    if (cs->other_info) {
        memcpy(req->backing_file, cs->other_info->backing_file, sizeof(req->backing_file));
        req->backing_file[sizeof(req->backing_file) - 1] = '\0';
    }

    stop_cow_session(cs);
    put_cow_session(cs);
    QEL_INFO("qel session qel%d stopped.", id);
    req->active_sessions = session_count;
    up(&workLock);
    return 0;
}

// Command 22. 0 stopped (or no such session), -1 otherwise.
int handle_ioctlStopQL(unsigned long arg)
{
    struct snap_shot_request* req;
    int ret;

    req = read_snapshot_request(arg);
    if (!req)
        return -1;

    ret = ioctl_stop_qel_session(req) ? -1 : 0;
    if (copy_to_user((void __user*)arg, req, sizeof(*req)))
        ret = -1;
    kfree(req);
    return ret;
}

// Command 39: the calling agent thread serves the session until it ends. May sleep for the
// whole life of the session; holds no lock between its steps.
int handel_RunIOThread(unsigned long arg)
{
    struct w5_thread_info info;

    if (copy_from_user(&info, (const void __user*)arg, sizeof(info))) {
        QEL_ERR("Could not get session ID from user space.");
        return 1;
    }
    runIOThread(info);
    return 0;
}

// Command 40: waits up to 30 s for a thread to arrive at the session. Holds a user reference,
// not workLock, while it waits. May sleep.
int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
    struct snap_shot_request* req;
    struct cow_session* cs;
    unsigned long left;
    int ret = 0;

    req = read_snapshot_request(arg);
    if (!req)
        return -1;

    down(&workLock);
    cs = get_cow_session_by_id(req->id);
    if (!cs || !cs->thread_info) {
        up(&workLock);
        kfree(req);
        return -1;
    }
    inc_users(cs);
    up(&workLock);

    left = wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                       msecs_to_jiffies(THREAD_START_WAIT_MS));
    if (!left) {
        QEL_ERR("Backing thread for session %d did not start after %d msecs!", req->id,
                THREAD_START_WAIT_MS);
        ret = -1;
    }

    kfree(req);
    dec_users(cs);
    return ret;
}

// Command 41: a session that never got a thread is invalidated and stopped. 0 when there was
// nothing to do, -1 when the session was shut down (whatever the stop gave). May sleep.
int handle_ioctlNoThreadShutdown(unsigned long arg)
{
    struct snap_shot_request* req;
    struct cow_session* cs;

    req = read_snapshot_request(arg);
    if (!req)
        return -1;

    down(&workLock);
    cs = get_cow_session_by_id(req->id);
    if (cs && cs->thread_info && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
        invalidate_session(cs, "NO THREADS");
        QEL_ERR("qeltra session qel%d had no threads running, shutting down!", cs->clone_id);
        // Declared dead: a snapshot read queued for a thread ends now, with an I/O error, so
        // its reader lets go of the device the stop below has to remove.
        close_queue_without_thread(cs);
        up(&workLock);
        ioctl_stop_qel_session(req);
        kfree(req);
        return -1;
    }
    up(&workLock);
    kfree(req);
    return 0;
}

// Command 36: the next incremental backup must know the tracking is incomplete. May sleep.
int handle_ioctlErrorCTS(unsigned long arg)
{
    (void)arg;
    // The tracking list changes under workLock and session_list_lock; either keeps it still.
    down_write(&session_list_lock);
    error_all_cts();
    up_write(&session_list_lock);
    return 0;
}

// Command 37: accepted and ignored. Always 1. May sleep.
int handle_SetCowFile(unsigned long arg)
{
    struct set_cow_file* scf;

    scf = (struct set_cow_file*)kmalloc(sizeof(*scf), GFP_KERNEL);
    if (!scf) {
        QEL_ERR("Could not allocate set file request.");
        return 1;
    }
    memset(scf, 0, sizeof(*scf));
    if (copy_from_user(scf, (const void __user*)arg, sizeof(*scf))) {
        QEL_ERR("Could not copy set file requset from user space.");
        kfree(scf);
        return 1;
    }
    kfree(scf);
    return 1;
}

// Command 35. 0 when everything stopped, -1 when a snapshot device stayed in use.
int handle_ioctlUnload(unsigned long arg)
{
    (void)arg;
    return qel_unload() ? -1 : 0;
}

// ---- query commands ----

// Fills up to cap entries from the sessions in list order; changed_blocks and the entries past
// the last session keep what the buffer holds. The number filled.
// Called with session_list_lock held; touches no user memory.
static int ioctl_get_session_list(struct session_list* sl, int cap)
{
    struct cow_session* cs;
    int n = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        if (n >= cap)
            break;
        sl[n].id = cs->clone_id;
        if (cs->snap_info) {
            sl[n].time = cs->snap_info->snap_time;
            sl[n].sec_get_freez = cs->snap_info->sec_get_freez;
            sl[n].nsec_get_freez = cs->snap_info->nsec_get_freez;
            sl[n].sec_froze = cs->snap_info->sec_froze;
            sl[n].nsec_froze = cs->snap_info->nsec_froze;
        }
        sl[n].block_size = (u64)cs->blk_size;
        sl[n].mode = cs->mode;
        sl[n].error = atomic_read(&cs->error);
        n++;
    }
    return n;
}

// Command 23: sixteen entries in and out (1152 bytes), whatever the size field says.
int handle_ioctlGetQLList(unsigned long arg)
{
    struct session_list* sl;

    sl = (struct session_list*)kzalloc(QEL_GET_QL_LIST_BYTES, GFP_KERNEL);
    if (!sl) {
        QEL_ERR("Could not allocate session list.");
        return -1;
    }
    if (copy_from_user(sl, (const void __user*)arg, QEL_GET_QL_LIST_BYTES)) {
        kfree(sl);
        return -1;
    }

    down_write(&session_list_lock);
    ioctl_get_session_list(sl, QEL_GET_QL_LIST_ENTRIES);
    up_write(&session_list_lock);

    if (copy_to_user((void __user*)arg, sl, QEL_GET_QL_LIST_BYTES)) {
        QEL_ERR("Could not copy session list to user space.");
        kfree(sl);
        return -1;
    }
    kfree(sl);
    return 0;
}

// Command 33: as many entries as the agent's array holds; unfilled entries are zero.
int handle_ioctlGetQLList2(unsigned long arg)
{
    struct session_list_request slr;
    struct session_list* sl = nullptr;
    size_t bytes;

    if (copy_from_user(&slr, (const void __user*)arg, sizeof(slr))) {
        QEL_ERR("Could not copy session list requset from user space.");
        return -1;
    }
    if (slr.size < 0 || (size_t)slr.size * sizeof(struct session_list) > QEL_KMALLOC_MAX) {
        QEL_ERR("Could not allocate session list.");
        return -1;
    }
    bytes = (size_t)slr.size * sizeof(struct session_list);
    if (bytes) {
        sl = (struct session_list*)kzalloc(bytes, GFP_KERNEL);
        if (!sl) {
            QEL_ERR("Could not allocate session list.");
            return -1;
        }
        down_write(&session_list_lock);
        ioctl_get_session_list(sl, slr.size);
        up_write(&session_list_lock);
        if (copy_to_user((void __user*)(unsigned long)slr.sl, sl, bytes)) {
            kfree(sl);
            return -1;
        }
        kfree(sl);
    }
    return 0;
}

// Command 34: the number of listed sessions as a 4-byte int.
int handle_ioctlGetQLListCount(unsigned long arg)
{
    int count;

    down_write(&session_list_lock);
    count = get_cow_session_count();
    up_write(&session_list_lock);

    if (copy_to_user((void __user*)arg, &count, sizeof(count)))
        return -1;
    return 0;
}

// Command 25: the first session of the request's device. 0 found, -1 otherwise.
int handle_ioctlGetQLDev(unsigned long arg)
{
    struct snap_shot_request* req;
    struct cow_session* cs;
    bool found = false;
    int ret = 0;

    req = read_snapshot_request(arg);
    if (!req)
        return -1;

    down_write(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (MAJOR(cs->dev) == (unsigned int)req->major && MINOR(cs->dev) == (unsigned int)req->minor) {
            req->id = cs->clone_id;
            found = true;
            break;
        }
    }
    up_write(&session_list_lock);

    if (!found) {
        ret = -1;
    } else if (copy_to_user((void __user*)arg, req, sizeof(*req))) {
        QEL_ERR("Could not copy snapshot request to user space.");
        ret = -1;
    }
    kfree(req);
    return ret;
}

enum session_text {
    SESSION_TEXT_DEVICE_PATH,
    SESSION_TEXT_BACKING_FILE,
    SESSION_TEXT_ERROR,
};

// Commands 26, 27 and 28. The answer's string is only what the module puts there: the agent's
// own bytes in it are not echoed back.
static int ioctl_get_session_text(unsigned long arg, enum session_text which)
{
    struct get_string* gs;
    struct cow_session* cs;
    int ret = 0;

    gs = (struct get_string*)kzalloc(sizeof(*gs), GFP_KERNEL);
    if (!gs) {
        QEL_ERR("Could not allocate string.");
        return -1;
    }
    if (copy_from_user(gs, (const void __user*)arg, sizeof(*gs))) {
        QEL_ERR("Could not copy string request from user space.");
        kfree(gs);
        return -1;
    }
    memset(gs->string, 0, sizeof(gs->string));

    down_write(&session_list_lock);
    cs = get_cow_session_by_id(gs->id);
    switch (which) {
    case SESSION_TEXT_DEVICE_PATH:
        if (cs && cs->other_info)
            memcpy(gs->string, cs->other_info->device_path, sizeof(gs->string));
        else
            ret = -1;
        break;
    case SESSION_TEXT_BACKING_FILE:
        if (cs && cs->other_info)
            memcpy(gs->string, cs->other_info->backing_file, sizeof(gs->string));
        else
            ret = -1;
        break;
    case SESSION_TEXT_ERROR:
        if (cs) {
            if (cs->errorMsg)
                memcpy(gs->string, cs->errorMsg, SESSION_ERR_MSG_LEN);
        } else {
            strcpy(gs->string, "NO ERROR");
        }
        break;
    }
    up_write(&session_list_lock);
    gs->string[sizeof(gs->string) - 1] = '\0';

    if (copy_to_user((void __user*)arg, gs, sizeof(*gs))) {
        QEL_ERR("Could not copy string erquest to user space.");
        ret = -1;
    }
    kfree(gs);
    return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) { return ioctl_get_session_text(arg, SESSION_TEXT_DEVICE_PATH); }

int handle_ioctlGetBackingFile(unsigned long arg)
{
    return ioctl_get_session_text(arg, SESSION_TEXT_BACKING_FILE);
}

int handle_ioctlGetSessionError(unsigned long arg) { return ioctl_get_session_text(arg, SESSION_TEXT_ERROR); }

// Command 32: writes the whole 32-byte version_info although the size field says 8.
int handle_ioctlGetVersion(unsigned long arg)
{
    struct version_info vi;

    vi.major = QEL_VERSION_MAJOR;
    vi.minor = QEL_VERSION_MINOR;
    vi.maint = QEL_VERSION_MAINT;
    vi.build = QEL_VERSION_BUILD;
    if (copy_to_user((void __user*)arg, &vi, sizeof(vi))) {
        QEL_ERR("Could not copy version info to user space.");
        return -1;
    }
    return 0;
}

// Command 31: one log line per I/O thread that has arrived at a session. May sleep.
int handle_ioctlListLokcs(unsigned long arg)
{
    struct cow_session* cs;

    (void)arg;
    down_write(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        struct io_thread_info* ti = cs->thread_info;
        int i;

        if (!ti)
            continue;
        for (i = 0; i < atomic_read(&ti->io_threads_started) && i < IO_THREADS_PER_SESSION; i++) {
            if (!ti->io_threads[i])
                continue;
            QEL_INFO("SESSION %d: tid: %d, bio_list_count: %d", cs->clone_id, i,
                     atomic_read(&ti->io_threads[i]->bio_list_count));
        }
    }
    up_write(&session_list_lock);
    return 0;
}

// ---- kernel function binding commands ----

// Renders a code address the agent sent as the kernel's symbol name ("%ps": the bare name, or
// the number when it is no symbol) into name[256].
static void render_symbol(u64 addr, char* name, size_t len)
{
    memset(name, 0, len);
    ksnprintf(name, len, "%ps", (void*)(unsigned long)addr);
}

// The two binding commands are one check with different texts and targets.
struct kernel_fn_binding {
    const char* expected;    // the symbol name the address must render to (substring)
    const char* copy_error;  // the 8 bytes could not be read
    const char* zero_error;  // address 0
    const char* name_error;  // "%s" rendered name, "%s" expected name
    const char* bound_info;
    bool called;  // the driver calls it through the pointer
};

static const struct kernel_fn_binding default_request_binding = {
    "blk_mq_submit_bio",
    "could not copy default_request_fn_addr from user space.",
    "invalid default request function address",
    "invalid default request fn (%s) instead of (%s)",
    "setting default request function",
    true,
};

static const struct kernel_fn_binding task_ioprio_binding = {
    "__get_task_ioprio",
    "could not copy get_task_ioprio_addr from user space.",
    "invalid __get_task_ioprio function address",
    "invalid get_task_ioprio fn (%s) instead of (%s)",
    "setting get_task_ioprio function",
    false,
};

// Reads the address the agent sent and checks that the kernel's symbol name for it contains the
// expected name. 0 with *addr set, -12 (unreadable) or -22 (refused). May sleep.
static int read_kernel_fn(unsigned long arg, const struct kernel_fn_binding* b, u64* addr)
{
    char name[256];

    *addr = 0;
    if (copy_from_user(addr, (const void __user*)arg, sizeof(*addr))) {
        printk(KERN_ERR "%s: ERROR: %s\n", QEL_NAME, b->copy_error);
        return -ENOMEM;
    }
    if (!*addr) {
        printk(KERN_ERR "%s: ERROR: %s\n", QEL_NAME, b->zero_error);
        return -EINVAL;
    }
    render_symbol(*addr, name, sizeof(name));
    if (!strstr(name, b->expected)) {
        char msg[sizeof(name) + 128];

        ksnprintf(msg, sizeof(msg), b->name_error, name, b->expected);
        printk(KERN_ERR "%s: ERROR: %s\n", QEL_NAME, msg);
        return -EINVAL;
    }
    // A function the kernel never calls through a pointer may have lost its landing instruction
    // at boot: on a CPU with indirect branch tracking, our first call through the pointer would
    // fault.
    if (b->called && !ibt_call_target_ok((const void*)(unsigned long)*addr)) {
        printk(KERN_ERR "%s: ERROR: %s is sealed against indirect calls on this CPU (indirect branch tracking) and can not be bound\n",
               QEL_NAME, name);
        return -EINVAL;
    }
    printk(KERN_INFO "%s: INFO: %s\n", QEL_NAME, b->bound_info);
    return 0;
}

// Command 44: bind the default request entry point. The hook path reads it without a lock, so
// it is stored in one aligned write; a refused command leaves the bound function as it was.
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg)
{
    u64 addr;
    int ret = read_kernel_fn(arg, &default_request_binding, &addr);

    if (!ret)
        smp_store_release(&default_request_fn, (submit_bio_fn)(unsigned long)addr);
    return ret;
}

// Command 45: bind the task I/O priority function (checked and kept; our file I/O computes the
// priority itself).
int handle_ioctlSetGetTaskIoprioFn(unsigned long arg)
{
    u64 addr;
    int ret = read_kernel_fn(arg, &task_ioprio_binding, &addr);

    if (!ret)
        smp_store_release(&get_task_ioprio_ptr, (get_task_ioprio_fn)(unsigned long)addr);
    return ret;
}
