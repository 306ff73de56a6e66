// Model controls: violations, the per-thread state registry, interrupt context, sync points and
// the per-test reset.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include "platform/internal.h"

namespace {

// Held only while g_handler is swapped or copied, never while a handler runs, so a handler may
// itself install another one or report again.
std::mutex g_handler_mu;
kmodel::ViolationHandler g_handler;  // empty: print and abort

std::mutex g_threads_mu;
std::set<ThreadState*>* g_threads = new std::set<ThreadState*>;  // never freed: threads outlive statics

// Ties a ThreadState to its thread's lifetime. The destructor takes the state out of g_threads
// under the lock before deleting it, so a walk in kmodel_for_each_thread can't meet a freed entry.
struct ThreadHolder {
    ThreadState* ts = nullptr;
    ~ThreadHolder() {
        if (!ts) return;
        kmodel_tls_ts = nullptr;
        {
            std::lock_guard<std::mutex> g(g_threads_mu);
            g_threads->erase(ts);
        }
        delete ts;
        ts = nullptr;
    }
};
thread_local ThreadHolder t_holder;

// ---- sync points ----
std::atomic<bool> g_sp_armed{false};
// Guards g_sp. The callbacks themselves run without it.
std::mutex g_sp_mu;
std::map<std::string, std::vector<std::function<void()>>> g_sp;

}  // namespace

__thread ThreadState* kmodel_tls_ts = nullptr;

unsigned kmodel::cpu_slot() { return kmodel_thread().shard; }

// First use on this thread (kmodel_thread's slow path).
ThreadState& kmodel_thread_slow() {
    ThreadState* ts = t_holder.ts;
    // The state exists and only the quick pointer is unset, so it is restored rather than
    // registering the thread twice.
    if (ts) {
        kmodel_tls_ts = ts;
        return *ts;
    }
    ts = new ThreadState;
    static std::atomic<unsigned> next_shard{0};
    // Numbers follow the order of first use and are not handed back when a thread ends: the first
    // thread gets 0, the third gets 2.
    ts->shard = next_shard.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(g_threads_mu);
        g_threads->insert(ts);
    }
    t_holder.ts = ts;
    kmodel_tls_ts = ts;
    return *ts;
}

// fn runs with g_threads_mu held, which keeps each state alive during the call. It must not be the
// calling thread's first use of its own state, since registering takes the same mutex.
void kmodel_for_each_thread(void (*fn)(ThreadState&, void*), void* arg) {
    std::lock_guard<std::mutex> g(g_threads_mu);
    for (ThreadState* ts : *g_threads) fn(*ts, arg);
}

// Only clears the records of the calling thread; it releases no lock, and other threads keep their
// state.
void kmodel_reset_thread_state() {
    ThreadState& ts = kmodel_thread();
    {
        RawGuard g(ts.held_mu);
        ts.nheld = 0;
    }
    ts.spin_depth = ts.preempt = ts.irq_off = ts.irq_ctx = 0;
    ts.state = TASK_RUNNING;
}

#ifndef NDEBUG
void debug_sync_point(const char* name) {
    kmodel_storm_point();
    kmodel::sync_point(name);
}
#endif

namespace kmodel {

void set_violation_handler(ViolationHandler h) {
    std::lock_guard<std::mutex> g(g_handler_mu);
    g_handler = std::move(h);
}

// Returns if a handler is installed and returns, so callers must cope with going on after a
// violation. Without one it aborts.
void report_violation(const std::string& kind, const std::string& message) {
    ViolationHandler h;
    {
        std::lock_guard<std::mutex> g(g_handler_mu);
        h = g_handler;
    }
    Violation v{kind, message};
    if (h) {
        h(v);
        return;
    }
    std::string held = kmodel_held_classes_text();
    fprintf(stderr, "\n==== kernel model violation: %s\n%s\nheld locks: %s\n", kind.c_str(),
            message.c_str(), held.empty() ? "(none)" : held.c_str());
    fflush(stderr);
    abort();
}

// A counter rather than a flag, so scopes nest: after two are opened and one closed, the thread
// still counts as in interrupt context.
IrqScope::IrqScope() { kmodel_thread().irq_ctx++; }
IrqScope::~IrqScope() { kmodel_thread().irq_ctx--; }

void sync_point(const char* name) {
    if (likely(!g_sp_armed.load(std::memory_order_relaxed))) return;
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> g(g_sp_mu);
        auto it = g_sp.find(name);
        if (it == g_sp.end()) return;
        // Copied so the callbacks run unlocked. A gate from sync_before may block here for
        // seconds, and the thread that opens it must take g_sp_mu to reach its own callback.
        fns = it->second;
    }
    for (auto& fn : fns) fn();
}

// Callbacks on the same name add up and run in the order they were added.
void on_sync_point(const std::string& name, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(g_sp_mu);
    g_sp[name].push_back(std::move(fn));
    g_sp_armed.store(true, std::memory_order_relaxed);
}

// A thread that has already copied its callbacks still runs them; this doesn't wait for it.
void clear_sync_points() {
    std::lock_guard<std::mutex> g(g_sp_mu);
    g_sp.clear();
    g_sp_armed.store(false, std::memory_order_relaxed);
}

void sync_before(const std::string& earlier, const std::string& later) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool passed = false;
    };
    // Both callbacks share ownership, so the gate outlives this function and also a
    // clear_sync_points made while a thread waits on it.
    auto gate = std::make_shared<Gate>();
    on_sync_point(earlier, [gate] {
        std::lock_guard<std::mutex> g(gate->mu);
        // Stays set, so the order of arrival doesn't matter: if `earlier` passes first, `later`
        // goes straight through, as does every subsequent pass.
        gate->passed = true;
        gate->cv.notify_all();
    });
    on_sync_point(later, [gate, earlier, later] {
        std::unique_lock<std::mutex> g(gate->mu);
        if (!gate->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate->passed; })) {
            // Dropped before reporting, so a handler doesn't run with the gate locked and
            // `earlier` can still pass.
            g.unlock();
            report_violation("sync-timeout", "sync point " + later + " waited 10 s for " + earlier);
        }
    });
}

bool driver_sync_points() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// On: every swap of a disk's table is to be made under a frozen queue.
static std::atomic<bool> g_fops_swap_check{true};
void set_fops_swap_check(bool on) { g_fops_swap_check.store(on); }
bool fops_swap_check() { return g_fops_swap_check.load(std::memory_order_relaxed); }

void set_strict_memory_order(bool on) { kmodel_strict_order.store(on); }

// Requests that wait for a block sleep (parked) and waits for references sleep on a wait queue:
// a thousand rounds in a row without sleeping is a loop.
constexpr int kDefaultBusyLoopLimit = 1000;

void reset_for_test() {
    // Comes first, so a violation reported during the remaining steps meets the default handler
    // and aborts.
    set_violation_handler({});
    set_strict_memory_order(false);
    set_busy_loop_limit(kDefaultBusyLoopLimit);
    set_fops_swap_check(true);
    set_cpu_ibt(false);
    fault_disarm();
    set_clock_speed(1.0);
    clear_sync_points();
    lockdep_reset();
    set_lock_order_tracking(true);
    reset_hung_limits();
    stop_preemption_storm();
    log_clear();
    kmodel_reset_thread_state();
}

}  // namespace kmodel
