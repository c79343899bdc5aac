#include "apps/qvmdb-host/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/qvmdb-host/text/text_codec.h"
#include "platform/runtime/log/file_log.h"

namespace {

void writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Converts whole lines (the converter shows control characters escaped, so
// the line ends are kept out of it).
void writeLines(qvrt::GbkToUtf8& decoder, int target, const std::string& text) {
  std::string converted;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    // The plug-in's own lines are GBK; a line that is valid UTF-8 carries
    // a value of the back-end's (a path, a name) and is kept as it is.
    static const TextCodec kUtf8("UTF-8");
    if (TextCodec::isUtf8(text.data() + start, stop - start)) {
      converted += kUtf8.fromData(text.data() + start, stop - start);
    } else {
      decoder.append(converted, text.data() + start, stop - start);
    }
    if (end != std::string::npos) converted += '\n';
    start = stop + 1;
  }
  writeAll(target, converted.data(), converted.size());
}

}  // namespace

// Copies GBK bytes from `source` to `target` as UTF-8, a whole line at a
// time so that no two-byte character is split across reads. Reads what is
// there under the lock, so that drain() may take it first.
void ConsoleBridge::Pump::run() {
  for (;;) {
    pollfd ready{source, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard<std::mutex> lock(mutex);
    if (!take()) break;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (!pending.empty()) writeLines(decoder, target, pending);
  pending.clear();
  ::close(source);
  source = -1;
}

bool ConsoleBridge::Pump::take() {
  if (source < 0) return false;
  char buffer[4096];
  bool open = true;
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (got < 0 && errno != EAGAIN)) open = false;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = pending.rfind('\n');
  if (end != std::string::npos) {
    writeLines(decoder, target, pending.substr(0, end + 1));
    pending.erase(0, end + 1);
  }
  return open;
}

void ConsoleBridge::drain() {
  if (!m_active) return;
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(m_out.mutex);
  m_out.take();
}

ConsoleBridge::~ConsoleBridge() { stop(); }

bool ConsoleBridge::start() {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0) return false;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  m_realOut = ::dup(1);
  m_realErr = ::dup(2);
  ::dup2(outPipe[1], 1);
  ::dup2(errPipe[1], 2);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  m_out.source = outPipe[0];
  m_out.target = m_realOut;
  m_err.source = errPipe[0];
  m_err.target = m_realErr;
  m_outPump = std::thread([this] { m_out.run(); });
  m_errPump = std::thread([this] { m_err.run(); });
  m_active = true;
  return true;
}

void ConsoleBridge::stop() {
  if (!m_active) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the real descriptors back closes the pipes' last write ends, so
  // the pumps see the end of their input and finish.
  ::dup2(m_realOut, 1);
  ::dup2(m_realErr, 2);
  m_outPump.join();
  m_errPump.join();
  ::close(m_realOut);
  ::close(m_realErr);
  m_realOut = 1;
  m_realErr = 2;
  m_active = false;
}

void ConsoleBridge::say(const std::string& line) const {
  std::string text = line + "\n";
  writeAll(m_realOut, text.data(), text.size());
}

void ConsoleBridge::warn(const std::string& line) const {
  std::string text = line + "\n";
  writeAll(m_realErr, text.data(), text.size());
}

void ConsoleBridge::write(const std::string& text) const {
  writeAll(m_realOut, text.data(), text.size());
}
