#pragma once
// One program per user: a program started hidden (at login) ends when another already runs.
#include <filesystem>

namespace jorv::app {

// Whether the running program that ipc.json in the data folder names is alive and its port accepts a
// connection within 0.5 s.
bool other_instance_answers(const std::filesystem::path& data_dir);

}  // namespace jorv::app
