/*
 * Collects benchmark results as text lines and builds the simulated machine the measurements run
 * on. A program calls init first, which sets the options and prepares Google Benchmark, then
 * run_and_write, which runs the benchmarks; these queue their lines through the report functions,
 * and the sheet is written once they have finished. A Rig loads the module, opens an agent on it,
 * and then takes disks, snapshot sessions and block I/O. Sessions belong to the caller and pass
 * from start through lend to stop, while block I/O runs inside the writer process, apart from the
 * agent's.
 */
#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "driver/cow.h"
#include "sim/files.h"

namespace qelbench {

namespace {
bool g_quick = false;
std::string g_results;
std::mutex g_mu;
// Lines wait here until every benchmark is done, so on stdout they follow Google Benchmark's own
// output.
std::vector<std::string> g_lines;

void add_line(const std::string& s) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.push_back(s);
}
}  // namespace

bool quick() { return g_quick; }

void init(int* argc, char** argv) {
    // Arguments that are kept move down over the removed ones: "prog --quick --x" becomes "prog
    // --x" with a count of 2. A trailing --results without a file name is kept and passed on.
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            g_quick = true;
        } else if (a == "--results" && i + 1 < *argc) {
            g_results = argv[++i];
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    argv[out] = nullptr;
    benchmark::Initialize(argc, argv);
}

int run_and_write() {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Append mode lets several programs add their lines to one sheet.
    FILE* f = g_results.empty() ? stdout : std::fopen(g_results.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", g_results.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> g(g_mu);
    for (auto& l : g_lines) std::fprintf(f, "%s\n", l.c_str());
    if (f != stdout) std::fclose(f);
    return 0;
}

void report_ratio(const std::string& name, double value) {
    char b[256];
    std::snprintf(b, sizeof b, "ratio %s %.4f", name.c_str(), value);
    add_line(b);
}

void report_figure(const std::string& name, double value, const std::string& unit) {
    char b[256];
    std::snprintf(b, sizeof b, "figure %s %.6g %s", name.c_str(), value, unit.c_str());
    add_line(b);
}

void report_error(const std::string& name, const std::string& why) {
    std::string w = why;
    // The sheet holds one result per line, so a message with line breaks is flattened.
    std::replace(w.begin(), w.end(), '\n', ' ');
    add_line("error " + name + " " + w);
}

// Takes a copy because sorting reorders it. An even count averages the middle two: {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5; an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void finish(benchmark::State& st, const std::string& name, double ratio, double seconds) {
    st.SetIterationTime(seconds);
    st.counters[name] = ratio;
}

std::vector<u64> random_blocks(u64 n, u64 first, u64 range, u64 seed) {
    std::mt19937_64 rng(seed);
    std::unordered_set<u64> seen;
    std::vector<u64> out;
    out.reserve(n);
    // Without this cap the loop below would never end, since only range distinct blocks exist. It
    // also turns a range of 0 into no draws, so the modulo never divides by zero.
    if (n > range) n = range;
    while (out.size() < n) {
        u64 b = first + rng() % range;
        if (seen.insert(b).second) out.push_back(b);
    }
    return out;
}

// ---------------------------------------------------------------- Rig

Rig::Rig() {
    kmodel::reset_for_test();
    // Measured as a production kernel runs: without lock-order tracking (the tests keep it on).
    // Sleep-in-atomic, recursion and bad-unlock checks stay on.
    kmodel::set_lock_order_tracking(false);
    sim::MachineOptions mo;
    // The driver's start waits (200 ms before the freeze) stay in the code; the clock runs fast.
    mo.clock_speed = 1000.0;
    machine_ = std::make_unique<sim::Machine>(mo);
    if (machine_->load_module(qel_init, qel_exit) != 0) std::fprintf(stderr, "qelbench: the module did not load\n");
    writer_ = &machine_->spawn("benchwriter");
    aproc_ = &machine_->spawn_agent();
    agent_ = std::make_unique<agent::Agent>(*aproc_);
    auto st = agent_->open();
    if (!st) std::fprintf(stderr, "qelbench: %s\n", st.error.str().c_str());
    st = agent_->bind_kernel_functions();
    if (!st) std::fprintf(stderr, "qelbench: %s\n", st.error.str().c_str());
    block_.resize(4096);
    rblock_.resize(4096);
    // The fixed seed gives every Rig the same block contents, so runs stay comparable.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < block_.size(); i += 8) {
        u64 v = rng();
        std::memcpy(&block_[i], &v, 8);
    }
}

Rig::~Rig() {
    agent_->unload();
    agent_->close();
    // The agent was built on a process of the machine, so it goes before the machine does.
    agent_.reset();
    machine_.reset();
}

std::string Rig::temp(const std::string& stem) {
    return sim::temp_path("qelbench-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(temp_seq_++));
}

BenchDisk Rig::add_disk(const std::string& name, u64 bytes) {
    // Static, so disks of successive Rigs in one program also get different major numbers.
    static unsigned next_major = 240;
    sim::DiskOptions o;
    o.name = name;
    o.size_bytes = bytes;
    o.major = next_major++;
    o.minors = 4;
    o.completion = sim::CompletionMode::Inline;
    BenchDisk d;
    d.disk = &machine_->add_memory_disk(o);
    d.dev = d.disk->dev();
    d.bytes = bytes;
    int err = 0;
    d.fs = machine_->mount(d.disk->bdev(), 4096, &err);
    if (!d.fs) std::fprintf(stderr, "qelbench: mount of %s failed: %d\n", name.c_str(), err);
    else d.fs->set_io_path(sim::IoPath::Bio);
    return d;
}

void Rig::prefill(const BenchDisk& d, const std::vector<u64>& blocks) {
    std::vector<u8> b(4096, 0x5a);
    // write_raw takes a 512-byte sector position: 8 sectors make one 4 KiB block.
    for (u64 blk : blocks) d.disk->write_raw(blk * 8, b.data(), b.size());
}

void Rig::prefill_range(const BenchDisk& d, u64 first_block, u64 count) {
    std::vector<u8> b(1u << 20, 0x3c);
    u64 per = b.size() / 4096;
    for (u64 i = 0; i < count; i += per) {
        // The last piece may be short: a count of 300 is written as 256 blocks and then 44.
        u64 n = std::min(per, count - i);
        d.disk->write_raw((first_block + i) * 8, b.data(), n * 4096);
    }
}

bool Rig::start(const BenchDisk& d, bool tracking, Session* s, bool do_lend, std::string* err) {
    s->backing = temp("backing");
    auto r = agent_->start_snapshot(d.dev, s->backing, tracking);
    if (!r) {
        if (err) *err = r.error.str();
        return false;
    }
    s->id = r.value.id;
    // From here on the path the agent reports is used, both for lending and for removal in stop.
    s->backing = r.value.backing_file;
    if (!do_lend) return true;
    return lend(s, err);
}

bool Rig::lend(Session* s, std::string* err) {
    // The staging buffer: one block for reads plus 1 MiB of write-behind.
    auto io = agent_->lend_io_thread(s->id, s->backing, (1u << 20) + 4096);
    if (!io) {
        if (err) *err = io.error.str();
        return false;
    }
    s->io = io.value;
    auto st = agent_->wait_for_thread(s->id);
    if (!st) {
        if (err) *err = st.error.str();
        return false;
    }
    return true;
}

bool Rig::stop(Session* s, std::string* err) {
    auto st = agent_->stop(s->id);
    bool ok = (bool)st;
    if (!ok && err) *err = st.error.str();
    // Waited for even when the stop failed, and before the backing file is removed. A session that
    // was never lent has no thread to wait for.
    if (s->io && !s->io->wait(60000)) {
        ok = false;
        if (err) *err = "the I/O thread did not return";
    }
    std::error_code ec;
    // The error_code overload doesn't throw; a file that is already gone doesn't make stop fail.
    std::filesystem::remove(s->backing, ec);
    s->io.reset();
    s->id = -1;
    return ok;
}

// Returns how many writes failed. Every block gets the same 4 KiB of contents.
int Rig::write_blocks(const BenchDisk& d, const std::vector<u64>& blocks) {
    return writer_->call([&] {
        int bad = 0;
        for (u64 b : blocks)
            if (d.fs->write(b * 4096, block_.data(), 4096)) bad++;
        return bad;
    });
}

int Rig::read_blocks(const BenchDisk& d, const std::vector<u64>& blocks) {
    return writer_->call([&] {
        int bad = 0;
        for (u64 b : blocks)
            if (d.fs->read(b * 4096, rblock_.data(), 4096)) bad++;
        return bad;
    });
}

long long Rig::drain_all() {
    long long n = 0;
    for (;;) {
        // Unblocking before each drain lets it return with fewer than 4096 records instead of
        // waiting for a full batch.
        if (!agent_->unblock()) break;
        auto dr = agent_->drain_changes(4096);
        if (!dr) break;
        n += (long long)dr.value.records.size();
        // A short batch means the queue was emptied: 10000 records come as 4096, 4096 and 1808. An
        // exact multiple takes one more, empty drain.
        if (dr.value.records.size() < 4096) break;
    }
    return n;
}

}  // namespace qelbench
