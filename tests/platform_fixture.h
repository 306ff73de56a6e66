// Fixture shared by the kernel model's own suites: a clean model per test and a recording
// violation handler; a test that does not expect violations fails when one was reported.
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include "platform/model.h"

// Polls pred every millisecond (real time) until it holds or five seconds passed; its last answer.
inline bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::set_violation_handler([this](const kmodel::Violation& v) {
            std::lock_guard<std::mutex> g(mu_);
            violations_.push_back(v);
        });
    }
    void TearDown() override {
        std::vector<kmodel::Violation> left = take();
        for (const auto& v : left) ADD_FAILURE() << "unexpected violation " << v.kind << ": " << v.message;
        kmodel::reset_for_test();
    }
    // Returns and forgets the violations reported so far.
    std::vector<kmodel::Violation> take() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<kmodel::Violation> v;
        v.swap(violations_);
        return v;
    }
    // Expects exactly one violation of `kind` since the last take(); returns its message.
    std::string expect_one(const std::string& kind) {
        std::vector<kmodel::Violation> v = take();
        std::string all;
        for (const auto& x : v) all += x.kind + ": " + x.message + "\n";
        EXPECT_EQ(v.size(), 1u) << all;
        if (v.empty()) return "";
        EXPECT_EQ(v[0].kind, kind) << all;
        return v[0].message;
    }
    void expect_none() {
        std::vector<kmodel::Violation> v = take();
        for (const auto& x : v) ADD_FAILURE() << "unexpected violation " << x.kind << ": " << x.message;
    }

private:
    std::mutex mu_;
    std::vector<kmodel::Violation> violations_;
};
