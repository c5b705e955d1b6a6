// Request and reply through the running service, beside a minimal unix-socket echo server that
// speaks the same framing, in the same run: the echo figure is what the socket and the framing
// cost alone, so the difference is the service's decoding, dispatch, encoding and scheduling.
//
// - RoundTrip/*: one request, wait for its reply, repeat; latency percentiles as counters.
// - Pipelined/*: 1000 requests written at once, then the 1000 replies read; items per second.
// - StartToSocketReady: spawning the service until its socket accepts, beside spawning /bin/true
//   until it has exited.
// - IdleResidentMemory: the service's VmRSS after start and a few requests, beside /bin/sleep's.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/isolated_service.h"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using korvel::testing::connect_when_listening;
using korvel::testing::FrameClient;
using korvel::testing::IsolatedService;
using korvel::testing::request;

const std::string kOptions = R"({"t":"Options"})";
const std::string kConfigGet = R"({"t":"Config","c":["id",null]})";
// The client reads no reply until the whole burst is written, so requests and early replies have
// to fit in the buffers between the two sides. A greater depth or longer messages use up that
// room.
constexpr int kPipelineDepth = 1000;

// Echoes every complete frame back as it is, one thread per connection.
class EchoServer {
  public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns; until accept4 runs, the connection waits in the backlog.
    EchoServer() {
        // The process ID keeps two runs at once apart. A file left at this path would make bind
        // fail, hence the unlink. The path must stay short, since sun_path is a small fixed array
        // and strcpy does not check its size.
        path_ = "/tmp/kv-echo-" + std::to_string(::getpid());
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1024) != 0)
            std::abort();
        // Started last, because accept_loop uses listener_ at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: shutdown wakes the blocked accept4, and the descriptor is closed after
    // the join so that the acceptor cannot use a reused number. The workers are joined last, when
    // nothing can add to them. A worker ends when its connection does, so clients must be closed
    // by then or the join waits for them.
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        for (auto& worker : workers_)
            worker.join();
    }
    const std::string& path() const { return path_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is also the normal way out: the destructor's shutdown makes accept4 fail.
            if (fd < 0)
                return;
            // Needs no lock: this thread alone touches workers_ until the destructor has joined
            // it. Finished threads stay in the vector until then.
            workers_.emplace_back([fd] { serve(fd); });
        }
    }
    // Static and given just the descriptor, which it owns and closes, so workers share no state
    // with the server or each other.
    static void serve(int fd) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the client closed the connection, a negative value an error; both end the
            // worker.
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(n));
            // Hand back every complete frame, header included.
            size_t used = 0;
            for (;;) {
                if (buffer.size() - used < 1)
                    break;
                // The low two bits of the first byte hold the header length less one, and the
                // remaining bits, little-endian, the payload length. Bytes 0x21 0x03 give a header
                // of 2, a value of 0x321 = 801, a payload of 801 >> 2 = 200 and a total of 202.
                size_t header = (static_cast<uint8_t>(buffer[used]) & 3) + 1;
                if (buffer.size() - used < header)
                    break;
                uint64_t value = 0;
                for (size_t i = 0; i < header; ++i)
                    value |= uint64_t(static_cast<uint8_t>(buffer[used + i])) << (8 * i);
                size_t total = header + (value >> 2);
                // An incomplete frame is left in the buffer, and used stays at its start until
                // more bytes arrive.
                if (buffer.size() - used < total)
                    break;
                used += total;
            }
            if (used > 0) {
                const char* p = buffer.data();
                size_t left = used;
                // send may take fewer bytes than asked, so it repeats from where it stopped.
                // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that
                // would kill the benchmark.
                while (left > 0) {
                    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    p += w;
                    left -= static_cast<size_t>(w);
                }
                // Moves a partial frame to the front, so the next scan again begins at a header.
                buffer.erase(0, used);
            }
        }
        ::close(fd);
    }

    std::string path_;
    int listener_ = -1;
    // Atomic because the destructor's thread writes it while the acceptor reads it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Started by the first benchmark that asks for it and shared by the later ones, so its start-up
// falls outside the timed loops.
EchoServer& echo_server() {
    static EchoServer server;
    return server;
}

IsolatedService& service() {
    static IsolatedService process;
    return process;
}

// Sorts the caller's samples in place and adds no counters when there are none.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    // Rounds the rank down and does not interpolate: with 1000 samples p99 is index 0.99 * 999 =
    // 989.01, so micros[989].
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

void round_trips(benchmark::State& state, const std::string& path, const std::string& text) {
    FrameClient client = connect_when_listening(path);
    std::vector<double> micros;
    for (auto _ : state) {
        // Each trip is timed by its own clock pair for the percentiles, which leaves the push_back
        // below out of them; the benchmark's own mean includes it.
        auto start = Clock::now();
        auto reply = request(client, text);
        auto end = Clock::now();
        if (!reply) {
            state.SkipWithError("no reply");
            return;
        }
        benchmark::DoNotOptimize(reply);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    report_percentiles(state, micros);
}

void pipelined(benchmark::State& state, const std::string& path, const std::string& text) {
    FrameClient client = connect_when_listening(path);
    // The frames are joined once, before the loop, so the client's framing of the requests is not
    // measured.
    std::string burst;
    for (int i = 0; i < kPipelineDepth; ++i)
        burst += korvel::testing::frame_bytes(text);
    for (auto _ : state) {
        if (!client.send_raw(burst)) {
            state.SkipWithError("send failed");
            return;
        }
        // All replies are read before the next burst, or leftovers would be counted as that
        // burst's answers. They are counted, not compared with the requests.
        for (int i = 0; i < kPipelineDepth; ++i) {
            if (!client.read_frame()) {
                state.SkipWithError("no reply");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPipelineDepth);
}

void BM_RoundTrip_Echo(benchmark::State& state) {
    round_trips(state, echo_server().path(), kOptions);
}
void BM_RoundTrip_ServiceOptions(benchmark::State& state) {
    round_trips(state, service().socket_path(), kOptions);
}
void BM_RoundTrip_ServiceConfigGet(benchmark::State& state) {
    round_trips(state, service().socket_path(), kConfigGet);
}
void BM_Pipelined_Echo(benchmark::State& state) {
    pipelined(state, echo_server().path(), kOptions);
}
void BM_Pipelined_ServiceOptions(benchmark::State& state) {
    pipelined(state, service().socket_path(), kOptions);
}
void BM_Pipelined_ServiceConfigGet(benchmark::State& state) {
    pipelined(state, service().socket_path(), kConfigGet);
}

// Takes args by value because argv needs writable strings that live through the call. The program
// name goes in first, as argv[0], before any pointer is taken, since inserting may move the
// strings. The caller must wait for the returned pid.
pid_t spawn(const char* program, std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), program);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0)
        std::abort();
    return pid;
}

void BM_StartToExit_BinTrue(benchmark::State& state) {
    for (auto _ : state) {
        pid_t pid = spawn("/bin/true", {});
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// Creating and destroying the service object happen with the timer paused, so the figure runs from
// start() to the first accepted connection. A new object each time keeps one start from building
// on the last.
void BM_StartToSocketReady_Service(benchmark::State& state) {
    korvel::testing::IsolatedServiceOptions options;
    options.start = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto process = std::make_unique<IsolatedService>(options);
        state.ResumeTiming();
        process->start();
        // Polls connect every 2 ms, so the figure may be up to 2 ms late.
        if (!process->connect(std::chrono::seconds(10))) {
            state.SkipWithError("the service did not start");
            return;
        }
        state.PauseTiming();
        process.reset();
        state.ResumeTiming();
    }
}

double resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "VmRSS:    5120 kB" substr(6) drops the label, and stod skips the blanks and stops
        // at the unit, giving 5120. The result is 0 if the file or the line is absent.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6));
    }
    return 0;
}

void BM_IdleResidentMemory_BinSleep(benchmark::State& state) {
    pid_t pid = spawn("/bin/sleep", {"5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double kib = resident_kib(pid);
    // The memory was read once above; the loop is there because the library needs one, and its
    // time means nothing. The result is the counter.
    for (auto _ : state)
        benchmark::DoNotOptimize(kib);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.counters["rss_kib"] = kib;
}

void BM_IdleResidentMemory_Service(benchmark::State& state) {
    // A process of its own rather than the shared service(), whose memory may have grown under the
    // earlier benchmarks.
    IsolatedService process;
    auto client = process.connect();
    if (!client || !request(*client, kOptions) || !request(*client, kConfigGet)) {
        state.SkipWithError("the service did not answer");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double kib = resident_kib(process.pid());
    for (auto _ : state)
        benchmark::DoNotOptimize(kib);
    state.counters["rss_kib"] = kib;
}

// A full second per benchmark collects more samples, which steadies the upper percentiles.
BENCHMARK(BM_RoundTrip_Echo)->MinTime(1.0);
BENCHMARK(BM_RoundTrip_ServiceOptions)->MinTime(1.0);
BENCHMARK(BM_RoundTrip_ServiceConfigGet)->MinTime(1.0);
BENCHMARK(BM_Pipelined_Echo)->MinTime(1.0);
BENCHMARK(BM_Pipelined_ServiceOptions)->MinTime(1.0);
BENCHMARK(BM_Pipelined_ServiceConfigGet)->MinTime(1.0);
// Fixed counts for the process benchmarks, since each iteration starts a whole process.
BENCHMARK(BM_StartToExit_BinTrue)->Iterations(50);
BENCHMARK(BM_StartToSocketReady_Service)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleResidentMemory_BinSleep)->Iterations(1);
BENCHMARK(BM_IdleResidentMemory_Service)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
