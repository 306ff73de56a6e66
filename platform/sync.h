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
// The kernel's orderings: atomic_read and atomic_set, and the operations that return nothing, are
// relaxed; every operation that returns a value is fully ordered (a full barrier on each side).
// Each one is a point of the preemption storm.
typedef struct { std::atomic<int> counter; } atomic_t;
typedef struct { std::atomic<long long> counter; } atomic64_t;
typedef struct { std::atomic<long> counter; } atomic_long_t;
#define ATOMIC_INIT(i) {i}
#define ATOMIC64_INIT(i) {i}
#define ATOMIC_LONG_INIT(i) {i}
#define QEL_MODEL_ATOMIC_OPS(pfx, T, V)                                                                    \
    static inline V pfx##_read(const T* v) { kmodel_storm_point(); return v->counter.load(std::memory_order_relaxed); } \
    static inline void pfx##_set(T* v, V i) { kmodel_storm_point(); v->counter.store(i, std::memory_order_relaxed); } \
    static inline void pfx##_add(V i, T* v) { kmodel_storm_point(); v->counter.fetch_add(i, std::memory_order_relaxed); } \
    static inline void pfx##_sub(V i, T* v) { kmodel_storm_point(); v->counter.fetch_sub(i, std::memory_order_relaxed); } \
    static inline void pfx##_inc(T* v) { pfx##_add(1, v); }                                              \
    static inline void pfx##_dec(T* v) { pfx##_sub(1, v); }                                              \
    static inline void pfx##_or(V i, T* v) { kmodel_storm_point(); v->counter.fetch_or(i, std::memory_order_relaxed); } \
    static inline void pfx##_and(V i, T* v) { kmodel_storm_point(); v->counter.fetch_and(i, std::memory_order_relaxed); } \
    static inline void pfx##_andnot(V i, T* v) { pfx##_and(~i, v); }                                     \
    static inline V pfx##_fetch_add(V i, T* v) { kmodel_storm_point(); V r = v->counter.fetch_add(i); kmodel_mb_note(); return r; } \
    static inline V pfx##_fetch_sub(V i, T* v) { kmodel_storm_point(); V r = v->counter.fetch_sub(i); kmodel_mb_note(); return r; } \
    static inline V pfx##_fetch_or(V i, T* v) { kmodel_storm_point(); V r = v->counter.fetch_or(i); kmodel_mb_note(); return r; }   \
    static inline V pfx##_fetch_andnot(V i, T* v) { kmodel_storm_point(); V r = v->counter.fetch_and(~i); kmodel_mb_note(); return r; } \
    static inline V pfx##_add_return(V i, T* v) { return pfx##_fetch_add(i, v) + i; }                  \
    static inline V pfx##_sub_return(V i, T* v) { return pfx##_fetch_sub(i, v) - i; }                  \
    static inline V pfx##_inc_return(T* v) { return pfx##_add_return(1, v); }                          \
    static inline V pfx##_dec_return(T* v) { return pfx##_sub_return(1, v); }                          \
    static inline bool pfx##_dec_and_test(T* v) { return pfx##_sub_return(1, v) == 0; }                \
    static inline bool pfx##_inc_and_test(T* v) { return pfx##_add_return(1, v) == 0; }                \
    static inline bool pfx##_sub_and_test(V i, T* v) { return pfx##_sub_return(i, v) == 0; }           \
    static inline V pfx##_xchg(T* v, V n) { kmodel_storm_point(); V r = v->counter.exchange(n); kmodel_mb_note(); return r; }       \
    static inline V pfx##_cmpxchg(T* v, V old, V n) {                                                    \
        kmodel_storm_point();                                                                            \
        v->counter.compare_exchange_strong(old, n);                                                      \
        kmodel_mb_note();                                                                                \
        return old;                                                                                      \
    }                                                                                                    \
    /* true when *old matched and was replaced; else *old holds what was there */                        \
    static inline bool pfx##_try_cmpxchg(T* v, V* old, V n) {                                            \
        kmodel_storm_point();                                                                            \
        bool ok = v->counter.compare_exchange_strong(*old, n);                                           \
        kmodel_mb_note();                                                                                \
        return ok;                                                                                       \
    }                                                                                                    \
    /* adds a unless the value is u; true when it added */                                               \
    static inline bool pfx##_add_unless(T* v, V a, V u) {                                                \
        kmodel_storm_point();                                                                            \
        V c = v->counter.load(std::memory_order_relaxed);                                                \
        do {                                                                                             \
            if (c == u) return false;                                                                    \
        } while (!v->counter.compare_exchange_weak(c, c + a));                                           \
        return true;                                                                                     \
    }                                                                                                    \
    static inline bool pfx##_inc_not_zero(T* v) { return pfx##_add_unless(v, 1, 0); }
QEL_MODEL_ATOMIC_OPS(atomic, atomic_t, int)
QEL_MODEL_ATOMIC_OPS(atomic64, atomic64_t, long long)
QEL_MODEL_ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef QEL_MODEL_ATOMIC_OPS

// ---- per-CPU data ----
// The model has nr_cpu_ids CPUs; each host thread runs on one of them for its lifetime
// (raw_smp_processor_id), several threads on each. A per-CPU object has one copy per CPU, each on
// cache lines of its own; this_cpu_* operate on the calling thread's copy, in one step that no
// preemption or interrupt splits (as the kernel's, on any architecture).
#define QEL_MODEL_NR_CPUS 16
#define nr_cpu_ids ((unsigned int)QEL_MODEL_NR_CPUS)
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define __percpu
void* __alloc_percpu_site(size_t size, size_t align, const char* site);
void free_percpu(void __percpu* p);
void* kmodel_per_cpu_ptr(const void __percpu* p, int cpu);
int kmodel_this_cpu(void);
#define alloc_percpu(type) ((type __percpu*)__alloc_percpu_site(sizeof(type), alignof(type), __func__))
#define per_cpu_ptr(p, cpu) ((__typeof__(p))kmodel_per_cpu_ptr((p), (cpu)))
#define this_cpu_ptr(p) per_cpu_ptr((p), kmodel_this_cpu())
#define raw_cpu_ptr(p) this_cpu_ptr(p)
// The operand is an lvalue inside a per-CPU object, as in the kernel: this_cpu_inc(p->count).
#define __qel_this_cpu_lv(pcp) (*(__typeof__(&(pcp)))kmodel_per_cpu_ptr(&(pcp), kmodel_this_cpu()))
#define this_cpu_read(pcp) ({ kmodel_storm_point(); __atomic_load_n(&__qel_this_cpu_lv(pcp), __ATOMIC_RELAXED); })
#define this_cpu_write(pcp, v) \
    do { kmodel_storm_point(); __atomic_store_n(&__qel_this_cpu_lv(pcp), (v), __ATOMIC_RELAXED); } while (0)
#define this_cpu_add(pcp, v) \
    do { kmodel_storm_point(); __atomic_fetch_add(&__qel_this_cpu_lv(pcp), (v), __ATOMIC_RELAXED); } while (0)
#define this_cpu_sub(pcp, v) this_cpu_add(pcp, -(v))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, v) \
    ({ kmodel_storm_point(); __atomic_add_fetch(&__qel_this_cpu_lv(pcp), (v), __ATOMIC_RELAXED); })
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)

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
// Whether anyone waits, read without the queue's lock: true only for waiters the caller can see.
// Its read is ordered after the caller's earlier stores only by a full barrier (smp_mb) between
// them; under the model's strict memory order it answers as of the caller's last full barrier, so a
// waker that skips the barrier misses a waiter that queued after it and loses the wake-up.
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
    unsigned long long m_enq_seq{0};  // when it was queued (the model's strict memory order)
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

// ---- RCU ----
// A read-side section may not sleep (preemption is off inside it, as in a kernel without
// preemptible RCU). synchronize_rcu waits until every thread that was inside a read-side section
// when it began has left that section; call_rcu runs its callback after such a grace period, in
// softirq (interrupt) context, on a thread of the model's own; rcu_barrier waits for every
// callback queued before it.
struct rcu_head {
    struct rcu_head* next;
    void (*func)(struct rcu_head* head);
};
typedef void (*rcu_callback_t)(struct rcu_head* head);
void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void synchronize_rcu(void);
// RCU-tasks: waits until every task has slept voluntarily (or left the kernel) since the call
// began; a task preempted in the middle of kernel code is waited for. The kernel's trampolines use
// it. The model marks the code it must wait for where the model runs such code: the block layer's
// window between a device's request-entry bit and the load of its disk's table.
void synchronize_rcu_tasks(void);
void call_rcu(struct rcu_head* head, rcu_callback_t func);
void rcu_barrier(void);
// Reports "suspicious-rcu-dereference" outside a read-side section (a kernel built with RCU lock
// proving warns there too); the _protected form names the lock that protects the caller instead.
void kmodel_rcu_dereference_check(const char* what);
#define rcu_dereference(p) ({ kmodel_rcu_dereference_check("rcu_dereference"); READ_ONCE(p); })
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) ((void)(c), __READ_ONCE(p))
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// ---- sleepable RCU ----
// The kernel's SRCU: a reader counts itself on its CPU in the half of the counters the index
// names; synchronize_srcu waits for the readers of both halves in turn, flipping the index in
// between, so a reader that read the index before a flip and counted itself after it is waited
// for too. Readers may sleep. The read side is a lock class of its own: synchronize_srcu inside
// a read-side section of the same srcu_struct (or under a lock some reader takes inside one) is
// reported as a deadlock. Fields are private to the model.
struct srcu_percpu_model {
    std::atomic<unsigned long> lock[2];
    std::atomic<unsigned long> unlock[2];
    char pad[64 - 4 * sizeof(unsigned long)];
};
struct srcu_struct {
    std::atomic<unsigned long> m_idx{0};  // grace periods begun; the low bit is the current index
    std::atomic<unsigned> m_magic{0};
    std::atomic<int> m_gp_lock{0};        // one grace period at a time
    std::atomic<int> m_waiting{0};        // a grace period waits for readers to leave
    struct srcu_percpu_model* m_cpu{nullptr};
    wait_queue_head_t m_wq;               // where a grace period waits for its readers
    struct lockdep_map_model dep{nullptr};
};
int __init_srcu_struct(struct srcu_struct* ssp, const char* name);
#define init_srcu_struct(ssp) __init_srcu_struct((ssp), #ssp)
// Fails loudly with readers in flight or a grace period under way (the kernel warns and leaks).
void cleanup_srcu_struct(struct srcu_struct* ssp);
int srcu_read_lock(struct srcu_struct* ssp);
void srcu_read_unlock(struct srcu_struct* ssp, int idx);
void synchronize_srcu(struct srcu_struct* ssp);
bool srcu_read_lock_held(const struct srcu_struct* ssp);
void kmodel_srcu_dereference_unprotected(const struct srcu_struct* ssp);
#define srcu_dereference(p, ssp) \
    ({ if (!srcu_read_lock_held(ssp)) kmodel_srcu_dereference_unprotected(ssp); READ_ONCE(p); })
// Model: the read-side sections now counted in one half (0 or 1) of the counters, for tests.
long kmodel_srcu_readers(struct srcu_struct* ssp, int idx);
