#include "util/dotenv/dotenv.h"

#include <cstdlib>
#include <map>

#include "util/file.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace util::dotenv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string DropCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  Result<Entries> Run() {
    while (NextStatement()) {
      std::string key;
      if (auto err = ParseKey(&key); !err.empty()) return Error{err};
      std::string value;
      if (auto err = ParseValue(&value); !err.empty()) return Error{err};
      Define(key, value);
    }
    return std::move(entries_);
  }

 private:
  size_t LineEnd(size_t from) const {
    const size_t nl = s_.find('\n', from);
    return nl == std::string::npos ? s_.size() : nl;
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }

  // Moves to the first character of the next statement; false at the end.
  bool NextStatement() {
    for (;;) {
      while (pos_ < s_.size() && (IsBlank(s_[pos_]) || s_[pos_] == '\n')) ++pos_;
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] != '#') return true;
      pos_ = LineEnd(pos_);
    }
  }

  // Reads the key and its separator; returns the error text, empty on success.
  std::string ParseKey(std::string* key) {
    if (s_.compare(pos_, 6, "export") == 0 && pos_ + 6 < s_.size() && IsBlank(s_[pos_ + 6])) {
      pos_ += 6;
      SkipBlanks();
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && IsKeyChar(s_[pos_])) ++pos_;
    const size_t end = pos_;
    SkipBlanks();
    const std::string near = util::Quote(std::string_view(s_).substr(start, LineEnd(start) - start));
    if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) {
      if (end == start) return "empty variable name near " + near;
      *key = s_.substr(start, end - start);
      ++pos_;
      return "";
    }
    size_t bad = pos_;
    if (end < pos_ && pos_ < s_.size() && IsKeyChar(s_[pos_])) bad = end;  // a blank inside the key
    if (bad >= s_.size()) return "unexpected end of file in variable name near " + near;
    const std::string character = s_.substr(bad, util::utf8::CharLength(s_, bad));
    return "unexpected character " + util::Quote(character) + " in variable name near " + near;
  }

  // Reads the value after the separator; returns the error text, empty on success.
  std::string ParseValue(std::string* value) {
    SkipBlanks();
    const char quote = pos_ < s_.size() ? s_[pos_] : '\0';
    if (quote != '"' && quote != '\'') {
      const size_t end = LineEnd(pos_);
      std::string_view raw = std::string_view(s_).substr(pos_, end - pos_);
      for (size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && IsBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
      *value = Expand(raw, false);
      pos_ = end;
      return "";
    }
    size_t close = pos_ + 1;
    while (close < s_.size() && !(s_[close] == quote && s_[close - 1] != '\\')) ++close;
    if (close >= s_.size()) return "unterminated quoted value " + s_.substr(pos_, LineEnd(pos_) - pos_);
    const std::string_view inner = std::string_view(s_).substr(pos_ + 1, close - pos_ - 1);
    *value = quote == '\'' ? std::string(inner) : Expand(inner, true);
    pos_ = close + 1;
    return "";
  }

  // Resolves \$, $NAME and ${NAME}, and in double quotes the other escapes.
  std::string Expand(std::string_view raw, bool double_quoted) const {
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        if (next == '$' || double_quoted) {
          out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
          i += 2;
          continue;
        }
      } else if (c == '$') {
        const bool braced = i + 1 < raw.size() && raw[i + 1] == '{';
        const size_t from = i + (braced ? 2 : 1);
        size_t to = from;
        while (to < raw.size() && IsRefChar(raw[to])) ++to;
        if (to > from && (!braced || (to < raw.size() && raw[to] == '}'))) {
          out += Lookup(std::string(raw.substr(from, to - from)));
          i = braced ? to + 1 : to;
          continue;
        }
      }
      out += c;
      ++i;
    }
    return out;
  }

  std::string Lookup(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? std::string() : entries_[it->second].second;
  }

  void Define(const std::string& key, std::string value) {
    const auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }

  const std::string s_;
  size_t pos_ = 0;
  Entries entries_;
  std::map<std::string, size_t> index_;
};

}  // namespace

Result<Entries> Parse(std::string_view text) { return Parser(DropCarriageReturns(text)).Run(); }

Result<Entries> ParseFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return Error{text.error()};
  return Parse(text.value());
}

Status Load(const std::string& path) {
  auto entries = ParseFile(path);
  if (!entries) return Error{entries.error()};
  for (const auto& [key, value] : entries.value()) ::setenv(key.c_str(), value.c_str(), 0);
  return Ok();
}

}  // namespace util::dotenv
