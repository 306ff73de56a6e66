// Controls of the kernel model for the simulated machine and for tests. The driver never
// includes this header.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "platform/platform.h"
#include "platform/spread.h"

namespace kmodel {

// ---- violations: a driver bug fails loudly ----
// Kinds: "sleep-in-atomic", "lock-order", "double-completion", "leak", "uninitialised-lock",
// "bad-unlock", "bad-free", ... The default handler prints the report (with the thread's held
// locks) to stderr and aborts. Tests may install a recording handler to check the checks.
struct Violation {
    std::string kind;
    std::string message;
};
using ViolationHandler = std::function<void(const Violation&)>;
void set_violation_handler(ViolationHandler h);  // empty = default (abort)
void report_violation(const std::string& kind, const std::string& message);
// Forgets the recorded lock-class order graph (tests call it in their fixtures).
void lockdep_reset();
// The lock classes the calling thread holds, oldest first (the sim checks it is empty when a
// system call returns to user space).
std::vector<std::string> held_lock_classes();
// Spinlock classes taken both in interrupt context and in process context with interrupts
// enabled are reported as "irq-lock-inversion" (on by default).
void set_irq_lock_check(bool on);
bool irq_lock_check();
// Whether locks (spinlocks, semaphores, mutexes, reader-writer semaphores) take part in the order
// graph and the held-lock stack (on by default, and again after reset_for_test), as a kernel
// built with or without lock debugging. A benchmark may switch it off to measure the driver
// without the model's bookkeeping; switch it only while no thread holds a lock. The recursion,
// unlock and sleep-in-atomic checks stay on either way.
void set_lock_order_tracking(bool on);
bool lock_order_tracking();

// ---- return to user space ----
// Brackets one system call of the simulated machine. When the call returns to user space,
// every lock it took and every atomic section it entered must have been left: what is still
// held is reported at once as "lock-held-on-return", naming the call and the lock classes (a
// kernel warns there too; left alone, the next caller of that lock hangs). Locks the caller
// already held when the call began are not the call's.
class SyscallScope {
public:
    explicit SyscallScope(const char* name);
    ~SyscallScope();
    SyscallScope(const SyscallScope&) = delete;
    SyscallScope& operator=(const SyscallScope&) = delete;

private:
    const char* name_;
    int held_, spin_, preempt_, irq_off_;
};

// ---- interrupt (completion) context ----
// While an IrqScope is alive the calling thread counts as interrupt context.
struct IrqScope {
    IrqScope();
    ~IrqScope();
};

// ---- memory accounting and fault injection ----
struct AllocStats {
    long long outstanding_allocs;  // kmalloc + slab objects + pages + bios not yet freed
    long long outstanding_bytes;
    long long total_allocs;        // allocations made since start (successful)
    long long outstanding_pages;
};
AllocStats alloc_stats();
// Whether frees are checked against a registry of live allocations ("bad-free": double frees,
// foreign pointers, the wrong cache or order). Debug builds only: optimised builds count every
// allocation, by call site too, but keep no record of each one, as a kernel built without memory
// debugging.
bool bad_free_checks();
// Per call site (function name of the caller of kmalloc/alloc_page/kmem_cache_alloc/bio_alloc).
long long outstanding_by_site(const std::string& site);
std::vector<std::string> outstanding_sites();  // "site: count" lines, for failure messages

struct FaultPlan {
    long long fail_nth = 0;          // fail the Nth allocation counted from arming (1-based); 0 = off
    std::string site;                // restrict counting to allocations from this call site ("" = any)
    std::string cache;               // restrict to this slab cache name ("" = any)
    bool persistent = false;         // after the first fault, fail every matching allocation
    bool include_pages = true;
    bool include_bios = true;
    // kmem_cache_create counts as an allocation of the cache being created (the `cache` filter
    // compares the new cache's name), so {cache = "x", fail_nth = 1} makes creating "x" fail and
    // fail_nth = 2 fails its first object. Set false to count only objects.
    bool include_cache_create = true;
};
void fault_arm(const FaultPlan& plan);
void fault_disarm();
long long faults_injected();
long long fault_matching_allocs();  // matching allocations seen since arming

// ---- clock ----
// Model time (sleeps, timed waits, jiffies) runs `factor` times faster than real time.
void set_clock_speed(double factor);
double clock_speed();

// ---- log ring ----
struct LogLine {
    int level;         // 0..7
    std::string text;  // as printed, without the level marker and without the trailing newline
};
std::vector<LogLine> log_lines();
void log_clear();
bool log_contains(int level, const std::string& text);  // exact line match
bool log_contains_substr(const std::string& fragment);
void log_echo_to_stderr(bool on);

// ---- tasks ----
// Processes and threads are created by the simulated machine; these are the model's primitives.
struct cred* make_cred(u32 uid, bool sys_admin);
// A new process (group leader task) with its own signal table, descriptor table and address space.
struct task_struct* create_process(const char* comm, struct task_struct* parent, const struct cred* cred);
// A new thread of the process of `leader`.
struct task_struct* create_thread(struct task_struct* leader, const char* comm);
// Binds the calling host thread to the task (current == t) until unbound.
void attach_current(struct task_struct* t);
void detach_current();
// Marks a signal pending and wakes the task if it sleeps interruptibly.
void send_signal(struct task_struct* t, int sig);
void destroy_task(struct task_struct* t);
// The boot task (pid 1, "init", privileged); threads not attached to a task run as it.
struct task_struct* init_task();
// The task current in an interrupt taken on an idle CPU: pid 0, a kernel thread without memory.
struct task_struct* idle_task();
// A kernel thread (PF_KTHREAD, no address space: every user copy fails), child of init.
struct task_struct* create_kthread(const char* comm);
// The page cache of a regular file's inode, as an identity: pages that a test gives it belong to
// that file (page->mapping), as the pages its write-back sends do. Never freed.
struct address_space* new_file_mapping();
// Indirect branch tracking of the model's CPU (off by default), and whether a function's endbr64
// was sealed (overwritten) as the kernel does for functions it never calls through a pointer.
void set_cpu_ibt(bool on);
void seal_endbr(const void* fn, bool sealed = true);
// Whether no work item is queued or running on the system work queue.
bool workqueue_idle();

// ---- writeback ----
// The flusher's work writing back a block device's dirty pages, run on the calling task (a
// kernel thread, as the flusher is): its bios pass the device's request entry with the writeback
// work's lock class held, so lockdep sees what the work depends on. 0 or the write-back's error.
int writeback_bdev(struct block_device* bdev);
// Waits for the writeback work (a lockdep acquire and release of its class), as unregistering a
// disk's backing device does: in del_gendisk and in device_add_disk's failure.
void flush_writeback_work();

// ---- user memory of a process ----
// Zeroed, page-aligned memory for a process to map, in the host view that user-mode code reads
// and writes; null when the arena is exhausted. The kernel sees it at user_address(host) only.
void* user_memory_alloc(size_t len);
void user_memory_free(void* host, size_t len);
// The user address of user memory held in its host view; any other value is returned as it is.
uintptr_t user_address(const void* host);
// The host view of a user address in the arena (null for any other value).
void* user_host_view(uintptr_t uaddr);
// addr: the memory's user address or its host view (memory from user_memory_alloc).
void map_user_region(struct mm_struct* mm, void* addr, size_t len, bool writable);
// Takes the region at addr (either form) away at once (later copies and pins of it fail) and returns once no
// pin of its memory is left, so that the caller may free the memory.
void unmap_user_region(struct mm_struct* mm, void* addr);

// The calling task's user memory pinned for I/O straight into it, as a kernel pins a direct
// I/O caller's pages: descriptors over the user's own memory, page by page from the page that
// holds the first byte. Each descriptor's memory is the whole page; only the pinned bytes may be
// touched.
struct UserPin {
    struct mm_struct* mm = nullptr;
    uintptr_t start = 0, end = 0;  // the pinned bytes
    std::vector<struct page> pages;
};
// 0 with pin filled, or -EFAULT (nothing pinned) when a byte of [addr, addr + len) is not mapped,
// or not writable when the device is to write into it (dev_writes: a read). len > 0. May sleep.
int pin_user_range(const void __user* addr, size_t len, bool dev_writes, UserPin* pin);
void unpin_user_range(UserPin* pin);

// ---- descriptor table ----
int fd_install_new(struct files_struct* files, struct file* f);  // returns the new fd
struct file* fd_lookup(struct files_struct* files, int fd);       // no reference taken
int fd_close(struct files_struct* files, int fd);                 // 0 or -EBADF
// A new file with one reference (f_count 1), f_pos 0, no inode. The creator sets f_inode/model.
struct file* alloc_file(const struct file_operations* fops, void* private_data, fmode_t mode);
// Called when the last reference goes, after f_op->release and before the file is freed (the
// sim frees its file_model and inode there).
void set_file_destructor(struct file* f, void (*fn)(struct file*));
long long live_files();  // struct file objects not yet freed

// ---- character devices (system call side) ----
const struct file_operations* chrdev_lookup(unsigned int major, unsigned int minor);

// ---- module references (rmmod's side) ----
// A loaded module takes references again (after a removal).
void module_set_live(struct module* m);
// Removal as the kernel's delete_module begins it: -EBUSY while any reference is held; otherwise
// the module is marked going (no reference can be taken from then on) and 0.
// Whether removal of m has begun (its exit may be running or done).
bool module_is_going(struct module* m);
int module_begin_removal(struct module* m);

// ---- named synchronisation points ----
// The model (and driver test hooks) call sync_point("name") at interesting moments; a test can
// hang a callback on a point. Compiled to one relaxed load when nothing is armed.
void sync_point(const char* name);
void on_sync_point(const std::string& name, std::function<void()> fn);
void clear_sync_points();
// Orders two points: a thread reaching `later` waits until some thread has passed `earlier`
// (for up to 10 s of real time, then "sync-timeout" is reported).
void sync_before(const std::string& earlier, const std::string& later);
// Whether the driver's DEBUG_SYNC_POINTs are compiled in (not in NDEBUG builds); tests that force
// an interleaving through them skip otherwise.
bool driver_sync_points();

// ---- hung-request watchdog ----
// A bio not completed, or a task in an uninterruptible wait, for longer than model_ms of model
// time and real_ms of real time is a violation ("hung-bio", "hung-task") naming it, reported once
// (defaults: 120000 ms model, 30000 ms real). The Machine runs the watchdog while it lives.
void set_hung_limits(long long model_ms, long long real_ms);
void reset_hung_limits();
void watchdog_start();
void watchdog_stop();
void watchdog_scan();  // one scan now, on the calling thread
// Reports every bio submitted and never completed ("bio-never-completed") and forgets them; the
// Machine calls it at teardown. Returns their number (always 0 in release builds, which keep no
// per-bio record).
size_t check_bios_completed();
// Whether bios in flight are recorded (for the hung-bio watchdog and the teardown check): debug
// builds only.
bool bios_in_flight_recorded();

// ---- preemption storm ----
// While on, each lock acquisition and release, each might-sleep point and each of the driver's
// sync points yields or sleeps briefly (a few to a few hundred microseconds) with probability
// permille / 1000, drawn per thread from a generator seeded by `seed` and the thread's order of
// arrival. The sweeps run under it for many seeds.
void set_preemption_storm(unsigned long long seed, int permille);
void stop_preemption_storm();
long long storm_preemptions();  // preemptions injected since start

// ---- queue freezing ----
// Whether a bio inside a disk's request entry that finds the disk's operations table swapped when
// it leaves is reported ("unfrozen-fops-swap"). Off by default and after reset_for_test while the
// driver still swaps tables without freezing; switched on, every such swap under I/O is caught.
void set_fops_swap_check(bool on);
bool fops_swap_check();

// ---- busy loops ----
// A thread that goes round more than `rounds` times in a row without sleeping (each yield, each
// schedule while runnable, each return of an unchanged bio to dispatch after the entry that had it
// resubmitted it) is reported as "busy-loop", naming the task and the code that went round; the bio
// of such a round is failed. 0 (the default, and after reset_for_test) switches the check off.
void set_busy_loop_limit(int rounds);

// ---- memory order ----
// Strict memory order (off by default and after reset_for_test): a read the kernel orders after
// the caller's earlier stores only through a full barrier answers as of the calling thread's last
// full barrier (smp_mb, a value-returning atomic), as a CPU that has not yet made those stores
// visible may. Today: waitqueue_active, so a waker without the barrier loses wake-ups.
void set_strict_memory_order(bool on);

// Resets everything above that tests may have changed (handlers, faults, clock, sync points,
// lockdep graph, log ring) and the calling thread's lock stack and context counters.
void reset_for_test();

}  // namespace kmodel
