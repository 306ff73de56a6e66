// Shared pieces of the benchmark programs: the result sheet every program writes (ratios and
// figures, read by bench/run_bench.sh), the side-by-side timing helpers, and a simulated machine
// with the module loaded, an agent and memory disks that complete inline so that the driver's
// own cost dominates every I/O measurement.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "platform/model.h"
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/fs.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace qelbench {

// ---- options and results ----
bool quick();
// Parses and removes --quick and --results FILE, then hands the rest to Google Benchmark.
void init(int* argc, char** argv);
// Runs the registered benchmarks and writes the result sheet; the program's exit code.
int run_and_write();

// A ratio (dimensionless) or a figure (with its unit); written as "ratio NAME VALUE" /
// "figure NAME VALUE UNIT" lines. A benchmark that could not measure reports an error.
void report_ratio(const std::string& name, double value);
void report_figure(const std::string& name, double value, const std::string& unit);
void report_error(const std::string& name, const std::string& why);

// ---- timing ----
using Clock = std::chrono::steady_clock;
inline double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
template <class F>
double time_s(F&& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}
double median(std::vector<double> v);

// Samples of two measurements taken in alternation; the ratio of their medians.
struct Pair {
    std::vector<double> a, b;
    // Throughput ratio A/B from times (= median time B / median time A).
    double throughput_ratio() const { return median(b) / median(a); }
    // Cost ratio A/B from times (= median time A / median time B).
    double cost_ratio() const { return median(a) / median(b); }
};

// Marks the benchmark's own state: manual time = the whole measured time of one iteration,
// plus the ratio as a counter so the Google Benchmark output shows it too.
void finish(benchmark::State& st, const std::string& name, double ratio, double seconds);

// ---- the simulated machine ----
struct BenchDisk {
    sim::MemoryDisk* disk = nullptr;
    sim::FileSystem* fs = nullptr;
    dev_t dev = 0;
    u64 bytes = 0;
};

class Rig {
public:
    Rig();
    ~Rig();
    sim::Machine& machine() { return *machine_; }
    agent::Agent& agent() { return *agent_; }
    sim::Process& writer() { return *writer_; }
    sim::Process& agent_process() { return *aproc_; }

    // A memory disk (whole device, no partitions, inline completion) with a 4 KiB-block
    // filesystem mounted on it.
    BenchDisk add_disk(const std::string& name, u64 bytes);
    // Gives the memory disk's store its pages for these blocks, so no measurement pays the
    // disk's first-touch allocation.
    static void prefill(const BenchDisk& d, const std::vector<u64>& blocks);
    static void prefill_range(const BenchDisk& d, u64 first_block, u64 count);

    // A snapshot session on d (tracking as asked) with its I/O thread lent and started.
    struct Session {
        int id = -1;
        std::string backing;
        std::shared_ptr<agent::IoThread> io;
    };
    // Starts the session; with lend, lends the I/O thread and waits until it serves.
    bool start(const BenchDisk& d, bool tracking, Session* s, bool lend = true, std::string* err = nullptr);
    bool lend(Session* s, std::string* err = nullptr);
    // Stops the session, waits for its thread and removes the backing file.
    bool stop(Session* s, std::string* err = nullptr);

    // 4 KiB writes / reads of the given blocks by the writer process through the block layer
    // (one bio each, submitted and waited for by the writer's task).
    int write_blocks(const BenchDisk& d, const std::vector<u64>& blocks);
    int read_blocks(const BenchDisk& d, const std::vector<u64>& blocks);

    // Drains every queued change record (unblock + drain until short). Returns records taken.
    long long drain_all();

    std::string temp(const std::string& stem);

private:
    std::unique_ptr<sim::Machine> machine_;
    sim::Process* writer_ = nullptr;
    sim::Process* aproc_ = nullptr;
    std::unique_ptr<agent::Agent> agent_;
    std::vector<u8> block_;
    std::vector<u8> rblock_;
    int temp_seq_ = 0;
};

// n distinct random blocks in [first, first + range), in random order.
std::vector<u64> random_blocks(u64 n, u64 first, u64 range, u64 seed);

}  // namespace qelbench
