#include "cmd/kestrum-system-update/window.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cmd/kestrum-system-update/run.h"
#include "util/log/log.h"

namespace cmd {
namespace {

// The length of the Unicode White_Space character that starts at `s[i]`
// (UTF-8), or 0.
size_t SpaceAt(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto byte = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && byte(1) == 0x80) {
    const unsigned b = byte(2);
    if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Where the UTF-8 character that ends just before `end` begins.
size_t CharBefore(const std::string& s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

std::string TrimSpace(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t i = CharBefore(s, end);
    if (i < begin || SpaceAt(s, i) != end - i) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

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
  nlohmann::json doc = bom ? nlohmann::json(nlohmann::json::value_t::discarded)
                           : nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    failed = true;
    doc = nullptr;
  }
  if (failed) util::log::Print("Failed to parse service window json");
  if (doc.is_object()) {
    const auto data = doc.find("data");
    if (data != doc.end() && data->is_string()) return TrimSpace(data->get<std::string>());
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
    util::log::Print("Response: " + parsed.body + "\n");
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
