// Small helpers shared by the sweeps (store full, faults, bad input): seeds that can be replayed,
// the driver's error lines since a mark, reading the snapshot device as the agent, and a model
// of what the live device must hold after stamped writes.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/qeldriver.h"
#include "platform/model.h"
#include "sim/disk.h"
#include "sim/fs.h"
#include "sim/hostio.h"
#include "sim/process.h"
#include "sim/stamp.h"
#include "sim/syscalls.h"

namespace sweep {

// The seed of a randomised test: QEL_SEED when set, else the clock. Printed so a run can be replayed.
inline unsigned long long seed_for(const char* what)
{
    unsigned long long seed;
    if (const char* s = std::getenv("QEL_SEED"))
        seed = std::strtoull(s, nullptr, 0);
    else
        seed = (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count();
    std::printf("%s seed: %llu (QEL_SEED=%llu to replay)\n", what, seed, seed);
    return seed;
}

// Sweeps under the model's preemption storm: kStormCases seeded cases each in `./qel test`, the
// storm injecting at kStormPermille of its points. A longer run repeats them with new seeds:
//   build/default/teardown_test --gtest_filter='Storm*' --gtest_repeat=50
// Case i of run r gets seed QEL_STORM_SEED (default 1) * 1000 + i + kStormCases * r; QEL_STORM_REPLAY
// forces one seed. The seed is printed.
constexpr int kStormCases = 3;
constexpr int kStormPermille = 20;
inline unsigned long long storm_seed(const char* what, int index)
{
    static int runs = 0;  // storm cases run so far by this program
    unsigned long long seed;
    if (const char* s = std::getenv("QEL_STORM_REPLAY")) {
        seed = std::strtoull(s, nullptr, 0);
    } else {
        unsigned long long base = 1;
        if (const char* b = std::getenv("QEL_STORM_SEED"))
            base = std::strtoull(b, nullptr, 0);
        seed = base * 1000 + (unsigned long long)index + (unsigned long long)kStormCases * (unsigned long long)(runs / kStormCases);
    }
    runs++;
    std::printf("%s seed: %llu (QEL_STORM_REPLAY=%llu to replay)\n", what, seed, seed);
    return seed;
}

// Position in the log ring, to look at the lines a step printed.
inline size_t log_mark() { return kmodel::log_lines().size(); }

// The driver's error lines (without the prefix) printed since mark.
inline std::vector<std::string> errors_since(size_t mark)
{
    std::vector<std::string> out;
    auto lines = kmodel::log_lines();
    for (size_t i = mark; i < lines.size(); i++)
        if (lines[i].level == 3 && lines[i].text.rfind("qel: ERROR: ", 0) == 0)
            out.push_back(lines[i].text.substr(12));
    return out;
}

// Reads len bytes at off from snapshot device qel<id> as process p (direct I/O, past the page
// cache). buf must be memory mapped into p. Returns the bytes read or a negative error; the
// open's error when the device cannot be opened.
inline long read_snapshot(sim::Process& p, int id, unsigned long long off, void* buf, size_t len)
{
    return p.call([&]() -> long {
        int fd = sim::sys_open_dev(sim::NodeKind::Block, MKDEV(QEL_CLONE_MAJOR, (unsigned)id),
                                   sim::OPEN_RDONLY | sim::OPEN_DIRECT);
        if (fd < 0)
            return fd;
        long r = (long)sim::sys_pread(fd, buf, len, (loff_t)off);
        sim::sys_close(fd);
        return r;
    });
}

// The contents the live device must hold: a host copy of a region, updated with every write that
// the filesystem reported done.
struct LiveModel {
    sector_t first = 0;
    std::vector<u8> bytes;

    void capture(sim::Disk& d, sector_t from, sector_t count)
    {
        first = from;
        bytes.assign(count * 512, 0);
        d.read_raw(from, bytes.data(), bytes.size());
    }
    void apply(sector_t sector, const void* data, size_t len)
    {
        std::memcpy(bytes.data() + (sector - first) * 512, data, len);
    }
    // The first sector (counted from the region's start) where the disk differs, or -1.
    long long first_difference(sim::Disk& d) const
    {
        std::vector<u8> now(bytes.size());
        d.read_raw(first, now.data(), now.size());
        for (size_t s = 0; s < bytes.size() / 512; s++)
            if (std::memcmp(now.data() + s * 512, bytes.data() + s * 512, 512) != 0)
                return (long long)s;
        return -1;
    }
};

}  // namespace sweep
