// The host's console. The plug-in writes its console lines in code page 936
// (GBK); the host shows them to a person in UTF-8. While a ConsoleBridge is
// active, standard output and standard error of the process run through
// pipes whose bytes are converted line by line; the host's own UTF-8 lines
// go straight to the terminal through say() and warn().
#ifndef QVMDB_APPS_QVMDB_HOST_CONSOLE_H_
#define QVMDB_APPS_QVMDB_HOST_CONSOLE_H_

#include <string>
#include <thread>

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
  // The real standard output's descriptor.
  int outFd() const { return m_realOut; }

 private:
  int m_realOut = 1;
  int m_realErr = 2;
  bool m_active = false;
  std::thread m_outPump;
  std::thread m_errPump;
};

#endif  // QVMDB_APPS_QVMDB_HOST_CONSOLE_H_
