// The kernel boundary of the module's kernel build: the same services the model build declares in
// platform/, here reaching the running kernel. The structures come from the generated
// qel_layout.h (the configured kernel's own layouts); functions the kernel exports are declared
// under their own names in an extern "C" block; what is inline or a macro in the kernel is a
// qel_* function of kernel/shim.c, wrapped below under the name the driver uses.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

// ---- basic types ----
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u64 sector_t;
typedef u32 dev_t;
typedef int pid_t;
typedef long long loff_t;
typedef long ssize_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef u8 blk_status_t;
typedef u32 blk_opf_t;
typedef unsigned int __poll_t;
typedef void (*__sighandler_t)(int);

#define __user
#define __iomem
#define __force
// The double negation turns any true value, a pointer included, into 1, so it can match the
// expected value given to the builtin.
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
// The volatile access makes the compiler load the value at this point instead of reusing or
// repeating an earlier load. It puts no order between CPUs; use smp_load_acquire where later reads
// depend on this one.
#define READ_ONCE(x) (*(const volatile __typeof__(x)*)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x)*)&(x) = (v))
#define __READ_ONCE(x) READ_ONCE(x)
#define __WRITE_ONCE(x, v) WRITE_ONCE(x, v)

struct page;
struct bio;
struct gendisk;
struct block_device;
struct address_space;
struct module;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct files_struct;
struct mm_struct;
// A function type, not a pointer to one: a variable or field holding such a callback is declared
// bio_end_io_t*.
typedef void(bio_end_io_t)(struct bio*);

#include "qel_layout.h"

typedef struct spinlock spinlock_t;
typedef struct wait_queue_head wait_queue_head_t;

// ---- numbers of the configured kernel ----
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
// The major number sits above the low 20 bits. MKDEV(8, 17) is 0x800011, from which MAJOR gives 8
// and MINOR gives 17.
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
// The minor is not masked, so a value of 1 << 20 or more would spill into the major's bits.
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))
#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512
#define PAGE_SHIFT ((int)QEL_K_PAGE_SHIFT)
// An unsigned long, so byte offsets computed from it are 64 bits wide on a 64-bit kernel. A shift
// of 12 gives 4096.
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define NR_CPUS ((int)QEL_K_NR_CPUS)
#define SMP_CACHE_BYTES ((int)QEL_K_SMP_CACHE_BYTES)
// Starts the object on a cache line of its own, so that writes to whatever comes before it do not
// keep taking the line away from other CPUs.
#define ____cacheline_aligned_in_smp __attribute__((__aligned__(SMP_CACHE_BYTES)))
#define __read_mostly __attribute__((__section__(".data..read_mostly")))
#define LLONG_MAX_K 0x7fffffffffffffffLL
#define HZ ((int)QEL_K_HZ)
#define TASK_COMM_LEN ((int)QEL_K_TASK_COMM_LEN)
#define DISK_NAME_LEN ((int)QEL_K_DISK_NAME_LEN)
#define KERNEL_NSIG ((int)QEL_K_NSIG)
#define SIGKILL ((int)QEL_K_SIGKILL)
#define SIGSTOP ((int)QEL_K_SIGSTOP)
// SIG_DFL and SIG_IGN are marker values in the shape of handlers. Compare against them, but do not
// call them.
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)

// The codes are positive here. Kernel functions return them negated, so a failure is tested with <
// 0 or compared with -EIO and the like.
#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOTTY 25
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EDEADLK 35
#define ENAMETOOLONG 36
#define EOPNOTSUPP 95
#define ETIMEDOUT 110
// Internal to the kernel: a wait cut short by a signal returns its negative, and the signal code
// then restarts the system call or turns the result into EINTR. It must not be handed to user
// space as an ordinary error number.
#define ERESTARTSYS 512

// Error pointers occupy the top 4095 addresses, where no object lives. ERR_PTR(-12) is
// 0xfffffffffffffff4 on a 64-bit kernel, above the limit of 0xfffffffffffff001, so IS_ERR accepts
// it and PTR_ERR gives back -12.
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void*)(x) >= (unsigned long)-MAX_ERRNO)
static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
// Null is not an error pointer for IS_ERR, and PTR_ERR(nullptr) is 0, which reads as success. A
// caller that gets true here must settle the null case itself before returning PTR_ERR.
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR_VALUE((unsigned long)ptr); }

// The cast through char* drops the pointer's type, so a wrong member name is not caught. Test a
// pointer for null before converting it: the subtraction turns null into a non-null address
// whenever the member's offset is not 0.
#define container_of(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))
// Only for real arrays. With a pointer the division still compiles but gives a number unrelated to
// the element count.
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
// Both values are converted before they are compared: min_t(unsigned int, -1, 5) gives 5, since -1
// becomes 4294967295. The chosen argument is evaluated twice, so pass no expression with side
// effects.
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
// For 1025 bytes in units of 512 this is (1025 + 511) / 512 = 3. The sum is formed first, so n
// must stay at least d - 1 below the top of its type.
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define ULONG_MAX (~0UL)

// Named race points of the model's tests: compiled out, as in the model's release builds.
#define DEBUG_SYNC_POINT(name) \
    do {                       \
    } while (0)

// These four expand to nothing, so writing them in the driver's sources adds neither module
// information nor an exported symbol.
#define MODULE_VERSION(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_LICENSE(x)
#define EXPORT_SYMBOL(x)

// ---- lists (the kernel's are inline; these keep its layout, checked in qel_layout.h) ----
#include "platform/list.h"

// ---- memory ----
#define __GFP_HIGH ((gfp_t)QEL_K___GFP_HIGH)
#define __GFP_IO ((gfp_t)QEL_K___GFP_IO)
#define __GFP_FS ((gfp_t)QEL_K___GFP_FS)
#define __GFP_ZERO ((gfp_t)QEL_K___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)QEL_K___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)QEL_K___GFP_KSWAPD_RECLAIM)
#define __GFP_NOWARN ((gfp_t)QEL_K___GFP_NOWARN)
// Both ways to regain memory: the caller reclaiming by itself, which may sleep, and waking the
// background thread, which does not make the caller wait.
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
// For callers that cannot sleep, such as those holding a spinlock or running in an interrupt. Such
// a request fails sooner than a sleeping one, so its null result needs a real path.
#define GFP_ATOMIC ((gfp_t)QEL_K_GFP_ATOMIC)
#define GFP_NOWAIT ((gfp_t)QEL_K_GFP_NOWAIT)
// May sleep but starts no new I/O to regain memory. Code on the path of a block request needs
// this, since reclaim under GFP_KERNEL could issue writes that wait for that same request.
#define GFP_NOIO ((gfp_t)QEL_K_GFP_NOIO)
#define GFP_NOFS ((gfp_t)QEL_K_GFP_NOFS)
#define GFP_KERNEL ((gfp_t)QEL_K_GFP_KERNEL)
// Direct reclaim is the part that sleeps, so its bit alone decides: true for GFP_KERNEL and
// GFP_NOIO, false for GFP_ATOMIC and GFP_NOWAIT.
#define gfpflags_allow_blocking(f) (((f)&__GFP_DIRECT_RECLAIM) != 0)
#define SLAB_HWCACHE_ALIGN ((unsigned int)QEL_K_SLAB_HWCACHE_ALIGN)
#define SLAB_RECLAIM_ACCOUNT ((unsigned int)QEL_K_SLAB_RECLAIM_ACCOUNT)
#define NUMA_NO_NODE ((int)QEL_K_NUMA_NO_NODE)
// The field carries a trailing underscore because private is a keyword in C++.
#define page_private(p) ((p)->private_)
#define set_page_private(p, v) ((p)->private_ = (unsigned long)(v))

struct kmem_cache;

extern "C" {
// exported by the kernel under these names
void kfree(const void* p);
// Memory from kvmalloc or kvzalloc may have come from vmalloc instead of the slab allocator, so it
// goes back through here and not through kfree.
void kvfree(const void* p);
void kmem_cache_free(struct kmem_cache* c, void* obj);
void kmem_cache_destroy(struct kmem_cache* c);
void __free_pages(struct page* p, unsigned int order);
void* memset(void* s, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strstr(const char* h, const char* n);
char* strcpy(char* d, const char* s);
char* strncpy(char* d, const char* s, size_t n);
// Terminates the copy whenever n is not 0, and returns the length copied or a negative error if
// the text was cut. strncpy above gives neither: it pads short text with zeros and leaves text of
// n or more characters unterminated.
ssize_t strscpy(char* d, const char* s, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
// inline or macros in the kernel
void* qel_kmalloc(size_t size, gfp_t flags);
void* qel_kcalloc(size_t n, size_t size, gfp_t flags);
void* qel_kvmalloc(size_t size, gfp_t flags);
struct kmem_cache* qel_kmem_cache_create(const char* name, unsigned int size, unsigned int align,
                                         unsigned int flags, void (*ctor)(void*));
void* qel_kmem_cache_alloc(struct kmem_cache* c, gfp_t flags);
struct page* qel_alloc_pages(gfp_t flags, unsigned int order);
void* qel_page_address(const struct page* p);
}
#define kmalloc(size, flags) qel_kmalloc((size), (flags))
// Zeroing is asked for through the flag, so the plain and zeroed forms share one shim function.
// The same holds for kvzalloc and kmem_cache_zalloc.
#define kzalloc(size, flags) qel_kmalloc((size), (flags) | __GFP_ZERO)
// Both factors are passed on separately, so no product that could overflow is formed on this side
// of the boundary.
#define kcalloc(n, size, flags) qel_kcalloc((n), (size), (flags))
#define kvmalloc(size, flags) qel_kvmalloc((size), (flags))
#define kvzalloc(size, flags) qel_kvmalloc((size), (flags) | __GFP_ZERO)
#define kmem_cache_create(name, size, align, flags, ctor) qel_kmem_cache_create((name), (size), (align), (flags), (ctor))
#define kmem_cache_alloc(c, flags) qel_kmem_cache_alloc((c), (flags))
// Zeroing would wipe what a constructor had set up, so use this only with caches created with a
// null ctor.
#define kmem_cache_zalloc(c, flags) qel_kmem_cache_alloc((c), (flags) | __GFP_ZERO)
// The order is a power of two: order 3 is 8 pages, or 32 KiB with 4 KiB pages. __free_pages must
// be given the same order, as it is not looked up from the page.
#define alloc_pages(flags, order) qel_alloc_pages((flags), (order))
#define alloc_page(flags) qel_alloc_pages((flags), 0)
#define __free_page(p) __free_pages((p), 0)
static inline void* page_address(const struct page* p) { return qel_page_address(p); }
struct folio;
extern "C" {
struct folio* qel_page_folio(struct page* p);
bool qel_folio_test_anon(const struct folio* f);
struct address_space* folio_mapping(struct folio* f);
}
static inline struct folio* page_folio(struct page* p) { return qel_page_folio(p); }
static inline bool folio_test_anon(const struct folio* f) { return qel_folio_test_anon(f); }

// ---- context, locks, atomics, waits ----
struct task_struct;
extern "C" {
void down(struct semaphore* s);
// A nonzero result means that a signal ended the wait and the count was not taken, so the caller
// must not call up().
int down_interruptible(struct semaphore* s);
// Returns 0 when the semaphore was taken and 1 when it was not, the reverse of mutex_trylock and
// the rw_semaphore trylocks, which return 1 on success.
int down_trylock(struct semaphore* s);
// Unlike mutex_unlock, which belongs to the task that took the mutex, this may be called by
// another task or from an interrupt.
void up(struct semaphore* s);
int mutex_trylock(struct mutex* m);
void mutex_unlock(struct mutex* m);
bool mutex_is_locked(struct mutex* m);
void down_read(struct rw_semaphore* s);
void up_read(struct rw_semaphore* s);
void down_write(struct rw_semaphore* s);
void up_write(struct rw_semaphore* s);
int down_read_trylock(struct rw_semaphore* s);
int down_write_trylock(struct rw_semaphore* s);
int __wake_up(wait_queue_head_t* wq, unsigned int mode, int nr_exclusive, void* key);
void init_wait_entry(struct wait_queue_entry* e, int flags);
// Queues the entry and sets the task's state in one step under the queue's lock. If a signal is
// pending that the state admits, it returns -ERESTARTSYS and leaves the entry off the queue.
long prepare_to_wait_event(wait_queue_head_t* wq, struct wait_queue_entry* e, int state);
void finish_wait(wait_queue_head_t* wq, struct wait_queue_entry* e);
void complete(struct completion* c);
// Leaves the completion done for good, so later waits return at once. It needs reinit_completion
// before it can be waited on afresh, while complete() lets a single waiter through.
void complete_all(struct completion* c);
void wait_for_completion(struct completion* c);
int wait_for_completion_interruptible(struct completion* c);
// Returns 0 when the time ran out, otherwise the jiffies left, at least 1. That is the reverse of
// the 0 for success returned by wait_for_completion_interruptible.
unsigned long wait_for_completion_timeout(struct completion* c, unsigned long timeout);
bool completion_done(struct completion* c);
// Sleeps only if the caller has set a sleeping state first; in TASK_RUNNING the task stays
// runnable and comes back early. The _interruptible and _uninterruptible forms set the state
// themselves.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule(void);
void io_schedule(void);
void yield(void);
void msleep(unsigned int ms);
unsigned long msleep_interruptible(unsigned int ms);

void qel_might_sleep(const char* what);
bool qel_in_interrupt(void);
bool qel_in_atomic(void);
void qel_preempt_disable(void);
void qel_preempt_enable(void);
void qel_local_irq_save(unsigned long* flags);
void qel_local_irq_restore(unsigned long flags);
void qel_spin_lock_init(spinlock_t* l, const char* name);
void qel_spin_lock(spinlock_t* l);
void qel_spin_unlock(spinlock_t* l);
void qel_spin_lock_irq(spinlock_t* l);
void qel_spin_unlock_irq(spinlock_t* l);
void qel_spin_lock_irqsave(spinlock_t* l, unsigned long* flags);
void qel_spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
bool qel_spin_is_locked(spinlock_t* l);
void qel_sema_init(struct semaphore* s, int count, const char* name);
void qel_mutex_init(struct mutex* m, const char* name);
void qel_mutex_lock(struct mutex* m);
int qel_mutex_lock_interruptible(struct mutex* m);
void qel_mutex_destroy(struct mutex* m);
void qel_init_rwsem(struct rw_semaphore* s, const char* name);
void qel_init_waitqueue_head(wait_queue_head_t* wq, const char* name);
bool qel_waitqueue_active(wait_queue_head_t* wq);
void qel_init_completion(struct completion* c, const char* name);
void qel_reinit_completion(struct completion* c);
void qel_set_current_state(int state);
void qel_cond_resched(void);
unsigned long qel_jiffies(void);
unsigned long qel_msecs_to_jiffies(unsigned int ms);
unsigned int qel_jiffies_to_msecs(unsigned long j);
bool qel_wq_has_sleeper(wait_queue_head_t* wq);
void qel_rcu_read_lock(void);
void qel_rcu_read_unlock(void);
void qel_smp_mb(void);
void qel_smp_mb__after_atomic(void);
}
extern "C" {
void qel_smp_rmb(void);
void qel_smp_wmb(void);
void qel_smp_mb__before_atomic(void);
}
// The kernel's barriers; acquire and release accesses as the compiler builds them for the
// kernel's own smp_load_acquire/smp_store_release on this architecture.
static inline void smp_mb(void) { qel_smp_mb(); }
static inline void smp_rmb(void) { qel_smp_rmb(); }
static inline void smp_wmb(void) { qel_smp_wmb(); }
#define smp_mb__before_atomic() qel_smp_mb__before_atomic()
#define smp_mb__after_atomic() qel_smp_mb__after_atomic()
// Stops the compiler from moving or caching memory accesses across this point. It emits no
// instruction, so it does not order what other CPUs see.
#define barrier() __asm__ __volatile__("" : : : "memory")
// On x86-64 the kernel's acquire load is a plain load and a compiler barrier, its release store
// a compiler barrier and a plain store: what these compile to.
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
// What was written before the release is visible to a CPU whose smp_load_acquire reads the stored
// value, so the two must be used as a pair on the same variable. A store-release followed by a
// load of another variable may still pass each other; that needs smp_mb().
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

// ---- work items ----
typedef void (*work_func_t)(struct work_struct* work);
struct workqueue_struct;
extern "C" {
extern struct workqueue_struct* system_wq;
void qel_init_work(struct work_struct* w, work_func_t fn);
bool qel_queue_work(struct workqueue_struct* wq, struct work_struct* w);
bool flush_work(struct work_struct* w);
// Waits for a running handler to finish, so it must not be called from that handler or while
// holding a lock the handler takes. flush_work has the same rule. The memory that holds the work
// may be freed only after such a wait.
bool cancel_work_sync(struct work_struct* w);
}
#define INIT_WORK(w, f) qel_init_work((w), (f))
// Returns false when the item is already pending. The two requests then share one run, so the
// handler must pick up all outstanding work and not count its calls.
static inline bool queue_work(struct workqueue_struct* wq, struct work_struct* w) { return qel_queue_work(wq, w); }
static inline bool schedule_work(struct work_struct* w) { return qel_queue_work(system_wq, w); }
// For wakers that have just stored the condition: it includes the full barrier that the bare
// waitqueue_active lacks. Without it, the waker could see an empty queue while the sleeper still
// sees the old condition, and the wakeup would be lost.
static inline bool wq_has_sleeper(wait_queue_head_t* wq) { return qel_wq_has_sleeper(wq); }
static inline void rcu_read_lock(void) { qel_rcu_read_lock(); }
static inline void rcu_read_unlock(void) { qel_rcu_read_unlock(); }
// A macro so that __func__ names the function that uses it and not a wrapper. The wait macros
// below expand it inside their caller too.
#define might_sleep() qel_might_sleep(__func__)
static inline bool in_interrupt(void) { return qel_in_interrupt(); }
static inline bool in_atomic(void) { return qel_in_atomic(); }
static inline void preempt_disable(void) { qel_preempt_disable(); }
static inline void preempt_enable(void) { qel_preempt_enable(); }
// A macro because the shim fills the variable through its address: flags must be an unsigned long
// variable of the caller's, and the same one goes to local_irq_restore.
#define local_irq_save(flags) qel_local_irq_save(&(flags))
#define local_irq_restore(flags) qel_local_irq_restore(flags)

// Locks keep their class by the text of the init expression, as the model does; a statically
// defined one gets the kernel's unlocked image (and its address as its class).
#define spin_lock_init(l) qel_spin_lock_init((l), #l)
// Being constexpr, it lets a lock with static storage be initialised at compile time, so no
// constructor has to run before its first use. The name must outlive the lock;
// __SPIN_LOCK_UNLOCKED passes a string literal.
constexpr spinlock_t qel_spinlock_named(const char* name)
{
	spinlock_t l{};
#if QEL_HAS_spinlock_dep_name
	// The field exists only in kernels configured with lock dependency names; elsewhere the
	// parameter is discarded to avoid a warning for an unused one.
	l.dep_name = name;
#else
	(void)name;
#endif
	return l;
}
#define __SPIN_LOCK_UNLOCKED(x) qel_spinlock_named(#x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
static inline void spin_lock(spinlock_t* l) { qel_spin_lock(l); }
static inline void spin_unlock(spinlock_t* l) { qel_spin_unlock(l); }
static inline void spin_lock_irq(spinlock_t* l) { qel_spin_lock_irq(l); }
// Turns interrupts on whatever their state was before the lock. Code that may be entered with
// interrupts already off needs spin_lock_irqsave and spin_unlock_irqrestore instead.
static inline void spin_unlock_irq(spinlock_t* l) { qel_spin_unlock_irq(l); }
#define spin_lock_irqsave(l, flags) qel_spin_lock_irqsave((l), &(flags))
static inline void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) { qel_spin_unlock_irqrestore(l, flags); }
// Says that somebody holds the lock, not that the caller does, and the answer may be stale on
// return. Do not base a locking decision on it.
static inline bool spin_is_locked(spinlock_t* l) { return qel_spin_is_locked(l); }
#define sema_init(s, count) qel_sema_init((s), (count), #s)
#define mutex_init(m) qel_mutex_init((m), #m)
static inline void mutex_lock(struct mutex* m) { qel_mutex_lock(m); }
static inline int mutex_lock_interruptible(struct mutex* m) { return qel_mutex_lock_interruptible(m); }
static inline void mutex_destroy(struct mutex* m) { qel_mutex_destroy(m); }
#define init_rwsem(s) qel_init_rwsem((s), #s)

#define ATOMIC_INIT(i) {i}
// Relaxed, like atomic_set and the plain inc, dec, add and sub: the access is indivisible but
// orders nothing around it. Where order matters, add smp_mb__before_atomic or smp_mb__after_atomic
// to the modifying ones, or use a form that returns a value.
static inline int atomic_read(const atomic_t* v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t* v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_inc(atomic_t* v) { __atomic_fetch_add(&v->counter, 1, __ATOMIC_RELAXED); }
static inline void atomic_dec(atomic_t* v) { __atomic_fetch_sub(&v->counter, 1, __ATOMIC_RELAXED); }
static inline void atomic_add(int i, atomic_t* v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_sub(int i, atomic_t* v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }
// The forms that return a value are sequentially consistent, as the kernel's fully ordered ones
// must be. The _return names give the new value and the fetch_ names the old one: from 4,
// atomic_inc_return gives 5 and atomic_fetch_add(1, v) gives 4.
static inline int atomic_inc_return(atomic_t* v) { return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_return(atomic_t* v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_add_return(int i, atomic_t* v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t* v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
// Only the caller that takes the counter from 1 to 0 sees true, so exactly one of several droppers
// of a reference does the cleanup. Reading the counter after a plain atomic_dec would not give
// that.
static inline bool atomic_dec_and_test(atomic_t* v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0; }
static inline bool atomic_inc_and_test(atomic_t* v) { return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int atomic_xchg(atomic_t* v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
// Returns the value found, so success is a result equal to old. With the counter at 5, (v, 5, 7)
// stores 7 and returns 5; with the counter at 6 it stores nothing and returns 6, because the
// builtin writes the found value into the local old. The false argument asks for the strong form,
// which does not fail without cause.
static inline int atomic_cmpxchg(atomic_t* v, int old, int n) {
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
// Ordered although it returns nothing, unlike atomic_and below, which is relaxed. bdev_set_flag
// and bdev_clear_flag go through this and atomic_andnot where the device keeps its flags in one
// word.
static inline void atomic_or(int i, atomic_t* v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); }
// Clears the bits that are set in i: a counter of 7 with i = 2 becomes 5.
static inline void atomic_andnot(int i, atomic_t* v) { __atomic_fetch_and(&v->counter, ~i, __ATOMIC_SEQ_CST); }
static inline long long atomic64_read(const atomic64_t* v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic64_set(atomic64_t* v, long long i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic64_inc(atomic64_t* v) { __atomic_fetch_add(&v->counter, 1, __ATOMIC_RELAXED); }
static inline void atomic64_add(long long i, atomic64_t* v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }
static inline int atomic_fetch_add(int i, atomic_t* v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_fetch_sub(int i, atomic_t* v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_fetch_or(int i, atomic_t* v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); }
// Returns the word as it was before, so a caller can tell whether it was the one that cleared the
// bit.
static inline int atomic_fetch_andnot(int i, atomic_t* v) { return __atomic_fetch_and(&v->counter, ~i, __ATOMIC_SEQ_CST); }
static inline void atomic_and(int i, atomic_t* v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); }
static inline bool atomic_sub_and_test(int i, atomic_t* v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST) == 0; }
// Returns success as a bool and, on failure, stores the value found in *old. A retry loop
// therefore needs no fresh read.
static inline bool atomic_try_cmpxchg(atomic_t* v, int* old, int n) {
    return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// Adds a unless the counter equals u, and tells whether it added. With a = 1 and u = 0, a counter
// of 3 is tried as 3 to 4; if another CPU has made it 0 meanwhile, the exchange fails, c becomes
// 0, and the next pass returns false without touching the counter.
static inline bool atomic_add_unless(atomic_t* v, int a, int u) {
    int c = atomic_read(v);
    do {
        if (c == u) return false;
    } while (!atomic_try_cmpxchg(v, &c, c + a));
    return true;
}
// Takes a reference only if one still exists. A lookup that can meet an object whose last
// reference is just being dropped needs this, since a plain increment would revive it during its
// teardown.
static inline bool atomic_inc_not_zero(atomic_t* v) { return atomic_add_unless(v, 1, 0); }
#define ATOMIC64_INIT(i) {i}
// The plain 64-bit operations are relaxed and those that return a value are fully ordered, the
// same split as for atomic_t.
static inline void atomic64_sub(long long i, atomic64_t* v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic64_dec(atomic64_t* v) { __atomic_fetch_sub(&v->counter, 1, __ATOMIC_RELAXED); }
static inline long long atomic64_fetch_add(long long i, atomic64_t* v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long long atomic64_add_return(long long i, atomic64_t* v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long long atomic64_sub_return(long long i, atomic64_t* v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long long atomic64_inc_return(atomic64_t* v) { return atomic64_add_return(1, v); }
static inline long long atomic64_dec_return(atomic64_t* v) { return atomic64_sub_return(1, v); }
static inline bool atomic64_dec_and_test(atomic64_t* v) { return atomic64_sub_return(1, v) == 0; }
static inline bool atomic64_sub_and_test(long long i, atomic64_t* v) { return atomic64_sub_return(i, v) == 0; }
static inline long long atomic64_xchg(atomic64_t* v, long long n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static inline long long atomic64_cmpxchg(atomic64_t* v, long long old, long long n) {
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

// ---- per-CPU data (the kernel's per-CPU allocator and operations) ----
#define __percpu
extern "C" {
void* qel_alloc_percpu(size_t size, size_t align);
void free_percpu(void* p);
void* qel_per_cpu_ptr(void* p, int cpu);
void* qel_this_cpu_ptr(void* p);
int qel_next_possible_cpu(int cpu);
unsigned int qel_nr_cpu_ids(void);
void qel_this_cpu_add_4(void* p, int v);
void qel_this_cpu_add_8(void* p, long v);
int qel_this_cpu_add_return_4(void* p, int v);
long qel_this_cpu_add_return_8(void* p, long v);
int qel_this_cpu_read_4(void* p);
long qel_this_cpu_read_8(void* p);
void qel_this_cpu_write_4(void* p, int v);
void qel_this_cpu_write_8(void* p, long v);
}
#define nr_cpu_ids qel_nr_cpu_ids()
// Starts from -1 so that CPU 0 is found as well, and ends at the first number not below
// nr_cpu_ids. With CPUs 0, 1 and 3 possible and nr_cpu_ids 4, it visits just those three. Possible
// CPUs include those now offline, so a sum over the copies keeps what they had counted.
#define for_each_possible_cpu(cpu) for ((cpu) = qel_next_possible_cpu(-1); (cpu) < (int)nr_cpu_ids; (cpu) = qel_next_possible_cpu(cpu))
// The result is a per-CPU handle and not an ordinary address: reach a copy through per_cpu_ptr,
// this_cpu_ptr or the this_cpu_ operations, and release it with free_percpu.
#define alloc_percpu(type) ((type*)qel_alloc_percpu(sizeof(type), alignof(type)))
#define per_cpu_ptr(p, cpu) ((__typeof__(p))qel_per_cpu_ptr((void*)(p), (cpu)))
// Points at the copy of the CPU running now and keeps pointing there if the task moves. Hold
// preemption off while using it, or use the this_cpu_ operations for a single update.
#define this_cpu_ptr(p) ((__typeof__(p))qel_this_cpu_ptr((void*)(p)))
#define raw_cpu_ptr(p) this_cpu_ptr(p)
template <class T> static inline void qel_pcpu_add(T* p, long v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "per-CPU operations on 4- or 8-byte integers");
    // The branch is chosen at compile time by the size of T. Narrowing to int is harmless for
    // 4-byte counters, unsigned ones too: adding -1 wraps modulo 2^32 and so subtracts 1.
    if constexpr (sizeof(T) == 4) qel_this_cpu_add_4((void*)p, (int)v); else qel_this_cpu_add_8((void*)p, v);
}
template <class T> static inline T qel_pcpu_add_return(T* p, long v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "per-CPU operations on 4- or 8-byte integers");
    if constexpr (sizeof(T) == 4) return (T)qel_this_cpu_add_return_4((void*)p, (int)v); else return (T)qel_this_cpu_add_return_8((void*)p, v);
}
// Reads the current CPU's copy only. A total needs for_each_possible_cpu with per_cpu_ptr.
template <class T> static inline T qel_pcpu_read(T* p) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "per-CPU operations on 4- or 8-byte integers");
    if constexpr (sizeof(T) == 4) return (T)qel_this_cpu_read_4((void*)p); else return (T)qel_this_cpu_read_8((void*)p);
}
template <class T> static inline void qel_pcpu_write(T* p, long v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "per-CPU operations on 4- or 8-byte integers");
    if constexpr (sizeof(T) == 4) qel_this_cpu_write_4((void*)p, (int)v); else qel_this_cpu_write_8((void*)p, v);
}
// Takes the counter itself and not a pointer, as in this_cpu_add(stats->count, 1) with stats from
// alloc_percpu. Only its address is formed here; the shim turns that into this CPU's copy.
#define this_cpu_add(pcp, v) qel_pcpu_add(&(pcp), (long)(v))
// The cast comes before the minus sign: an unsigned int 1 becomes -1, whereas negating it first
// would give 4294967295 and add that to an 8-byte counter.
#define this_cpu_sub(pcp, v) qel_pcpu_add(&(pcp), -(long)(v))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, v) qel_pcpu_add_return(&(pcp), (long)(v))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_read(pcp) qel_pcpu_read(&(pcp))
#define this_cpu_write(pcp, v) qel_pcpu_write(&(pcp), (long)(v))

// ---- RCU and sleepable RCU ----
typedef void (*rcu_callback_t)(struct rcu_head* head);
extern "C" {
// Sleeps until the readers that were already running have finished, so it must not be called
// inside rcu_read_lock. Unpublish the pointer first, then wait, then free; readers that start
// later can no longer find the object.
void synchronize_rcu(void);
// The callback may run in softirq context, so it must not sleep. It gets only the rcu_head and
// finds its object with container_of.
void call_rcu(struct rcu_head* head, rcu_callback_t func);
// Waits for callbacks already queued by call_rcu, which synchronize_rcu does not do. A module
// needs it before unloading, or a late callback would run code that is gone.
void rcu_barrier(void);
// Waits only for readers of this one srcu_struct, who may sleep. Calling it from inside a read
// section of the same structure waits for itself.
void synchronize_srcu(struct srcu_struct* ssp);
void cleanup_srcu_struct(struct srcu_struct* ssp);
bool qel_rcu_read_lock_held(void);
int qel_init_srcu_struct(struct srcu_struct* ssp, const char* name);
// The returned index says which reader count was raised. The matching unlock must get that same
// value, so keep it per caller and not in shared data.
int qel_srcu_read_lock(struct srcu_struct* ssp);
void qel_srcu_read_unlock(struct srcu_struct* ssp, int idx);
bool qel_srcu_read_lock_held(const struct srcu_struct* ssp);
void qel_synchronize_rcu_tasks(void);
}
static inline bool rcu_read_lock_held(void) { return qel_rcu_read_lock_held(); }
static inline void synchronize_rcu_tasks(void) { qel_synchronize_rcu_tasks(); }
// The caller must be inside a read section; the macro does not test that. The single volatile load
// is enough because reads through the loaded pointer depend on its value.
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
// For updaters that hold the lock guarding the pointer. The condition is evaluated and its result
// dropped, so it records the rule without enforcing it.
#define rcu_dereference_protected(p, c) ((void)(c), READ_ONCE(p))
#define rcu_access_pointer(p) READ_ONCE(p)
// The release store makes the object's fields visible before the pointer to it, so fill in the
// object first. RCU_INIT_POINTER gives no such order and suits storing null, or a structure no
// reader can reach yet.
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define init_srcu_struct(ssp) qel_init_srcu_struct((ssp), #ssp)
static inline int srcu_read_lock(struct srcu_struct* ssp) { return qel_srcu_read_lock(ssp); }
static inline void srcu_read_unlock(struct srcu_struct* ssp, int idx) { qel_srcu_read_unlock(ssp, idx); }
static inline bool srcu_read_lock_held(const struct srcu_struct* ssp) { return qel_srcu_read_lock_held(ssp); }
#define srcu_dereference(p, ssp) ((void)(ssp), READ_ONCE(p))

#define init_waitqueue_head(wq) qel_init_waitqueue_head((wq), #wq)
#define TASK_RUNNING ((int)QEL_K_TASK_RUNNING)
#define TASK_INTERRUPTIBLE ((int)QEL_K_TASK_INTERRUPTIBLE)
#define TASK_UNINTERRUPTIBLE ((int)QEL_K_TASK_UNINTERRUPTIBLE)
#define WQ_FLAG_EXCLUSIVE ((unsigned int)QEL_K_WQ_FLAG_EXCLUSIVE)
#define MAX_SCHEDULE_TIMEOUT ((long)QEL_K_MAX_SCHEDULE_TIMEOUT)
// Wakes at most one exclusive waiter but all non-exclusive ones. The wait macros below queue their
// entry with flags 0, thus non-exclusive, so even this form wakes each task waiting through them,
// and each tests its condition again.
#define wake_up(wq) __wake_up((wq), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, nullptr)
// A count of 0 sets no limit on the exclusive waiters woken.
#define wake_up_all(wq) __wake_up((wq), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible(wq) __wake_up((wq), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(wq) __wake_up((wq), TASK_INTERRUPTIBLE, 0, nullptr)
// A bare look at the queue without a barrier. Use it under the queue's lock or after an explicit
// smp_mb(); otherwise use wq_has_sleeper.
static inline bool waitqueue_active(wait_queue_head_t* wq) { return qel_waitqueue_active(wq); }

// The kernel's condition wait: queue the entry, test, sleep, re-test.
#define ___qel_wait_event(wq, condition, state, timeout_expr, ret_cond)            \
    ({                                                                             \
        long __ret = (timeout_expr);                                               \
        might_sleep();                                                             \
        if (!(condition)) {                                                        \
            struct wait_queue_entry __we;                                          \
            init_wait_entry(&__we, 0);                                             \
            for (;;) {                                                             \
                long __int = prepare_to_wait_event((wq), &__we, (state));          \
                if (condition) break;                                              \
                if (__int) { __ret = __int; break; }                               \
                __ret = schedule_timeout(__ret);                                   \
                if ((condition)) { if (!__ret) __ret = 1; break; }                 \
                if (ret_cond) break;                                               \
            }                                                                      \
            finish_wait((wq), &__we);                                              \
        }                                                                          \
        __ret;                                                                     \
    })
// Takes the queue itself, not its address. The condition is pasted in and evaluated several times,
// so it must bear repetition. Returns 0 once it holds, or -ERESTARTSYS after a signal; the
// condition is tested before the signal result, so a true condition wins when both happen.
#define wait_event_interruptible(wq, condition) \
    ({ long __r = ___qel_wait_event(&(wq), condition, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0); \
       (int)(__r < 0 ? __r : 0); })
// No wakeup is lost between test and sleep: the entry is queued and the state set before the
// condition is tested again, so a wake_up in that gap makes the task runnable and schedule_timeout
// returns early. The waker must change the condition before it wakes.
#define wait_event(wq, condition) \
    ((void)___qel_wait_event(&(wq), condition, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0))
// The last argument names the macro's own __ret, which works because it is pasted inside. With a
// timeout of 100 jiffies and a wakeup after 40 that makes the condition true, the result is 60; if
// it turns true just as the time runs out, 0 is raised to 1. So 0 means timed out and a negative
// value means a signal.
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    ___qel_wait_event(&(wq), condition, TASK_INTERRUPTIBLE, (long)(timeout), __ret == 0)
// As above but deaf to signals, so for a timeout above 0 the result is 0 when the time ran out and
// otherwise the jiffies left. The timeout is in jiffies; convert with msecs_to_jiffies.
#define wait_event_timeout(wq, condition, timeout) \
    ___qel_wait_event(&(wq), condition, TASK_UNINTERRUPTIBLE, (long)(timeout), __ret == 0)

#define init_completion(c) qel_init_completion((c), #c)
static inline void reinit_completion(struct completion* c) { qel_reinit_completion(c); }

// ---- tasks and time ----
#define CAP_SYS_ADMIN ((int)QEL_K_CAP_SYS_ADMIN)
#define IOPRIO_CLASS_SHIFT ((int)QEL_K_IOPRIO_CLASS_SHIFT)
#define IOPRIO_CLASS_NONE ((int)QEL_K_IOPRIO_CLASS_NONE)
#define IOPRIO_CLASS_RT ((int)QEL_K_IOPRIO_CLASS_RT)
#define IOPRIO_CLASS_BE ((int)QEL_K_IOPRIO_CLASS_BE)
#define IOPRIO_CLASS_IDLE ((int)QEL_K_IOPRIO_CLASS_IDLE)
#define IOPRIO_CLASS_INVALID ((int)QEL_K_IOPRIO_CLASS_INVALID)
// Class above, level below: with a shift of 13, class 1 and level 4 give 8196, and
// IOPRIO_PRIO_CLASS(8196) gives 1 back. The level is not masked, so it must fit under the shift.
#define IOPRIO_PRIO_VALUE(cls, lvl) (((cls) << IOPRIO_CLASS_SHIFT) | (lvl))
#define IOPRIO_PRIO_CLASS(p) (((p) >> IOPRIO_CLASS_SHIFT) & 7)
#define SCHED_NORMAL ((unsigned int)QEL_K_SCHED_NORMAL)
#define SCHED_FIFO ((unsigned int)QEL_K_SCHED_FIFO)
#define SCHED_RR ((unsigned int)QEL_K_SCHED_RR)
#define SCHED_BATCH ((unsigned int)QEL_K_SCHED_BATCH)
#define SCHED_IDLE ((unsigned int)QEL_K_SCHED_IDLE)
#define SCHED_DEADLINE ((unsigned int)QEL_K_SCHED_DEADLINE)
#define PF_NOFREEZE ((unsigned int)QEL_K_PF_NOFREEZE)
#define PF_LOCAL_THROTTLE ((unsigned int)QEL_K_PF_LOCAL_THROTTLE)
#define PF_KTHREAD ((unsigned int)QEL_K_PF_KTHREAD)
#define TIF_SIGPENDING ((int)QEL_K_TIF_SIGPENDING)

extern "C" {
void set_user_nice(struct task_struct* t, long nice);
void flush_signals(struct task_struct* t);
int qel_sigprocmask(int how, sigset_t* set, sigset_t* oldset);
void qel_sigfillset(sigset_t* s);
bool qel_fatal_signal_pending(struct task_struct* t);
bool capable(int cap);
// Returns 1 if the task was asleep and has been woken, 0 if it was already running.
int wake_up_process(struct task_struct* t);
// Gives the time of the last timer tick without reading the clock: cheaper, but up to a tick
// behind ktime_get_real_ts64.
void ktime_get_coarse_real_ts64(struct timespec64* ts);
void ktime_get_real_ts64(struct timespec64* ts);

struct task_struct* qel_get_current(void);
int qel_raw_smp_processor_id(void);
void qel_task_lock(struct task_struct* t);
void qel_task_unlock(struct task_struct* t);
int qel_task_nice(const struct task_struct* t);
void qel_set_task_comm_locked(struct task_struct* t, const char* src, size_t len);
bool qel_signal_pending(struct task_struct* t);
void qel_clear_tsk_thread_flag(struct task_struct* t, int flag);
void qel_set_tsk_thread_flag(struct task_struct* t, int flag);
bool qel_test_tsk_thread_flag(struct task_struct* t, int flag);
}
// A macro, as are jiffies and nr_cpu_ids: a variable or member with one of these names would be
// replaced by the call.
#define current qel_get_current()
// The CPU the caller runs on now; it may run on another one a moment later.
static inline int raw_smp_processor_id(void) { return qel_raw_smp_processor_id(); }
static inline void task_lock(struct task_struct* t) { qel_task_lock(t); }
static inline void task_unlock(struct task_struct* t) { qel_task_unlock(t); }
static inline int task_nice(const struct task_struct* t) { return qel_task_nice(t); }
// The caller holds task_lock (the kernel's __set_task_comm would take it again).
#define __set_task_comm(t, src, len) qel_set_task_comm_locked((t), (src), (len))
static inline bool signal_pending(struct task_struct* t) { return qel_signal_pending(t); }
static inline bool fatal_signal_pending(struct task_struct* t) { return qel_fatal_signal_pending(t); }
static inline void sigfillset(sigset_t* s) { qel_sigfillset(s); }
// The kernel's own, under a name of the shim's (user-mode Linux renames it at build time).
static inline int sigprocmask(int how, sigset_t* set, sigset_t* oldset) { return qel_sigprocmask(how, set, oldset); }
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
// Lowers only the flag. With TIF_SIGPENDING the queued signals stay queued, and the kernel may
// raise the flag again when it recomputes it.
static inline void clear_tsk_thread_flag(struct task_struct* t, int f) { qel_clear_tsk_thread_flag(t, f); }
static inline void set_tsk_thread_flag(struct task_struct* t, int f) { qel_set_tsk_thread_flag(t, f); }
static inline bool test_tsk_thread_flag(struct task_struct* t, int f) { return qel_test_tsk_thread_flag(t, f); }
#define clear_thread_flag(f) clear_tsk_thread_flag(current, (f))
// Each use reads the counter anew. It wraps, so compare two readings by their signed difference
// and not with a plain less-than.
#define jiffies qel_jiffies()
// Rounds up so that a short wait does not become none: with HZ at 250, 1 ms becomes 1 jiffy, which
// is 4 ms.
static inline unsigned long msecs_to_jiffies(unsigned int ms) { return qel_msecs_to_jiffies(ms); }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return qel_jiffies_to_msecs(j); }
static inline void set_current_state(int state) { qel_set_current_state(state); }
// Both names reach the same shim function here, so the underscored one is neither cheaper nor
// weaker. Set the state before testing the wait condition, not after.
static inline void __set_current_state(int state) { qel_set_current_state(state); }
static inline void cond_resched(void) { qel_cond_resched(); }

// ---- user memory, files, iterators ----
#define FMODE_READ ((fmode_t)QEL_K_FMODE_READ)
#define FMODE_WRITE ((fmode_t)QEL_K_FMODE_WRITE)
#define O_DIRECT_K ((unsigned int)QEL_K_O_DIRECT)
#define FALLOC_FL_KEEP_SIZE ((int)QEL_K_FALLOC_FL_KEEP_SIZE)
// The kernel accepts this only together with FALLOC_FL_KEEP_SIZE.
#define FALLOC_FL_PUNCH_HOLE ((int)QEL_K_FALLOC_FL_PUNCH_HOLE)
#define FALLOC_FL_ZERO_RANGE ((int)QEL_K_FALLOC_FL_ZERO_RANGE)
// Seen from the iterator: as a source its memory supplies the data, as for a write to a file; as a
// destination it receives the data, as for a read.
#define ITER_SOURCE 1
#define ITER_DEST 0
struct poll_table_struct;
extern "C" {
// Returns null if the descriptor is not open. Otherwise the caller owns a reference and must drop
// it with fput; get_file adds another to a file already held.
struct file* fget(unsigned int fd);
void fput(struct file* f);
// The iterator keeps a pointer to the iov array and does not copy it, so the array must live as
// long as the iterator is used.
void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov,
                   unsigned long nr_segs, size_t count);
unsigned long qel_copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long qel_copy_to_user(void __user* to, const void* from, unsigned long n);
bool qel_access_ok(const void __user* addr, unsigned long n);
struct file* qel_get_file(struct file* f);
size_t qel_iov_iter_count(const struct iov_iter* i);
size_t qel_copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i);
size_t qel_copy_from_iter(void* addr, size_t bytes, struct iov_iter* i);
}
// Returns the number of bytes not copied, so 0 is success, and a caller usually turns anything
// else into -EFAULT. It may sleep on a page fault, so do not call it under a spinlock.
static inline unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) { return qel_copy_from_user(to, from, n); }
static inline unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) { return qel_copy_to_user(to, from, n); }
// Checks only that the range lies in user address space. The memory may still be unmapped, so the
// result of the copy must be tested as well.
static inline bool access_ok(const void __user* addr, unsigned long n) { return qel_access_ok(addr, n); }
static inline struct file* get_file(struct file* f) { return qel_get_file(f); }
static inline struct inode* file_inode(const struct file* f) { return f->f_inode; }
static inline size_t iov_iter_count(const struct iov_iter* i) { return qel_iov_iter_count(i); }
// Returns the number of bytes copied, the reverse of copy_to_user, and moves the iterator on by
// that much. A result below b means that the iterator ran out or a fault stopped the copy.
static inline size_t copy_to_iter(const void* a, size_t b, struct iov_iter* i) { return qel_copy_to_iter(a, b, i); }
static inline size_t copy_from_iter(void* a, size_t b, struct iov_iter* i) { return qel_copy_from_iter(a, b, i); }

// ---- log, symbols, character devices ----
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KSYM_NAME_LEN 512
extern "C" {
int _printk(const char* fmt, ...);
int vprintk(const char* fmt, va_list args);
// Returns the length the full text would have had, which may exceed the buffer: 12 characters into
// a size of 8 store 7 and a terminator, and return 12. Check the result against size before using
// it as an offset.
int snprintf(char* buf, size_t size, const char* fmt, ...);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int sprint_symbol_no_offset(char* buffer, unsigned long address);
bool ibt_call_target_ok(const void* fn);
// With major 0 the kernel picks a free major and returns it; with a given major, success is 0.
// Failure is negative in both cases. __unregister_chrdev needs the same major, baseminor and
// count.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const struct file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name);
extern struct module __this_module;
}
#define printk(...) _printk(__VA_ARGS__)
#define ksnprintf snprintf
#define kvsnprintf vsnprintf
#define THIS_MODULE (&__this_module)

// ---- red-black trees ----
#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// Only hangs the node in as a leaf; rb_insert_color must follow to rebalance the tree. The caller
// finds the place by walking down: link is the address of the empty child pointer, or of the
// root's rb_node with a null parent if the tree is empty.
static inline void rb_link_node(struct rb_node* node, struct rb_node* parent, struct rb_node** link) {
    // Nodes are aligned, so the low bits of the parent's address are 0, and a 0 colour bit means
    // red, the colour a new leaf must have.
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}
static inline struct rb_node* rb_parent(const struct rb_node* n) {
    // Masks off the two low bits, which hold the colour: a stored 0x1041 gives the parent 0x1040.
    // The root gives null.
    return (struct rb_node*)(n->__rb_parent_color & ~3UL);
}
extern "C" {
void rb_insert_color(struct rb_node* node, struct rb_root* root);
void rb_erase(struct rb_node* node, struct rb_root* root);
struct rb_node* rb_first(const struct rb_root* root);
struct rb_node* rb_last(const struct rb_root* root);
// Returns null after the last node. It walks the node's own links, so when erasing during a walk,
// fetch the next node before calling rb_erase.
struct rb_node* rb_next(const struct rb_node* node);
struct rb_node* rb_prev(const struct rb_node* node);
}

// ---- xarray (a disk's partitions) ----
typedef unsigned int xa_mark_t;
#define XA_PRESENT ((xa_mark_t)QEL_K_XA_PRESENT)
extern "C" {
// Returns null for an empty index. The lookup protects only itself, so the caller must keep the
// entry alive by RCU or a reference.
void* xa_load(struct xarray* xa, unsigned long index);
// Stores the index of the entry found in *indexp, so a walk adds 1 before the next call. max
// itself is included in the search.
void* xa_find(struct xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter);
}

// ---- block layer ----
enum req_op {
    REQ_OP_READ = (int)QEL_K_REQ_OP_READ,
    REQ_OP_WRITE = (int)QEL_K_REQ_OP_WRITE,
    REQ_OP_FLUSH = (int)QEL_K_REQ_OP_FLUSH,
    REQ_OP_DISCARD = (int)QEL_K_REQ_OP_DISCARD,
    REQ_OP_SECURE_ERASE = (int)QEL_K_REQ_OP_SECURE_ERASE,
    REQ_OP_WRITE_ZEROES = (int)QEL_K_REQ_OP_WRITE_ZEROES,
};
#define REQ_OP_BITS ((int)QEL_K_REQ_OP_BITS)
// The operation occupies the low bits of the word and the REQ_ flags lie above, so an opf must go
// through bio_op_of before it is compared with a REQ_OP_ value.
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
#define REQ_SYNC ((blk_opf_t)QEL_K_REQ_SYNC)
#define REQ_META ((blk_opf_t)QEL_K_REQ_META)
#define REQ_FUA ((blk_opf_t)QEL_K_REQ_FUA)
#define REQ_PREFLUSH ((blk_opf_t)QEL_K_REQ_PREFLUSH)
static inline enum req_op bio_op_of(blk_opf_t opf) { return (enum req_op)(opf & REQ_OP_MASK); }
#define bio_op(bio) bio_op_of((bio)->bi_opf)
// The kernel gives operations that send data or changes to the device odd numbers. Discard, 3,
// thus counts as a write, while flush, 2, does not.
static inline bool op_is_write(blk_opf_t op) { return (op & 1) != 0; }
#define bio_data_dir(bio) (op_is_write((bio)->bi_opf) ? 1 : 0)
#define READ 0
#define WRITE 1
// Block status codes are a numbering of their own and not errno values; convert with
// blk_status_to_errno before returning one as an error.
#define BLK_STS_OK ((blk_status_t)QEL_K_BLK_STS_OK)
#define BLK_STS_NOTSUPP ((blk_status_t)QEL_K_BLK_STS_NOTSUPP)
#define BLK_STS_NOSPC ((blk_status_t)QEL_K_BLK_STS_NOSPC)
#define BLK_STS_RESOURCE ((blk_status_t)QEL_K_BLK_STS_RESOURCE)
#define BLK_STS_IOERR ((blk_status_t)QEL_K_BLK_STS_IOERR)
// These are bit numbers, which bio_flagged and its companions shift into masks. The BD_ flags
// below are masks already.
#define BIO_CLONED ((unsigned int)QEL_K_BIO_CLONED)
#define BIO_CHAIN ((unsigned int)QEL_K_BIO_CHAIN)
#define BIO_REMAPPED ((unsigned int)QEL_K_BIO_REMAPPED)
#if !QEL_HAS_K_BD_HAS_SUBMIT_BIO
// Before 6.12 (6.1): the flags are fields of their own and there is no request-entry bit (the
// kernel reads the table's submit_bio itself, so a hook swaps the table alone); these numbers
// are the driver's, as 6.12 has them. The open modes likewise (kernel/compat.c maps them).
#define QEL_K_BD_PARTNO 255
// The flags begin at bit 8 because the mask 255 leaves the low eight bits to the partition number.
#define QEL_K_BD_READ_ONLY (1u << 8)
#define QEL_K_BD_WRITE_HOLDER (1u << 9)
#define QEL_K_BD_HAS_SUBMIT_BIO (1u << 10)
#define QEL_K_BLK_OPEN_READ (1u << 0)
#define QEL_K_BLK_OPEN_WRITE (1u << 1)
#define QEL_K_BLK_OPEN_EXCL (1u << 2)
#endif
#define BD_READ_ONLY ((unsigned int)QEL_K_BD_READ_ONLY)
#define BD_WRITE_HOLDER ((unsigned int)QEL_K_BD_WRITE_HOLDER)
#define BD_HAS_SUBMIT_BIO ((unsigned int)QEL_K_BD_HAS_SUBMIT_BIO)
#define BD_PARTNO ((unsigned int)QEL_K_BD_PARTNO)
#define BLK_FEAT_WRITE_CACHE ((unsigned int)QEL_K_BLK_FEAT_WRITE_CACHE)
#define BLK_FEAT_FUA ((unsigned int)QEL_K_BLK_FEAT_FUA)
#define BLK_OPEN_READ ((unsigned int)QEL_K_BLK_OPEN_READ)
#define BLK_OPEN_WRITE ((unsigned int)QEL_K_BLK_OPEN_WRITE)
#define BLK_OPEN_EXCL ((unsigned int)QEL_K_BLK_OPEN_EXCL)
#define GENHD_FL_REMOVABLE ((int)QEL_K_GENHD_FL_REMOVABLE)
#define GENHD_FL_HIDDEN ((int)QEL_K_GENHD_FL_HIDDEN)
#define GENHD_FL_NO_PART ((int)QEL_K_GENHD_FL_NO_PART)
#define QEL_HAVE_SUPER_BLOCK 1
#define BIOSET_NEED_BVECS ((int)QEL_K_BIOSET_NEED_BVECS)
#if !QEL_HAS_K_BD_HAS_SUBMIT_BIO
// Before 6.12: kernel/compat.c opens by number (a handle stands for the file), adds disks (with
// a table of the old open and release arguments) and measures cuts; freezing has its old names.
#define bdev_file_open_by_dev qel_bdev_file_open_by_dev
#define file_bdev qel_file_bdev
#define bdev_fput qel_bdev_fput
#define bio_split_rw_at qel_bio_split_rw_at
#define device_add_disk qel_device_add_disk
#define bdev_freeze freeze_bdev
#define bdev_thaw thaw_bdev
#endif
#define BIOSET_NEED_RESCUER ((int)QEL_K_BIOSET_NEED_RESCUER)

static inline bool bio_flagged(const struct bio* b, unsigned int bit) { return (b->bi_flags & (1u << bit)) != 0; }
// An ordinary read, change and write of the whole word, not an atomic one. Only the code that owns
// the bio at the moment may change its flags.
static inline void bio_set_flag(struct bio* b, unsigned int bit) { b->bi_flags |= (unsigned short)(1u << bit); }
static inline void bio_clear_flag(struct bio* b, unsigned int bit) { b->bi_flags &= (unsigned short)~(1u << bit); }
// bi_size is in bytes and counts what remains, so 4096 bytes give 8 sectors. The value shrinks as
// the bio is advanced; save it before submission if completion needs the original length.
#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
// The first sector after the range: 8 sectors from 100 give 108. Two bios are adjacent when this
// equals the other's start.
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors(bio))

extern "C" {
extern struct bio_set fs_bio_set;
int blk_status_to_errno(blk_status_t status);
// front_pad reserves bytes ahead of each bio, so a driver's structure can end in an embedded bio
// and be found with container_of. pool_size bios are kept in reserve so that sleeping allocations
// can make progress when memory is short.
int bioset_init(struct bio_set* bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set* bs);
// With a mask that allows blocking it waits for a bio to return to the pool and does not fail;
// otherwise it can return null. Holding one unsubmitted bio while waiting for another from the
// same set can block forever.
struct bio* bio_alloc_bioset(struct block_device* bdev, unsigned short nr_vecs, blk_opf_t opf,
                             gfp_t gfp, struct bio_set* bs);
void bio_init(struct bio* bio, struct block_device* bdev, struct bio_vec* table,
              unsigned short max_vecs, blk_opf_t opf);
void bio_put(struct bio* bio);
// Returns len when the page was added and 0 when the bio is full, not an error code.
int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset);
void bio_endio(struct bio* bio);
// The parent completes only when both it and the child have finished. The child's bi_end_io is
// taken over for this, so it must not have one of its own.
void bio_chain(struct bio* child, struct bio* parent);
// Returns a new bio for the front part and moves the original on to the rest. Splitting 16 sectors
// at 100 by 6 gives a new bio for 100 to 105 and leaves 106 to 115. sectors must be above 0 and
// below the bio's length.
struct bio* bio_split(struct bio* bio, int sectors, gfp_t gfp, struct bio_set* bs);
struct bio* bio_split_to_limits(struct bio* bio);
// Returns the sector count at which the bio must be cut to meet the limits, 0 if it fits whole, or
// a negative error.
int bio_split_rw_at(struct bio* bio, const struct queue_limits* lim, unsigned* segs, unsigned max_bytes);
void bio_advance(struct bio* bio, unsigned int bytes);
// Called from within a driver's submit_bio, it queues the bio on the task's list and returns, and
// the bio starts only after that submit_bio has returned. Waiting there for its completion would
// therefore never end.
void submit_bio_noacct(struct bio* bio);
void blk_start_plug(struct blk_plug* plug);
void blk_finish_plug(struct blk_plug* plug);
void submit_bio(struct bio* bio);
// Sleeps until the bio is done and returns 0 or a negative errno. The caller still holds its
// reference and must put the bio.
int submit_bio_wait(struct bio* bio);
void set_capacity(struct gendisk* disk, sector_t sectors);
int __register_blkdev(unsigned int major, const char* name, void (*probe)(dev_t));
void unregister_blkdev(unsigned int major, const char* name);
int device_add_disk(void* parent, struct gendisk* disk, const void* groups);
// Comes before put_disk: this takes the disk out of sight and stops new I/O, while put_disk drops
// the reference that keeps the structure alive.
void del_gendisk(struct gendisk* disk);
void put_disk(struct gendisk* disk);
// Failure is an error pointer and not null, so test it with IS_ERR. Release the file with
// bdev_fput, which gives up the holder's claim at once.
struct file* bdev_file_open_by_dev(dev_t dev, unsigned int mode, void* holder,
                                   const struct blk_holder_ops* hops);
struct block_device* file_bdev(struct file* f);
void bdev_fput(struct file* f);
bool qel_bdev_holder_is_fs(struct block_device* bdev);
int bdev_freeze(struct block_device* bdev);
int bdev_thaw(struct block_device* bdev);
// Both offsets are in bytes and end is included: the first 4096 bytes are 0 to 4095.
int filemap_write_and_wait_range(struct address_space* mapping, loff_t start, loff_t end);
int sync_blockdev(struct block_device* bdev);
int blkdev_issue_flush(struct block_device* bdev);
// Waits until the requests and references already in the queue are gone, and makes new ones wait
// until the unfreeze. A caller that itself holds a reference on the queue's usage counter would
// wait for itself.
void blk_mq_freeze_queue(struct request_queue* q);
void qel_percpu_ref_get(struct percpu_ref* r);
void qel_percpu_ref_put(struct percpu_ref* r);
void blk_mq_unfreeze_queue(struct request_queue* q);

void qel_bio_iter_iovec(const struct bio* bio, const struct bvec_iter* iter, struct bio_vec* out);
void qel_bio_advance_iter(const struct bio* bio, struct bvec_iter* iter, unsigned int bytes);
void qel_bio_inc_remaining(struct bio* bio);
void qel_bio_io_error(struct bio* bio);
void qel_bio_set_dev(struct bio* bio, struct block_device* bdev);
void qel_bio_associate_blkg_from_css_root(struct bio* bio, struct block_device* bdev);
void qel_bio_list_add(struct bio_list* bl, struct bio* bio);
struct bio* qel_bio_list_pop(struct bio_list* bl);
void qel_bio_list_merge(struct bio_list* bl, struct bio_list* bl2);
struct gendisk* qel_blk_alloc_disk(struct queue_limits* lim, int node);
}
static inline bool bdev_holder_is_fs(struct block_device* b) { return qel_bdev_holder_is_fs(b); }
static inline void percpu_ref_get(struct percpu_ref* r) { qel_percpu_ref_get(r); }
static inline void percpu_ref_put(struct percpu_ref* r) { qel_percpu_ref_put(r); }
// A discard, secure erase or write-zeroes has a size but no pages, so the size alone does not
// suffice. An empty flush is ruled out by its size of 0.
static inline bool bio_has_data(const struct bio* b) {
    return b->bi_iter.bi_size && bio_op(b) != REQ_OP_DISCARD && bio_op(b) != REQ_OP_WRITE_ZEROES &&
           bio_op(b) != REQ_OP_SECURE_ERASE;
}
static inline struct bio_vec bio_iter_iovec(const struct bio* bio, struct bvec_iter iter) {
    struct bio_vec v;
    qel_bio_iter_iovec(bio, &iter, &v);
    return v;
}
static inline void bio_advance_iter(const struct bio* bio, struct bvec_iter* iter, unsigned int bytes) { qel_bio_advance_iter(bio, iter, bytes); }
// Walks a copy of the bio's iterator, so the bio is left unchanged. The size is tested before a
// segment is fetched, which keeps the walk from reading past the last vector, and the ", 1" makes
// the fetch count as true. 6144 bytes in two pages give segments of 4096 and 2048. The body must
// not change bv_len, since the step uses it.
#define bio_for_each_segment(bvl, bio, iter) \
    for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
         bio_advance_iter((bio), &(iter), (bvl).bv_len))
static inline void bio_io_error(struct bio* bio) { qel_bio_io_error(bio); }
static inline void bio_inc_remaining(struct bio* bio) { qel_bio_inc_remaining(bio); }
static inline void bio_set_dev(struct bio* bio, struct block_device* bdev) { qel_bio_set_dev(bio, bdev); }
static inline void bio_associate_blkg_from_css_root(struct bio* bio, struct block_device* bdev) { qel_bio_associate_blkg_from_css_root(bio, bdev); }
// Draws on the pool shared with the file systems. Code that allocates while it handles a bio from
// above should use a bio_set of its own, or it may wait for bios whose owners are waiting for it.
#define bio_alloc(bdev, nr_vecs, opf, gfp) bio_alloc_bioset((bdev), (nr_vecs), (opf), (gfp), &fs_bio_set)
static inline void bio_list_init(struct bio_list* bl) { bl->head = bl->tail = nullptr; }
// Only head decides. tail has a meaning only while head is not null.
static inline bool bio_list_empty(const struct bio_list* bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list* bl, struct bio* bio) { qel_bio_list_add(bl, bio); }
static inline struct bio* bio_list_pop(struct bio_list* bl) { return qel_bio_list_pop(bl); }
// Appends bl2 to the end of bl, keeping the order, but does not empty bl2. Call bio_list_init on
// bl2 before using it again, or the same bios would be on two lists.
static inline void bio_list_merge(struct bio_list* bl, struct bio_list* bl2) { qel_bio_list_merge(bl, bl2); }
#define blk_alloc_disk(lim, node) qel_blk_alloc_disk((lim), (node))
static inline struct gendisk* __blk_alloc_disk(struct queue_limits* lim, int node, void*) { return qel_blk_alloc_disk(lim, node); }

#if QEL_HAS_block_device___bd_flags
static inline void bdev_set_flag(struct block_device* b, unsigned int flag) { atomic_or((int)flag, &b->__bd_flags); }
static inline void bdev_clear_flag(struct block_device* b, unsigned int flag) { atomic_andnot((int)flag, &b->__bd_flags); }
// True if at least one of the given bits is set, so pass a single flag for a clear answer.
static inline bool bdev_test_flag(const struct block_device* b, unsigned int flag) { return (atomic_read(&b->__bd_flags) & (int)flag) != 0; }
// The partition number shares the word with the flags: a word of 0x103 is partition 3 with the
// flag 0x100 set.
static inline u8 bdev_partno(const struct block_device* b) { return (u8)(atomic_read(&b->__bd_flags) & BD_PARTNO); }
#else
// Here each flag is a bool of its own, and only read-only and write-holder have one. Other bits,
// such as BD_HAS_SUBMIT_BIO, are ignored, and bdev_test_flag reports them as clear.
static inline void bdev_set_flag(struct block_device* b, unsigned int flag)
{
    if (flag & BD_READ_ONLY) __atomic_store_n(&b->bd_read_only, true, __ATOMIC_RELAXED);
    if (flag & BD_WRITE_HOLDER) __atomic_store_n(&b->bd_write_holder, true, __ATOMIC_RELAXED);
}
static inline void bdev_clear_flag(struct block_device* b, unsigned int flag)
{
    if (flag & BD_READ_ONLY) __atomic_store_n(&b->bd_read_only, false, __ATOMIC_RELAXED);
    if (flag & BD_WRITE_HOLDER) __atomic_store_n(&b->bd_write_holder, false, __ATOMIC_RELAXED);
}
static inline bool bdev_test_flag(const struct block_device* b, unsigned int flag)
{
    return ((flag & BD_READ_ONLY) && __atomic_load_n(&b->bd_read_only, __ATOMIC_RELAXED)) ||
           ((flag & BD_WRITE_HOLDER) && __atomic_load_n(&b->bd_write_holder, __ATOMIC_RELAXED));
}
static inline u8 bdev_partno(const struct block_device* b) { return b->bd_partno; }
#endif
#if !QEL_HAS_block_device_bd_mapping
// Replaces the member name itself, so b->bd_mapping reads as b->bd_inode->i_mapping. It works only
// after -> or a dot.
#define bd_mapping bd_inode->i_mapping
#endif
// Counted in sectors of 512 bytes, whatever the device's logical block size.
static inline sector_t bdev_nr_sectors(const struct block_device* b) { return b->bd_nr_sectors; }
// Partition number 0 stands for the whole disk.
static inline bool bdev_is_partition(const struct block_device* b) { return bdev_partno(b) != 0; }
static inline struct request_queue* bdev_get_queue(const struct block_device* b) { return b->bd_queue; }
static inline unsigned int bdev_physical_block_size(const struct block_device* b) { return b->bd_queue->limits.physical_block_size; }
// The limits belong to the queue, which a partition shares with its disk. Offsets and lengths of
// I/O must be multiples of this size, while the physical size above is the unit the device writes
// without a read-modify-write.
static inline unsigned int bdev_logical_block_size(const struct block_device* b) { return b->bd_queue->limits.logical_block_size; }
// part0 is the block device of the whole disk, so this is the disk's size and not that of a
// partition.
static inline sector_t get_capacity(const struct gendisk* d) { return bdev_nr_sectors(d->part0); }
