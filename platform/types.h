// Basic kernel types, error numbers, error pointers and intrusive lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

// Supplies the kernel vocabulary the platform code is written in: fixed-width types, packed device
// numbers, error codes carried in pointers, and circular lists embedded in the objects they link.
// A list head and its entries are the same struct, and container_of leads from an embedded link
// back to its object. The list helpers neither lock nor allocate, so callers serialise access and
// keep each object alive while it is linked.
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u64 sector_t;
// dev_t, pid_t, loff_t and ssize_t are the host's (dev_t is wider than the kernel's 32 bits;
// device numbers still use the 12/20 split below).
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef u8 blk_status_t;

#define __user
#define __iomem
#define __force
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#include "platform/barrier.h"

// Device numbers: 12-bit major above a 20-bit minor.
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512
#define PAGE_SHIFT 12
#define PAGE_SIZE 4096UL
#define NR_CPUS 8192
// A cache line; data that every CPU writes is kept on a line of its own, so that the CPUs that
// only read its neighbours do not lose their copy of the line on every write.
#define SMP_CACHE_BYTES 64
#define ____cacheline_aligned_in_smp __attribute__((__aligned__(SMP_CACHE_BYTES)))
// Data read on every request and changed rarely, kept together apart from what is written often.
// (a section of its own: the host linker folds every .data.* section into .data)
#define __read_mostly __attribute__((__section__("read_mostly")))
#define LLONG_MAX_K 0x7fffffffffffffffLL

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
#define EDEADLK 35
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define ENAMETOOLONG 36
#define EOPNOTSUPP 95
#define ETIMEDOUT 110
#define ERESTARTSYS 512

#define MAX_ERRNO 4095
// Errors occupy the top 4095 addresses, -4095 to -1, so ERR_PTR needs a negative code such as
// -ENOMEM. Null is not an error here.
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void*)(x) >= (unsigned long)-MAX_ERRNO)
static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR_VALUE((unsigned long)ptr); }

// Plain pointer arithmetic: ptr must really point at that member, and a null ptr does not give a
// null result in general.
#define container_of(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
// One argument is evaluated twice, so avoid side effects in either.
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
// DIV_ROUND_UP(5000, 512) is 5511 / 512 = 10. The sum n + d - 1 must not overflow.
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))

// ---- doubly linked intrusive list ----
struct list_head {
    struct list_head *next, *prev;
};
// A deleted entry (the poison list_del leaves) or one whose neighbours no longer point back at it
// is a "list-corruption" violation when it is linked or unlinked again.
void kmodel_list_corrupt(const struct list_head* e, const char* what);
static inline bool kmodel_list_check(const struct list_head* e, const char* what) {
    const struct list_head* n = e->next;
    const struct list_head* p = e->prev;
    if (__builtin_expect(n == (const struct list_head*)0x100 || p == (const struct list_head*)0x122 || !n || !p ||
                             n->prev != e || p->next != e,
                         0)) {
        kmodel_list_corrupt(e, what);
        return false;
    }
    return true;
}
#define list_check_entry(e, what) kmodel_list_check((e), (what))
#include "platform/list.h"
