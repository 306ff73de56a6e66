// Lock class order ("lockdep"): every thread keeps the stack of lock classes it holds; taking
// class B while holding A records the edge A -> B, and an edge that closes a cycle fails loudly.
// Spinlock classes also record whether they are taken in interrupt context and whether they are
// taken in process context with interrupts enabled; both on one class is a deadlock waiting for
// an interrupt at the wrong moment.
//
// Every lock acquisition passes through here, so the common case stays cheap: the held stack is
// a fixed array (nesting deeper than LD_MAX_HELD is reported as "lock-depth"), and each thread
// remembers by class-name pointer the edges and irq usages it has already recorded. Only an edge
// the thread has not seen goes to the global graph (names compared as text there), and every
// such edge is checked for a cycle before it is recorded.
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
    if (unlikely(ts.ld_gen != gen)) {
        memset(ts.ld_edges, 0, sizeof ts.ld_edges);
        memset(ts.ld_irq, 0, sizeof ts.ld_irq);
        ts.ld_edge_used = ts.ld_irq_used = 0;
        ts.ld_gen = gen;
    }
}

// ---- per-thread caches (owner thread only) ----
// An entry means "already recorded in the global graph"; a miss only costs a trip to the graph,
// so a cache that fills up is simply emptied.

inline size_t ptr_hash(const void* a, const void* b) {
    uint64_t h = (uint64_t)(uintptr_t)a * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)(uintptr_t)b * 0xC2B2AE3D27D4EB4Full;
    return (size_t)(h >> 32);
}

inline bool edge_cached(const ThreadState& ts, const char* from, const char* to) {
    for (size_t i = ptr_hash(from, to);; i++) {
        const LdEdgeSlot& e = ts.ld_edges[i & (LD_EDGE_SLOTS - 1)];
        if (e.from == from && e.to == to) return true;
        if (!e.from) return false;
    }
}

void edge_cache_add(ThreadState& ts, const char* from, const char* to) {
    if (edge_cached(ts, from, to)) return;
    if (ts.ld_edge_used >= LD_EDGE_SLOTS / 2) {
        memset(ts.ld_edges, 0, sizeof ts.ld_edges);
        ts.ld_edge_used = 0;
    }
    for (size_t i = ptr_hash(from, to);; i++) {
        LdEdgeSlot& e = ts.ld_edges[i & (LD_EDGE_SLOTS - 1)];
        if (!e.from) {
            e = LdEdgeSlot{from, to};
            ts.ld_edge_used++;
            return;
        }
    }
}

inline LdIrqSlot* irq_slot(ThreadState& ts, const char* cls) {
    for (size_t i = ptr_hash(cls, nullptr);; i++) {
        LdIrqSlot& e = ts.ld_irq[i & (LD_IRQ_SLOTS - 1)];
        if (e.cls == cls || !e.cls) return &e;
    }
}

void irq_cache_add(ThreadState& ts, const char* cls, unsigned bit) {
    LdIrqSlot* e = irq_slot(ts, cls);
    if (e->cls) {
        e->bits |= bit;
        return;
    }
    if (ts.ld_irq_used >= LD_IRQ_SLOTS / 2) {
        memset(ts.ld_irq, 0, sizeof ts.ld_irq);
        ts.ld_irq_used = 0;
        e = irq_slot(ts, cls);
    }
    *e = LdIrqSlot{cls, bit};
    ts.ld_irq_used++;
}

// ---- global graph (slow path: an edge or usage this thread has not seen yet) ----

void check_edge(ThreadState& ts, const char* held, const char* cls) {
    std::string report;
    bool recorded = true;
    {
        std::lock_guard<std::mutex> g(g_ld_mu);
        auto& out = g_edges[held];
        if (!out.count(cls)) {  // else recorded by another thread already
            std::set<std::string> seen;
            std::vector<std::string> path;
            if (find_path(cls, held, seen, path)) {
                recorded = false;
                if (g_reported.insert(std::string(held) + "\x1f" + cls).second) {
                    report = std::string("taking lock class ") + cls + " while holding " + held +
                             ", but the opposite order was recorded before; cycle: " + held;
                    for (const std::string& p : path) report += " -> " + p;
                }
            } else {
                out.insert(cls);
            }
        }
    }
    // Not cached when refused: the edge was not recorded, so the next attempt is checked again.
    if (recorded) edge_cache_add(ts, held, cls);
    if (!report.empty()) kmodel::report_violation("lock-order", report);
}

void check_irq(ThreadState& ts, const char* cls, unsigned bit) {
    bool bad = false;
    {
        std::lock_guard<std::mutex> g(g_ld_mu);
        unsigned& u = g_irq_usage[cls];
        u |= bit;
        if (u == (USED_IN_IRQ | ENABLED_IRQ) && g_reported.insert(std::string("irq\x1f") + cls).second)
            bad = true;
    }
    irq_cache_add(ts, cls, bit);
    if (bad)
        kmodel::report_violation(
            "irq-lock-inversion",
            std::string("spinlock class ") + cls +
                " is taken in interrupt context and also in process context with interrupts "
                "enabled (use spin_lock_irqsave there)");
}

// held_mu held. False when the stack is full.
bool push_held(ThreadState& ts, const void* lock, const char* cls, LockKind kind) {
    if (unlikely(ts.nheld >= LD_MAX_HELD)) return false;
    ts.held[ts.nheld++] = HeldLock{lock, cls, kind};
    return true;
}

void report_depth(const char* cls) {
    kmodel::report_violation("lock-depth", std::string("taking lock class ") + cls + " with " +
                                               std::to_string(LD_MAX_HELD) +
                                               " locks already held by this thread");
}

}  // namespace

// Hot path: every lock acquisition. Known edges and usages are found by class-name pointer in the
// thread's caches under one short lock of the thread's own stack; only what the thread has not
// seen before goes to the global graph, and every such new edge is checked for a cycle there.
void kmodel_lock_acquire(const void* lock, const char* cls, LockKind kind, bool trylock) {
    ThreadState& ts = kmodel_thread();
    sync_cache(ts);
    unsigned irq_bit = 0;
    if (kind == LockKind::spin && kmodel::irq_lock_check()) {
        if (ts.irq_ctx > 0)
            irq_bit = USED_IN_IRQ;
        else if (ts.irq_off == 0)
            irq_bit = ENABLED_IRQ;
        if (irq_bit) {
            const LdIrqSlot* e = irq_slot(ts, cls);
            if (e->cls && (e->bits & irq_bit)) irq_bit = 0;  // recorded already
        }
    }
    // Distinct held classes whose edge to `cls` this thread has not recorded yet. They are copied
    // out: the slow path may report, and a report may run arbitrary handler code.
    const char* miss[LD_MAX_HELD];
    int nmiss = 0;
    {
        RawGuard g(ts.held_mu);
        if (!trylock) {
            for (int i = 0; i < ts.nheld; i++) {
                const char* h = ts.held[i].cls;
                if (h == cls || edge_cached(ts, h, cls)) continue;
                bool dup = false;
                for (int j = 0; j < nmiss && !dup; j++) dup = miss[j] == h;
                if (!dup) miss[nmiss++] = h;
            }
        }
        if (likely(nmiss == 0 && irq_bit == 0)) {
            if (likely(push_held(ts, lock, cls, kind))) return;
            goto too_deep;
        }
    }
    for (int j = 0; j < nmiss; j++) {
        if (strcmp(miss[j], cls) == 0) continue;  // same class under another name pointer
        check_edge(ts, miss[j], cls);
    }
    if (irq_bit) check_irq(ts, cls, irq_bit);
    {
        RawGuard g(ts.held_mu);
        if (likely(push_held(ts, lock, cls, kind))) return;
    }
too_deep:
    report_depth(cls);
}

static bool remove_from(ThreadState& ts, const void* lock) {
    RawGuard g(ts.held_mu);
    for (int i = ts.nheld; i-- > 0;) {
        if (ts.held[i].lock == lock) {
            for (int j = i + 1; j < ts.nheld; j++) ts.held[j - 1] = ts.held[j];
            ts.nheld--;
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
    RawGuard g(ts.held_mu);
    for (int i = 0; i < ts.nheld; i++)
        if (ts.held[i].lock == lock && ts.held[i].kind == kind) return true;
    return false;
}

std::string kmodel_held_classes_text() {
    ThreadState& ts = kmodel_thread();
    RawGuard g(ts.held_mu);
    std::string s;
    for (int i = 0; i < ts.nheld; i++) {
        if (!s.empty()) s += ", ";
        s += ts.held[i].cls ? ts.held[i].cls : "?";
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
    RawGuard g(ts.held_mu);
    std::vector<std::string> v;
    for (int i = 0; i < ts.nheld; i++) v.push_back(ts.held[i].cls ? ts.held[i].cls : "?");
    return v;
}

SyscallScope::SyscallScope(const char* name) : name_(name) {
    ThreadState& ts = kmodel_thread();
    RawGuard g(ts.held_mu);
    held_ = ts.nheld;
    spin_ = ts.spin_depth;
    preempt_ = ts.preempt;
    irq_off_ = ts.irq_off;
}

SyscallScope::~SyscallScope() {
    ThreadState& ts = kmodel_thread();
    std::string left;
    {
        RawGuard g(ts.held_mu);
        for (int i = held_; i < ts.nheld; i++) {
            if (!left.empty()) left += ", ";
            left += ts.held[i].cls ? ts.held[i].cls : "?";
        }
    }
    std::string atomic;
    if (ts.spin_depth > spin_) atomic += " inside a spinlock section";
    if (ts.preempt > preempt_) atomic += " with preemption disabled";
    if (ts.irq_off > irq_off_) atomic += " with interrupts disabled";
    if (left.empty() && atomic.empty()) return;
    report_violation("lock-held-on-return", std::string(name_) + " returns to user space" +
                                                (left.empty() ? "" : " holding " + left) + atomic);
}

static std::atomic<bool> g_irq_check{true};
void set_irq_lock_check(bool on) { g_irq_check.store(on); }
bool irq_lock_check() { return g_irq_check.load(std::memory_order_relaxed); }

static std::atomic<bool> g_order_tracking{true};
void set_lock_order_tracking(bool on) { g_order_tracking.store(on); }
bool lock_order_tracking() { return g_order_tracking.load(std::memory_order_relaxed); }

}  // namespace kmodel
