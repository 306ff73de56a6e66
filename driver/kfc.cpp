// Backing file access. Block data travels between bio pages and the agent's backing file through
// staging buffers that live in the agent's own memory: the bytes are copied into that memory with
// copy_to_user / copy_from_user, and the file is then read or written with its own operations on
// the user buffer, exactly as the agent itself would do it, but synchronously from the driver.
// The generic kernel read/write entry points are not used: we call the file's own table.
//
// Everything here runs in the lent I/O thread (process context of the agent) and may sleep.
// A staging buffer belongs to one thread and takes no lock.
#include "driver/kfc.h"
#include "driver/module.h"

// Bound by the kernel function binding command; the synchronous I/O below computes the priority
// itself and never calls through it.
get_task_ioprio_fn get_task_ioprio_ptr = nullptr;

// The kernel's own I/O priority rule for a task. Any context.
int get_task_ioprio_wrapper(struct task_struct* p)
{
    int cls, level;

    if (!p || !p->io_context)
        return 0;
    if (IOPRIO_PRIO_CLASS(p->io_context->ioprio) != IOPRIO_CLASS_NONE)
        return p->io_context->ioprio;

    switch (p->policy) {
    case SCHED_IDLE:
        cls = IOPRIO_CLASS_IDLE;
        break;
    case SCHED_FIFO:
    case SCHED_RR:
    case SCHED_DEADLINE:
        cls = IOPRIO_CLASS_RT;
        break;
    default:
        cls = IOPRIO_CLASS_BE;
        break;
    }
    level = (task_nice(p) + 20) / 5;
    if (level >= 8)
        return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
    return IOPRIO_PRIO_VALUE(cls, level);
}

// Prepares a control block for one synchronous call on file. Any context.
void init_sync_kiocb_wrapper(struct kiocb* kiocb, struct file* file)
{
    memset(kiocb, 0, sizeof(*kiocb));
    kiocb->ki_filp = file;
    kiocb->ki_flags = file->f_iocb_flags;
    kiocb->ki_ioprio = (u16)get_task_ioprio_wrapper(current);
}

// One synchronous iterator call on the user buffer; the offset advances by a positive result.
// May sleep.
static ssize_t file_iter_call(struct file* file, unsigned long buf, size_t len, loff_t* offset,
                              int write)
{
    struct iovec iov;
    struct iov_iter iter;
    struct kiocb kiocb;
    ssize_t ret;

    iov.iov_base = (void __user*)buf;
    iov.iov_len = len;
    iov_iter_init(&iter, write ? ITER_SOURCE : ITER_DEST, &iov, 1, len);
    init_sync_kiocb_wrapper(&kiocb, file);
    kiocb.ki_pos = *offset;
    if (write)
        ret = file->f_op->write_iter(&kiocb, &iter);
    else
        ret = file->f_op->read_iter(&kiocb, &iter);
    if (ret > 0)
        *offset = kiocb.ki_pos;
    return ret;
}

// May sleep.
ssize_t read_iter(struct file* file, unsigned long buf, size_t len, loff_t* offset)
{
    return file_iter_call(file, buf, len, offset, 0);
}

// May sleep.
ssize_t write_iter(struct file* file, unsigned long buf, size_t len, loff_t* offset)
{
    return file_iter_call(file, buf, len, offset, 1);
}

// May sleep.
void kernel_close_file(struct file* file)
{
    if (file)
        fput(file);
}

// Moves s bytes between the user buffer and the file at offset. A count of at least need is
// accepted (a short read near the end of the file). May sleep.
ssize_t buf_to_file_f_op(int dir, struct file* file, unsigned long buf, loff_t offset, ssize_t s,
                         ssize_t need)
{
    const struct file_operations* ops;
    loff_t pos = offset;
    ssize_t count;

    if (!file) {
        // This one is printed without a line end.
        printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", QEL_NAME);
        return 0;
    }
    ops = file->f_op;

    if (!dir) {
        if (ops && ops->read) {
            count = ops->read(file, (char __user*)buf, (size_t)s, &pos);
        } else if (ops && ops->read_iter) {
            count = read_iter(file, buf, (size_t)s, &pos);
        } else {
            QEL_ERR("I don't know how to read with this file!");
            count = -EIO;
        }
    } else {
        if (ops && ops->write) {
            count = ops->write(file, (const char __user*)buf, (size_t)s, &pos);
        } else if (ops && ops->write_iter) {
            count = write_iter(file, buf, (size_t)s, &pos);
        } else {
            QEL_ERR("I don't know how to write with this file!");
            count = -EIO;
        }
    }

    if (count == s)
        return s;
    if (count >= need && count > 0)
        return count;

    if (!dir)
        QEL_ERR("An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld",
                (unsigned long long)pos, (long)s, (long)count, (long)need);
    else if (count == -ENOSPC)
        QEL_ERR("Out of space on file: offset %llu, length %ld", (unsigned long long)pos, (long)s);
    else
        QEL_ERR("An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p",
                (unsigned long long)pos, (long)s, (long)count, (void*)buf);
    return 0;
}

static void ub_reset(struct user_buffer* ub)
{
    ub->pos = 0;
    ub->file_pos = 0;
    ub->used = 0;
    ub->dirty = 0;
}

// Writes out the dirty bytes; the buffer is clean afterwards whatever the outcome (bytes that did
// not reach the file are dropped and the failure tells the caller the file is no longer good).
// 1 on success, 0 on failure. May sleep.
int flush_ub(struct file* file, struct user_buffer* ub, int reset)
{
    int ok = 1;

    if (ub->dirty && ub->pos > 0) {
        ssize_t n = buf_to_file_f_op(1, file, ub->addr, ub->file_pos - ub->pos, ub->pos, ub->pos);
        if (n != ub->pos)
            ok = 0;
    }
    ub->dirty = 0;
    if (reset)
        ub_reset(ub);
    return ok;
}

// Refills the buffer with up to size bytes from offset; at least len must arrive.
// 1 on success, 0 on failure. May sleep.
int populate_ub(struct file* file, struct user_buffer* ub, loff_t offset, size_t len)
{
    ssize_t count;

    if (ub->dirty && !flush_ub(file, ub, 1))
        return 0;
    count = buf_to_file_f_op(0, file, ub->addr, offset, ub->size, (ssize_t)len);
    if (count <= 0) {
        // The failed read may have overwritten part of the old window: forget it.
        ub_reset(ub);
        return 0;
    }
    ub->pos = (int)count;
    ub->file_pos = offset + count;
    return 1;
}

static int ub_holds(const struct user_buffer* ub, loff_t offset, size_t len)
{
    return ub->pos > 0 && ub->file_pos - ub->pos <= offset &&
           offset + (loff_t)len <= ub->file_pos;
}

// Fills the segment from the buffer, refilling it at offset on a miss. 1 on success, 0 on
// failure. May sleep.
int bvec_buffered_read(struct file* file, struct user_buffer* ub, struct bio_vec* bvec, loff_t offset)
{
    size_t len = bvec->bv_len;
    unsigned long src;

    if (!len)
        return 0;
    if (!ub_holds(ub, offset, len)) {
        if (!populate_ub(file, ub, offset, len))
            return 0;
        if (!ub_holds(ub, offset, len))
            return 0;
    }
    src = ub->addr + (unsigned long)(offset - (ub->file_pos - ub->pos));
    if (copy_from_user((char*)page_address(bvec->bv_page) + bvec->bv_offset,
                       (const void __user*)src, len)) {
        QEL_ERR("Error copying %ld bytes from user space at address %p!", (long)len, (void*)src);
        return 0;
    }
    return 1;
}

// Stages the segment for writing at offset, gathering contiguous writes; a full buffer is written
// out in one call and kept (clean) as a read window. 1 on success, 0 on failure. May sleep.
int bvec_buffered_write(struct file* file, struct user_buffer* ub, struct bio_vec* bvec, loff_t offset)
{
    size_t len = bvec->bv_len;
    unsigned long dst;
    loff_t start = ub->file_pos - ub->pos;
    loff_t overlap;

    // Checked before anything moves, so a bad segment leaves the buffer as it was.
    if (!len)
        return 0;

    if (ub->pos > 0 && start <= offset && offset <= ub->file_pos &&
        offset + (loff_t)len <= start + ub->size) {
        dst = ub->addr + (unsigned long)(offset - start);
        overlap = ub->file_pos - offset;
    } else {
        if (ub->dirty) {
            if (!flush_ub(file, ub, 1))
                return 0;
        } else {
            ub->pos = 0;
            ub->file_pos = 0;
        }
        // A segment larger than the whole buffer would be copied past the agent's memory.
        if (len > (size_t)ub->size)
            return 0;
        dst = ub->addr;
        overlap = 0;
    }

    if (copy_to_user((void __user*)dst, (const char*)page_address(bvec->bv_page) + bvec->bv_offset,
                     len)) {
        QEL_ERR("Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)", (long)len,
                (void*)dst, (long)PAGE_SIZE);
        return 0;
    }

    ub->used = 1;
    ub->dirty = 1;
    if (offset + (loff_t)len > ub->file_pos) {
        ub->pos += (int)((loff_t)len - overlap);
        ub->file_pos = offset + (loff_t)len;
    }

    if (ub->pos == ub->size && !flush_ub(file, ub, 0))
        return 0;
    return 1;
}

// The segment's length when it moved whole, 0 on failure. May sleep.
unsigned int bvec_to_file_f_op(u64 dir, struct file* file, struct user_buffer* ub,
                               struct bio_vec* bvec, loff_t offset)
{
    if (dir == 1) {
        if (!bvec_buffered_write(file, ub, bvec, offset)) {
            QEL_ERR("An error occurred while writing to backing buffer!");
            return 0;
        }
    } else {
        if (!bvec_buffered_read(file, ub, bvec, offset)) {
            QEL_ERR("An error occurred while reading from backing buffer!");
            return 0;
        }
    }
    return bvec->bv_len;
}
