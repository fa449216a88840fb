#include "cmd/kestrum-system-update/window.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cmd/kestrum-system-update/run.h"
#include "util/log/log.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace cmd {
namespace {

// `text` with every number that a double cannot hold replaced by null. Such
// a number fails to decode on its own while the members around it are still
// decoded; `*failed` tells whether there was one.
std::string NullUnrepresentableNumbers(const std::string& text, bool* failed) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && std::strchr("0123456789.eE+-", text[end]) != nullptr) ++end;
      const std::string token = text.substr(i, end - i);
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
        out += "null";
        *failed = true;
      } else {
        out += token;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

const std::map<int, bool> closeWindowSuccessStatuses = {{202, true}, {204, true}, {208, true}};

std::string GetIsServiceWindow(const std::string& body) {
  bool failed = false;
  const std::string text = NullUnrepresentableNumbers(body, &failed);
  // A byte-order mark is not part of JSON text, though the parser would skip it.
  const bool bom = body.compare(0, 3, "\xef\xbb\xbf") == 0;
  nlohmann::json doc =
      bom ? nlohmann::json(nlohmann::json::value_t::discarded) : nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    failed = true;
    doc = nullptr;
  }
  if (failed) util::log::Print("Failed to parse service window json");
  if (doc.is_object()) {
    const auto data = doc.find("data");
    if (data != doc.end() && data->is_string())
      return std::string(util::utf8::TrimWhiteSpace(data->get<std::string>()));
  }
  util::log::Print("Data field not found in reposne for service window");
  return "";
}

bool GetServiceWindowStatus(api::KestrumClient& client) {
  util::Result<util::Response> response = client.FetchServiceWindowStatus();
  if (!response) {
    util::log::Print("unexpected error fetching service window url: " + response.error());
    cleanupAndExit();
  }
  const util::ParsedResponse parsed = util::ParseResponse(response.value());
  if (parsed.error) {
    util::log::Print("unexpected error reading response body: " + parsed.error->text);
    cleanupAndExit();
  }
  if (parsed.status_code != 200) {
    // The server's text, escaped where it is not printable: it cannot write log lines of its own.
    util::log::Print("Response: " + util::EscapeUnprintable(parsed.body) + "\n");
    util::log::Print("http status is not 200; status code: " + std::to_string(parsed.status_code) + "\n");
    cleanupAndExit();
  }
  return GetIsServiceWindow(parsed.body) == "yes";
}

util::Result<util::Response> CloseWindow(api::KestrumClient& client) {
  util::Result<util::Response> response = client.CloseServiceWindow();
  if (!response) util::log::Print("Failed to close service window", response.error());
  return response;
}

void closeServiceWindow(api::KestrumClient& client) {
  util::Result<util::Response> response = CloseWindow(client);
  if (!response) {
    util::log::Print("Closing service window failed, due to some error", response.error());
    cleanupAndExit();
  }
  const int status = response.value().status_code;
  response.value().body.Close();
  const auto accepted = closeWindowSuccessStatuses.find(status);
  if (accepted == closeWindowSuccessStatuses.end() || !accepted->second) {
    util::log::Print("Closing service window failed, wrong response code from API", status);
    cleanupAndExit();
  }
}

}  // namespace cmd
