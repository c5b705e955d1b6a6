#pragma once
// What the in-process IPC tests share: an application name of their own (so each test has its own
// socket folder under /tmp), a runtime on the test's thread that runs a task to its end, and a
// listener in a process of its own.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "qel_common/src/config/config_paths.h"
#include "src/ipc/message/data.h"
#include "testsupport/throwaway_user.h"

namespace korvel::testing {

// The connection tests speak in one message kind that carries a text, `Theme`, whose JSON form
// is {"t":"Theme","c":"<text>"}; texts here need no escaping.
inline std::string theme_json(const std::string& text) {
    return "{\"t\":\"Theme\",\"c\":\"" + text + "\"}";
}
inline libkorvel::ipc::Data theme_message(const std::string& text) {
    return libkorvel::ipc::data::Theme{text};
}
// The text of a `Theme` message; none for another message.
inline std::optional<std::string> theme_text(const libkorvel::ipc::Data& message) {
    if (const auto* theme = std::get_if<libkorvel::ipc::data::Theme>(&message))
        return theme->value;
    return std::nullopt;
}

// Renames the application for the life of the object and removes its socket folder afterwards.
class ScopedAppName {
  public:
    explicit ScopedAppName(std::string name = unique_name()) : name_(std::move(name)) {
        auto& lock = qel_common::config::app_name_lock();
        std::unique_lock guard(lock.mutex);
        previous_ = lock.value;
        lock.value = name_;
    }
    ~ScopedAppName() {
        auto& lock = qel_common::config::app_name_lock();
        {
            std::unique_lock guard(lock.mutex);
            lock.value = previous_;
        }
        std::error_code ec;
        std::filesystem::remove_all(socket_folder(), ec);
    }
    const std::string& name() const { return name_; }
    std::filesystem::path socket_folder() const { return "/tmp/" + name_; }
    std::string socket_path(const std::string& postfix = "_service") const {
        return "/tmp/" + name_ + "/ipc" + postfix;
    }

    static std::string unique_name() {
        static std::atomic<int> counter{0};
        return "korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }

  private:
    std::string name_;
    std::string previous_;
};

// A runtime driven by the test's own thread.
class TestRuntime {
  public:
    TestRuntime() : work_(boost::asio::make_work_guard(context_)) {}
    boost::asio::io_context& context() { return context_; }

    // Runs ready work until nothing more is ready.
    void settle() {
        for (int i = 0; i < 10; ++i)
            context_.poll();
    }

    // Starts the task; its result lands in the optional when it ends.
    template <typename T>
    void start(boost::asio::awaitable<T> task, std::optional<T>& out) {
        boost::asio::co_spawn(
            context_,
            [](boost::asio::awaitable<T> task,
               std::optional<T>& out) -> boost::asio::awaitable<void> {
                out.emplace(co_await std::move(task));
            }(std::move(task), out),
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
    }

    // Runs the task to its end (at most the limit) and returns its result.
    template <typename T>
    T run(boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<T> out;
        start(std::move(task), out);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!out && std::chrono::steady_clock::now() < deadline) {
            context_.run_one_for(std::chrono::milliseconds(20));
        }
        if (!out)
            throw std::runtime_error("task did not finish in time");
        return std::move(*out);
    }

    // Runs the runtime for a while (other tasks make progress meanwhile).
    void run_for(std::chrono::milliseconds duration) { context_.run_for(duration); }

  private:
    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// A process that listens at the socket path, as the throwaway user with the given groups (or,
// without a user, as the test's own), and then runs `then` with the listening socket (by
// default it waits to be killed). The constructor returns once it listens; the process is killed
// when the object goes.
class ListeningProcess {
  public:
    ListeningProcess(const std::string& path, const ThrowawayUser* user,
                     const ThrowawayUser::Groups& groups = {},
                     const std::function<int(int)>& then = {}) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Plain system calls only: it runs in a fork.
        const auto listen = [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0)
                return 1;
            (void)!::write(ready[1], "x", 1);
            if (then)
                return then(fd);
            for (;;)
                ::pause();
        };
        if (user != nullptr) {
            pid_ = user->start_as(listen, groups);
        } else if ((pid_ = ::fork()) == 0) {
            ::_exit(listen());
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ListeningProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ListeningProcess(const ListeningProcess&) = delete;
    ListeningProcess& operator=(const ListeningProcess&) = delete;

    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace korvel::testing
