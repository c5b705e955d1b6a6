// The readiness loop under the local connections, and the rules that it and the sockets' holders
// keep. Each rule that a comparison or two can check is checked where it could break
// (QEL_INVARIANT: in the test builds a broken rule ends the process with its text).
//
// How it works. Every ReadySocket of a runtime is in one set: an epoll descriptor that reports a
// socket while it holds bytes, the end of the peer's stream, a hang-up or an error. The set's own
// descriptor is registered with the runtime as one descriptor and waited on with its public
// async_wait. When it signals, take_reports() takes one batch of reports from the set
// (epoll_wait without waiting) and hands each to the socket's holder: it completes a coroutine's
// wait, or it runs the holder's step right there, which reads and answers what the bytes ask for
// without resuming any coroutine. The portable kind (systems without epoll, and tests that choose
// it) has no set: each socket waits through the runtime's own async_wait, which looks at the
// socket's state as it starts and so reports in the same way, at one system call per wait.
//
// Why a socket is reported by its state (level-triggered) while someone reads it, and not by its
// edges: only the state shows what a short read leaves. The kernel ends a unix-socket read early
// with bytes still queued: after a message that carried descriptors and at an out-of-band mark
// (and wherever the writer changes while SO_PASSCRED is on); and the end of the stream that came
// with the last bytes raises no edge of its own. With edges, only the read's control data
// (recvmsg) tells the first case apart, and recvmsg costs the serving loop a tenth of its CPU per
// request over recv; a state report costs one look at the socket in the next batch.
//
// The rules.
// 1. One thread. A runtime's set and its sockets are used only on the thread that runs the
//    runtime; nothing here locks. [Checked at every wait, every step and every batch: each runs
//    on the thread of the first of them, and a batch runs only inside the runtime, so that is
//    the runtime's thread. A socket may be made before then on any thread (the first fixes the
//    kind), and only on that thread after.]
// 2. Who reads, and when. Only a socket's holder reads it, with one wait at a time: a
//    coroutine's wait or the holder's serving operation, never both; while it serves, only its
//    step reads. A read is made when a read may find something: from the registration on, after
//    each report, and after a read that filled its buffer; not after a read that ended short or
//    found nothing (EAGAIN), until the set reports the socket again. So no read finds nothing
//    after a reply. [Checked: a second reader; a read outside the step while serving.]
// 3. What shows a socket empty. Nothing a read returns: a holder that has read short waits for
//    the next report, and the set reports a socket that someone waits on exactly while bytes,
//    the end, a hang-up or an error remain (a read cut short by descriptors or an out-of-band
//    mark is followed by the rest at the next batch, never left for the peer's next write). A
//    holder waits for a report only once a read has ended short or found nothing. A socket
//    nobody waits on is reported by its edges only, so it cannot keep the loop busy; when a
//    holder waits again the set looks at it at once. [Checked after every step that waits.]
// 4. Descriptors that arrive never enter the descriptor table: reads leave no room for control
//    data, so the kernel releases them as the read takes their message (no message of this
//    system carries one). Every socket has SO_PASSCRED off (see adopt). Out-of-band bytes: the
//    kernel holds one per socket out of the stream, and a read without MSG_OOB passes over it
//    and reads the bytes after it. Only the latest is held: one sent before the reader has
//    passed the one before makes that one an ordinary byte of the stream (as TCP does). That is
//    the kernel's rule and is left so; the frames behind such a byte are misaligned, and the
//    holder's framing decides what follows (the IPC loop reads it as the start of a frame
//    header, so that client's later requests go unanswered until its stream ends). It garbles
//    that client's stream only: no other connection is affected, and nothing spins, since the
//    set watches a socket's bytes and never its out-of-band state (see kInterest).
// 5. What ends a connection: the end of the peer's stream, a read error, or its holder's
//    decision (a frame that cannot be part of a message stream, a handler that failed); never
//    the loop. A write error does not: the IPC loop drops what waits to be written and every
//    later reply (a stream socket whose write failed takes nothing more), reports it once, and
//    goes on reading, so the next read decides. Only the holder destroys its socket, from its
//    own coroutine, never from inside a step. [Checked: a socket destroyed inside its own step.]
// 6. At close. What the holder queued to write leaves before the descriptor closes: the IPC loop
//    writes out its replies, waiting for the socket if it must, and reports a failed write once
//    per connection. Destroying a socket takes it out of the set before its descriptor closes,
//    also out of the batch of reports being handed out (a report taken for it is never
//    delivered), and completes its queued waits with operation aborted, later, never inside the
//    call. When the runtime goes, it shuts its services down in the reverse of the order they
//    were made in, all of them before it destroys any. So the set goes before the runtime's
//    reactor where the reactor was made first (the service: its main queue makes a timer before
//    any socket), and after it where the set was (a runtime whose readiness kind is chosen
//    first, as in the tests). Either order is safe. The set's shutdown destroys the waits still
//    queued without calling them, as the runtime's own are, and closes its descriptor; a socket
//    that goes after that finds the set closed and closes only its own. A socket that goes
//    before (its coroutine held by an operation that the reactor's shutdown destroys) leaves as
//    at any other time: the set's descriptor is still open, and the waits it completes are
//    posted to the runtime's queue, which goes last and destroys them uncalled.
// 7. Exceptions. What a step throws ends its serving operation and comes out where the holder
//    awaits it, so it ends that connection only; nothing the loop calls lets an exception out
//    into the runtime (take_reports is noexcept: a throw there would end the process).
// 8. Turns. Each batch of reports hands each socket of it one step, and a wake takes at most
//    four batches (the next only while they come busy); the runtime's other tasks run between
//    wakes. A step serves a bounded share (the IPC loop: 16 messages or 16 reads) and then
//    ends, and its holder gives way before the next.
// 9. The set waits on its descriptor only while it holds sockets, so a runtime that runs until
//    its work is done still ends.
// 10. A socket's descriptor is closed only by its ReadySocket. Code that closes it behind the
//    socket while the file stays open elsewhere (a duplicate, a child process) leaves the
//    kernel's entry for it in the set, where no call can change or remove it any more: the
//    kernel refuses both (EBADF, or ENOENT once the number is another file's). [Checked where
//    the kernel refuses.] As shipped, the socket then fails: its waits complete with the
//    kernel's error, once, its serving operation ends with it, and its descriptor number is
//    never used again (not even closed: it may be someone else's by now), so its holder learns
//    it at its next wait or write. The set is never waited on again, since that entry would go on
//    reporting (for ever, while it was reported by its state) with the address of a socket that
//    may be gone: before its next batch a new set takes every socket still in it, and the old
//    one closes with the entry. When no new set can be made, every socket of the set fails with
//    that error instead and the set closes; the next socket opens another.
#include "qel_common/src/io/readiness_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "qel_common/src/io/invariant.h"
#include "qel_common/src/io/socket_io.h"

#if defined(__linux__) && !defined(QEL_READINESS_WITHOUT_EPOLL)
#include <sys/epoll.h>
#define QEL_READINESS_EPOLL 1
#endif

namespace qel_common::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace readiness_detail {

namespace {

// A registration that is alive, for the check that the loop never reaches one that is gone.
constexpr uint32_t kLive = 0x6c697665;

#if defined(QEL_READINESS_EPOLL)
constexpr int kReportsPerBatch = 64;
// While batches keep coming this full, the next is taken at once, up to this many per wake: the
// round through the runtime between two batches (its own wait and the set's re-arming) costs as
// much as the batch's reads. Fewer reports, and the runtime's other tasks run first.
constexpr int kBatchesPerWake = 4;
constexpr int kBusyBatch = 8;
// What the set watches on every socket; hang-ups and errors come without asking. Not EPOLLPRI: a
// kernel may keep a socket's out-of-band state after its byte has been read past, and a socket
// reported by its state for that would be reported for ever. The bytes after an out-of-band mark
// are reported as bytes.
constexpr uint32_t kInterest = EPOLLIN | EPOLLRDHUP;
// Reports after which a read may find something, and those that wake a writer.
constexpr uint32_t kReadReports = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteReports = EPOLLOUT | EPOLLHUP | EPOLLERR;
#endif

// Stores a handler. Boost 1.81's any_completion_handler cannot be assigned from another one (its
// move assignment wraps the source instead of taking it over), so it is only ever constructed
// and swapped.
template <typename Handler>
void keep(Handler& slot, Handler handler) {
    handler.swap(slot);
}

// What a serving operation that failed with the error ends with.
std::exception_ptr as_failure(error_code ec) {
    return std::make_exception_ptr(boost::system::system_error(ec));
}

}  // namespace

class ReadinessSet;

// One socket of the set.
struct Registration : std::enable_shared_from_this<Registration> {
    Registration(ReadinessSet& set, asio::any_io_executor executor, int fd)
        : set(set), executor(std::move(executor)), fd(fd) {}

    bool reading() const { return reader || serving; }
    void on_report(uint32_t events);
    void run_step();
    void finish_serving(std::exception_ptr failure);
    void arm_portable_read();
    void complete(WaitHandler& handler, asio::cancellation_slot& slot, error_code ec);
    bool end_write_wait(error_code ec);
    error_code want_reports();
    error_code update_registration();
    void refused(error_code ec);
    void fail(error_code ec);
    void close();

    ReadinessSet& set;
    asio::any_io_executor executor;
    // -1 once the kernel refused it (rule 10).
    int fd;
    // Rule 10: why the socket failed; it is then out of the kernel's set, and its waits fail.
    error_code failed;
    // Rule 2: whether a read may find something.
    bool may_read = true;
    bool in_step = false;
    // While a step runs, the step's own flag that the socket was closed in it: the registration
    // may be gone by the time the step returns, so the check reads the flag, never the object.
    bool* closed_in_step = nullptr;
    // Whether the set reports the socket by its state (someone reads it) or by its edges only,
    // and whether it reports writability (a writer waits); what the set holds now.
    bool by_state = false;
    bool watch_writable = false;
    uint32_t registered = 0;
    WaitHandler reader;
    asio::cancellation_slot reader_slot;
    WaitHandler writer;
    asio::cancellation_slot writer_slot;
    std::function<ReadySocket::Step()> step;
    ServeHandler serving;
    // The portable kind's own waits.
    std::optional<asio::posix::stream_descriptor> portable;
    bool portable_read_armed = false;
    bool portable_write_armed = false;
    Registration* previous = nullptr;
    Registration* next = nullptr;
    uint32_t live = kLive;
};

// The runtime's set; a service of the runtime, so that it goes with it.
class ReadinessSet : public asio::execution_context::service {
  public:
    using key_type = ReadinessSet;
    static inline asio::execution_context::id id;

    explicit ReadinessSet(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    static ReadinessSet& of(const asio::any_io_executor& executor) {
        return asio::use_service<ReadinessSet>(asio::query(executor, asio::execution::context));
    }

    bool select(ReadinessKind kind) {
        QEL_INVARIANT(!kind_fixed_, "the readiness kind is chosen before the first socket");
#if !defined(QEL_READINESS_EPOLL)
        if (kind == ReadinessKind::Epoll)
            return false;
#endif
        kind_ = kind;
        return true;
    }

    bool portable() const {
        return kind_ == ReadinessKind::Portable;
    }
    bool closed() const {
        return closed_;
    }
    // Rule 1. The first wait, step or batch names the thread, and a batch runs only where the
    // runtime runs; a socket may join before that on any thread, and only there after it.
    void check_thread() {
        QEL_INVARIANT(on_its_thread(), "a runtime's sockets are used on the thread that runs it");
    }
    void check_joining_thread() const {
        QEL_INVARIANT(thread_ == std::thread::id() || thread_ == std::this_thread::get_id(),
                      "a runtime's sockets are used on the thread that runs it");
    }

    Result<void> join(Registration& r);
    // Whether the descriptor is still the socket's to close.
    bool leave(Registration& r);
    void renew_before_next_batch(Registration& refused);
#if defined(QEL_READINESS_EPOLL)
    int set_fd() {
        return set_->native_handle();
    }
#endif

  private:
    bool on_its_thread();
    void shutdown() override;
#if defined(QEL_READINESS_EPOLL)
    Result<void> open(const asio::any_io_executor& executor);
    void wait();
    void take_reports() noexcept;
    bool renew();
    void forget_reports(const Registration& r);
#endif

#if defined(QEL_READINESS_EPOLL)
    ReadinessKind kind_ = ReadinessKind::Epoll;
#else
    ReadinessKind kind_ = ReadinessKind::Portable;
#endif
    bool kind_fixed_ = false;
    bool closed_ = false;
    // Rule 1: the thread of the first wait, step or batch.
    std::thread::id thread_;
    Registration* first_ = nullptr;
    size_t members_ = 0;
#if defined(QEL_READINESS_EPOLL)
    std::optional<asio::posix::stream_descriptor> set_;
    bool waiting_ = false;
    std::array<epoll_event, kReportsPerBatch> batch_{};
    int batch_size_ = 0;
    // Rule 10: the kernel's set may hold an entry that nothing can take out.
    bool stale_ = false;
#endif
};

bool ReadinessSet::on_its_thread() {
    const auto here = std::this_thread::get_id();
    if (thread_ == std::thread::id())
        thread_ = here;
    return thread_ == here;
}

Result<void> ReadinessSet::join(Registration& r) {
    QEL_INVARIANT(!closed_, "no socket joins a set whose runtime is going");
    kind_fixed_ = true;
    check_joining_thread();
    if (portable()) {
        error_code ec;
        r.portable.emplace(r.executor);
        r.portable->assign(r.fd, ec);
        if (ec) {
            (void)r.portable->release();
            r.portable.reset();
            return error_from(ec);
        }
    } else {
#if defined(QEL_READINESS_EPOLL)
        if (auto opened = open(r.executor); !opened.ok())
            return opened;
        // By its edges until someone reads it.
        epoll_event event{};
        event.events = r.registered = kInterest | EPOLLET;
        event.data.ptr = &r;
        if (::epoll_ctl(set_fd(), EPOLL_CTL_ADD, r.fd, &event) != 0)
            return Error::last_os_error();
#endif
    }
    r.next = first_;
    if (first_)
        first_->previous = &r;
    first_ = &r;
    ++members_;
#if defined(QEL_READINESS_EPOLL)
    if (!portable() && !waiting_)
        wait();
#endif
    return ok_result();
}

bool ReadinessSet::leave(Registration& r) {
    if (r.previous)
        r.previous->next = r.next;
    else
        first_ = r.next;
    if (r.next)
        r.next->previous = r.previous;
    r.previous = r.next = nullptr;
    --members_;
    bool own = r.fd >= 0;
#if defined(QEL_READINESS_EPOLL)
    if (closed_ || portable())
        return own;
    // A socket that failed is out of the kernel's set already.
    if (!r.failed) {
        // Out of the set explicitly: a child process started meanwhile may still hold the socket
        // open, and closing our descriptor would not take it out.
        if (::epoll_ctl(set_fd(), EPOLL_CTL_DEL, r.fd, nullptr) != 0) {
            QEL_INVARIANT(errno != EBADF && errno != ENOENT,
                          "a socket's descriptor is closed only by its ReadySocket");
            stale_ = true;
            own = false;
        }
        forget_reports(r);
    }
    if (members_ == 0 && waiting_) {
        error_code ignored;  // cancelling the set's own wait cannot fail
        set_->cancel(ignored);
    }
#endif
    return own;
}

#if defined(QEL_READINESS_EPOLL)
void ReadinessSet::forget_reports(const Registration& r) {
    for (int i = 0; i < batch_size_; ++i) {
        if (batch_[static_cast<size_t>(i)].data.ptr == &r)
            batch_[static_cast<size_t>(i)].data.ptr = nullptr;
    }
}

void ReadinessSet::renew_before_next_batch(Registration& refused) {
    stale_ = true;
    forget_reports(refused);
}

// Rule 10. Called between batches only, so no report is being handed out.
bool ReadinessSet::renew() {
    stale_ = false;
    error_code ec;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, asio::error::get_system_category());
    } else {
        // Closing the old set takes the entry with it.
        error_code ignored;  // closing a descriptor of our own fails for no reason we can act on
        set_->close(ignored);
        set_->assign(fd, ec);
        if (ec)
            ::close(fd);
    }
    if (ec) {
        set_.reset();
        for (Registration* r = first_; r; r = r->next) {
            if (!r->failed)
                r->fail(ec);
        }
        return false;
    }
    for (Registration* r = first_; r; r = r->next) {
        if (r->failed)
            continue;
        epoll_event event{};
        event.events = r->registered;
        event.data.ptr = r;
        if (::epoll_ctl(fd, EPOLL_CTL_ADD, r->fd, &event) != 0) {
            // Closed behind its socket too: not ours to use or close any more.
            const error_code refused(errno, asio::error::get_system_category());
            r->fd = -1;
            r->fail(refused);
        }
    }
    return true;
}
#else
void ReadinessSet::renew_before_next_batch(Registration&) {}
#endif

void ReadinessSet::shutdown() {
    closed_ = true;
    // The handlers go only after every one is out of its socket: destroying one may destroy the
    // coroutine that holds another socket, which then leaves the list.
    std::vector<WaitHandler> waits;
    std::vector<ServeHandler> serves;
    for (Registration* r = first_; r; r = r->next) {
        for (auto* slot : {&r->reader_slot, &r->writer_slot}) {
            if (slot->is_connected())
                slot->clear();
        }
        if (r->reader)
            waits.push_back(std::move(r->reader));
        if (r->writer)
            waits.push_back(std::move(r->writer));
        if (r->serving)
            serves.push_back(std::move(r->serving));
        r->step = nullptr;
    }
#if defined(QEL_READINESS_EPOLL)
    set_.reset();
#endif
    waits.clear();
    serves.clear();
}

#if defined(QEL_READINESS_EPOLL)
Result<void> ReadinessSet::open(const asio::any_io_executor& executor) {
    if (set_)
        return ok_result();
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return Error::last_os_error();
    error_code ec;
    set_.emplace(executor);
    set_->assign(fd, ec);
    if (ec) {
        ::close(fd);
        set_.reset();
        return error_from(ec);
    }
    return ok_result();
}

void ReadinessSet::wait() {
    waiting_ = true;
    set_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
        waiting_ = false;
        // Cancelled as the last socket left; one that came meanwhile may have a report already.
        if (ec == asio::error::operation_aborted && members_ == 0)
            return;
        take_reports();
        // No set: it could not be renewed, and its sockets have failed.
        if (members_ > 0 && !waiting_ && set_)
            wait();
    });
}

// The readiness loop itself: one batch of reports, each handed to its socket (rules 3, 6-8).
void ReadinessSet::take_reports() noexcept {
    check_thread();
    for (int batch = 0; batch < kBatchesPerWake; ++batch) {
        if (stale_ && !renew())
            return;
        int n;
        do {
            n = ::epoll_wait(set_fd(), batch_.data(), kReportsPerBatch, 0);
        } while (n < 0 && errno == EINTR);
        // A set of our own, polled without waiting, fails for no other reason.
        if (n <= 0)
            return;
        batch_size_ = n;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            auto* r = static_cast<Registration*>(batch_[i].data.ptr);
            if (!r)
                continue;  // it left while the batch was handed out
            QEL_INVARIANT(r->live == kLive, "the loop reaches only sockets that are in the set");
            r->on_report(batch_[i].events);
        }
        batch_size_ = 0;
        if (n < kBusyBatch)
            return;
    }
}

void Registration::on_report(uint32_t events) {
    if (watch_writable && (events & kWriteReports) && writer && !end_write_wait({}))
        return;
    if (!(events & kReadReports))
        return;
    may_read = true;
    if (serving) {
        run_step();
    } else if (reader) {
        complete(reader, reader_slot, {});
    } else if (by_state) {
        // Nobody reads it now: by its edges until someone does, or a socket with bytes left for
        // later would be reported at every batch.
        by_state = false;
        if (auto refusal = update_registration())
            refused(refusal);
    }
}

// Changes what the set reports for the socket to what its holder waits for; the kernel's error
// when it refuses (rule 10), for the caller to act on.
error_code Registration::update_registration() {
    if (set.portable() || set.closed() || failed)
        return {};
    const uint32_t events =
        kInterest | (by_state ? 0u : uint32_t{EPOLLET}) | (watch_writable ? EPOLLOUT : 0u);
    if (events == registered)
        return {};
    epoll_event event{};
    event.events = events;
    event.data.ptr = this;
    // The kernel looks at the socket again as the registration changes: what it holds now is
    // reported at once.
    if (::epoll_ctl(set.set_fd(), EPOLL_CTL_MOD, fd, &event) == 0) {
        registered = events;
        return {};
    }
    QEL_INVARIANT(errno != EBADF && errno != ENOENT,
                  "a socket's descriptor is closed only by its ReadySocket");
    return {errno, asio::error::get_system_category()};
}
#else
error_code Registration::update_registration() {
    return {};
}
#endif

error_code Registration::want_reports() {
    if (by_state)
        return {};
    by_state = true;
    return update_registration();
}

// Completes the writer's wait and stops watching for room; false when the kernel refused that
// and the socket has failed.
bool Registration::end_write_wait(error_code ec) {
    watch_writable = false;
    complete(writer, writer_slot, ec);
    auto refusal = update_registration();
    if (refusal)
        refused(refusal);
    return !refusal;
}

// Rule 10: the descriptor was closed behind the socket.
void Registration::refused(error_code ec) {
    fd = -1;
    set.renew_before_next_batch(*this);
    fail(ec);
}

// Completes what waits on the socket with the error, once, and every later wait at once. A
// serving operation whose step runs now ends as the step returns.
void Registration::fail(error_code ec) {
    failed = ec;
    may_read = false;
    watch_writable = false;
    if (reader)
        complete(reader, reader_slot, ec);
    if (writer)
        complete(writer, writer_slot, ec);
    if (serving && !in_step)
        finish_serving(as_failure(ec));
}

void Registration::run_step() {
    set.check_thread();
    in_step = true;
    bool closed = false;
    closed_in_step = &closed;
    auto next = ReadySocket::Step::Done;
    std::exception_ptr failure;
    try {
        next = step();
    } catch (...) {
        failure = std::current_exception();
    }
    QEL_INVARIANT(!closed, "a socket is not destroyed inside its own step");
    closed_in_step = nullptr;
    in_step = false;
    if (next == ReadySocket::Step::NextReport) {
        if (!failed) [[likely]] {
            QEL_INVARIANT(!may_read, "a holder waits for a report only once a read ended short");
            if (set.portable())
                arm_portable_read();
            return;
        }
        failure = as_failure(failed);
    }
    finish_serving(failure);
}

void Registration::finish_serving(std::exception_ptr failure) {
    step = nullptr;
    auto handler = std::move(serving);
    asio::post(executor, asio::append(std::move(handler), failure));
}

void Registration::arm_portable_read() {
    if (portable_read_armed)
        return;
    portable_read_armed = true;
    portable->async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this()](const error_code& ec) {
                             auto r = weak.lock();
                             if (!r)
                                 return;
                             r->portable_read_armed = false;
                             if (ec == asio::error::operation_aborted)
                                 return;
                             // A failed wait is for the read to report.
                             r->may_read = true;
                             if (r->serving)
                                 r->run_step();
                             else if (r->reader)
                                 r->complete(r->reader, r->reader_slot, {});
                         });
}

void Registration::complete(WaitHandler& handler, asio::cancellation_slot& slot, error_code ec) {
    if (slot.is_connected())
        slot.clear();
    slot = {};
    auto taken = std::move(handler);
    asio::post(executor, asio::append(std::move(taken), ec));
}

void Registration::close() {
    const bool own = set.leave(*this);
    if (set.closed()) {
        QEL_INVARIANT(!reader && !writer && !serving, "the set took every wait as it went");
    } else {
        if (reader)
            complete(reader, reader_slot, asio::error::operation_aborted);
        if (writer)
            complete(writer, writer_slot, asio::error::operation_aborted);
        if (serving) {
            finish_serving(as_failure(asio::error::operation_aborted));
        }
    }
    live = 0;
    if (closed_in_step)
        *closed_in_step = true;
    if (portable) {
        error_code ignored;  // closing a descriptor of our own fails for no reason we can act on
        portable->close(ignored);
    } else if (own) {
        ::close(fd);
    }
}

}  // namespace readiness_detail

using readiness_detail::Registration;

bool has_epoll_readiness() {
#if defined(QEL_READINESS_EPOLL)
    return true;
#else
    return false;
#endif
}

bool select_readiness(asio::execution_context& context, ReadinessKind kind) {
    return asio::use_service<readiness_detail::ReadinessSet>(context).select(kind);
}

ReadySocket::ReadySocket(std::shared_ptr<Registration> registration)
    : registration_(std::move(registration)) {}

ReadySocket::ReadySocket(ReadySocket&&) noexcept = default;

ReadySocket& ReadySocket::operator=(ReadySocket&& other) noexcept {
    if (this != &other) {
        if (registration_)
            registration_->close();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

ReadySocket::~ReadySocket() {
    if (registration_)
        registration_->close();
}

Result<ReadySocket> ReadySocket::adopt(const executor_type& executor, int fd) {
    const auto fail = [fd] {
        Error error = Error::last_os_error();
        ::close(fd);
        return error;
    };
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
        return fail();
    // With SO_PASSCRED on, every message carries its sender's credentials and the kernel ends a
    // read wherever the writer changes: a burst that a client's threads or processes write
    // would take a read and a batch of the loop per change, and the credentials would be made
    // for every message for nothing. An accepted socket takes the option from its listener, so
    // it is switched off here.
    const int off = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &off, sizeof off) != 0)
        return fail();
    auto& set = readiness_detail::ReadinessSet::of(executor);
    auto registration = std::make_shared<Registration>(set, executor, fd);
    if (auto joined = set.join(*registration); !joined.ok()) {
        ::close(fd);
        return std::move(joined).error();
    }
    return ReadySocket(std::move(registration));
}

int ReadySocket::native_handle() const {
    return registration_->fd;
}

ReadySocket::executor_type ReadySocket::get_executor() const {
    return registration_->executor;
}

std::optional<Result<size_t>> ReadySocket::try_read_some(std::span<uint8_t> into) {
    Registration& r = *registration_;
    QEL_INVARIANT(!r.serving || r.in_step,
                  "while a socket is served in place, only its step reads");
    if (!r.may_read)
        return std::nullopt;
    for (;;) {
        // No room for control data (rule 4): descriptors are released by the kernel.
        const ssize_t n = ::recv(r.fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n >= 0) {
            if (n > 0 && static_cast<size_t>(n) < into.size())
                r.may_read = false;
            return Result<size_t>(static_cast<size_t>(n));
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.may_read = false;
            return std::nullopt;
        }
        return Result<size_t>(Error::last_os_error());
    }
}

std::optional<Result<size_t>> ReadySocket::try_write_some(ByteView from) {
    for (;;) {
        const ssize_t n =
            ::send(registration_->fd, from.data(), from.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return Result<size_t>(static_cast<size_t>(n));
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        return Result<size_t>(Error::last_os_error());
    }
}

asio::awaitable<Result<size_t>> ReadySocket::read_some(std::span<uint8_t> into, Deadline deadline) {
    for (;;) {
        if (auto n = try_read_some(into))
            co_return std::move(*n);
        auto ready = co_await wait_ready(*this, wait_read, deadline);
        if (!ready.ok())
            co_return std::move(ready).error();
    }
}

asio::awaitable<Result<size_t>> ReadySocket::write_some(ByteView from, Deadline deadline) {
    for (;;) {
        if (auto n = try_write_some(from))
            co_return std::move(*n);
        auto ready = co_await wait_ready(*this, wait_write, deadline);
        if (!ready.ok())
            co_return std::move(ready).error();
    }
}

void ReadySocket::start_wait(wait_type what, readiness_detail::WaitHandler handler) {
    Registration& r = *registration_;
    r.set.check_thread();
    const bool read = what == wait_read;
    if (!read && what != wait_write) {
        asio::post(r.executor, asio::append(std::move(handler),
                                            error_code(asio::error::operation_not_supported)));
        return;
    }
    if (r.failed) [[unlikely]] {
        asio::post(r.executor, asio::append(std::move(handler), r.failed));
        return;
    }
    if (read) {
        QEL_INVARIANT(!r.reading(), "a socket has one reader at a time");
        if (r.may_read) {
            asio::post(r.executor, asio::append(std::move(handler), error_code()));
            return;
        }
    } else {
        QEL_INVARIANT(!r.writer, "a socket has one writer at a time");
    }
    auto& waiter = read ? r.reader : r.writer;
    auto& slot = read ? r.reader_slot : r.writer_slot;
    readiness_detail::keep(waiter, std::move(handler));
    slot = waiter.get_cancellation_slot();
    if (slot.is_connected()) {
        // Completing the wait destroys this handler with its slot: nothing of it is used after.
        slot.assign([&r, read](asio::cancellation_type) {
            if (read && r.reader)
                r.complete(r.reader, r.reader_slot, asio::error::operation_aborted);
            else if (!read && r.writer)
                r.end_write_wait(asio::error::operation_aborted);
        });
    }
    if (r.set.portable()) {
        if (read) {
            r.arm_portable_read();
            return;
        }
        if (r.portable_write_armed)
            return;
        r.portable_write_armed = true;
        r.portable->async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak = r.weak_from_this()](const error_code& ec) {
                                   auto held = weak.lock();
                                   if (!held)
                                       return;
                                   held->portable_write_armed = false;
                                   if (ec == asio::error::operation_aborted || !held->writer)
                                       return;
                                   held->complete(held->writer, held->writer_slot, ec);
                               });
        return;
    }
    error_code refusal;
    if (read) {
        refusal = r.want_reports();
    } else {
        r.watch_writable = true;
        refusal = r.update_registration();
    }
    if (refusal)
        r.refused(refusal);
}

void ReadySocket::start_serving(std::function<Step()> step,
                                readiness_detail::ServeHandler handler) {
    Registration& r = *registration_;
    r.set.check_thread();
    QEL_INVARIANT(!r.reading(), "a socket has one reader at a time");
    if (r.failed) [[unlikely]] {
        asio::post(r.executor,
                   asio::append(std::move(handler), readiness_detail::as_failure(r.failed)));
        return;
    }
    r.step = std::move(step);
    readiness_detail::keep(r.serving, std::move(handler));
    if (auto refusal = r.want_reports()) {
        r.refused(refusal);
        return;
    }
    if (r.may_read) {
        r.run_step();
        return;
    }
    if (r.set.portable())
        r.arm_portable_read();
}

}  // namespace qel_common::io
