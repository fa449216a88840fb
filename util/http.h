// HTTP answers as the management API client hands them out: the status code
// and a body stream that its receiver reads and closes, and ParseResponse,
// which takes both out of an answer and always closes the body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace util {

// A byte stream owned by one receiver. Read pulls the next bytes; Close ends
// the stream (and whatever transfer feeds it) and is also done on
// destruction. A default Body is empty.
class Body {
 public:
  // `read(buf, n)` returns how many bytes it put into buf (0 at the end) or an
  // error; `close` releases the source and is called at most once.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
  using CloseFn = std::function<void()>;

  Body() = default;
  Body(ReadFn read, CloseFn close);
  // A finished body holding `data`.
  static Body FromString(std::string data);

  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  ~Body();

  // Up to `n` bytes into `buf`; 0 means the end. After Close: 0.
  Result<size_t> Read(char* buf, size_t n);
  // Reads everything up to the end (the body stays open).
  Result<std::string> ReadAll();
  void Close();
  bool closed() const { return !read_; }

 private:
  ReadFn read_;
  CloseFn close_;
};

struct Response {
  int status_code = 0;
  Body body;
};

struct ParsedResponse {
  int status_code = 0;
  std::string body;            // empty when the read failed
  std::optional<Error> error;  // the body read's error
};

// Takes the status code, reads the body to its end and closes it (also after
// a failed read). Logs nothing.
ParsedResponse ParseResponse(Response& response);

}  // namespace util
