// Simulated disks: a sparse memory disk and a disk backed by a real host file (an image used in
// place, or read-only under a copy-on-write overlay). Each is registered as a block driver (its own request entry, or the multi-queue path),
// may carry a write cache and a partition table, and completes bios inline, on completion
// threads that count as interrupt context, or when a test opens a gate it holds.
#pragma once
#include <functional>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include "platform/spread.h"
#include "platform/platform.h"

namespace sim {

struct PartitionEntry {
    sector_t start;
    sector_t sectors;
    dev_t dev = 0;  // 0: the disk's next minor; else this number (may have another major)
};

enum class CompletionMode {
    Inline,   // bio_endio in the submitting task
    Threads,  // bio_endio on completion threads, in interrupt context
};

struct DiskOptions {
    std::string name = "sda";
    u64 size_bytes = 64ull << 20;
    unsigned int major = 0;      // 0: a dynamic major
    int first_minor = 0;
    int minors = 16;
    bool bio_based = true;       // its own submit_bio; false: the multi-queue path
    bool write_cache = false;
    unsigned int logical_block_size = 512;
    unsigned int physical_block_size = 512;
    unsigned int max_sectors = 2048;  // the queue's limit: longer reads and writes are split
    unsigned int max_segments = 256;  // likewise, reads and writes of more segments
    unsigned int max_segment_size = 1u << 20;
    unsigned int chunk_sectors = 0;   // non-zero: no read or write crosses a chunk of this size
    std::vector<PartitionEntry> partitions;
    CompletionMode completion = CompletionMode::Inline;
    int completion_threads = 2;
};

enum class BadKind { Read = 1, Write = 2, Both = 3 };

class Disk;

// A frozen view of a disk's whole contents at the moment it was made. Making one costs O(1): from
// then on the first change to each 4 KiB page of the disk saves the page's old bytes first, so
// memory grows only with the pages changed while the generation lives. One generation per disk at
// a time; it must be released (destroyed) before the disk goes.
class DiskGeneration {
public:
    ~DiskGeneration();
    DiskGeneration(const DiskGeneration&) = delete;
    DiskGeneration& operator=(const DiskGeneration&) = delete;
    // The bytes the disk held when the generation was made (zeroes beyond the capacity).
    void read(u64 offset, void* buf, size_t len) const;
    size_t pages_saved() const;

private:
    friend class Disk;
    explicit DiskGeneration(Disk* d) : disk_(d) {}
    Disk* disk_;
};

struct DiskCounters {
    long long reads, writes, flushes, discards, write_zeroes, other, errors;
    long long bytes_read, bytes_written;
    long long preflush, fua;
};

class Disk {
public:
    virtual ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    struct gendisk* gendisk() const { return disk_; }
    struct block_device* bdev() const;                 // the whole device
    struct block_device* partition(int n) const;       // 1-based, null when absent
    int partitions() const { return (int)parts_.size(); }
    dev_t dev() const;
    dev_t partition_dev(int n) const;
    sector_t capacity() const { return sectors_; }
    const DiskOptions& options() const { return opts_; }
    // 0 when the disk was made and added, else the negative error that stopped it.
    int error() const { return error_; }

    // ---- completion control ----
    void set_completion(CompletionMode mode, int threads = 2);
    // From now on bios are held (not transferred, not completed) until released.
    void hold_completions();
    // Only reads are held; writes pass.
    void hold_reads_only();
    // Stops holding; the held bios stay held until released.
    void stop_holding();
    size_t held() const;
    // Waits (real time) until at least n bios are held; false on time-out.
    bool wait_held(size_t n, int timeout_ms = 10000) const;
    // Transfers and completes every held bio (in interrupt context) and stops holding.
    void release_completions();
    // Transfers and completes the oldest held bio; false when none is held.
    bool release_one();
    // Transfers and completes, oldest first, every held bio that pick chooses; the others stay
    // held. Returns how many were released.
    size_t release_where(const std::function<bool(const struct bio*)>& pick);

    // ---- faults ----
    void add_bad_range(sector_t start, sector_t count, BadKind kind = BadKind::Both);
    void clear_bad_ranges();
    // A write cache that cannot be written back: every flush fails with an I/O error while on.
    void fail_flushes(bool on) { fail_flushes_.store(on); }

    DiskCounters counters() const;
    void reset_counters();
    // Opens and releases of the disk's block devices (fops->open / fops->release).
    int opens() const { return opens_.load(); }
    int releases() const { return releases_.load(); }
    // The task that made the last open (for checking that opens run as the caller).
    struct task_struct* last_opener() const { return last_opener_.load(); }

    // ---- host-side access (no bios; for tests, verification and the demo) ----
    void read_raw(sector_t sector, void* buf, size_t len);
    void write_raw(sector_t sector, const void* buf, size_t len);
    void zero_raw(sector_t sector, size_t len);
    u64 checksum_range(sector_t sector, sector_t count);

    // ---- copy-on-write generations ----
    // Null when a generation of this disk is still alive.
    std::unique_ptr<DiskGeneration> begin_generation();
    static constexpr u64 kGenPage = 4096;

    // The entry points the block layer calls (public for the C trampolines).
    void submit(struct bio* bio);
    static Disk* from_bio(struct bio* bio);
    void note_open() { opens_.fetch_add(1); last_opener_.store(current); }
    void note_release() { releases_.fetch_add(1); }

protected:
    explicit Disk(const DiskOptions& o);
    // Registers the driver and adds the disk; call from the derived constructor. 0 or -errno.
    int attach();
    // Removes the disk from the system; call from the derived destructor before storage goes.
    void detach();

    // Storage of the derived class: byte offsets, always within capacity.
    virtual void store_read(u64 off, void* buf, size_t len) = 0;
    virtual void store_write(u64 off, const void* buf, size_t len) = 0;
    virtual void store_zero(u64 off, u64 len) = 0;

private:
    friend class DiskGeneration;
    // Every change of the store goes through these two, which save pages for a live generation.
    void change_write(u64 off, const void* buf, size_t len);
    void change_zero(u64 off, u64 len);
    void save_pages(u64 off, u64 len);  // gen_mu_ held
    void end_generation();
    void generation_read(u64 off, void* buf, size_t len);

    void execute(struct bio* bio);
    bool bad_for(sector_t s, sector_t n, bool write) const;
    void dispatch_completion(struct bio* bio);
    void start_workers(int n);
    void stop_workers();
    void worker_loop();
    void update_gate_locked();

    DiskOptions opts_;
protected:
    int error_ = 0;
private:
    sector_t sectors_ = 0;
    struct gendisk* disk_ = nullptr;
    std::vector<struct block_device*> parts_;
    unsigned int major_ = 0;
    bool registered_major_ = false;

    mutable std::mutex mu_;  // guards the fields below
    mutable std::condition_variable cv_;
    CompletionMode mode_ = CompletionMode::Inline;
    int hold_ = 0;  // 0 none, 1 all, 2 reads only
    std::deque<struct bio*> held_;
    std::deque<struct bio*> work_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    struct BadRange { sector_t start, count; BadKind kind; };
    std::vector<BadRange> bad_;
    std::atomic<bool> gated_{false};  // hold_ set, or completion workers running
    std::atomic<int> nbad_{0};        // bad_.size()
    std::atomic<bool> fail_flushes_{false};

    // Counted by every bio from many CPUs at once: spread, so that they share no cache line.
    struct SpreadCounters {
        kmodel::SpreadCount reads, writes, flushes, discards, write_zeroes, other, errors;
        kmodel::SpreadCount bytes_read, bytes_written, preflush, fua;
    } ctr_;
    std::atomic<int> opens_{0}, releases_{0};
    std::atomic<struct task_struct*> last_opener_{nullptr};

    // A live generation: changes take gen_mu_ and save the old pages first. Changes that saw no
    // generation count themselves in gen_bypass_ so that making one waits for them to finish.
    std::atomic<bool> gen_live_{false};
    kmodel::SpreadCount gen_bypass_;
    std::mutex gen_mu_;
    std::unordered_map<u64, std::unique_ptr<u8[]>> gen_saved_;  // page index -> old bytes (null: zeroes)
};

// Sparse memory: 4 KiB pages allocated on first write; never-written sectors read as zeroes.
class MemoryDisk : public Disk {
public:
    explicit MemoryDisk(const DiskOptions& o);
    ~MemoryDisk() override;
    size_t pages_allocated() const;
protected:
    void store_read(u64 off, void* buf, size_t len) override;
    void store_write(u64 off, const void* buf, size_t len) override;
    void store_zero(u64 off, u64 len) override;
private:
    // The pages are spread over regions of 16 pages (64 KiB) and the regions over shards, each
    // with its own lock, so writers to different places do not wait for each other.
    static constexpr size_t kShards = 64;
    static constexpr unsigned kRegionShift = 4;
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<u64, std::unique_ptr<u8[]>> pages;
    };
    Shard& shard_of(u64 page) { return shards_[(page >> kRegionShift) % kShards]; }
    template <typename Fn>
    void for_each_page(u64 off, u64 len, Fn fn);
    Shard shards_[kShards];
};

enum class ImageMode {
    InPlace,  // read and written through pread/pwrite
    Overlay,  // opened read-only; writes stay in a copy-on-write overlay in memory
};

// A host file through pread/pwrite. With create, the file is made (or extended) to size_bytes;
// otherwise size_bytes 0 takes the file's own size (rounded down to sectors). In overlay mode the
// file is opened read-only and never written: changed 4 KiB pages live in memory and reads of
// the rest fall through to the file.
class ImageDisk : public Disk {
public:
    ImageDisk(const std::string& path, const DiskOptions& o, bool create, ImageMode mode = ImageMode::InPlace);
    ~ImageDisk() override;
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    ImageMode mode() const { return mode_; }
    size_t overlay_pages() const;
protected:
    void store_read(u64 off, void* buf, size_t len) override;
    void store_write(u64 off, const void* buf, size_t len) override;
    void store_zero(u64 off, u64 len) override;
private:
    ImageDisk(const std::string& path, const DiskOptions& o, bool create, ImageMode mode, int fd);
    static DiskOptions sized(int fd, DiskOptions o, bool create);
    void file_read(u64 off, void* buf, size_t len);
    void file_write(u64 off, const void* buf, size_t len);
    std::string path_;
    ImageMode mode_;
    int fd_ = -1;
    mutable std::mutex omu_;
    std::unordered_map<u64, std::unique_ptr<u8[]>> overlay_;  // page index -> bytes (null: zeroes)
};

}  // namespace sim
