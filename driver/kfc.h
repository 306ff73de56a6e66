// Backing file access: block pages move to and from the agent's backing file through staging
// buffers in the agent's memory, with write-behind gathering. Runs only in the lent I/O thread.
#pragma once
#include "platform/platform.h"

struct user_buffer {
    unsigned long addr;  // user address of the first byte (agent's memory)
    int size;            // capacity in bytes
    int pos;             // valid bytes, from addr
    int used;
    int dirty;
    loff_t file_pos;  // file offset just past the valid bytes
};

typedef int (*get_task_ioprio_fn)(struct task_struct* p);
extern get_task_ioprio_fn get_task_ioprio_ptr;

// Segment length when the whole segment moved, 0 on failure. May sleep.
unsigned int bvec_to_file_f_op(u64 dir, struct file* file, struct user_buffer* ub,
                               struct bio_vec* bvec, loff_t offset);
// s when all moved; the count when at least need; 0 on failure. May sleep.
ssize_t buf_to_file_f_op(int dir, struct file* file, unsigned long buf, loff_t offset, ssize_t s,
                         ssize_t need);
ssize_t read_iter(struct file* file, unsigned long buf, size_t len, loff_t* offset);
ssize_t write_iter(struct file* file, unsigned long buf, size_t len, loff_t* offset);
void init_sync_kiocb_wrapper(struct kiocb* kiocb, struct file* file);
int get_task_ioprio_wrapper(struct task_struct* p);
void kernel_close_file(struct file* file);
// 1 on success, 0 on failure (internal steps, exposed for tests).
int flush_ub(struct file* file, struct user_buffer* ub, int reset);
int populate_ub(struct file* file, struct user_buffer* ub, loff_t offset, size_t len);
int bvec_buffered_read(struct file* file, struct user_buffer* ub, struct bio_vec* bvec, loff_t offset);
int bvec_buffered_write(struct file* file, struct user_buffer* ub, struct bio_vec* bvec, loff_t offset);
