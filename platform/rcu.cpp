// RCU, sleepable RCU, per-CPU allocations and the list debugging check.
//
// RCU: every thread counts the outermost read-side sections it enters and leaves (odd while inside
// one); a grace period notes the threads inside a section when it begins and waits until each has
// left that section. Readers run with preemption off, so they are short: the wait polls.
//
// SRCU, as the kernel's: per-CPU lock and unlock counters in two halves chosen by the low bit of
// the index. A reader reads the index, counts itself in that half (then a full barrier), and
// counts its unlock in the same half (after a full barrier). A grace period first waits for the
// half the index does not name (readers that read the index before the previous flip and counted
// themselves after it), flips the index, then waits for the half it named. A half is idle when
// the sum of its unlocks, read first, equals the sum of its locks, read after a full barrier: an
// unlock counted implies its lock is counted, whatever CPUs they ran on.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/model.h"
#include "platform/sync.h"
#include "platform/task.h"

// ---- list debugging ----

void kmodel_list_corrupt(const struct list_head* e, const char* what) {
    char buf[200];
    if (e->next == LIST_POISON1 || e->prev == LIST_POISON2)
        snprintf(buf, sizeof buf, "%s of entry %p that list_del already took off its list (next %p, prev %p)", what,
                 (const void*)e, (const void*)e->next, (const void*)e->prev);
    else if (!e->next || !e->prev)
        snprintf(buf, sizeof buf, "%s of entry %p that was never initialised (next %p, prev %p)", what,
                 (const void*)e, (const void*)e->next, (const void*)e->prev);
    else
        snprintf(buf, sizeof buf, "%s of entry %p whose neighbours do not point back at it (next->prev %p, prev->next %p)",
                 what, (const void*)e, (const void*)e->next->prev, (const void*)e->prev->next);
    kmodel::report_violation("list-corruption", buf);
}

// ---- per-CPU data ----

namespace {
constexpr size_t kPcpuHeader = 64;  // holds the stride; the copies follow, one per CPU
}

int kmodel_this_cpu(void) { return (int)(kmodel::cpu_slot() % QEL_MODEL_NR_CPUS); }

void* __alloc_percpu_site(size_t size, size_t align, const char* site) {
    might_sleep_site("alloc_percpu");
    if (!size || align > 64 || (align & (align - 1))) {
        kmodel::report_violation("bad-alloc", std::string("alloc_percpu of ") + std::to_string(size) +
                                                  " bytes aligned to " + std::to_string(align) + " from " + site);
        return nullptr;
    }
    if (kmodel_should_fail(site, nullptr, false, false)) return nullptr;
    const size_t stride = (size + 63) / 64 * 64;
    const size_t bytes = kPcpuHeader + stride * QEL_MODEL_NR_CPUS;
    char* mem = static_cast<char*>(aligned_alloc(64, bytes));
    if (!mem) return nullptr;
    memset(mem, 0, bytes);
    *reinterpret_cast<size_t*>(mem) = stride;
    void* p = mem + kPcpuHeader;
    kmodel_count_alloc(p, bytes, site, AllocKind::other);
    return p;
}

void free_percpu(void __percpu* p) {
    if (!p) return;
    if (kmodel_count_free(p, AllocKind::other, "free_percpu")) free(static_cast<char*>(p) - kPcpuHeader);
}

void* kmodel_per_cpu_ptr(const void __percpu* p, int cpu) {
    if (cpu < 0 || cpu >= QEL_MODEL_NR_CPUS) {
        kmodel::report_violation("bad-cpu", "per_cpu_ptr for CPU " + std::to_string(cpu) + " of " +
                                                std::to_string(QEL_MODEL_NR_CPUS));
        cpu = 0;
    }
    const char* base = static_cast<const char*>(p);
    const size_t stride = *reinterpret_cast<const size_t*>(base - kPcpuHeader);
    return const_cast<char*>(base) + stride * (size_t)cpu;
}

// ---- RCU ----

void rcu_read_lock(void) {
    preempt_disable();
    ThreadState& ts = kmodel_thread();
    if (ts.rcu_nesting++ == 0) ts.rcu_gen.fetch_add(1, std::memory_order_seq_cst);
}

void rcu_read_unlock(void) {
    ThreadState& ts = kmodel_thread();
    if (ts.rcu_nesting <= 0) {
        kmodel::report_violation("bad-unlock", "rcu_read_unlock without rcu_read_lock");
        return;
    }
    if (--ts.rcu_nesting == 0) ts.rcu_gen.fetch_add(1, std::memory_order_seq_cst);
    preempt_enable();
}

bool rcu_read_lock_held(void) { return kmodel_thread().rcu_nesting > 0; }

void kmodel_rcu_dereference_check(const char* what) {
    if (likely(kmodel_thread().rcu_nesting > 0)) return;
    kmodel::report_violation("suspicious-rcu-dereference",
                             std::string(what) + " outside an RCU read-side section");
}

namespace {

struct RcuReader {
    ThreadState* ts;
    unsigned long gen;
};

// A thread that slept in the window and has been woken: runnable, not yet run.
static bool woken_in_window(ThreadState& ts) {
    if (!ts.tasks_paused.load(std::memory_order_seq_cst)) return false;
    std::lock_guard<std::mutex> g(ts.sleeper.mu);
    return ts.sleeper.woken;
}

// Waits until every thread whose `gen` counter is odd now (inside a read-side section, or in a
// window a tasks grace period waits for) has moved it on (or exited).
void wait_grace_period(std::atomic<unsigned long> ThreadState::*gen, const char* noted) {
    kmodel_flush_plug_before_sleep();  // the waiter blocks
    std::atomic_thread_fence(std::memory_order_seq_cst);
    struct Noting {
        std::atomic<unsigned long> ThreadState::*gen;
        std::vector<RcuReader> inside;
    } noting{gen, {}};
    kmodel_for_each_thread(
        [](ThreadState& ts, void* arg) {
            Noting& n = *static_cast<Noting*>(arg);
            unsigned long g = (ts.*n.gen).load(std::memory_order_seq_cst);
            if ((g & 1) || (n.gen == &ThreadState::tasks_gen && woken_in_window(ts))) n.inside.push_back({&ts, g});
        },
        &noting);
    kmodel::sync_point(noted);
    std::vector<RcuReader>& inside = noting.inside;
    ThreadState* me = &kmodel_thread();
    while (!inside.empty()) {
        struct Scan {
            std::atomic<unsigned long> ThreadState::*gen;
            std::vector<RcuReader>* inside;
            std::vector<RcuReader> still;
        } scan{gen, &inside, {}};
        kmodel_for_each_thread(
            [](ThreadState& ts, void* arg) {
                Scan& s = *static_cast<Scan*>(arg);
                for (const RcuReader& r : *s.inside)
                    if (r.ts == &ts && (ts.*s.gen).load(std::memory_order_seq_cst) == r.gen) s.still.push_back(r);
            },
            &scan);
        for (auto it = scan.still.begin(); it != scan.still.end();) it = it->ts == me ? scan.still.erase(it) : it + 1;
        inside.swap(scan.still);
        if (!inside.empty()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void rcu_wait_grace_period() { wait_grace_period(&ThreadState::rcu_gen, "synchronize_rcu:readers-noted"); }

// The callbacks of call_rcu, run after a grace period by a thread of the model's own.
struct RcuCallbacks {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<struct rcu_head*> queued;
    unsigned long long nqueued = 0, ndone = 0;
    bool started = false;
};
RcuCallbacks& rcu_callbacks() {
    static RcuCallbacks* c = new RcuCallbacks();  // never destroyed: the thread outlives statics
    return *c;
}

void rcu_callback_main() {
    RcuCallbacks& c = rcu_callbacks();
    std::unique_lock<std::mutex> lk(c.mu);
    for (;;) {
        c.cv.wait(lk, [&] { return !c.queued.empty(); });
        std::vector<struct rcu_head*> batch;
        batch.swap(c.queued);
        lk.unlock();
        rcu_wait_grace_period();
        {
            kmodel::IrqScope softirq;
            for (struct rcu_head* h : batch) h->func(h);
        }
        lk.lock();
        c.ndone += batch.size();
        c.cv.notify_all();
    }
}

}  // namespace

void synchronize_rcu(void) {
    might_sleep_site("synchronize_rcu");
    rcu_wait_grace_period();
}

void synchronize_rcu_tasks(void) {
    might_sleep_site("synchronize_rcu_tasks");
    wait_grace_period(&ThreadState::tasks_gen, "synchronize_rcu_tasks:holdouts-noted");
}

void call_rcu(struct rcu_head* head, rcu_callback_t func) {
    head->func = func;
    head->next = nullptr;
    RcuCallbacks& c = rcu_callbacks();
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.started) {
        c.started = true;
        std::thread(rcu_callback_main).detach();
    }
    c.queued.push_back(head);
    c.nqueued++;
    c.cv.notify_all();
}

void rcu_barrier(void) {
    might_sleep_site("rcu_barrier");
    kmodel_flush_plug_before_sleep();
    RcuCallbacks& c = rcu_callbacks();
    std::unique_lock<std::mutex> lk(c.mu);
    const unsigned long long target = c.nqueued;
    c.cv.wait(lk, [&] { return c.ndone >= target; });
}

// ---- SRCU ----

namespace {

constexpr unsigned SRCU_MAGIC = 0x5c0c0001u;
constexpr unsigned SRCU_DEAD = 0xdead5c0cu;

const char* srcu_name(const struct srcu_struct* ssp) { return ssp->dep.name ? ssp->dep.name : "(unnamed srcu)"; }

bool srcu_usable(struct srcu_struct* ssp, const char* fn) {
    const unsigned m = ssp->m_magic.load(std::memory_order_acquire);
    if (likely(m == SRCU_MAGIC)) return true;
    kmodel::report_violation("uninitialised-lock",
                             std::string(fn) + (m == SRCU_DEAD ? " on " + std::string(srcu_name(ssp)) +
                                                                     " after cleanup_srcu_struct"
                                                               : std::string(" on an srcu_struct that was never initialised")));
    return false;
}

unsigned long srcu_sum(const struct srcu_struct* ssp, bool locks, int idx) {
    unsigned long n = 0;
    for (int cpu = 0; cpu < QEL_MODEL_NR_CPUS; cpu++)
        n += (locks ? ssp->m_cpu[cpu].lock[idx] : ssp->m_cpu[cpu].unlock[idx]).load(std::memory_order_seq_cst);
    return n;
}

// Whether no reader counted in half idx is left: unlocks first, then a full barrier, then locks.
bool srcu_readers_idle(struct srcu_struct* ssp, int idx) {
    const unsigned long unlocks = srcu_sum(ssp, false, idx);
    kmodel::sync_point("srcu:between-sums");
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const unsigned long locks = srcu_sum(ssp, true, idx);
    return locks == unlocks;
}

void srcu_wait_idle(struct srcu_struct* ssp, int idx) {
    if (srcu_readers_idle(ssp, idx)) return;
    ssp->m_waiting.store(1, std::memory_order_seq_cst);
    ___wait_event_model(&ssp->m_wq, srcu_readers_idle(ssp, idx), TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0);
    ssp->m_waiting.store(0, std::memory_order_seq_cst);
}

}  // namespace

int __init_srcu_struct(struct srcu_struct* ssp, const char* name) {
    auto* cpus = static_cast<srcu_percpu_model*>(aligned_alloc(64, sizeof(srcu_percpu_model) * QEL_MODEL_NR_CPUS));
    if (!cpus) return -ENOMEM;
    for (int i = 0; i < QEL_MODEL_NR_CPUS; i++) new (&cpus[i]) srcu_percpu_model{{0, 0}, {0, 0}, {}};
    ssp->m_cpu = cpus;
    ssp->m_idx.store(0);
    ssp->m_waiting.store(0);
    ssp->m_gp_lock.store(0);
    __init_waitqueue_head(&ssp->m_wq, name);
    ssp->dep.name = name;
    ssp->m_magic.store(SRCU_MAGIC, std::memory_order_release);
    return 0;
}

void cleanup_srcu_struct(struct srcu_struct* ssp) {
    if (!srcu_usable(ssp, "cleanup_srcu_struct")) return;
    for (int idx = 0; idx < 2; idx++) {
        long n = (long)(srcu_sum(ssp, true, idx) - srcu_sum(ssp, false, idx));
        if (n) {
            kmodel::report_violation("srcu-busy", std::string("cleanup_srcu_struct of ") + srcu_name(ssp) + " with " +
                                                      std::to_string(n) + " reader(s) still inside");
            return;  // the kernel leaks it: readers still use it
        }
    }
    if (ssp->m_gp_lock.load()) {
        kmodel::report_violation("srcu-busy", std::string("cleanup_srcu_struct of ") + srcu_name(ssp) +
                                                  " while a grace period is under way");
        return;
    }
    ssp->m_magic.store(SRCU_DEAD, std::memory_order_release);
    free(ssp->m_cpu);
    ssp->m_cpu = nullptr;
}

int srcu_read_lock(struct srcu_struct* ssp) {
    if (!srcu_usable(ssp, "srcu_read_lock")) return 0;
    kmodel_storm_point();
    const int idx = (int)(ssp->m_idx.load(std::memory_order_relaxed) & 1);
    // A reader between reading the index and counting itself: a flip may come here.
    kmodel::sync_point("srcu_read_lock:index");
    kmodel_storm_point();
    ssp->m_cpu[kmodel_this_cpu()].lock[idx].fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Readers nest and never wait for each other: the class is held without ordering it after
    // the locks held now, but every lock taken inside the section is ordered after it.
    if (likely(kmodel::lock_order_tracking())) kmodel_lock_acquire(ssp, srcu_name(ssp), LockKind::srcu_read, true);
    return idx;
}

void srcu_read_unlock(struct srcu_struct* ssp, int idx) {
    if (!srcu_usable(ssp, "srcu_read_unlock")) return;
    if (idx != 0 && idx != 1) {
        kmodel::report_violation("bad-unlock", std::string("srcu_read_unlock of ") + srcu_name(ssp) +
                                                   " with index " + std::to_string(idx) +
                                                   ", not one srcu_read_lock returned");
        return;
    }
    if (likely(kmodel::lock_order_tracking()) && !kmodel_lock_release(ssp)) {
        kmodel::report_violation("bad-unlock", std::string("srcu_read_unlock of ") + srcu_name(ssp) +
                                                   " which this thread did not lock");
        return;
    }
    kmodel_storm_point();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ssp->m_cpu[kmodel_this_cpu()].unlock[idx].fetch_add(1, std::memory_order_seq_cst);
    if (ssp->m_waiting.load(std::memory_order_seq_cst)) wake_up_all(&ssp->m_wq);
}

bool srcu_read_lock_held(const struct srcu_struct* ssp) {
    if (!kmodel::lock_order_tracking()) return true;
    return kmodel_lock_held_by_me(ssp, LockKind::srcu_read);
}

void synchronize_srcu(struct srcu_struct* ssp) {
    if (!srcu_usable(ssp, "synchronize_srcu")) return;
    might_sleep_site("synchronize_srcu");
    if (kmodel::lock_order_tracking()) {
        if (kmodel_lock_held_by_me(ssp, LockKind::srcu_read)) {
            kmodel::report_violation("srcu-deadlock", std::string("synchronize_srcu of ") + srcu_name(ssp) +
                                                          " inside a read-side section of it: it waits for itself");
            return;
        }
        // Waiting for the readers orders the class after every lock held here: a reader that
        // takes one of them inside its section closes a cycle.
        kmodel_lock_acquire(ssp, srcu_name(ssp), LockKind::srcu_read, false);
        kmodel_lock_release(ssp);
    }
    kmodel_flush_plug_before_sleep();  // the waiter blocks
    // One grace period at a time (the kernel's srcu_gp_mutex).
    int expected = 0;
    while (!ssp->m_gp_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const int idx = (int)(ssp->m_idx.load(std::memory_order_relaxed) & 1);
    // Readers that read the index before the last flip but counted themselves after it.
    srcu_wait_idle(ssp, idx ^ 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ssp->m_idx.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    kmodel::sync_point("synchronize_srcu:flipped");
    srcu_wait_idle(ssp, idx);
    ssp->m_gp_lock.store(0, std::memory_order_release);
}

void kmodel_srcu_dereference_unprotected(const struct srcu_struct* ssp) {
    kmodel::report_violation("suspicious-rcu-dereference",
                             std::string("srcu_dereference outside a read-side section of ") + srcu_name(ssp));
}

long kmodel_srcu_readers(struct srcu_struct* ssp, int idx) {
    if (ssp->m_magic.load() != SRCU_MAGIC || (idx != 0 && idx != 1)) return 0;
    return (long)(srcu_sum(ssp, true, idx) - srcu_sum(ssp, false, idx));
}
