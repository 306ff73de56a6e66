// A minimal filesystem: the holder of a block device, with writers that freezing holds off.
#include "sim/fs.h"
#include <algorithm>
#include <cstring>
#include "platform/block_model.h"
#include "platform/model.h"

namespace sim {

namespace {

FileSystem* fs_of(struct super_block* sb) { return static_cast<FileSystem*>(sb->s_fs_info); }

int fs_freeze(struct super_block* sb) { return fs_of(sb)->do_freeze(); }
int fs_thaw(struct super_block* sb) { return fs_of(sb)->do_thaw(); }
int fs_sync(struct super_block* sb, int) { return sync_blockdev(sb->s_bdev); }
void fs_shutdown(struct super_block*) {}

const struct super_operations g_sops = {
    .freeze_fs = fs_freeze, .unfreeze_fs = fs_thaw, .sync_fs = fs_sync, .shutdown = fs_shutdown};

// Also sizes the page array in submit: with 4 KiB pages, 1 MiB makes 256 entries on the stack.
constexpr u64 kDataChunk = 1u << 20;     // bytes per data bio
// Must fit bi_size, which submit fills through a cast to unsigned.
constexpr u64 kZeroChunk = 64ull << 20;  // bytes per discard / write-zeroes bio

}  // namespace

FileSystem* FileSystem::mount(struct block_device* bdev, unsigned long block_size, int* err) {
    int e = 0;
    FileSystem* fs = nullptr;
    struct file* f;
    if (!bdev || block_size < 512 || block_size > 65536 || (block_size & (block_size - 1))) {
        e = -EINVAL;
        goto out;
    }
    fs = new FileSystem;
    fs->sb_.s_blocksize = block_size;
    fs->sb_.s_bdev = bdev;
    fs->sb_.s_fs_info = fs;
    fs->sb_.s_op = &g_sops;
    __spin_lock_init(&fs->lock_, "sim_fs_freeze_lock");
    __init_waitqueue_head(&fs->wq_, "sim_fs_writers");
    // The super block becomes the holder of the device for as long as the mount lasts.
    f = bdev_file_open_by_dev(bdev->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL, &fs->sb_,
                              &fs_holder_ops);
    if (IS_ERR_OR_NULL(f)) {
        e = f ? (int)PTR_ERR(f) : -ENXIO;
        delete fs;
        fs = nullptr;
        goto out;
    }
    fs->bdev_ = bdev;
    fs->bdev_file_ = f;
out:
    if (err)
        *err = e;
    return fs;
}

FileSystem::~FileSystem() {
    if (!bdev_)
        return;
    if (frozen_.load()) {
        frozen_.store(false);
        wake_up_all(&wq_);
    }
    // Written back while this filesystem still holds the device.
    sync_blockdev(bdev_);
    bdev_fput(bdev_file_);  // gives up the holder
}

u64 FileSystem::size_bytes() const { return (u64)bdev_nr_sectors(bdev_) << SECTOR_SHIFT; }

// ---- freezing ----

// May sleep: waits for the writers in flight, then writes back the page cache.
int FileSystem::do_freeze() {
    if (int e = fail_freeze_.exchange(0))
        return e;
    spin_lock(&lock_);
    frozen_.store(true);
    spin_unlock(&lock_);
    wait_event(wq_, inflight_.sum() == 0);
    int r = sync_blockdev(bdev_);
    if (r) {
        spin_lock(&lock_);
        frozen_.store(false);
        spin_unlock(&lock_);
        wake_up_all(&wq_);
        return r;
    }
    freezes_.fetch_add(1);
    // The device is consistent and takes no writes until thaw: the moment a snapshot captures.
    kmodel::sync_point("fs_frozen");
    std::function<void(FileSystem&)> hook;
    {
        std::lock_guard<std::mutex> g(hook_mu_);
        hook = on_frozen_;
    }
    if (hook)
        hook(*this);
    return 0;
}

void FileSystem::on_frozen(std::function<void(FileSystem&)> fn) {
    std::lock_guard<std::mutex> g(hook_mu_);
    on_frozen_ = std::move(fn);
}

int FileSystem::do_thaw() {
    // An injected failure leaves frozen_ set, so writers keep sleeping until a later thaw
    // succeeds.
    if (int e = fail_thaw_.exchange(0))
        return e;
    spin_lock(&lock_);
    // A flag, not a count: one thaw ends the freeze however many times do_freeze ran.
    frozen_.store(false);
    spin_unlock(&lock_);
    wake_up_all(&wq_);
    return 0;
}

// May sleep until the filesystem is thawed.
// Writers count themselves in without a shared lock (as the kernel's per-CPU freeze counters do),
// so writers on several CPUs do not queue behind one lock: a writer counts itself in and then
// looks for a freeze; a freeze raises its flag and then waits for the count to drain. With both
// steps sequentially consistent, either the writer sees the freeze and steps back, or the
// freeze sees the writer and waits for it.
void FileSystem::start_write() {
    for (;;) {
        inflight_.add(1);
        if (!frozen_.load())
            return;
        // Stepping back may be what the freeze waits for.
        inflight_.add(-1);
        wake_up_all(&wq_);
        wait_event(wq_, !frozen_.load());
    }
}

void FileSystem::end_write() {
    // Only a freeze waits for the count to reach zero; which writer is the last one cannot be
    // told from a spread count, so each one that leaves during a freeze wakes it.
    inflight_.add(-1);
    if (frozen_.load())
        wake_up_all(&wq_);
}

// ---- I/O ----

// May sleep: one synchronous bio per chunk, submitted by the calling task.
int FileSystem::submit(blk_opf_t op, u64 offset, void* data, u64 len) {
    const bool has_data = op == REQ_OP_READ || op == REQ_OP_WRITE;
    const u64 chunk_max = has_data ? kDataChunk : kZeroChunk;
    for (u64 done = 0; done < len;) {
        u64 chunk = std::min(len - done, chunk_max);
        // Rounds up to whole pages: with 4 KiB pages a 4608-byte chunk takes two, the second
        // carrying 512 bytes.
        unsigned short nr = has_data ? (unsigned short)((chunk + PAGE_SIZE - 1) / PAGE_SIZE) : 0;
        struct bio* bio = bio_alloc(bdev_, nr, op, GFP_KERNEL);
        if (!bio)
            return -ENOMEM;
        bio->bi_iter.bi_sector = (offset + done) >> SECTOR_SHIFT;
        // Starts all null so the cleanup can skip pages that were never allocated.
        struct page* pages[kDataChunk / PAGE_SIZE] = {};
        int r = 0;
        if (has_data) {
            for (unsigned i = 0; i < nr; i++) {
                unsigned int n = (unsigned)std::min<u64>(PAGE_SIZE, chunk - (u64)i * PAGE_SIZE);
                pages[i] = alloc_page(GFP_KERNEL);
                if (!pages[i]) {
                    r = -ENOMEM;
                    break;
                }
                if (op == REQ_OP_WRITE)
                    std::memcpy(page_address(pages[i]), static_cast<char*>(data) + done + (u64)i * PAGE_SIZE, n);
                bio_add_page(bio, pages[i], n, 0);
            }
        } else {
            // Without pages to add up, the bio's length has to be set by hand.
            bio->bi_iter.bi_size = (unsigned)chunk;
        }
        if (!r)
            r = submit_bio_wait(bio);
        if (!r && op == REQ_OP_READ)
            for (unsigned i = 0; i < nr; i++) {
                unsigned int n = (unsigned)std::min<u64>(PAGE_SIZE, chunk - (u64)i * PAGE_SIZE);
                std::memcpy(static_cast<char*>(data) + done + (u64)i * PAGE_SIZE, page_address(pages[i]), n);
            }
        bio_put(bio);
        for (unsigned i = 0; i < nr; i++)
            if (pages[i])
                __free_page(pages[i]);
        // Chunks before the failing one stay done; the caller learns only the error, not how far
        // it got.
        if (r)
            return r;
        done += chunk;
    }
    return 0;
}

int FileSystem::buffered(bool write, u64 offset, void* data, size_t len) {
    ssize_t r = write ? kmodel::blk_buffered_write(bdev_, (loff_t)offset, data, len)
                      : kmodel::blk_buffered_read(bdev_, (loff_t)offset, data, len);
    if (r < 0)
        return (int)r;
    // A short transfer becomes -EIO, so success means the whole length was moved.
    return (size_t)r == len ? 0 : -EIO;
}

static bool bad_range(u64 offset, u64 len, u64 size) {
    // The OR tests both alignments at once. Comparing len with size - offset avoids overflow in
    // offset + len, and testing offset first keeps the subtraction from wrapping: size 8192,
    // offset 7680, len 1024 fails because only 512 bytes remain.
    return (offset | len) & (SECTOR_SIZE - 1) || offset > size || len > size - offset;
}

int FileSystem::write(u64 offset, const void* data, size_t len) {
    if (bad_range(offset, len, size_bytes()))
        return -EINVAL;
    // An empty write still has its range checked, but does not wait for a thaw.
    if (!len)
        return 0;
    start_write();
    int r = path_ == IoPath::Buffered ? buffered(true, offset, const_cast<void*>(data), len)
                                      : submit(REQ_OP_WRITE, offset, const_cast<void*>(data), len);
    end_write();
    return r;
}

int FileSystem::write_entered(u64 offset, const void* data, size_t len) {
    if (bad_range(offset, len, size_bytes()))
        return -EINVAL;
    if (!len)
        return 0;
    return path_ == IoPath::Buffered ? buffered(true, offset, const_cast<void*>(data), len)
                                     : submit(REQ_OP_WRITE, offset, const_cast<void*>(data), len);
}

int FileSystem::read(u64 offset, void* data, size_t len) {
    if (bad_range(offset, len, size_bytes()))
        return -EINVAL;
    if (!len)
        return 0;
    // Reads skip start_write, so they go on during a freeze and do not hold one up.
    return path_ == IoPath::Buffered ? buffered(false, offset, data, len) : submit(REQ_OP_READ, offset, data, len);
}

// Discard and write-zeroes: data-less writes of a range.
int FileSystem::zero_range(blk_opf_t op, u64 offset, u64 len) {
    if (bad_range(offset, len, size_bytes()))
        return -EINVAL;
    if (!len)
        return 0;
    start_write();
    int r = 0;
    if (path_ == IoPath::Buffered) {
        // Cached data of the range must not be written back over the zeroed range later.
        r = sync_blockdev(bdev_);
        // Dropping the cache also makes later buffered reads go to the device instead of finding
        // old copies.
        kmodel::blk_invalidate_cache(bdev_, false);
    }
    if (!r)
        r = submit(op, offset, nullptr, len);
    end_write();
    return r;
}

int FileSystem::discard(u64 offset, u64 len) { return zero_range(REQ_OP_DISCARD, offset, len); }

int FileSystem::write_zeroes(u64 offset, u64 len) { return zero_range(REQ_OP_WRITE_ZEROES, offset, len); }

int FileSystem::sync() { return sync_blockdev(bdev_); }

}  // namespace sim
