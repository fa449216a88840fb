// The management API client: the window-status and window-close requests,
// made over HTTPS with the Puppet agent's host certificate (PUPPETCERT,
// PUPPETPRIVKEY). Any status code is an answer; only failures to load the
// certificate, to build the request or to complete the exchange are errors.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "pkg/kestrum/exchange.h"
#include "util/http.h"
#include "util/result.h"

namespace api {

// The one interface through which the run reaches the management API. Each
// operation returns a response (whose body the receiver closes) or an error.
class KestrumClient {
 public:
  virtual ~KestrumClient() = default;
  virtual util::Result<util::Response> CloseServiceWindow() = 0;
  virtual util::Result<util::Response> FetchServiceWindowStatus() = 0;
};

// The only implementation; holds no state, so callers make a fresh one
// wherever they need it.
class Client : public KestrumClient {
 public:
  // PUT base/window/close/customer/<customer>/certname/<certname>/date/<local date>.
  util::Result<util::Response> CloseServiceWindow() override;
  // GET base/window/now.
  util::Result<util::Response> FetchServiceWindowStatus() override;
};

// "https://" + the build's API host + "/api".
std::string BaseAddress();

// The close request's body: exactly these 39 bytes.
extern const char kCloseComment[];

// Loads the host certificate and key anew, then makes one exchange of
// `requestType` on `url` with `data` as the body (none when absent). The
// response comes back with its body unread and open. Logs "Failed to load
// host cert & key pair", "Failed to create api request to kestrum" or
// "Failed to make api request to kestrum" at its failures.
util::Result<util::Response> fetchURL(const std::string& url, const std::optional<std::string>& data,
                                      const std::string& requestType, const Transport& transport = {});

// `when` as the local calendar date, YYYY-MM-DD.
std::string yearMonthDay(std::time_t when);

// The close URL for `customerID`, `certname` and `date` under `base`; the
// customer part and the certname are each percent-encoded as one segment.
std::string CloseWindowURL(const std::string& base, const std::string& customerID,
                           const std::string& certname, const std::string& date);

// The two requests under another base address, transport and clock.
util::Result<util::Response> SendStatusRequest(const std::string& base, const Transport& transport);
util::Result<util::Response> SendCloseRequest(const std::string& base, std::time_t now,
                                              const Transport& transport);

}  // namespace api
