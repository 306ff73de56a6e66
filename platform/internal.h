// Model-internal interfaces shared by the platform's own sources (never included by the driver).
//
// Every host thread that touches the model has a ThreadState: its held lock classes (the lockdep
// stack), its atomic-context counters, its sleeper and the task it runs as. Sleeping primitives all
// sleep on the thread's Sleeper; a waker sets `woken` under the sleeper's mutex and notifies.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/model.h"

// Waits for a held spin flag to be released, as a CPU spins on a kernel spinlock: a short spin
// with the processor's pause hint (a holder's critical section is a few dozen instructions),
// then a yield per look, so that a holder whose host thread was preempted gets the CPU back on
// a machine with fewer cores than threads.
static inline void kmodel_spin_wait(const std::atomic<int>* l) {
    for (int spins = 0; l->load(std::memory_order_relaxed); spins++) {
        if (spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

// Raw spin on an atomic flag (the model's own short critical sections, not a lockdep class).
static inline void kmodel_raw_lock(std::atomic<int>* l) {
    while (l->exchange(1, std::memory_order_acquire)) kmodel_spin_wait(l);
}
static inline void kmodel_raw_unlock(std::atomic<int>* l) { l->store(0, std::memory_order_release); }
struct RawGuard {
    explicit RawGuard(std::atomic<int>& l) : l_(&l) { kmodel_raw_lock(l_); }
    ~RawGuard() { kmodel_raw_unlock(l_); }
    RawGuard(const RawGuard&) = delete;
    RawGuard& operator=(const RawGuard&) = delete;
    std::atomic<int>* l_;
};

struct Sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
};

enum class LockKind : int { spin, mutex, sema, rwsem_read, rwsem_write, srcu_read };

struct HeldLock {
    const void* lock;
    const char* cls;
    LockKind kind;
};

// Per-thread lockdep caches: open-addressed tables keyed by class-name pointers (class names are
// string literals, so a pointer hit is the common case; a miss falls back to the global graph,
// which compares names). Emptied when the global graph is reset (generation change) or full.
struct LdEdgeSlot {
    const char* from;  // null: empty slot
    const char* to;
};
struct LdIrqSlot {
    const char* cls;  // null: empty slot
    unsigned bits;    // usage bits already recorded globally for this class
};
constexpr size_t LD_EDGE_SLOTS = 1024;  // power of two
constexpr size_t LD_IRQ_SLOTS = 256;    // power of two
constexpr int LD_MAX_HELD = 48;         // deeper nesting is reported as a violation

struct ThreadState {
    // Picks this thread's share of the per-thread spread structures (free lists, counters): the
    // states' addresses would not do, as each thread allocates its own in its own malloc arena,
    // at the same offset in every arena.
    unsigned shard = 0;
    // Guards the held stack against a cross-thread up() of a binary semaphore; the owner thread
    // takes it too, so a reader on another thread always sees a consistent stack. A raw lock:
    // every lock acquisition takes it, and another thread contends for it only in that up().
    std::atomic<int> held_mu{0};
    HeldLock held[LD_MAX_HELD];
    int nheld = 0;
    // Atomic-context counters: touched only by the owning thread.
    int spin_depth = 0;
    int preempt = 0;
    int irq_off = 0;
    int irq_ctx = 0;
    // RCU: read-side nesting, and a count of outermost sections entered and left (odd while
    // inside one), which a grace period reads from other threads.
    int rcu_nesting = 0;
    std::atomic<unsigned long> rcu_gen{0};
    // RCU-tasks: odd while this task runs kernel code that a tasks grace period must wait for and
    // has not slept voluntarily since (the model marks the block layer's window between a
    // device's request-entry bit and the load of its disk's table); a voluntary sleep inside such a
    // window makes it even until the task runs again.
    std::atomic<unsigned long> tasks_gen{0};
    // Set while the thread sleeps in the window (at the queue's entry, waiting for a thaw): once
    // woken it is runnable again, and a runnable task is a holdout of a tasks grace period until
    // it has run (it then moves tasks_gen on) or sleeps again.
    std::atomic<bool> tasks_paused{false};
    // The busy-loop check: rounds in a row (a yield, a schedule while still runnable, an unchanged
    // bio back at dispatch) since this thread last slept, and whether that run was reported.
    int busy_rounds = 0;
    bool busy_reported = false;
    int state = 0;  // TASK_RUNNING / TASK_INTERRUPTIBLE / TASK_UNINTERRUPTIBLE (set_current_state)
    // Real (monotonic) time this thread last gave up the CPU (slept or yielded); cond_resched
    // yields only once a time slice has passed since then, like a kernel where need_resched is set
    // by the tick rather than on every call.
    long long last_yield_ns = 0;
    Sleeper sleeper;
    struct task_struct* task = nullptr;  // attached task (null: runs as init_task)
    // The hung-task check: when this thread's current uninterruptible wait began (model and real
    // time, 0 while it is not in one), the task it waits as, and whether it was reported.
    std::atomic<long long> d_since_model_ns{0};
    std::atomic<long long> d_since_real_ns{0};
    std::atomic<struct task_struct*> d_task{nullptr};
    std::atomic<bool> d_reported{false};
    struct task_struct* reg_task = nullptr;  // task whose sleeper list holds us (see task.cpp)
    bool reg_interruptible = false;
    // lockdep: per-thread cache of order edges and irq usage already recorded globally
    unsigned long long ld_gen = 0;
    size_t ld_edge_used = 0;
    size_t ld_irq_used = 0;
    LdEdgeSlot ld_edges[LD_EDGE_SLOTS] = {};
    LdIrqSlot ld_irq[LD_IRQ_SLOTS] = {};
};

// The preemption storm (storm.cpp): at each lock acquisition and release and each might-sleep or
// sync point, a seeded draw may make the calling thread lose the CPU for a moment. One relaxed
// load while the storm is off.
// (declared in barrier.h, where READ_ONCE and the barriers call it too)
#include "platform/barrier.h"

// The calling thread's state (created on first use, unregistered at thread exit). Inline: every
// lock, allocation and context check asks for it.
extern __thread ThreadState* kmodel_tls_ts;
ThreadState& kmodel_thread_slow();
static inline ThreadState& kmodel_thread() {
    ThreadState* ts = kmodel_tls_ts;
    if (__builtin_expect(ts != nullptr, 1)) return *ts;
    return kmodel_thread_slow();
}
#ifdef NDEBUG
// Free lists of optimised builds (pages, slab objects, small bio blocks): one per group of threads,
// picked by thread. An object is often freed on another thread than the one that allocated it (a
// copy-out page is allocated by a writer and freed by the I/O thread), so a put that finds its own
// list full spills into another list with room, and a get whose own list is empty takes from
// another, before either goes to the host allocator: objects move between threads instead of
// being lost to the host on one side and fetched fresh (and faulted in) on the other.
template <size_t CAP, size_t N>
struct ThreadFreeLists {
    struct alignas(64) List {
        std::atomic<int> lock{0};
        std::atomic<int> n{0};  // changed under lock, peeked at without it
        void* items[CAP];
        int count() const { return n.load(std::memory_order_relaxed); }
    };
    List lists[N];

    size_t mine() const { return kmodel_thread().shard % N; }
    void* get() {
        size_t me = mine();
        for (size_t k = 0; k < N; k++) {
            List& l = lists[(me + k) % N];
            if (k && (l.count() == 0 || l.lock.load(std::memory_order_relaxed))) continue;  // empty or busy
            RawGuard g(l.lock);
            int n = l.count();
            if (n) {
                l.n.store(n - 1, std::memory_order_relaxed);
                return l.items[n - 1];
            }
        }
        return nullptr;
    }
    bool put(void* obj) {
        size_t me = mine();
        for (size_t k = 0; k < N; k++) {
            List& l = lists[(me + k) % N];
            if (k && (l.count() == (int)CAP || l.lock.load(std::memory_order_relaxed))) continue;  // full or busy
            RawGuard g(l.lock);
            int n = l.count();
            if (n < (int)CAP) {
                l.items[n] = obj;
                l.n.store(n + 1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }
    // Takes every object out (the owner is going away); fn frees one.
    template <typename Fn>
    void drain(Fn fn) {
        for (List& l : lists) {
            RawGuard g(l.lock);
            for (int n = l.count(); n > 0; n--) fn(l.items[n - 1]);
            l.n.store(0, std::memory_order_relaxed);
        }
    }
};
#endif

// Runs fn on every live thread state (registry lock held; fn must not block).
void kmodel_for_each_thread(void (*fn)(ThreadState&, void*), void* arg);
// Drops the calling thread's lock stack and context counters (reset_for_test).
void kmodel_reset_thread_state();

// ---- lockdep (lockdep.cpp) ----
// Records the acquisition of `lock` of class `cls` by the calling thread: checks and records the
// class order against every class already held (not for trylocks), and the irq usage of spinlocks.
void kmodel_lock_acquire(const void* lock, const char* cls, LockKind kind, bool trylock);
// Removes `lock` from the calling thread's stack; false when it is not there.
bool kmodel_lock_release(const void* lock);
// Removes `lock` from any thread's stack (a semaphore released by another thread).
bool kmodel_lock_release_any(const void* lock);
bool kmodel_lock_held_by_me(const void* lock, LockKind kind);
std::string kmodel_held_classes_text();

// ---- clock (time.cpp) ----
// Model time in nanoseconds since boot (runs clock_speed() times faster than real time).
long long kmodel_model_ns();
// Real time that `model_ns` of model time takes at the current speed.
std::chrono::nanoseconds kmodel_real_for_model(long long model_ns);

// ---- sleeping (task.cpp) ----
// The caller armed ts.sleeper (woken = false) before making itself findable by a waker. Sleeps
// until woken, `timeout` jiffies of model time pass (MAX_SCHEDULE_TIMEOUT: never), or, when
// interruptible, a signal is pending on the current task. Consumes the wake. Returns jiffies left
// (0 when the time ran out); *signalled tells whether a signal ended the sleep.
long kmodel_sleep(ThreadState& ts, long timeout, bool interruptible, bool* signalled);
void kmodel_arm(Sleeper* s);
void kmodel_wake(Sleeper* s);
// The scheduler's part of plugging (block.cpp): a task about to sleep sends what its plug holds
// first; a work item that returned must have finished its plug (else reported, then flushed and
// cleared; true then).
void kmodel_flush_plug_before_sleep();
bool kmodel_plug_left_started(const char* who);

// ---- allocation accounting and fault injection (memory.cpp, fault.cpp) ----
// `site` and `cache` must be strings of static lifetime (function names, cache names kept alive
// by their cache) because the counters key on the pointers.
enum class AllocKind : int { kmalloc, slab, page, bio, cache, other };
// True when the armed fault plan makes this allocation fail (counts it as matching). With no
// plan armed this is one relaxed load; the plan itself is read under the fault lock.
extern std::atomic<bool> kmodel_fault_armed;
bool kmodel_should_fail_armed(const char* site, const char* cache, bool is_page, bool is_bio);
static inline bool kmodel_should_fail(const char* site, const char* cache, bool is_page, bool is_bio) {
    if (__builtin_expect(!kmodel_fault_armed.load(std::memory_order_relaxed), 1)) return false;
    return kmodel_should_fail_armed(site, cache, is_page, is_bio);
}
// Same, for kmem_cache_create (matches only when the plan includes cache creation).
bool kmodel_should_fail_cache_create(const char* site, const char* name);
// The checks of an allocation's flags against the calling context: a blocking one may sleep, and
// one that may enter filesystem reclaim is refused inside a bio submission.
void kmodel_check_alloc_context(gfp_t flags, const char* fn);
// The offset in [p, p + n) where a run of bytes nothing wrote since their allocation starts (the
// debug builds' fresh-memory fill), or -1. Always -1 in optimised builds, which do not fill.
long kmodel_find_never_written(const void* p, size_t n);
void kmodel_count_alloc(const void* p, size_t bytes, const char* site, AllocKind kind,
                        const void* owner = nullptr, unsigned pages = 0);
// Forgets a live allocation; reports "bad-free" (naming `what`) and returns false when `p` is no
// live allocation of that kind (and owner, when given).
bool kmodel_count_free(const void* p, AllocKind kind, const char* what, const void* owner = nullptr);
#ifdef NDEBUG
// Optimised builds: counts an allocation (alloc) or its free without registering its address;
// slot is the call site's, from kmodel_site_slot, kept with the block until its free.
void* kmodel_site_slot(const char* site);
void kmodel_count_only(long long bytes, long long pages, void* slot, bool alloc);
#endif

// ---- tasks, files, address spaces ----
struct files_struct* kmodel_files_new();
void kmodel_files_put(struct files_struct* files);  // last put closes every descriptor
void kmodel_files_get(struct files_struct* files);
struct mm_struct* kmodel_mm_new();
void kmodel_mm_put(struct mm_struct* mm);
void kmodel_mm_get(struct mm_struct* mm);


// ---- symbols (symbols.cpp) ----
bool kmodel_symbol_bounds(unsigned long addr, unsigned long* start, unsigned long* size);
// The function holding a code address ("name+0xoff", from the registry or the symbol table).
std::string kmodel_code_name(const void* addr);
// Scheduler calls (schedule, schedule_timeout, cond_resched, yield) made by the calling thread.
unsigned long long kmodel_sched_points();
// One more round of a loop that gives up nothing (see kmodel::set_busy_loop_limit): true when the
// thread has now gone round more than the limit without sleeping (reported once per run, naming
// the task, `what` and the code at `site`).
bool kmodel_busy_round(const char* what, const void* site);
