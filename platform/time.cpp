// The model clock. Model time runs `factor` times faster than real time so the driver keeps its
// real constants (200 ms, 5000 ms, 30000 ms) while tests stay fast. Changing the factor rebases
// the clock, so model time never jumps. The wall clock stays real.
#include <ctime>
#include <thread>
#include "platform/internal.h"

namespace {

using steady = std::chrono::steady_clock;

struct ModelClock {
    std::mutex mu;
    double factor = 1.0;
    steady::time_point base_real = steady::now();
    long double base_model_ns = 0;
};
ModelClock& clk() {
    static ModelClock* c = new ModelClock;  // used by threads that may outlive static destructors
    return *c;
}

long long now_locked(ModelClock& c, steady::time_point real) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(real - c.base_real).count();
    return (long long)(c.base_model_ns + (long double)d * c.factor);
}

}  // namespace

long long kmodel_model_ns() {
    ModelClock& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    return now_locked(c, steady::now());
}

std::chrono::nanoseconds kmodel_real_for_model(long long model_ns) {
    ModelClock& c = clk();
    double f;
    {
        std::lock_guard<std::mutex> g(c.mu);
        f = c.factor;
    }
    if (model_ns <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds((long long)((double)model_ns / f));
}

namespace kmodel {

void set_clock_speed(double factor) {
    if (!(factor > 0)) factor = 1.0;
    ModelClock& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    auto real = steady::now();
    c.base_model_ns = now_locked(c, real);
    c.base_real = real;
    c.factor = factor;
}

double clock_speed() {
    ModelClock& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    return c.factor;
}

}  // namespace kmodel

unsigned long get_jiffies(void) { return (unsigned long)(kmodel_model_ns() / 1000000); }

// May sleep. Uninterruptible: sleeps the whole time even when the task is woken or signalled.
void msleep(unsigned int ms) {
    might_sleep();
    kmodel_flush_plug_before_sleep();
    long long deadline = kmodel_model_ns() + (long long)ms * 1000000;
    for (;;) {
        long long left = deadline - kmodel_model_ns();
        if (left <= 0) break;
        // Slices of at most 5 ms real time so a clock speed change takes effect promptly.
        auto real = kmodel_real_for_model(left);
        if (real > std::chrono::milliseconds(5)) real = std::chrono::milliseconds(5);
        std::this_thread::sleep_for(real);
    }
    ThreadState& ts = kmodel_thread();  // it slept: no busy round is running
    ts.busy_rounds = 0;
    ts.busy_reported = false;
}

void ktime_get_coarse_real_ts64(struct timespec64* ts) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}

void ktime_get_real_ts64(struct timespec64* ts) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}
