// The preemption storm: while it is on, every lock acquisition and release, every point that may
// sleep and every named sync point of the driver may lose the CPU for a moment (a yield, or a
// sleep of a few to a few hundred microseconds), as on a machine where any task can be preempted
// anywhere. The decisions of each thread come from a generator seeded with the storm's seed and
// the thread's order of arrival, so a run is steered by its seed; the interleaving itself still
// depends on the host's scheduler.
#include <chrono>
#include <thread>

#include "platform/internal.h"

std::atomic<int> kmodel_storm_permille{0};

namespace {

std::atomic<unsigned long long> g_seed{0};
std::atomic<unsigned long long> g_gen{0};
std::atomic<unsigned long long> g_thread_order{0};
std::atomic<long long> g_injected{0};

struct StormState {
    unsigned long long gen = 0;
    unsigned long long x = 0;
};
thread_local StormState t_storm;

unsigned long long splitmix(unsigned long long z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

void kmodel_storm_slow() {
    StormState& s = t_storm;
    unsigned long long gen = g_gen.load(std::memory_order_acquire);
    if (s.gen != gen) {
        s.gen = gen;
        s.x = splitmix(g_seed.load() ^ splitmix(g_thread_order.fetch_add(1) + 1));
        if (!s.x) s.x = 1;
    }
    // xorshift64*
    s.x ^= s.x >> 12;
    s.x ^= s.x << 25;
    s.x ^= s.x >> 27;
    unsigned long long r = s.x * 0x2545f4914f6cdd1dull;
    int permille = kmodel_storm_permille.load(std::memory_order_relaxed);
    if ((int)(r % 1000) >= permille) return;
    g_injected.fetch_add(1, std::memory_order_relaxed);
    switch ((r >> 20) % 4) {
    case 0:
    case 1:
        std::this_thread::yield();
        break;
    case 2:
        std::this_thread::sleep_for(std::chrono::microseconds(1 + (r >> 24) % 20));
        break;
    default:
        std::this_thread::sleep_for(std::chrono::microseconds(50 + (r >> 24) % 250));
        break;
    }
}

namespace kmodel {

void set_preemption_storm(unsigned long long seed, int permille) {
    if (permille < 0) permille = 0;
    if (permille > 1000) permille = 1000;
    g_seed.store(seed);
    g_thread_order.store(0);
    g_gen.fetch_add(1, std::memory_order_release);
    kmodel_storm_permille.store(permille, std::memory_order_release);
}

void stop_preemption_storm() { kmodel_storm_permille.store(0, std::memory_order_release); }

long long storm_preemptions() { return g_injected.load(); }

}  // namespace kmodel
