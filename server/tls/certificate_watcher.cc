/*
 * Polls file signatures on a thread and posts freshly loaded certificates to the executor that
 * serves handshakes. run waits for a period, a request or a stop; a changed signature must hold
 * still before reload reads the files, while a request skips that wait. asked_ and stopping_ are
 * shared under mutex_, whereas seen_ belongs to the thread once it has started.
 */
#include "tls/certificate_watcher.h"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <memory>

#include "base/log.h"

namespace vexlin::server {
namespace {

void addFile(std::string& out, const std::string& path) {
  struct stat info {};
  out += path;
  if (::stat(path.c_str(), &info) != 0) {
    out += " missing\n";
    return;
  }
  out += ' ' + std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' +
         std::to_string(info.st_size) + ' ' + std::to_string(info.st_mtim.tv_sec) + '.' +
         std::to_string(info.st_mtim.tv_nsec) + '\n';
}

}  // namespace

std::string fileSignature(const CertificateSources& sources) {
  auto files = sources.list();
  // The error text serves as the signature, so a directory that becomes unreadable is one change,
  // not a new one at each look.
  if (!files) return files.error().message();
  std::string out;
  for (const CertificateFiles& pair : *files) {
    addFile(out, pair.cert);
    addFile(out, pair.key);
  }
  return out;
}

// thread_ starts run() at once, so it must stay the last member declared: run() uses the mutex,
// the condition variable and the flags.
CertificateWatcher::CertificateWatcher(CertificateSources sources, std::string seen,
                                       asio::any_io_executor home, Install install,
                                       std::chrono::milliseconds period)
    : sources_(std::move(sources)),
      seen_(std::move(seen)),
      home_(std::move(home)),
      install_(std::move(install)),
      period_(period),
      thread_([this] { run(); }) {}

CertificateWatcher::~CertificateWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CertificateWatcher::reloadNow() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  wake_.notify_all();
}

// A reload asked for meanwhile does not shorten this wait; asked_ stays set for the next turn of
// run.
bool CertificateWatcher::pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, wait, [this] { return stopping_; });
  return !stopping_;
}

void CertificateWatcher::run() {
  // A tenth of the period but at least 20 ms: 1000 ms gives 100, and 100 ms gives 20.
  const auto settle = std::max(period_ / 10, std::chrono::milliseconds(20));
  for (;;) {
    bool asked = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, period_, [this] { return asked_ || stopping_; });
      if (stopping_) return;
      asked = std::exchange(asked_, false);
    }
    std::string now = fileSignature(sources_);
    if (!asked) {
      if (now == seen_) continue;
      // A pair is often written one file after the other: wait until both are done.
      for (;;) {
        if (!pause(settle)) return;
        std::string again = fileSignature(sources_);
        if (again == now) break;
        now = std::move(again);
      }
    }
    // Stored even if the load then fails, so a broken set is logged once and not every period. The
    // signature predates the read, so a write during the load shows at the next look.
    seen_ = std::move(now);
    reload();
  }
}

void CertificateWatcher::reload() {
  auto files = sources_.list();
  Result<CertificateSet> loaded =
      files ? loadCertificates(*files) : Result<CertificateSet>(std::unexpected(files.error()));
  if (!loaded) {
    logLine("certificates not reloaded: " + loaded.error().message() +
            "; the previous ones are still served");
    return;
  }
  // Handshakes run on `home`: the new set replaces the old there, between two of them.
  auto set = std::make_shared<CertificateSet>(std::move(*loaded));
  // The handler holds its own copy of install and never touches this object, so it can run after
  // the watcher is gone.
  asio::post(home_, [install = install_, set] { install(std::move(*set)); });
}

}  // namespace vexlin::server
