#pragma once
// Which peers have ended their half of a stream, known without a system call per read.
//
// The runtime keeps one edge-triggered registration per socket for the socket's whole life. A
// read that returned less than it asked for has emptied the socket, so the next read could wait
// for the next edge instead of first trying the socket and finding nothing, which is what the
// runtime's own read does after every reply. What makes that unsafe is the peer's end of the
// stream: when it arrives together with the last bytes, both are reported by one edge, the read
// takes the bytes, and no later edge ever reports the end. This watch closes that gap: every
// watched socket is also in a set of its own that reports only the end of the peer's half (and
// errors), so a socket whose peer has ended is read directly, and a wait for the next edge that
// is already under way is cut short.
//
// The set's own descriptor is registered with the runtime; it signals only when a watched peer
// ends, so it costs nothing per request, and it is waited on only while a socket is watched, so
// a runtime that runs until its work is done still ends. One watch serves a runtime, and it needs
// that runtime to be run by one thread: the set is drained and its wait started again without a
// turn of the runtime in between, which only holds when no other thread takes events meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace qel_common::io {

class HangupWatch : public boost::asio::execution_context::service {
  public:
    using key_type = HangupWatch;
    static inline boost::asio::execution_context::id id;

    explicit HangupWatch(boost::asio::execution_context& context);
    ~HangupWatch() override;

    // One watched socket, at a fixed address while it is in the set; it leaves the set when it
    // is destroyed, which must come before its descriptor is closed.
    class Entry {
      public:
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The peer's half has ended, or the socket failed: the reads left are tried directly.
        bool peer_ended() const { return peer_ended_; }

        // Around the one wait for readability at a time: the watch cuts it short (operation
        // aborted) once the peer has ended, by cancelling what waits on the socket.
        template <typename Socket>
        void begin_wait(Socket& socket) {
            waiting_on_ = &socket;
            cut_short_ = [](void* waiting_on) {
                boost::system::error_code ignored;  // cancelling a live socket cannot fail
                static_cast<Socket*>(waiting_on)->cancel(ignored);
            };
        }
        void end_wait() { waiting_on_ = nullptr; }

      private:
        friend class HangupWatch;
        Entry(HangupWatch& watch, int fd) : watch_(watch), fd_(fd) {}
        void ended();

        HangupWatch& watch_;
        int fd_;
        bool peer_ended_ = false;
        void* waiting_on_ = nullptr;
        void (*cut_short_)(void*) = nullptr;
    };

    // Watches the connected socket, which the executor's runtime serves; no value when the set
    // cannot take it (the system's limits), and the socket is then read as the runtime does.
    static std::unique_ptr<Entry> watch(const boost::asio::any_io_executor& executor, int fd);

  private:
    // The set goes before the runtime's own parts, so the entries that go with the runtime's
    // tasks find it gone and leave nothing to do.
    void shutdown() override;
    bool open(const boost::asio::any_io_executor& executor);
    void wait_for_ends();
    void take_ends();
    void leave(int fd);

    // The set, once a socket is first watched; it closes with the runtime.
    std::optional<boost::asio::posix::stream_descriptor> set_;
    bool failed_ = false;
    size_t entries_ = 0;
    bool waiting_ = false;
};

}  // namespace qel_common::io
