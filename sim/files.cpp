// Host-file-backed struct files and the misbehaving test files built on them.
#include "sim/files.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "platform/block_model.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "sim/internal.h"
#include "sim/process.h"
#include "sim/syscalls.h"

namespace sim {

namespace {

// Upper bound for one step of the read and write loops, however large the caller's request is.
constexpr size_t kBounce = 64 * 1024;

// Changes with every write, zeroing and truncation made through any open of one host file
// (an inode), so that a read-ahead window filled before it is not used after it.
using InodeGen = std::atomic<u64>;

// The page cache identity of the inode of fd, the same for every open of it (null when fd cannot
// be told apart from other files).
struct address_space* inode_mapping(int fd) {
    u64 dev = 0, ino = 0;
    if (host::identity(fd, &dev, &ino) < 0)
        return nullptr;
    static std::mutex mu;
    static auto* maps = new std::map<std::pair<u64, u64>, struct address_space*>;  // never freed
    std::lock_guard<std::mutex> g(mu);
    struct address_space*& m = (*maps)[{dev, ino}];
    if (!m)
        m = kmodel::new_file_mapping();
    return m;
}

// The page cache identity of a file whose data live at `offset` of a simulated device.
struct address_space* device_file_mapping(struct block_device* bdev, u64 offset) {
    static std::mutex mu;
    static auto* maps = new std::map<std::pair<struct block_device*, u64>, struct address_space*>;  // never freed
    std::lock_guard<std::mutex> g(mu);
    struct address_space*& m = (*maps)[{bdev, offset}];
    if (!m)
        m = kmodel::new_file_mapping();
    return m;
}

// The generation of the inode of fd, shared by every open of it; null when fd cannot be told
// apart from other files (its reads are then never served from a window).
std::shared_ptr<InodeGen> inode_gen(int fd) {
    u64 dev = 0, ino = 0;
    if (host::identity(fd, &dev, &ino) < 0)
        return nullptr;
    static std::mutex mu;
    static auto* gens = new std::map<std::pair<u64, u64>, std::weak_ptr<InodeGen>>;  // never freed
    std::lock_guard<std::mutex> g(mu);
    for (auto it = gens->begin(); it != gens->end();)
        it = it->second.expired() ? gens->erase(it) : std::next(it);
    std::weak_ptr<InodeGen>& slot = (*gens)[{dev, ino}];
    std::shared_ptr<InodeGen> gen = slot.lock();
    if (!gen) {
        gen = std::make_shared<InodeGen>(0);
        slot = gen;
    }
    return gen;
}

// A kernel reads a cached page of a file with one copy, and reads ahead when reads come in
// sequence. Each read of a host file is a host system call instead (about a microsecond of entry
// and exit here, more than the copy of a block), so a kernel-side run of small reads (a backing
// file read a block at a time) would be charged tens of system calls per megabyte that a kernel
// does not make. A small read lands in a window of the file's bytes and is copied to the caller
// from there; one that continues the previous read fills the window kWindow bytes ahead, so the
// reads after it are copies while no write through the simulation has changed the file. A read
// out of sequence reads just its own bytes; large reads go to the host as they are. A write made
// to the host file from outside the simulation is not seen by a window filled before it.
constexpr size_t kWindow = kBounce;
constexpr size_t kWindowedRead = 16 * 1024;

struct ReadWindow {
    std::mutex mu;
    std::unique_ptr<char[]> buf;  // kWindow bytes, made at the first read
    loff_t start = 0;
    size_t len = 0;
    bool at_end = false;          // the file ended at start + len when it was read
    u64 gen = 0;
    bool valid = false;
    loff_t next = -1;             // where the last small read ended
};

struct HostFile {
    int fd = -1;
    FileBehaviour b;
    std::shared_ptr<FileControl> ctl;
    struct inode ino {};
    std::shared_ptr<InodeGen> gen;
    ReadWindow win;
    struct address_space* mapping = nullptr;  // the file's page cache identity
};

// After every change of the host file's data or size.
void changed(HostFile* h) {
    if (h->gen)
        h->gen->fetch_add(1, std::memory_order_acq_rel);
}

long host_read(HostFile* h, char* buf, size_t len, loff_t pos) {
    h->ctl->host_reads.fetch_add(1, std::memory_order_relaxed);
    return host::pread(h->fd, buf, len, pos);
}

HostFile* hf(struct file* f) { return static_cast<HostFile*>(f->private_data); }

// Applies the file's faults to a write of len bytes at pos; returns how many bytes may go in
// (> 0) or a negative error.
long long write_allowance(HostFile* h, size_t len, loff_t pos) {
    // fail_errno lives in the shared control and can be switched on while the file is open; the
    // settings in b are a copy made at open. Both hold positive numbers, returned negated.
    if (int e = h->ctl->fail_errno.load())
        return -e;
    if (h->b.write_errno)
        return -h->b.write_errno;
    long long n = (long long)len;
    // Counts bytes written over the file's whole life, wherever they went; a negative value turns
    // it off. With a limit of 10000 and 8192 written, a 4096-byte write is cut to 1808, and the
    // next one gets -EIO.
    if (h->b.fail_after_bytes >= 0) {
        long long left = h->b.fail_after_bytes - h->ctl->bytes_written.load();
        if (left <= 0)
            return -EIO;
        n = std::min(n, left);
    }
    if (h->b.short_write_max)
        n = std::min(n, (long long)h->b.short_write_max);
    // Unlike the limit above this one goes by position: with a limit of 4096, 512 bytes at 4000
    // are cut to 96, while a write starting at 4096 gets -ENOSPC. Overwriting below the limit goes
    // on working.
    if (h->b.space_limit >= 0) {
        if (pos >= h->b.space_limit)
            return -ENOSPC;
        n = std::min(n, (long long)(h->b.space_limit - pos));
    }
    return n;
}

// ---- files whose data live on a simulated block device ----
// The sectors covering [pos, pos + len) of the file, read from the device, patched and written
// back where writing (buf null: zeroes). Bytes moved or a negative error.
ssize_t dev_rw(HostFile* h, bool write, char* buf, size_t len, loff_t pos) {
    const u64 at = h->b.device_offset + (u64)pos;
    const u64 first = at & ~(u64)(SECTOR_SIZE - 1);
    const u64 end = (at + len + SECTOR_SIZE - 1) & ~(u64)(SECTOR_SIZE - 1);
    std::vector<char> span(end - first);
    const bool partial = first != at || end != at + len;
    if (!write || partial) {
        ssize_t r = kmodel::blk_direct_io(h->b.device, false, (loff_t)first, span.data(), span.size(), h->mapping);
        if (r < 0)
            return r;
        if ((size_t)r < span.size())
            return -EIO;
    }
    if (!write) {
        memcpy(buf, span.data() + (at - first), len);
        return (ssize_t)len;
    }
    if (buf)
        memcpy(span.data() + (at - first), buf, len);
    else
        memset(span.data() + (at - first), 0, len);
    ssize_t r = kmodel::blk_direct_io(h->b.device, true, (loff_t)first, span.data(), span.size(), h->mapping);
    if (r < 0)
        return r;
    return (size_t)r < span.size() ? -EIO : (ssize_t)len;
}

ssize_t dev_write(HostFile* h, const char* buf, size_t len, loff_t pos) {
    if ((u64)pos >= h->b.device_length)
        return -ENOSPC;
    len = (size_t)std::min<u64>(len, h->b.device_length - (u64)pos);
    ssize_t r = dev_rw(h, true, const_cast<char*>(buf), len, pos);
    if (r > 0 && pos + r > h->ino.i_size)
        h->ino.i_size = pos + r;
    return r;
}

ssize_t dev_read(HostFile* h, char* buf, size_t len, loff_t pos) {
    if (pos >= h->ino.i_size)
        return 0;
    len = (size_t)std::min<loff_t>((loff_t)len, h->ino.i_size - pos);
    return dev_rw(h, false, buf, len, pos);
}

// Writes kernel memory at pos with the faults applied; bytes written or a negative error.
ssize_t hf_write_kernel(HostFile* h, const char* buf, size_t len, loff_t pos) {
    h->ctl->pass_hold();
    long long n = write_allowance(h, len, pos);
    if (n < 0)
        return (ssize_t)n;
    if (h->b.device) {
        ssize_t w = dev_write(h, buf, (size_t)n, pos);
        if (w > 0)
            h->ctl->bytes_written.fetch_add(w);
        return w;
    }
    long r = host::pwrite(h->fd, buf, (size_t)n, pos);
    changed(h);
    if (r < 0)
        return r;
    h->ctl->bytes_written.fetch_add(r);
    return r;
}

ssize_t hf_read_kernel(HostFile* h, char* buf, size_t len, loff_t pos) {
    h->ctl->pass_hold();
    if (int e = h->ctl->fail_errno.load())
        return -e;
    if (h->b.device)
        return dev_read(h, buf, len, pos);
    return host_read(h, buf, len, pos);
}

// A read of at most kWindowedRead bytes of a host file (not one on a device), through the
// window. Bytes handed to the user, or a negative error.
template <class ToUser>
ssize_t windowed_read(HostFile* h, size_t len, loff_t* pos, ToUser&& to_user) {
    h->ctl->pass_hold();
    if (int e = h->ctl->fail_errno.load())
        return -e;
    ReadWindow& w = h->win;
    std::lock_guard<std::mutex> g(w.mu);
    const loff_t at = *pos;
    // Loaded before the host is read: a write that lands after this changes it, and a window
    // read now then never serves again.
    const u64 now = h->gen->load(std::memory_order_acquire);
    const loff_t end = w.start + (loff_t)w.len;
    const bool held = w.valid && w.gen == now && at >= w.start &&
                      (at + (loff_t)len <= end || (w.at_end && at <= end));
    if (!held) {
        const size_t want = at == w.next ? kWindow : len;
        if (!w.buf)
            w.buf.reset(new char[kWindow]);
        w.valid = false;
        long r = host_read(h, w.buf.get(), want, at);
        if (r < 0) {
            w.next = -1;
            return r;
        }
        w.start = at;
        w.len = (size_t)r;
        w.at_end = (size_t)r < want;
        w.gen = now;
        w.valid = true;
    }
    const size_t n = (size_t)std::min<loff_t>((loff_t)len, w.start + (loff_t)w.len - at);
    const size_t put = n ? to_user(w.buf.get() + (at - w.start), n) : 0;
    *pos += (loff_t)put;
    w.next = at + (loff_t)put;
    if (put < n)
        return put ? (ssize_t)put : -EFAULT;
    return (ssize_t)put;
}

// Moves data between the user (through copy_*_user or the iterator) and the host file through
// a bounce buffer: user memory is never touched directly. The buffer is not zeroed: every byte
// that goes on is one the host read or the user copy filled.
template <class FromUser>
ssize_t hf_write_loop(HostFile* h, size_t len, loff_t* pos, FromUser&& from_user) {
    h->ctl->writes.fetch_add(1);
    std::unique_ptr<char[]> bounce(new char[std::min(len, kBounce)]);
    size_t done = 0;
    while (done < len) {
        size_t chunk = std::min(len - done, kBounce);
        size_t got = from_user(bounce.get(), chunk);
        if (!got)
            return done ? (ssize_t)done : -EFAULT;
        ssize_t w = hf_write_kernel(h, bounce.get(), got, *pos);
        if (w < 0)
            return done ? (ssize_t)done : w;
        done += (size_t)w;
        *pos += w;
        if ((size_t)w < got || got < chunk)
            break;  // a short write ends the call, like the host's
    }
    return (ssize_t)done;
}

template <class ToUser>
ssize_t hf_read_loop(HostFile* h, size_t len, loff_t* pos, ToUser&& to_user) {
    h->ctl->reads.fetch_add(1);
    // Offsets whose window would end past the largest one are the host's to refuse.
    if (h->gen && !h->b.device && len && len <= kWindowedRead && *pos >= 0 &&
        *pos <= std::numeric_limits<loff_t>::max() - (loff_t)kWindow)
        return windowed_read(h, len, pos, to_user);
    std::unique_ptr<char[]> bounce(new char[std::min(len, kBounce)]);
    size_t done = 0;
    while (done < len) {
        size_t chunk = std::min(len - done, kBounce);
        ssize_t r = hf_read_kernel(h, bounce.get(), chunk, *pos);
        if (r < 0)
            return done ? (ssize_t)done : r;
        if (r == 0)
            break;
        size_t put = to_user(bounce.get(), (size_t)r);
        done += put;
        *pos += (loff_t)put;
        if (put < (size_t)r)
            return done ? (ssize_t)done : -EFAULT;
        if ((size_t)r < chunk)
            break;
    }
    return (ssize_t)done;
}

ssize_t hf_read(struct file* f, char __user* ubuf, size_t len, loff_t* pos) {
    // Place in the user buffer across rounds, as the loop only knows its bounce buffer.
    // copy_to_user returns the bytes not copied, hence n - left.
    size_t off = 0;
    return hf_read_loop(hf(f), len, pos, [&](const char* src, size_t n) {
        size_t left = copy_to_user(ubuf + off, src, n);
        off += n - left;
        return n - left;
    });
}

ssize_t hf_write(struct file* f, const char __user* ubuf, size_t len, loff_t* pos) {
    size_t off = 0;
    return hf_write_loop(hf(f), len, pos, [&](char* dst, size_t n) {
        size_t left = copy_from_user(dst, ubuf + off, n);
        // Moves by the bytes copied in, which can exceed those written; that does no harm because
        // a short write ends the loop.
        off += n - left;
        return n - left;
    });
}

ssize_t hf_read_iter(struct kiocb* k, struct iov_iter* it) {
    // The iterator keeps its own place, so no offset is needed. Its count is taken once, before
    // copying begins to shrink it.
    return hf_read_loop(hf(k->ki_filp), iov_iter_count(it), &k->ki_pos,
                        [&](const char* src, size_t n) { return copy_to_iter(src, n, it); });
}

ssize_t hf_write_iter(struct kiocb* k, struct iov_iter* it) {
    return hf_write_loop(hf(k->ki_filp), iov_iter_count(it), &k->ki_pos,
                         [&](char* dst, size_t n) { return copy_from_iter(dst, n, it); });
}

// Zeroes [off, off+len) by writing zeroes: the fallback where the host filesystem lacks
// FALLOC_FL_ZERO_RANGE (tmpfs).
int zero_by_writes(int fd, loff_t off, loff_t len, bool keep_size) {
    int64_t size = host::size(fd);
    if (size < 0)
        return (int)size;
    // With keep_size the range is cut at the end of the file: 4096 bytes at 8192 in a 10000-byte
    // file write only 1808, and a range beyond the end writes nothing. Otherwise the writes extend
    // the file.
    loff_t end = off + len;
    if (keep_size && end > size)
        end = size;
    static const std::vector<char> zeros(kBounce, 0);
    for (loff_t p = off; p < end;) {
        size_t n = (size_t)std::min<loff_t>(end - p, (loff_t)kBounce);
        long w = host::pwrite(fd, zeros.data(), n, p);
        if (w < 0)
            return (int)w;
        p += w;
    }
    return 0;
}

long hf_fallocate(struct file* f, int mode, loff_t off, loff_t len) {
    HostFile* h = hf(f);
    h->ctl->pass_hold();
    h->ctl->fallocates.fetch_add(1);
    if (int e = h->ctl->fail_errno.load())
        return -e;
    if (h->b.fallocate_errno)
        return -h->b.fallocate_errno;
    if (off < 0 || len <= 0)
        return -EINVAL;
    if (h->b.space_limit >= 0 && !(mode & FALLOC_FL_PUNCH_HOLE) && off + len > h->b.space_limit)
        return -ENOSPC;
    if (h->b.device) {
        // Zeroing and hole punching both leave zeroes on the device; the size follows unless kept.
        if ((u64)(off + len) > h->b.device_length)
            return -ENOSPC;
        if (mode & (FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE)) {
            loff_t end = off + len;
            if (mode & FALLOC_FL_KEEP_SIZE)
                end = std::min(end, h->ino.i_size);
            for (loff_t p = off; p < end;) {
                size_t n = (size_t)std::min<loff_t>(end - p, (loff_t)kBounce);
                ssize_t w = dev_rw(h, true, nullptr, n, p);
                if (w < 0)
                    return w;
                p += w;
            }
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && off + len > h->ino.i_size)
            h->ino.i_size = off + len;
        return 0;
    }
    int r = host::fallocate(h->fd, mode, off, len);
    if (r == -EOPNOTSUPP && (mode & FALLOC_FL_ZERO_RANGE))
        r = zero_by_writes(h->fd, off, len, (mode & FALLOC_FL_KEEP_SIZE) != 0);
    changed(h);
    return r;
}

int hf_release(struct inode*, struct file* f) {
    HostFile* h = hf(f);
    if (h->fd >= 0)
        host::close(h->fd);
    // Set after the close, so whoever sees it knows the host file is closed, and before h is
    // deleted, because ctl is reached through it.
    h->ctl->released.store(true);
    delete h;
    f->private_data = nullptr;
    return 0;
}

// Bit 1 offers read and write, 2 the iterator forms, 4 fallocate; combo 5 is plain read and write
// with fallocate. Release is in every table, as it is what frees the HostFile.
struct file_operations make_ops(unsigned int combo) {
    struct file_operations o {};
    if (combo & 1) {
        o.read = hf_read;
        o.write = hf_write;
    }
    if (combo & 2) {
        o.read_iter = hf_read_iter;
        o.write_iter = hf_write_iter;
    }
    if (combo & 4)
        o.fallocate = hf_fallocate;
    o.release = hf_release;
    return o;
}

// One operations table per combination of offered operations.
const struct file_operations g_ops[8] = {make_ops(0), make_ops(1), make_ops(2), make_ops(3),
                                          make_ops(4), make_ops(5), make_ops(6), make_ops(7)};

fmode_t fmode_of(int flags) {
    switch (flags & OPEN_ACCMODE) {
    case OPEN_RDONLY: return FMODE_READ;
    case OPEN_WRONLY: return FMODE_WRITE;
    default: return FMODE_READ | FMODE_WRITE;
    }
}

}  // namespace

void FileControl::hold() { held_.store(true); }

void FileControl::release() {
    {
        std::lock_guard<std::mutex> g(hold_mu_);
        held_.store(false);
    }
    hold_cv_.notify_all();
}

void FileControl::pass_hold() {
    if (!held_.load())
        return;
    might_sleep();
    std::unique_lock<std::mutex> g(hold_mu_);
    held_calls_.fetch_add(1);
    hold_cv_.wait(g, [&] { return !held_.load(); });
    held_calls_.fetch_sub(1);
}

std::shared_ptr<FileControl> host_file_control(struct file* f) {
    for (const auto& o : g_ops)
        if (f && f->f_op == &o)
            return hf(f)->ctl;
    return nullptr;
}

// Compares the operations table first, since private_data is a HostFile only for files made here.
// Other files give -1.
int internal::host_file_fd(struct file* f) {
    for (const auto& o : g_ops)
        if (f->f_op == &o)
            return hf(f)->fd;
    return -1;
}

struct file* host_file_open(const std::string& path, int flags, const FileBehaviour& b,
                            std::shared_ptr<FileControl>* control, int mode) {
    // O_DIRECT is the caller's wish for the kernel file; the host copy stays buffered (tmpfs
    // refuses O_DIRECT).
    int fd = host::open(path.c_str(), flags, mode);
    if (fd < 0)
        return (struct file*)ERR_PTR(fd);
    auto* h = new HostFile;
    h->fd = fd;
    h->b = b;
    h->ctl = std::make_shared<FileControl>();
    int64_t size = host::size(fd);
    h->ino.i_size = size > 0 && !b.device ? size : 0;
    if (!b.device) {
        h->gen = inode_gen(fd);
        if (flags & OPEN_TRUNC)
            changed(h);  // the other opens' windows hold what the truncation dropped
    }
    unsigned combo = (b.has_read_write ? 1u : 0u) | (b.has_iter ? 2u : 0u) | (b.has_fallocate ? 4u : 0u);
    struct file* f = kmodel::alloc_file(&g_ops[combo], h, fmode_of(flags));
    if (IS_ERR_OR_NULL(f)) {
        host::close(fd);
        delete h;
        return f ? f : (struct file*)ERR_PTR(-ENOMEM);
    }
    f->f_inode = &h->ino;
    f->f_flags = (unsigned)flags;
    // A file whose data live on a simulated device moves them through its page cache to the
    // device: its writes are that page cache's write-back.
    h->mapping = b.device ? device_file_mapping(b.device, b.device_offset) : inode_mapping(fd);
    f->f_mapping = h->mapping;
    if (control)
        *control = h->ctl;
    return f;
}

int open_host_file(const std::string& path, int flags, const FileBehaviour& b,
                   std::shared_ptr<FileControl>* control, int mode) {
    // Opens the file and installs it as a descriptor; a failed open comes back as its negative
    // error.
    struct file* f = host_file_open(path, flags, b, control, mode);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    return install_fd(f);
}

int open_host_file(Process& p, const std::string& path, int flags, const FileBehaviour& b,
                   std::shared_ptr<FileControl>* control, int mode) {
    // The whole open runs inside the process's call, including install_fd.
    return p.call([&] { return open_host_file(path, flags, b, control, mode); });
}

namespace {
std::atomic<bool> g_record_temp{false};
std::mutex g_temp_mu;
std::vector<std::string> g_temp_made;
}  // namespace

std::string temp_path(const std::string& stem) {
    static std::atomic<unsigned> seq{0};
    const char* dir = std::getenv("TMPDIR");
    std::string d = dir && *dir ? dir : "/tmp";
    std::string p = d + "/qelsim-" + std::to_string(host::pid()) + "-" + std::to_string(seq.fetch_add(1)) + "-" + stem;
    if (g_record_temp.load()) {
        std::lock_guard<std::mutex> g(g_temp_mu);
        g_temp_made.push_back(p);
    }
    return p;
}

void record_temp_paths(bool on) { g_record_temp.store(on); }

std::vector<std::string> take_temp_paths() {
    std::lock_guard<std::mutex> g(g_temp_mu);
    std::vector<std::string> v;
    v.swap(g_temp_made);
    return v;
}

}  // namespace sim
