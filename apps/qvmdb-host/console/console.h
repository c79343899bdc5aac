// The host's console. The plug-in writes its console lines in code page 936
// (GBK); the host shows them to a person in UTF-8. While a ConsoleBridge is
// active, standard output and standard error of the process run through
// pipes whose bytes are converted line by line; the host's own UTF-8 lines
// go straight to the terminal through say() and warn().
#ifndef QVMDB_APPS_QVMDB_HOST_CONSOLE_H_
#define QVMDB_APPS_QVMDB_HOST_CONSOLE_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/log/file_log.h"

class ConsoleBridge {
 public:
  ConsoleBridge() = default;
  ConsoleBridge(const ConsoleBridge&) = delete;
  ConsoleBridge& operator=(const ConsoleBridge&) = delete;
  // Restores the descriptors and drains what is left.
  ~ConsoleBridge();

  // Redirects fd 1 and 2. False when the pipes cannot be made; the console
  // is then left as it was.
  bool start();
  void stop();

  // Writes a UTF-8 line (a newline is added) to the real standard output or
  // standard error.
  void say(const std::string& line) const;
  void warn(const std::string& line) const;
  // Writes UTF-8 text as it is (no newline added) to the real standard output.
  void write(const std::string& text) const;
  // Writes out now the whole lines already written to standard output, so
  // that a line printed before a log entry is shown before it too.
  void drain();
  // The real standard output's descriptor.
  int outFd() const { return m_realOut; }

 private:
  struct Pump {
    void run();
    // Passes on the whole lines readable now; false at the pipe's end.
    bool take();
    std::mutex mutex;  // guards the rest while a read or a write runs
    int source = -1;
    int target = -1;
    qvrt::GbkToUtf8 decoder;
    std::string pending;
  };

  int m_realOut = 1;
  int m_realErr = 2;
  std::atomic<bool> m_active{false};
  Pump m_out;
  Pump m_err;
  std::thread m_outPump;
  std::thread m_errPump;
};

#endif  // QVMDB_APPS_QVMDB_HOST_CONSOLE_H_
