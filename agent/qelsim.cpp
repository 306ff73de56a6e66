/*
 * Runs a whole backup trial on a simulated machine and judges it. run() builds a disk and
 * filesystem, lets random writers change it, and takes one full backup followed by incrementals
 * through the agent. A callback copies the device at each freeze, and that copy is what each image
 * is compared with. A shared epoch, raised with each copy, dates the writes, so that after the
 * writers stop, the logged writes can be checked against the drained change records. Failures
 * gather in the Report, which to_json turns into text.
 */
#include "agent/qelsim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "driver/cow.h"
#include "platform/model.h"
#include "sim/machine.h"
#include "sim/stamp.h"

namespace qelsim {
namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Divides by 1024 until the value is below 1024 or the unit is TiB. 1536 gives "1.5 KiB", while
// plain bytes are shown without a decimal.
std::string human(double bytes) {
    const char* u[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int i = 0;
    while (bytes >= 1024 && i < 4) bytes /= 1024, i++;
    char b[32];
    snprintf(b, sizeof b, i ? "%.1f %s" : "%.0f %s", bytes, u[i]);
    return b;
}

// One write the writers made: byte range in the device and the snapshot intervals it saw.
struct WriteLog {
    u64 off, len;
    // Equal epochs mean that no capture was counted while the write ran; different ones mean that
    // it straddled a freeze.
    int epoch_before, epoch_after;
};

struct Range {
    u64 start, count;  // sectors
};

// Returns sorted, disjoint ranges in which neighbours that touch are joined: {0,8}, {8,8} and
// {20,4} become {0,16} and {20,4}. Empty ranges are dropped.
std::vector<Range> merge(std::vector<Range> v) {
    std::sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> out;
    for (auto& r : v) {
        if (!r.count) continue;
        if (!out.empty() && r.start <= out.back().start + out.back().count) {
            // The larger end is kept because a range may lie inside the previous one: {4,2} after
            // {0,16} must not shorten it.
            u64 end = std::max(out.back().start + out.back().count, r.start + r.count);
            out.back().count = end - out.back().start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Tells whether one range holds all n sectors from s. Testing a single range is enough because
// merge() joins touching ones. With {0,16} and {20,4}, 8 sectors from 4 are covered, but 8 sectors
// from 12 end at 20 and are not.
bool covered(const std::vector<Range>& merged, u64 s, u64 n) {
    // merged is sorted and disjoint
    auto it = std::upper_bound(merged.begin(), merged.end(), s,
                               [](u64 v, const Range& r) { return v < r.start; });
    // No range starts at or before s, so none can contain it; this also handles an empty list.
    if (it == merged.begin()) return false;
    --it;
    return s >= it->start && s + n <= it->start + it->count;
}

class Progress {
public:
    // A total of 0 is replaced by 1 so that update() never divides by zero.
    Progress(bool on, const std::string& label, u64 total)
        : on_(on), tty_(isatty(1)), label_(label), total_(total ? total : 1), start_(Clock::now()) {}
    void update(u64 done) {
        if (!on_) return;
        if (tty_) {
            int pct = (int)(done * 100 / total_);
            // Redraws only when the percentage moves, except at the very end, where the last byte
            // count and rate should be shown.
            if (pct == last_ && done != total_) return;
            last_ = pct;
            int w = 30, fill = pct * w / 100;
            std::string bar(fill, '#');
            bar.resize(w, '.');
            double el = secs_since(start_);
            printf("\r  %-14s [%s] %3d%%  %s  %s/s ", label_.c_str(), bar.c_str(), pct, human((double)done).c_str(),
                   human(el > 0 ? done / el : 0).c_str());
            fflush(stdout);
        } else {
            int tenth = (int)(done * 10 / total_);
            // Without a terminal the output is one line per tenth, which keeps logs short. last_
            // starts at -1, so the first update is printed even at 0%.
            if (tenth == last_) return;
            last_ = tenth;
            printf("  %s: %d%% (%s)\n", label_.c_str(), tenth * 10, human((double)done).c_str());
            fflush(stdout);
        }
    }
    void done() {
        if (on_ && tty_) printf("\n");
    }

private:
    bool on_, tty_;
    std::string label_;
    u64 total_;
    Clock::time_point start_;
    int last_ = -1;
};

// Returns 1 so that a caller can return it directly or store it in rc to end the backup loop.
int fail(Report& rep, const std::string& what) {
    rep.errors.push_back(what);
    rep.pass = false;
    return 1;
}

}  // namespace

// Setup failures return at once. A failure inside the backup loop only sets rc and leaves the
// loop, so that the writers are still stopped and the machine is taken down in order.
int run(const Options& opt, Report& rep) {
    rep = Report{};
    if (opt.block_size != 1024 && opt.block_size != 2048 && opt.block_size != 4096)
        return fail(rep, "--block-size must be 1024, 2048 or 4096");
    if (opt.partitions < 0 || opt.partitions > 8) return fail(rep, "--partitions must be 0..8");
    if (opt.writers < 0 || opt.writers > 64) return fail(rep, "--writers must be 0..64");
    if (opt.cycles < 0 || opt.cycles > 100) return fail(rep, "--cycles must be 0..100");
    std::error_code ec;
    std::filesystem::create_directories(opt.out, ec);
    if (ec) return fail(rep, "cannot create " + opt.out + ": " + ec.message());

    sim::MachineOptions mo;
    mo.clock_speed = 1.0;
    auto machine = std::make_unique<sim::Machine>(mo);
    if (machine->load_module(qel_init, qel_exit) != 0) return fail(rep, "the module did not load");

    // ---- the disk ----
    sim::DiskOptions d;
    d.name = "sda";
    d.major = 8;
    d.minors = 16;
    d.completion = sim::CompletionMode::Threads;  // completions in interrupt context, as on hardware
    d.write_cache = true;
    u64 size = opt.size;
    if (!opt.image.empty()) {
        struct stat st;
        if (::stat(opt.image.c_str(), &st) != 0) return fail(rep, "cannot stat image " + opt.image);
        // Rounds down to whole sectors: an image of 20,000,000 bytes counts as 19,999,744.
        size = (u64)st.st_size & ~511ull;
    }
    if (size < (16ull << 20)) return fail(rep, "the disk must be at least 16 MiB");
    d.size_bytes = size;
    sector_t total = size / 512;
    if (opt.partitions > 0) {
        // The first partition starts 1 MiB into the disk, and sizes are rounded down to 8 sectors
        // so that 4096-byte blocks line up. On a 64 MiB disk with 5 partitions, 25804 sectors each
        // become 25800, and the second starts at 27848.
        sector_t first = 2048, per = ((total - first) / opt.partitions) & ~7ull;
        for (int i = 0; i < opt.partitions; i++) d.partitions.push_back({first + per * i, per});
    }
    sim::Disk* disk;
    if (opt.image.empty()) {
        disk = &machine->add_memory_disk(d);
        rep.disk = human((double)size) + " memory disk";
    } else {
        d.size_bytes = 0;
        disk = &machine->add_image_disk(opt.image, d, false);
        rep.disk = human((double)size) + " image " + opt.image;
    }
    if (disk->error()) return fail(rep, "the disk could not be made: " + std::to_string(disk->error()));
    // With partitions, just the first is mounted and backed up. partition() counts from 1, whereas
    // the vector behind dev_start counts from 0.
    struct block_device* bdev = opt.partitions ? disk->partition(1) : disk->bdev();
    dev_t dev = opt.partitions ? disk->partition_dev(1) : disk->dev();
    sector_t dev_start = opt.partitions ? d.partitions[0].start : 0;
    u64 dev_bytes = bdev_nr_sectors(bdev) * 512;
    rep.device_bytes = dev_bytes;
    rep.device = std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev));
    int merr = 0;
    sim::FileSystem* fs = machine->mount(bdev, opt.block_size, &merr);
    if (!fs) return fail(rep, "mount failed: " + std::to_string(merr));

    if (!opt.quiet)
        printf("qelsim: %s, %d partition(s); filesystem with %u-byte blocks on %s (%s); %d writer(s), seed %llu\n",
               rep.disk.c_str(), opt.partitions, opt.block_size, rep.device.c_str(), human((double)dev_bytes).c_str(),
               opt.writers, (unsigned long long)opt.seed);

    // ---- freeze-time captures ----
    std::mutex cap_mu;
    // A full copy of the device per snapshot stays in memory until run() ends: with 64 MiB and 3
    // cycles that is 4 copies, or 256 MiB.
    std::vector<std::vector<u8>> captures;
    std::atomic<int> epoch{0};
    // Runs at the sync point inside the freeze, which makes the copy the reference for what the
    // snapshot must show. It uses locals by reference, so it has to be removed before run()
    // returns.
    kmodel::on_sync_point("fs_frozen", [&] {
        std::vector<u8> img(dev_bytes);
        // read_raw addresses the whole disk, so the start is the partition's first sector, while
        // the length is in bytes.
        disk->read_raw(dev_start, img.data(), dev_bytes);
        std::lock_guard<std::mutex> g(cap_mu);
        captures.push_back(std::move(img));
        // Raised after the copy is stored, so the epoch equals the number of captures taken.
        epoch.fetch_add(1);
    });

    // ---- writers ----
    sim::Process& wproc = machine->spawn("fswriter");
    std::atomic<bool> stop_writers{false};
    // Sized before the threads start, and each writer appends only to its own entry, so no lock is
    // needed. The logs are read after the join.
    std::vector<std::vector<WriteLog>> logs(opt.writers);
    std::vector<sim::Thread> writers;
    unsigned bs = opt.block_size;
    u64 blocks = dev_bytes / bs;
    std::atomic<int> write_errors{0};
    for (int w = 0; w < opt.writers; w++) {
        writers.push_back(wproc.run(
            [&, w] {
                // Each writer has its own repeatable sequence for a given seed; how the writers
                // interleave still varies from run to run.
                std::mt19937_64 rng(opt.seed * 1000003ull + (u64)w);
                // Eight blocks is the longest data write below.
                std::vector<u8> buf(8 * bs);
                // Most writes go to a hot region (a few percent of the device), the rest anywhere,
                // paced like a busy filesystem rather than a benchmark.
                u64 hot_len = std::max<u64>(blocks / 20, 8), hot_start = (rng() % blocks) % (blocks - hot_len + 1);
                while (!stop_writers.load()) {
                    u64 blk = rng() % 100 < 95 ? hot_start + rng() % hot_len : rng() % blocks;
                    // The draw picks the operation: 55% whole blocks, 35% part of a block, 5%
                    // discard and 5% write-zeroes.
                    int kind = (int)(rng() % 100);
                    u64 off, len;
                    int e0 = epoch.load(), r;
                    if (kind < 55) {  // whole blocks
                        u64 n = 1 + rng() % 8;
                        // Cuts the write at the end of the device. blk is below blocks, so at
                        // least one block remains.
                        if (blk + n > blocks) n = blocks - blk;
                        off = blk * bs, len = n * bs;
                        for (u64 i = 0; i < len; i += 8) *(u64*)&buf[i] = rng();
                        r = fs->write(off, buf.data(), len);
                    } else if (kind < 90) {  // part of one block
                        // Picks a run of sectors that stays within the block. With 4096-byte
                        // blocks there are 8 sectors, so a start at sector 5 leaves a length of 1
                        // to 3.
                        u64 spb = bs / 512, s = rng() % spb, n = 1 + rng() % (spb - s);
                        off = blk * bs + s * 512, len = n * 512;
                        for (u64 i = 0; i < len; i += 8) *(u64*)&buf[i] = rng();
                        r = fs->write(off, buf.data(), len);
                    } else if (kind < 95) {
                        off = blk * bs, len = bs * (1 + rng() % 4);
                        if (off + len > dev_bytes) len = dev_bytes - off;
                        r = fs->discard(off, len);
                    } else {
                        off = blk * bs, len = bs * (1 + rng() % 4);
                        if (off + len > dev_bytes) len = dev_bytes - off;
                        r = fs->write_zeroes(off, len);
                    }
                    if (r) write_errors.fetch_add(1);
                    // The epoch is read again after the operation, so a write held up by a freeze
                    // shows two different values and is left out of the coverage check.
                    logs[w].push_back({off, len, e0, epoch.load()});
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            },
            "fswriter"));
    }

    // ---- the agent ----
    sim::Process& aproc = machine->spawn_agent();
    // Declared after the machine, so on an early return the agent is destroyed while its process
    // still exists.
    agent::Agent ag(aproc);
    auto st = ag.open();
    if (!st) return fail(rep, st.error.str());
    st = ag.bind_kernel_functions();
    if (!st) return fail(rep, st.error.str());

    if (!opt.quiet)
        printf("  %-12s %-6s %9s %9s %10s %10s %9s %11s %10s %10s  %s\n", "backup", "device", "freeze ms", "frozen ms",
               "records", "copied", "time", "rate", "preserved", "backing", "check");
    auto sleep_s = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    std::vector<std::vector<Range>> drains;  // per snapshot, the drained ranges of our device
    std::string prev_image;
    const size_t chunk = 1u << 20;
    // Mapped into the agent's address space because read_snapshot needs agent memory; one buffer
    // serves all the copies.
    u8* ubuf = static_cast<u8*>(ag.map(chunk));
    int rc = 0;

    // Cycle 0 is the full backup, so opt.cycles of 3 makes four backups. The first failure ends
    // the series, since a later incremental builds on the image before it.
    for (int cycle = 0; cycle <= opt.cycles && rc == 0; cycle++) {
        // Gives the writers time to make changes before each freeze, including the first.
        sleep_s(opt.seconds);
        BackupReport b;
        b.kind = cycle == 0 ? "full" : "incremental";
        std::string backing = opt.out + "/backing";
        size_t ncap = captures.size();
        // Tracking is asked for on the full backup as well, because the first incremental depends
        // on records gathered from then on.
        auto snap = ag.start_snapshot(dev, backing, true, "/dev/sim/" + rep.device);
        if (!snap) {
            rc = fail(rep, snap.error.str());
            break;
        }
        // Exactly one new capture must belong to this snapshot; otherwise captures.back() below
        // could be the wrong reference.
        if (captures.size() != ncap + 1) {
            rc = fail(rep, "the freeze was not observed");
            break;
        }
        b.id = snap.value.id;
        b.freeze_ms = snap.value.freeze_ns / 1e6;
        b.frozen_ms = snap.value.frozen_ns / 1e6;
        // The file to open is the stored path from the driver's answer, not the name passed in
        // above.
        auto io = ag.lend_io_thread(b.id, snap.value.backing_file);
        if (!io) {
            rc = fail(rep, io.error.str());
            break;
        }
        st = ag.wait_for_thread(b.id);
        if (!st) {
            rc = fail(rep, st.error.str());
            break;
        }
        // Everything written before this freeze has been recorded; what was drained at the
        // previous snapshot may also hold writes made after that snapshot's freeze, so an
        // incremental copies the union of both drains.
        std::vector<Range> mine;
        // A single drain that reports missed writes makes the whole cycle fall back to a full
        // copy.
        bool tracking = true;
        u64 records = 0;
        for (;;) {
            // A drain asking for more than is queued waits; the unblock makes it take what is
            // there. Records are first in, first out: once a drain comes back short, every
            // record queued before it (all writes before this freeze) has been taken.
            st = ag.unblock();
            if (!st) {
                rc = fail(rep, st.error.str());
                break;
            }
            auto dr = ag.drain_changes(4096);
            if (!dr) {
                rc = fail(rep, dr.error.str());
                break;
            }
            tracking = tracking && dr.value.tracking;
            records += dr.value.records.size();
            // records counts what came out of the queue for any device, but only ranges of the
            // device being backed up are kept.
            for (auto& c : dr.value.records)
                if (c.major == MAJOR(dev) && c.minor == MINOR(dev)) mine.push_back({c.start_sector, c.num_sectors});
            // Exactly 4096 records may mean that more are queued, so the loop goes round again:
            // 10000 queued records come out as 4096, 4096 and 1808.
            if (dr.value.records.size() < 4096) break;
        }
        // The breaks above leave only the drain loop; this one leaves the backup loop.
        if (rc) break;
        b.records = records;
        b.tracking = tracking;
        // Done in every cycle that gets this far, the full one included, so the previous
        // snapshot's ranges are always the entry before the last.
        drains.push_back(merge(mine));

        auto sfd = ag.open_snapshot(b.id);
        if (!sfd) {
            rc = fail(rep, sfd.error.str());
            break;
        }
        std::string img = opt.out + (cycle == 0 ? "/full.img" : "/incr" + std::to_string(cycle) + ".img");
        b.image = img;
        auto t0 = Clock::now();
        // Without complete records an incremental could miss changes, so it reads the whole device
        // as cycle 0 does. Its kind and file name stay those of an incremental.
        if (cycle == 0 || !tracking) {
            int ofd = ::open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (ofd < 0) {
                rc = fail(rep, "cannot write " + img);
                break;
            }
            Progress pg(opt.progress && !opt.quiet, b.kind + " qel" + std::to_string(b.id), dev_bytes);
            for (u64 off = 0; off < dev_bytes && rc == 0; off += chunk) {
                size_t n = (size_t)std::min<u64>(chunk, dev_bytes - off);
                auto r = ag.read_snapshot(sfd.value, off, ubuf, n);
                if (!r) rc = fail(rep, r.error.str());
                else if (::pwrite(ofd, ubuf, n, (off_t)off) != (ssize_t)n) rc = fail(rep, "write to " + img + " failed");
                b.bytes_copied += n;
                pg.update(b.bytes_copied);
            }
            pg.done();
            ::close(ofd);
        } else {
            // The previous image holds the device as it was at the last freeze. Laying the changed
            // ranges over a copy of it gives a complete image of this freeze, not just a file of
            // differences.
            std::filesystem::copy_file(prev_image, img, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) {
                rc = fail(rep, "cannot copy " + prev_image + ": " + ec.message());
                break;
            }
            std::vector<Range> want = drains[drains.size() - 2];
            want.insert(want.end(), drains.back().begin(), drains.back().end());
            // Merging the two drains again keeps a sector that occurs in both from being read and
            // counted twice.
            want = merge(want);
            b.ranges = want.size();
            u64 total_bytes = 0;
            for (auto& r : want) total_bytes += r.count * 512;
            int ofd = ::open(img.c_str(), O_WRONLY);
            Progress pg(opt.progress && !opt.quiet, b.kind + " qel" + std::to_string(b.id), total_bytes);
            for (auto& r : want) {
                // A range that runs past the end of the device is cut there, so the image does not
                // grow and no read goes out of bounds.
                u64 s = r.start, end = std::min<u64>(r.start + r.count, dev_bytes / 512);
                while (s < end && rc == 0) {
                    // Splits long ranges to fit the buffer, which holds 2048 sectors: 5000 sectors
                    // are read as 2048, 2048 and 904.
                    u64 n = std::min<u64>(end - s, chunk / 512);
                    auto rr = ag.read_snapshot(sfd.value, s * 512, ubuf, n * 512);
                    if (!rr) rc = fail(rep, rr.error.str());
                    else if (::pwrite(ofd, ubuf, n * 512, (off_t)(s * 512)) != (ssize_t)(n * 512))
                        rc = fail(rep, "write to " + img + " failed");
                    b.bytes_copied += n * 512;
                    pg.update(b.bytes_copied);
                    s += n;
                }
                if (rc) break;
            }
            pg.done();
            ::close(ofd);
        }
        // For an incremental this includes the time taken to duplicate the previous image.
        b.copy_seconds = secs_since(t0);
        // Closed whether or not the copy succeeded, and before the session is stopped.
        ag.close_fd(sfd.value);
        if (rc) break;
        // Asked while the session still exists, because a session that went into error cannot
        // vouch for the data just copied.
        auto err = ag.session_error(b.id);
        if (err && err.value != "NO ERROR" && !err.value.empty()) {
            rc = fail(rep, "qel" + std::to_string(b.id) + " failed: " + err.value);
            break;
        }
        struct stat bst;
        // Counts allocated blocks in units of 512 bytes, so holes in a sparse backing file do not
        // add to the size. It has to be read before the file is removed.
        if (::stat(snap.value.backing_file.c_str(), &bst) == 0) b.backing_bytes = (u64)bst.st_blocks * 512;
        std::string stored;
        st = ag.stop(b.id, &stored);
        if (!st) {
            rc = fail(rep, st.error.str());
            break;
        }
        // The lent command returns once the session has ended, so this wait comes after stop() and
        // before the byte count is read.
        io.value->wait(30000);
        b.blocks_preserved = io.value->bytes_written() / bs;
        std::filesystem::remove(snap.value.backing_file, ec);

        // A self-test of the checker: one byte of the finished full image is altered, not the
        // device, so the comparison below has to report a mismatch. A block beyond the image reads
        // nothing and changes nothing.
        if (cycle == 0 && opt.test_corrupt_block >= 0) {
            int cfd = ::open(img.c_str(), O_RDWR);
            u8 byte = 0;
            off_t at = (off_t)((u64)opt.test_corrupt_block * bs);
            if (cfd >= 0 && ::pread(cfd, &byte, 1, at) == 1) {
                byte ^= 0x5a;
                if (::pwrite(cfd, &byte, 1, at) != 1) byte = 0;
            }
            if (cfd >= 0) ::close(cfd);
        }

        // ---- verify against the freeze-time capture ----
        {
            std::lock_guard<std::mutex> g(cap_mu);
            const std::vector<u8>& cap = captures.back();
            std::vector<u8> got(dev_bytes);
            int ifd = ::open(img.c_str(), O_RDONLY);
            ssize_t rd = ifd >= 0 ? ::pread(ifd, got.data(), dev_bytes, 0) : -1;
            if (ifd >= 0) ::close(ifd);
            // A failed open and a read of fewer bytes than the device holds both end up here,
            // before any comparison.
            if (rd != (ssize_t)dev_bytes) {
                b.verify_detail = "short image";
            } else if (std::memcmp(got.data(), cap.data(), dev_bytes) == 0) {
                b.verified = true;
                char h[64];
                snprintf(h, sizeof h, "checksum %016llx", (unsigned long long)sim::checksum64(cap.data(), dev_bytes));
                b.verify_detail = h;
            } else {
                // Finds the first differing byte for the message: with 4096-byte blocks, byte 8197
                // is reported in block 2.
                u64 i = 0;
                while (i < dev_bytes && got[i] == cap[i]) i++;
                char h[160];
                snprintf(h, sizeof h, "differs from the freeze image at block %llu (byte %llu): checksum %016llx vs %016llx",
                         (unsigned long long)(i / bs), (unsigned long long)i,
                         (unsigned long long)sim::checksum64(got.data(), dev_bytes),
                         (unsigned long long)sim::checksum64(cap.data(), dev_bytes));
                b.verify_detail = h;
            }
        }
        // A mismatch ends the loop only after the row is printed and the backup is added to the
        // report, so the failed one appears there too.
        if (!b.verified) rc = fail(rep, b.image + " " + b.verify_detail);
        if (!opt.quiet)
            printf("  %-12s qel%-3d %9.2f %9.2f %9llu%s %10s %7.2f s %9s/s %10llu %10s  %s\n", b.kind.c_str(), b.id,
                   b.freeze_ms, b.frozen_ms, (unsigned long long)b.records, b.tracking ? " " : "!",
                   human((double)b.bytes_copied).c_str(), b.copy_seconds,
                   human(b.copy_seconds > 0 ? b.bytes_copied / b.copy_seconds : 0).c_str(),
                   (unsigned long long)b.blocks_preserved, human((double)b.backing_bytes).c_str(),
                   b.verified ? "verified" : "MISMATCH");
        prev_image = img;
        rep.backups.push_back(b);
    }

    stop_writers.store(true);
    // After the joins no thread appends to the logs, so they can be read without a lock. The loop
    // above may have ended early, and the writers are stopped all the same.
    for (auto& t : writers) t.join();
    if (write_errors.load()) fail(rep, std::to_string(write_errors.load()) + " writes failed on the live device");

    // ---- coverage: every write made between two snapshots is in the records ----
    for (auto& l : logs) rep.writes += l.size();
    // Writes of epoch k fall between captures k and k+1. Their records may have been taken by the
    // drain of either snapshot, hence the union of both. Epoch 0 is left out, as the full backup
    // does not rely on records.
    for (size_t k = 1; k < drains.size(); k++) {
        std::vector<Range> u = drains[k - 1];
        u.insert(u.end(), drains[k].begin(), drains[k].end());
        u = merge(u);
        for (auto& l : logs)
            for (auto& wl : l) {
                // Only writes that lie wholly in this interval are judged; for one that straddles
                // a freeze, the interval it belongs to is not certain.
                if (wl.epoch_before != (int)k || wl.epoch_after != (int)k) continue;
                rep.writes_checked++;
                if (!covered(u, wl.off / 512, wl.len / 512)) {
                    // All uncovered writes are counted, but only the first is described. Snapshots
                    // in the message are numbered from 1.
                    if (rep.writes_uncovered++ == 0) {
                        char h[160];
                        snprintf(h, sizeof h, "write of %llu bytes at %llu (between snapshots %zu and %zu) has no change record",
                                 (unsigned long long)wl.len, (unsigned long long)wl.off, k, k + 1);
                        rep.coverage_detail = h;
                    }
                }
            }
    }
    if (rep.writes_uncovered) fail(rep, rep.coverage_detail);

    ag.unload();
    // Closed explicitly while the machine exists; the agent's destructor runs after
    // machine.reset() and then finds no descriptor left to close.
    ag.close();
    // The freeze callback refers to the disk and to locals of this function, so it is removed
    // before either goes away.
    kmodel::clear_sync_points();
    machine.reset();
    // The only place that sets pass to true. Write errors and coverage gaps leave rc at 0, so the
    // error list has to be empty as well.
    if (rc == 0 && rep.errors.empty()) rep.pass = true;
    if (!opt.keep_images)
        for (auto& b : rep.backups) std::filesystem::remove(b.image, ec);
    return rep.pass ? 0 : 1;
}

// Writes the JSON by hand: strings go through q(), and separators are put before every element but
// the first, so empty lists come out valid too.
std::string to_json(const Options& opt, const Report& rep) {
    std::ostringstream o;
    auto q = [](const std::string& s) {
        std::string r = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') r += '\\';
            // Control characters become spaces, which keeps the string valid without escape codes;
            // a quote or backslash gets a backslash in front, so a"b is written as "a\"b".
            if ((unsigned char)c < 0x20) { r += ' '; continue; }
            r += c;
        }
        return r + "\"";
    };
    o << "{\n  \"pass\": " << (rep.pass ? "true" : "false") << ",\n";
    o << "  \"disk\": " << q(rep.disk) << ",\n  \"device\": " << q(rep.device) << ",\n";
    o << "  \"device_bytes\": " << rep.device_bytes << ",\n  \"block_size\": " << opt.block_size << ",\n";
    o << "  \"seed\": " << opt.seed << ",\n  \"writers\": " << opt.writers << ",\n";
    o << "  \"writes\": " << rep.writes << ",\n  \"writes_checked\": " << rep.writes_checked
      << ",\n  \"writes_uncovered\": " << rep.writes_uncovered << ",\n";
    o << "  \"backups\": [";
    for (size_t i = 0; i < rep.backups.size(); i++) {
        const auto& b = rep.backups[i];
        o << (i ? "," : "") << "\n    {\"kind\": " << q(b.kind) << ", \"id\": " << b.id << ", \"freeze_ms\": " << b.freeze_ms
          << ", \"frozen_ms\": " << b.frozen_ms << ", \"records\": " << b.records
          << ", \"tracking\": " << (b.tracking ? "true" : "false") << ", \"ranges\": " << b.ranges
          << ", \"bytes_copied\": " << b.bytes_copied << ", \"copy_seconds\": " << b.copy_seconds
          << ", \"backing_bytes\": " << b.backing_bytes << ", \"image\": " << q(b.image)
          << ", \"verified\": " << (b.verified ? "true" : "false") << ", \"detail\": " << q(b.verify_detail) << "}";
    }
    o << "\n  ],\n  \"errors\": [";
    for (size_t i = 0; i < rep.errors.size(); i++) o << (i ? ", " : "") << q(rep.errors[i]);
    o << "]\n}\n";
    return o.str();
}

}  // namespace qelsim
