#include "util/pem.h"

namespace util {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The line of `text` starting at `at`, without its line break, and where the
// next line starts.
std::string_view LineAt(std::string_view text, size_t at, size_t* next) {
  const size_t nl = text.find('\n', at);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  *next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decodes the block whose BEGIN line starts at `at`.
std::optional<PemBlock> DecodeAt(std::string_view text, size_t at, size_t* after) {
  size_t pos;
  const std::string_view begin = TrimRight(LineAt(text, at, &pos));
  if (begin.size() < kBegin.size() + kDashes.size() ||
      begin.substr(begin.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));

  // Optional "Key: value" header lines, ended by an empty line.
  size_t data_start = pos;
  {
    size_t p = pos;
    size_t next;
    bool any = false;
    for (;;) {
      if (p >= text.size()) break;
      const std::string_view line = LineAt(text, p, &next);
      if (line.find(':') != std::string_view::npos) {
        any = true;
        p = next;
        continue;
      }
      if (any && TrimRight(line).empty()) data_start = next;
      break;
    }
  }

  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  size_t p = data_start;
  std::string data;
  while (p < text.size()) {
    size_t next;
    const std::string_view line = LineAt(text, p, &next);
    if (TrimRight(line) == end_line) {
      std::optional<std::string> bytes = DecodeBase64(data);
      if (!bytes) return std::nullopt;
      block.bytes = std::move(*bytes);
      *after = next;
      return block;
    }
    if (line.substr(0, kEnd.size()) == kEnd || line.substr(0, kBegin.size()) == kBegin) {
      return std::nullopt;
    }
    data.append(line.data(), line.size());
    p = next;
  }
  return std::nullopt;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!IsBlank(c)) clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<PemBlock> NextPemBlock(std::string_view text, size_t* pos) {
  size_t at = *pos;
  while (at < text.size()) {
    const size_t found = text.find(kBegin, at);
    if (found == std::string_view::npos) break;
    if (found == 0 || text[found - 1] == '\n') {
      size_t after = 0;
      if (std::optional<PemBlock> block = DecodeAt(text, found, &after)) {
        *pos = after;
        return block;
      }
    }
    at = found + kBegin.size();
  }
  *pos = text.size();
  return std::nullopt;
}

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (std::optional<PemBlock> block = NextPemBlock(text, &pos)) blocks.push_back(std::move(*block));
  return blocks;
}

}  // namespace util
