// Context checks, spinlocks, semaphores, mutexes, reader-writer semaphores, wait queues and
// completions.
//
// Sleeping locks hand ownership to the first waiter on release (FIFO, no barging), under a small
// host mutex picked by the lock's address. Waiters sleep on their thread's Sleeper; a signal
// reaches interruptible waiters through their task (see task.cpp).
#include <climits>
#include <string>
#include <thread>
#include "platform/internal.h"

namespace {

// The init functions store the magic after the other fields, and the check functions compare it
// before the object is used. Zero matches none of these values.
constexpr unsigned SEM_MAGIC_BINARY = 0x5e3a0001u;  // sema_init(s, 1): a lock for lockdep
constexpr unsigned SEM_MAGIC_COUNT = 0x5e3a0002u;   // any other count: a counter, not a lock
constexpr unsigned MUTEX_MAGIC = 0x3a7e0001u;
// Left behind by mutex_destroy, so that mutex_check can tell a destroyed mutex from one that was
// never initialised.
constexpr unsigned MUTEX_DESTROYED = 0xdead3a7eu;
constexpr unsigned RWSEM_MAGIC = 0x7a5e0001u;
constexpr unsigned WQ_MAGIC = 0x3a11e001u;

// The host locks behind the sleeping locks: raw locks, held only for a few list and counter
// operations (never across a sleep), so an uncontended down()/up() costs two atomic operations.
struct StripeLock {
    std::atomic<int> l{0};
    void lock() { kmodel_raw_lock(&l); }
    void unlock() { kmodel_raw_unlock(&l); }
};
constexpr size_t NSTRIPES = 64;
StripeLock g_stripes[NSTRIPES];
// Drops the low four address bits, then takes the rest modulo 64: 0x1000 maps to stripe 0, 0x1010
// to stripe 1, and 0x1400 to stripe 0 again. Locks that share a stripe only contend for it
// briefly; their state stays separate.
StripeLock& stripe(const void* p) { return g_stripes[((uintptr_t)p >> 4) % NSTRIPES]; }

// One blocked thread, living on that thread's stack. The stripe lock guards the list link and
// granted; the frame may go away only once the waiter is off the list and has the stripe lock
// back.
struct LockWaiter {
    struct list_head list;
    ThreadState* ts;
    struct task_struct* task;
    bool granted;
    bool writer;
};

const char* cls_or(const struct lockdep_map_model& d) { return d.name ? d.name : "(unnamed)"; }

// Joins every condition that applies with commas, for example "holding a spinlock, with interrupts
// disabled".
std::string atomic_reasons(ThreadState& ts) {
    std::string r;
    auto add = [&](const std::string& s) { r += (r.empty() ? "" : ", ") + s; };
    if (ts.irq_ctx) add("in interrupt context");
    if (ts.spin_depth) add("holding a spinlock");
    if (ts.irq_off) add("with interrupts disabled");
    if (ts.preempt) add("with preemption disabled");
    return r;
}

// Only reports. The callers then initialise the object or give it a name themselves, so that they
// can carry on if the report returns.
void uninit(const char* fn, const char* what) {
    kmodel::report_violation("uninitialised-lock",
                             std::string(fn) + " on a " + what + " that was never initialised");
}

// Sleeps (uninterruptible unless asked) until the waiter is granted; called with the stripe lock
// held through `lk`, returns with it held. False when a signal ended the wait ungranted (the
// waiter is then off the list).
bool wait_granted(std::unique_lock<StripeLock>& lk, LockWaiter& w, bool interruptible) {
    for (;;) {
        // Tested before the signal: once granted, the lock already belongs to this thread, and
        // returning false would lose that ownership.
        if (w.granted) return true;
        if (interruptible && signal_pending(w.task)) {
            // Still under the stripe lock, so no releaser can pick this waiter between the test
            // above and its removal.
            list_del(&w.list);
            return false;
        }
        // Armed before the stripe lock is dropped. grant() runs under that lock, so its wake
        // cannot come before the arm and be missed.
        kmodel_arm(&w.ts->sleeper);
        lk.unlock();
        kmodel_sleep(*w.ts, MAX_SCHEDULE_TIMEOUT, interruptible, nullptr);
        lk.lock();
    }
}

// Fills the waiter for the calling thread, so it must run on the thread that will sleep. Adding at
// the tail while releasers take from the front gives the FIFO order.
void enqueue(struct list_head* head, LockWaiter& w, bool writer) {
    w.ts = &kmodel_thread();
    w.task = get_current();
    w.granted = false;
    w.writer = writer;
    list_add_tail(&w.list, head);
}

// The stripe lock must be held, and the caller must already have updated the lock's own state in
// the new owner's favour. Reading w after setting granted is sound because the waiter needs the
// same stripe lock before it can return and give up its stack frame.
void grant(LockWaiter* w) {
    list_del(&w->list);
    w->granted = true;
    kmodel_wake(&w->ts->sleeper);
}

}  // namespace

// ---- context ----

void might_sleep_site(const char* what) {
    kmodel_storm_point();
    ThreadState& ts = kmodel_thread();
    if (likely(!ts.irq_ctx && !ts.spin_depth && !ts.irq_off && !ts.preempt)) return;
    std::string held = kmodel_held_classes_text();
    kmodel::report_violation("sleep-in-atomic", std::string(what) + " may sleep but was called " +
                                                    atomic_reasons(ts) +
                                                    (held.empty() ? "" : " (held: " + held + ")"));
}

bool in_interrupt(void) { return kmodel_thread().irq_ctx > 0; }

bool in_atomic(void) {
    ThreadState& ts = kmodel_thread();
    return ts.irq_ctx || ts.spin_depth || ts.irq_off || ts.preempt;
}

// A per-thread nesting count: two disables need two enables before sleeping is allowed again.
void preempt_disable(void) { kmodel_thread().preempt++; }

void preempt_enable(void) {
    ThreadState& ts = kmodel_thread();
    // Returns without decrementing, so the count cannot go negative and make a later check see a
    // non-zero value.
    if (ts.preempt <= 0) {
        kmodel::report_violation("bad-unlock", "preempt_enable without preempt_disable");
        return;
    }
    ts.preempt--;
}

// Saves the previous depth, not just on or off. Nested use goes 0 to 1 (saves 0), then 1 to 2
// (saves 1); the restores bring it back to 1 and then 0.
void local_irq_save_model(unsigned long* flags) {
    ThreadState& ts = kmodel_thread();
    *flags = (unsigned long)ts.irq_off;
    ts.irq_off++;
}

// Sets the saved depth outright instead of decrementing, so nested saves must be restored in
// reverse order and on the same thread.
void local_irq_restore_model(unsigned long flags) { kmodel_thread().irq_off = (int)flags; }

// ---- spinlocks ----

void __spin_lock_init(spinlock_t* l, const char* name) {
    l->locked.store(0);
    l->dep.name = name;
    l->owner = nullptr;
    l->m_holder.store(nullptr);
}

void spin_lock(spinlock_t* l) {
    kmodel_storm_point();
    ThreadState& ts = kmodel_thread();
    if (unlikely(!l->dep.name)) {
        uninit("spin_lock", "spinlock");
        l->dep.name = "(uninitialised spinlock)";
    }
    if (unlikely(l->m_holder.load(std::memory_order_relaxed) == &ts)) {
        kmodel::report_violation("recursive-lock", std::string("spin_lock of ") + l->dep.name +
                                                       " already held by this thread (deadlock)");
        return;
    }
    // Recorded before spinning, so an order cycle is reported rather than hanging. A benchmark
    // may switch locks out of the order graph (kmodel::set_lock_order_tracking); the holder,
    // recursion, unlock and sleep-under-spinlock checks stay on regardless.
    if (likely(kmodel::lock_order_tracking())) kmodel_lock_acquire(l, l->dep.name, LockKind::spin, false);
    while (l->locked.exchange(1, std::memory_order_acquire)) {
        kmodel_spin_wait(&l->locked);
    }
    l->m_holder.store(&ts, std::memory_order_relaxed);
    l->owner = get_current();
    ts.spin_depth++;
}

void spin_unlock(spinlock_t* l) {
    kmodel_storm_point();
    ThreadState& ts = kmodel_thread();
    if (unlikely(l->m_holder.load(std::memory_order_relaxed) != &ts)) {
        kmodel::report_violation("bad-unlock", std::string("spin_unlock of ") + cls_or(l->dep) +
                                                   " which this thread does not hold");
        return;
    }
    if (likely(kmodel::lock_order_tracking())) kmodel_lock_release(l);
    l->owner = nullptr;
    l->m_holder.store(nullptr, std::memory_order_relaxed);
    ts.spin_depth--;
    l->locked.store(0, std::memory_order_release);
}

void spin_lock_irq(spinlock_t* l) {
    // Interrupts are marked off before the lock is taken and, in the unlock variants, come back
    // only after it is released, so the whole hold is covered.
    kmodel_thread().irq_off++;
    spin_lock(l);
}

void spin_unlock_irq(spinlock_t* l) {
    spin_unlock(l);
    kmodel_thread().irq_off = 0;  // enables interrupts unconditionally, as the kernel does
}

void __spin_lock_irqsave(spinlock_t* l, unsigned long* flags) {
    local_irq_save_model(flags);
    spin_lock(l);
}

void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
    spin_unlock(l);
    local_irq_restore_model(flags);
}

// Tells whether any thread holds the lock, not whether the caller does.
bool spin_is_locked(spinlock_t* l) { return l->locked.load() != 0; }

// ---- counting semaphores ----

void __sema_init(struct semaphore* s, int count, const char* name) {
    s->m_count.store(count);
    INIT_LIST_HEAD(&s->m_waiters);
    s->dep.name = name;
    // The kind is fixed by the initial count: one that starts at 0 or 3 stays a plain counter and
    // leaves no lock records, even if its count later passes through 1.
    s->m_magic.store(count == 1 ? SEM_MAGIC_BINARY : SEM_MAGIC_COUNT);
}

// Returns true when the semaphore counts as a lock, which tells the caller whether to keep lock
// records. An uninitialised one is reported, then set up as a free binary semaphore.
static bool sema_check(struct semaphore* s, const char* fn) {
    unsigned m = s->m_magic.load();
    if (likely(m == SEM_MAGIC_BINARY || m == SEM_MAGIC_COUNT)) return m == SEM_MAGIC_BINARY;
    uninit(fn, "semaphore");
    __sema_init(s, 1, "(uninitialised semaphore)");
    return true;
}

static int __down(struct semaphore* s, bool interruptible, const char* fn) {
    might_sleep_site(fn);
    bool is_lock = sema_check(s, fn) && kmodel::lock_order_tracking();
    if (is_lock) kmodel_lock_acquire(s, cls_or(s->dep), LockKind::sema, false);
    std::unique_lock<StripeLock> lk(stripe(s));
    int c = s->m_count.load(std::memory_order_relaxed);
    if (c > 0) {
        s->m_count.store(c - 1, std::memory_order_relaxed);
        return 0;
    }
    LockWaiter w;
    enqueue(&s->m_waiters, w, false);
    if (!wait_granted(lk, w, interruptible)) {
        lk.unlock();
        if (is_lock) kmodel_lock_release(s);
        return -EINTR;
    }
    return 0;
}

void down(struct semaphore* s) { __down(s, false, "down"); }
int down_interruptible(struct semaphore* s) { return __down(s, true, "down_interruptible"); }

int down_trylock(struct semaphore* s) {
    bool is_lock = sema_check(s, "down_trylock") && kmodel::lock_order_tracking();
    {
        std::lock_guard<StripeLock> g(stripe(s));
        int c = s->m_count.load(std::memory_order_relaxed);
        if (c <= 0) return 1;
        s->m_count.store(c - 1, std::memory_order_relaxed);
    }
    if (is_lock) kmodel_lock_acquire(s, cls_or(s->dep), LockKind::sema, true);
    return 0;
}

// Any context. A binary semaphore may be released by another thread than the one that took it:
// the class leaves the releasing thread's stack when it is there, else the holder's.
void up(struct semaphore* s) {
    kmodel_storm_point();
    bool is_lock = sema_check(s, "up") && kmodel::lock_order_tracking();
    if (is_lock) kmodel_lock_release_any(s);
    std::lock_guard<StripeLock> g(stripe(s));
    if (!list_empty(&s->m_waiters)) {
        grant(list_first_entry(&s->m_waiters, LockWaiter, list));
        return;
    }
    s->m_count.fetch_add(1, std::memory_order_relaxed);
}

// ---- mutexes ----

void __mutex_init(struct mutex* m, const char* name) {
    m->m_owner.store(nullptr);
    m->m_holder.store(nullptr);
    INIT_LIST_HEAD(&m->m_waiters);
    m->dep.name = name;
    m->m_magic.store(MUTEX_MAGIC);
}

// Reports a destroyed or uninitialised mutex, then initialises it again so that the caller can go
// on. A destroyed mutex keeps its class name, so later reports still identify it.
static void mutex_check(struct mutex* m, const char* fn) {
    unsigned magic = m->m_magic.load();
    if (likely(magic == MUTEX_MAGIC)) return;
    if (magic == MUTEX_DESTROYED) {
        kmodel::report_violation("uninitialised-lock",
                                 std::string(fn) + " on mutex " + cls_or(m->dep) + " after mutex_destroy");
        __mutex_init(m, m->dep.name ? m->dep.name : "(destroyed mutex)");
        return;
    }
    uninit(fn, "mutex");
    __mutex_init(m, "(uninitialised mutex)");
}

static int __mutex_lock(struct mutex* m, bool interruptible, const char* fn) {
    might_sleep_site(fn);
    mutex_check(m, fn);
    ThreadState& ts = kmodel_thread();
    if (unlikely(m->m_holder.load() == &ts)) {
        kmodel::report_violation("recursive-lock", std::string(fn) + " of " + cls_or(m->dep) +
                                                       " already held by this thread (deadlock)");
        return -EDEADLK;
    }
    bool track = kmodel::lock_order_tracking();
    if (track) kmodel_lock_acquire(m, cls_or(m->dep), LockKind::mutex, false);
    std::unique_lock<StripeLock> lk(stripe(m));
    if (!m->m_holder.load(std::memory_order_relaxed)) {
        m->m_holder.store(&ts);
        m->m_owner.store(get_current());
        return 0;
    }
    LockWaiter w;
    enqueue(&m->m_waiters, w, false);
    if (!wait_granted(lk, w, interruptible)) {
        lk.unlock();
        if (track) kmodel_lock_release(m);
        return -EINTR;
    }
    return 0;  // the releasing thread made us the holder
}

void mutex_lock(struct mutex* m) { __mutex_lock(m, false, "mutex_lock"); }
int mutex_lock_interruptible(struct mutex* m) {
    int r = __mutex_lock(m, true, "mutex_lock_interruptible");
    // -EDEADLK becomes 0: the recursion has already been reported, and the caller does hold the
    // mutex.
    return r == -EINTR ? -EINTR : 0;
}

int mutex_trylock(struct mutex* m) {
    mutex_check(m, "mutex_trylock");
    ThreadState& ts = kmodel_thread();
    {
        std::lock_guard<StripeLock> g(stripe(m));
        if (m->m_holder.load(std::memory_order_relaxed)) return 0;
        m->m_holder.store(&ts);
        m->m_owner.store(get_current());
    }
    if (kmodel::lock_order_tracking()) kmodel_lock_acquire(m, cls_or(m->dep), LockKind::mutex, true);
    return 1;
}

void mutex_unlock(struct mutex* m) {
    kmodel_storm_point();
    mutex_check(m, "mutex_unlock");
    ThreadState& ts = kmodel_thread();
    if (unlikely(m->m_holder.load() != &ts)) {
        kmodel::report_violation("bad-unlock", std::string("mutex_unlock of ") + cls_or(m->dep) +
                                                   " which this thread does not hold");
        return;
    }
    if (kmodel::lock_order_tracking()) kmodel_lock_release(m);
    std::lock_guard<StripeLock> g(stripe(m));
    if (!list_empty(&m->m_waiters)) {
        LockWaiter* w = list_first_entry(&m->m_waiters, LockWaiter, list);
        m->m_holder.store(w->ts);
        m->m_owner.store(w->task);
        grant(w);
        return;
    }
    m->m_holder.store(nullptr);
    m->m_owner.store(nullptr);
}

bool mutex_is_locked(struct mutex* m) { return m->m_holder.load() != nullptr; }

void mutex_destroy(struct mutex* m) {
    // The holder is consulted only when the magic is valid, as the fields of an uninitialised
    // mutex mean nothing. The mutex is marked destroyed in either case.
    if (m->m_magic.load() == MUTEX_MAGIC && m->m_holder.load())
        kmodel::report_violation("bad-unlock", std::string("mutex_destroy of ") + cls_or(m->dep) +
                                                   " while it is locked");
    m->m_magic.store(MUTEX_DESTROYED);
}

// ---- reader-writer semaphores ----
//
// One word holds the state, as the kernel's does: the reader count in the low bits, a writer bit
// and a waiters bit. While nobody waits, taking and releasing the semaphore is one compare-and-swap
// on that word, so readers on several CPUs share it without a host lock between them. Once a task
// has queued, the waiters bit sends every taker and releaser through the stripe lock, where the
// semaphore is handed over in queue order (a waiting writer is not overtaken by new readers).

namespace {
constexpr long RWSEM_READER_MASK = 0xffffffffL;
constexpr long RWSEM_WRITER = 1L << 40;
constexpr long RWSEM_WAITERS = 1L << 41;
}  // namespace

void __init_rwsem(struct rw_semaphore* s, const char* name) {
    s->m_state.store(0);
    s->m_writer.store(nullptr);
    INIT_LIST_HEAD(&s->m_waiters);
    s->dep.name = name;
    s->m_magic.store(RWSEM_MAGIC);
}

static void rwsem_check(struct rw_semaphore* s, const char* fn) {
    if (likely(s->m_magic.load(std::memory_order_acquire) == RWSEM_MAGIC)) return;
    uninit(fn, "rw_semaphore");
    __init_rwsem(s, "(uninitialised rwsem)");
}

// One attempt without queueing: a reader gets in while no writer holds it and nobody waits, a
// writer while it is free and nobody waits.
static inline bool rwsem_try_fast(struct rw_semaphore* s, bool writer) {
    long st = s->m_state.load(std::memory_order_relaxed);
    for (;;) {
        if (writer ? st != 0 : (st & (RWSEM_WRITER | RWSEM_WAITERS)) != 0) return false;
        if (s->m_state.compare_exchange_weak(st, writer ? RWSEM_WRITER : st + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return true;
    }
}

// Stripe lock held: hands the semaphore to the writer at the front, or to the readers at the
// front, and clears the waiters bit once the queue is empty.
static void rwsem_wake(struct rw_semaphore* s) {
    while (!list_empty(&s->m_waiters)) {
        LockWaiter* w = list_first_entry(&s->m_waiters, LockWaiter, list);
        long st = s->m_state.load(std::memory_order_relaxed);
        if (w->writer) {
            if (st & (RWSEM_WRITER | RWSEM_READER_MASK)) return;
            s->m_state.fetch_or(RWSEM_WRITER, std::memory_order_acquire);
            s->m_writer.store(w->ts, std::memory_order_relaxed);
            grant(w);
            break;
        }
        if (st & RWSEM_WRITER) return;
        s->m_state.fetch_add(1, std::memory_order_acquire);
        grant(w);
    }
    if (list_empty(&s->m_waiters)) s->m_state.fetch_and(~RWSEM_WAITERS, std::memory_order_relaxed);
}

static void __down_rw(struct rw_semaphore* s, bool writer, const char* fn) {
    might_sleep_site(fn);
    rwsem_check(s, fn);
    if (likely(kmodel::lock_order_tracking()))
        kmodel_lock_acquire(s, cls_or(s->dep), writer ? LockKind::rwsem_write : LockKind::rwsem_read, false);
    if (likely(rwsem_try_fast(s, writer))) {
        if (writer) s->m_writer.store(&kmodel_thread(), std::memory_order_relaxed);
        return;
    }
    std::unique_lock<StripeLock> lk(stripe(s));
    if (rwsem_try_fast(s, writer)) {
        if (writer) s->m_writer.store(&kmodel_thread(), std::memory_order_relaxed);
        return;
    }
    LockWaiter w;
    enqueue(&s->m_waiters, w, writer);
    s->m_state.fetch_or(RWSEM_WAITERS, std::memory_order_relaxed);
    // The holder may have released it between the attempt and the waiters bit, on the path that
    // does not look at the queue: hand it over here if it is free now.
    rwsem_wake(s);
    wait_granted(lk, w, false);
}

void down_read(struct rw_semaphore* s) { __down_rw(s, false, "down_read"); }
void down_write(struct rw_semaphore* s) { __down_rw(s, true, "down_write"); }

static int __down_rw_trylock(struct rw_semaphore* s, bool writer, const char* fn) {
    rwsem_check(s, fn);
    if (!rwsem_try_fast(s, writer)) return 0;
    if (writer) s->m_writer.store(&kmodel_thread(), std::memory_order_relaxed);
    if (likely(kmodel::lock_order_tracking()))
        kmodel_lock_acquire(s, cls_or(s->dep), writer ? LockKind::rwsem_write : LockKind::rwsem_read, true);
    return 1;
}

int down_read_trylock(struct rw_semaphore* s) { return __down_rw_trylock(s, false, "down_read_trylock"); }
int down_write_trylock(struct rw_semaphore* s) { return __down_rw_trylock(s, true, "down_write_trylock"); }

static void rwsem_bad_unlock(struct rw_semaphore* s, bool writer, const char* fn) {
    kmodel::report_violation("bad-unlock", std::string(fn) + " of " + cls_or(s->dep) +
                                               " which this thread does not hold " +
                                               (writer ? "for writing" : "for reading"));
}

static void __up_rw(struct rw_semaphore* s, bool writer, const char* fn) {
    kmodel_storm_point();
    rwsem_check(s, fn);
    // With order tracking the held stack says who holds what; without it, the writer is known
    // by thread and a read release needs at least one reader.
    if (likely(kmodel::lock_order_tracking())) {
        if (unlikely(!kmodel_lock_held_by_me(s, writer ? LockKind::rwsem_write : LockKind::rwsem_read))) {
            rwsem_bad_unlock(s, writer, fn);
            return;
        }
        kmodel_lock_release(s);
    } else {
        long st = s->m_state.load(std::memory_order_relaxed);
        bool held = writer ? (st & RWSEM_WRITER) && s->m_writer.load(std::memory_order_relaxed) == &kmodel_thread()
                           : (st & RWSEM_READER_MASK) != 0;
        if (unlikely(!held)) {
            rwsem_bad_unlock(s, writer, fn);
            return;
        }
    }
    if (writer) s->m_writer.store(nullptr, std::memory_order_relaxed);
    long st = s->m_state.load(std::memory_order_relaxed);
    while (!(st & RWSEM_WAITERS)) {
        if (s->m_state.compare_exchange_weak(st, writer ? st & ~RWSEM_WRITER : st - 1, std::memory_order_release,
                                             std::memory_order_relaxed))
            return;
    }
    std::lock_guard<StripeLock> g(stripe(s));
    if (writer)
        s->m_state.fetch_and(~RWSEM_WRITER, std::memory_order_release);
    else
        s->m_state.fetch_sub(1, std::memory_order_release);
    rwsem_wake(s);
}

void up_read(struct rw_semaphore* s) { __up_rw(s, false, "up_read"); }
void up_write(struct rw_semaphore* s) { __up_rw(s, true, "up_write"); }

// ---- wait queues ----

void __init_waitqueue_head(wait_queue_head_t* wq, const char*) {
    wq->m_lock.store(0);
    INIT_LIST_HEAD(&wq->m_head);
    wq->m_queued.store(0);
    wq->m_magic.store(WQ_MAGIC);
}

std::atomic<bool> kmodel_strict_order{false};
static std::atomic<unsigned long long> g_wq_enq_seq{0};
static thread_local unsigned long long t_mb_seen = 0;
void kmodel_mb_note_slow() { t_mb_seen = g_wq_enq_seq.load(std::memory_order_seq_cst); }

// wq->m_lock held. The count beside the list lets waitqueue_active read the queue's state
// without the lock, as the kernel's reads the list head.
static void wq_enqueue(wait_queue_head_t* wq, struct wait_queue_entry* e, bool tail) {
    if (tail)
        list_add_tail(&e->entry, &wq->m_head);
    else
        list_add(&e->entry, &wq->m_head);
    e->m_enq_seq = g_wq_enq_seq.fetch_add(1, std::memory_order_seq_cst) + 1;
    wq->m_queued.fetch_add(1, std::memory_order_seq_cst);
}
static void wq_unqueue(wait_queue_head_t* wq, struct wait_queue_entry* e) {
    list_del_init(&e->entry);
    wq->m_queued.fetch_sub(1, std::memory_order_seq_cst);
}

static void wq_check(wait_queue_head_t* wq, const char* fn) {
    if (likely(wq->m_magic.load(std::memory_order_acquire) == WQ_MAGIC)) return;
    uninit(fn, "wait queue head");
    __init_waitqueue_head(wq, "(uninitialised wait queue)");
}

// wq->m_lock held. Wakes matching waiters (each leaves the queue); stops after nr_exclusive
// exclusive ones (0 = no limit). Non-exclusive waiters are all woken, as in the kernel.
static void __wake_locked(wait_queue_head_t* wq, unsigned int mode, int nr_exclusive) {
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &wq->m_head) {
        wait_queue_entry* e = list_entry(pos, wait_queue_entry, entry);
        if (!(e->m_state & (int)mode)) continue;
        wq_unqueue(wq, e);
        e->m_woken = true;
        kmodel_wake(static_cast<Sleeper*>(e->m_sleeper));
        if ((e->flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0) break;
    }
}

void __wake_up(wait_queue_head_t* wq, unsigned int mode, int nr_exclusive, void*) {
    wq_check(wq, "__wake_up");
    kmodel_raw_lock(&wq->m_lock);
    __wake_locked(wq, mode, nr_exclusive);
    kmodel_raw_unlock(&wq->m_lock);
}

bool waitqueue_active(wait_queue_head_t* wq) {
    wq_check(wq, "waitqueue_active");
    kmodel_storm_point();
    if (likely(!kmodel_strict_order.load(std::memory_order_relaxed)))
        return wq->m_queued.load(std::memory_order_seq_cst) != 0;
    // Only the waiters that queued before the caller's last full barrier are sure to be seen.
    RawGuard g(wq->m_lock);
    struct list_head* pos;
    list_for_each(pos, &wq->m_head) {
        if (list_entry(pos, wait_queue_entry, entry)->m_enq_seq <= t_mb_seen) return true;
    }
    return false;
}

bool wq_has_sleeper(wait_queue_head_t* wq) {
    smp_mb();
    return waitqueue_active(wq);
}

void init_wait_entry(struct wait_queue_entry* e, int flags) {
    e->task = get_current();
    e->flags = (unsigned)flags;
    e->m_woken = false;
    e->m_state = TASK_RUNNING;
    // Ties the entry to the calling thread's sleeper, so the thread that initialises the entry
    // must be the one that waits on it.
    e->m_sleeper = &kmodel_thread().sleeper;
    INIT_LIST_HEAD(&e->entry);
}

// An entry is off the queue both when its links are still null and when it points to itself, after
// initialisation or list_del_init.
static bool entry_queued(const wait_queue_entry* e) {
    return e->entry.next != nullptr && e->entry.next != &e->entry;
}

long prepare_to_wait_event(wait_queue_head_t* wq, struct wait_queue_entry* e, int state) {
    wq_check(wq, "prepare_to_wait_event");
    if (!e->m_sleeper) init_wait_entry(e, (int)e->flags);
    kmodel_raw_lock(&wq->m_lock);
    if (state == TASK_INTERRUPTIBLE && signal_pending(e->task)) {
        if (entry_queued(e)) wq_unqueue(wq, e);
        kmodel_raw_unlock(&wq->m_lock);
        return -ERESTARTSYS;
    }
    e->m_state = state;
    e->m_woken = false;
    kmodel_arm(static_cast<Sleeper*>(e->m_sleeper));
    if (!entry_queued(e)) {
        wq_enqueue(wq, e, (e->flags & WQ_FLAG_EXCLUSIVE) != 0);
    }
    kmodel_raw_unlock(&wq->m_lock);
    return 0;
}

void finish_wait(wait_queue_head_t* wq, struct wait_queue_entry* e) {
    kmodel_raw_lock(&wq->m_lock);
    if (entry_queued(e)) wq_unqueue(wq, e);
    kmodel_raw_unlock(&wq->m_lock);
    e->m_state = TASK_RUNNING;
}

long wait_entry_sleep(wait_queue_head_t*, struct wait_queue_entry* e, long timeout) {
    might_sleep_site("wait_event");
    // The state left by prepare_to_wait_event decides whether a signal may end the sleep.
    return kmodel_sleep(kmodel_thread(), timeout, e->m_state == TASK_INTERRUPTIBLE, nullptr);
}

// ---- completions ----

void init_completion(struct completion* c) {
    // m_done holds the completions not yet consumed, guarded by the wait queue's own m_lock;
    // UINT_MAX means complete_all was called.
    c->m_done = 0;
    __init_waitqueue_head(&c->m_wait, "&c->m_wait");
}

// Resets only the count. The queue is not initialised again, so threads already waiting stay
// linked.
void reinit_completion(struct completion* c) {
    wq_check(&c->m_wait, "reinit_completion");
    kmodel_raw_lock(&c->m_wait.m_lock);
    c->m_done = 0;
    kmodel_raw_unlock(&c->m_wait.m_lock);
}

void complete(struct completion* c) {
    wq_check(&c->m_wait, "complete");
    kmodel_raw_lock(&c->m_wait.m_lock);
    // Stops at UINT_MAX, which keeps the complete_all mark and prevents a wrap to 0. The count is
    // raised before the wake, both under the lock, so the woken waiter finds it.
    if (c->m_done != UINT_MAX) c->m_done++;
    __wake_locked(&c->m_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
    kmodel_raw_unlock(&c->m_wait.m_lock);
}

void complete_all(struct completion* c) {
    wq_check(&c->m_wait, "complete_all");
    kmodel_raw_lock(&c->m_wait.m_lock);
    // This value is never decremented, so present and later waiters all pass until
    // reinit_completion.
    c->m_done = UINT_MAX;
    __wake_locked(&c->m_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0);
    kmodel_raw_unlock(&c->m_wait.m_lock);
}

// Returns the jiffies left (>= 1) when completed, 0 on time-out, -ERESTARTSYS on a signal.
static long wait_for_common(struct completion* c, long timeout, int state, const char* fn) {
    might_sleep_site(fn);
    wq_check(&c->m_wait, fn);
    wait_queue_head_t* wq = &c->m_wait;
    ThreadState& ts = kmodel_thread();
    wait_queue_entry e;
    init_wait_entry(&e, WQ_FLAG_EXCLUSIVE);
    e.m_state = state;
    long left = timeout;
    kmodel_raw_lock(&wq->m_lock);
    for (;;) {
        if (c->m_done) {
            if (c->m_done != UINT_MAX) c->m_done--;
            if (entry_queued(&e)) wq_unqueue(wq, &e);
            kmodel_raw_unlock(&wq->m_lock);
            return left > 0 ? left : 1;
        }
        if (state == TASK_INTERRUPTIBLE && signal_pending(e.task)) {
            if (entry_queued(&e)) wq_unqueue(wq, &e);
            kmodel_raw_unlock(&wq->m_lock);
            return -ERESTARTSYS;
        }
        if (left <= 0) {
            if (entry_queued(&e)) wq_unqueue(wq, &e);
            kmodel_raw_unlock(&wq->m_lock);
            return 0;
        }
        if (!entry_queued(&e)) wq_enqueue(wq, &e, true);
        kmodel_arm(&ts.sleeper);
        kmodel_raw_unlock(&wq->m_lock);
        left = kmodel_sleep(ts, left, state == TASK_INTERRUPTIBLE, nullptr);
        kmodel_raw_lock(&wq->m_lock);
    }
}

void wait_for_completion(struct completion* c) {
    wait_for_common(c, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, "wait_for_completion");
}

int wait_for_completion_interruptible(struct completion* c) {
    long r = wait_for_common(c, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, "wait_for_completion_interruptible");
    // Success gives the jiffies left, a positive long; only the negative signal result is passed
    // on.
    return r < 0 ? (int)r : 0;
}

unsigned long wait_for_completion_timeout(struct completion* c, unsigned long timeout) {
    // A value above LONG_MAX would turn negative as a long and expire at once, so it becomes an
    // unlimited wait.
    long t = timeout > (unsigned long)LONG_MAX ? MAX_SCHEDULE_TIMEOUT : (long)timeout;
    long r = wait_for_common(c, t, TASK_UNINTERRUPTIBLE, "wait_for_completion_timeout");
    return r > 0 ? (unsigned long)r : 0;
}

// Only looks at the count; unlike a successful wait, it consumes nothing.
bool completion_done(struct completion* c) {
    wq_check(&c->m_wait, "completion_done");
    kmodel_raw_lock(&c->m_wait.m_lock);
    bool r = c->m_done != 0;
    kmodel_raw_unlock(&c->m_wait.m_lock);
    return r;
}
