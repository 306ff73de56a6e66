// Tasks, processes, signals, credentials, sleeping and the clock.
#pragma once
#include <signal.h>
#include "platform/types.h"
#include "platform/sync.h"

struct bio_list;
struct mm_struct;
struct files_struct;
struct task_model;  // model-private part of a task (thread binding, sleep state)

#define TASK_COMM_LEN 16
#define KERNEL_NSIG 64  // signals 1..64, kept in action[0..63]
#ifndef SIGKILL
#define SIGKILL 9
#define SIGSTOP 19
#endif

typedef void (*__sighandler_t)(int);
#ifndef SIG_DFL
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#endif

struct k_sigaction {
    __sighandler_t handler;
    unsigned long flags;
};
// One signal table per process, shared by its threads, guarded by siglock.
struct sighand_struct {
    spinlock_t siglock;
    struct k_sigaction action[KERNEL_NSIG];
};

#define CAP_SYS_ADMIN 21
struct cred {
    u32 uid;
    u64 cap_effective;  // bit n = capability n
};

// I/O priority: class in the top 3 bits of 16, level below.
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_CLASS_NONE 0
#define IOPRIO_CLASS_RT 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_CLASS_INVALID 7
#define IOPRIO_PRIO_VALUE(cls, lvl) (((cls) << IOPRIO_CLASS_SHIFT) | (lvl))
#define IOPRIO_PRIO_CLASS(p) (((p) >> IOPRIO_CLASS_SHIFT) & 7)
struct io_context {
    unsigned short ioprio;
};

#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define PF_NOFREEZE 0x00008000u
#define PF_LOCAL_THROTTLE 0x00100000u
#define PF_KTHREAD 0x00200000u

#define TIF_SIGPENDING 2

struct task_struct {
    pid_t pid;   // thread id
    pid_t tgid;  // process id (thread id of the group leader)
    char comm[TASK_COMM_LEN];
    struct task_struct* parent;        // for a thread: its process's parent
    struct task_struct* group_leader;  // the process's first thread
    unsigned int flags;                // PF_*
    int nice;                          // -20..19
    int policy;                        // SCHED_*
    struct io_context* io_context;     // null: no I/O context
    struct sighand_struct* sighand;    // shared by the process
    unsigned long thread_flags;        // TIF_*
    struct files_struct* files;        // descriptor table of the process
    struct mm_struct* mm;              // address space of the process (null for kernel threads)
    const struct cred* cred;
    spinlock_t alloc_lock;             // task_lock()
    struct bio_list* bio_list;         // pending bios of an active submission, or null
    struct blk_plug* plug;             // the plug started by blk_start_plug, or null
    struct task_model* model;
};

struct task_struct* get_current(void);
#define current get_current()

// The CPU the caller runs on now (below nr_cpu_ids); it may run on another one a moment later. The
// model keeps each host thread on one of its nr_cpu_ids CPUs, several threads on each.
int raw_smp_processor_id(void);

// The kernel keeps a task's nice level as its static priority; this is its accessor.
static inline int task_nice(const struct task_struct* t) { return t->nice; }
static inline void task_lock(struct task_struct* t) { spin_lock(&t->alloc_lock); }
static inline void task_unlock(struct task_struct* t) { spin_unlock(&t->alloc_lock); }
void set_user_nice(struct task_struct* t, long nice);
// Copies at most len-1 bytes of src and terminates (the kernel's __set_task_comm).
void __set_task_comm(struct task_struct* t, const char* src, size_t len);
bool signal_pending(struct task_struct* t);
void clear_tsk_thread_flag(struct task_struct* t, int flag);
void set_tsk_thread_flag(struct task_struct* t, int flag);
bool test_tsk_thread_flag(struct task_struct* t, int flag);
#define clear_thread_flag(f) clear_tsk_thread_flag(current, (f))
void flush_signals(struct task_struct* t);
// Signal sets are the host's sigset_t, filled with the host's sigfillset: signal sig is bit sig-1
// of the first word, as in the kernel's. The kernel's sigprocmask takes a set it may change; the
// model's is that overload (the host's takes a const set). Changes the calling task's own blocked
// mask (never SIGKILL or SIGSTOP). 0 or -EINVAL.
int sigprocmask(int how, sigset_t* set, sigset_t* old);
// Whether SIGKILL is pending for t: the task is being killed.
bool fatal_signal_pending(struct task_struct* t);
bool capable(int cap);
void wake_up_process(struct task_struct* t);

// ---- time and sleeping ----
// HZ is 1000, so one jiffy is one millisecond of model time. Model time runs at the clock speed
// factor (see platform/model.h): a 5000 ms sleep takes 5000/factor ms of real time.
#define HZ 1000
unsigned long get_jiffies(void);
#define jiffies get_jiffies()
static inline unsigned long msecs_to_jiffies(unsigned int ms) { return ms; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
void msleep(unsigned int ms);
// Sleeps in the current task state (set_current_state); returns jiffies left.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void set_current_state(int state);
void __set_current_state(int state);
void schedule(void);
void io_schedule(void);
void cond_resched(void);
void yield(void);

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};
// The wall clock (real time, not scaled).
void ktime_get_coarse_real_ts64(struct timespec64* ts);
void ktime_get_real_ts64(struct timespec64* ts);
