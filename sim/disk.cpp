// Simulated disks: the block driver front (registration, request entries, completion modes,
// gates, bad ranges) and two stores behind it (sparse memory, a host image file).
#include "sim/disk.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include "platform/block_model.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "sim/stamp.h"

namespace sim {

namespace {

// Block driver registrations are per major; several disks may share one (registered under the
// first disk's name, which unregistering has to repeat).
struct MajorUse {
    // Disks now sharing the major; put_major() unregisters it when this reaches zero.
    int users;
    std::string name;
};
// Guards g_majors, and is held across registering and unregistering too, so a disk arriving on a
// major cannot find an entry that another disk is just taking down.
std::mutex g_major_mu;
std::map<unsigned int, MajorUse> g_majors;

// Returns 0 with the major in *got, or the negative error of the registration. A nonzero want that
// is already in the map only gains a user. want 0 skips the lookup and registers a new dynamic
// major, which a later disk may then share by asking for its number.
int get_major(unsigned int want, const char* name, unsigned int* got) {
    std::lock_guard<std::mutex> g(g_major_mu);
    if (want) {
        auto it = g_majors.find(want);
        if (it != g_majors.end()) {
            it->second.users++;
            *got = want;
            return 0;
        }
    }
    // Registering a given number returns 0, while asking with 0 returns the number picked: want 8
    // gives r 0 and a major of 8, want 0 with r 250 gives 250.
    int r = __register_blkdev(want, name, nullptr);
    if (r < 0)
        return r;
    *got = want ? want : (unsigned)r;
    g_majors[*got] = MajorUse{1, name};
    return 0;
}

// Drops one user taken by get_major(). A major that is not in the map is ignored.
void put_major(unsigned int major) {
    std::lock_guard<std::mutex> g(g_major_mu);
    auto it = g_majors.find(major);
    if (it == g_majors.end())
        return;
    if (--it->second.users == 0) {
        unregister_blkdev(major, it->second.name.c_str());
        g_majors.erase(it);
    }
}

// A bio-based disk splits what it is given to its own limits, as the multi-queue entry does.
void sim_submit_bio(struct bio* bio) {
    // The splitter may hand back a shorter front piece, or null when nothing is left to submit
    // here, so the result replaces the bio that came in.
    bio = bio_split_to_limits(bio);
    if (bio) Disk::from_bio(bio)->submit(bio);
}
void sim_mq_submit(struct bio* bio) { Disk::from_bio(bio)->submit(bio); }
int sim_disk_open(struct gendisk* disk, unsigned int) {
    // attach() stores the Disk in private_data before the disk is added, so an open always finds
    // it there.
    static_cast<Disk*>(disk->private_data)->note_open();
    return 0;
}
void sim_disk_release(struct gendisk* disk) { static_cast<Disk*>(disk->private_data)->note_release(); }

const struct block_device_operations g_bio_fops = {
    .submit_bio = sim_submit_bio, .open = sim_disk_open, .release = sim_disk_release,
    .ioctl = nullptr, .compat_ioctl = nullptr, .check_events = nullptr, .getgeo = nullptr, .owner = nullptr};
const struct block_device_operations g_mq_fops = {
    .submit_bio = nullptr, .open = sim_disk_open, .release = sim_disk_release,
    .ioctl = nullptr, .compat_ioctl = nullptr, .check_events = nullptr, .getgeo = nullptr, .owner = nullptr};

}  // namespace

// ---------------------------------------------------------------- Disk

Disk::Disk(const DiskOptions& o) : opts_(o), sectors_(o.size_bytes >> SECTOR_SHIFT) {}

// By now the derived part, with its store, is gone, so the derived destructor must already have
// called detach(). A worker thread left in workers_ would end the process when the vector is
// destroyed.
Disk::~Disk() = default;

// A partition's block device points at the same gendisk as the whole device, so bios for either
// lead to the one Disk.
Disk* Disk::from_bio(struct bio* bio) { return static_cast<Disk*>(bio->bi_bdev->bd_disk->private_data); }

struct block_device* Disk::bdev() const { return disk_ ? disk_->part0 : nullptr; }
struct block_device* Disk::partition(int n) const {
    return n >= 1 && n <= (int)parts_.size() ? parts_[(size_t)n - 1] : nullptr;
}
dev_t Disk::dev() const { return disk_ ? disk_->part0->bd_dev : 0; }
dev_t Disk::partition_dev(int n) const {
    struct block_device* b = partition(n);
    return b ? b->bd_dev : 0;
}

// Takes the major, builds the gendisk, adds the partitions and only then makes the disk known to
// the system. Failures unwind through the labels at the end in reverse order, leaving disk_ null,
// parts_ empty and no major held, so a later detach() finds nothing to undo.
int Disk::attach() {
    int r = get_major(opts_.major, opts_.name.c_str(), &major_);
    if (r)
        return r;
    registered_major_ = true;

    struct queue_limits lim {};
    lim.logical_block_size = opts_.logical_block_size;
    // The physical block is never smaller than the logical one: logical 4096 with physical left at
    // 512 gives 4096 for both.
    lim.physical_block_size = std::max(opts_.physical_block_size, opts_.logical_block_size);
    lim.max_hw_sectors = opts_.max_sectors;
    lim.max_dev_sectors = opts_.max_sectors;
    lim.max_sectors = opts_.max_sectors;
    lim.max_segments = (unsigned short)opts_.max_segments;
    lim.max_segment_size = opts_.max_segment_size;
    lim.chunk_sectors = opts_.chunk_sectors;
    lim.seg_boundary_mask = ~0ul;
    lim.dma_alignment = 511;
    lim.features = opts_.write_cache ? (BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA) : 0;
    struct gendisk* d = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
    if (IS_ERR_OR_NULL(d)) {
        // A null pointer carries no error code, so it is reported as out of memory.
        r = d ? (int)PTR_ERR(d) : -ENOMEM;
        goto out_put_major;
    }
    disk_ = d;
    d->major = (int)major_;
    d->first_minor = opts_.first_minor;
    d->minors = opts_.minors;
    std::snprintf(d->disk_name, sizeof(d->disk_name), "%s", opts_.name.c_str());
    d->fops = opts_.bio_based ? &g_bio_fops : &g_mq_fops;
    // This has to be in place before device_add_disk(), since from that call on opens and bios may
    // arrive and they find the Disk through it.
    d->private_data = this;
    d->queue->queuedata = this;
    if (!opts_.bio_based)
        d->queue->mq_submit = sim_mq_submit;
    set_capacity(d, sectors_);

    for (size_t i = 0; i < opts_.partitions.size(); i++) {
        const PartitionEntry& ps = opts_.partitions[i];
        // An empty partition, or one reaching past the end, fails the whole disk. With 1000
        // sectors, start 900 and length 100 just fits, length 101 does not.
        if (!ps.sectors || ps.start + ps.sectors > sectors_) {
            r = -EINVAL;
            goto out_put_disk;
        }
        // Without a number of its own the partition takes the minor after the previous slot:
        // first_minor 16 and i = 2 give minor 19. The index passed on is 1-based, which
        // partition(n) relies on.
        dev_t pdev = ps.dev ? ps.dev : MKDEV(major_, (unsigned)opts_.first_minor + (unsigned)i + 1);
        struct block_device* b = kmodel::blk_add_partition(d, ps.start, ps.sectors, (int)i + 1, pdev);
        if (!b) {
            r = -EINVAL;
            goto out_put_disk;
        }
        parts_.push_back(b);
    }
    r = device_add_disk(nullptr, d, nullptr);
    if (r)
        goto out_put_disk;
    // A disk with its own request entry has it on every one of its block devices.
    if (opts_.bio_based) {
        bdev_set_flag(d->part0, BD_HAS_SUBMIT_BIO);
        for (struct block_device* b : parts_) bdev_set_flag(b, BD_HAS_SUBMIT_BIO);
    }
    // Until here the mode is the default, Inline, so bios sent while the disk was being added
    // complete in their submitter.
    set_completion(opts_.completion, opts_.completion_threads);
    return 0;

out_put_disk:
    // These are plain pointers to block devices of the disk being dropped, so they are forgotten
    // along with it.
    parts_.clear();
    put_disk(d);
    disk_ = nullptr;
out_put_major:
    // Cleared because the reference is given back right here; detach() would otherwise drop it a
    // second time and could unregister a major other disks still use.
    registered_major_ = false;
    put_major(major_);
    return r;
}

// Works after a failed attach() as well: with disk_ null and registered_major_ false both blocks
// below are skipped. It calls the virtual store methods through the bios it finishes, so the
// derived object must still be whole.
void Disk::detach() {
    // Nothing may stay in flight when the disk goes: open the gate and drain the workers.
    release_completions();
    // This comes after the release because in Threads mode the released bios go to the worker
    // queue, and the workers empty that queue before they leave.
    stop_workers();
    if (disk_) {
        del_gendisk(disk_);
        put_disk(disk_);
        disk_ = nullptr;
        parts_.clear();
    }
    if (registered_major_) {
        registered_major_ = false;
        put_major(major_);
    }
}

// ---- completion control ----

// mu_ held. Whether a submitted bio must look at the gate or the worker queue: while neither is
// in use, submit() and execute() take no lock of the disk, so writers on several CPUs do not
// queue behind one host mutex.
void Disk::update_gate_locked() {
    // The release store pairs with the acquire load in submit(). Each change of hold_, mode_ or
    // workers_ must be followed by this call, or submit() would pass by a closed gate or keep
    // taking the lock for nothing.
    gated_.store(hold_ != 0 || (mode_ == CompletionMode::Threads && !workers_.empty()), std::memory_order_release);
}

// Any old workers are drained and joined first, so changing the number of threads goes the same
// way as changing the mode. Between the two steps workers_ is empty and bios that are not held run
// inline. A thread count below 1 becomes 1.
void Disk::set_completion(CompletionMode mode, int threads) {
    stop_workers();
    {
        std::lock_guard<std::mutex> g(mu_);
        mode_ = mode;
        update_gate_locked();
    }
    if (mode == CompletionMode::Threads)
        start_workers(std::max(1, threads));
}

void Disk::start_workers(int n) {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
    // New threads block on mu_ in worker_loop() until this function lets go of it, so they see the
    // complete setup.
    for (int i = 0; i < n; i++) workers_.emplace_back([this] { worker_loop(); });
    update_gate_locked();
}

// Leaves the disk in Inline mode with no threads. It must not run on a worker, which would then
// wait to join itself.
void Disk::stop_workers() {
    std::vector<std::thread> ws;
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        // With workers_ emptied under the lock, submit() and dispatch_completion() stop queueing
        // at once, while the threads themselves are joined from the local vector.
        ws.swap(workers_);
        update_gate_locked();
        cv_.notify_all();
    }
    // Joined without mu_, because the workers need it to take the remaining bios and to see
    // stopping_.
    for (auto& w : ws) w.join();
    // Anything queued after the workers left completes here (inline mode from now on).
    std::deque<struct bio*> left;
    {
        std::lock_guard<std::mutex> g(mu_);
        left.swap(work_);
        stopping_ = false;
        mode_ = CompletionMode::Inline;
        update_gate_locked();
    }
    for (struct bio* b : left) {
        kmodel::IrqScope irq;
        execute(b);
    }
}

void Disk::worker_loop() {
    for (;;) {
        struct bio* b;
        {
            std::unique_lock<std::mutex> g(mu_);
            // The predicate is tested under the lock, so a notify sent before the wait begins is
            // not lost. When stopping, the thread still takes bios until the queue is empty.
            cv_.wait(g, [this] { return stopping_ || !work_.empty(); });
            if (work_.empty())
                return;  // stopping and drained
            b = work_.front();
            work_.pop_front();
        }
        // Built only after mu_ is released, and ended with each pass, so waiting for work does not
        // count as interrupt context.
        kmodel::IrqScope irq;
        execute(b);
    }
}

void Disk::hold_completions() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = 1;
    update_gate_locked();
}
void Disk::hold_reads_only() {
    std::lock_guard<std::mutex> g(mu_);
    // Writes and the other operations then fall through to the normal completion mode in submit().
    // Bios already held stay where they are.
    hold_ = 2;
    update_gate_locked();
}
void Disk::stop_holding() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = 0;
    update_gate_locked();
}
size_t Disk::held() const {
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
}
bool Disk::wait_held(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    // submit() notifies cv_ each time it adds a held bio. The count is of bios held at that
    // moment, so one released in the meantime no longer counts towards n.
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return held_.size() >= n; });
}

// Second half of a release: hands the bio to the workers if there are any, else runs it here. It
// does not look at hold_, so a bio let out of a gate that is still closed is not caught again.
// Call it without mu_.
void Disk::dispatch_completion(struct bio* b) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (mode_ == CompletionMode::Threads && !workers_.empty()) {
            work_.push_back(b);
            // Workers and wait_held() sleep on the same condition variable, so waking just one
            // sleeper might pick one that has no use for this bio.
            cv_.notify_all();
            return;
        }
    }
    // A released completion arrives like an interrupt, whoever opened the gate.
    kmodel::IrqScope irq;
    execute(b);
}

void Disk::release_completions() {
    std::deque<struct bio*> list;
    {
        std::lock_guard<std::mutex> g(mu_);
        hold_ = 0;
        update_gate_locked();
        // The whole list is taken in one step and run without the lock, since
        // dispatch_completion() takes mu_ itself and completing a bio may lead to new ones being
        // submitted.
        list.swap(held_);
    }
    for (struct bio* b : list) dispatch_completion(b);
}

// The gate stays as it is, so a test can step through held bios one at a time while new ones keep
// collecting behind them.
bool Disk::release_one() {
    struct bio* b;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (held_.empty())
            return false;
        b = held_.front();
        held_.pop_front();
    }
    dispatch_completion(b);
    return true;
}

size_t Disk::release_where(const std::function<bool(const struct bio*)>& pick) {
    std::deque<struct bio*> chosen;
    {
        std::lock_guard<std::mutex> g(mu_);
        std::deque<struct bio*> kept;
        // pick runs with mu_ held, so it must not call back into methods that lock it, such as
        // held() or release_one(). Both lists keep the order of arrival.
        for (struct bio* b : held_) (pick(b) ? chosen : kept).push_back(b);
        held_.swap(kept);
    }
    for (struct bio* b : chosen) dispatch_completion(b);
    return chosen.size();
}

// ---- faults and counters ----

void Disk::add_bad_range(sector_t start, sector_t count, BadKind kind) {
    std::lock_guard<std::mutex> g(mu_);
    bad_.push_back({start, count, kind});
    // This copy of the size lets bad_for() answer without the lock on a disk that has no bad
    // ranges.
    nbad_.store((int)bad_.size(), std::memory_order_release);
}
void Disk::clear_bad_ranges() {
    std::lock_guard<std::mutex> g(mu_);
    bad_.clear();
    nbad_.store(0, std::memory_order_release);
}
// Whether any of the sectors [s, s + n) is marked bad for this direction. Discards and zeroing ask
// as writes.
bool Disk::bad_for(sector_t s, sector_t n, bool write) const {
    if (nbad_.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> g(mu_);
    for (const BadRange& r : bad_) {
        // The kinds are bits, Read 1 and Write 2, so Both, 3, matches either direction.
        bool applies = write ? ((int)r.kind & (int)BadKind::Write) : ((int)r.kind & (int)BadKind::Read);
        // Half-open ranges overlap when each starts before the other ends. For a bad range at 100
        // of 8 sectors, a request at 104 of 8 hits (104 < 108 and 100 < 112), while one at 108
        // misses.
        if (applies && s < r.start + r.count && r.start < s + n)
            return true;
    }
    return false;
}

// Each counter is summed on its own, so while bios are running the values need not belong to the
// same instant.
DiskCounters Disk::counters() const {
    DiskCounters c;
    c.reads = ctr_.reads.sum();
    c.writes = ctr_.writes.sum();
    c.flushes = ctr_.flushes.sum();
    c.discards = ctr_.discards.sum();
    c.write_zeroes = ctr_.write_zeroes.sum();
    c.other = ctr_.other.sum();
    c.errors = ctr_.errors.sum();
    c.bytes_read = ctr_.bytes_read.sum();
    c.bytes_written = ctr_.bytes_written.sum();
    c.preflush = ctr_.preflush.sum();
    c.fua = ctr_.fua.sum();
    return c;
}
void Disk::reset_counters() {
    for (auto* a : {&ctr_.reads, &ctr_.writes, &ctr_.flushes, &ctr_.discards, &ctr_.write_zeroes, &ctr_.other,
                    &ctr_.errors, &ctr_.bytes_read, &ctr_.bytes_written, &ctr_.preflush, &ctr_.fua})
        a->reset();
}

// ---- the request path ----

// Runs in the submitting task (inside its submission loop) for both request entries.
void Disk::submit(struct bio* bio) {
    switch (bio_op(bio)) {
    case REQ_OP_READ: ctr_.reads.add(1); break;
    case REQ_OP_WRITE: ctr_.writes.add(1); break;
    case REQ_OP_FLUSH: ctr_.flushes.add(1); break;
    case REQ_OP_DISCARD: ctr_.discards.add(1); break;
    case REQ_OP_WRITE_ZEROES: ctr_.write_zeroes.add(1); break;
    default: ctr_.other.add(1); break;
    }
    if (bio->bi_opf & REQ_PREFLUSH)
        ctr_.preflush.add(1);
    if (bio->bi_opf & REQ_FUA)
        ctr_.fua.add(1);
    // The flag is only a hint to take the lock; the decision is made again under mu_. A bio that
    // read it as false just before the gate closed still goes through.
    if (gated_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(mu_);
        // The hold is tested before the worker queue, so a closed gate wins in Threads mode too.
        if (hold_ == 1 || (hold_ == 2 && bio_op(bio) == REQ_OP_READ)) {
            held_.push_back(bio);
            cv_.notify_all();
            return;
        }
        if (mode_ == CompletionMode::Threads && !workers_.empty()) {
            work_.push_back(bio);
            cv_.notify_all();
            return;
        }
    }
    // Outside the locked block on purpose: execute() may take mu_ in bad_for(), and the mutex
    // cannot be locked twice by one thread.
    execute(bio);
}

// Moves the data and completes the bio. Runs in the submitting task (inline), on a completion
// thread, or in whoever released the gate (both in interrupt context).
void Disk::execute(struct bio* bio) {
    const sector_t s = bio->bi_iter.bi_sector;
    const unsigned int size = bio->bi_iter.bi_size;
    // Rounded up so that a partial sector is covered by the range checks: 1000 bytes count as 2
    // sectors.
    const sector_t n = (size + SECTOR_SIZE - 1) >> SECTOR_SHIFT;
    const enum req_op op = bio_op(bio);
    blk_status_t st = BLK_STS_OK;
    // Written with a subtraction because s + n could wrap for a huge s. With 1000 sectors, s = 996
    // and n = 8 fail, as 8 exceeds the 4 that remain.
    bool in_range = s <= sectors_ && n <= sectors_ - s;

    switch (op) {
    case REQ_OP_READ:
    case REQ_OP_WRITE: {
        bool write = op == REQ_OP_WRITE;
        // Checked for the whole bio before any byte moves, so a request that touches a bad range
        // transfers nothing.
        if (!in_range || (size & (SECTOR_SIZE - 1)) || bad_for(s, n, write)) {
            st = BLK_STS_IOERR;
            break;
        }
        u64 off = s << SECTOR_SHIFT;
        struct bio_vec bv;
        struct bvec_iter it;
        // Walks with a copy of the bio's iterator, leaving bi_iter as it was; off follows along
        // the disk as the segments go by.
        bio_for_each_segment(bv, bio, it) {
            char* p = static_cast<char*>(page_address(bv.bv_page)) + bv.bv_offset;
            if (write)
                change_write(off, p, bv.bv_len);
            else
                store_read(off, p, bv.bv_len);
            off += bv.bv_len;
        }
        (write ? ctr_.bytes_written : ctr_.bytes_read).add(size);
        break;
    }
    case REQ_OP_FLUSH:
        // The stores are durable once written: nothing is cached below us, unless the test
        // makes the cache fail.
        if (fail_flushes_.load())
            st = BLK_STS_IOERR;
        break;
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        if (!in_range || bad_for(s, n, true)) {
            st = BLK_STS_IOERR;
            break;
        }
        // A discard clears its range as well, so discarded sectors read back as zeroes.
        change_zero(s << SECTOR_SHIFT, size);
        break;
    default:
        st = BLK_STS_NOTSUPP;
        break;
    }
    // Like a real driver, only an error is written: a status already carried by the bio (from a
    // chained piece that failed) must survive a successful transfer of the rest.
    if (st != BLK_STS_OK) {
        ctr_.errors.add(1);
        bio->bi_status = st;
    }
    // The last use of the bio: its owner may free it from the completion callback.
    bio_endio(bio);
}

// ---- host-side access ----

void Disk::read_raw(sector_t sector, void* buf, size_t len) {
    u64 off = sector << SECTOR_SHIFT, cap = sectors_ << SECTOR_SHIFT;
    size_t ok = off >= cap ? 0 : (size_t)std::min<u64>(len, cap - off);
    if (ok)
        store_read(off, buf, ok);
    if (ok < len)
        std::memset(static_cast<char*>(buf) + ok, 0, len - ok);
}
// Bytes past the capacity are dropped without an error. The rest goes through change_write(), so a
// live generation keeps its old contents here too.
void Disk::write_raw(sector_t sector, const void* buf, size_t len) {
    u64 off = sector << SECTOR_SHIFT, cap = sectors_ << SECTOR_SHIFT;
    size_t ok = off >= cap ? 0 : (size_t)std::min<u64>(len, cap - off);
    if (ok)
        change_write(off, buf, ok);
}
void Disk::zero_raw(sector_t sector, size_t len) {
    u64 off = sector << SECTOR_SHIFT, cap = sectors_ << SECTOR_SHIFT;
    u64 ok = off >= cap ? 0 : std::min<u64>(len, cap - off);
    if (ok)
        change_zero(off, ok);
}
// Hashes in steps of 64 KiB counted from the first sector, so 300 sectors go as 128, 128 and 44.
// The steps are folded in order, hence two ranges compare equal only if they are cut the same way;
// take the same count on both sides.
u64 Disk::checksum_range(sector_t sector, sector_t count) {
    std::vector<char> buf(1u << 16);
    u64 h = 0xcbf29ce484222325ull;
    for (sector_t done = 0; done < count;) {
        sector_t n = std::min<sector_t>(count - done, buf.size() >> SECTOR_SHIFT);
        read_raw(sector + done, buf.data(), n << SECTOR_SHIFT);
        h = h * 0x100000001b3ull ^ checksum64(buf.data(), n << SECTOR_SHIFT);
        done += n;
    }
    return h;
}

// ---- copy-on-write generations ----

std::unique_ptr<DiskGeneration> Disk::begin_generation() {
    {
        std::lock_guard<std::mutex> g(gen_mu_);
        // Only one set of saved pages exists, so a second generation is refused while the first
        // lives.
        if (gen_live_.load())
            return nullptr;
        gen_saved_.clear();
        gen_live_.store(true);
    }
    // A change that looked before the flag went up may still be writing the store unsaved: wait
    // for those (new ones see the flag and take gen_mu_).
    while (gen_bypass_.sum() != 0)
        std::this_thread::yield();
    return std::unique_ptr<DiskGeneration>(new DiskGeneration(this));
}

void Disk::end_generation() {
    // Declared before the lock guard and so destroyed after it: the saved pages are freed once
    // gen_mu_ is released.
    std::unordered_map<u64, std::unique_ptr<u8[]>> drop;
    std::lock_guard<std::mutex> g(gen_mu_);
    gen_live_.store(false);
    drop.swap(gen_saved_);
}

void Disk::save_pages(u64 off, u64 len) {
    const u64 cap = sectors_ << SECTOR_SHIFT;
    // Visits every page the range touches: off 6000 and len 5000 end at 11000, which gives pages 1
    // and 2. A page already in the map is skipped, since what it holds now is newer than the
    // generation.
    for (u64 p = off / kGenPage; p * kGenPage < off + len; p++) {
        if (gen_saved_.count(p))
            continue;
        u64 at = p * kGenPage;
        // The disk may end inside its last page; only the bytes below the capacity are read and
        // the rest stays zero.
        size_t n = (size_t)std::min<u64>(kGenPage, cap - at);
        std::unique_ptr<u8[]> page(new u8[kGenPage]);
        std::memset(page.get(), 0, kGenPage);
        store_read(at, page.get(), n);
        bool zero = true;
        for (size_t i = 0; i < n && zero; i++) zero = page[i] == 0;
        // A page of zeroes is kept as a null entry. The entry is still needed, because a missing
        // one would send generation_read() to the changed store.
        if (zero)
            page.reset();
        gen_saved_.emplace(p, std::move(page));
    }
}

void Disk::change_write(u64 off, const void* buf, size_t len) {
    // The count goes up before the flag is read. In the other order begin_generation() could find
    // the count at zero while this thread, having seen no generation, was about to write.
    gen_bypass_.add(1);
    if (!gen_live_.load()) {
        store_write(off, buf, len);
        gen_bypass_.add(-1);
        return;
    }
    gen_bypass_.add(-1);
    std::lock_guard<std::mutex> g(gen_mu_);
    // Asked again because the generation may have ended while this thread waited for the lock.
    // Saving and writing happen under one hold of gen_mu_, so a reader of the generation never
    // meets a changed page that has no saved copy.
    if (gen_live_.load())
        save_pages(off, len);
    store_write(off, buf, len);
}

// Same protocol as change_write(), with the range cleared instead of copied.
void Disk::change_zero(u64 off, u64 len) {
    gen_bypass_.add(1);
    if (!gen_live_.load()) {
        store_zero(off, len);
        gen_bypass_.add(-1);
        return;
    }
    gen_bypass_.add(-1);
    std::lock_guard<std::mutex> g(gen_mu_);
    if (gen_live_.load())
        save_pages(off, len);
    store_zero(off, len);
}

// Puts the old contents together page by page: a saved page gives its copy, or zeroes for a null
// one, and a page without an entry is unchanged and comes from the live store. gen_mu_ is held
// throughout, which keeps changes out meanwhile.
void Disk::generation_read(u64 off, void* buf, size_t len) {
    const u64 cap = sectors_ << SECTOR_SHIFT;
    char* out = static_cast<char*>(buf);
    std::lock_guard<std::mutex> g(gen_mu_);
    while (len) {
        u64 p = off / kGenPage;
        // The piece ends at the page boundary: off 5000 lies in page 1 at 904, so at most 3192
        // bytes are taken.
        size_t in = (size_t)(off % kGenPage), n = std::min(len, (size_t)(kGenPage - in));
        auto it = gen_saved_.find(p);
        if (off >= cap)
            std::memset(out, 0, n);
        else if (it != gen_saved_.end()) {
            if (it->second)
                std::memcpy(out, it->second.get() + in, n);
            else
                std::memset(out, 0, n);
        } else {
            size_t ok = (size_t)std::min<u64>(n, cap - off);
            store_read(off, out, ok);
            if (ok < n)
                std::memset(out + ok, 0, n - ok);
        }
        out += n;
        off += n;
        len -= n;
    }
}

DiskGeneration::~DiskGeneration() { disk_->end_generation(); }

void DiskGeneration::read(u64 offset, void* buf, size_t len) const { disk_->generation_read(offset, buf, len); }

size_t DiskGeneration::pages_saved() const {
    std::lock_guard<std::mutex> g(disk_->gen_mu_);
    return disk_->gen_saved_.size();
}

// ---------------------------------------------------------------- MemoryDisk

MemoryDisk::MemoryDisk(const DiskOptions& o) : Disk(o) {
    // Called here and not in the base constructor because bios may arrive during the call and need
    // this class's store methods.
    error_ = attach();
}
// The shards are still alive while this body runs, so bios finished by detach() have pages to work
// on.
MemoryDisk::~MemoryDisk() { detach(); }

size_t MemoryDisk::pages_allocated() const {
    size_t n = 0;
    for (const Shard& sh : shards_) {
        // One shard is locked at a time, so with writers running the total is not a snapshot.
        std::lock_guard<std::mutex> g(sh.mu);
        n += sh.pages.size();
    }
    return n;
}

// Walks [off, off + len) page by page, holding the lock of each page's region while it is
// visited (taken once for a run of pages in the same region). fn(shard, page index, offset in
// the page, bytes) runs with that shard's lock held.
template <typename Fn>
void MemoryDisk::for_each_page(u64 off, u64 len, Fn fn) {
    Shard* held = nullptr;
    std::unique_lock<std::mutex> g;
    while (len) {
        u64 idx = off / PAGE_SIZE;
        size_t in = (size_t)(off % PAGE_SIZE);
        size_t n = (size_t)std::min<u64>(len, PAGE_SIZE - in);
        // Sixteen neighbouring pages share a shard: page 20 is in region 1 and so in shard 1, and
        // page 1030, in region 64, is back in shard 0.
        Shard* sh = &shard_of(idx);
        if (sh != held) {
            g = std::unique_lock<std::mutex>(sh->mu);
            held = sh;
        }
        fn(*sh, idx, in, n);
        off += n;
        len -= n;
    }
}

void MemoryDisk::store_read(u64 off, void* buf, size_t len) {
    char* out = static_cast<char*>(buf);
    for_each_page(off, len, [&](Shard& sh, u64 idx, size_t in, size_t n) {
        auto it = sh.pages.find(idx);
        if (it == sh.pages.end())
            std::memset(out, 0, n);
        else
            std::memcpy(out, it->second.get() + in, n);
        out += n;
    });
}

void MemoryDisk::store_write(u64 off, const void* buf, size_t len) {
    const char* src = static_cast<const char*>(buf);
    for_each_page(off, len, [&](Shard& sh, u64 idx, size_t in, size_t n) {
        // The lookup inserts a null entry for a new page, which is filled with zeroes first so
        // that the bytes around a partial write read as never written.
        auto& p = sh.pages[idx];
        if (!p) {
            p.reset(new u8[PAGE_SIZE]);
            std::memset(p.get(), 0, PAGE_SIZE);
        }
        std::memcpy(p.get() + in, src, n);
        src += n;
    });
}

void MemoryDisk::store_zero(u64 off, u64 len) {
    for_each_page(off, len, [&](Shard& sh, u64 idx, size_t in, size_t n) {
        auto it = sh.pages.find(idx);
        if (it == sh.pages.end())
            return;
        // A page cleared only in part stays allocated, even if all its bytes are zero by then.
        if (n == PAGE_SIZE)
            sh.pages.erase(it);  // a whole page goes back to never written
        else
            std::memset(it->second.get() + in, 0, n);
    });
}

// ---------------------------------------------------------------- ImageDisk

DiskOptions ImageDisk::sized(int fd, DiskOptions o, bool create) {
    if (fd < 0) {
        o.size_bytes = 0;
        return o;
    }
    int64_t have = host::size(fd);
    if (create && have >= 0 && (u64)have < o.size_bytes)
        host::ftruncate(fd, (int64_t)o.size_bytes);
    else if (!create || !o.size_bytes)
        o.size_bytes = have > 0 ? (u64)have : 0;
    o.size_bytes &= ~(u64)(SECTOR_SIZE - 1);
    return o;
}

// The file is opened as an argument of the private constructor, because the base class needs the
// size from the descriptor before fd_ exists. An overlay never creates the file.
ImageDisk::ImageDisk(const std::string& path, const DiskOptions& o, bool create, ImageMode mode)
    : ImageDisk(path, o, create && mode == ImageMode::InPlace, mode,
                host::open(path.c_str(),
                           mode == ImageMode::Overlay ? OPEN_RDONLY : OPEN_RDWR | (create ? OPEN_CREAT : 0),
                           0644)) {}

ImageDisk::ImageDisk(const std::string& path, const DiskOptions& o, bool create, ImageMode mode, int fd)
    : Disk(sized(fd, o, create)), path_(path), mode_(mode), fd_(fd) {
    if (fd_ < 0) {
        // The disk is never attached in this case, and the open's negative result becomes the
        // disk's error.
        error_ = fd_;
        return;
    }
    error_ = attach();
}

ImageDisk::~ImageDisk() {
    // The remaining bios are finished before the descriptor they use is closed.
    detach();
    if (fd_ >= 0)
        host::close(fd_);
}

size_t ImageDisk::overlay_pages() const {
    std::lock_guard<std::mutex> g(omu_);
    return overlay_.size();
}

void ImageDisk::file_read(u64 off, void* buf, size_t len) {
    char* out = static_cast<char*>(buf);
    while (len) {
        long r = host::pread(fd_, out, len, (int64_t)off);
        if (r <= 0) {
            std::memset(out, 0, len);  // beyond the end of a sparse image
            return;
        }
        out += r;
        off += (u64)r;
        len -= (size_t)r;
    }
}

void ImageDisk::file_write(u64 off, const void* buf, size_t len) {
    const char* src = static_cast<const char*>(buf);
    while (len) {
        // pwrite may take fewer bytes than it was given, so the loop carries on from where it
        // stopped.
        long r = host::pwrite(fd_, src, len, (int64_t)off);
        if (r <= 0) {
            kmodel::report_violation("sim", "image disk " + path_ + ": write failed: " + std::to_string(r));
            return;
        }
        src += r;
        off += (u64)r;
        len -= (size_t)r;
    }
}

void ImageDisk::store_read(u64 off, void* buf, size_t len) {
    if (mode_ == ImageMode::InPlace) {
        file_read(off, buf, len);
        return;
    }
    char* out = static_cast<char*>(buf);
    std::lock_guard<std::mutex> g(omu_);
    while (len) {
        u64 p = off / kGenPage;
        size_t in = (size_t)(off % kGenPage), n = std::min(len, (size_t)(kGenPage - in));
        // An entry has three states: missing means the file's bytes still hold, a page means
        // changed contents, and null means zeroed as a whole.
        auto it = overlay_.find(p);
        if (it == overlay_.end())
            file_read(off, out, n);
        else if (it->second)
            std::memcpy(out, it->second.get() + in, n);
        else
            std::memset(out, 0, n);
        out += n;
        off += n;
        len -= n;
    }
}

void ImageDisk::store_write(u64 off, const void* buf, size_t len) {
    if (mode_ == ImageMode::InPlace) {
        file_write(off, buf, len);
        return;
    }
    const char* src = static_cast<const char*>(buf);
    std::lock_guard<std::mutex> g(omu_);
    while (len) {
        u64 p = off / kGenPage;
        size_t in = (size_t)(off % kGenPage), n = std::min(len, (size_t)(kGenPage - in));
        auto it = overlay_.find(p);
        if (it == overlay_.end() || !it->second) {
            // The page's first change starts from the file's bytes (or from zeroes for a page
            // zeroed in the overlay); a whole-page write needs neither.
            std::unique_ptr<u8[]> page(new u8[kGenPage]);
            std::memset(page.get(), 0, kGenPage);
            // A page zeroed earlier has an entry, so the file is not read for it; its old bytes
            // there must not come back.
            if (it == overlay_.end() && n != kGenPage)
                file_read(p * kGenPage, page.get(), kGenPage);
            if (it == overlay_.end())
                it = overlay_.emplace(p, std::move(page)).first;
            else
                it->second = std::move(page);
        }
        u8* page = it->second.get();
        std::memcpy(page + in, src, n);
        src += n;
        off += n;
        len -= n;
    }
}

void ImageDisk::store_zero(u64 off, u64 len) {
    if (mode_ == ImageMode::InPlace) {
        // The quick way, where the file system supports it; otherwise the range is overwritten
        // with zeroes in pieces of up to 64 KiB.
        if (host::fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (int64_t)off, (int64_t)len) == 0)
            return;
        static const std::vector<char> zeros(1u << 16, 0);
        while (len) {
            size_t n = (size_t)std::min<u64>(len, zeros.size());
            file_write(off, zeros.data(), n);
            off += n;
            len -= n;
        }
        return;
    }
    std::lock_guard<std::mutex> g(omu_);
    while (len) {
        u64 p = off / kGenPage;
        // Zeroing 5000 bytes from 4000 takes 96 bytes of page 0, all 4096 of page 1 and 808 of
        // page 2.
        size_t in = (size_t)(off % kGenPage), n = (size_t)std::min<u64>(len, kGenPage - in);
        auto it = overlay_.find(p);
        if (n == kGenPage) {
            // Creates the entry if there is none, since without it the page would show the file's
            // bytes again.
            overlay_[p].reset();  // the whole page reads as zeroes
        } else if (it != overlay_.end() && it->second) {
            std::memset(it->second.get() + in, 0, n);
        } else if (it == overlay_.end()) {
            std::unique_ptr<u8[]> page(new u8[kGenPage]);
            std::memset(page.get(), 0, kGenPage);
            // The rest of the page must keep the file's contents, so they are copied in before the
            // part is cleared.
            file_read(p * kGenPage, page.get(), kGenPage);
            std::memset(page.get() + in, 0, n);
            overlay_.emplace(p, std::move(page));
        }  // else: already a zero page
        off += n;
        len -= n;
    }
}

}  // namespace sim
