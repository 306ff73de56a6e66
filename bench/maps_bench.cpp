// The block state maps against the plainest structure that does the same job under the same lock:
// the sparse page bitmap against a flat std::vector<uint64_t> bitmap that keeps the same set-bit
// count per range, and the extent map against
// a std::map, each guarded by a model spinlock taken irqsave per operation, over the same indexes
// or keys. Passes alternate (ours, theirs, ours, ...) and the medians are compared.
#include <map>
#include <random>

#include "bench/support/bench_support.h"
#include "driver/chunk.h"

using namespace qelbench;

namespace {

// 2^26 blocks: a 256 GiB device of 4 KiB blocks (2048 bitmap pages when full).
constexpr u64 kBits = 1ull << 26;

// Flat bitmap with the bookkeeping the sparse one must keep: a set-bit count per 32768-bit range
// beside the words. A check tests the range's count first (a range with no bit set answers 0
// without touching its words, as a sparse range without a page does); a set or clear changes
// the count when the bit changes.
struct FlatBitmap {
    spinlock_t lock;
    std::vector<uint64_t> words;
    std::vector<uint32_t> counts;
    explicit FlatBitmap(u64 bits) : words(bits / 64 + 1, 0), counts(bits / SPBM_BITS_PER_PAGE + 1, 0) {
        spin_lock_init(&lock);
    }
    int check(u64 idx) {
        unsigned long flags;
        int v = 0;
        if (idx >= words.size() * 64) return -1;
        spin_lock_irqsave(&lock, flags);
        if (counts[idx / SPBM_BITS_PER_PAGE]) v = (int)((words[idx / 64] >> (idx % 64)) & 1);
        spin_unlock_irqrestore(&lock, flags);
        return v;
    }
    int set(u64 idx, bool on) {
        unsigned long flags;
        if (idx >= words.size() * 64) return -1;
        spin_lock_irqsave(&lock, flags);
        uint64_t m = 1ull << (idx % 64);
        uint64_t& w = words[idx / 64];
        if (on && !(w & m)) {
            w |= m;
            counts[idx / SPBM_BITS_PER_PAGE]++;
        } else if (!on && (w & m)) {
            w &= ~m;
            counts[idx / SPBM_BITS_PER_PAGE]--;
        }
        spin_unlock_irqrestore(&lock, flags);
        return 1;
    }
};

struct LockedMap {
    spinlock_t lock;
    std::map<u64, u64> m;
    LockedMap() { spin_lock_init(&lock); }
    const u64* find(u64 key) {
        unsigned long flags;
        const u64* r = nullptr;
        spin_lock_irqsave(&lock, flags);
        auto it = m.find(key);
        if (it != m.end()) r = &it->second;
        spin_unlock_irqrestore(&lock, flags);
        return r;
    }
};

volatile long long g_sink;

void BM_spbm(benchmark::State& st) {
    const int rounds = quick() ? 7 : 15;
    const size_t nidx = quick() ? (1u << 18) : (1u << 20);
    for (auto _ : st) {
        kmodel::reset_for_test();
        kmodel::set_lock_order_tracking(false);  // both sides take the same lock type: see Rig
        sim::Machine machine;
        std::mt19937_64 rng(41);
        std::vector<u64> idx(nidx);
        for (auto& i : idx) i = rng() % kBits;
        struct sp_bitmap* bm = nullptr;
        if (init_spbm(&bm, kBits)) {
            st.SkipWithError("init_spbm failed");
            return;
        }
        FlatBitmap flat(kBits);
        // One anchor bit per bitmap page keeps every page mapped, so clearing the measured bits
        // between passes never frees a page and each set pass sets bits, not pages.
        for (u64 p = 0; p < kBits; p += SPBM_BITS_PER_PAGE) spbm_set_bit(bm, p), flat.set(p, true);
        Pair check, set;
        double total = 0;
        for (int r = -1; r < rounds; r++) {
            double a = time_s([&] {
                for (u64 i : idx) spbm_set_bit(bm, i);
            });
            double b = time_s([&] {
                for (u64 i : idx) flat.set(i, true);
            });
            double c = time_s([&] {
                long long s = 0;
                for (u64 i : idx) s += spbm_check_bit(bm, i);
                g_sink = s;
            });
            double d = time_s([&] {
                long long s = 0;
                for (u64 i : idx) s += flat.check(i);
                g_sink = s;
            });
            for (u64 i : idx)
                if (i % SPBM_BITS_PER_PAGE) spbm_unset_bit(bm, i), flat.set(i, false);
            if (r < 0) continue;
            set.a.push_back(a), set.b.push_back(b);
            check.a.push_back(c), check.b.push_back(d);
            total += a + b + c + d;
        }
        free_spbm(bm);
        report_ratio("spbm_check", check.cost_ratio());
        report_ratio("spbm_set", set.cost_ratio());
        report_figure("spbm_check_ns", median(check.a) / nidx * 1e9, "ns/op");
        report_figure("flat_check_ns", median(check.b) / nidx * 1e9, "ns/op");
        report_figure("spbm_set_ns", median(set.a) / nidx * 1e9, "ns/op");
        report_figure("flat_set_ns", median(set.b) / nidx * 1e9, "ns/op");
        finish(st, "spbm_check", check.cost_ratio(), total);
        st.counters["spbm_set"] = set.cost_ratio();
    }
}
BENCHMARK(BM_spbm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_extent_search(benchmark::State& st) {
    const int rounds = quick() ? 7 : 15;
    const size_t nkeys = quick() ? (1u << 16) : (1u << 18);
    for (auto _ : st) {
        kmodel::reset_for_test();
        kmodel::set_lock_order_tracking(false);  // both sides take the same lock type: see Rig
        sim::Machine machine;
        if (!extent_init_slabs()) {
            st.SkipWithError("extent_init_slabs failed");
            return;
        }
        struct extent_map* em = nullptr;
        if (!init_extent_map(&em)) {
            extent_destory_slabs();
            st.SkipWithError("init_extent_map failed");
            return;
        }
        LockedMap ref;
        std::mt19937_64 rng(51);
        std::vector<u64> keys;
        keys.reserve(nkeys);
        while (keys.size() < nkeys) {
            u64 k = rng() % kBits;
            if (ref.m.emplace(k, k * 8).second) {
                extent_add(em, k, k * 8);
                keys.push_back(k);
            }
        }
        // Look the keys up in an order unrelated to insertion.
        std::shuffle(keys.begin(), keys.end(), rng);
        Pair p;
        double total = 0;
        for (int r = -1; r < rounds; r++) {
            double a = time_s([&] {
                long long s = 0;
                for (u64 k : keys) s += (long long)extent_search(em, k)->value;
                g_sink = s;
            });
            double b = time_s([&] {
                long long s = 0;
                for (u64 k : keys) s += (long long)*ref.find(k);
                g_sink = s;
            });
            if (r < 0) continue;
            p.a.push_back(a), p.b.push_back(b);
            total += a + b;
        }
        free_extent_map(em);
        extent_destory_slabs();
        report_ratio("extent_search", p.cost_ratio());
        report_figure("extent_search_ns", median(p.a) / nkeys * 1e9, "ns/op");
        report_figure("std_map_find_ns", median(p.b) / nkeys * 1e9, "ns/op");
        finish(st, "extent_search", p.cost_ratio(), total);
    }
}
BENCHMARK(BM_extent_search)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    init(&argc, argv);
    return run_and_write();
}
