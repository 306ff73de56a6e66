// Lock-free accesses and memory barriers, with the kernel's names and memory-order meaning:
//   READ_ONCE / WRITE_ONCE         one untorn access the compiler may not merge, split or elide
//                                  (a relaxed atomic access; a dependent load through the value
//                                  read is ordered after it, as on every CPU the kernel runs on)
//   smp_load_acquire / smp_store_release   acquire and release ordering
//   smp_mb / smp_rmb / smp_wmb     full, read and write barriers
//   smp_mb__before_atomic / smp_mb__after_atomic   a full barrier around a non-returning atomic
// Each is also a point of the preemption storm: the thread may lose the CPU just before it, so a
// lock-free window between two of them opens by itself under the storm, without a sync point.
// __READ_ONCE / __WRITE_ONCE are the same accesses without the storm point, for the model's own
// lists under its own raw locks.
#pragma once
#include <atomic>
#include <type_traits>

// The preemption storm (storm.cpp): one relaxed load while it is off.
extern std::atomic<int> kmodel_storm_permille;
void kmodel_storm_slow();
static inline void kmodel_storm_point() {
    if (__builtin_expect(kmodel_storm_permille.load(std::memory_order_relaxed) != 0, 0)) kmodel_storm_slow();
}

// The model's strict memory order (kmodel::set_strict_memory_order): each full barrier of the
// calling thread is noted, so that a read the kernel orders only by a barrier can answer as of the
// thread's last one (see waitqueue_active).
extern std::atomic<bool> kmodel_strict_order;
void kmodel_mb_note_slow();
static inline void kmodel_mb_note() {
    if (__builtin_expect(kmodel_strict_order.load(std::memory_order_relaxed), 0)) kmodel_mb_note_slow();
}

#define __READ_ONCE(x) (*(const volatile __typeof__(x)*)&(x))
#define __WRITE_ONCE(x, v) (*(volatile __typeof__(x)*)&(x) = (v))

#define READ_ONCE(x)                                                   \
    ({                                                                 \
        kmodel_storm_point();                                          \
        std::remove_cv_t<__typeof__(x)> __ro_v;                        \
        __atomic_load(&(x), &__ro_v, __ATOMIC_RELAXED);                \
        __ro_v;                                                        \
    })
#define WRITE_ONCE(x, v)                                               \
    do {                                                               \
        kmodel_storm_point();                                          \
        std::remove_cv_t<__typeof__(x)> __wo_v = (v);                  \
        __atomic_store(&(x), &__wo_v, __ATOMIC_RELAXED);               \
    } while (0)
#define smp_load_acquire(p)                                            \
    ({                                                                 \
        kmodel_storm_point();                                          \
        std::remove_cv_t<__typeof__(*(p))> __la_v;                     \
        __atomic_load((p), &__la_v, __ATOMIC_ACQUIRE);                 \
        __la_v;                                                        \
    })
#define smp_store_release(p, v)                                        \
    do {                                                               \
        kmodel_storm_point();                                          \
        std::remove_cv_t<__typeof__(*(p))> __sr_v = (v);               \
        __atomic_store((p), &__sr_v, __ATOMIC_RELEASE);                \
    } while (0)
static inline void smp_mb(void) {
    kmodel_storm_point();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    kmodel_mb_note();
}
static inline void smp_rmb(void) {
    kmodel_storm_point();
    std::atomic_thread_fence(std::memory_order_acquire);
}
static inline void smp_wmb(void) {
    kmodel_storm_point();
    std::atomic_thread_fence(std::memory_order_release);
}
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define barrier() std::atomic_signal_fence(std::memory_order_seq_cst)
