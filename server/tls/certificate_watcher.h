#pragma once

// Keeps the served certificates in step with their files, on a thread of its own: on reloadNow()
// (SIGHUP) and when a file changes, it loads them all afresh and hands the new set to the event
// loop that serves handshakes. A set that does not load is refused with a log line naming the file
// and what is wrong; the one served stays.
//
// Files are watched by a look at their metadata once a second (device, inode, size, modification
// time; a directory's list of pairs too), not by inotify: a renamed-over file, a replaced
// directory or a symbolic link moved to a new target (as ACME clients and configuration tools do)
// all show, whatever directory the link's target lies in, at the cost of a few stat calls a
// second. A change is loaded once the files have stayed the same for a moment, so that a
// certificate and its key written one after the other are read together.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/asio.h"
#include "tls/certificates.h"

namespace vexlin::server {

// What the files of `sources` look like now; equal texts: nothing changed.
std::string fileSignature(const CertificateSources& sources);

class CertificateWatcher {
 public:
  using Install = std::function<void(CertificateSet)>;
  // `seen`: fileSignature() taken before the served set was loaded. `install` runs on `home` with
  // each set that loaded.
  CertificateWatcher(CertificateSources sources, std::string seen, asio::any_io_executor home,
                     Install install,
                     std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  ~CertificateWatcher();
  CertificateWatcher(const CertificateWatcher&) = delete;
  CertificateWatcher& operator=(const CertificateWatcher&) = delete;

  // Loads the files again now, changed or not.
  void reloadNow();

 private:
  void run();
  // Waits up to `wait`; false once stopping.
  bool pause(std::chrono::milliseconds wait);
  void reload();

  const CertificateSources sources_;
  std::string seen_;
  asio::any_io_executor home_;
  Install install_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vexlin::server
