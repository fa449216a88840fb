// The management API client: the window-status and window-close requests,
// made over HTTPS with the Puppet agent's host certificate.
#pragma once

namespace api {

// The one interface through which the run reaches the management API.
class KestrumClient {
 public:
  virtual ~KestrumClient() = default;
};

// The only implementation; holds no state, so callers make a fresh one
// wherever they need it.
class Client : public KestrumClient {};

}  // namespace api
