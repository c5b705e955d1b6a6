#pragma once
// The main dispatch queue is served by the IPC runtime that holds the main thread: work queued on
// it (key releases, privacy-mode callbacks) runs on the main thread between the runtime's own
// turns, and timed work when its time comes.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace libkorvel::ipc {

// While it lives, the runtime services the main queue. On any other thread than the main one it
// does nothing: only the main thread may run main-queue work.
class MainQueueService {
  public:
    explicit MainQueueService(boost::asio::io_context& runtime);
    ~MainQueueService();
    MainQueueService(const MainQueueService&) = delete;
    MainQueueService& operator=(const MainQueueService&) = delete;

  private:
    struct Wakeup;
    static void run(Wakeup& wakeup);
    void service();

    boost::asio::io_context& runtime_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace libkorvel::ipc
