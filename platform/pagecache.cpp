// The page cache of block device nodes: buffered reads and writes of the system calls, write-back
// with filemap_write_and_wait_range / sync_blockdev, direct I/O, and the device files' operations.
//
// Each block device (the whole disk and each partition) has its own cache, as each has its own
// device inode. The cache lock is a short host lock guarding the page map and the page contents;
// no I/O is issued and nothing sleeps while it is held. Write-back sends copies of the dirty pages,
// so writers may go on changing the cache while the copies are on their way to the disk.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/block.h"
#include "platform/block_internal.h"
#include "platform/block_model.h"
#include "platform/file.h"
#include "platform/internal.h"
#include "platform/model.h"
#include "platform/sync.h"
#include "platform/uaccess.h"

using namespace blkint;

namespace {

constexpr unsigned int kRunPages = 32;  // pages per bio of the read and write-back paths

struct PcPage {
    struct page pg {};
    bool dirty = false;
    alignas(64) unsigned char data[PAGE_SIZE];
    PcPage() {
        pg.virt = data;
        memset(data, 0, sizeof(data));
    }
};

}  // namespace

struct address_space {
    struct block_device* host;
    std::mutex mu;
    std::map<unsigned long, std::unique_ptr<PcPage>> pages;  // guarded by mu
};

namespace {

loff_t dev_bytes(struct block_device* bdev) { return (loff_t)(bdev_nr_sectors(bdev) << SECTOR_SHIFT); }

// Valid bytes of page idx (the last page of a device may be partial).
unsigned int page_valid(struct block_device* bdev, unsigned long idx) {
    loff_t start = (loff_t)idx << PAGE_SHIFT;
    loff_t size = dev_bytes(bdev);
    if (start >= size) return 0;
    return (unsigned int)std::min<loff_t>(PAGE_SIZE, size - start);
}

// Many bios, one waiter: the first error wins.
struct MultiWait {
    std::atomic<int> pending{1};
    std::atomic<int> error{0};
    struct completion done;
    MultiWait() { init_completion(&done); }
    void add() { pending.fetch_add(1); }
    void finish(int err) {
        if (err) {
            int zero = 0;
            error.compare_exchange_strong(zero, err);
        }
        if (pending.fetch_sub(1) == 1) complete(&done);
    }
    int wait() {
        finish(0);
        wait_for_completion(&done);
        return error.load();
    }
};

void multiwait_endio(struct bio* bio) {
    MultiWait* w = static_cast<MultiWait*>(bio->bi_private);
    int err = blk_status_to_errno(bio->bi_status);
    bio_put(bio);
    w->finish(err);
}

// One segment of a run: a page struct, its length and where in the page it starts.
struct Seg {
    struct page* pg;
    unsigned int len;
    unsigned int off = 0;
};

// Submits the segments as bios of at most kRunPages segments starting at byte offset pos of the
// device and waits for all of them. May sleep.
int rw_segments(struct block_device* bdev, blk_opf_t op, loff_t pos, const std::vector<Seg>& segs) {
    MultiWait w;
    size_t i = 0;
    while (i < segs.size()) {
        size_t n = std::min<size_t>(kRunPages, segs.size() - i);
        struct bio* bio = bio_alloc(bdev, (unsigned short)n, op, GFP_KERNEL);
        if (!bio) {
            w.finish(-ENOMEM);  // balance: add() below is skipped
            w.add();
            break;
        }
        bio->bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
        for (size_t k = 0; k < n; k++) {
            bio_add_page(bio, segs[i + k].pg, segs[i + k].len, segs[i + k].off);
            pos += segs[i + k].len;
        }
        i += n;
        bio->bi_private = &w;
        bio->bi_end_io = multiwait_endio;
        w.add();
        submit_bio(bio);
    }
    return w.wait();
}

// Reads count missing pages from idx into the cache (pages that appeared meanwhile are kept).
int read_run(struct address_space* m, unsigned long idx, unsigned int count) {
    std::vector<std::unique_ptr<PcPage>> fresh;
    std::vector<Seg> segs;
    for (unsigned int k = 0; k < count; k++) {
        unsigned int len = page_valid(m->host, idx + k);
        if (!len) break;
        fresh.push_back(std::make_unique<PcPage>());
        segs.push_back({&fresh.back()->pg, len});
    }
    if (segs.empty()) return 0;
    int err = rw_segments(m->host, REQ_OP_READ, (loff_t)idx << PAGE_SHIFT, segs);
    if (err) return err;
    std::lock_guard<std::mutex> g(m->mu);
    for (size_t k = 0; k < fresh.size(); k++) m->pages.try_emplace(idx + k, std::move(fresh[k]));
    return 0;
}

// Missing pages from idx up to last, at most kRunPages. Called with m->mu held.
unsigned int missing_run(struct address_space* m, unsigned long idx, unsigned long last) {
    unsigned int n = 0;
    while (idx + n <= last && n < kRunPages && !m->pages.count(idx + n)) n++;
    return n;
}

}  // namespace

struct address_space* blkint::mapping_create(struct block_device* host) {
    auto* m = new address_space();
    m->host = host;
    return m;
}

void blkint::mapping_destroy(struct address_space* m) { delete m; }

struct address_space* kmodel::new_file_mapping() { return new address_space{nullptr, {}, {}}; }

int filemap_write_and_wait_range(struct address_space* m, loff_t start, loff_t end) {
    if (!m || end < start || start < 0) return 0;
    might_sleep();
    unsigned long first = (unsigned long)(start >> PAGE_SHIFT);
    unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
    // Copies of the dirty pages, taken and cleaned in one step under the lock.
    std::vector<std::pair<unsigned long, std::unique_ptr<PcPage>>> copies;
    {
        std::lock_guard<std::mutex> g(m->mu);
        for (auto it = m->pages.lower_bound(first); it != m->pages.end() && it->first <= last; ++it) {
            if (!it->second->dirty) continue;
            auto c = std::make_unique<PcPage>();
            memcpy(c->data, it->second->data, PAGE_SIZE);
            it->second->dirty = false;
            copies.emplace_back(it->first, std::move(c));
        }
    }
    int first_err = 0;
    size_t i = 0;
    while (i < copies.size()) {
        // A run of consecutive pages goes out as one write.
        size_t j = i + 1;
        while (j < copies.size() && copies[j].first == copies[j - 1].first + 1) j++;
        std::vector<Seg> segs;
        for (size_t k = i; k < j; k++) {
            unsigned int len = page_valid(m->host, copies[k].first);
            if (len) segs.push_back({&copies[k].second->pg, len});
        }
        int err = segs.empty() ? 0 : rw_segments(m->host, REQ_OP_WRITE, (loff_t)copies[i].first << PAGE_SHIFT, segs);
        if (err) {
            if (!first_err) first_err = err;
            // Not on the disk: keep the data dirty so a later write-back retries it.
            std::lock_guard<std::mutex> g(m->mu);
            for (size_t k = i; k < j; k++) {
                auto it = m->pages.find(copies[k].first);
                if (it != m->pages.end()) it->second->dirty = true;
            }
        }
        i = j;
    }
    return first_err;
}

namespace {
// The lockdep map of the flusher's writeback work: held while the flusher writes pages back,
// taken and dropped by whoever waits for the work (as flush_work does).
char g_writeback_work;
const char* const kWritebackWork = "(work_completion)(&wb->dwork)";
}  // namespace

namespace kmodel {

void flush_writeback_work() {
    might_sleep();
    kmodel_lock_acquire(&g_writeback_work, kWritebackWork, LockKind::mutex, false);
    kmodel_lock_release(&g_writeback_work);
}

int writeback_bdev(struct block_device* bdev) {
    might_sleep();
    kmodel_lock_acquire(&g_writeback_work, kWritebackWork, LockKind::mutex, false);
    int err = filemap_write_and_wait_range(bdev->bd_mapping, 0, LLONG_MAX_K);
    kmodel_lock_release(&g_writeback_work);
    return err;
}

}  // namespace kmodel

int sync_blockdev(struct block_device* bdev) {
    if (!bdev) return 0;
    return filemap_write_and_wait_range(bdev->bd_mapping, 0, LLONG_MAX_K);
}

namespace kmodel {

ssize_t blk_buffered_read(struct block_device* bdev, loff_t pos, void* buf, size_t len) {
    if (!bdev || pos < 0) return -EINVAL;
    might_sleep();
    loff_t size = dev_bytes(bdev);
    if (pos >= size || len == 0) return 0;
    len = (size_t)std::min<loff_t>((loff_t)len, size - pos);
    struct address_space* m = bdev->bd_mapping;
    unsigned long last = (unsigned long)((pos + (loff_t)len - 1) >> PAGE_SHIFT);
    size_t done = 0;
    while (done < len) {
        loff_t at = pos + (loff_t)done;
        unsigned long idx = (unsigned long)(at >> PAGE_SHIFT);
        unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
        size_t n = std::min<size_t>(PAGE_SIZE - off, len - done);
        unsigned int missing;
        {
            std::lock_guard<std::mutex> g(m->mu);
            auto it = m->pages.find(idx);
            if (it != m->pages.end()) {
                memcpy(static_cast<char*>(buf) + done, it->second->data + off, n);
                done += n;
                continue;
            }
            missing = missing_run(m, idx, last);
        }
        int err = read_run(m, idx, missing);
        if (err) return done ? (ssize_t)done : err;
    }
    return (ssize_t)done;
}

ssize_t blk_buffered_write(struct block_device* bdev, loff_t pos, const void* buf, size_t len) {
    if (!bdev || pos < 0) return -EINVAL;
    might_sleep();
    loff_t size = dev_bytes(bdev);
    if (len == 0) return 0;
    if (pos >= size) return -ENOSPC;
    len = (size_t)std::min<loff_t>((loff_t)len, size - pos);
    struct address_space* m = bdev->bd_mapping;
    size_t done = 0;
    while (done < len) {
        loff_t at = pos + (loff_t)done;
        unsigned long idx = (unsigned long)(at >> PAGE_SHIFT);
        unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
        size_t n = std::min<size_t>(PAGE_SIZE - off, len - done);
        bool whole = off == 0 && n == page_valid(bdev, idx);
        {
            std::lock_guard<std::mutex> g(m->mu);
            auto it = m->pages.find(idx);
            if (it == m->pages.end() && whole) it = m->pages.try_emplace(idx, std::make_unique<PcPage>()).first;
            if (it != m->pages.end()) {
                memcpy(it->second->data + off, static_cast<const char*>(buf) + done, n);
                it->second->dirty = true;
                done += n;
                continue;
            }
        }
        // A partial page not in the cache: read it first, then merge the new bytes in.
        int err = read_run(m, idx, 1);
        if (err) return done ? (ssize_t)done : err;
    }
    return (ssize_t)done;
}

// The part of direct I/O that does not depend on where the memory lies. *len is trimmed to the
// device; 1 when there is nothing to move (*result is the call's result), else 0 after the
// cached dirty data of the range reached the disk.
static int direct_prepare(struct block_device* bdev, bool write, loff_t pos, size_t* len, ssize_t* result) {
    if (!bdev || pos < 0 || (pos & (SECTOR_SIZE - 1)) || (*len & (SECTOR_SIZE - 1))) {
        *result = -EINVAL;
        return 1;
    }
    might_sleep();
    loff_t size = dev_bytes(bdev);
    if (*len == 0 || pos >= size) {
        *result = *len == 0 ? 0 : write ? -ENOSPC : 0;
        return 1;
    }
    *len = (size_t)std::min<loff_t>((loff_t)*len, size - pos);
    // Cached dirty data of the range reaches the disk first, as the kernel does before direct I/O.
    int err = filemap_write_and_wait_range(bdev->bd_mapping, pos, pos + (loff_t)*len - 1);
    if (err) {
        *result = err;
        return 1;
    }
    return 0;
}

// Moves the segments and drops the cached copies a write made stale.
static ssize_t direct_segments(struct block_device* bdev, bool write, loff_t pos, size_t len, const std::vector<Seg>& segs) {
    int err = rw_segments(bdev, write ? REQ_OP_WRITE : REQ_OP_READ, pos, segs);
    if (write) {
        // Cached copies of the written range are stale now.
        struct address_space* m = bdev->bd_mapping;
        std::lock_guard<std::mutex> g(m->mu);
        unsigned long first = (unsigned long)(pos >> PAGE_SHIFT);
        unsigned long last = (unsigned long)((pos + (loff_t)len - 1) >> PAGE_SHIFT);
        for (auto it = m->pages.lower_bound(first); it != m->pages.end() && it->first <= last;) {
            if (it->second->dirty)
                ++it;
            else
                it = m->pages.erase(it);
        }
    }
    return err ? err : (ssize_t)len;
}

ssize_t blk_direct_io(struct block_device* bdev, bool write, loff_t pos, void* buf, size_t len,
                      struct address_space* mapping) {
    ssize_t result;
    if (direct_prepare(bdev, write, pos, &len, &result)) return result;
    std::vector<struct page> pages((len + PAGE_SIZE - 1) / PAGE_SIZE);
    std::vector<Seg> segs;
    for (size_t k = 0; k < pages.size(); k++) {
        pages[k].virt = static_cast<char*>(buf) + k * PAGE_SIZE;
        pages[k].mapping = mapping;
        segs.push_back({&pages[k], (unsigned int)std::min<size_t>(PAGE_SIZE, len - k * PAGE_SIZE)});
    }
    return direct_segments(bdev, write, pos, len, segs);
}

ssize_t blk_direct_io_user(struct block_device* bdev, bool write, loff_t pos, void __user* ubuf, size_t len) {
    // The kernel moves direct I/O in the caller's pages, so the memory must meet the device's
    // alignment as the offset and length do.
    if ((uintptr_t)ubuf & (SECTOR_SIZE - 1)) return -EINVAL;
    ssize_t result;
    if (direct_prepare(bdev, write, pos, &len, &result)) return result;
    UserPin pin;
    if (int err = pin_user_range(ubuf, len, !write, &pin)) return err;
    std::vector<Seg> segs;
    uintptr_t at = pin.start;
    for (size_t k = 0; k < pin.pages.size(); k++) {
        uintptr_t page_end = (at & ~(uintptr_t)(PAGE_SIZE - 1)) + PAGE_SIZE;  // user addresses
        size_t n = (size_t)(std::min<uintptr_t>(page_end, pin.end) - at);
        segs.push_back({&pin.pages[k], (unsigned int)n, (unsigned int)(at & (PAGE_SIZE - 1))});
        at += n;
    }
    ssize_t r = direct_segments(bdev, write, pos, len, segs);
    unpin_user_range(&pin);
    return r;
}

void blk_invalidate_cache(struct block_device* bdev, bool drop_dirty) {
    if (!bdev || !bdev->bd_mapping) return;
    struct address_space* m = bdev->bd_mapping;
    std::lock_guard<std::mutex> g(m->mu);
    for (auto it = m->pages.begin(); it != m->pages.end();) {
        if (it->second->dirty && !drop_dirty)
            ++it;
        else
            it = m->pages.erase(it);
    }
}

size_t blk_cached_pages(struct block_device* bdev) {
    std::lock_guard<std::mutex> g(bdev->bd_mapping->mu);
    return bdev->bd_mapping->pages.size();
}

size_t blk_dirty_pages(struct block_device* bdev) {
    std::lock_guard<std::mutex> g(bdev->bd_mapping->mu);
    size_t n = 0;
    for (auto& [idx, p] : bdev->bd_mapping->pages) n += p->dirty ? 1 : 0;
    return n;
}

}  // namespace kmodel

// ---- the device files ----
namespace {

ssize_t blk_file_read(struct file* f, char __user* ubuf, size_t n, loff_t* ppos) {
    struct block_device* bdev = file_bdev(f);
    if (!bdev) return -EBADF;
    std::vector<char> tmp(std::min<size_t>(n, 1u << 24));
    ssize_t r = (f->f_flags & O_DIRECT_K) ? kmodel::blk_direct_io(bdev, false, *ppos, tmp.data(), tmp.size())
                                          : kmodel::blk_buffered_read(bdev, *ppos, tmp.data(), tmp.size());
    if (r <= 0) return r;
    if (copy_to_user(ubuf, tmp.data(), (unsigned long)r)) return -EFAULT;
    *ppos += r;
    return r;
}

ssize_t blk_file_write(struct file* f, const char __user* ubuf, size_t n, loff_t* ppos) {
    struct block_device* bdev = file_bdev(f);
    if (!bdev) return -EBADF;
    std::vector<char> tmp(std::min<size_t>(n, 1u << 24));
    if (copy_from_user(tmp.data(), ubuf, (unsigned long)tmp.size())) return -EFAULT;
    ssize_t r = (f->f_flags & O_DIRECT_K) ? kmodel::blk_direct_io(bdev, true, *ppos, tmp.data(), tmp.size())
                                          : kmodel::blk_buffered_write(bdev, *ppos, tmp.data(), tmp.size());
    if (r > 0) *ppos += r;
    return r;
}

loff_t blk_file_llseek(struct file* f, loff_t off, int whence) {
    struct block_device* bdev = file_bdev(f);
    if (!bdev) return -EBADF;
    loff_t base = whence == 0 ? 0 : whence == 1 ? f->f_pos : whence == 2 ? dev_bytes(bdev) : -1;
    if (base < 0 || base + off < 0 || base + off > dev_bytes(bdev)) return -EINVAL;
    f->f_pos = base + off;
    return f->f_pos;
}

struct file_operations make_blk_fops() {
    struct file_operations ops {};
    ops.llseek = blk_file_llseek;
    ops.read = blk_file_read;
    ops.write = blk_file_write;
    ops.release = blkint::bdev_file_release;
    return ops;
}

}  // namespace

const struct file_operations* kmodel::blk_file_operations() {
    static const struct file_operations ops = make_blk_fops();
    return &ops;
}

// ---- disk driver helpers ----
size_t kmodel::bio_copy_to_buf(const struct bio* bio, void* buf, size_t len) {
    struct bio_vec bv;
    struct bvec_iter it;
    size_t done = 0;
    bio_for_each_segment(bv, bio, it) {
        if (done >= len) break;
        size_t n = std::min<size_t>(bv.bv_len, len - done);
        memcpy(static_cast<char*>(buf) + done, static_cast<char*>(bv.bv_page->virt) + bv.bv_offset, n);
        done += n;
    }
    return done;
}

size_t kmodel::bio_copy_from_buf(struct bio* bio, const void* buf, size_t len) {
    struct bio_vec bv;
    struct bvec_iter it;
    size_t done = 0;
    bio_for_each_segment(bv, bio, it) {
        if (done >= len) break;
        size_t n = std::min<size_t>(bv.bv_len, len - done);
        memcpy(static_cast<char*>(bv.bv_page->virt) + bv.bv_offset, static_cast<const char*>(buf) + done, n);
        done += n;
    }
    return done;
}

void kmodel::blk_complete_bio(struct bio* bio, blk_status_t status) {
    bio->bi_status = status;
    bio_endio(bio);
}
