#pragma once
// A document fetched from a URL by the wget program, read from its standard output through a
// non-blocking pipe. wget runs without a shell, takes the URL after "--" so that it can never be
// read as an option, and only http, https and ftp URLs are handed to it.
#include <sys/types.h>

#include <string_view>

#include "platform/unique_fd.h"

namespace voiced {

// True for an http://, https:// or ftp:// URL (scheme in any case) with something after "//".
bool url_fetch_allowed(std::string_view url);

class UrlFetch {
 public:
  UrlFetch() = default;
  ~UrlFetch() { stop(); }
  UrlFetch(UrlFetch&& other) noexcept;
  UrlFetch& operator=(UrlFetch&& other) noexcept;
  UrlFetch(const UrlFetch&) = delete;
  UrlFetch& operator=(const UrlFetch&) = delete;

  // Starts `program` (looked up in PATH) on the URL. Prints a diagnostic line and returns false
  // for a refused URL or when the program cannot be started.
  bool start(const char* url, const char* program = "wget");

  // Reads what has arrived, up to `len` bytes, without waiting: the count read, 0 at the end of
  // the document (or when nothing was started), -1 with errno EAGAIN while nothing is there, -1
  // with another errno on a read error.
  ssize_t read(uint8_t* buf, size_t len);

  // Closes the pipe and collects the child, ending it first if it is still running, so closing
  // never waits on the network.
  void stop();

  bool running() const { return pipe_.valid(); }

 private:
  UniqueFd pipe_;
  pid_t child_ = -1;
};

}  // namespace voiced
