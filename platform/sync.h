// Locks, atomics, wait queues and completions.
//
// The model is strict: every primitive that may sleep calls might_sleep(), which fails loudly when
// the caller holds a spinlock, has preemption disabled or runs in interrupt (completion) context.
// Every lock carries a class (by default the text of its init expression, as lockdep does); the
// model records the order in which classes are taken and fails loudly on a cycle.
#pragma once
#include <atomic>
#include "platform/types.h"

struct task_struct;

// ---- context ----
void might_sleep_site(const char* what);
#define might_sleep() might_sleep_site(__func__)
bool in_interrupt(void);
bool in_atomic(void);  // a spinlock held, preemption or interrupts disabled, or interrupt context
void preempt_disable(void);
void preempt_enable(void);
// An RCU read-side section: readers may not sleep inside, as with preemption off.
static inline void rcu_read_lock(void) { preempt_disable(); }
static inline void rcu_read_unlock(void) { preempt_enable(); }
// Full barriers. The model's atomics are sequentially consistent already; the fence keeps the
// kernel's meaning for plain accesses around it.
static inline void smp_mb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
static inline void smp_mb__after_atomic(void) { smp_mb(); }
void local_irq_save_model(unsigned long* flags);
void local_irq_restore_model(unsigned long flags);
#define local_irq_save(flags) local_irq_save_model(&(flags))
#define local_irq_restore(flags) local_irq_restore_model(flags)

// Lock class bookkeeping shared by every lock type (model-internal identity of one lock).
struct lock_class_key_model {
    const char* name;
};
struct lockdep_map_model {
    const char* name;  // class name
};

// ---- spinlocks ----
typedef struct spinlock {
    std::atomic<int> locked{0};
    struct lockdep_map_model dep{nullptr};
    struct task_struct* owner{nullptr};
    std::atomic<void*> m_holder{nullptr};  // the holding host thread (recursion, bad unlock)
} spinlock_t;
void __spin_lock_init(spinlock_t* l, const char* name);
#define spin_lock_init(l) __spin_lock_init((l), #l)
#define __SPIN_LOCK_UNLOCKED(x) {0, {#x}, nullptr, nullptr}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
void spin_lock_irq(spinlock_t* l);
void spin_unlock_irq(spinlock_t* l);
void __spin_lock_irqsave(spinlock_t* l, unsigned long* flags);
void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
#define spin_lock_irqsave(l, flags) __spin_lock_irqsave((l), &(flags))
bool spin_is_locked(spinlock_t* l);

// ---- counting semaphores ----
// The fields of every lock and wait type below are private to the model (prefix m_): the driver
// only calls the functions. A zero-filled object that was never initialised fails loudly on use.
struct semaphore {
    std::atomic<int> m_count{0};
    std::atomic<unsigned> m_magic{0};
    struct list_head m_waiters{nullptr, nullptr};
    struct lockdep_map_model dep{nullptr};
};
void __sema_init(struct semaphore* s, int count, const char* name);
#define sema_init(s, count) __sema_init((s), (count), #s)
void down(struct semaphore* s);
int down_interruptible(struct semaphore* s);  // 0 or -EINTR when a signal is pending
int down_trylock(struct semaphore* s);        // 0 when taken, 1 when not
void up(struct semaphore* s);

// ---- mutexes ----
struct mutex {
    std::atomic<struct task_struct*> m_owner{nullptr};
    std::atomic<void*> m_holder{nullptr};  // the holding host thread
    std::atomic<unsigned> m_magic{0};
    struct list_head m_waiters{nullptr, nullptr};
    struct lockdep_map_model dep{nullptr};
};
void __mutex_init(struct mutex* m, const char* name);
#define mutex_init(m) __mutex_init((m), #m)
void mutex_lock(struct mutex* m);
int mutex_lock_interruptible(struct mutex* m);
int mutex_trylock(struct mutex* m);  // 1 when taken
void mutex_unlock(struct mutex* m);
bool mutex_is_locked(struct mutex* m);
void mutex_destroy(struct mutex* m);

// ---- reader-writer semaphores ----
struct rw_semaphore {
    std::atomic<long> m_state{0};  // reader count, writer bit, waiters bit (see sync.cpp)
    std::atomic<void*> m_writer{nullptr};  // the host thread holding it for writing
    std::atomic<unsigned> m_magic{0};
    struct list_head m_waiters{nullptr, nullptr};
    struct lockdep_map_model dep{nullptr};
};
void __init_rwsem(struct rw_semaphore* s, const char* name);
#define init_rwsem(s) __init_rwsem((s), #s)
void down_read(struct rw_semaphore* s);
void up_read(struct rw_semaphore* s);
void down_write(struct rw_semaphore* s);
void up_write(struct rw_semaphore* s);
int down_read_trylock(struct rw_semaphore* s);   // 1 when taken
int down_write_trylock(struct rw_semaphore* s);  // 1 when taken

// ---- atomics ----
typedef struct { std::atomic<int> counter; } atomic_t;
typedef struct { std::atomic<long long> counter; } atomic64_t;
#define ATOMIC_INIT(i) {i}
static inline int atomic_read(const atomic_t* v) { return v->counter.load(); }
static inline void atomic_set(atomic_t* v, int i) { v->counter.store(i); }
static inline void atomic_inc(atomic_t* v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t* v) { v->counter.fetch_sub(1); }
static inline void atomic_add(int i, atomic_t* v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t* v) { v->counter.fetch_sub(i); }
static inline int atomic_inc_return(atomic_t* v) { return v->counter.fetch_add(1) + 1; }
static inline int atomic_dec_return(atomic_t* v) { return v->counter.fetch_sub(1) - 1; }
static inline int atomic_add_return(int i, atomic_t* v) { return v->counter.fetch_add(i) + i; }
static inline int atomic_sub_return(int i, atomic_t* v) { return v->counter.fetch_sub(i) - i; }
static inline bool atomic_dec_and_test(atomic_t* v) { return v->counter.fetch_sub(1) == 1; }
static inline bool atomic_inc_and_test(atomic_t* v) { return v->counter.fetch_add(1) == -1; }
static inline int atomic_xchg(atomic_t* v, int n) { return v->counter.exchange(n); }
static inline int atomic_cmpxchg(atomic_t* v, int old, int n) {
    v->counter.compare_exchange_strong(old, n);
    return old;
}
static inline void atomic_or(int i, atomic_t* v) { v->counter.fetch_or(i); }
static inline void atomic_andnot(int i, atomic_t* v) { v->counter.fetch_and(~i); }
static inline long long atomic64_read(const atomic64_t* v) { return v->counter.load(); }
static inline void atomic64_set(atomic64_t* v, long long i) { v->counter.store(i); }
static inline void atomic64_inc(atomic64_t* v) { v->counter.fetch_add(1); }
static inline void atomic64_add(long long i, atomic64_t* v) { v->counter.fetch_add(i); }

// ---- wait queues ----
typedef struct wait_queue_head {
    std::atomic<int> m_lock{0};  // raw lock, not a lockdep class
    std::atomic<unsigned> m_magic{0};
    struct list_head m_head{nullptr, nullptr};
    std::atomic<int> m_queued{0};  // entries on m_head; changed under m_lock, read without it
} wait_queue_head_t;
void __init_waitqueue_head(wait_queue_head_t* wq, const char* name);
#define init_waitqueue_head(wq) __init_waitqueue_head((wq), #wq)
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
// Wakes up to nr_exclusive waiters (0 = all); waiters re-test their condition.
void __wake_up(wait_queue_head_t* wq, unsigned int mode, int nr_exclusive, void* key);
#define wake_up(wq) __wake_up((wq), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, nullptr)
#define wake_up_all(wq) __wake_up((wq), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible(wq) __wake_up((wq), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(wq) __wake_up((wq), TASK_INTERRUPTIBLE, 0, nullptr)
bool waitqueue_active(wait_queue_head_t* wq);
// waitqueue_active after a full barrier: a waker that has just made the condition true may skip
// the wake-up when this is false, since a waiter queued afterwards tests the condition again.
bool wq_has_sleeper(wait_queue_head_t* wq);

// One wait entry (on the waiter's stack). prepare_to_wait_event queues it and returns
// -ERESTARTSYS when an interruptible waiter has a signal pending, else 0.
struct wait_queue_entry {
    struct task_struct* task{nullptr};
    unsigned int flags{0};
    bool m_woken{false};
    int m_state{0};             // TASK_* of the sleep being prepared
    void* m_sleeper{nullptr};   // the waiting thread's sleeper
    struct list_head entry{nullptr, nullptr};
};
#define WQ_FLAG_EXCLUSIVE 0x01
void init_wait_entry(struct wait_queue_entry* e, int flags);
long prepare_to_wait_event(wait_queue_head_t* wq, struct wait_queue_entry* e, int state);
void finish_wait(wait_queue_head_t* wq, struct wait_queue_entry* e);
// Sleeps until woken, the timeout passes (jiffies; MAX_SCHEDULE_TIMEOUT = forever) or, for
// TASK_INTERRUPTIBLE, a signal arrives. Returns the jiffies left (0 on time-out).
long wait_entry_sleep(wait_queue_head_t* wq, struct wait_queue_entry* e, long timeout);
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffL

// Generic condition waits built on the entries above (kernel semantics: the wait queue head is
// named, not passed by address).
#define ___wait_event_model(wq, condition, state, timeout_expr, ret_cond)          \
    ({                                                                             \
        long __ret = (timeout_expr);                                               \
        might_sleep();                                                             \
        if (!(condition)) {                                                        \
            struct wait_queue_entry __we;                                          \
            init_wait_entry(&__we, 0);                                             \
            for (;;) {                                                             \
                long __int = prepare_to_wait_event((wq), &__we, (state));          \
                if (condition) break;                                              \
                if (__int) { __ret = __int; break; }                               \
                __ret = wait_entry_sleep((wq), &__we, __ret);                      \
                if ((condition)) { if (!__ret) __ret = 1; break; }                 \
                if (ret_cond) break;                                               \
            }                                                                      \
            finish_wait((wq), &__we);                                              \
        }                                                                          \
        __ret;                                                                     \
    })
// 0 when the condition became true, -ERESTARTSYS when interrupted.
#define wait_event_interruptible(wq, condition) \
    ({ long __r = ___wait_event_model(&(wq), condition, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0); \
       (int)(__r < 0 ? __r : 0); })
#define wait_event(wq, condition) \
    ((void)___wait_event_model(&(wq), condition, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0))
// Remaining jiffies (>= 1) when the condition became true, 0 on time-out, -ERESTARTSYS on signal.
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    ___wait_event_model(&(wq), condition, TASK_INTERRUPTIBLE, (long)(timeout), __ret == 0)
#define wait_event_timeout(wq, condition, timeout) \
    ___wait_event_model(&(wq), condition, TASK_UNINTERRUPTIBLE, (long)(timeout), __ret == 0)

// ---- completions ----
struct completion {
    unsigned int m_done{0};
    wait_queue_head_t m_wait;
};
void init_completion(struct completion* c);
void reinit_completion(struct completion* c);
void complete(struct completion* c);
void complete_all(struct completion* c);
void wait_for_completion(struct completion* c);
// 0 when completed, -ERESTARTSYS when a signal arrived first.
int wait_for_completion_interruptible(struct completion* c);
// Jiffies left (>= 1) when completed, 0 on time-out. Each successful wait consumes one complete().
unsigned long wait_for_completion_timeout(struct completion* c, unsigned long timeout);
bool completion_done(struct completion* c);
