// User memory of simulated processes, kept apart from the kernel as SMAP keeps it.
//
// Every process's memory lives in one arena that is mapped twice. User-mode code (the agent, a
// test acting as one) holds the arena's host view and reads and writes it directly. The kernel is
// handed user addresses: the same memory at the same offset of a second range that is never
// accessible at all, so a driver that dereferences a user address itself, instead of going
// through copy_from_user, copy_to_user or pinned pages, faults at once and the model names the
// address. The system calls turn their pointer arguments into user addresses, as the trap into the
// kernel would; a user address stored in a record is converted by its writer (user_address()).
//
// A copy succeeds only when [addr, addr + n) lies wholly within contiguous mapped regions of the
// calling process (writable ones for copy_to_user). Otherwise nothing is copied and n is
// returned: the kernel may copy a prefix, but callers must treat any non-zero return as a failed
// copy anyway, and copying nothing keeps the model simple and the failure easy to see.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include "platform/internal.h"

namespace {

// The arena: both views reserved once, at their first use, for the life of the program. Host
// pages are accessible only while allocated; a page of gap follows every allocation, so an
// overrun by user-mode code faults and a copy that runs past a region's end fails.
constexpr size_t kArenaBytes = (size_t)32 << 30;
std::once_flag g_arena_once;
std::atomic<uintptr_t> g_host_base{0}, g_user_base{0};
std::mutex g_arena_mu;
std::map<uintptr_t, size_t> g_arena_free;  // offset -> length, coalesced
struct sigaction g_prev_segv;

bool in_user_range(uintptr_t a) {
    uintptr_t base = g_user_base.load(std::memory_order_acquire);
    return base && a - base < kArenaBytes;
}

void put_hex(char* out, uintptr_t v) {
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < 16; i++) out[2 + i] = digits[(v >> (60 - 4 * i)) & 0xf];
    out[18] = 0;
}

void on_segv(int sig, siginfo_t* info, void* ctx) {
    uintptr_t a = (uintptr_t)info->si_addr;
    if (!in_user_range(a)) {
        // Not ours: let the previous handler (a sanitizer's, or the default) see the fault again.
        sigaction(SIGSEGV, &g_prev_segv, nullptr);
        (void)sig;
        (void)ctx;
        return;
    }
    char addr[19];
    put_hex(addr, a);
    static const char head[] = "\n==== kernel model violation: user-access\nuser address ";
    static const char tail[] =
        " was dereferenced directly: the kernel reaches user memory only through copy_from_user, "
        "copy_to_user and pinned pages\n";
    ssize_t r = write(2, head, sizeof head - 1);
    r = write(2, addr, 18);
    r = write(2, tail, sizeof tail - 1);
    (void)r;
    abort();
}

void arena_init() {
    void* h = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* u = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (h == MAP_FAILED || u == MAP_FAILED) {
        fprintf(stderr, "kernel model: cannot reserve %zu bytes of address space for user memory\n", kArenaBytes);
        abort();
    }
    {
        std::lock_guard<std::mutex> g(g_arena_mu);
        g_arena_free[0] = kArenaBytes;
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_prev_segv);
    g_host_base.store((uintptr_t)h, std::memory_order_release);
    g_user_base.store((uintptr_t)u, std::memory_order_release);
}

// The host view of a user address inside the arena (0 when it is not one).
uintptr_t host_view(uintptr_t uaddr) {
    return in_user_range(uaddr) ? uaddr - g_user_base.load(std::memory_order_relaxed) + g_host_base.load(std::memory_order_relaxed) : 0;
}

}  // namespace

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
    if (write)
        memcpy((void*)host_view((uintptr_t)dst), src, n);
    else
        memcpy(dst, (const void*)host_view((uintptr_t)src), n);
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

void* user_memory_alloc(size_t len) {
    std::call_once(g_arena_once, arena_init);
    len = (len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    if (!len) len = PAGE_SIZE;
    uintptr_t off;
    {
        std::lock_guard<std::mutex> g(g_arena_mu);
        auto it = g_arena_free.begin();
        while (it != g_arena_free.end() && it->second < len + PAGE_SIZE) ++it;
        if (it == g_arena_free.end()) return nullptr;
        off = it->first;
        size_t rest = it->second - len - PAGE_SIZE;
        g_arena_free.erase(it);
        if (rest) g_arena_free[off + len + PAGE_SIZE] = rest;
    }
    void* p = (void*)(g_host_base.load(std::memory_order_relaxed) + off);
    if (mprotect(p, len, PROT_READ | PROT_WRITE) != 0) {
        user_memory_free(p, len);
        return nullptr;
    }
    return p;  // fresh anonymous pages: zero
}

void user_memory_free(void* host, size_t len) {
    len = (len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    if (!len) len = PAGE_SIZE;
    // Dropped, so the next allocation of these pages reads zeros, and inaccessible meanwhile.
    mmap(host, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    uintptr_t off = (uintptr_t)host - g_host_base.load(std::memory_order_relaxed);
    size_t n = len + PAGE_SIZE;
    std::lock_guard<std::mutex> g(g_arena_mu);
    auto next = g_arena_free.lower_bound(off);
    if (next != g_arena_free.end() && next->first == off + n) {
        n += next->second;
        next = g_arena_free.erase(next);
    }
    if (next != g_arena_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += n;
            return;
        }
    }
    g_arena_free[off] = n;
}

uintptr_t user_address(const void* host) {
    uintptr_t h = (uintptr_t)host, base = g_host_base.load(std::memory_order_acquire);
    if (base && h - base < kArenaBytes) return h - base + g_user_base.load(std::memory_order_relaxed);
    return h;
}

void* user_host_view(uintptr_t uaddr) { return (void*)host_view(uaddr); }

// Replaces whatever was mapped over the range (like a fixed mapping).
void map_user_region(struct mm_struct* mm, void* addr, size_t len, bool writable) {
    if (!mm || len == 0) return;
    uintptr_t s = user_address(addr), e = s + len;
    if (!in_user_range(s) || !in_user_range(e - 1))
        report_violation("user-map", "a user region must lie in memory from user_memory_alloc");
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
    uintptr_t s = user_address(addr), e;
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
    for (size_t k = 0; k < pin->pages.size(); k++) {
        pin->pages[k].virt = (void*)host_view(first + k * PAGE_SIZE);
        // A process's memory is anonymous: its mapping word carries the anon tag, as in a kernel.
        pin->pages[k].mapping = (struct address_space*)((uintptr_t)mm | PAGE_MAPPING_ANON);
    }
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
