#pragma once
// Waiting for something to happen in a test: a condition polled until it holds or the time runs out.
// Never a fixed sleep: a wait that knows what it waits for is as short as the machine allows.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace jorv::tests {

// Polls `pred` every `step` until it holds; false when `max` ran out (after one last look).
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds max = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    auto end = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

// The text of a file another process writes (whole, by a rename) once it is there; "(nothing recorded)"
// when `max` ran out first.
inline std::string file_when_there(const std::filesystem::path& p,
                                   std::chrono::milliseconds max = std::chrono::seconds(30)) {
    if (!eventually([&] { return std::filesystem::exists(p); }, max)) return "(nothing recorded)";
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
}

}  // namespace jorv::tests
