#include "util/trust.h"

#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "util/file.h"

namespace util {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
constexpr size_t kLine = 64;  // base64 characters a line, but the last
// Decoded bytes that hold the subject of nearly every certificate; the rest
// of a body is decoded only when its subject ends further on.
constexpr size_t kSubjectPrefix = 512;

// The value of each base64 character; -1 for any other byte.
constexpr std::array<int8_t, 256> MakeSextets() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (size_t i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr std::array<int8_t, 256> kSextets = MakeSextets();

int8_t Sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

// Checks the base64 lines of a block, from `body` to the line ending it,
// and finds that line. False unless every line but the last has 64
// characters, the last 4 to 64 and a multiple of 4, and '=' ends the last
// line only (at most two).
bool CheckBody(std::string_view text, size_t body, size_t* body_end, size_t* next) {
  size_t at = body;
  size_t last_length = 0;
  for (;;) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(at, end - at);
    if (line == kEndCertificate) {
      if (at == body || last_length % 4 != 0) return false;
      *body_end = at;
      *next = nl == std::string_view::npos ? text.size() : nl + 1;
      return true;
    }
    if (nl == std::string_view::npos) return false;        // no end line
    if (at != body && last_length != kLine) return false;  // a short line before this one
    if (line.empty() || line.size() > kLine) return false;
    int8_t all = 0;  // negative when some character is no base64 digit
    for (const char c : line) all = static_cast<int8_t>(all | Sextet(c));
    if (all < 0) {  // padding, which must end the last line, or a stray byte
      const size_t digits = line.find_last_not_of('=') + 1;
      if (digits == 0 || line.size() - digits > 2 ||
          text.compare(nl + 1, kEndCertificate.size(), kEndCertificate) != 0) {
        return false;
      }
      all = 0;
      for (size_t i = 0; i < digits; ++i) all = static_cast<int8_t>(all | Sextet(line[i]));
      if (all < 0) return false;
    }
    last_length = line.size();
    at = nl + 1;
  }
}

// The bytes that the base64 lines from `body` to `body_end` hold, the first
// `limit` of them (whole groups of three: up to two fewer). The lines are
// checked (CheckBody): every group of four characters lies on one line.
std::string DecodeBody(std::string_view text, size_t body, size_t body_end, size_t limit) {
  std::string out(std::min(limit, (body_end - body) / 4 * 3), '\0');
  size_t n = 0;
  for (size_t i = body; i + 4 <= body_end && n + 3 <= out.size(); i += 4) {
    if (text[i] == '\n') ++i;
    if (i + 4 > body_end) break;
    const uint32_t group = static_cast<uint32_t>(Sextet(text[i])) << 18 |
                           static_cast<uint32_t>(Sextet(text[i + 1])) << 12 |
                           static_cast<uint32_t>(Sextet(text[i + 2]) & 0x3f) << 6 |
                           static_cast<uint32_t>(Sextet(text[i + 3]) & 0x3f);
    out[n++] = static_cast<char>(group >> 16);
    if (text[i + 2] == '=') break;
    out[n++] = static_cast<char>(group >> 8);
    if (text[i + 3] == '=') break;
    out[n++] = static_cast<char>(group);
  }
  out.resize(n);
  return out;
}

// How many bytes the base64 lines from `body` to `body_end` hold.
size_t DecodedSize(std::string_view text, size_t body, size_t body_end) {
  const size_t chars = body_end - body - (body_end - body + kLine) / (kLine + 1);  // without the line ends
  size_t pad = 0;
  for (size_t i = body_end - 2; i >= body && text[i] == '='; --i) ++pad;
  return chars / 4 * 3 - pad;
}

// One DER element: its tag, where its contents start and where it ends.
struct Element {
  unsigned char tag = 0;
  size_t contents = 0;
  size_t end = 0;
};

// The element at `at` of `der`, which must end by `limit`; its header must
// lie within the bytes at hand. Only the forms a certificate's frame uses:
// a one-byte tag and a definite length.
bool ReadElement(std::string_view der, size_t at, size_t limit, Element* e) {
  if (at + 2 > der.size() || at + 2 > limit) return false;
  e->tag = static_cast<unsigned char>(der[at]);
  if ((e->tag & 0x1f) == 0x1f) return false;
  size_t length = static_cast<unsigned char>(der[at + 1]);
  size_t header = 2;
  if (length & 0x80) {
    const size_t n = length & 0x7f;
    if (n == 0 || n > 4 || at + 2 + n > der.size()) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    header += n;
  }
  e->contents = at + header;
  if (e->contents > limit || length > limit - e->contents) return false;
  e->end = e->contents + length;
  return true;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kObject = 0x06;
constexpr unsigned char kVersion = 0xa0;  // [0] EXPLICIT

// Where the subject lies in the first bytes `der` of a certificate whose DER
// has `size` bytes in all: a SEQUENCE of exactly that size whose first
// element (the to-be-signed part) holds the version (optional), serial
// number, signature algorithm, issuer, validity and subject.
bool FindSubject(std::string_view der, size_t size, Element* subject) {
  Element cert, tbs, e;
  if (!ReadElement(der, 0, size, &cert) || cert.tag != kSequence || cert.end != size) return false;
  if (!ReadElement(der, cert.contents, cert.end, &tbs) || tbs.tag != kSequence) return false;
  size_t at = tbs.contents;
  if (!ReadElement(der, at, tbs.end, &e)) return false;
  if (e.tag == kVersion) {
    at = e.end;
    if (!ReadElement(der, at, tbs.end, &e)) return false;
  }
  if (e.tag != kInteger) return false;
  for (int field = 0; field < 4; ++field) {  // algorithm, issuer, validity, subject
    at = e.end;
    if (!ReadElement(der, at, tbs.end, &e) || e.tag != kSequence) return false;
  }
  *subject = e;
  subject->contents = at;  // the whole element
  return e.end <= der.size();
}

void CountLetter(unsigned char c, CaBundle::Letters* letters) {
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') {
    ++(*letters)[c - 'a'];
  } else if (c >= '0' && c <= '9') {
    ++(*letters)[26 + (c - '0')];
  }
}

// Counts the ASCII letters and digits of a string value of type `tag`
// (its universal tag number). OpenSSL compares names by a canonical form
// that turns every string into UTF-8, folds ASCII case and changes only
// white space otherwise, and keeps any other value as it is: the ASCII
// letters and digits of equal values are the same. BMPString and
// UniversalString have two and four bytes a character; the other string
// types one, where bytes below 0x80 are ASCII characters. Other types count
// nothing.
void CountValue(int tag, const unsigned char* data, size_t n, CaBundle::Letters* letters) {
  switch (tag) {
    case V_ASN1_BMPSTRING:
      for (size_t i = 0; i + 1 < n; i += 2) {
        if (data[i] == 0 && data[i + 1] < 0x80) CountLetter(data[i + 1], letters);
      }
      return;
    case V_ASN1_UNIVERSALSTRING:
      for (size_t i = 0; i + 3 < n; i += 4) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] < 0x80) {
          CountLetter(data[i + 3], letters);
        }
      }
      return;
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
      for (size_t i = 0; i < n; ++i) {
        if (data[i] < 0x80) CountLetter(data[i], letters);
      }
      return;
    default:
      return;
  }
}

// The letters of a subject's DER (a SEQUENCE of SETs of SEQUENCEs of an
// attribute type and value), or nullopt when it is not of that shape.
std::optional<CaBundle::Letters> LettersOf(std::string_view der) {
  CaBundle::Letters letters{};
  Element name, rdn, attribute, type, value;
  if (!ReadElement(der, 0, der.size(), &name) || name.tag != kSequence || name.end != der.size()) {
    return std::nullopt;
  }
  for (size_t at = name.contents; at < name.end; at = rdn.end) {
    if (!ReadElement(der, at, name.end, &rdn) || rdn.tag != kSet) return std::nullopt;
    for (size_t in = rdn.contents; in < rdn.end; in = attribute.end) {
      if (!ReadElement(der, in, rdn.end, &attribute) || attribute.tag != kSequence ||
          !ReadElement(der, attribute.contents, attribute.end, &type) || type.tag != kObject ||
          !ReadElement(der, type.end, attribute.end, &value)) {
        return std::nullopt;
      }
      // A universal primitive tag is the value's type number.
      const int tag = (value.tag & 0xe0) == 0 ? value.tag : -1;
      CountValue(tag, reinterpret_cast<const unsigned char*>(der.data()) + value.contents,
                 value.end - value.contents, &letters);
    }
  }
  return letters;
}

CaBundle::Letters LettersOf(const X509_NAME* name) {
  CaBundle::Letters letters{};
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    CountValue(ASN1_STRING_type(value), ASN1_STRING_get0_data(value),
               static_cast<size_t>(ASN1_STRING_length(value)), &letters);
  }
  return letters;
}

struct X509NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
using LookupName = const X509_NAME*;
#else
using LookupName = X509_NAME*;
#endif

// The lookup's part of finding an issuer or anchor: the store found no
// certificate with subject `name` among those it holds, and asks. Every
// certificate of the bundle with that subject goes into the store, so that
// later searches find them there, as they would every certificate of a
// bundle loaded whole; `ret` then borrows the first of them from the store,
// as with OpenSSL's own lookups (the caller takes its reference).
int FindBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, LookupName name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* bundle = static_cast<const CaBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  std::vector<X509Ptr> found = bundle->WithSubject(name);
  ERR_set_mark();
  for (const X509Ptr& cert : found) X509_STORE_add_cert(store, cert.get());
  ERR_pop_to_mark();
  if (found.empty() || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held == nullptr ? nullptr : X509_OBJECT_get0_X509(held);
  const bool set = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (!set) return 0;
  X509_free(cert);  // the reference X509_OBJECT_set1_X509 took: `ret` borrows the store's
  return 1;
}

void FreeBundle(X509_LOOKUP* lookup) { delete static_cast<CaBundle*>(X509_LOOKUP_get_method_data(lookup)); }

// One method for every store of the process. It is never freed: a store
// that uses it can outlive any destructor (OpenSSL's own lookup methods are
// static tables for the same reason).
X509_LOOKUP_METHOD* BundleLookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kestrum CA bundle by subject");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &FindBySubject);
      X509_LOOKUP_meth_set_free(m, &FreeBundle);
    }
    return m;
  }();
  return method;
}

void SetFlags(X509_STORE* store) {
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

}  // namespace

std::optional<CaBundle> CaBundle::Index(const std::string& path) {
  Result<Fd> file = OpenFile(path);
  if (!file) return std::nullopt;
  const Result<std::string> text = ReadAll(file.value(), path);
  if (!text || text.value().find('\r') != std::string::npos) return std::nullopt;
  CaBundle bundle;
  const std::string_view all(text.value());
  for (size_t at = all.find(kBegin); at != std::string_view::npos; at = all.find(kBegin, at)) {
    if (at != 0 && all[at - 1] != '\n') return std::nullopt;
    if (all.compare(at, kBeginCertificate.size(), kBeginCertificate) != 0) return std::nullopt;
    Entry e;
    e.body = at + kBeginCertificate.size();
    if (!CheckBody(all, e.body, &e.body_end, &at)) return std::nullopt;
    const size_t size = DecodedSize(all, e.body, e.body_end);
    Element subject;
    std::string der = DecodeBody(all, e.body, e.body_end, kSubjectPrefix);
    if (!FindSubject(der, size, &subject)) {
      der = DecodeBody(all, e.body, e.body_end, size);
      if (!FindSubject(der, size, &subject)) return std::nullopt;
    }
    e.subject = der.substr(subject.contents, subject.end - subject.contents);
    e.letters = LettersOf(e.subject);
    bundle.entries_.push_back(std::move(e));
  }
  if (bundle.entries_.empty()) return std::nullopt;
  bundle.file_ = std::move(file.value());
  return bundle;
}

std::vector<X509Ptr> CaBundle::WithSubject(const X509_NAME* name) const {
  std::vector<X509Ptr> found;
  const Letters wanted = LettersOf(name);
  ERR_set_mark();  // what fails here is no error of the caller's
  for (const Entry& e : entries_) {
    if (e.letters && *e.letters != wanted) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(e.subject.data());
    X509NamePtr subject(d2i_X509_NAME(nullptr, &p, static_cast<long>(e.subject.size())));
    if (!subject || X509_NAME_cmp(subject.get(), name) != 0) continue;
    std::string block(e.body_end - e.body, '\0');
    const ssize_t n = ::pread(file_.get(), &block[0], block.size(), static_cast<off_t>(e.body));
    if (n != static_cast<ssize_t>(block.size())) continue;
    // The file is read again: only the certificate that was indexed counts.
    const std::string der = DecodeBody(block, 0, block.size(), std::string::npos);
    Element at;
    if (!FindSubject(der, der.size(), &at) ||
        der.compare(at.contents, at.end - at.contents, e.subject) != 0) {
      continue;
    }
    p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) found.push_back(std::move(cert));
  }
  ERR_pop_to_mark();
  return found;
}

X509StorePtr LoadWholeBundle(const std::string& file, const std::string& dir) {
  if (file.empty() && dir.empty()) return nullptr;
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  const char* f = file.empty() ? nullptr : file.c_str();
  const char* d = dir.empty() ? nullptr : dir.c_str();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const bool loaded = (f == nullptr || X509_STORE_load_file(store.get(), f) == 1) &&
                      (d == nullptr || X509_STORE_load_path(store.get(), d) == 1);
#else
  const bool loaded = X509_STORE_load_locations(store.get(), f, d) == 1;
#endif
  ERR_clear_error();
  if (!loaded) return nullptr;
  SetFlags(store.get());
  return store;
}

X509StorePtr LoadTrustStore(const std::string& file, const std::string& dir) {
  if (file.empty()) return LoadWholeBundle(file, dir);
  std::optional<CaBundle> bundle = CaBundle::Index(file);
  X509_LOOKUP_METHOD* method = BundleLookup();
  if (!bundle || method == nullptr) return LoadWholeBundle(file, dir);

  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  if (lookup == nullptr) return nullptr;
  // From here the lookup owns the index (FreeBundle).
  X509_LOOKUP_set_method_data(lookup, new CaBundle(std::move(*bundle)));
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const bool loaded = dir.empty() || X509_STORE_load_path(store.get(), dir.c_str()) == 1;
#else
  const bool loaded = dir.empty() || X509_STORE_load_locations(store.get(), nullptr, dir.c_str()) == 1;
#endif
  ERR_clear_error();
  if (!loaded) return nullptr;
  SetFlags(store.get());
  return store;
}

}  // namespace util
