// Lock class order ("lockdep"): every thread keeps the stack of lock classes it holds; taking
// class B while holding A records the edge A -> B, and an edge that closes a cycle fails loudly.
// Spinlock classes also record whether they are taken in interrupt context and whether they are
// taken in process context with interrupts enabled; both on one class is a deadlock waiting for
// an interrupt at the wrong moment.
#include <cstring>
#include <map>
#include <set>
#include "platform/internal.h"

namespace {

std::mutex g_ld_mu;
std::map<std::string, std::set<std::string>> g_edges;  // class -> classes taken inside it
std::map<std::string, unsigned> g_irq_usage;           // class -> USED_IN_IRQ | ENABLED_IRQ
std::set<std::string> g_reported;
std::atomic<unsigned long long> g_gen{1};

constexpr unsigned USED_IN_IRQ = 1;
constexpr unsigned ENABLED_IRQ = 2;

// Path from `from` to `to` in the graph (g_ld_mu held); empty when none.
bool find_path(const std::string& from, const std::string& to, std::set<std::string>& seen,
               std::vector<std::string>& path) {
    path.push_back(from);
    if (from == to) return true;
    if (seen.insert(from).second) {
        auto it = g_edges.find(from);
        if (it != g_edges.end()) {
            for (const std::string& n : it->second) {
                if (find_path(n, to, seen, path)) return true;
            }
        }
    }
    path.pop_back();
    return false;
}

void sync_cache(ThreadState& ts) {
    unsigned long long gen = g_gen.load(std::memory_order_acquire);
    if (ts.ld_gen != gen) {
        ts.ld_known.clear();
        ts.ld_gen = gen;
    }
}

void check_edge(ThreadState& ts, const char* held, const char* cls) {
    std::string key = std::string(held) + "\x1f" + cls;
    if (ts.ld_known.count(key)) return;
    std::string report;
    {
        std::lock_guard<std::mutex> g(g_ld_mu);
        auto& out = g_edges[held];
        if (out.count(cls)) {
            // recorded by another thread already
        } else {
            std::set<std::string> seen;
            std::vector<std::string> path;
            if (find_path(cls, held, seen, path)) {
                if (g_reported.insert(key).second) {
                    report = std::string("taking lock class ") + cls + " while holding " + held +
                             ", but the opposite order was recorded before; cycle: " + held;
                    for (const std::string& p : path) report += " -> " + p;
                }
            } else {
                out.insert(cls);
            }
        }
    }
    if (!report.empty()) {
        kmodel::report_violation("lock-order", report);
        return;  // not cached: the edge was not recorded
    }
    ts.ld_known.insert(std::move(key));
}

void check_irq(ThreadState& ts, const char* cls) {
    if (!kmodel::irq_lock_check()) return;
    unsigned bit;
    if (ts.irq_ctx > 0)
        bit = USED_IN_IRQ;
    else if (ts.irq_off == 0)
        bit = ENABLED_IRQ;
    else
        return;
    std::string key = std::string(cls) + (bit == USED_IN_IRQ ? "\x1e" "irq" : "\x1e" "on");
    if (ts.ld_known.count(key)) return;
    bool bad = false;
    {
        std::lock_guard<std::mutex> g(g_ld_mu);
        unsigned& u = g_irq_usage[cls];
        u |= bit;
        if (u == (USED_IN_IRQ | ENABLED_IRQ) && g_reported.insert(std::string("irq\x1f") + cls).second)
            bad = true;
    }
    ts.ld_known.insert(std::move(key));
    if (bad)
        kmodel::report_violation(
            "irq-lock-inversion",
            std::string("spinlock class ") + cls +
                " is taken in interrupt context and also in process context with interrupts "
                "enabled (use spin_lock_irqsave there)");
}

}  // namespace

void kmodel_lock_acquire(const void* lock, const char* cls, LockKind kind, bool trylock) {
    ThreadState& ts = kmodel_thread();
    sync_cache(ts);
    if (!trylock) {
        // Copy the distinct held classes first: a report may run arbitrary handler code.
        std::vector<const char*> held;
        {
            std::lock_guard<std::mutex> g(ts.held_mu);
            for (const HeldLock& h : ts.held) {
                if (strcmp(h.cls, cls) == 0) continue;
                bool dup = false;
                for (const char* c : held) dup = dup || strcmp(c, h.cls) == 0;
                if (!dup) held.push_back(h.cls);
            }
        }
        for (const char* h : held) check_edge(ts, h, cls);
    }
    if (kind == LockKind::spin) check_irq(ts, cls);
    std::lock_guard<std::mutex> g(ts.held_mu);
    ts.held.push_back(HeldLock{lock, cls, kind});
}

static bool remove_from(ThreadState& ts, const void* lock) {
    std::lock_guard<std::mutex> g(ts.held_mu);
    for (size_t i = ts.held.size(); i-- > 0;) {
        if (ts.held[i].lock == lock) {
            ts.held.erase(ts.held.begin() + (long)i);
            return true;
        }
    }
    return false;
}

bool kmodel_lock_release(const void* lock) { return remove_from(kmodel_thread(), lock); }

bool kmodel_lock_release_any(const void* lock) {
    if (kmodel_lock_release(lock)) return true;
    struct Arg {
        const void* lock;
        bool found;
    } a{lock, false};
    kmodel_for_each_thread(
        [](ThreadState& ts, void* p) {
            Arg* a = static_cast<Arg*>(p);
            if (!a->found) a->found = remove_from(ts, a->lock);
        },
        &a);
    return a.found;
}

bool kmodel_lock_held_by_me(const void* lock, LockKind kind) {
    ThreadState& ts = kmodel_thread();
    std::lock_guard<std::mutex> g(ts.held_mu);
    for (const HeldLock& h : ts.held)
        if (h.lock == lock && h.kind == kind) return true;
    return false;
}

std::string kmodel_held_classes_text() {
    ThreadState& ts = kmodel_thread();
    std::lock_guard<std::mutex> g(ts.held_mu);
    std::string s;
    for (const HeldLock& h : ts.held) {
        if (!s.empty()) s += ", ";
        s += h.cls ? h.cls : "?";
    }
    return s;
}

namespace kmodel {

void lockdep_reset() {
    std::lock_guard<std::mutex> g(g_ld_mu);
    g_edges.clear();
    g_irq_usage.clear();
    g_reported.clear();
    g_gen.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> held_lock_classes() {
    ThreadState& ts = kmodel_thread();
    std::lock_guard<std::mutex> g(ts.held_mu);
    std::vector<std::string> v;
    for (const HeldLock& h : ts.held) v.push_back(h.cls ? h.cls : "?");
    return v;
}

static std::atomic<bool> g_irq_check{true};
void set_irq_lock_check(bool on) { g_irq_check.store(on); }
bool irq_lock_check() { return g_irq_check.load(std::memory_order_relaxed); }

}  // namespace kmodel
