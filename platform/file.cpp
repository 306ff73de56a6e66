// Files and descriptor tables. A file carries a reference count; the last fput calls
// f_op->release and the creator's destructor, then frees it. Descriptor tables belong to
// processes (shared by their threads); descriptors start at 3 because the model has no standard
// streams, so a stray 0 is a bad descriptor rather than somebody's stdin.
#include <vector>
#include "platform/internal.h"

// alloc_file hands out a file with one reference, and fd_install_new stores it in a table, which
// then owns that reference. fget adds a reference while holding the table's mu, so a racing
// fd_close cannot free the file in between; the caller pays it back with fput. Both fd_close and
// the last kmodel_files_put detach files under mu and call fput after releasing it. The iterator
// copies share no state with this and keep their position in the caller's iov_iter.
struct files_struct {
    std::atomic<int> users{1};
    std::mutex mu;  // guards fds
    std::vector<struct file*> fds;
};

namespace {
constexpr int FIRST_FD = 3;
std::atomic<long long> g_live_files{0};

// File destructors are kept beside the file (struct file has no spare field of ours).
std::mutex g_dtor_mu;
// Holds at most one entry per file, keyed by address and guarded by g_dtor_mu.
std::vector<std::pair<struct file*, void (*)(struct file*)>>* g_dtors =
    new std::vector<std::pair<struct file*, void (*)(struct file*)>>;
}  // namespace

struct files_struct* kmodel_files_new() { return new files_struct; }
void kmodel_files_get(struct files_struct* files) { files->users.fetch_add(1); }

void kmodel_files_put(struct files_struct* files) {
    // fetch_sub returns the old value, so 1 marks the last user; anyone else leaves the table
    // alone.
    if (!files || files->users.fetch_sub(1) != 1) return;
    std::vector<struct file*> open;
    {
        std::lock_guard<std::mutex> g(files->mu);
        for (struct file* f : files->fds)
            if (f) open.push_back(f);
        files->fds.clear();
    }
    // Done without mu, because fput may run a release operation, and one that calls fget on this
    // table would deadlock.
    for (struct file* f : open) fput(f);
    delete files;
}

struct file* fget(unsigned int fd) {
    struct files_struct* files = get_current()->files;
    if (!files) return nullptr;
    std::lock_guard<std::mutex> g(files->mu);
    // The range check comes before indexing: descriptor 3 is slot 0, and a negative number passed
    // in becomes a huge unsigned one that fails the second test.
    if (fd < FIRST_FD || fd - FIRST_FD >= files->fds.size()) return nullptr;
    struct file* f = files->fds[fd - FIRST_FD];
    if (f) f->f_count.fetch_add(1);
    return f;
}

// The caller must already hold a reference, since nothing here stops the file from being freed
// first.
struct file* get_file(struct file* f) {
    f->f_count.fetch_add(1);
    return f;
}

void fput(struct file* f) {
    if (!f) return;
    long old = f->f_count.fetch_sub(1);
    if (old > 1) return;
    if (old <= 0) {
        kmodel::report_violation("bad-put", "fput of a file without references");
        return;
    }
    // Release runs while the module reference is still held, and the destructor after it, so
    // release still sees the file as its creator set it up.
    if (f->f_op && f->f_op->release) f->f_op->release(f->f_inode, f);
    // The open took a reference on the module the operations belong to (code of the module
    // ran until here).
    if (f->f_op) module_put(f->f_op->owner);
    void (*dtor)(struct file*) = nullptr;
    {
        std::lock_guard<std::mutex> g(g_dtor_mu);
        for (auto it = g_dtors->begin(); it != g_dtors->end(); ++it) {
            if (it->first == f) {
                dtor = it->second;
                // Erased before the file is deleted, so a new file at the same address cannot
                // inherit this destructor. The call itself happens outside the lock.
                g_dtors->erase(it);
                break;
            }
        }
    }
    if (dtor) dtor(f);
    delete f;
    g_live_files.fetch_sub(1);
}

// ---- iterators ----

void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov,
                   unsigned long nr_segs, size_t count) {
    i->data_source = (u8)direction;
    i->iov_offset = 0;
    i->count = count;
    i->iov = iov;
    i->nr_segs = nr_segs;
}

// Copies segment by segment with the checked user copies; stops at the first failing segment.
static size_t iter_copy(void* kaddr, size_t bytes, struct iov_iter* i, bool to_user) {
    size_t done = 0;
    while (bytes > 0 && i->count > 0 && i->nr_segs > 0) {
        size_t seg_left = i->iov->iov_len - i->iov_offset;
        // Steps past a used-up or zero-length segment. A copy ending exactly at a segment's end
        // leaves this step to the next round or call.
        if (seg_left == 0) {
            i->iov++;
            i->nr_segs--;
            i->iov_offset = 0;
            continue;
        }
        size_t n = bytes < seg_left ? bytes : seg_left;
        // The smallest of the request, the segment and count wins. With segments of 4 and 8 bytes,
        // a request for 10 and a count of 7, the rounds copy 4 and then 3, and 7 is returned.
        if (n > i->count) n = i->count;
        char* u = (char*)i->iov->iov_base + i->iov_offset;
        unsigned long left = to_user ? copy_to_user(u, (char*)kaddr + done, n)
                                     : copy_from_user((char*)kaddr + done, u, n);
        // A segment copy that fails partway adds nothing to the result and does not advance the
        // iterator, though some of its bytes may have been moved.
        if (left) break;
        done += n;
        bytes -= n;
        i->count -= n;
        i->iov_offset += n;
    }
    return done;
}

size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i) {
    if (i->data_source != ITER_DEST) {
        kmodel::report_violation("bad-iter", "copy_to_iter on an iterator that is a data source");
        return 0;
    }
    return iter_copy(const_cast<void*>(addr), bytes, i, true);
}

size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i) {
    if (i->data_source != ITER_SOURCE) {
        kmodel::report_violation("bad-iter", "copy_from_iter on an iterator that is a destination");
        return 0;
    }
    return iter_copy(addr, bytes, i, false);
}

namespace kmodel {

struct file* alloc_file(const struct file_operations* fops, void* private_data, fmode_t mode) {
    using file_t = struct file;
    // Value initialisation zeroes the remaining fields, so f_inode stays null unless the caller
    // sets it. The single reference belongs to the caller.
    file_t* f = new file_t{};
    f->f_op = fops;
    f->private_data = private_data;
    f->f_mode = mode;
    f->f_count.store(1);
    g_live_files.fetch_add(1);
    return f;
}

void set_file_destructor(struct file* f, void (*fn)(struct file*)) {
    std::lock_guard<std::mutex> g(g_dtor_mu);
    for (auto& e : *g_dtors) {
        if (e.first == f) {
            // A second call for the same file replaces the earlier destructor.
            e.second = fn;
            return;
        }
    }
    g_dtors->emplace_back(f, fn);
}

long long live_files() { return g_live_files.load(); }

// Takes over the caller's reference without adding one. The lowest free slot is reused first: with
// slots 0 and 2 in use, slot 1 is filled and 4 is returned.
int fd_install_new(struct files_struct* files, struct file* f) {
    std::lock_guard<std::mutex> g(files->mu);
    for (size_t i = 0; i < files->fds.size(); i++) {
        if (!files->fds[i]) {
            files->fds[i] = f;
            return (int)i + FIRST_FD;
        }
    }
    files->fds.push_back(f);
    return (int)files->fds.size() - 1 + FIRST_FD;
}

// Unlike fget, this adds no reference, so the pointer is good only while something else keeps the
// file alive.
struct file* fd_lookup(struct files_struct* files, int fd) {
    std::lock_guard<std::mutex> g(files->mu);
    if (fd < FIRST_FD || (size_t)(fd - FIRST_FD) >= files->fds.size()) return nullptr;
    return files->fds[fd - FIRST_FD];
}

int fd_close(struct files_struct* files, int fd) {
    struct file* f;
    {
        std::lock_guard<std::mutex> g(files->mu);
        if (fd < FIRST_FD || (size_t)(fd - FIRST_FD) >= files->fds.size() || !files->fds[fd - FIRST_FD])
            return -EBADF;
        f = files->fds[fd - FIRST_FD];
        // Clearing the slot under mu lets just one of two racing closes drop the table's
        // reference; the other gets -EBADF.
        files->fds[fd - FIRST_FD] = nullptr;
    }
    fput(f);
    return 0;
}

}  // namespace kmodel
