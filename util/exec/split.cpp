#include "util/exec/split.h"

#include <cstdlib>

namespace util::exec {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

Error Fail(const std::string& why) { return Error{"cannot split command line: " + why}; }

// Length of the operator that starts at line[i], or 0 when there is none.
size_t OperatorAt(std::string_view line, size_t i) {
  const char c = line[i];
  if (c == '|' || c == '&' || c == '>') return (i + 1 < line.size() && line[i + 1] == c) ? 2 : 1;
  if (c == ';' || c == '<' || c == '(' || c == ')') return 1;
  return 0;
}

// Index just past the "}" that closes the "${NAME" at line[i], or npos when
// no "}" follows the name at once (an operator inside the braces, a quote,
// or no closing brace at all).
size_t SkipBraceVariable(std::string_view line, size_t i) {
  size_t j = i + 2;
  while (j < line.size() && IsNameChar(line[j])) ++j;
  return j < line.size() && line[j] == '}' ? j + 1 : std::string_view::npos;
}

// First pass: cut the line into raw words (quotes and escapes kept), drop
// comments, and refuse operators, command substitution and open quotes.
Result<std::vector<std::string>> RawWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (IsBlank(c)) {
      finish();
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {
      const size_t eol = line.find('\n', i);
      if (eol == std::string_view::npos) break;
      i = eol;
      continue;
    }
    if (const size_t op = OperatorAt(line, i)) {
      return Fail("unsupported shell operator \"" + std::string(line.substr(i, op)) + "\"");
    }
    if (c == '`') return Fail("command substitution is not supported");
    in_word = true;
    if (c == '\\') {
      word.append(line.substr(i, 2));
      i += 2;
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return Fail("unterminated single-quoted text");
      word.append(line.substr(i, close + 1 - i));
      i = close + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\') {
          ++j;
        } else if (line[j] == '`' || (line[j] == '$' && j + 1 < line.size() && line[j + 1] == '(')) {
          return Fail("command substitution is not supported");
        } else if (line[j] == '$' && j + 1 < line.size() && line[j + 1] == '{') {
          const size_t end = SkipBraceVariable(line, j);
          if (end == std::string_view::npos) return Fail("bad substitution");
          j = end - 1;
        }
      }
      if (j >= line.size()) return Fail("unterminated double-quoted text");
      word.append(line.substr(i, j + 1 - i));
      i = j + 1;
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
      return Fail("command substitution is not supported");
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '{') {
      const size_t end = SkipBraceVariable(line, i);
      if (end == std::string_view::npos) return Fail("bad substitution");
      word.append(line.substr(i, end - i));
      i = end;
    } else {
      word += c;
      ++i;
    }
  }
  finish();
  return words;
}

// Index just past the quoted text, escape or ${...} at raw[i]; i + 1 for a
// plain character. Raw words are well formed after the first pass.
size_t SkipUnit(const std::string& raw, size_t i) {
  const char c = raw[i];
  if (c == '\\') return std::min(i + 2, raw.size());
  if (c == '\'') return raw.find('\'', i + 1) + 1;
  if (c == '"') {
    size_t j = i + 1;
    while (raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
    return j + 1;
  }
  if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
    // Alternatives can form a "${" that the first pass never saw; one that
    // is not a whole reference is left to the third pass to refuse.
    const size_t end = SkipBraceVariable(raw, i);
    if (end != std::string::npos) return end;
  }
  return i + 1;
}

// More than any command of ours needs: a line whose alternatives multiply
// beyond this is refused instead of exhausting time and memory.
constexpr size_t kMaxWords = 1024;
constexpr size_t kMaxBytes = 256 * 1024;

// Second pass: brace alternatives. The first "{" that has a matching "}"
// with a comma at its own level expands; the rest of the word is expanded
// recursively. False when the expansion would pass the limits above.
bool ExpandBraces(const std::string& raw, std::vector<std::string>* out, size_t* bytes) {
  // Match every brace in one pass; commas belong to the innermost open brace.
  std::vector<size_t> stack;
  std::vector<size_t> close(raw.size(), std::string::npos);
  std::vector<std::vector<size_t>> commas(raw.size());
  for (size_t j = 0; j < raw.size(); j = SkipUnit(raw, j)) {
    if (raw[j] == '{') {
      stack.push_back(j);
    } else if (raw[j] == '}' && !stack.empty()) {
      close[stack.back()] = j;
      stack.pop_back();
    } else if (raw[j] == ',' && !stack.empty()) {
      commas[stack.back()].push_back(j);
    }
  }
  for (size_t open = 0; open < raw.size(); ++open) {
    if (close[open] == std::string::npos || commas[open].empty()) continue;
    const std::string prefix = raw.substr(0, open);
    const std::string suffix = raw.substr(close[open] + 1);
    size_t start = open + 1;
    commas[open].push_back(close[open]);
    for (size_t cut : commas[open]) {
      if (!ExpandBraces(prefix + raw.substr(start, cut - start) + suffix, out, bytes)) return false;
      start = cut + 1;
    }
    return true;
  }
  *bytes += raw.size();
  if (out->size() >= kMaxWords || *bytes > kMaxBytes) return false;
  out->push_back(raw);
  return true;
}

// Third pass: quotes, escapes, ~ and variables, with field splitting of
// unquoted values.
class WordBuilder {
 public:
  WordBuilder(const Lookup& lookup, std::vector<std::string>* out) : lookup_(lookup), out_(out) {
    const char* ifs = lookup_("IFS");
    ifs_ = ifs ? ifs : " \t\n";
  }

  Status Build(const std::string& raw) {
    for (size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (c == '~' && i == 0 && (raw.size() == 1 || raw[1] == '/') && lookup_("HOME")) {
        Append(lookup_("HOME"));
        ++i;
      } else if (c == '\\') {
        if (i + 1 < raw.size()) {
          Append(std::string(1, raw[i + 1]));
        } else {
          Append("\\");
        }
        i += 2;
      } else if (c == '\'') {
        const size_t close = raw.find('\'', i + 1);
        Append(raw.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        exists_ = true;
        for (++i; raw[i] != '"';) {
          if (raw[i] == '\\' &&
              (raw[i + 1] == '"' || raw[i + 1] == '\\' || raw[i + 1] == '$' || raw[i + 1] == '`')) {
            Append(std::string(1, raw[i + 1]));
            i += 2;
          } else if (raw[i] == '$') {
            auto value = Variable(raw, &i);
            if (!value) return Error{value.error()};
            Append(value.value());
          } else {
            Append(std::string(1, raw[i++]));
          }
        }
        ++i;
      } else if (c == '$') {
        auto value = Variable(raw, &i);
        if (!value) return Error{value.error()};
        AppendSplit(value.value(), raw[i - 1] == '$');
      } else {
        Append(std::string(1, c));
        ++i;
      }
    }
    if (exists_) out_->push_back(word_);
    return Ok();
  }

 private:
  // Reads the variable reference at raw[*i] and advances past it. A "$"
  // that starts no reference is a literal "$".
  Result<std::string> Variable(const std::string& raw, size_t* i) {
    size_t j = *i + 1;
    if (j < raw.size() && raw[j] == '{') {
      const size_t end = SkipBraceVariable(raw, *i);
      if (end == std::string::npos || end == j + 2 || !IsNameStart(raw[j + 1]))
        return Fail("bad substitution");
      const std::string name = raw.substr(j + 1, end - j - 2);
      *i = end;
      const char* v = lookup_(name);
      return std::string(v ? v : "");
    }
    if (j >= raw.size() || !IsNameStart(raw[j])) {
      *i = j;
      return std::string("$");
    }
    while (j < raw.size() && IsNameChar(raw[j])) ++j;
    const char* v = lookup_(raw.substr(*i + 1, j - *i - 1));
    *i = j;
    return std::string(v ? v : "");
  }

  void Append(const std::string& s) {
    word_ += s;
    exists_ = true;
  }

  void Emit() {
    out_->push_back(word_);
    word_.clear();
    exists_ = false;
  }

  // Field splitting of an unquoted value: IFS white space collapses and only
  // ends a non-empty field; any other IFS character ends a field, empty or not.
  void AppendSplit(const std::string& value, bool literal_dollar) {
    if (literal_dollar || ifs_.empty()) {
      if (!value.empty()) Append(value);
      return;
    }
    auto is_ifs = [&](char c) { return ifs_.find(c) != std::string::npos; };
    auto is_ws = [&](char c) { return is_ifs(c) && IsBlank(c); };
    for (size_t i = 0; i < value.size();) {
      if (!is_ifs(value[i])) {
        Append(std::string(1, value[i++]));
        continue;
      }
      bool hard = false;
      while (i < value.size() && is_ws(value[i])) ++i;
      if (i < value.size() && is_ifs(value[i]) && !is_ws(value[i])) {
        hard = true;
        ++i;
        while (i < value.size() && is_ws(value[i])) ++i;
      }
      if (hard || exists_) Emit();
    }
  }

  const Lookup& lookup_;
  std::vector<std::string>* out_;
  std::string ifs_;
  std::string word_;
  bool exists_ = false;
};

}  // namespace

Result<std::vector<std::string>> Split(std::string_view line, const Lookup& lookup) {
  auto raw = RawWords(line);
  if (!raw) return Error{raw.error()};
  std::vector<std::string> words;
  for (const auto& r : raw.value()) {
    std::vector<std::string> alternatives;
    size_t bytes = 0;
    if (!ExpandBraces(r, &alternatives, &bytes) || words.size() + alternatives.size() > kMaxWords) {
      return Fail("too many words from brace alternatives");
    }
    for (const auto& a : alternatives) {
      WordBuilder builder(lookup, &words);
      if (auto built = builder.Build(a); !built) return Error{built.error()};
    }
  }
  return words;
}

Result<std::vector<std::string>> Split(std::string_view line) {
  return Split(line, [](const std::string& name) { return std::getenv(name.c_str()); });
}

}  // namespace util::exec
