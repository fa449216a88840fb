/*
 * Implements Body as a move-only pair of read and close callbacks; null callbacks mark a closed or
 * moved-from body. ParseResponse drains a response body into a string and then closes it. Close
 * nulls both callbacks before running the close callback. As a result, that callback runs at most
 * once across an explicit Close, a move assignment and destruction.
 */
#include "util/http.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace util {

Body::Body(ReadFn read, CloseFn close) : read_(std::move(read)), close_(std::move(close)) {}

Body Body::FromString(std::string data) {
  // std::function needs copyable callables. The shared_ptr keeps the lambda copyable, while all
  // copies share one text and one read offset.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return Body(
      [state](char* buf, size_t n) -> Result<size_t> {
        // Never more than what remains. For example, with "abc" at offset 1 and n = 16, k is 2; at
        // the end k is 0, which reads as the end.
        const size_t k = std::min(n, state->first.size() - state->second);
        // A byte buffer, not a C string: nothing to terminate.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(buf, state->first.data() + state->second, k);
        state->second += k;
        return k;
      },
      [] {});
}

Body::Body(Body&& other) noexcept
    : read_(std::exchange(other.read_, nullptr)), close_(std::exchange(other.close_, nullptr)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    // The current stream is closed before being replaced. The self check keeps a body from closing
    // itself.
    Close();
    read_ = std::exchange(other.read_, nullptr);
    close_ = std::exchange(other.close_, nullptr);
  }
  return *this;
}

Body::~Body() { Close(); }

Result<size_t> Body::Read(char* buf, size_t n) {
  // A closed or moved-from body reads as the end, every time.
  if (!read_) return size_t{0};
  return read_(buf, n);
}

Result<std::string> Body::ReadAll() {
  std::string all;
  char buf[16384];
  for (;;) {
    Result<size_t> n = Read(buf, sizeof buf);
    // An error discards everything read so far.
    if (!n) return Error{n.error()};
    if (n.value() == 0) return all;
    all.append(buf, n.value());
  }
}

void Body::Close() {
  if (!read_ && !close_) return;
  // Both members are emptied before close runs, so a later or nested Close finds nothing left to
  // do.
  CloseFn close = std::exchange(close_, nullptr);
  read_ = nullptr;
  if (close) close();
}

ParsedResponse ParseResponse(Response& response) {
  ParsedResponse parsed;
  parsed.status_code = response.status_code;
  Result<std::string> body = response.body.ReadAll();
  // Closed even after a failed read, so the transfer behind the body is always released.
  response.body.Close();
  if (!body) {
    parsed.error = Error{body.error()};
  } else {
    parsed.body = std::move(body.value());
  }
  return parsed;
}

}  // namespace util
