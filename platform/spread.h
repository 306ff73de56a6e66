// Model-side counts changed by many host threads at once. Part of the model, never of the driver.
#pragma once
#include <atomic>

namespace kmodel {

// The slot of the calling host thread (fixed for its lifetime), as a CPU number stands for a
// kernel's per-CPU data.
unsigned cpu_slot();

// A count spread over one cache line per slot, as the kernel's per-CPU counters (percpu_ref,
// percpu_counter) are: a thread changes only its own slot, so threads on several CPUs count
// without sharing a line, and a reader sums the slots. Every change and every read is
// sequentially consistent, so "count in, then look at a flag" against "raise the flag, then wait
// for the sum to reach zero" works as with one shared word: a thread counted in after the reader
// passed its slot sees the flag.
class SpreadCount {
public:
    void add(long d) { slots_[cpu_slot() % kSlots].v.fetch_add(d); }
    void reset() {
        for (Slot& s : slots_) s.v.store(0);
    }
    long sum() const {
        long n = 0;
        for (const Slot& s : slots_) n += s.v.load();
        return n;
    }

private:
    static constexpr unsigned kSlots = 16;
    // A stride of one cache line puts no two slots in one line whatever the record's alignment,
    // so a record holding a count (a bio set inside a driver's kmalloc'd record) needs none.
    struct Slot {
        std::atomic<long> v{0};
        char pad[64 - sizeof(std::atomic<long>)];
    };
    Slot slots_[kSlots];
};

}  // namespace kmodel
