// Fault injection: the armed plan fails the Nth matching allocation (counted from arming), or,
// when persistent, that one and every matching one after it.
#include <cstring>
#include "platform/internal.h"

// Decides for an allocation whether it should fail under the one armed plan. Arming stores the
// plan and restarts both counters; the decision functions then filter by site, cache and kind, and
// only a call that passes the filters is counted and compared with fail_nth. The plan and the
// match counter are guarded by g_mu, while the atomic armed flag lets the cache-creation check
// skip the lock when nothing is armed.
std::atomic<bool> kmodel_fault_armed{false};

namespace {

std::atomic<bool>& g_armed = kmodel_fault_armed;
std::mutex g_mu;
kmodel::FaultPlan g_plan;
long long g_matching = 0;
std::atomic<long long> g_injected{0};

// g_mu held.
bool decide() {
    ++g_matching;
    // With fail_nth 3 the third match fails; a fourth passes unless the plan is persistent.
    if (g_matching == g_plan.fail_nth || (g_plan.persistent && g_matching > g_plan.fail_nth)) {
        g_injected.fetch_add(1);
        return true;
    }
    return false;
}

bool site_ok(const char* site) { return g_plan.site.empty() || (site && g_plan.site == site); }

}  // namespace

bool kmodel_should_fail_armed(const char* site, const char* cache, bool is_page, bool is_bio) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_plan.fail_nth <= 0) return false;
    if (!site_ok(site)) return false;
    // A plan that names a cache does not match an allocation without one.
    if (!g_plan.cache.empty() && (!cache || g_plan.cache != cache)) return false;
    if (is_page && !g_plan.include_pages) return false;
    if (is_bio && !g_plan.include_bios) return false;
    return decide();
}

bool kmodel_should_fail_cache_create(const char* site, const char* name) {
    if (likely(!g_armed.load(std::memory_order_relaxed))) return false;  // the plan itself is read under g_mu
    std::lock_guard<std::mutex> g(g_mu);
    if (g_plan.fail_nth <= 0 || !g_plan.include_cache_create) return false;
    if (!site_ok(site)) return false;
    if (!g_plan.cache.empty() && (!name || g_plan.cache != name)) return false;
    return decide();
}

namespace kmodel {

void fault_arm(const FaultPlan& plan) {
    std::lock_guard<std::mutex> g(g_mu);
    g_plan = plan;
    g_matching = 0;
    g_injected.store(0);
    g_armed.store(plan.fail_nth > 0, std::memory_order_release);
}

void fault_disarm() {
    std::lock_guard<std::mutex> g(g_mu);
    g_plan = FaultPlan{};
    g_matching = 0;
    // The injected count is left alone, so it can still be read after disarming; the next arming
    // clears it.
    g_armed.store(false, std::memory_order_release);
}

long long faults_injected() { return g_injected.load(); }

long long fault_matching_allocs() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_matching;
}

}  // namespace kmodel
