// A minimal filesystem over a block device: mounting makes a super block (the block device's
// holder, with s_blocksize), writers go through it, and freezing stops new writers, waits for
// the writes in flight and writes back the device's page cache; thawing lets writers go again.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include "platform/spread.h"
#include "platform/platform.h"

#ifndef QEL_HAVE_SUPER_BLOCK
struct super_block {
    unsigned long s_blocksize;
    struct block_device* s_bdev;
    void* s_fs_info;
};
#endif

namespace sim {

enum class IoPath { Bio, Buffered };

class FileSystem {
public:
    // Mounts on bdev (opened for the mount) as the calling task. Null and *err on failure.
    static FileSystem* mount(struct block_device* bdev, unsigned long block_size, int* err = nullptr);
    ~FileSystem();  // unmounts
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    struct super_block* sb() { return &sb_; }
    struct block_device* bdev() const { return bdev_; }
    unsigned long block_size() const { return sb_.s_blocksize; }
    u64 size_bytes() const;

    // I/O by the calling task, waiting for completion. Byte offsets within the device; offset and
    // length must be multiples of 512. Writers block while the filesystem is frozen.
    // Return 0 or a negative error.
    void set_io_path(IoPath p) { path_ = p; }
    int write(u64 offset, const void* data, size_t len);
    // A write inside an operation the caller entered with start_write (a filesystem change of
    // many blocks that a freeze waits for as a whole); the caller ends it with end_write.
    int write_entered(u64 offset, const void* data, size_t len);
    int read(u64 offset, void* data, size_t len);
    int discard(u64 offset, u64 len);
    int write_zeroes(u64 offset, u64 len);
    int sync();  // writes back buffered data (sync_blockdev)

    bool frozen() const { return frozen_.load(); }
    int writers_in_flight() const { return (int)inflight_.sum(); }
    long long freezes() const { return freezes_.load(); }
    // Failure injection for the next freeze / thaw (a negative error).
    void fail_next_freeze(int err) { fail_freeze_.store(err); }
    void fail_next_thaw(int err) { fail_thaw_.store(err); }

    // Runs inside every successful freeze once the writers are drained and the page cache is
    // written back, in the freezing task: the moment to capture what a snapshot must hold. The
    // model's sync point "fs_frozen" fires at the same moment.
    void on_frozen(std::function<void(FileSystem&)> fn);

    // Holder operations (called by the block layer through bd_holder_ops).
    int do_freeze();
    int do_thaw();

    // sb_start_write / sb_end_write: an entered writer keeps a freeze waiting.
    void start_write();
    void end_write();

private:
    FileSystem() = default;
    int submit(blk_opf_t op, u64 offset, void* data, u64 len);
    int zero_range(blk_opf_t op, u64 offset, u64 len);
    int buffered(bool write, u64 offset, void* data, size_t len);

    struct super_block sb_{};
    struct block_device* bdev_ = nullptr;
    struct file* bdev_file_ = nullptr;
    IoPath path_ = IoPath::Bio;
    spinlock_t lock_;              // serialises freeze and thaw transitions of frozen_
    wait_queue_head_t wq_;         // writers waiting for thaw, freezers waiting for inflight == 0
    std::atomic<bool> frozen_{false};
    kmodel::SpreadCount inflight_;
    std::atomic<long long> freezes_{0};
    std::atomic<int> fail_freeze_{0};
    std::atomic<int> fail_thaw_{0};
    std::mutex hook_mu_;
    std::function<void(FileSystem&)> on_frozen_;
};

}  // namespace sim
