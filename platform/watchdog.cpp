// The hung-request watchdog, as the kernel's hung-task detector: a bio submitted and not completed,
// or a task in an uninterruptible wait, for longer than a limit of model time is a violation that
// names it. The limit also has a floor in real time, so that a fast model clock on a loaded machine
// never reports a wait that is merely slow. At machine teardown every bio ever submitted must have
// completed. Debug builds keep a registry of the bios in flight; release builds (benchmarks) skip
// the per-bio bookkeeping and keep only the task check.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/block_internal.h"
#include "platform/internal.h"

namespace {

std::atomic<long long> g_limit_model_ns{120ll * 1000000000};  // hung_task_timeout_secs = 120
std::atomic<long long> g_limit_real_ns{30ll * 1000000000};

long long real_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#ifndef NDEBUG
// What a bio was when it was submitted: the watchdog reads this, never the bio, which its owner
// may be changing.
struct InFlight {
    long long model_ns, real_ns;
    const char* disk;
    unsigned op;
    unsigned long long sector;
    unsigned size;
    bio_end_io_t* end_io;
    bool reported;
};
constexpr size_t kShards = 64;
struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<const struct bio*, InFlight> live;
};
Shard* g_shards = new Shard[kShards];  // never freed: bios may complete during static destruction
inline Shard& shard_of(const struct bio* b) { return g_shards[((uintptr_t)b >> 6) % kShards]; }
#endif

std::mutex g_wd_mu;
std::condition_variable g_wd_cv;
std::thread* g_wd_thread = nullptr;
bool g_wd_stop = false;

#ifndef NDEBUG
std::string bio_name(const struct bio* b, const InFlight& f) {
    char buf[256];
    char fn[96];
    ksnprintf(fn, sizeof(fn), "%ps", (void*)f.end_io);
    snprintf(buf, sizeof(buf), "bio %p on %s (op %u, sector %llu, %u bytes, end_io %s)", (const void*)b, f.disk,
             f.op, f.sector, f.size, fn);
    return buf;
}
#endif

void scan_once() {
    const long long model_now = kmodel_model_ns(), real_now = real_now_ns();
    const long long lm = g_limit_model_ns.load(), lr = g_limit_real_ns.load();
    std::vector<std::string> found;
#ifndef NDEBUG
    for (size_t i = 0; i < kShards; i++) {
        std::lock_guard<std::mutex> g(g_shards[i].mu);
        for (auto& [b, f] : g_shards[i].live) {
            if (f.reported) continue;
            if (model_now - f.model_ns < lm || real_now - f.real_ns < lr) continue;
            f.reported = true;
            found.push_back("hung-bio|" + bio_name(b, f) + " not completed after " +
                            std::to_string((model_now - f.model_ns) / 1000000) + " ms of model time");
        }
    }
#endif
    struct Ctx {
        long long model_now, real_now, lm, lr;
        std::vector<std::string>* found;
    } ctx{model_now, real_now, lm, lr, &found};
    kmodel_for_each_thread(
        [](ThreadState& ts, void* arg) {
            Ctx& c = *static_cast<Ctx*>(arg);
            long long since = ts.d_since_model_ns.load(std::memory_order_acquire);
            if (!since || ts.d_reported.load()) return;
            if (c.model_now - since < c.lm || c.real_now - ts.d_since_real_ns.load() < c.lr) return;
            ts.d_reported.store(true);
            struct task_struct* t = ts.d_task.load(std::memory_order_acquire);
            char buf[160];
            snprintf(buf, sizeof(buf), "task %s:%d blocked in an uninterruptible wait for %lld ms of model time",
                     t ? t->comm : "init", t ? (int)t->pid : 1, (c.model_now - since) / 1000000);
            c.found->push_back(std::string("hung-task|") + buf);
        },
        &ctx);
    for (const std::string& f : found) {
        size_t bar = f.find('|');
        kmodel::report_violation(f.substr(0, bar), f.substr(bar + 1));
    }
}

void watchdog_main() {
    std::unique_lock<std::mutex> lk(g_wd_mu);
    while (!g_wd_stop) {
        g_wd_cv.wait_for(lk, std::chrono::milliseconds(50));
        if (g_wd_stop) break;
        lk.unlock();
        scan_once();
        lk.lock();
    }
}

}  // namespace

void blkint::bio_track_submit(struct bio* b) {
#ifndef NDEBUG
    Shard& s = shard_of(b);
    InFlight f{kmodel_model_ns(),
               real_now_ns(),
               b->bi_bdev && b->bi_bdev->bd_disk ? b->bi_bdev->bd_disk->disk_name : "?",
               (unsigned)bio_op(b),
               (unsigned long long)b->bi_iter.bi_sector,
               b->bi_iter.bi_size,
               b->bi_end_io,
               false};
    std::lock_guard<std::mutex> g(s.mu);
    s.live.emplace(b, f);  // a bio resubmitted before it completed keeps its first submission
#else
    (void)b;
#endif
}

void blkint::bio_track_end(struct bio* b) {
#ifndef NDEBUG
    Shard& s = shard_of(b);
    std::lock_guard<std::mutex> g(s.mu);
    s.live.erase(b);
#else
    (void)b;
#endif
}

bool blkint::bio_tracked(const struct bio* b) {
#ifndef NDEBUG
    Shard& s = shard_of(b);
    std::lock_guard<std::mutex> g(s.mu);
    return s.live.count(b) != 0;
#else
    (void)b;
    return false;
#endif
}

namespace kmodel {

void set_hung_limits(long long model_ms, long long real_ms) {
    g_limit_model_ns.store(model_ms * 1000000);
    g_limit_real_ns.store(real_ms * 1000000);
}

void reset_hung_limits() { set_hung_limits(120000, 30000); }

void watchdog_start() {
    std::lock_guard<std::mutex> g(g_wd_mu);
    if (g_wd_thread) return;
    g_wd_stop = false;
    g_wd_thread = new std::thread(watchdog_main);
}

void watchdog_stop() {
    std::thread* t;
    {
        std::lock_guard<std::mutex> g(g_wd_mu);
        t = g_wd_thread;
        g_wd_thread = nullptr;
        g_wd_stop = true;
        g_wd_cv.notify_all();
    }
    if (t) {
        t->join();
        delete t;
    }
}

void watchdog_scan() { scan_once(); }

bool bios_in_flight_recorded() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

size_t check_bios_completed() {
    size_t n = 0;
#ifndef NDEBUG
    std::vector<std::string> names;
    for (size_t i = 0; i < kShards; i++) {
        std::lock_guard<std::mutex> g(g_shards[i].mu);
        for (auto& [b, f] : g_shards[i].live) {
            if (names.size() < 8) names.push_back(bio_name(b, f));
            n++;
        }
        g_shards[i].live.clear();
    }
    if (n) {
        std::string m = std::to_string(n) + " submitted bio(s) never completed:";
        for (auto& s : names) m += "\n  " + s;
        report_violation("bio-never-completed", m);
    }
#endif
    return n;
}

}  // namespace kmodel
