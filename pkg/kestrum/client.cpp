#include "pkg/kestrum/client.h"

#include <cctype>
#include <cstdlib>

#include "build_config.h"
#include "pkg/kestrum/identity.h"
#include "pkg/kestrum/url.h"
#include "util/cert.h"
#include "util/environ.h"
#include "util/log/log.h"
#include "util/quote.h"

namespace api {
namespace {

// A method is an HTTP token.
bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && std::string("!#$%&'*+-.^_`|~").find(ch) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

const char kCloseComment[] = R"({"comments": "server has been updated"})";

std::string BaseAddress() { return std::string("https://") + KESTRUM_API_HOST + "/api"; }

util::Result<util::Response> fetchURL(const std::string& url, const std::optional<std::string>& data,
                                      const std::string& requestType, const Transport& transport) {
  util::Result<std::shared_ptr<const HostIdentity>> identity =
      LoadHostIdentity(util::EnvOrEmpty("PUPPETCERT"), util::EnvOrEmpty("PUPPETPRIVKEY"));
  if (!identity) {
    util::log::Print("Failed to load host cert & key pair");
    return util::Error{identity.error()};
  }

  const TrustStore trust = SystemTrustStore();

  Request request;
  request.method = requestType;
  request.body = data;
  util::Result<URL> parsed = ParseURL(url);
  const bool method_ok = IsToken(requestType);
  if (!parsed || !method_ok) {
    util::log::Print("Failed to create api request to kestrum");
    if (!method_ok) return util::Error{"invalid method " + util::Quote(requestType)};
    return util::Error{"parse " + util::Quote(url) + ": " + parsed.error()};
  }
  request.url = parsed.value();

  util::Result<util::Response> response = Exchange(std::move(request), identity.value(), trust, transport);
  if (!response) {
    util::log::Print("Failed to make api request to kestrum");
    return util::Error{response.error()};
  }
  return response;
}

std::string yearMonthDay(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string CloseWindowURL(const std::string& base, const std::string& customerID,
                           const std::string& certname, const std::string& date) {
  return base + "/window/close/customer/" + EscapePathSegment(customerID) + "/certname/" +
         EscapePathSegment(certname) + "/date/" + date;
}

util::Result<util::Response> SendStatusRequest(const std::string& base, const Transport& transport) {
  return fetchURL(base + "/window/now", std::nullopt, "GET", transport);
}

util::Result<util::Response> SendCloseRequest(const std::string& base, std::time_t now,
                                              const Transport& transport) {
  const std::string certname = util::GetCommonNameFromCertFile(util::EnvOrEmpty("PUPPETCERT"));
  const std::string customerID = util::GetCustomerID(certname);
  const std::string url = CloseWindowURL(base, customerID, certname, yearMonthDay(now));
  return fetchURL(url, std::string(kCloseComment), "PUT", transport);
}

util::Result<util::Response> Client::FetchServiceWindowStatus() {
  return SendStatusRequest(BaseAddress(), Transport{});
}

util::Result<util::Response> Client::CloseServiceWindow() {
  return SendCloseRequest(BaseAddress(), std::time(nullptr), Transport{});
}

}  // namespace api
