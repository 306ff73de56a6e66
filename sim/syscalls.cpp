// System calls of the simulated machine, made on behalf of the calling task.
#include "sim/syscalls.h"
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "platform/block_model.h"
#include "platform/model.h"
#include "sim/files.h"
#include "sim/hostio.h"
#include "sim/internal.h"
#include "sim/process.h"

namespace sim {

namespace {

// A buffer argument as the kernel is handed it: a user address.
void* uaddr(const void* buf) { return (void*)kmodel::user_address(buf); }

// Inodes of character device nodes: one per device number, living as long as the program (the
// node in /dev outlives every open of it).
std::mutex g_chr_mu;
std::map<dev_t, std::unique_ptr<struct inode>> g_chr_inodes;

struct inode* chr_inode(dev_t dev) {
    std::lock_guard<std::mutex> g(g_chr_mu);
    // The first lookup of a number inserts an empty entry, so a null pointer here means the inode
    // has yet to be made. Entries are not erased in this function, and each inode is its own heap
    // object, so the raw pointer returned stays good as the map grows.
    auto& p = g_chr_inodes[dev];
    if (!p) {
        p = std::make_unique<struct inode>();
        p->i_rdev = dev;
    }
    return p.get();
}

// A table with every operation null. A file switched to it no longer leads to any driver's
// handlers, its release included.
const struct file_operations g_unopened_fops {};

// The access mode is a value inside flags, not a set of bits: read-only is 0 on Linux, so it has
// to be masked out and compared.
fmode_t fmode_of(int flags) {
    switch (flags & OPEN_ACCMODE) {
    case OPEN_RDONLY: return FMODE_READ;
    case OPEN_WRONLY: return FMODE_WRITE;
    default: return FMODE_READ | FMODE_WRITE;
    }
}

// Succeeds only when the whole rest of the path is two numbers. "/dev/block/8:1" leaves "8:1",
// which converts two items and gives device 8:1; "8:1x" also fills tail, converts three and is
// refused, as is "8" with one. On failure *dev is left unset.
bool parse_dev(const std::string& path, const char* prefix, dev_t* dev) {
    size_t n = std::char_traits<char>::length(prefix);
    if (path.compare(0, n, prefix) != 0)
        return false;
    unsigned int ma = 0, mi = 0;
    char tail = 0;
    if (std::sscanf(path.c_str() + n, "%u:%u%c", &ma, &mi, &tail) != 2)
        return false;
    *dev = MKDEV(ma, mi);
    return true;
}

bool is_blk_file(struct file* f) { return f->f_op == kmodel::blk_file_operations(); }

// Direct I/O on a block device node: the bios move the data in the caller's own pages, pinned
// for the call, as the kernel maps them; a buffer not wholly mapped fails the call with nothing
// moved.
ssize_t blk_direct(struct file* f, bool write, void* ubuf, size_t len, loff_t pos) {
    return kmodel::blk_direct_io_user(file_bdev(f), write, pos, ubuf, len);
}

// Common path of the four read and write calls. pos is the caller's copy of the position: the
// direct and iterator branches advance it only when bytes moved, while a plain read or write
// handler is handed the pointer to update itself.
ssize_t do_rw(struct file* f, bool write, void* ubuf, size_t len, loff_t* pos) {
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (is_blk_file(f) && (f->f_flags & OPEN_DIRECT)) {
        ssize_t r = blk_direct(f, write, ubuf, len, *pos);
        if (r > 0)
            *pos += r;
        return r;
    }
    const struct file_operations* op = f->f_op;
    // A plain handler wins over the iterator form when a file has both.
    if (write && op->write)
        return op->write(f, static_cast<const char*>(ubuf), len, pos);
    if (!write && op->read)
        return op->read(f, static_cast<char*>(ubuf), len, pos);
    if ((write && op->write_iter) || (!write && op->read_iter)) {
        struct iovec iov {ubuf, len};
        struct iov_iter it;
        // The direction is seen from the buffer: for a write it is the source of the data, for a
        // read the destination.
        iov_iter_init(&it, write ? ITER_SOURCE : ITER_DEST, &iov, 1, len);
        struct kiocb k {};
        k.ki_filp = f;
        k.ki_pos = *pos;
        ssize_t r = write ? op->write_iter(&k, &it) : op->read_iter(&k, &it);
        if (r > 0)
            *pos = k.ki_pos;
        return r;
    }
    return -EINVAL;
}

// The file of fd with a counted reference, or null.
struct FileRef {
    struct file* f;
    // A negative fd is caught before the cast, which would turn -1 into 4294967295. The reference
    // keeps the file alive for the whole call even if another thread closes the descriptor
    // meanwhile.
    explicit FileRef(int fd) : f(fd < 0 ? nullptr : fget((unsigned)fd)) {}
    ~FileRef() {
        if (f)
            fput(f);
    }
};

}  // namespace

// The table is swapped before the reference is dropped, so a driver whose open failed is not asked
// to release a file it never accepted.
void internal::discard_unopened(struct file* f) {
    f->f_op = &g_unopened_fops;
    fput(f);
}

struct block_device* internal::blknode_bdev(struct file* f) { return is_blk_file(f) ? file_bdev(f) : nullptr; }

// Builds the form that parse_dev reads back, so the result can be passed straight to sys_open.
std::string dev_path(NodeKind kind, dev_t dev) {
    return std::string(kind == NodeKind::Char ? "/dev/char/" : "/dev/block/") + std::to_string(MAJOR(dev)) + ":" +
           std::to_string(MINOR(dev));
}

// Uses up the caller's reference on both outcomes: the table takes it on success and fput drops it
// on failure, so the caller must not put f again.
int install_fd(struct file* f) {
    struct task_struct* t = current;
    int fd = kmodel::fd_install_new(t->files, f);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    // A task that sim did not make has no Process, and its descriptors are then not recorded for
    // closing at destruction.
    if (Process* p = process_of(t))
        p->note_fd(fd);
    return fd;
}

int sys_open_dev(NodeKind kind, dev_t dev, int flags) {
    kmodel::SyscallScope user_return("sys_open_dev");
    if (kind == NodeKind::Char) {
        const struct file_operations* fops = kmodel::chrdev_lookup(MAJOR(dev), MINOR(dev));
        if (!fops)
            return -ENXIO;
        // The open file holds a reference on the module that owns the operations; a module
        // being removed lets no new open in.
        if (!try_module_get(fops->owner))
            return -ENXIO;
        struct file* f = kmodel::alloc_file(fops, nullptr, fmode_of(flags));
        if (IS_ERR_OR_NULL(f)) {
            module_put(fops->owner);
            return f ? (int)PTR_ERR(f) : -ENOMEM;
        }
        // The inode and flags are set before the driver's open runs, since the handler receives
        // both.
        f->f_inode = chr_inode(dev);
        f->f_flags = (unsigned)flags;
        if (fops->open) {
            int r = fops->open(f->f_inode, f);
            if (r) {
                // The file goes first, while the module reference still holds the operations it
                // points to.
                internal::discard_unopened(f);
                module_put(fops->owner);
                return r;
            }
        }
        return install_fd(f);
    }
    unsigned int mode = 0;
    fmode_t fm = fmode_of(flags);
    if (fm & FMODE_READ)
        mode |= BLK_OPEN_READ;
    if (fm & FMODE_WRITE)
        mode |= BLK_OPEN_WRITE;
    struct file* f = bdev_file_open_by_dev(dev, mode, nullptr, nullptr);
    if (IS_ERR_OR_NULL(f))
        return f ? (int)PTR_ERR(f) : -ENXIO;
    f->f_flags = (unsigned)flags;
    // do_rw and sys_fallocate check this mode, so it must match the access the caller asked for.
    f->f_mode = fm;
    return install_fd(f);
}

// A path that fails both device forms, even a malformed one under /dev/block/, is treated as a
// host file. Only that last case uses mode.
int sys_open(const std::string& path, int flags, int mode) {
    kmodel::SyscallScope user_return("sys_open");
    dev_t dev;
    if (parse_dev(path, "/dev/char/", &dev))
        return sys_open_dev(NodeKind::Char, dev, flags);
    if (parse_dev(path, "/dev/block/", &dev))
        return sys_open_dev(NodeKind::Block, dev, flags);
    return open_host_file(path, flags, FileBehaviour{}, nullptr, mode);
}

int sys_close(int fd) {
    kmodel::SyscallScope user_return("sys_close");
    struct task_struct* t = current;
    int r = kmodel::fd_close(t->files, fd);
    // The record is dropped only after a successful close; a failed one leaves the process's list
    // as it was.
    if (r == 0)
        if (Process* p = process_of(t))
            p->forget_fd(fd);
    return r;
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg) {
    kmodel::SyscallScope user_return("sys_ioctl");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (!r.f->f_op->unlocked_ioctl)
        return -ENOTTY;
    // arg may be a plain number rather than a pointer; user_address changes only addresses within
    // mapped process memory and passes other values through.
    return r.f->f_op->unlocked_ioctl(r.f, cmd, (unsigned long)kmodel::user_address((const void*)arg));
}

ssize_t sys_read(int fd, void* user_buf, size_t len) {
    kmodel::SyscallScope user_return("sys_read");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    loff_t pos = r.f->f_pos;
    ssize_t n = do_rw(r.f, false, uaddr(user_buf), len, &pos);
    // The shared position moves only when data was read, so end of file or an error leaves it in
    // place.
    if (n > 0)
        r.f->f_pos = pos;
    return n;
}

ssize_t sys_write(int fd, const void* user_buf, size_t len) {
    kmodel::SyscallScope user_return("sys_write");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    loff_t pos = r.f->f_pos;
    ssize_t n = do_rw(r.f, true, uaddr(user_buf), len, &pos);
    if (n > 0)
        r.f->f_pos = pos;
    return n;
}

ssize_t sys_pread(int fd, void* user_buf, size_t len, loff_t off) {
    kmodel::SyscallScope user_return("sys_pread");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (off < 0)
        return -EINVAL;
    // off is this call's own copy, so the advance made by do_rw is lost and the file's position
    // does not change.
    return do_rw(r.f, false, uaddr(user_buf), len, &off);
}

ssize_t sys_pwrite(int fd, const void* user_buf, size_t len, loff_t off) {
    kmodel::SyscallScope user_return("sys_pwrite");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (off < 0)
        return -EINVAL;
    return do_rw(r.f, true, uaddr(user_buf), len, &off);
}

long sys_fallocate(int fd, int mode, loff_t off, loff_t len) {
    kmodel::SyscallScope user_return("sys_fallocate");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (!(r.f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!r.f->f_op->fallocate)
        return -EOPNOTSUPP;
    return r.f->f_op->fallocate(r.f, mode, off, len);
}

long sys_poll(int fd) {
    kmodel::SyscallScope user_return("sys_poll");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (!r.f->f_op->poll)
        return 0x145;  // DEFAULT_POLLMASK: readable and writable
    struct poll_table_struct pt {};
    // Asks once and returns the present mask, without sleeping or retrying.
    return (long)r.f->f_op->poll(r.f, &pt);
}

long sys_mmap(int fd, unsigned long addr, size_t len) {
    kmodel::SyscallScope user_return("sys_mmap");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (!r.f->f_op->mmap)
        return -ENODEV;
    // Converted before the range is built, so both ends are user addresses. The area lives on this
    // stack frame, so a handler must not keep the pointer after returning.
    addr = (unsigned long)kmodel::user_address((const void*)addr);
    struct vm_area_struct vma {addr, addr + len};
    return r.f->f_op->mmap(r.f, &vma);
}

int sys_fsync(int fd) {
    kmodel::SyscallScope user_return("sys_fsync");
    FileRef r(fd);
    if (!r.f)
        return -EBADF;
    if (is_blk_file(r.f))
        return sync_blockdev(file_bdev(r.f));
    // A negative value here means there is no host descriptor to sync, which ends in -EINVAL, as
    // for a character device.
    int hfd = internal::host_file_fd(r.f);
    if (hfd >= 0)
        return host::fsync(hfd);
    return -EINVAL;
}

}  // namespace sim
