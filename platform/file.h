// Files and file operations, descriptors, the synchronous I/O control block and iterators.
#pragma once
#include "platform/types.h"
#include "platform/sync.h"
#include <sys/uio.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct module;
struct block_device;
struct file_model;

typedef unsigned int __poll_t;

struct file_operations {
    struct module* owner;
    loff_t (*llseek)(struct file*, loff_t, int);
    ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
    ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
    ssize_t (*read_iter)(struct kiocb*, struct iov_iter*);
    ssize_t (*write_iter)(struct kiocb*, struct iov_iter*);
    __poll_t (*poll)(struct file*, struct poll_table_struct*);
    long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long);
    int (*mmap)(struct file*, struct vm_area_struct*);
    int (*open)(struct inode*, struct file*);
    int (*release)(struct inode*, struct file*);
    long (*fallocate)(struct file*, int mode, loff_t offset, loff_t len);
};

struct inode {
    dev_t i_rdev;
    loff_t i_size;
    struct block_device* i_bdev;  // set for block device nodes
};

#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define O_DIRECT_K 040000

struct file {
    const struct file_operations* f_op;
    struct inode* f_inode;
    loff_t f_pos;
    unsigned int f_flags;
    fmode_t f_mode;
    int f_iocb_flags;
    void* private_data;
    std::atomic<long> f_count;
    struct address_space* f_mapping;  // the page cache of the file's inode (null: none)
    struct file_model* model;  // model-private (host file, test behaviour)
};

// Descriptor table of a process (model-private layout).
struct files_struct;

// A counted reference to descriptor fd of the calling process, or null.
struct file* fget(unsigned int fd);
void fput(struct file* f);
struct file* get_file(struct file* f);
static inline struct inode* file_inode(const struct file* f) { return f->f_inode; }

// ---- synchronous I/O control block and user iterators ----
struct kiocb {
    struct file* ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb*, long);
    void* private_;
    int ki_flags;
    u16 ki_ioprio;
};
// struct iovec is the host's (same fields: iov_base, iov_len).
#define ITER_SOURCE 1  // data flows from the iterator (a write)
#define ITER_DEST 0    // data flows into the iterator (a read)
struct iov_iter {
    u8 data_source;
    size_t iov_offset;
    size_t count;
    const struct iovec* iov;
    unsigned long nr_segs;
};
void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov,
                   unsigned long nr_segs, size_t count);
static inline size_t iov_iter_count(const struct iov_iter* i) { return i->count; }
// Copy between kernel memory and the iterator's user memory (checked like copy_*_user);
// return the bytes copied and advance the iterator.
size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i);
size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i);

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_ZERO_RANGE 0x10

struct poll_table_struct {
    int unused;
};
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
};
