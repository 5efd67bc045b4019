// Importing large link files: a 100 MiB text file holding 60,000 distinct addresses and a 50 MiB HTML page
// with 50,000 anchors, each read in a fresh process so that its peak memory is its own.
// Usage: linkfiles_bench [folder]   (the files are written there, or in a temporary folder)
//        linkfiles_bench --read FILE (one import; prints wall ms, peak KiB and the links kept)
// Targets (Release build): the text file within 1.5 s, the page within 3 s, peak memory at most 2.5 times the
// file's size. The text file, six runs each under a load of about 15 on 8 cores (wall; CPU alike): a median
// of 1.77 s with one read and a UTF-8 pass over the whole buffer; 1.12 s with the file read in pieces checked
// while cached and its buffer on huge pages; peak memory 120 MiB either way.
// On a quiet machine (load 2): the text file 381-664 ms, the page 1,055-1,143 ms, peaks 1.2 and 1.4 times
// the file's size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/adds/importexport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ie = jorv::core::importexport;

int read_one(const char* path) {
    auto start = std::chrono::steady_clock::now();
    ie::ImportMerge merge;
    merge.add(ie::read_list_file(path));
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto r = merge.result();
    auto cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::printf("%.0f %.0f %ld %llu %d\n", ms, cpu_ms, usage.ru_maxrss,
                static_cast<unsigned long long>(r.count), r.truncated ? 1 : 0);
    return r.errors.empty() ? 0 : 1;
}

// Written in pieces: the writer itself must not hold the file in memory.
void write_text(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string filler =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore "
        "et "
        "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut "
        "aliquip.\n";
    const std::uint64_t size = 100ull << 20, links = 60'000;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < size; ++i) {
        std::string block;
        if (i < links)
            block = "Mirror " + std::to_string(i) + ": https://files" + std::to_string(i % 97) +
                    ".example.com/releases/v" + std::to_string(i) + "/package-" + std::to_string(i) +
                    ".tar.gz, checksum below.\n";
        while (block.size() < 1700) block += filler;
        block.resize(std::min<std::uint64_t>(block.size(), size - written));
        out << block;
        written += block.size();
    }
}

void write_page(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t size = 50ull << 20, anchors = 50'000;
    out << "<!DOCTYPE html><html><head><title>Files</title></head><body>\n";
    std::uint64_t written = 64;
    for (std::uint64_t i = 0; written < size; ++i) {
        std::string block = "<div class=\"row\"><span class=\"n\">" + std::to_string(i) +
                            "</span> <p>Some <b>text</b> about the file";
        if (i < anchors)
            block += " <a href=\"https://cdn.example.com/d/" + std::to_string(i) +
                     "/file.zip\">File number " + std::to_string(i) + "</a>";
        block += ".</p>";
        while (block.size() < 1000) block += "<span>and more words to read past</span> ";
        block += "</div>\n";
        block.resize(std::min<std::uint64_t>(block.size(), size - written));
        out << block;
        written += block.size();
    }
    out << "</body></html>\n";
}

void measure(const char* self, const fs::path& file, double target_ms) {
    std::string path = file.string();
    const char* argv[] = {self, "--read", path.c_str(), nullptr};
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &fa, nullptr, const_cast<char**>(argv), environ) != 0) return;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char line[256] = {};
    auto n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = 0, cpu_ms = 0;
    long kib = 0;
    unsigned long long links = 0;
    int truncated = 0;
    if (n <= 0 || std::sscanf(line, "%lf %lf %ld %llu %d", &ms, &cpu_ms, &kib, &links, &truncated) != 5) {
        std::printf("%s: no result\n", path.c_str());
        return;
    }
    auto bytes = fs::file_size(file);
    double ratio = static_cast<double>(kib) * 1024 / static_cast<double>(bytes);
    std::printf(
        "%-10s %6.1f MiB  wall %6.0f ms, cpu %6.0f ms (target %.0f)  peak %6.1f MiB = %.2f x the file "
        "(target 2.5)  "
        "%llu links%s\n",
        file.filename().c_str(), bytes / 1048576.0, ms, cpu_ms, target_ms, kib / 1024.0, ratio, links,
        truncated ? ", truncated" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return read_one(argv[2]);
    fs::path dir = argc > 1 ? fs::path(argv[1])
                            : fs::temp_directory_path() / ("jorv-linkfiles-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_text(dir / "links.txt");
    write_page(dir / "page.html");
    measure(argv[0], dir / "links.txt", 1500);
    measure(argv[0], dir / "page.html", 3000);
    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
