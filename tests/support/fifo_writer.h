// A FIFO where a file of ours should be, with a writer that answers any reader that waits on it.
// A reader that blocks in its open would then read `text` and carry on as if the FIFO were a
// file, so a test sees the wrong result instead of hanging for ever.
#ifndef MELVAR_TESTS_SUPPORT_FIFO_WRITER_H
#define MELVAR_TESTS_SUPPORT_FIFO_WRITER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace melvar::testing {

class FifoWriter {
 public:
  FifoWriter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
    made_ = mkfifo(path_.c_str(), 0600) == 0;
    if (made_) thread_ = std::thread([this] { serve(); });
  }
  ~FifoWriter() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  bool made() const { return made_; }
  // How many readers the writer found waiting and answered.
  int answered() const { return answered_; }

 private:
  void serve() {
    // A reader that gives up between our open and our write must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!done_) {
      // Succeeds only while some reader has the FIFO open (or waits in its open).
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        const bool written = write(fd, text_.data(), text_.size()) >= 0;
        close(fd);
        // Once only: a second answer would reach the same reader as more of the same "file".
        if (written) {
          ++answered_;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string path_;
  std::string text_;
  bool made_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_SUPPORT_FIFO_WRITER_H
