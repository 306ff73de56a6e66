/*
 * Tests the backup driver on a simulated machine: writers change a mounted disk while an agent
 * takes a full backup and then incrementals, and each point is read back from its files and
 * compared with the disk as frozen. parse_args and check_options settle the options, run() does
 * the work and to_json renders its Report. The freeze hook and the Writers share an epoch counter
 * that tells between which freezes a write fell. A cycle drains change records, freezes, copies,
 * checks and then releases the freeze view. The files stay in a staging directory until the run
 * completes.
 */
#include "agent/qelsim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agent/agent.h"
#include "agent/qelsim_chain.h"
#include "agent/qelsim_ext2.h"
#include "agent/qelsim_table.h"
#include "driver/cow.h"
#include "platform/model.h"
#include "sim/machine.h"

namespace qelsim {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Divides by 1024 until the value is below it or the units run out, so 1536 gives "1.5 KiB" and
// 5000 TiB stays in TiB. Plain bytes are printed without a decimal.
std::string human(double bytes) {
    const char* u[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int i = 0;
    while (bytes >= 1024 && i < 4) bytes /= 1024, i++;
    char b[32];
    snprintf(b, sizeof b, i ? "%.1f %s" : "%.0f %s", bytes, u[i]);
    return b;
}

// Takes an errno with either sign, since driver and simulator calls return it negative and libc
// leaves it positive.
std::string errstr(int e) { return strerror(e < 0 ? -e : e); }

// Writes the writers made: a byte range of the device, the snapshot intervals it saw (epochs
// before and after), and how many writes it stands for once adjacent ones of the same
// intervals are merged (the log is bounded by the extents written, not by the writes).
struct WriteLog {
    // Byte offset within the mounted device, not within the region the writers work in: the
    // region's start is already added.
    u64 off, len;
    int epoch_before, epoch_after;
    u64 count;
};
// The result of one Writers::check: how many writes were judged, how many of them had no change
// record, and a text for the first of those.
struct Coverage {
    u64 checked = 0, uncovered = 0;
    std::string detail;
};

// Needs the list sorted by start and merged. The last extent that starts at or before s must hold
// the whole range: with {0,8} and {16,8}, sectors 18+4 are covered and 6+4 are not. Two touching
// extents left unmerged would make a range across their border look uncovered.
bool covered(const std::vector<Extent>& merged, u64 s, u64 n) {
    auto it = std::upper_bound(merged.begin(), merged.end(), s, [](u64 v, const Extent& r) { return v < r.start; });
    if (it == merged.begin()) return false;
    --it;
    return s >= it->start && s + n <= it->start + it->count;
}

// A progress display on stdout: a bar redrawn in place on a terminal, one line per tenth
// otherwise, so that a log file does not fill up with redraws.
class Progress {
public:
    // A total of 0 becomes 1, because update() divides by it; an incremental without any range has
    // such a total.
    Progress(bool on, const std::string& label, u64 total)
        : on_(on), tty_(isatty(1)), label_(label), total_(total ? total : 1), start_(Clock::now()) {}
    void update(u64 done) {
        if (!on_) return;
        if (tty_) {
            int pct = (int)(done * 100 / total_);
            // Redraws only when the percentage moves, apart from the last call, which is let
            // through so that the bar ends with the final byte count and rate.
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
            if (tenth == last_) return;
            last_ = tenth;
            printf("  %s: %d%% (%s)\n", label_.c_str(), tenth * 10, human((double)done).c_str());
            fflush(stdout);
        }
    }
    void done() {
        // Blanks the bar with 100 spaces between two carriage returns, so that the next line of
        // the table starts on an empty row.
        if (on_ && tty_) printf("\r%*s\r", 100, "");
    }

private:
    bool on_, tty_;
    std::string label_;
    u64 total_;
    Clock::time_point start_;
    // The last percentage or tenth shown; -1 makes the first update print even at 0.
    int last_ = -1;
};

std::string with_words(const std::string& line) { return qelsim::in_words(line); }

// A failed check: the run went through and something did not hold.
int fail(Report& rep, const std::string& what) {
    rep.errors.push_back(with_words(what));
    rep.pass = false;
    // A failed check replaces an incomplete status but leaves a usage error alone. The message is
    // added to the list in each case, so earlier reasons are kept.
    if (rep.exit_code == kPass || rep.exit_code == kIncomplete) rep.exit_code = kCheckFailed;
    return kCheckFailed;
}
// The run could not go on (an unreadable image, a full disk, a refused command).
int incomplete(Report& rep, const std::string& what) {
    rep.errors.push_back(with_words(what));
    rep.pass = false;
    // Set whatever the status was before, so an interruption after a failed check ends as
    // incomplete, and run() then leaves the previous chain in place.
    rep.exit_code = kIncomplete;
    return kIncomplete;
}

// Options that do not fit the disk (known only once it is read): nothing was run.
int usage_error(Report& rep, const std::string& what) {
    rep.errors.push_back(what);
    rep.pass = false;
    rep.exit_code = kUsage;
    return kUsage;
}

// ---- strict numbers ----

bool parse_u64(const char* s, u64 max, bool suffix, u64* out) {
    // Accepts digits and, if suffix is set, one letter for a power of 1024; anything after that
    // refuses the text. *out is written only on success, and max is compared after the suffix is
    // applied: "4T" is 4 << 40.
    if (!s || !*s) return false;
    u64 v = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        // Tests before multiplying: v * 10 + d fits in 64 bits exactly when v is at most
        // (UINT64_MAX - d) / 10, so the product below cannot wrap.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (p == s) return false;  // no digits (also a sign, a space, "nan")
    if (suffix && *p) {
        int shift = 0;
        switch (*p) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return false;
        }
        p++;
        // The same test for the shift: a value with bits that the shift would push out is refused
        // rather than cut.
        if (v > (UINT64_MAX >> shift)) return false;
        v <<= shift;
    }
    if (*p || v > max) return false;
    *out = v;
    return true;
}

bool parse_seconds(const char* s, double* out) {
    // Digits with at most one point: no sign, exponent, "nan" or "inf".
    int dots = 0, digits = 0;
    for (const char* p = s; *p; p++) {
        if (*p == '.') dots++;
        else if (*p >= '0' && *p <= '9') digits++;
        else return false;
    }
    // ".5" and "5." pass, while "." and the empty text have no digit and are refused. The
    // character test comes first because strtod would also take "1e3" or "0x10".
    if (!digits || dots > 1) return false;
    double v = strtod(s, nullptr);
    if (!std::isfinite(v) || v > 3600) return false;
    *out = v;
    return true;
}

// Compares whole path components, so /a/bc is not inside /a/b, as a comparison of text prefixes
// would say. A path counts as inside itself. Both paths must be absolute and canonical, which
// check_options sees to.
bool inside(const fs::path& child, const fs::path& dir) {
    auto c = child.begin(), d = dir.begin();
    for (; d != dir.end(); ++d, ++c) {
        if (d->empty()) continue;  // a trailing separator
        if (c == child.end() || *c != *d) return false;
    }
    return true;
}

// The names a run writes in --out: backups and their maps (full.img, full3.img, incr2.delta,
// incr2.json, ...), the restored point, and its own hidden files (lock, scratch, backing file).
bool run_writes(const std::string& name) {
    // Staging::commit deletes the names this accepts, hidden ones aside, and check_options refuses
    // them for --json, so a name added here is also a name that gets deleted.
    if (name.empty() || name[0] == '.' || name == "restored.img" || name.rfind("backing", 0) == 0) return true;
    for (const char* stem : {"full", "incr"}) {
        size_t n = strlen(stem);
        if (name.compare(0, n, stem) != 0) continue;
        // Skips the digits between stem and extension: "full.img" and "full3.img" match,
        // "full3b.img" leaves "b.img" and does not.
        size_t i = n;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
        std::string ext = name.substr(i);
        if (ext == ".img" || ext == ".delta" || ext == ".json") return true;
    }
    return false;
}

// Compares device and inode, so a hard link or a symbolic link to the same file is recognised.
// False when either path cannot be looked up.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

u64 peak_rss() {
    struct rusage ru;
    // Linux gives ru_maxrss in KiB, hence the factor. 0 means that the figure could not be had.
    return ::getrusage(RUSAGE_SELF, &ru) == 0 ? (u64)ru.ru_maxrss * 1024 : 0;
}

// Writers on the live filesystem. Paced mode: each writes until stopped, paced like a busy
// filesystem. Deterministic mode: writes are handed out in turns, write j of an interval to
// writer j mod W, one at a time, so contents and records do not depend on thread timing.
class Writers {
public:
    // The writers change the region [start, start + bytes) of the mounted device.
    Writers(sim::Machine& m, sim::FileSystem* fs, const Options& o, u64 start, u64 bytes, std::atomic<int>& epoch)
        : fs_(fs), opt_(o), start_(start), dev_bytes_(bytes), epoch_(epoch), logs_(o.writers), log_mu_(o.writers),
          limits_((size_t)o.writers, 65536), proc_(m.spawn("fswriter")) {}
    // File writers: every operation changes the ext2/3/4 filesystem through libext2fs, whose
    // block writes become bios inside the operation. "" or why the filesystem cannot be opened.
    std::string use_files() {
        // Call before start(): loop() chooses between file operations and raw block writes by
        // whether ext_ is set.
        ext_ = std::make_unique<Ext2Writer>();
        BlockTarget t;
        t.bytes = dev_bytes_;
        t.read = [this](u64 off, void* buf, size_t len) { return fs_->read(start_ + off, buf, len); };
        t.write = [this](u64 off, const void* buf, size_t len) {
            // Runs inside an operation that loop() has already announced with start_write, so this
            // write must not enter the filesystem a second time.
            int r = fs_->write_entered(start_ + off, buf, len);
            int e = epoch_.load();  // constant inside an operation: a freeze waits for it
            // libext2fs calls back without saying for which writer, so cur_ names the log to use.
            // The write is logged whatever its result; the error goes back through the return
            // value.
            log((size_t)cur_, {start_ + off, len, e, e, 1});
            return r;
        };
        std::string e;
        // Opened through the writer process, as the steps and the close are, so that the block I/O
        // libext2fs does is issued from there.
        proc_.call([&] { e = ext_->open(t, opt_.writes > 0); });
        return e;
    }
    void start() {
        for (int w = 0; w < opt_.writers; w++) threads_.push_back(proc_.run([this, w] { loop(w); }, "fswriter"));
    }
    std::string first_error() {
        std::lock_guard<std::mutex> g(mu_);
        return first_error_;
    }
    // The threads use the members of this object until they are joined, so an early return from
    // run() has to end them here first.
    ~Writers() { stop(); }
    // Deterministic mode: lets n more writes go, and waits for them.
    void allow(u64 n) {
        if (threads_.empty()) return;  // no writers: nothing to hand out
        std::lock_guard<std::mutex> g(mu_);
        // The target is cumulative and turns are never reset. With 3 writers and two calls of
        // allow(5), turns 0 to 4 go to writers 0, 1, 2, 0, 1 and the second batch starts with
        // writer 2.
        target_ += n;
        cv_.notify_all();
    }
    void wait_done() {
        std::unique_lock<std::mutex> g(mu_);
        // Stopping also ends the wait, because turns that were handed out but not taken are then
        // never finished.
        cv_.wait(g, [&] { return turn_ >= target_ || stop_; });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(mu_);
            // Makes a second call do nothing, which the destructor relies on after run() has
            // stopped the writers. A first call without threads still goes on, to close the
            // filesystem.
            if (stop_ && threads_.empty()) return;
            stop_ = true;
            cv_.notify_all();
        }
        // Joined with mu_ released: the threads need it to see stop_ and to finish their turn.
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (ext_) {
            std::string e;
            // Closed after the join, as a step may be in progress until then. The statistics are
            // read after the close and before the writer object goes.
            proc_.call([&] { e = ext_->close(); });
            if (!e.empty()) note_error(e);
            stats_ = ext_->stats();
            ext_.reset();
        }
    }
    int errors() const { return errors_.load(); }
    u64 total() const { return total_.load(); }
    u64 bytes() const { return bytes_.load(); }
    // Filled in by stop(); before that call the counts are still the initial ones.
    WriterStats file_stats() const { return stats_; }
    // The device extents (sectors) of every logged write that started before freeze `cycle`
    // ended (epoch <= cycle) and is not yet checked: what may have changed since the last point.
    std::vector<Extent> written_before(int cycle) {
        std::vector<Extent> out;
        for (size_t w = 0; w < logs_.size(); w++) {
            std::lock_guard<std::mutex> g(log_mu_[w]);
            // Rounds outwards to whole sectors: a write of 100 bytes at offset 1000 gives start 1
            // and count (488 + 100 + 511) / 512 = 2, which holds both of its ends.
            for (const auto& l : logs_[w])
                if (l.epoch_before <= cycle) out.push_back({l.off / 512, (l.off % 512 + l.len + 511) / 512});
        }
        return merge_extents(std::move(out));
    }
    // Takes the writes whose interval ended at or before freeze `cycle` and checks that every
    // one made wholly between freezes cycle-1 and cycle has a change record in `records`.
    Coverage check(int cycle, const std::vector<Extent>& records) {
        Coverage c;
        for (size_t w = 0; w < logs_.size(); w++) {
            std::lock_guard<std::mutex> g(log_mu_[w]);
            // A writer's log is ordered by the interval each write ended in, because the epoch
            // only grows and compaction sorts by it. The entries to take are therefore a prefix,
            // and the scan can stop at the first later one.
            auto& l = logs_[w];
            size_t n = 0;
            while (n < l.size() && l[n].epoch_after <= cycle) n++;
            for (size_t i = 0; i < n; i++) {
                const WriteLog& wl = l[i];
                // A write that was under way during a freeze is dropped without a verdict: its
                // record may lie on either side. For cycle 2 a write with epochs 1 and 2 is
                // skipped, one with 2 and 2 is judged.
                if (wl.epoch_before != cycle || wl.epoch_after != cycle) continue;
                c.checked += wl.count;
                if (!covered(records, wl.off / 512, wl.len / 512)) {
                    if (c.uncovered == 0) {
                        char h[200];
                        snprintf(h, sizeof h, "write of %llu bytes at %llu (between snapshots %d and %d) has no change record",
                                 (unsigned long long)wl.len, (unsigned long long)wl.off, cycle, cycle + 1);
                        c.detail = h;
                    }
                    // A merged entry counts with all the writes it stands for, even if only part
                    // of its range lacks a record.
                    c.uncovered += wl.count;
                }
            }
            l.erase(l.begin(), l.begin() + (long)n);
        }
        return c;
    }

private:
    // The body of writer w: wait for the turn or look at the stop flag, do one operation, log it,
    // pass the turn on. Each choice comes from this writer's own generator, so in deterministic
    // mode the sequence depends on seed, options and region alone.
    void loop(int w) {
        // The multiplier keeps the seeds of different writers apart: up to 64 writers use
        // neighbouring values, and the next --seed starts far beyond them.
        std::mt19937_64 rng(opt_.seed * 1000003ull + (u64)w);
        const unsigned bs = opt_.block_size;
        const u64 blocks = dev_bytes_ / bs;
        // Eight blocks is the longest data write below; partial writes stay within one block, and
        // discards and zeroing need no buffer.
        std::vector<u8> buf(8 * bs);
        // Most writes go to a hot region (5 % of the device, at most 32 MiB per writer), the rest
        // to 1024 spots of up to 8 blocks anywhere on it: the data a writer changes stays within
        // 64 MiB whatever the device's size and however long it runs.
        u64 hot_len = std::min<u64>(std::max<u64>(blocks / 20, 8), std::max<u64>((32u << 20) / bs, 8));
        // In a region of 256 MiB with 4 KiB blocks, 5 % is 3276 blocks, below the cap of 8192
        // blocks (32 MiB). The region's own size is the last limit, so that the modulus below
        // stays at least 1 and the hot part ends inside the region.
        hot_len = std::min(hot_len, blocks);
        u64 hot_start = (rng() % blocks) % (blocks - hot_len + 1);
        const u64 spot_seed = rng();
        const bool det = opt_.writes > 0;
        const u64 nw = (u64)opt_.writers;
        for (;;) {
            if (det) {
                std::unique_lock<std::mutex> g(mu_);
                // Exactly one writer matches the turn, so the lock can be released during the
                // write: no other writer starts before finish_turn moves the turn on.
                cv_.wait(g, [&] { return stop_ || (turn_ < target_ && turn_ % nw == (u64)w); });
                if (stop_) return;
            } else if (stop_flag()) {
                return;
            }
            if (ext_) {
                // One operation at a time; the freeze waits for the one in progress and holds
                // the next until thaw.
                fs_->start_write();
                std::string e;
                {
                    // Taken after start_write, not before. A writer held back by a freeze would
                    // otherwise keep the lock that a writer already let in needs, and the freeze
                    // waits for that one.
                    std::lock_guard<std::mutex> g(ext_mu_);
                    cur_ = w;
                    e = ext_->step(rng);
                }
                fs_->end_write();
                if (!e.empty()) {
                    // A failed operation is counted and still finishes its turn below; otherwise
                    // wait_done would wait for it for ever.
                    errors_.fetch_add(1);
                    note_error(e);
                }
                finish_turn(det);
                continue;
            }
            u64 blk;
            if (rng() % 100 < 95) {
                blk = hot_start + rng() % hot_len;
            } else {
                // There are at most 1024 values of k per writer, fixed by spot_seed, and the
                // multiplication and shift scatter them over the region. The same spots come up
                // again and again, which bounds the amount of changed data.
                u64 k = (rng() % 1024) ^ spot_seed;
                k *= 0x9e3779b97f4a7c15ull;
                blk = (k ^ (k >> 29)) % blocks;
            }
            int kind = (int)(rng() % 100);
            u64 off, len;
            // The epoch is read before the operation and again when it is logged. Equal values
            // show that no freeze fell in between.
            int e0 = epoch_.load(), r;
            if (kind < 55) {  // whole blocks
                u64 n = 1 + rng() % 8;
                // Shortens a run that would pass the end of the region, which may be a partition
                // with another one behind it.
                if (blk + n > blocks) n = blocks - blk;
                off = blk * bs, len = n * bs;
                for (u64 i = 0; i < len; i += 8) *(u64*)&buf[i] = rng();
                r = fs_->write(start_ + off, buf.data(), len);
            } else if (kind < 90) {  // part of one block
                // Picks a sector range inside the block: with 4096-byte blocks there are 8
                // sectors, and a start at sector 5 leaves a length of 1 to 3. Such writes test
                // changes smaller than the filesystem's block.
                u64 spb = bs / 512, s = rng() % spb, n = 1 + rng() % (spb - s);
                off = blk * bs + s * 512, len = n * 512;
                for (u64 i = 0; i < len; i += 8) *(u64*)&buf[i] = rng();
                r = fs_->write(start_ + off, buf.data(), len);
            } else if (kind < 95) {
                off = blk * bs, len = bs * (1 + rng() % 4);
                // Clamped in bytes to the region's end, as a discard beyond it would hit whatever
                // follows the partition.
                if (off + len > dev_bytes_) len = dev_bytes_ - off;
                r = fs_->discard(start_ + off, len);
            } else {
                off = blk * bs, len = bs * (1 + rng() % 4);
                if (off + len > dev_bytes_) len = dev_bytes_ - off;
                r = fs_->write_zeroes(start_ + off, len);
            }
            // Only counted here; run() turns a count above zero into a failed check once the
            // writers have stopped.
            if (r) errors_.fetch_add(1);
            log((size_t)w, {start_ + off, len, e0, epoch_.load(), 1});
            finish_turn(det);
        }
    }
    void finish_turn(bool det) {
        if (det) {
            std::lock_guard<std::mutex> g(mu_);
            // Counted under mu_ together with the wake-up, so that neither the next writer nor
            // wait_done can miss the change.
            turn_++;
            cv_.notify_all();
        } else {
            // Paces the writer. No lock is held while it sleeps, and the operation has ended, so a
            // freeze need not wait for it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void log(size_t w, const WriteLog& wl) {
        // The totals count every operation once, before any merging, and stay right when entries
        // are merged or taken out later.
        total_.fetch_add(1);
        bytes_.fetch_add(wl.len);
        std::lock_guard<std::mutex> g(log_mu_[w]);
        auto& l = logs_[w];
        l.push_back(wl);
        if (l.size() < limits_[w]) return;
        // Adjacent and overlapping writes of the same intervals become one entry. Entries stay
        // in order of the interval they ended in, which is the order they are taken in.
        std::sort(l.begin(), l.end(), [](const WriteLog& a, const WriteLog& b) {
            return std::tie(a.epoch_after, a.epoch_before, a.off) < std::tie(b.epoch_after, b.epoch_before, b.off);
        });
        // After the sort, entries that can be joined are neighbours. Writes of 4096 bytes at 0 and
        // at 4096 in the same interval become one entry of 8192 bytes with count 2; a rewrite of
        // the same block only raises the count.
        std::vector<WriteLog> m;
        for (const auto& x : l) {
            if (!m.empty() && m.back().epoch_before == x.epoch_before && m.back().epoch_after == x.epoch_after &&
                x.off <= m.back().off + m.back().len) {
                m.back().len = std::max(m.back().off + m.back().len, x.off + x.len) - m.back().off;
                m.back().count += x.count;
            } else {
                m.push_back(x);
            }
        }
        l.swap(m);
        // Twice what was left, at least 65536: if little could be merged, the next sort comes only
        // after the log has doubled and not at every further write.
        limits_[w] = std::max<size_t>(65536, l.size() * 2);
    }
    void note_error(const std::string& e) {
        std::lock_guard<std::mutex> g(mu_);
        // Later errors are often consequences of the first, so only that one is kept for the
        // report.
        if (first_error_.empty()) first_error_ = e;
    }
    bool stop_flag() {
        // stop_ is a plain bool guarded by mu_, hence the lock even for reading it.
        std::lock_guard<std::mutex> g(mu_);
        return stop_;
    }

    sim::FileSystem* fs_;
    // Held by reference, like epoch_: both must outlive the writers.
    const Options& opt_;
    u64 start_, dev_bytes_;
    // The number of freezes so far, raised by run()'s hook inside each freeze and only read here.
    std::atomic<int>& epoch_;
    std::mutex mu_;
    std::condition_variable cv_;
    // turn_ is the number of writes finished and target_ the number allowed, both under mu_. A
    // writer may go on while turn_ is below target_.
    u64 turn_ = 0, target_ = 0;
    bool stop_ = false;
    std::atomic<int> errors_{0};
    std::vector<std::vector<WriteLog>> logs_;
    // One lock per log: the writer appends while run() reads or trims the same log.
    std::vector<std::mutex> log_mu_;
    // The length at which each log is compacted next, guarded by that log's lock.
    std::vector<size_t> limits_;
    std::atomic<u64> total_{0}, bytes_{0};
    // A copy of the file writer's counts, kept because the object itself is destroyed in stop().
    WriterStats stats_;
    sim::Process& proc_;
    std::vector<sim::Thread> threads_;
    std::unique_ptr<Ext2Writer> ext_;
    std::mutex ext_mu_;
    int cur_ = 0;  // the writer whose operation runs (under ext_mu_)
    std::string first_error_;
};

// Exclusive use of --out for one run: a lock file held for the run's life.
class OutLock {
public:
    // The lock file goes with the run that held it.
    ~OutLock() {
        if (fd_ >= 0) {
            // A run that did not get the lock must leave the file, since it belongs to the run
            // that holds it. The holder removes the name while it still has the lock.
            if (held_) ::unlink(path_.c_str());
            ::close(fd_);
        }
    }
    std::string take(const std::string& dir) {
        std::string p = path_ = dir + "/.qelsim.lock";
        fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return "cannot lock " + p + ": " + errstr(errno);
        // Does not wait: a second run on the same directory is refused at once. The kernel drops
        // the lock when the process dies, so a file left by a killed run does not block the next
        // one.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            return e == EWOULDBLOCK ? "another qelsim run is writing to " + dir + " (" + p + " is locked)"
                                    : "cannot lock " + p + ": " + errstr(e);
        }
        held_ = true;
        return "";
    }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string path_;
};

// Writes a buffer into a sparse file, leaving 4 KiB blocks of zeros as holes.
std::string write_sparse(int fd, const u8* buf, size_t n, u64 off, const std::string& path, u64* stored) {
    const u64 blk = 4096;
    // For 8192 bytes at offset 6144 the pieces are 2048, 4096 and 2048 long. Zero pieces are
    // skipped, not written, so the target must be new or already zero there; run() truncates the
    // file and sets its size first.
    for (size_t i = 0; i < n;) {
        // Pieces end on 4 KiB file offsets, so a hole is a whole block of the file.
        size_t m = (size_t)std::min<u64>(blk - (off + i) % blk, n - i);
        if (!all_zero(buf + i, m)) {
            // *stored is added to, never reset, so that one counter can run over the many calls
            // for one image. A short write without an errno is reported as a full disk.
            if (::pwrite(fd, buf + i, m, (off_t)(off + i)) != (ssize_t)m)
                return "cannot write " + path + ": " + errstr(errno ? errno : ENOSPC);
            *stored += m;
        }
        i += m;
    }
    return "";
}

}  // namespace

// The ranges and defaults in this text are repeated by hand from parse_args, check_options and the
// Options defaults; change them together.
void usage(FILE* f) {
    fprintf(f,
            "usage: qelsim [options]\n"
            "       qelsim restore --out IMAGE FULL [DELTA...]\n"
            "       qelsim list DIR | verify DIR\n"
            "  --image PATH       back up this raw image (a whole disk with its partition table, or\n"
            "                     one filesystem); it is opened read-only and never written: the\n"
            "                     writers change a copy-on-write overlay in memory\n"
            "  --partition N      back up partition N only (default: the whole disk, its table and\n"
            "                     every partition)\n"
            "  --in-place         let the writers write the --image file itself\n"
            "  --size BYTES       size of the generated disk (default 256M; K, M, G, T suffixes)\n"
            "  --partitions N     partitions on the generated disk, --ext4's filesystem on the first\n"
            "                     (default 2; 0 = the whole disk)\n"
            "  --block-size N     filesystem block size: 1024, 2048 or 4096 (default 4096)\n"
            "  --writers N        writer threads on the live filesystem (0..64, default 4)\n"
            "  --ext4             generated disk: make ext4 on it (mkfs.ext4 -d); on ext2/3/4 the\n"
            "                     writers change files through libext2fs and every backup is\n"
            "                     checked with e2fsck -fn and against the file tree at its freeze\n"
            "  --raw              raw-block writers even when the device holds ext2/3/4\n"
            "  --seconds S        paced mode: writing time before each snapshot (default 3)\n"
            "  --writes N         deterministic mode: N writes per interval; the same seed and\n"
            "                     options give byte-identical backups and the same counts\n"
            "  --seed N           seed of the writers (default 1)\n"
            "  --cycles N         incremental backups after the full one (0..100, default 2)\n"
            "  --out DIR          where the backup files go (default qelsim-out)\n"
            "  --json FILE        also write the report as JSON\n"
            "  --no-progress      no progress bar\n"
            "  --quiet            print only the verdict\n"
            "  --version          print the version\n"
            "  --                 ends the options\n"
            "exit status: 0 every check held, 1 a check failed, 2 usage error, 3 the run could not complete\n");
}

// Returns kPass, kUsage with *err set, -1 for help or -2 for the version. Options are applied in
// order, so a repeated one takes its last value, and *o may be partly filled when an error is
// returned. Rules that involve several options are left to check_options.
int parse_args(int argc, const char* const* argv, Options* o, std::string* err) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            if (i + 1 < argc) {
                *err = std::string("unexpected argument ") + argv[i + 1] + " (the backup run takes options only)";
                return kUsage;
            }
            break;
        }
        // Set by need() and quoted by bad(), so bad() may only be called after need() has
        // succeeded.
        const char* val = nullptr;
        auto need = [&]() {
            if (i + 1 >= argc) {
                *err = a + " needs a value";
                return false;
            }
            val = argv[++i];
            return true;
        };
        auto bad = [&](const char* what) {
            *err = "bad value for " + a + ": '" + val + "' (" + what + ")";
            return kUsage;
        };
        u64 v = 0;
        if (a == "--image") {
            if (!need()) return kUsage;
            if (!*val) return bad("an empty path");
            o->image = val;
        } else if (a == "--partition") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 128, false, &v) || v == 0) return bad("a partition number, 1..128");
            o->partition = (int)v;
        } else if (a == "--version") {
            return -2;
        } else if (a == "--in-place") {
            o->in_place = true;
        } else if (a == "--size") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 4ull << 40, true, &v)) return bad("bytes with an optional K, M, G or T; at most 4T");
            // At least 16 MiB in whole 4 KiB blocks: "17M" passes, "16777217" does not.
            if (v < (16ull << 20) || v % 4096) return bad("at least 16M and a multiple of 4096");
            // The flag records that the option was given, even with the default value, so that
            // check_options can refuse it beside --image.
            o->size = v, o->size_set = true;
        } else if (a == "--partitions") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 8, false, &v)) return bad("0..8");
            o->partitions = (int)v, o->partitions_set = true;
        } else if (a == "--block-size") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 4096, false, &v) || (v != 1024 && v != 2048 && v != 4096)) return bad("1024, 2048 or 4096");
            o->block_size = (unsigned)v;
        } else if (a == "--writers") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 64, false, &v)) return bad("0..64");
            o->writers = (int)v;
        } else if (a == "--seconds") {
            if (!need()) return kUsage;
            if (!parse_seconds(val, &o->seconds)) return bad("a number of seconds, 0..3600");
            o->seconds_set = true;
        } else if (a == "--writes") {
            if (!need()) return kUsage;
            // 0 is refused because a value of 0 in Options means the paced mode.
            if (!parse_u64(val, 100000000, false, &v) || v == 0) return bad("1..100000000");
            o->writes = v;
        } else if (a == "--seed") {
            if (!need()) return kUsage;
            if (!parse_u64(val, UINT64_MAX, false, &v)) return bad("0..18446744073709551615");
            o->seed = v;
        } else if (a == "--cycles") {
            if (!need()) return kUsage;
            if (!parse_u64(val, 100, false, &v)) return bad("0..100");
            o->cycles = (int)v;
        } else if (a == "--out") {
            if (!need()) return kUsage;
            if (!*val) return bad("an empty path");
            o->out = val;
        } else if (a == "--json") {
            if (!need()) return kUsage;
            if (!*val) return bad("an empty path");
            o->json = val;
        } else if (a == "--ext4") {
            o->ext4 = true;
        } else if (a == "--raw") {
            o->raw = true;
        } else if (a == "--no-progress") {
            o->progress = false;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "-h" || a == "--help") {
            // Ends the parsing at once: options after it are not looked at, and errors in them are
            // not reported.
            return -1;
        } else {
            *err = "unknown option " + a;
            return kUsage;
        }
    }
    return kPass;
}

// Returns "" or the reason for refusing. It checks the ranges again because run() also takes
// Options that did not come from parse_args, and it looks at files without changing any.
std::string check_options(const Options& o) {
    if (o.block_size != 1024 && o.block_size != 2048 && o.block_size != 4096)
        return "--block-size must be 1024, 2048 or 4096";
    if (o.partitions < 0 || o.partitions > 8) return "--partitions must be 0..8";
    if (o.writers < 0 || o.writers > 64) return "--writers must be 0..64";
    if (o.cycles < 0 || o.cycles > 100) return "--cycles must be 0..100";
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    if (!(o.seconds >= 0 && o.seconds <= 3600)) return "--seconds must be 0..3600";
    if (o.writes && o.seconds_set) return "--writes (deterministic) and --seconds (paced) exclude each other";
    if (o.out.empty()) return "--out must name a directory";
    if (o.ext4 && o.raw) return "--ext4 (file writers) and --raw (raw-block writers) exclude each other";
    if (o.ext4 && !o.image.empty()) return "--ext4 makes a filesystem on a generated disk; an image keeps its own";
    if (o.image.empty()) {
        if (o.in_place) return "--in-place needs --image";
        if (o.size < (16ull << 20)) return "the disk must be at least 16 MiB";
        if (o.size % 4096) return "--size must be a multiple of 4096";
        // For a generated disk the partition count is known here. For an image, run() can tell
        // only after it has read the table.
        if (o.partition > o.partitions)
            return "--partition " + std::to_string(o.partition) + ": the generated disk has " + std::to_string(o.partitions) +
                   " partition(s)";
    } else {
        if (o.size_set) return "--size is for generated disks; an image has its own size";
        if (o.partitions_set) return "--partitions lays out generated disks; an image is backed up as it is";
        struct stat st;
        if (::stat(o.image.c_str(), &st) != 0) return "cannot use image " + o.image + ": " + errstr(errno);
        if (S_ISDIR(st.st_mode)) return "cannot use image " + o.image + ": it is a directory";
        if (!S_ISREG(st.st_mode)) return "cannot use image " + o.image + ": not a regular file";
        if ((u64)st.st_size < (16ull << 20))
            return "image " + o.image + " is " + std::to_string(st.st_size) + " bytes; it must be at least 16 MiB";
        // Looks at the mode bits rather than asking for access, since root could write the file
        // even with all write bits cleared.
        if (o.in_place && !(st.st_mode & 0222))
            return "--in-place: image " + o.image + " is read-only (mode " +
                   [&] { char b[8]; snprintf(b, sizeof b, "%03o", st.st_mode & 0777); return std::string(b); }() + ")";
    }
    std::error_code ec;
    // The directory need not exist yet: the weak form resolves the part of the path that does and
    // keeps the rest, so links in it cannot hide that two paths are the same place.
    fs::path out_abs = fs::weakly_canonical(fs::absolute(o.out, ec), ec);
    if (out_abs.filename().empty()) out_abs = out_abs.parent_path();  // "--out dir/"
    struct stat so;
    if (::stat(o.out.c_str(), &so) == 0 && !S_ISDIR(so.st_mode)) return "--out " + o.out + " is not a directory";
    if (!o.image.empty()) {
        fs::path img = fs::weakly_canonical(fs::absolute(o.image, ec), ec);
        // The image must not lie where the run deletes and replaces files.
        if (inside(img, out_abs)) return "--image " + o.image + " is inside --out " + o.out + ", which the run overwrites";
    }
    if (!o.json.empty()) {
        struct stat sj;
        if (::stat(o.json.c_str(), &sj) == 0) {
            if (S_ISDIR(sj.st_mode)) return "--json " + o.json + " is a directory";
            if (!o.image.empty() && same_file(o.json, o.image)) return "--json " + o.json + " is the image";
            // The report is written at the end, so a file that cannot be written is refused now
            // and not after a long run. For a file that does not exist yet, its directory is
            // tested instead.
            if (::access(o.json.c_str(), W_OK) != 0) return "cannot write --json " + o.json + ": " + errstr(errno);
        } else {
            fs::path parent = fs::absolute(o.json, ec).parent_path();
            if (::stat(parent.c_str(), &sj) != 0) return "cannot write --json " + o.json + ": " + errstr(errno);
            if (!S_ISDIR(sj.st_mode)) return "cannot write --json " + o.json + ": " + parent.string() + " is not a directory";
            if (::access(parent.c_str(), W_OK) != 0) return "cannot write --json " + o.json + ": " + errstr(errno);
        }
        fs::path js = fs::weakly_canonical(fs::absolute(o.json, ec), ec);
        // commit() removes or replaces files with such names, and the report would be lost or
        // mixed up with the chain. Other names in --out are allowed.
        if (js.parent_path() == out_abs && run_writes(js.filename().string()))
            return "--json " + o.json + " is a file the run writes in --out (a backup, a map or its own)";
    }
    return "";
}

namespace {

// A freeze view of the whole disk; the device is the window [start, start + bytes) of it.
struct View {
    // Not owned. The view is usable only until the loop in run() releases the generation.
    const sim::DiskGeneration* gen;
    u64 start;
    void read(u64 off, void* buf, size_t len) const { gen->read(start + off, buf, len); }
};

// The pieces an extent list touches (sectors), sorted, each once.
void add_pieces(const std::vector<Extent>& ext, u64 dev_bytes, std::vector<u64>& out) {
    // Rounded up, so a device that does not end on a piece border has a shorter last piece.
    const u64 last = (dev_bytes + kPiece - 1) / kPiece;
    for (const auto& e : ext) {
        // An extent of 2 sectors at sector 2047, with pieces of 1 MiB, crosses a border and gives
        // pieces 0 and 1. Pieces are appended to what is in out, and two extents in one piece add
        // it twice; run() sorts the list and drops repeats before using it.
        u64 a = e.start * 512 / kPiece, b = std::min<u64>(((e.start + e.count) * 512 + kPiece - 1) / kPiece, last);
        for (u64 p = a; p < b; p++) out.push_back(p);
    }
}

// Formats in UTC, so the times in maps and reports do not depend on the machine's time zone.
std::string iso_time(std::time_t t) {
    char b[32];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

// The files of a run are written in a staging directory inside --out and take the place of the
// previous chain only when the run has completed: an interrupted or failed run leaves the
// previous chain as it was, and a rerun with fewer cycles leaves no older deltas beside the new.
struct Staging {
    std::string out, dir;
    bool committed = false;
    ~Staging() {
        // Covers each early return of run() after staging began: unless commit() went through, the
        // run's files are deleted with the directory.
        if (!committed && !dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string final_path(const std::string& staged) const {
        return staged.rfind(dir + "/", 0) == 0 ? out + staged.substr(dir.size()) : staged;
    }
    // Moves the run's files into --out, removing the previous run's backups and maps first.
    std::string commit() {
        // The directory lies inside --out, so each file can be moved with a rename and no data is
        // copied. Call it while the lock on --out is held.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(out, ec)) {
            std::string n = e.path().filename().string();
            // Hidden names are passed over although run_writes accepts them: the lock file and
            // this staging directory are among them and are still in use.
            if (!n.empty() && n[0] != '.' && run_writes(n)) fs::remove(e.path(), ec);
        }
        for (auto& e : fs::directory_iterator(dir, ec)) {
            std::string n = e.path().filename().string();
            // Scratch images and a backing file stay behind and go with the directory.
            if (n.empty() || n[0] == '.' || n == "backing") continue;
            if (::rename(e.path().c_str(), (out + "/" + n).c_str()) != 0)
                return "cannot move " + e.path().string() + " into " + out + ": " + errstr(errno);
        }
        fs::remove_all(dir, ec);
        committed = true;
        return "";
    }
};

}  // namespace

// A driver line that ends in a negative errno ("zeroBlock: fallocate failed: -28") with the
// errno's words after it.
std::string in_words(const std::string& line) {
    // "zeroBlock: fallocate failed: -28" has "-28" as its last word, and " (no space left on
    // device)" is added. A line without a space is tested as a whole, and a line that does not end
    // in a minus sign and digits comes back unchanged.
    size_t at = line.find_last_of(' ');
    std::string last = at == std::string::npos ? line : line.substr(at + 1);
    if (last.size() < 2 || last[0] != '-' || last.find_first_not_of("0123456789", 1) != std::string::npos) return line;
    int e = std::atoi(last.c_str() + 1);
    // 4095 is the largest errno the kernel encodes in a return value; larger numbers are taken as
    // ordinary figures.
    if (e <= 0 || e > 4095) return line;
    std::string w = errstr(e);
    if (!w.empty()) w[0] = (char)std::tolower((unsigned char)w[0]);
    return line + " (" + w + ")";
}

#ifndef QELSIM_VERSION
// Stands in when the build defines no version.
#define QELSIM_VERSION "unknown"
#endif
const char* version() { return QELSIM_VERSION; }

// 0 while no stop has been asked for, otherwise the signal's number. run() polls it between pieces
// of work and does not reset it.
std::atomic<int> g_stop_signal{0};
// Does nothing but store the number, so it can be used from a signal handler. run() also calls it
// itself for the interruption test.
void request_stop(int sig) { g_stop_signal.store(sig); }

// Returns the exit status, which is also in rep. Each phase reports a problem through fail() or
// incomplete(); inside the backup loop the result goes into rc, which ends the loop but lets the
// shutdown and the final report still run. The order of the locals matters, because early returns
// rely on their destructors running in reverse.
int run(const Options& opt, Report& rep) {
    rep = Report{};
    rep.started = iso_time(std::time(nullptr));
    if (std::string e = check_options(opt); !e.empty()) {
        rep.errors.push_back(e);
        return rep.exit_code = kUsage;
    }
    rep.exit_code = kPass;
    std::error_code ec;
    // Asked before the directory is created, since afterwards there is no telling who made it.
    const bool made_out = !fs::exists(opt.out, ec);
    fs::create_directories(opt.out, ec);
    if (ec) return incomplete(rep, "cannot create " + opt.out + ": " + ec.message());
    // A run that leaves nothing removes the --out it made (once its lock is gone).
    struct OutDir {
        std::string path;
        bool made;
        // The lock and the staging directory are declared later and so destroyed earlier. Their
        // files are gone by now, and the directory is empty unless something was kept or was there
        // before.
        ~OutDir() {
            std::error_code e;
            if (made && fs::is_empty(path, e)) fs::remove(path, e);
        }
    } out_dir{opt.out, made_out};
    OutLock lock;
    if (std::string e = lock.take(opt.out); !e.empty()) return incomplete(rep, e);
    Staging stage;
    stage.out = opt.out;
    stage.dir = opt.out + "/.run";
    // Done only with the lock held, otherwise this would delete the staging directory of a run
    // still in progress.
    fs::remove_all(stage.dir, ec);  // what an earlier run that was killed left
    fs::create_directories(stage.dir, ec);
    if (ec) return incomplete(rep, "cannot create " + stage.dir + ": " + ec.message());
    auto stopped = [&]() -> bool { return g_stop_signal.load() != 0; };
    auto interrupted = [&]() {
        int sig = g_stop_signal.load();
        return incomplete(rep, std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal") +
                                   "; the backup files in " + opt.out + " are as they were before the run");
    };

    sim::MachineOptions mo;
    mo.clock_speed = 1.0;
    auto machine = std::make_unique<sim::Machine>(mo);
    if (machine->load_module(qel_init, qel_exit) != 0) return incomplete(rep, "the module did not load");

    // ---- the disk ----
    sim::DiskOptions d;
    d.name = "sda";
    d.major = 8;
    d.minors = 16;
    d.completion = sim::CompletionMode::Threads;  // completions in interrupt context, as on hardware
    d.write_cache = true;
    PartitionTable table;
    sim::Disk* disk;
    u64 size;
    // Filled in step with d.partitions, so one index serves both. The numbers can have gaps, as a
    // table may hold partitions 1 and 5 only.
    std::vector<size_t> numbers;  // the table's number of each partition the disk has
    auto take_table = [&](const PartitionTable& t, u64 bytes) -> std::string {
        // The disk has 15 partition minors; partitions past the end are refused, not cut.
        for (const auto& p : t.parts) {
            if (d.partitions.size() == 15) break;
            // Start and length are in 512-byte sectors. A partition that ends exactly at the
            // disk's end is accepted.
            if (p.start + p.sectors > bytes / 512)
                return "partition " + std::to_string(p.number) + " (sectors " + std::to_string(p.start) + "+" +
                       std::to_string(p.sectors) + ") lies beyond the disk's end";
            d.partitions.push_back({p.start, p.sectors});
            rep.partitions.push_back({p.start, p.sectors});
            numbers.push_back(p.number);
        }
        rep.table = describe(t);
        rep.table_label = t.label;
        return "";
    };
    if (opt.image.empty()) {
        size = opt.size;
        d.size_bytes = size;
        std::string tmp;
        if (opt.partitions > 0) {
            // libfdisk writes the table into a sparse scratch file of the disk's size; its first
            // and last MiB (the MBR or GPT and the GPT's backup) go onto the memory disk.
            tmp = stage.path(".table.tmp");
            int tfd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (tfd < 0 || ::ftruncate(tfd, (off_t)size) != 0) {
                if (tfd >= 0) ::close(tfd);
                return incomplete(rep, "cannot make " + tmp + ": " + errstr(errno));
            }
            ::close(tfd);
            // A DOS table holds four primary partitions and 32-bit sector numbers, which reach 2
            // TiB with 512-byte sectors. Beyond either limit the table is a GPT.
            std::string e = write_table(tmp, opt.partitions > 4 || size > (2ull << 40) ? "gpt" : "dos", opt.partitions, &table);
            // Must come before the disk is added, because it puts the partitions into the options
            // the disk is made from.
            if (e.empty()) e = take_table(table, size);
            if (!e.empty()) {
                ::unlink(tmp.c_str());
                return incomplete(rep, e);
            }
        } else {
            rep.table = "no partition table";
        }
        disk = &machine->add_memory_disk(d);
        if (!tmp.empty()) {
            int tfd = ::open(tmp.c_str(), O_RDONLY);
            std::vector<u8> b(1u << 20);
            // The two pieces cannot overlap, as the disk has at least 16 MiB. Only 4 KiB blocks
            // that hold data are written to the memory disk.
            for (u64 at : {(u64)0, size - b.size()}) {
                if (tfd >= 0 && ::pread(tfd, b.data(), b.size(), (off_t)at) == (ssize_t)b.size())
                    for (size_t i = 0; i < b.size(); i += 4096)
                        if (!all_zero(b.data() + i, 4096)) disk->write_raw((at + i) / 512, b.data() + i, 4096);
            }
            if (tfd >= 0) ::close(tfd);
            ::unlink(tmp.c_str());
        }
        rep.disk = human((double)size) + " memory disk";
        rep.mode = "memory";
    } else {
        if (std::string e = read_table(opt.image, &table); !e.empty()) return incomplete(rep, e);
        struct stat ist;
        if (::stat(opt.image.c_str(), &ist) != 0) return incomplete(rep, "cannot use image " + opt.image + ": " + errstr(errno));
        // Rounds a size that is not a multiple of 512 down to whole sectors: 16777300 bytes count
        // as 16777216.
        if (std::string e = take_table(table, (u64)ist.st_size & ~511ull); !e.empty())
            return incomplete(rep, opt.image + ": " + e);
        d.size_bytes = 0;
        sim::ImageDisk& img = machine->add_image_disk(opt.image, d, false,
                                                     opt.in_place ? sim::ImageMode::InPlace : sim::ImageMode::Overlay);
        if (img.error()) return incomplete(rep, "cannot open image " + opt.image + ": " + errstr(img.error()));
        disk = &img;
        // The capacity is in 512-byte sectors. From here on the size is the disk's own and not the
        // one from stat.
        size = disk->capacity() * 512;
        rep.mode = opt.in_place ? "in place" : "overlay";
        rep.disk = human((double)size) + " image " + opt.image +
                   (opt.in_place ? " (written in place)" : " (read-only; writes go to a copy-on-write overlay)");
    }
    const int parts = (int)d.partitions.size();
    if (disk->error()) return incomplete(rep, "the disk could not be made: " + errstr(disk->error()));
    // The filesystem the generated disk gets (--ext4) lies in its first partition.
    if (opt.ext4) {
        // Without partitions the filesystem takes the whole disk from offset 0.
        const u64 at = parts ? (u64)d.partitions[0].start * 512 : 0;
        const u64 bytes = parts ? (u64)d.partitions[0].sectors * 512 : size;
        // mkfs.ext4 writes into a sparse scratch file of the partition's size; its data goes onto
        // the memory disk.
        std::string tmp = stage.path(".mkfs.tmp");
        std::string e = make_ext4(tmp, bytes, opt.block_size);
        int tfd = e.empty() ? ::open(tmp.c_str(), O_RDONLY) : -1;
        if (e.empty() && tfd < 0) e = "cannot read " + tmp + ": " + errstr(errno);
        std::vector<u8> b(1u << 20);
        // Follows the data extents of the sparse file, so the time depends on what mkfs wrote and
        // not on the partition's size. The end of a file counts as a hole, so the last extent ends
        // there.
        for (off_t pos = 0; tfd >= 0 && e.empty();) {
            off_t data = ::lseek(tfd, pos, SEEK_DATA);
            if (data < 0) break;  // no data past `pos`
            off_t hole = ::lseek(tfd, data, SEEK_HOLE);
            for (off_t p = data & ~(off_t)511; p < hole;) {
                size_t n = (size_t)std::min<off_t>((off_t)b.size(), hole - p);
                // Raw writes go in whole sectors. The buffer size is a multiple of 512, so
                // rounding up cannot exceed it.
                n = (n + 511) & ~(size_t)511;
                ssize_t got = ::pread(tfd, b.data(), n, p);
                if (got <= 0) {
                    e = "cannot read " + tmp + ": " + errstr(got < 0 ? errno : EIO);
                    break;
                }
                size_t m = ((size_t)got + 511) & ~(size_t)511;
                // A read that ends inside a sector is filled up with zeros, so that no bytes of
                // the previous round reach the disk.
                std::memset(b.data() + got, 0, m - (size_t)got);
                disk->write_raw((at + (u64)p) / 512, b.data(), m);
                p += (off_t)m;
            }
            pos = hole;
        }
        if (tfd >= 0) ::close(tfd);
        ::unlink(tmp.c_str());
        if (!e.empty()) return incomplete(rep, e);
    }
    // What each partition holds; the file writers work in the largest ext2/3/4 of them.
    auto region_target = [&](u64 start, u64 bytes) {
        // Only for looking at contents before the mount: it has no write function and reads the
        // disk directly. start + off must be a multiple of 512, because the division drops the
        // rest.
        BlockTarget t;
        t.bytes = bytes;
        t.read = [disk, start](u64 off, void* buf, size_t len) {
            disk->read_raw((start + off) / 512, buf, len);
            return 0;
        };
        return t;
    };
    int target = -1;  // index into d.partitions of the partition the writers change (-1: the whole disk)
    unsigned ext_bs = 0;
    if (opt.partition > 0) {
        for (int i = 0; i < parts; i++)
            if (numbers[(size_t)i] == (size_t)opt.partition) target = i;
        if (target < 0)
            return usage_error(rep, "--partition " + std::to_string(opt.partition) + ": the disk has no partition " +
                                        std::to_string(opt.partition) + " (" + rep.table + ")");
    }
    for (int i = 0; i < parts; i++) {
        PartitionReport pr;
        pr.number = (int)numbers[(size_t)i];
        pr.start_sector = d.partitions[(size_t)i].start;
        pr.sectors = d.partitions[(size_t)i].sectors;
        BlockTarget t = region_target(pr.start_sector * 512, pr.sectors * 512);
        unsigned b = ext_block_size(t);
        pr.content = b ? "ext2/3/4, " + std::to_string(b) + "-byte blocks" : probe_content(t);
        // With --partition the file writers need ext2/3/4 on that very partition. Otherwise the
        // largest such partition wins, and the first among equals: with sizes 100, 300 and 300 it
        // is index 1. If none qualifies or --raw is given, ext_bs stays 0, which selects raw
        // writers below.
        if (b && !opt.raw && (opt.partition > 0 ? target == i : (target < 0 || pr.sectors > d.partitions[(size_t)target].sectors)))
            target = i, ext_bs = b;
        rep.partition_reports.push_back(pr);
    }
    // A disk without partitions may carry a filesystem directly.
    if (parts == 0 && !opt.raw) ext_bs = ext_block_size(region_target(0, size));
    if (target < 0 && parts > 0) target = 0;  // raw writers: in the first partition
    // The device backed up: the whole disk (its table and every partition), or --partition N.
    const bool whole = opt.partition == 0;
    // The disk counts partitions by their position, from 1, and not by the table's number: with
    // partitions 1 and 5, --partition 5 has index 1 here and is the disk's second.
    struct block_device* bdev = whole ? disk->bdev() : disk->partition(target + 1);
    dev_t dev = whole ? disk->dev() : disk->partition_dev(target + 1);
    const u64 dev_start = whole ? 0 : (u64)d.partitions[(size_t)target].start * 512;
    const u64 dev_bytes = bdev_nr_sectors(bdev) * 512;
    // The region the writers change, inside the device.
    const u64 wr_start = target >= 0 ? (u64)d.partitions[(size_t)target].start * 512 - dev_start : 0;
    // For a partition at sector 2048, wr_start is 1048576 when the whole disk is backed up and 0
    // when only the partition is, because offsets count from the start of the device backed up.
    const u64 wr_bytes = target >= 0 ? (u64)d.partitions[(size_t)target].sectors * 512 : dev_bytes;
    rep.device_bytes = dev_bytes;
    rep.device = std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev));
    rep.written_region = target >= 0 ? "partition " + std::to_string(numbers[(size_t)target]) : "the whole disk";
    const bool files = ext_bs != 0;
    rep.filesystem = files ? "ext2/3/4" : "raw blocks";
    // On ext2/3/4 the filesystem's own block size is the one the snapshot works in.
    const unsigned bs = files ? ext_bs : opt.block_size;
    if (files && (bs < 1024 || bs > 4096))
        return incomplete(rep, rep.device + ": ext2/3/4 with " + std::to_string(bs) + "-byte blocks; 1024 to 4096 can be snapshotted");
    rep.block_size = bs;
    int merr = 0;
    sim::FileSystem* fsys = machine->mount(bdev, bs, &merr);
    if (!fsys) return incomplete(rep, "mount failed: " + errstr(merr));

    if (!opt.quiet) {
        printf("qelsim %s: %s, %s; backing up %s (%s, %s); %s on %s, %u-byte blocks; %d writer(s), seed %llu, %s\n",
               version(), rep.disk.c_str(), rep.table.c_str(), whole ? "the whole disk" : ("partition " + std::to_string(opt.partition)).c_str(),
               rep.device.c_str(), human((double)dev_bytes).c_str(),
               files ? "file writers (libext2fs)" : "raw-block writers", rep.written_region.c_str(), bs, opt.writers,
               (unsigned long long)opt.seed,
               opt.writes ? ("deterministic: " + std::to_string(opt.writes) + " writes per interval").c_str()
                          : "paced by time");
        for (const auto& pr : rep.partition_reports)
            printf("  partition %d: sectors %llu+%llu (%s), %s\n", pr.number, (unsigned long long)pr.start_sector,
                   (unsigned long long)pr.sectors, human((double)pr.sectors * 512).c_str(), pr.content.c_str());
    }

    // ---- the freeze view: a copy-on-write generation of the disk made inside the freeze ----
    std::mutex gen_mu;
    // Handed from the freeze hook to the loop under gen_mu. The loop takes it right after
    // start_snapshot returns.
    std::unique_ptr<sim::DiskGeneration> pending_gen;
    // Tells the two reasons for a missing view apart: the hook ran but got no generation, or it
    // never ran.
    bool gen_refused = false;
    std::atomic<int> epoch{0};
    // The hook below refers to locals of this function. This guard is declared after them and so
    // removes the hook before they go, on early returns too.
    struct SyncPointGuard {
        ~SyncPointGuard() { kmodel::clear_sync_points(); }
    } sync_guard;
    kmodel::on_sync_point("fs_frozen", [&] {
        // Made at the frozen point, when no filesystem write is under way, so the view is the
        // state the snapshot must show. The simulator returns nothing while an earlier generation
        // is still held.
        auto g = disk->begin_generation();
        std::lock_guard<std::mutex> l(gen_mu);
        if (g) pending_gen = std::move(g);
        else gen_refused = true;
        // Raised inside the freeze: a write that ended before it has the old number on both sides,
        // one that starts after the thaw has the new number.
        epoch.fetch_add(1);
    });

    Writers writers(*machine, fsys, opt, wr_start, wr_bytes, epoch);
    if (files)
        if (std::string e = writers.use_files(); !e.empty())
            return incomplete(rep, rep.written_region + " (" + rep.device + "): " + e);
    // In deterministic mode the threads only wait at first, until the first allow().
    writers.start();

    // ---- the agent ----
    sim::Process& aproc = machine->spawn_agent();
    agent::Agent ag(aproc);
    auto st = ag.open();
    if (!st) return incomplete(rep, st.error.str());
    st = ag.bind_kernel_functions();
    if (!st) return incomplete(rep, st.error.str());

    if (!opt.quiet)
        printf("  %-12s %-5s %-6s %9s %9s %10s %10s %10s %10s %9s %10s %10s  %s\n", "backup", "point", "device",
               "freeze ms", "frozen ms", "records", "copied", "differs", "stored", "time", "preserved", "backing",
               "check");
    // One size for copying and checking, so each buffer below holds one piece. ubuf comes from the
    // agent's process, as snapshot reads go into its memory.
    const size_t chunk = kPiece;
    u8* ubuf = static_cast<u8*>(ag.map(chunk));
    std::vector<u8> vbuf(chunk), gbuf(chunk), pbuf(chunk);
    // Records drained after the last freeze. They count for the next point as well, as they may
    // stem from writes after the thaw.
    std::vector<Extent> prev_tail;
    // Starts with the last full backup. A point's number is its index here, so the list must be
    // emptied whenever a new full backup starts.
    std::vector<std::string> chain;  // full.img, incr1.delta, ... (staged)
    std::string prev_digest;
    // The SHA-256 of each 1 MiB piece of the last verified point: a point is checked from the
    // pieces that changed since then, the whole device is read once per chain.
    std::vector<std::string> digests;
    std::string point_img;  // ext2/3/4: the last point, kept up to date for e2fsck
    bool point_ok = false;  // point_img holds the last point
    int rc = kPass;
    // Takes what the driver has queued and adds the extents of the device to *mine. *tracking can
    // only go from true to false, so one gap in the tracking marks the whole interval. On an error
    // it sets rc and returns false.
    auto drain_all = [&](std::vector<Extent>* mine, bool* tracking, u64* records) -> bool {
        for (;;) {
            // A drain asking for more than is queued waits; the unblock makes it take what is
            // there. Records are first in, first out: once a drain comes back short, every
            // record queued before it has been taken.
            auto s2 = ag.unblock();
            if (!s2) {
                rc = incomplete(rep, s2.error.str());
                return false;
            }
            auto dr = ag.drain_changes(4096);
            if (!dr) {
                rc = incomplete(rep, dr.error.str());
                return false;
            }
            *tracking = *tracking && dr.value.tracking;
            *records += dr.value.records.size();
            // Records of other devices are dropped from the list, but the count above includes
            // them.
            for (auto& c : dr.value.records)
                if (c.major == MAJOR(dev) && c.minor == MINOR(dev)) mine->push_back({c.start_sector, c.num_sectors});
            // Kept merged as they come: the list is bounded by the extents, not the records.
            if (mine->size() > 65536) *mine = merge_extents(std::move(*mine));
            // With 9000 records queued the rounds bring 4096, 4096 and 808, and the last one ends
            // the loop.
            if (dr.value.records.size() < 4096) return true;
        }
    };
    // The driver keeps change records until they are drained: during the long phases (writing
    // time, copy, checks) they are drained twice a second and kept merged for the next point, so
    // neither the driver's queue nor the agent's list grows with the writes.
    std::vector<Extent> pending;
    // Belongs to pending and is carried into the next cycle with it: a gap noticed in a long phase
    // must still turn the next backup into a full one.
    bool pending_tracking = true;
    u64 pending_records = 0;
    auto last_drain = Clock::now();
    auto drain_some = [&]() -> bool {
        // The loops use this as a test for going on: false means that rc is set, true means that
        // it drained or that half a second has not passed yet.
        if (rc != kPass) return false;
        if (secs_since(last_drain) < 0.5) return true;
        last_drain = Clock::now();
        return drain_all(&pending, &pending_tracking, &pending_records);
    };
    auto pause = [&](double seconds) {
        auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (!stopped() && Clock::now() < until && drain_some()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };

    // These writes come before the first freeze and so are part of the full backup. Without them
    // the deterministic full backup would show the disk untouched by the writers.
    if (opt.writes) {
        writers.allow(opt.writes);
        writers.wait_done();
    }
    for (int cycle = 0; cycle <= opt.cycles && rc == kPass; cycle++) {
        if (!opt.writes) pause(opt.seconds);
        // pause() may have ended early because a drain failed, and then rc says so.
        if (rc) break;
        if (stopped()) {
            rc = interrupted();
            break;
        }
        BackupReport b;
        b.kind = cycle == 0 ? "full" : "incremental";
        // The records of this interval are drained right before the freeze; what the drain after
        // the freeze finds (the tail) may hold writes from either side of it, so it belongs to
        // this point and to the next.
        std::vector<Extent> pre = std::move(pending);
        bool tracking = pending_tracking;
        u64 records = pending_records;
        // A vector that was moved from has no guaranteed content, so it is emptied before it
        // collects records for the next point.
        pending.clear();
        pending_tracking = true;
        pending_records = 0;
        // The full backup copies everything, so earlier records are not needed, and a gap in them
        // does not matter either.
        if (cycle == 0) pre.clear(), records = 0, tracking = true;  // before the chain's start
        else if (!drain_all(&pre, &tracking, &records)) break;
        std::string backing = stage.path("backing");
        // The freeze happens inside this call, and with it the hook that makes the view and raises
        // the epoch.
        auto snap = ag.start_snapshot(dev, backing, true, "/dev/sim/" + rep.device);
        if (!snap) {
            rc = incomplete(rep, snap.error.str());
            break;
        }
        b.time = iso_time((std::time_t)snap.value.time);
        std::unique_ptr<sim::DiskGeneration> gen;
        {
            std::lock_guard<std::mutex> l(gen_mu);
            gen = std::move(pending_gen);
        }
        if (!gen) {
            rc = fail(rep, gen_refused ? "the freeze view of the previous backup was still held" : "the freeze was not observed");
            break;
        }
        const View view{gen.get(), dev_start};
        b.id = snap.value.id;
        b.freeze_ms = snap.value.freeze_ns / 1e6;
        b.frozen_ms = snap.value.frozen_ns / 1e6;
        // The driver needs a thread from the agent to preserve old blocks in the backing file. The
        // code waits until it has arrived before going on to drain and copy.
        auto io = ag.lend_io_thread(b.id, snap.value.backing_file);
        if (!io) {
            rc = incomplete(rep, io.error.str());
            break;
        }
        st = ag.wait_for_thread(b.id);
        if (!st) {
            rc = incomplete(rep, st.error.str());
            break;
        }
        std::vector<Extent> tail;
        if (!drain_all(&tail, &tracking, &records)) break;
        b.records = records;
        b.tracking = tracking;
        tail = merge_extents(std::move(tail));
        // Cycle 2, for example, takes the tail drained after freeze 1, the records of the interval
        // and the tail drained after freeze 2. Without the first, a write made right after freeze
        // 1 could be missing from the delta; the surplus only costs some copying.
        std::vector<Extent> both = prev_tail;  // what the interval that ended here must be covered by
        both.insert(both.end(), pre.begin(), pre.end());
        both.insert(both.end(), tail.begin(), tail.end());
        both = merge_extents(std::move(both));
        pre.clear();
        pre.shrink_to_fit();

        // Deterministic mode: this interval's writes run while the snapshot lives, after the
        // drain (so each drain holds exactly the previous interval's records) and before the
        // copy (so what the I/O thread preserves does not depend on how far the copy got).
        if (opt.writes) {
            // These writes have epoch cycle + 1 and are judged at the next freeze. After the last
            // freeze they only exercise the live snapshot.
            writers.allow(opt.writes);
            writers.wait_done();
        }
        auto sfd = ag.open_snapshot(b.id);
        if (!sfd) {
            rc = incomplete(rep, sfd.error.str());
            break;
        }
        // An incomplete change list means a full copy: the chain starts again from it.
        const bool full = cycle == 0 || !tracking;
        // With the chain empty this backup becomes point 0, and the point image kept for e2fsck is
        // no longer valid as a base.
        if (full) chain.clear(), point_ok = false;
        std::string name = full ? (cycle == 0 ? "full.img" : "full" + std::to_string(cycle) + ".img")
                                : "incr" + std::to_string(cycle) + ".delta";
        std::string img = stage.path(name);
        // If tracking is lost in cycle 2, the backup is full2.img with point 0 and the next one is
        // incr3.delta with point 1: names follow the cycle, points follow the chain.
        b.point = (int)chain.size();
        // The report names the place the file will have after commit(). Until then the data is at
        // img, in the staging directory.
        b.image = opt.out + "/" + name;
        b.map = map_path_for(b.image);
        std::vector<Extent> want;
        if (full) {
            want.push_back({0, dev_bytes / 512});
        } else {
            want = both;
            // Cuts ranges at the device's end. On a device of 1000 sectors, 990+20 becomes 990+10,
            // and 1010+5 gets a count of 0.
            for (auto& r : want) r.count = std::min<u64>(r.start + r.count, dev_bytes / 512) - std::min<u64>(r.start, dev_bytes / 512);
            want = merge_extents(want);
            b.ranges = want.size();
        }
        prev_tail = tail;
        // The previous point, to measure how much of a delta really differs from it.
        ChainReader before;
        // Opened before this backup joins the chain, so it reads the state of the previous point.
        if (!full) {
            std::vector<std::string> ds(chain.begin() + 1, chain.end());
            if (std::string e = before.open(chain.front(), ds); !e.empty()) {
                rc = incomplete(rep, e);
                ag.close_fd(sfd.value);
                break;
            }
        }
        auto t0 = Clock::now();
        int ofd = ::open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A delta also gets the full device size and keeps its data at the device's own offsets,
        // with holes elsewhere. Zeros that were copied become holes too, so only the ranges in the
        // map tell them from blocks the delta does not hold.
        if (ofd < 0 || ::ftruncate(ofd, (off_t)dev_bytes) != 0) {
            rc = incomplete(rep, "cannot write " + b.image + ": " + errstr(errno));
            if (ofd >= 0) ::close(ofd);
            ag.close_fd(sfd.value);
            break;
        }
        u64 total_bytes = 0;
        for (auto& r : want) total_bytes += r.count * 512;
        {
            Progress pg(opt.progress && !opt.quiet, "copy " + name, total_bytes);
            for (auto& r : want) {
                u64 s = r.start, end = r.start + r.count;
                while (s < end && rc == kPass) {
                    if (stopped()) {
                        rc = interrupted();
                        break;
                    }
                    if (!drain_some()) break;
                    u64 n = std::min<u64>(end - s, chunk / 512);
                    auto rr = ag.read_snapshot(sfd.value, s * 512, ubuf, n * 512);
                    if (!rr) rc = incomplete(rep, rr.error.str());
                    else if (std::string e = write_sparse(ofd, ubuf, n * 512, s * 512, b.image, &b.file_bytes); !e.empty())
                        rc = incomplete(rep, e);
                    else if (!full) {
                        if (std::string e2 = before.read(s * 512, pbuf.data(), n * 512); !e2.empty()) rc = incomplete(rep, e2);
                        // Compared in steps of 4 KiB: a single changed byte counts as 4096. The
                        // figure shows how much of the delta was needed and has no part in the
                        // check.
                        for (u64 i = 0; rc == kPass && i < n * 512; i += 4096) {
                            size_t m = (size_t)std::min<u64>(4096, n * 512 - i);
                            if (std::memcmp(ubuf + i, pbuf.data() + i, m) != 0) b.bytes_differ += m;
                        }
                    }
                    // Counts what was read from the snapshot, zeros included; file_bytes counts
                    // only what was stored.
                    b.bytes_copied += n * 512;
                    pg.update(b.bytes_copied);
                    s += n;
                }
                // Leaves the outer loop as well when the inner one ended on an error or an
                // interruption.
                if (rc) break;
            }
            pg.done();
        }
        if (rc == kPass && (::fsync(ofd) != 0)) rc = incomplete(rep, "cannot write " + b.image + ": " + errstr(errno));
        ::close(ofd);
        b.copy_seconds = secs_since(t0);
        ag.close_fd(sfd.value);
        if (full) b.bytes_differ = b.bytes_copied;
        // For tests: acts as if SIGINT had arrived after this point was copied. The next look at
        // the stop flag, in the check below, ends the run.
        if (b.point == opt.test_interrupt_after && cycle == b.point) request_stop(SIGINT);
        if (rc) break;
        // Asked after the copy is complete, because the snapshot can fail at any time while it is
        // read. Such a failure is the driver's and so a failed check, not an incomplete run.
        auto err = ag.session_error(b.id);
        if (err && err.value != "NO ERROR" && !err.value.empty()) {
            rc = fail(rep, "qel" + std::to_string(b.id) + " failed: " + err.value);
            break;
        }
        std::string stored;
        st = ag.stop(b.id, &stored);
        if (!st) {
            rc = incomplete(rep, st.error.str());
            break;
        }
        // The thread writes to the backing file until the stop is through, so its counter and the
        // file's size are read only after this wait.
        io.value->wait(30000);
        b.blocks_preserved = io.value->bytes_written() / bs;
        struct stat bst;  // once the I/O thread is done with it
        // st_blocks counts units of 512 bytes, so this is the space in use and not the nominal
        // size of a sparse file.
        if (::stat(snap.value.backing_file.c_str(), &bst) == 0) b.backing_bytes = (u64)bst.st_blocks * 512;
        // Each cycle uses the same path for its backing file, so the old one is removed before the
        // next snapshot.
        fs::remove(snap.value.backing_file, ec);

        if (cycle == 0 && opt.test_corrupt_block >= 0) {
            int cfd = ::open(img.c_str(), O_RDWR);
            u8 byte = 0;
            off_t at = (off_t)((u64)opt.test_corrupt_block * bs);
            if (cfd >= 0 && ::pread(cfd, &byte, 1, at) == 1) {
                // XOR with a value other than zero changes the byte whatever it was. This comes
                // after the copy and before the check, which must then report this block.
                byte ^= 0x5a;
                if (::pwrite(cfd, &byte, 1, at) != 1) byte = 0;
            }
            if (cfd >= 0) ::close(cfd);
        }

        // ---- verify: the chain up to this point, byte for byte against the freeze view, in the
        // pieces that may differ from the last verified point: a full backup everywhere; an
        // incremental where its delta lies and where the writers wrote since that point ----
        std::vector<u64> check;
        {
            const u64 npieces = (dev_bytes + kPiece - 1) / kPiece;
            if (full) {
                digests.assign(npieces, std::string());
                check.resize(npieces);
                for (u64 p = 0; p < npieces; p++) check[p] = p;
            } else {
                add_pieces(want, dev_bytes, check);
                // The writers' own log is used beside the delta's ranges so that a missing change
                // record shows up: the delta then lacks the block, but its piece is compared all
                // the same and differs from the freeze view.
                std::vector<Extent> wrote = writers.written_before(cycle);
                add_pieces(merge_extents(std::move(wrote)), dev_bytes, check);
                std::sort(check.begin(), check.end());
                check.erase(std::unique(check.begin(), check.end()), check.end());
            }
        }
        b.bytes_checked = 0;
        for (u64 p : check) b.bytes_checked += std::min<u64>(kPiece, dev_bytes - p * kPiece);
        std::vector<std::string> members = chain;
        // The chain with this backup added, split into the full backup and its deltas. An empty
        // chain gives first = img and no deltas; a chain of full and incr1 gives first = full and
        // the deltas incr1 and img.
        std::string first = members.empty() ? img : members.front();
        if (!members.empty()) members.erase(members.begin());
        if (!chain.empty()) members.push_back(img);
        ChainMap map;
        map.kind = full ? "full" : "incremental";
        map.point = b.point;
        map.device = rep.device;
        map.block_size = bs;
        map.device_bytes = dev_bytes;
        // Still the digest of the backup before this one; it moves on only at the end of the
        // cycle.
        map.base_digest = prev_digest;
        map.time = b.time;
        if (!full) map.ranges = want;
        std::string e;
        {
            Progress pg(opt.progress && !opt.quiet, "check point " + std::to_string(b.point), b.bytes_checked);
            Sha256 whole;
            u64 done = 0;
            for (u64 p : check) {
                if (stopped() || !drain_some()) break;
                u64 off = p * kPiece;
                size_t n = (size_t)std::min<u64>(kPiece, dev_bytes - off);
                // Read from the freeze view and not from the backup, so the digest says what the
                // point should be. The second pass tests whether the files give the same.
                view.read(off, gbuf.data(), n);
                digests[p] = piece_hex(gbuf.data(), n);
                // A full backup checks the pieces in ascending order without gaps, so one pass
                // also yields the SHA-256 of the device. For an incremental the pieces in between
                // are not read, and the value stays empty.
                if (full) whole.update(gbuf.data(), n);
                pg.update(done += n);
            }
            pg.done();
            if (full) b.sha256 = whole.hex();
        }
        if (rc) break;
        if (stopped()) {
            rc = interrupted();
            break;
        }
        // Covers all pieces: those not checked in this cycle keep the hashes from earlier points
        // of the chain.
        b.digest = digest_of(digests);
        map.digest = b.digest;
        map.sha256 = b.sha256;
        if (std::string e2 = write_map(map_path_for(img), map); !e2.empty()) {
            rc = incomplete(rep, e2);
            break;
        }
        ChainReader reader;
        e = reader.open(first, members);
        {
            Progress pg(opt.progress && !opt.quiet, "compare point " + std::to_string(b.point), b.bytes_checked);
            u64 done = 0;
            for (u64 p : check) {
                if (!e.empty() || stopped() || !drain_some()) break;
                u64 off = p * kPiece;
                size_t n = (size_t)std::min<u64>(kPiece, dev_bytes - off);
                e = reader.read(off, vbuf.data(), n);
                if (!e.empty()) break;
                view.read(off, gbuf.data(), n);
                if (std::memcmp(vbuf.data(), gbuf.data(), n) != 0) {
                    // memcmp has found a difference in these n bytes, so the search below ends
                    // inside the buffers.
                    size_t i = 0;
                    while (vbuf[i] == gbuf[i]) i++;
                    char h[200];
                    snprintf(h, sizeof h, "differs from the freeze image at block %llu (byte %llu)",
                             (unsigned long long)((off + i) / bs), (unsigned long long)(off + i));
                    b.verify_detail = h;
                    break;
                }
                pg.update(done += n);
            }
            pg.done();
        }
        // The loop above also ends early on a stop or a failed drain. Both are dealt with here,
        // before the point can be called verified.
        if (rc) break;
        if (stopped()) {
            rc = interrupted();
            break;
        }
        // e holds a reading problem and verify_detail a mismatch. The first makes the run
        // incomplete, the second is a failed check.
        if (e.empty() && b.verify_detail.empty()) {
            b.verified = true;
            b.verify_detail = "digest " + b.digest;
        }
        // ---- an ext2/3/4 point: e2fsck clean, and the file tree of the freeze ----
        if (e.empty() && files) {
            b.fs_checked = true;
            // A full backup already is a complete image and is checked as it lies. A delta needs a
            // point image put together from the chain.
            std::string point = img;
            if (!full) {
                // The point is the chain up to here: the image of the last point brought up to
                // date with this delta's ranges (restored whole once per chain).
                point = point_img = stage.path(".point.img");
                if (!point_ok) {
                    RestoreResult pr = restore(point, first, members);
                    if (pr.code) e = pr.message;
                } else {
                    int pfd = ::open(point.c_str(), O_WRONLY);
                    if (pfd < 0) e = "cannot write " + point + ": " + errstr(errno);
                    // Writes zeros as well, unlike write_sparse: a block that became zero since
                    // the last point must replace the old data in this image.
                    for (auto& r : want) {
                        for (u64 s = r.start; e.empty() && s < r.start + r.count;) {
                            u64 n = std::min<u64>(r.start + r.count - s, chunk / 512);
                            e = reader.read(s * 512, vbuf.data(), n * 512);
                            if (e.empty() && ::pwrite(pfd, vbuf.data(), n * 512, (off_t)(s * 512)) != (ssize_t)(n * 512))
                                e = "cannot write " + point + ": " + errstr(errno ? errno : ENOSPC);
                            s += n;
                        }
                    }
                    if (pfd >= 0) ::close(pfd);
                }
            }
            if (e.empty()) {
                // e2fsck and the two tree reads take seconds on a large filesystem: say so.
                Progress pg(opt.progress && !opt.quiet, "fsck+tree point " + std::to_string(b.point), 1);
                pg.update(0);
                std::string fsfile = point;
                // e2fsck takes the position of a filesystem inside a larger image from this suffix
                // to the file name.
                if (wr_start) fsfile += "?offset=" + std::to_string(wr_start);
                // After a full backup there is no separate point image yet, so the first
                // incremental restores one and later ones only add their ranges.
                point_ok = !full;
                std::string f = fsck_clean(fsfile);
                b.fsck_clean = f.empty();
                Tree want_tree, got;
                BlockTarget frozen;
                frozen.bytes = wr_bytes;
                frozen.read = [&](u64 off, void* buf, size_t len) {
                    view.read(wr_start + off, buf, len);
                    return 0;
                };
                std::string te = read_tree(frozen, &want_tree);
                // Compares the tree in the frozen disk with the tree in the backup. A tree that
                // cannot be read gives a text as well and counts as not equal.
                if (te.empty()) te = read_tree_file(point, wr_start, wr_bytes, &got);
                if (te.empty()) te = tree_difference(want_tree, got);
                b.tree_equal = te.empty();
                b.tree_entries = want_tree.size();
                b.fs_detail = b.fsck_clean ? "e2fsck clean" : f;
                b.fs_detail += b.tree_equal ? "; file tree equal (" + std::to_string(want_tree.size()) + " entries)"
                                            : "; file tree: " + te;
                pg.update(1);
                pg.done();
            }
        }
        b.generation_pages = gen->pages_saved();
        // Must happen before the next freeze, as the hook gets no new generation while this one is
        // held. view points into it and is not used after this line.
        gen.reset();  // the freeze view is released once checked
        if (!e.empty()) {
            // The point image may have been updated only in part.
            point_ok = false;
            rc = incomplete(rep, e);
            break;
        }
        // Sets rc without leaving the cycle, so that the failed backup still appears in the table
        // and the report. The loop condition then ends the run.
        if (!b.verified) rc = fail(rep, b.image + " " + b.verify_detail);
        else if (b.fs_checked && !(b.fsck_clean && b.tree_equal)) rc = fail(rep, b.image + ": " + b.fs_detail);
        chain.push_back(img);
        prev_digest = b.digest;

        // ---- coverage of the interval that ended at this freeze ----
        if (cycle >= 1) {
            // Judged against all records of the interval, before the ranges were cut to the
            // device. The call also removes the judged writes from the logs and so keeps them from
            // growing over the cycles.
            Coverage c = writers.check(cycle, both);
            rep.writes_checked += c.checked;
            if (c.uncovered && rep.writes_uncovered == 0) rep.coverage_detail = c.detail;
            rep.writes_uncovered += c.uncovered;
        }
        if (!opt.quiet)
            printf("  %-12s %-5d qel%-3d %9.2f %9.2f %9llu%s %10s %10s %10s %7.2f s %10llu %10s  %s\n", b.kind.c_str(),
                   b.point, b.id, b.freeze_ms, b.frozen_ms, (unsigned long long)b.records, b.tracking ? " " : "!",
                   human((double)b.bytes_copied).c_str(), human((double)b.bytes_differ).c_str(),
                   human((double)b.file_bytes).c_str(), b.copy_seconds, (unsigned long long)b.blocks_preserved,
                   human((double)b.backing_bytes).c_str(),
                   (std::string(b.verified ? "verified" : "MISMATCH") + (b.fs_checked ? "; " + b.fs_detail : "")).c_str());
        rep.backups.push_back(b);
    }

    // Before the totals are read, as they change until the threads have ended; the file statistics
    // are filled in only here.
    writers.stop();
    if (writers.errors())
        fail(rep, std::to_string(writers.errors()) + " writes failed on the live device" +
                      (writers.first_error().empty() ? "" : " (first: " + writers.first_error() + ")"));
    rep.writes = writers.total();
    rep.bytes_written = writers.bytes();
    if (files) rep.file_stats = writers.file_stats(), rep.has_file_stats = true;
    if (rep.writes_uncovered) fail(rep, rep.coverage_detail);
    if (!point_img.empty()) ::unlink(point_img.c_str());

    ag.unload();
    ag.close();
    kmodel::clear_sync_points();
    // The view and the hook are let go before the machine that has the disk is destroyed. The
    // writers are already stopped, so their destructor no longer touches the machine.
    pending_gen.reset();
    machine.reset();

    // A run whose writers changed nothing between the snapshots has tested nothing.
    if (rc == kPass && opt.cycles > 0) {
        u64 changed = 0;
        for (auto& b : rep.backups)
            if (b.kind == "incremental") changed += b.bytes_differ;
        if (changed == 0) {
            rep.nothing_changed = true;
            // Changes the report but not rc, so the restore below still runs and its result is
            // reported too.
            fail(rep, std::string("the writers changed nothing between the snapshots") +
                          (opt.writers == 0 ? " (--writers 0)" : "") + ": the incrementals were not tested");
        }
    }

    // ---- restore the last point from the chain and check it against its recorded digest ----
    if (rc == kPass && !chain.empty() && !stopped()) {
        std::string restored = stage.path("restored.img");
        std::vector<std::string> deltas(chain.begin() + 1, chain.end());
        Progress pg(opt.progress && !opt.quiet, "restore", rep.device_bytes);
        // The callback is a plain function with a context pointer, so the progress bar is passed
        // as that pointer and cast back.
        RestoreResult r = restore(restored, chain.front(), deltas,
                                  [](void* c, u64 done, u64) { static_cast<Progress*>(c)->update(done); }, &pg);
        pg.done();
        rep.restore_verified = r.code == 0;
        rep.restore_detail = r.message;
        if (r.code == kCheckFailed) fail(rep, r.message);
        else if (r.code != 0) incomplete(rep, r.message);
        if (r.code == 0) {
            rep.restored = opt.out + "/restored.img";
            // The chain's last point now has the SHA-256 of the whole device in its map.
            BackupReport& last = rep.backups.back();
            last.sha256 = r.sha256;
            ChainMap m;
            std::string mp = map_path_for(chain.back());
            // The map is read and written back whole, so that only this value changes. If it
            // cannot be read, it is left alone and the SHA-256 is in the report only.
            if (read_map(mp, &m).empty()) {
                m.sha256 = r.sha256;
                write_map(mp, m);
            }
        }
        if (!opt.quiet) printf("  restore: %s -> %s\n", r.message.c_str(), (opt.out + "/restored.img").c_str());
        if (!opt.keep_images) ::unlink(restored.c_str());
    }
    // Catches a signal that came after the loop, or one hidden by a failed check: an interrupted
    // run must not replace the previous chain.
    if (stopped() && rep.exit_code != kIncomplete) interrupted();
    // A run that completed (passed or failed its checks) replaces the previous chain; one that
    // could not complete leaves it as it was.
    if ((rep.exit_code == kPass || rep.exit_code == kCheckFailed) && !rep.backups.empty()) {
        // Removed before the commit, so that only what is left in staging moves to --out. The
        // previous chain goes in either case.
        if (!opt.keep_images)
            for (auto& c : chain) fs::remove(c, ec), fs::remove(map_path_for(c), ec);
        if (std::string e = stage.commit(); !e.empty()) incomplete(rep, e);
    } else {
        // Nothing was moved to --out, so the report must not name files that are not there.
        rep.restored.clear();
        for (auto& b : rep.backups) b.image.clear(), b.map.clear();
    }
    rep.peak_rss_bytes = peak_rss();
    rep.finished = iso_time(std::time(nullptr));
    // The one place that sets pass: it needs both a clean status and an empty error list.
    if (rep.exit_code == kPass && rep.errors.empty()) rep.pass = true;
    return rep.exit_code;
}

// Renders the options that shaped the run and its results as one object. Where a check did not
// apply the value is null, so a reader can tell that from a check that failed.
std::string to_json(const Options& opt, const Report& rep) {
    using nlohmann::json;
    json j;
    j["format"] = 2;
    j["program"] = std::string("qelsim ") + version();
    j["started"] = rep.started;
    j["finished"] = rep.finished;
    j["pass"] = rep.pass;
    j["exit_code"] = rep.exit_code;
    j["disk"] = rep.disk;
    j["mode"] = rep.mode;
    j["filesystem"] = rep.filesystem;
    j["partition_table"] = rep.table_label;
    json parts = json::array();
    for (auto& p : rep.partitions) parts.push_back({{"start_sector", p.first}, {"sectors", p.second}});
    j["partitions"] = parts;
    json pr = json::array();
    for (auto& p : rep.partition_reports)
        pr.push_back({{"number", p.number}, {"start_sector", p.start_sector}, {"sectors", p.sectors}, {"content", p.content}});
    j["partition_contents"] = pr;
    j["whole_disk"] = opt.partition == 0;
    j["written_region"] = rep.written_region;
    j["device"] = rep.device;
    j["device_bytes"] = rep.device_bytes;
    j["block_size"] = rep.block_size;
    j["seed"] = opt.seed;
    j["writers"] = opt.writers;
    j["deterministic"] = opt.writes > 0;
    // One of the two keys is present, depending on the mode given by "deterministic".
    if (opt.writes) j["writes_per_interval"] = opt.writes;
    else j["seconds"] = opt.seconds;
    j["writes"] = rep.writes;
    j["writes_checked"] = rep.writes_checked;
    j["writes_uncovered"] = rep.writes_uncovered;
    j["bytes_written"] = rep.bytes_written;
    j["nothing_changed"] = rep.nothing_changed;
    // Left out for raw writers, which have no file operations; zeros would look like file writers
    // that did nothing.
    if (rep.has_file_stats) {
        const WriterStats& f = rep.file_stats;
        j["file_operations"] = {{"created", f.created},         {"directories", f.dirs},   {"appended", f.appended},
                                {"rewritten", f.rewritten},     {"saved_anew", f.saved},   {"deleted", f.deleted},
                                {"deleted_for_room", f.room_deletes}, {"user_files", f.user_files},
                                {"user_files_changed", f.user_changed}, {"file_bytes", f.bytes}};
    }
    j["peak_rss_bytes"] = rep.peak_rss_bytes;
    json bs = json::array();
    for (const auto& b : rep.backups)
        bs.push_back({{"kind", b.kind},
                      {"point", b.point},
                      {"snapshot_device", "qel" + std::to_string(b.id)},
                      {"time", b.time},
                      {"freeze_ms", b.freeze_ms},
                      {"frozen_ms", b.frozen_ms},
                      {"records", b.records},
                      {"tracking", b.tracking},
                      {"ranges", b.ranges},
                      {"bytes_copied", b.bytes_copied},
                      {"bytes_differ", b.bytes_differ},
                      {"bytes_checked", b.bytes_checked},
                      {"file_bytes", b.file_bytes},
                      {"copy_seconds", b.copy_seconds},
                      {"blocks_preserved", b.blocks_preserved},
                      {"backing_bytes", b.backing_bytes},
                      {"image", b.image},
                      {"map", b.map},
                      {"digest", b.digest},
                      {"sha256", b.sha256.empty() ? json(nullptr) : json(b.sha256)},
                      {"verified", b.verified},
                      {"fs_checked", b.fs_checked},
                      // null where not applicable (raw blocks: no filesystem to check)
                      {"fsck_clean", b.fs_checked ? json(b.fsck_clean) : json(nullptr)},
                      {"tree_equal", b.fs_checked ? json(b.tree_equal) : json(nullptr)},
                      {"tree_entries", b.tree_entries},
                      {"fs_detail", b.fs_detail},
                      {"detail", b.verify_detail}});
    j["backups"] = bs;
    j["restored"] = rep.restored;
    j["restore_verified"] = rep.restore_verified;
    j["restore_detail"] = rep.restore_detail;
    j["errors"] = rep.errors;
    return j.dump(2) + "\n";
}

}  // namespace qelsim
