// The service under load, each figure beside its baseline in the same run and reported as the
// ratio of medians (service / baseline; lower is better):
// - Pipelined1000: 1000 requests written at once, then the 1000 replies read in bulk, beside a
//   framed echo server that batches its replies per read as the service does (and the one that
//   writes once per reply, as a counter).
// - RoundTripOneCpu: one client's NatType round trip with the client, the service and the echo
//   server all pinned to one CPU, beside the echo answering with the service's reply bytes.
// - ClosedLoop/N: N clients (64, 512), each sending its next request when its reply is in, beside
//   the echo server; total requests per second, and the CPU time per request of the service and
//   of the echo server (cpu_ratio). The clients run on one CPU and both servers on another
//   (pinned=1), so that neither server gains from where the scheduler places it.
// - OptionsGet/N, SyncConfigGet/N: an `Options` or `SyncConfig` query with N stored options,
//   beside the echo server answering each request with the very bytes of the service's reply.
// - TrustedDevicesGet/1000: the "trusted-devices" query with 1,000 stored devices, beside the echo
//   server answering with the very bytes of the service's reply.
// - PermanentPasswordSet: a `Config` set of the permanent password (then a query, to know it is
//   done), beside durable writes of the two files it stores: write, fsync, rename and the fsync
//   of the folder that makes the rename last. As counters: the two writes with one sync of their
//   shared folder after both renames, as the service makes them; one such write; one without the
//   folder's fsync; and the query's round trip alone (the set is the writes plus that round
//   trip, which the peer does not make).
// - OptionsSet/N: an `Options` set of N changed entries, beside one durable write of the file;
//   as counters, the service's CPU time per set and the round trip of a small query alone (the
//   set holds one such round trip of its own, which the durable write does not).
// - SecondClientWhilePipelining: one client's `NatType` round trip while another client writes
//   and reads pipelined requests without pause, beside the same round trip on an idle service.
//
// The echo server is this benchmark's own: one thread, level-triggered epoll, one read per
// readiness and one write per reply, as a plain C server would be written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qel_common/src/config/machine_uid.h"
#include "qel_common/src/config/trusted_devices.h"
#include "qel_common/src/password_security/password_security.h"
#include "testsupport/isolated_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::testing::connect_when_listening;
using korvel::testing::frame_bytes;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::IsolatedServiceOptions;
using korvel::testing::request;

const std::string kNatType = R"({"t":"NatType"})";
const std::string kOptions = R"({"t":"Options"})";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * (values.size() - 1))];
}

// Length of the complete frame at the front of the bytes, or 0 while it is incomplete.
size_t complete_frame(const char* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t header = (static_cast<uint8_t>(data[0]) & 3u) + 1;
    if (size < header)
        return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < header; ++i)
        value |= uint64_t{static_cast<uint8_t>(data[i])} << (8 * i);
    const size_t total = header + (value >> 2);
    return size >= total ? total : 0;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The reply must go whole; wait until the socket takes more.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            ::select(fd + 1, nullptr, &set, nullptr, nullptr);
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The framed echo server: every complete frame is answered with itself, or with the canned
// reply when one is set, in one write per reply.
class EchoServer {
  public:
    // `batched`: the replies to all frames of one read go out in one write, as the service
    // batches them.
    explicit EchoServer(std::string canned = {}, bool batched = false)
        : canned_(std::move(canned)), batched_(batched) {
        static std::atomic<int> counter{0};
        path_ =
            "/tmp/kv-serving-echo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1024) != 0)
            std::abort();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        add(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& [fd, buffer] : buffers_)
            ::close(fd);
        ::close(listener_);
        ::close(epoll_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    pthread_t thread() { return thread_.native_handle(); }

    // The CPU time its thread has used so far.
    double cpu_seconds() {
        clockid_t clock;
        timespec spent{};
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            ::clock_gettime(clock, &spent) != 0)
            return 0;
        return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }

  private:
    void add(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void run() {
        epoll_event events[256];
        static thread_local char chunk[65536];
        while (!stopping_) {
            const int count = ::epoll_wait(epoll_, events, 256, 50);
            for (int e = 0; e < count; ++e) {
                const int fd = events[e].data.fd;
                if (fd == listener_) {
                    for (;;) {
                        const int client =
                            ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                        if (client < 0)
                            break;
                        buffers_[client];
                        add(client);
                    }
                    continue;
                }
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    buffers_.erase(fd);
                    continue;
                }
                std::string& buffer = buffers_[fd];
                buffer.append(chunk, static_cast<size_t>(n));
                size_t used = 0;
                std::string batch;
                while (size_t frame = complete_frame(buffer.data() + used, buffer.size() - used)) {
                    if (batched_) {
                        batch.append(canned_.empty() ? std::string_view(buffer.data() + used, frame)
                                                     : std::string_view(canned_));
                    } else if (!(canned_.empty() ? write_all(fd, buffer.data() + used, frame)
                                                 : write_all(fd, canned_.data(), canned_.size()))) {
                        break;
                    }
                    used += frame;
                }
                if (!batch.empty())
                    (void)write_all(fd, batch.data(), batch.size());
                buffer.erase(0, used);
            }
        }
    }

    std::string canned_;
    bool batched_ = false;
    std::string path_;
    int listener_ = -1;
    int epoll_ = -1;
    std::atomic<bool> stopping_{false};
    std::unordered_map<int, std::string> buffers_;
    std::thread thread_;
};

IsolatedService& service() {
    static IsolatedService process;
    return process;
}

// The CPU time all threads of a process have used so far, from the scheduler's nanosecond
// accounting (the tick-based utime and stime are too coarse for a few thousand requests).
double process_cpu_seconds(pid_t pid) {
    double total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds)
            total += nanoseconds / 1e9;
    }
    return total;
}

void report_ratio(benchmark::State& state, const std::vector<double>& service_times,
                  const std::vector<double>& baseline_times, const char* name = "ratio") {
    const double s = median(service_times);
    const double b = median(baseline_times);
    state.counters["service_us"] = s * 1e6;
    state.counters["baseline_us"] = b * 1e6;
    state.counters[name] = b > 0 ? s / b : 0;
}

// Writes the burst at once, then reads the replies in bulk (as much as has arrived per read),
// counting whole frames; the time of the whole exchange.
double pipelined_once(FrameClient& client, const std::string& burst, int replies) {
    const auto start = Clock::now();
    if (!client.send_raw(burst))
        return -1;
    std::string pending;
    static thread_local char chunk[1 << 16];
    int seen = 0;
    while (seen < replies) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return -1;
        const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        pending.append(chunk, static_cast<size_t>(n));
        size_t used = 0;
        while (size_t frame = complete_frame(pending.data() + used, pending.size() - used)) {
            used += frame;
            ++seen;
        }
        pending.erase(0, used);
    }
    return seconds_since(start);
}

void BM_Pipelined1000(benchmark::State& state) {
    constexpr int kDepth = 1000;
    EchoServer echo;
    EchoServer batched_echo({}, true);
    FrameClient on_service = connect_when_listening(service().socket_path());
    FrameClient on_echo = connect_when_listening(echo.path());
    FrameClient on_batched = connect_when_listening(batched_echo.path());
    std::string burst;
    for (int i = 0; i < kDepth; ++i)
        burst += frame_bytes(kNatType);
    std::vector<double> service_times, echo_times, batched_times;
    for (auto _ : state) {
        const double s = pipelined_once(on_service, burst, kDepth);
        const double e = pipelined_once(on_echo, burst, kDepth);
        const double b = pipelined_once(on_batched, burst, kDepth);
        if (s < 0 || e < 0 || b < 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        service_times.push_back(s);
        echo_times.push_back(e);
        batched_times.push_back(b);
    }
    // The peer is the echo that batches its replies as the service does; the one that writes
    // once per reply is shown beside it.
    report_ratio(state, service_times, batched_times);
    state.counters["ratio_to_per_reply_echo"] = median(service_times) / median(echo_times);
    state.counters["service_rps"] = kDepth / median(service_times);
    state.counters["batched_echo_rps"] = kDepth / median(batched_times);
    state.counters["per_reply_echo_rps"] = kDepth / median(echo_times);
}

// Drives the clients from one thread: each sends its next request as soon as its reply is in,
// until every client has had `rounds` replies. The time of the whole run.
double closed_loop(std::vector<FrameClient>& clients, const std::string& frame, int rounds) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> left(clients.size(), rounds);
    std::vector<std::string> pending(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i].fd(), &event);
    }
    const auto start = Clock::now();
    for (auto& client : clients)
        write_all(client.fd(), frame.data(), frame.size());
    size_t active = clients.size();
    epoll_event events[512];
    static thread_local char chunk[65536];
    while (active > 0) {
        const int count = ::epoll_wait(epoll, events, 512, 5000);
        if (count <= 0)
            break;
        for (int e = 0; e < count; ++e) {
            const size_t i = events[e].data.u64;
            const ssize_t n = ::recv(clients[i].fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                continue;
            pending[i].append(chunk, static_cast<size_t>(n));
            while (size_t length = complete_frame(pending[i].data(), pending[i].size())) {
                pending[i].erase(0, length);
                if (--left[i] > 0)
                    write_all(clients[i].fd(), frame.data(), frame.size());
                else
                    --active;
            }
        }
    }
    const double elapsed = seconds_since(start);
    ::close(epoll);
    return active == 0 ? elapsed : -1;
}

// The clients' thread on one CPU and both servers on another, the same one: where the scheduler
// would place each server differs from run to run, and with it the cost of a request (unpinned,
// the echo's CPU per request moves by 15% and more between runs). With `one_cpu`, clients and
// servers all on the last CPU. Undone when it goes; nothing changes where fewer CPUs are allowed
// than it needs.
class PinnedPlacement {
  public:
    PinnedPlacement(pid_t service, pthread_t echo, bool one_cpu = false) : service_(service) {
        if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
            return;
        // The last two allowed CPUs: the first ones tend to take more of the machine's interrupts.
        int servers_cpu = -1, clients_cpu = -1;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && clients_cpu < 0; --cpu) {
            if (CPU_ISSET(cpu, &allowed_))
                (servers_cpu < 0 ? servers_cpu : clients_cpu) = cpu;
        }
        if (one_cpu)
            clients_cpu = servers_cpu;
        if (clients_cpu < 0)
            return;
        cpu_set_t clients, servers;
        CPU_ZERO(&clients);
        CPU_ZERO(&servers);
        CPU_SET(clients_cpu, &clients);
        CPU_SET(servers_cpu, &servers);
        pinned_ = ::sched_setaffinity(0, sizeof clients, &clients) == 0 &&
                  ::pthread_setaffinity_np(echo, sizeof servers, &servers) == 0 &&
                  place_service(servers);
    }
    ~PinnedPlacement() {
        ::sched_setaffinity(0, sizeof allowed_, &allowed_);
        place_service(allowed_);
    }
    PinnedPlacement(const PinnedPlacement&) = delete;
    PinnedPlacement& operator=(const PinnedPlacement&) = delete;

    bool pinned() const { return pinned_; }

  private:
    bool place_service(const cpu_set_t& cpus) {
        bool placed = true;
        const std::filesystem::path tasks = "/proc/" + std::to_string(service_) + "/task";
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            const pid_t tid = std::stoi(task.path().filename().string());
            placed = ::sched_setaffinity(tid, sizeof cpus, &cpus) == 0 && placed;
        }
        return placed && !ec;
    }

    pid_t service_;
    cpu_set_t allowed_{};
    bool pinned_ = false;
};

// Beside the time of each run, the CPU time per request: the service's (all its threads) and the
// echo server's thread, the figure that load on the machine inflates least.
void BM_ClosedLoop(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int rounds = 10240 / clients;
    EchoServer echo;
    std::vector<FrameClient> on_service, on_echo;
    for (int i = 0; i < clients; ++i) {
        on_service.push_back(connect_when_listening(service().socket_path()));
        on_echo.push_back(connect_when_listening(echo.path()));
    }
    const std::string frame = frame_bytes(kNatType);
    std::vector<double> service_times, echo_times;
    double service_cpu = 0, echo_cpu = 0;
    const PinnedPlacement placement(service().pid(), echo.thread());
    for (auto _ : state) {
        const double service_before = process_cpu_seconds(service().pid());
        const double s = closed_loop(on_service, frame, rounds);
        service_cpu += process_cpu_seconds(service().pid()) - service_before;
        const double echo_before = echo.cpu_seconds();
        const double e = closed_loop(on_echo, frame, rounds);
        echo_cpu += echo.cpu_seconds() - echo_before;
        if (s < 0 || e < 0) {
            state.SkipWithError("closed loop stalled");
            return;
        }
        service_times.push_back(s);
        echo_times.push_back(e);
    }
    report_ratio(state, service_times, echo_times);
    const double requests = static_cast<double>(clients) * rounds * state.iterations();
    state.counters["service_rps"] = clients * rounds / median(service_times);
    state.counters["echo_rps"] = clients * rounds / median(echo_times);
    state.counters["service_cpu_us_per_request"] = service_cpu / requests * 1e6;
    state.counters["echo_cpu_us_per_request"] = echo_cpu / requests * 1e6;
    state.counters["cpu_ratio"] = service_cpu / echo_cpu;
    state.counters["pinned"] = placement.pinned() ? 1 : 0;
}

// One round trip's time, or a negative value when it failed.
double round_trip(FrameClient& client, const std::string& payload) {
    const auto start = Clock::now();
    auto reply = request(client, payload);
    if (!reply)
        return -1;
    benchmark::DoNotOptimize(reply);
    return seconds_since(start);
}

// Round trips of the query on the service, each beside one on the echo server answering with the
// very bytes of the service's reply. With `one_cpu_with`, the client, the echo server and that
// service process all on one CPU.
void beside_echo_of_reply(benchmark::State& state, FrameClient& on_service,
                          const std::string& query, const std::string& reply,
                          std::optional<pid_t> one_cpu_with = std::nullopt) {
    EchoServer echo(frame_bytes(reply));
    FrameClient on_echo = connect_when_listening(echo.path());
    std::vector<double> service_times, echo_times;
    std::optional<PinnedPlacement> placement;
    if (one_cpu_with)
        placement.emplace(*one_cpu_with, echo.thread(), /*one_cpu=*/true);
    for (auto _ : state) {
        const double s = round_trip(on_service, query);
        const double e = round_trip(on_echo, query);
        if (s < 0 || e < 0) {
            state.SkipWithError("round trip failed");
            return;
        }
        service_times.push_back(s);
        echo_times.push_back(e);
    }
    report_ratio(state, service_times, echo_times);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    if (placement)
        state.counters["pinned"] = placement->pinned() ? 1 : 0;
}

// One client's round trips with the client, the echo server and the service all on one CPU:
// every round trip then costs the same switches between them, and what the service does beside
// its reads and writes shows whole. The echo answers with the very bytes of the service's reply.
void BM_RoundTripOneCpu(benchmark::State& state) {
    FrameClient on_service = connect_when_listening(service().socket_path());
    const auto reply = request(on_service, kNatType);
    if (!reply) {
        state.SkipWithError("no reply");
        return;
    }
    beside_echo_of_reply(state, on_service, kNatType, *reply, service().pid());
}

// A query answered from N stored options.
void query_with_stored_options(benchmark::State& state, const std::string& query) {
    const auto options = static_cast<int>(state.range(0));
    FrameClient on_service = connect_when_listening(service().socket_path());
    std::string map = "{";
    for (int i = 0; i < options; ++i) {
        map += (i ? ",\"" : "\"") + std::string("bench-option-") + std::to_string(i) +
               "\":\"value-" + std::to_string(i) + "\"";
    }
    map += "}";
    if (!request(on_service, R"({"t":"Options","c":)" + map + "}")) {
        state.SkipWithError("storing the options failed");
        return;
    }
    const auto reply = request(on_service, query);
    if (!reply || reply->size() < static_cast<size_t>(options) * 20) {
        state.SkipWithError("no reply with the stored options");
        return;
    }
    beside_echo_of_reply(state, on_service, query, *reply);
    // Leave the service as the other benchmarks expect it.
    (void)request(on_service, R"({"t":"Options","c":{}})");
}

void BM_OptionsGet(benchmark::State& state) {
    query_with_stored_options(state, kOptions);
}

void BM_SyncConfigGet(benchmark::State& state) {
    query_with_stored_options(state, R"({"t":"SyncConfig"})");
}

// The "trusted-devices" query with N stored devices, on a service of its own whose record file
// holds them before it starts: no request adds a device.
void BM_TrustedDevicesGet(benchmark::State& state) {
    namespace cfg = qel_common::config;
    const auto count = static_cast<int>(state.range(0));
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    cfg::TrustedDeviceList devices;
    for (int i = 0; i < count; ++i) {
        const std::string hwid = "hwid-" + std::to_string(i);
        devices.push_back({std::vector<uint8_t>(hwid.begin(), hwid.end()), now,
                           std::to_string(100000000 + i), "device " + std::to_string(i), "Mac OS"});
    }
    const std::string stored = qel_common::password_security::encrypt_stored_value(
        cfg::trusted_devices_to_json(devices).value(), cfg::TRUSTED_DEVICES_MAX_JSON_BYTES,
        cfg::machine_key());
    IsolatedServiceOptions options;
    options.start = false;
    IsolatedService own(options);
    std::filesystem::create_directories(own.config_folder());
    std::ofstream(own.config_file("2")) << "trusted_devices = '" << stored << "'\n";
    own.start();
    FrameClient on_service = connect_when_listening(own.socket_path());
    const std::string query = R"({"t":"Config","c":["trusted-devices",null]})";
    const auto reply = request(on_service, query);
    if (!reply || reply->size() < static_cast<size_t>(count) * 40) {
        state.SkipWithError("no reply with the stored devices");
        return;
    }
    beside_echo_of_reply(state, on_service, query, *reply);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_all_file(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the bytes durably in place of the target: temporary file, fsync, rename and, when
// asked, the fsync of the folder that makes the rename last.
bool fsync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool durable_write(const std::filesystem::path& target, const std::string& bytes,
                   bool sync_folder) {
    const std::string temporary = target.string() + ".bench-tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all_file(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0)
        return false;
    return !sync_folder || fsync_folder(target.parent_path());
}

void BM_PermanentPasswordSet(benchmark::State& state) {
    FrameClient on_service = connect_when_listening(service().socket_path());
    const auto baseline_folder = service().home() / "bench-durable";
    std::filesystem::create_directories(baseline_folder);
    std::vector<double> service_times, durable_times, shared_sync_times, one_file_times, bare_times,
        query_times;
    uint64_t n = 0;
    for (auto _ : state) {
        // The query alone: the part of a set that is the round trip, not the writes.
        const double query = round_trip(on_service, kNatType);
        if (query < 0) {
            state.SkipWithError("query failed");
            return;
        }
        query_times.push_back(query);
        const std::string set =
            R"({"t":"Config","c":["permanent-password","Bench-)" + std::to_string(++n) + R"("]})";
        const auto start = Clock::now();
        if (!on_service.send_frame(set) || !request(on_service, kNatType)) {
            state.SkipWithError("set failed");
            return;
        }
        service_times.push_back(seconds_since(start));

        // The set stores two records (the password's and, with the trusted devices cleared,
        // the second one): the peer writes both files durably.
        const std::string first = file_text(service().config_file(""));
        const std::string second = file_text(service().config_file("2"));
        const auto durable_start = Clock::now();
        if (!durable_write(baseline_folder / "durable.toml", first, true) ||
            !durable_write(baseline_folder / "durable2.toml", second, true)) {
            state.SkipWithError("baseline write failed");
            return;
        }
        durable_times.push_back(seconds_since(durable_start));
        const auto shared_start = Clock::now();
        if (!durable_write(baseline_folder / "shared.toml", first, false) ||
            !durable_write(baseline_folder / "shared2.toml", second, false) ||
            !fsync_folder(baseline_folder)) {
            state.SkipWithError("baseline write failed");
            return;
        }
        shared_sync_times.push_back(seconds_since(shared_start));
        const auto one_start = Clock::now();
        if (!durable_write(baseline_folder / "one.toml", first, true)) {
            state.SkipWithError("baseline write failed");
            return;
        }
        one_file_times.push_back(seconds_since(one_start));
        const auto bare_start = Clock::now();
        if (!durable_write(baseline_folder / "bare.toml", first, false)) {
            state.SkipWithError("baseline write failed");
            return;
        }
        bare_times.push_back(seconds_since(bare_start));
        // Untimed: the bare write's rename is not yet on disk, and the file system's journal
        // would make the next set commit it.
        fsync_folder(baseline_folder);
    }
    report_ratio(state, service_times, durable_times);
    state.counters["one_file_us"] = median(one_file_times) * 1e6;
    state.counters["ratio_to_one_file"] = median(service_times) / median(one_file_times);
    state.counters["bare_us"] = median(bare_times) * 1e6;
    state.counters["query_us"] = median(query_times) * 1e6;
    state.counters["ratio_to_writes_and_query"] =
        median(service_times) / (median(durable_times) + median(query_times));
    state.counters["one_folder_sync_us"] = median(shared_sync_times) * 1e6;
    state.counters["ratio_to_one_folder_sync_and_query"] =
        median(service_times) / (median(shared_sync_times) + median(query_times));
}

// An `Options` set of N entries that differ from the stored ones, beside one durable write of
// the file the set leaves (the set stores one record).
void BM_OptionsSet(benchmark::State& state) {
    const auto options = static_cast<int>(state.range(0));
    FrameClient on_service = connect_when_listening(service().socket_path());
    const auto baseline_folder = service().home() / "bench-durable";
    std::filesystem::create_directories(baseline_folder);
    std::string maps[2];
    for (int m = 0; m < 2; ++m) {
        std::string map = "{";
        for (int i = 0; i < options; ++i) {
            map += (i ? ",\"" : "\"") + std::string("bench-option-") + std::to_string(i) +
                   "\":\"value-" + std::to_string(m) + "-" + std::to_string(i) + "\"";
        }
        maps[m] = R"({"t":"Options","c":)" + map + "}}";
    }
    std::vector<double> service_times, durable_times, cpu_times, query_times;
    int next = 0;
    for (auto _ : state) {
        const double query = round_trip(on_service, kNatType);
        if (query < 0) {
            state.SkipWithError("query failed");
            return;
        }
        query_times.push_back(query);
        const double cpu_before = process_cpu_seconds(service().pid());
        const auto start = Clock::now();
        if (!request(on_service, maps[next])) {
            state.SkipWithError("set failed");
            return;
        }
        service_times.push_back(seconds_since(start));
        cpu_times.push_back(process_cpu_seconds(service().pid()) - cpu_before);
        next ^= 1;
        const std::string bytes = file_text(service().config_file("2"));
        const auto durable_start = Clock::now();
        if (!durable_write(baseline_folder / "options.toml", bytes, true)) {
            state.SkipWithError("baseline write failed");
            return;
        }
        durable_times.push_back(seconds_since(durable_start));
    }
    report_ratio(state, service_times, durable_times);
    // What of a set is the service's own work rather than the wait for the disk.
    state.counters["service_cpu_us"] = median(cpu_times) * 1e6;
    state.counters["query_us"] = median(query_times) * 1e6;
    state.counters["ratio_to_write_and_query"] =
        median(service_times) / (median(durable_times) + median(query_times));
    (void)request(on_service, R"({"t":"Options","c":{}})");
}

void BM_SecondClientWhilePipelining(benchmark::State& state) {
    constexpr int kBurst = 1000;
    FrameClient probe = connect_when_listening(service().socket_path());
    std::vector<double> idle_times, loaded_times;
    for (int i = 0; i < 200; ++i) {
        const double t = round_trip(probe, kNatType);
        if (t >= 0)
            idle_times.push_back(t);
    }

    FrameClient flooding = connect_when_listening(service().socket_path());
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
        burst += frame_bytes(kNatType);
    std::thread writer([&] {
        while (!stop && flooding.send_raw(burst)) {
        }
    });
    std::thread reader([&] {
        while (flooding.read_frame(std::chrono::seconds(2)))
            ++flooded;
    });
    // Until the flood is under way.
    while (flooded.load() < 10 * kBurst)
        std::this_thread::yield();
    for (auto _ : state) {
        const double t = round_trip(probe, kNatType);
        if (t < 0) {
            state.SkipWithError("no reply while the other client pipelines");
            break;
        }
        loaded_times.push_back(t);
    }
    stop = true;
    writer.join();
    ::shutdown(flooding.fd(), SHUT_RDWR);
    reader.join();
    report_ratio(state, loaded_times, idle_times);
    state.counters["loaded_p99_us"] = percentile(loaded_times, 0.99) * 1e6;
    state.counters["flooded_replies"] = static_cast<double>(flooded.load());
}

BENCHMARK(BM_Pipelined1000)->UseRealTime()->Iterations(200);
BENCHMARK(BM_RoundTripOneCpu)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_ClosedLoop)->Arg(64)->Arg(512)->UseRealTime()->Iterations(20);
BENCHMARK(BM_OptionsGet)->Arg(500)->Arg(10000)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_SyncConfigGet)->Arg(500)->Arg(10000)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_TrustedDevicesGet)->Arg(1000)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_PermanentPasswordSet)->UseRealTime()->Iterations(100);
BENCHMARK(BM_OptionsSet)->Arg(500)->Arg(10000)->UseRealTime()->Iterations(100);
BENCHMARK(BM_SecondClientWhilePipelining)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
