#include "qel_common/src/io/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <array>
#include <cerrno>

namespace qel_common::io {

namespace {

// The set reports these only: the end of the peer's half, and hang-up and errors, which epoll
// always reports. A peer's end wakes its socket without naming the events, so it reaches the set,
// while the wake-ups of arriving bytes name readability and are filtered out in the kernel.
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLET;
constexpr int kEventsPerCall = 64;

}  // namespace

HangupWatch::HangupWatch(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

HangupWatch::~HangupWatch() = default;

void HangupWatch::shutdown() {
    set_.reset();
    failed_ = true;
}

std::unique_ptr<HangupWatch::Entry> HangupWatch::watch(const boost::asio::any_io_executor& executor,
                                                       int fd) {
    auto& watch = boost::asio::use_service<HangupWatch>(
        boost::asio::query(executor, boost::asio::execution::context));
    if (!watch.open(executor))
        return nullptr;
    std::unique_ptr<Entry> entry(new Entry(watch, fd));
    epoll_event event{};
    event.events = kEndEvents;
    event.data.ptr = entry.get();
    // A peer that ended before this is reported at once: the kernel checks the socket as it
    // enters the set.
    if (::epoll_ctl(watch.set_->native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
        entry->fd_ = -1;
        return nullptr;
    }
    if (watch.entries_++ == 0 && !watch.waiting_)
        watch.wait_for_ends();
    return entry;
}

bool HangupWatch::open(const boost::asio::any_io_executor& executor) {
    if (set_)
        return true;
    if (failed_)
        return false;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        failed_ = true;
        return false;
    }
    boost::system::error_code ec;
    set_.emplace(executor);
    set_->assign(fd, ec);
    if (ec) {
        ::close(fd);
        set_.reset();
        failed_ = true;
        return false;
    }
    return true;
}

void HangupWatch::wait_for_ends() {
    waiting_ = true;
    set_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) {
                         waiting_ = false;
                         // Aborted as the runtime goes away, or as the last entry left; an
                         // entry that came meanwhile may have ended before this wait was on.
                         if (ec == boost::asio::error::operation_aborted && !set_)
                             return;
                         take_ends();
                         if (entries_ > 0)
                             wait_for_ends();
                     });
}

void HangupWatch::leave(int fd) {
    if (!set_)
        return;
    (void)::epoll_ctl(set_->native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    // A wait with nothing to watch would keep a runtime that runs until its work is done from
    // ever ending.
    if (--entries_ == 0 && waiting_) {
        boost::system::error_code ignored;
        set_->cancel(ignored);
    }
}

void HangupWatch::take_ends() {
    // Until a call returns fewer events than it could: the set is then empty, and the next end
    // signals its descriptor anew. Nothing else runs before the wait starts again.
    std::array<epoll_event, kEventsPerCall> events;
    for (;;) {
        const int n = ::epoll_wait(set_->native_handle(), events.data(), kEventsPerCall, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;  // a set of our own, polled without waiting, does not fail otherwise
        for (int i = 0; i < n; ++i)
            static_cast<Entry*>(events[static_cast<size_t>(i)].data.ptr)->ended();
        if (n < kEventsPerCall)
            return;
    }
}

void HangupWatch::Entry::ended() {
    peer_ended_ = true;
    if (waiting_on_)
        cut_short_(waiting_on_);
}

HangupWatch::Entry::~Entry() {
    // Out of the set explicitly: closing the descriptor is not enough while a child process
    // started meanwhile still holds the socket open, and the set would report an entry that is
    // gone.
    if (fd_ >= 0)
        watch_.leave(fd_);
}

}  // namespace qel_common::io
