// The proxy auto-config runtime: two worker threads, each owning one Duktape heap with the host
// functions and the standard helpers, loading the script once and then answering lookups under a
// deadline.
//
// The sandbox is the heap itself: the engine offers no file, network or module access of its own, so
// the four host functions below are all the script can reach. Every entry into script code is a
// protected call; memory is counted by our allocator and refused past the limit, the stack depth by
// the engine's own recursion limits, and run time by the interrupt check against the worker's deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "core/net/pac_runtime.hpp"

#include "duktape.h"

namespace jorv::core::pac {

namespace detail {

// ---------------------------------------------------------------------------------------------
// Channels

void Reply::send(Answer a) {
    {
        std::lock_guard lock(mutex_);
        if (!answer_ && !closed_) answer_ = std::move(a);
    }
    cv_.notify_all();
}

void Reply::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<Answer> Reply::wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, until, [&] { return answer_.has_value() || closed_; });
    return answer_;
}

void JobQueue::add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
}

void JobQueue::remove_receiver() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        if (--receivers_ == 0) dropped.swap(jobs_);
    }
    // Destroyed outside the lock: each unanswered job closes its caller's reply.
}

bool JobQueue::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (receivers_ == 0) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

std::optional<Job> JobQueue::pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void JobQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

void LoadChannel::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void LoadChannel::send(std::optional<std::string> outcome) {
    {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        --senders_;
    }
    cv_.notify_all();
}

void LoadChannel::release_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    cv_.notify_all();
}

std::optional<std::optional<std::string>> LoadChannel::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !outcomes_.empty() || senders_ == 0; });
    if (outcomes_.empty()) return std::nullopt;
    auto out = std::move(outcomes_.front());
    outcomes_.pop_front();
    return out;
}

// ---------------------------------------------------------------------------------------------
// The heap of one worker

constexpr std::size_t memory_limit = 64 * 1024 * 1024;
// The engine's recursion limits (10,000 levels of a pattern, 1,000 native calls) need this much room;
// sanitizer builds use several times the frame size. Only the pages a script touches are committed.
constexpr std::size_t worker_stack = 64 * 1024 * 1024;

// What the engine's callbacks (allocator, interrupt check, fatal handler) see as the heap's user data.
struct HeapState {
    DeadlineSlot deadline = std::make_shared<std::optional<timespec>>();
    // A little after the deadline: from then on the heap gets no more memory (see refused()).
    DeadlineSlot hard_deadline = std::make_shared<std::optional<timespec>>();
    std::size_t used = 0;
};

// Lets a built-in call such as a long join finish on its own first: the interrupt check's own error
// needs memory to be made.
constexpr std::chrono::milliseconds hard_deadline_grace{100};

timespec monotonic_after(std::chrono::milliseconds d) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    auto ns =
        static_cast<long long>(t.tv_nsec) + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

void arm(HeapState& state, std::chrono::milliseconds limit) {
    *state.deadline = monotonic_after(limit);
    *state.hard_deadline = monotonic_after(limit + hard_deadline_grace);
}

void disarm(HeapState& state) {
    state.deadline->reset();
    state.hard_deadline->reset();
}

// Each block carries its size in front, aligned for anything the engine stores.
constexpr std::size_t header = alignof(std::max_align_t);

// A built-in call such as a long join runs without the engine looking at the clock; refusing it memory
// once the deadline is well past ends it all the same.
bool refused(const HeapState& state, std::size_t more) {
    return more > memory_limit - state.used || deadline_passed(state.hard_deadline);
}

void* heap_alloc(void* udata, duk_size_t size) {
    auto* state = static_cast<HeapState*>(udata);
    if (refused(*state, size)) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(header + size));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    state->used += size;
    return raw + header;
}

void heap_free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* raw = static_cast<unsigned char*>(ptr) - header;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    static_cast<HeapState*>(udata)->used -= size;
    std::free(raw);
}

void* heap_realloc(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return heap_alloc(udata, size);
    if (size == 0) {
        heap_free(udata, ptr);
        return nullptr;
    }
    auto* state = static_cast<HeapState*>(udata);
    auto* raw = static_cast<unsigned char*>(ptr) - header;
    std::size_t old = 0;
    std::memcpy(&old, raw, sizeof old);
    if (size > old && refused(*state, size - old)) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(raw, header + size));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    state->used = state->used - old + size;
    return grown + header;
}

// Reached only for an error outside every protected call, which this runtime never makes.
void heap_fatal(void*, const char* msg) {
    common::log::get("pac").critical("JavaScript engine failure: {}", msg ? msg : "");
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Host functions

duk_ret_t host_dns_resolve(duk_context* ctx) {
    const char* host = duk_require_string(ctx, 0);
    auto all = dns_resolve_all(host);
    duk_push_string(ctx, all.empty() ? "" : all.front().c_str());
    return 1;
}

duk_ret_t host_dns_resolve_ex(duk_context* ctx) {
    const char* host = duk_require_string(ctx, 0);
    std::string joined;
    for (const auto& a : dns_resolve_all(host)) {
        if (!joined.empty()) joined += ';';
        joined += a;
    }
    duk_push_lstring(ctx, joined.data(), joined.size());
    return 1;
}

duk_ret_t host_my_ip_address(duk_context* ctx) {
    duk_push_string(ctx, my_ip_address().c_str());
    return 1;
}

duk_ret_t host_log(duk_context* ctx) {
    duk_size_t len = 0;
    const char* msg = duk_require_lstring(ctx, 0, &len);
    common::log::get("pac").info("PAC alert: {}", std::string_view(msg, len));
    return 0;
}

// The error on top of the stack as text ("TypeError: ..."); never throws.
std::string error_text(duk_context* ctx) {
    duk_size_t len = 0;
    const char* s = duk_safe_to_lstring(ctx, -1, &len);
    std::string out = s ? std::string(s, len) : std::string("unknown error");
    duk_pop(ctx);
    return out;
}

duk_ret_t define_host_functions(duk_context* ctx, void*) {
    struct Fn {
        const char* name;
        duk_c_function fn;
        duk_idx_t nargs;
    };
    static const Fn fns[] = {{"__jorv_dnsResolve", host_dns_resolve, 1},
                             {"__jorv_dnsResolveEx", host_dns_resolve_ex, 1},
                             {"myIpAddress", host_my_ip_address, 0},
                             {"__jorv_log", host_log, 1}};
    for (const auto& f : fns) {
        duk_push_c_function(ctx, f.fn, f.nargs);
        duk_put_global_string(ctx, f.name);
    }
    // The engine's own object offers heap inspection and error hooks a script has no business with.
    duk_push_global_object(ctx);
    duk_del_prop_string(ctx, -1, "Duktape");
    duk_pop(ctx);
    return 0;
}

// Compiles and runs text as strict global code; the error text on failure (read with the deadline
// lifted, since the text may need memory).
std::expected<void, std::string> eval_strict(duk_context* ctx, HeapState& state, std::string_view code,
                                             const char* name) {
    duk_push_string(ctx, name);
    if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_STRICT, code.data(), code.size()) != 0 ||
        duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        disarm(state);
        return std::unexpected(error_text(ctx));
    }
    duk_pop(ctx);
    return {};
}

struct LookupArgs {
    const std::string* url;
    const std::string* host;
    std::string result;
};

duk_ret_t run_lookup(duk_context* ctx, void* udata) {
    auto* args = static_cast<LookupArgs*>(udata);
    duk_get_global_string(ctx, "__jorv_find");
    duk_push_lstring(ctx, args->url->data(), args->url->size());
    duk_push_lstring(ctx, args->host->data(), args->host->size());
    duk_call(ctx, 2);
    duk_size_t len = 0;
    const char* s = duk_to_lstring(ctx, -1, &len);
    args->result.assign(s, len);
    return 0;
}

struct WorkerStart {
    int number;
    std::shared_ptr<LoadChannel> load;
    std::shared_ptr<const std::string> script;
    std::shared_ptr<JobQueue> jobs;
    Timing timing;
};

std::expected<void, std::string> load_script(duk_context* ctx, HeapState& state, const std::string& script,
                                             const Timing& timing) {
    if (duk_safe_call(ctx, define_host_functions, nullptr, 0, 1) != DUK_EXEC_SUCCESS)
        return std::unexpected("PAC setup failed: " + error_text(ctx));
    duk_pop(ctx);
    arm(state, timing.load_deadline);
    struct Clear {
        HeapState& s;
        ~Clear() { disarm(s); }
    } clear{state};
    if (auto ok = eval_strict(ctx, state, prelude, "pac-helpers"); !ok)
        return std::unexpected("PAC helpers failed: " + ok.error());
    if (auto ok = eval_strict(ctx, state, script, "proxy.pac"); !ok)
        return std::unexpected("PAC script error: " + ok.error());
    duk_push_string(ctx, "typeof FindProxyForURLEx === 'function' || typeof FindProxyForURL === 'function'");
    duk_push_string(ctx, "pac-check");
    if (duk_pcompile(ctx, DUK_COMPILE_EVAL | DUK_COMPILE_STRICT) != 0 ||
        duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        disarm(state);
        return std::unexpected(error_text(ctx));
    }
    bool defined = duk_to_boolean(ctx, -1);
    duk_pop(ctx);
    if (!defined) return std::unexpected(std::string("PAC script does not define FindProxyForURL"));
    return {};
}

void serve(duk_context* ctx, HeapState& state, JobQueue& jobs) {
    while (auto job = jobs.pop()) {
        if (Clock::now() >= job->queued_deadline) {
            job->reply.send(std::unexpected(Failure::queued()));
            continue;
        }
        arm(state, job->budget);
        LookupArgs args{&job->url, &job->host, {}};
        bool ok = duk_safe_call(ctx, run_lookup, &args, 0, 1) == DUK_EXEC_SUCCESS;
        bool late = deadline_passed(state.deadline);
        disarm(state);
        Answer answer =
            ok ? Answer(std::move(args.result)) : std::unexpected(Failure::script(error_text(ctx)));
        if (ok) duk_pop(ctx);
        if (!ok && late) answer = std::unexpected(Failure::timed_out());
        job->reply.send(std::move(answer));
    }
}

void worker(WorkerStart start) {
    HeapState state;
    duk_context* ctx = duk_create_heap(heap_alloc, heap_realloc, heap_free, &state, heap_fatal);
    if (!ctx) {
        start.load->send("cannot start JavaScript engine: out of memory");
        start.jobs->remove_receiver();
        return;
    }
    auto loaded = load_script(ctx, state, *start.script, start.timing);
    start.script.reset();
    start.load->send(loaded ? std::nullopt : std::optional<std::string>(loaded.error()));
    start.load.reset();
    if (loaded) serve(ctx, state, *start.jobs);
    start.jobs->remove_receiver();
    duk_destroy_heap(ctx);
}

void* worker_main(void* arg) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    // Named from inside: a detached thread may already be gone, and its handle with it, when the creator
    // gets to it.
    pthread_setname_np(pthread_self(), ("jorv-pac-" + std::to_string(start->number)).c_str());
    try {
        worker(std::move(*start));
    } catch (const std::exception& e) {
        common::log::get("pac").error("PAC worker failed: {}", e.what());
    }
    return nullptr;
}

// Starts a detached worker thread with its own stack size; the system's error text on failure.
std::expected<void, std::string> start_worker(WorkerStart start) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new WorkerStart(std::move(start));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return std::unexpected(common::fs::error_text(rc));
    }
    return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Creating the resolver

std::expected<Pac, std::string> Pac::from_script(std::string_view script, const Timing& timing) {
    auto jobs = std::make_shared<detail::JobQueue>();
    auto load = std::make_shared<detail::LoadChannel>();
    auto text = std::make_shared<const std::string>(script);
    // Closing the queue on every failure lets a worker that did start end after its load.
    struct CloseOnFailure {
        std::shared_ptr<detail::JobQueue> jobs;
        bool armed = true;
        ~CloseOnFailure() {
            if (armed) jobs->close();
        }
    } guard{jobs};

    load->add_sender();  // the creator's own end, released once the workers have theirs
    for (int n = 0; n < 2; ++n) {
        load->add_sender();
        jobs->add_receiver();
        auto started = detail::start_worker(detail::WorkerStart{n, load, text, jobs, timing});
        if (!started) {
            load->release_sender();
            jobs->remove_receiver();
            load->release_sender();
            return std::unexpected("cannot start PAC worker: " + started.error());
        }
    }
    load->release_sender();

    for (int i = 0; i < 2; ++i) {
        auto outcome = load->wait_for(timing.load_wait);
        if (!outcome) return std::unexpected(std::string("PAC script did not finish loading in time"));
        if (*outcome) return std::unexpected(std::move(**outcome));
    }
    guard.armed = false;
    auto inner = std::make_shared<Inner>();
    inner->jobs = std::move(jobs);
    inner->timing = timing;
    return Pac(std::move(inner));
}

// ---------------------------------------------------------------------------------------------
// Host helpers

std::vector<std::string> dns_resolve_all(std::string_view host) {
    std::string name(common::text::trim_white_space(host));
    while (!name.empty() && name.front() == '[') name.erase(0, 1);
    while (!name.empty() && name.back() == ']') name.pop_back();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), "0", &hints, &found) != 0) return {};
    std::vector<std::pair<int, std::string>> all;
    for (auto* a = found; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
        else
            continue;
        all.emplace_back(a->ai_family, buf);
    }
    freeaddrinfo(found);
    std::stable_partition(all.begin(), all.end(), [](const auto& a) { return a.first == AF_INET; });
    std::vector<std::string> out;
    for (auto& [family, text] : all)
        if (out.empty() || out.back() != text) out.push_back(std::move(text));
    return out;
}

std::string my_ip_address() {
    const std::string fallback = "127.0.0.1";
    common::fs::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fallback;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fallback;
    // Connecting a datagram socket sends nothing; it only makes the kernel choose the route.
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(80);
    inet_pton(AF_INET, "198.41.0.4", &far.sin_addr);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) return fallback;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fallback;
    char buf[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        if (in->sin_addr.s_addr == 0) return fallback;
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (local.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return fallback;
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
        return fallback;
    }
    return buf;
}

}  // namespace jorv::core::pac

// The engine's interrupt check (see cmake/Duktape.cmake): true once the worker's deadline has passed.
int jorv_duk_exec_timeout_check(void* udata) {
    auto* state = static_cast<jorv::core::pac::detail::HeapState*>(udata);
    return state && jorv::core::pac::deadline_passed(state->deadline) ? 1 : 0;
}
