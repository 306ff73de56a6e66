// User memory of simulated processes. A process maps host memory it owns with
// kmodel::map_user_region; the kernel side may only reach it through the checked copies here.
//
// A copy succeeds only when [addr, addr + n) lies wholly within contiguous mapped regions of the
// calling process (writable ones for copy_to_user). Otherwise nothing is copied and n is
// returned: the kernel may copy a prefix, but callers must treat any non-zero return as a failed
// copy anyway, and copying nothing keeps the model simple and the failure easy to see.
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include "platform/internal.h"

struct mm_struct {
    std::atomic<int> users{1};
    // Copies hold it shared while they touch user memory, so an unmap waits for them.
    std::shared_mutex mu;
    struct region {
        size_t len;
        bool writable;
    };
    std::map<uintptr_t, region> regions;  // by start address, never overlapping
    // Pinned byte ranges [start, end) of direct I/O in flight: added under mu (shared) once the
    // range is found mapped, so an unmap that took the region away under mu (exclusive) waits
    // here for every pin that can reach its memory.
    std::mutex pin_mu;
    std::condition_variable pin_cv;
    std::multimap<uintptr_t, uintptr_t> pins;
};

struct mm_struct* kmodel_mm_new() { return new mm_struct; }
void kmodel_mm_get(struct mm_struct* mm) { mm->users.fetch_add(1); }
void kmodel_mm_put(struct mm_struct* mm) {
    if (mm && mm->users.fetch_sub(1) == 1) delete mm;
}

namespace {

// mm->mu held. True when [addr, addr + n) is covered by contiguous regions (writable ones when
// asked). n > 0.
bool covered(struct mm_struct* mm, uintptr_t addr, unsigned long n, bool write) {
    uintptr_t end;
    if (__builtin_add_overflow(addr, n, &end)) return false;
    auto it = mm->regions.upper_bound(addr);
    if (it == mm->regions.begin()) return false;
    --it;
    uintptr_t pos = addr;
    while (pos < end) {
        if (it == mm->regions.end()) return false;
        uintptr_t rs = it->first, re = it->first + it->second.len;
        if (pos < rs || pos >= re) return false;
        if (write && !it->second.writable) return false;
        pos = re;
        ++it;
    }
    return true;
}

unsigned long user_copy(void* dst, const void* src, unsigned long n, const void* uaddr, bool write,
                        const char* fn) {
    might_sleep_site(fn);
    if (n == 0) return 0;
    struct mm_struct* mm = get_current()->mm;
    if (!mm) return n;
    std::shared_lock<std::shared_mutex> g(mm->mu);
    if (!covered(mm, (uintptr_t)uaddr, n, write)) return n;
    if (write) {
        // Bytes that nothing wrote since they were allocated are another task's old data in a
        // kernel: handing them to user space (or through it to a file) leaks them.
        long at = kmodel_find_never_written(src, n);
        if (at >= 0) {
            char what[128];
            snprintf(what, sizeof what, "%s of %lu bytes: the bytes from offset %ld were never written since their allocation",
                     fn, n, at);
            kmodel::report_violation("uninitialised-to-user", what);
        }
    }
    memcpy(dst, src, n);
    return 0;
}

}  // namespace

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
    return user_copy(to, from, n, from, false, "copy_from_user");
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
    return user_copy(to, from, n, to, true, "copy_to_user");
}

// Stricter than the kernel's (which checks only the address limit): the range must be mapped.
bool access_ok(const void __user* addr, unsigned long n) {
    if (n == 0) return true;
    struct mm_struct* mm = get_current()->mm;
    if (!mm) return false;
    std::shared_lock<std::shared_mutex> g(mm->mu);
    return covered(mm, (uintptr_t)addr, n, false);
}

namespace kmodel {

// Replaces whatever was mapped over the range (like a fixed mapping).
void map_user_region(struct mm_struct* mm, void* addr, size_t len, bool writable) {
    if (!mm || len == 0) return;
    uintptr_t s = (uintptr_t)addr, e = s + len;
    std::unique_lock<std::shared_mutex> g(mm->mu);
    // Trim or split overlapping regions.
    auto it = mm->regions.upper_bound(s);
    if (it != mm->regions.begin()) --it;
    while (it != mm->regions.end() && it->first < e) {
        uintptr_t rs = it->first, re = rs + it->second.len;
        bool w = it->second.writable;
        if (re <= s) {
            ++it;
            continue;
        }
        it = mm->regions.erase(it);
        if (rs < s) mm->regions[rs] = mm_struct::region{s - rs, w};
        if (re > e) mm->regions[e] = mm_struct::region{re - e, w};
    }
    mm->regions[s] = mm_struct::region{len, writable};
}

void unmap_user_region(struct mm_struct* mm, void* addr) {
    if (!mm) return;
    uintptr_t s = (uintptr_t)addr, e;
    {
        std::unique_lock<std::shared_mutex> g(mm->mu);
        auto it = mm->regions.find(s);
        if (it == mm->regions.end()) return;
        e = s + it->second.len;
        mm->regions.erase(it);
    }
    std::unique_lock<std::mutex> g(mm->pin_mu);
    mm->pin_cv.wait(g, [&] {
        for (auto& [ps, pe] : mm->pins)
            if (ps < e && s < pe) return false;
        return true;
    });
}

int pin_user_range(const void __user* addr, size_t len, bool dev_writes, UserPin* pin) {
    might_sleep();
    struct mm_struct* mm = get_current()->mm;
    uintptr_t s = (uintptr_t)addr;
    if (!mm || len == 0) return -EFAULT;
    std::shared_lock<std::shared_mutex> g(mm->mu);
    if (!covered(mm, s, len, dev_writes)) return -EFAULT;
    uintptr_t first = s & ~(uintptr_t)(PAGE_SIZE - 1);
    uintptr_t last = (s + len - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
    pin->mm = mm;
    pin->start = s;
    pin->end = s + len;
    pin->pages.assign((last - first) / PAGE_SIZE + 1, page{});
    for (size_t k = 0; k < pin->pages.size(); k++) pin->pages[k].virt = (void*)(first + k * PAGE_SIZE);
    kmodel_mm_get(mm);
    std::lock_guard<std::mutex> pg(mm->pin_mu);
    mm->pins.emplace(pin->start, pin->end);
    return 0;
}

void unpin_user_range(UserPin* pin) {
    struct mm_struct* mm = pin->mm;
    if (!mm) return;
    {
        std::lock_guard<std::mutex> g(mm->pin_mu);
        auto range = mm->pins.equal_range(pin->start);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == pin->end) {
                mm->pins.erase(it);
                break;
            }
    }
    mm->pin_cv.notify_all();
    pin->pages.clear();
    pin->mm = nullptr;
    kmodel_mm_put(mm);
}

}  // namespace kmodel
