// The store that looks the bundle's certificates up by subject against the
// one that loads the whole bundle (as libcurl does): the same certificates
// for every subject, the same verdict for every chain, and the whole load
// for any bundle that is not in the usual form.
#include "util/trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tests/apisim/fixture.h"
#include "tests/support/bundles.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Place;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BorrowedFree {  // a stack that only borrows its certificates
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Every certificate of PEM `text`, as OpenSSL's own reader finds them.
std::vector<util::X509Ptr> ReadCertificates(const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<util::X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();
  return out;
}

std::string Der(X509* x) {  // OpenSSL 1.1.1 takes no const X509
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  std::string der(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return der;
}

// The DER of every certificate `store` holds for subject `name`, sorted:
// what verification finds there when it searches by that name.
std::vector<std::string> StoreHolds(X509_STORE* store, X509_NAME* name) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr), 1);
  CertsPtr found(X509_STORE_CTX_get1_certs(ctx.get(), name));  // OpenSSL 1.1.1: nullptr for none
  std::vector<std::string> out;
  for (int i = 0; found && i < sk_X509_num(found.get()); ++i)
    out.push_back(Der(sk_X509_value(found.get(), i)));
  std::sort(out.begin(), out.end());
  ERR_clear_error();
  return out;
}

// `name` with every ASCII string value rewritten by `rewrite` and stored as
// `type` (V_ASN1_UTF8STRING or V_ASN1_BMPSTRING); other values as they are.
using Rewrite = std::string (*)(const std::string&);

NamePtr Variant(const X509_NAME* name, Rewrite rewrite, int type) {
  NamePtr out(X509_NAME_new());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    int value_type = ASN1_STRING_type(v);
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii && value_type != V_ASN1_BMPSTRING && value_type != V_ASN1_UNIVERSALSTRING) {
      value = rewrite(value);
      value_type = type;
      if (type == V_ASN1_BMPSTRING) {
        std::string wide;
        for (char c : value) wide += std::string(1, '\0') + c;
        value = wide;
      }
    }
    X509_NAME_add_entry_by_OBJ(out.get(), X509_NAME_ENTRY_get_object(e), value_type,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  return out;
}

std::string Upper(const std::string& s) {
  std::string out = "  ";
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + " ";
}
std::string Lower(const std::string& s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::tolower(c)));
  return out;
}
std::string Same(const std::string& s) { return s; }

class MachineBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = testsupport::FileText(testsupport::kMachineBundle);
    if (text_.empty()) GTEST_SKIP() << "no system bundle at " << testsupport::kMachineBundle;
    certs_ = ReadCertificates(text_);
    ASSERT_GT(certs_.size(), 10u);
  }
  std::string text_;
  std::vector<util::X509Ptr> certs_;
};

// Both stores side by side, for the subject of every certificate of this
// machine's bundle, for names that OpenSSL takes as equal to them (case,
// white space, another string type) and for names the bundle lacks.
TEST_F(MachineBundle, ALookupBySubjectFindsWhatTheWholeBundleHolds) {
  const std::optional<util::CaBundle> index = util::CaBundle::Index(testsupport::kMachineBundle);
  ASSERT_TRUE(index) << "the system bundle is not in the usual form";
  EXPECT_EQ(index->size(), certs_.size());
  util::X509StorePtr whole = util::LoadWholeBundle(testsupport::kMachineBundle, "");
  util::X509StorePtr on_demand = util::LoadTrustStore(testsupport::kMachineBundle, "");
  ASSERT_TRUE(whole && on_demand);

  size_t names = 0, found_by_variant = 0;
  const auto compare = [&](X509_NAME* name, const std::string& what) {
    const std::vector<std::string> expected = StoreHolds(whole.get(), name);
    EXPECT_EQ(StoreHolds(on_demand.get(), name), expected) << what;
    // The index alone, in bundle order.
    std::vector<std::string> listed;
    for (const util::X509Ptr& c : index->WithSubject(name)) listed.push_back(Der(c.get()));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << what;
    ++names;
    return !expected.empty();
  };
  for (const util::X509Ptr& cert : certs_) {
    X509_NAME* subject = X509_get_subject_name(cert.get());
    char line[512];
    const std::string what = X509_NAME_oneline(subject, line, sizeof line);
    EXPECT_TRUE(compare(subject, what)) << what;
    const std::pair<Rewrite, int> variants[] = {
        {&Upper, V_ASN1_UTF8STRING}, {&Lower, V_ASN1_UTF8STRING}, {&Same, V_ASN1_BMPSTRING}};
    for (const auto& [rewrite, type] : variants) {
      NamePtr variant = Variant(subject, rewrite, type);
      if (compare(variant.get(), what + " (rewritten)")) ++found_by_variant;
    }
  }
  // The rewritten names are equal to OpenSSL for most subjects: the
  // comparison above covers names that differ in their bytes.
  EXPECT_GT(found_by_variant, certs_.size());
  // Names of no certificate there: the test CAs and host certificate.
  for (const char* file : {"server-ca.pem", "other-ca.pem", "client.pem", "nocn.pem"}) {
    const std::vector<util::X509Ptr> test = ReadCertificates(testsupport::FileText(apisim::Cert(file)));
    ASSERT_EQ(test.size(), 1u) << file;
    EXPECT_FALSE(compare(X509_get_subject_name(test[0].get()), file)) << file;
  }
  NamePtr empty(X509_NAME_new());
  compare(empty.get(), "the empty name");
  EXPECT_GT(names, 4 * certs_.size());
}

struct Verdict {
  bool ok = false;
  int error = 0;
  int depth = 0;
  std::vector<std::string> chain;  // DER, leaf first

  bool operator==(const Verdict& o) const {
    return ok == o.ok && error == o.error && depth == o.depth && chain == o.chain;
  }
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << (v.ok ? "verified" : "refused") << " (" << X509_verify_cert_error_string(v.error)
             << " at depth " << v.depth << ", chain of " << v.chain.size() << ")";
}

// A TLS client's verification of the server chain in PEM file `presented`
// against `store`.
Verdict Verify(X509_STORE* store, const std::string& presented) {
  std::vector<util::X509Ptr> chain = ReadCertificates(testsupport::FileText(presented));
  EXPECT_FALSE(chain.empty()) << presented;
  if (chain.empty()) return {};
  std::unique_ptr<STACK_OF(X509), BorrowedFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, chain[0].get(), untrusted.get()), 1);
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  Verdict v;
  v.ok = X509_verify_cert(ctx.get()) == 1;
  v.error = X509_STORE_CTX_get_error(ctx.get());
  v.depth = X509_STORE_CTX_get_error_depth(ctx.get());
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; built && i < sk_X509_num(built); ++i) v.chain.push_back(Der(sk_X509_value(built, i)));
  ERR_clear_error();
  return v;
}

// Chains of the test CAs against bundles of this machine's size that hold
// one test CA at the first, a middle or the last place: each verdict
// (result, error, depth, chain) is that of the whole-bundle store, on a
// fresh store and on one that has answered before.
TEST_F(MachineBundle, EveryChainGetsTheVerdictOfTheWholeBundle) {
  const std::vector<std::string> blocks = testsupport::CertificateBlocks(text_);
  struct Case {
    std::vector<const char*> in_bundle;  // the test CAs the bundle holds, in this order
    const char* presented;               // the server's chain
    std::optional<bool> verifies;        // none: it depends on the OpenSSL that made the certificates
  } cases[] = {
      {{"server-ca.pem"}, "server.pem", true},
      {{"server-ca.pem"}, "server-inter-chain.pem", true},  // root in the bundle, intermediate sent
      {{"server-inter-ca.pem"}, "server-inter.pem", true},  // the intermediate is an anchor
      {{"server-inter-ca.pem"}, "server-inter-chain.pem", true},
      {{"server-ca.pem", "server-inter-ca.pem"}, "server-inter.pem", true},
      {{"server-ca.pem"}, "server-inter.pem", false},  // the intermediate neither sent nor held
      {{"server-ca.pem"}, "server-otherca.pem", false},
      {{"other-ca.pem"}, "server.pem", false},
      {{"server-ca.pem"}, "server-expired.pem", false},
      {{"server-ca.pem"}, "selfsigned.pem", false},
      // Two anchors with one subject: both are found, in the order of the
      // whole bundle. The openssl of 3.0 and later gives the certificates key
      // identifiers, which pick the right anchor; without them (1.1.1) the
      // first one is taken.
      {{"server-ca.pem", "server-ca-twin.pem"}, "server.pem", true},
      {{"server-ca-twin.pem", "server-ca.pem"}, "server.pem", std::nullopt},
      {{"server-ca-twin.pem"}, "server.pem", false},
  };
  const testsupport::TempDir tmp("trust");
  for (const Case& c : cases) {
    std::string cas, what = c.presented;
    for (const char* name : c.in_bundle) {
      cas += testsupport::FileText(apisim::Cert(name));
      what += std::string(" against ") + name;
    }
    for (Place place : {Place::kFirst, Place::kMiddle, Place::kLast}) {
      const std::string where = what + " placed " + testsupport::Describe(place);
      const std::string bundle = tmp / "bundle.pem";
      testsupport::WriteFile(bundle, testsupport::BundleWith(blocks, cas, place));
      util::X509StorePtr whole = util::LoadWholeBundle(bundle, "");
      util::X509StorePtr on_demand = util::LoadTrustStore(bundle, "");
      ASSERT_TRUE(whole && on_demand) << where;
      const Verdict expected = Verify(whole.get(), apisim::Cert(c.presented));
      if (c.verifies) {
        EXPECT_EQ(expected.ok, *c.verifies) << where << ": " << expected;
      }
      EXPECT_EQ(Verify(on_demand.get(), apisim::Cert(c.presented)), expected) << where;
      EXPECT_EQ(Verify(on_demand.get(), apisim::Cert(c.presented)), expected) << where << ", again";
      const std::vector<util::X509Ptr> first =
          ReadCertificates(testsupport::FileText(apisim::Cert(c.in_bundle[0])));
      X509_NAME* subject = X509_get_subject_name(first.at(0).get());
      EXPECT_EQ(StoreHolds(on_demand.get(), subject), StoreHolds(whole.get(), subject)) << where;
    }
  }
}

// Bundles in another form are loaded whole: the store verifies as the whole
// load does, or is nullptr where that fails.
TEST(LoadTrustStore, ABundleInAnotherFormIsLoadedWhole) {
  const std::string ca = testsupport::FileText(apisim::Cert("server-ca.pem"));
  const std::string other = testsupport::FileText(apisim::Cert("other-ca.pem"));
  const auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  // The base64 of `pem` in lines of `width` characters.
  const auto rewrap = [&](const std::string& pem, size_t width) {
    const size_t body = pem.find('\n') + 1, end = pem.find("-----END");
    const std::string digits = replace(pem.substr(body, end - body), "\n", "");
    std::string out = pem.substr(0, body);
    for (size_t i = 0; i < digits.size(); i += width) out += digits.substr(i, width) + "\n";
    return out + pem.substr(end);
  };
  struct Case {
    const char* what;
    std::string text;
    bool indexed;
  } cases[] = {
      {"one certificate", ca, true},
      {"comments between blocks", "# Kestrum Test Server CA\n" + other + "\n# next\n" + ca, true},
      {"no line end after the last block", ca.substr(0, ca.size() - 1), true},
      {"CR LF line ends", replace(ca, "\n", "\r\n"), false},
      {"a trusted certificate", replace(ca, " CERTIFICATE-----", " TRUSTED CERTIFICATE-----"), false},
      {"lines of 76 characters", rewrap(ca, 76), false},
      {"lines of 60 characters", rewrap(ca, 60), false},
      {"a BEGIN line inside another line", "x" + ca, false},
      {"a block of another kind", other + replace(ca, "CERTIFICATE", "X509 CRL"), false},
      {"a block that does not end", other + ca.substr(0, ca.size() / 2), false},
      {"a stray character", replace(ca, "\n", "\n*"), false},
      {"no block", "# nothing here\n", false},
      {"empty", "", false},
  };
  const testsupport::TempDir tmp("trust");
  for (const Case& c : cases) {
    const std::string bundle = tmp / "bundle.pem";
    testsupport::WriteFile(bundle, c.text);
    EXPECT_EQ(util::CaBundle::Index(bundle).has_value(), c.indexed) << c.what;
    util::X509StorePtr whole = util::LoadWholeBundle(bundle, "");
    util::X509StorePtr store = util::LoadTrustStore(bundle, "");
    ASSERT_EQ(store == nullptr, whole == nullptr) << c.what;
    if (!store) continue;
    EXPECT_EQ(Verify(store.get(), apisim::Cert("server.pem")),
              Verify(whole.get(), apisim::Cert("server.pem")))
        << c.what;
  }
  EXPECT_EQ(util::LoadTrustStore(tmp / "missing.pem", ""), nullptr);
  EXPECT_EQ(util::LoadTrustStore("", ""), nullptr);
}

// A certificate whose DER has bytes after its end is not of the usual form;
// the whole load takes it.
TEST(LoadTrustStore, ACertificateWithTrailingBytesIsLoadedWhole) {
  const std::vector<util::X509Ptr> ca =
      ReadCertificates(testsupport::FileText(apisim::Cert("server-ca.pem")));
  ASSERT_EQ(ca.size(), 1u);
  const std::string der = Der(ca[0].get()) + std::string(3, '\0');
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  ASSERT_GT(PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<long>(der.size())),
            0);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  const std::string pem(data, static_cast<size_t>(length));
  ASSERT_TRUE(util::CaBundle::Index(apisim::Cert("server-ca.pem")));
  const testsupport::TempDir tmp("trust");
  testsupport::WriteFile(tmp / "bundle.pem", pem);
  EXPECT_FALSE(util::CaBundle::Index(tmp / "bundle.pem"));
  util::X509StorePtr whole = util::LoadWholeBundle(tmp / "bundle.pem", "");
  util::X509StorePtr store = util::LoadTrustStore(tmp / "bundle.pem", "");
  ASSERT_EQ(store == nullptr, whole == nullptr);
  if (store) {
    EXPECT_EQ(Verify(store.get(), apisim::Cert("server.pem")),
              Verify(whole.get(), apisim::Cert("server.pem")));
  }
}

// The index keeps the file open and reads a certificate from it when it is
// searched for: a bundle replaced by another file (as update-ca-certificates
// renames it into place) still gives what was indexed; one rewritten in
// place gives only what still lies where the index says.
TEST(LoadTrustStore, ACertificateIsReadAgainFromTheFileIndexed) {
  const std::vector<util::X509Ptr> ca =
      ReadCertificates(testsupport::FileText(apisim::Cert("server-ca.pem")));
  ASSERT_EQ(ca.size(), 1u);
  X509_NAME* subject = X509_get_subject_name(ca[0].get());
  const testsupport::TempDir tmp("trust");
  const std::string bundle = tmp / "bundle.pem";
  const auto install = [&](const char* from, bool rename) {
    const std::string path = rename ? bundle + ".new" : bundle;
    testsupport::WriteFile(path, testsupport::FileText(apisim::Cert(from)));
    if (rename) {
      ASSERT_EQ(std::rename(path.c_str(), bundle.c_str()), 0);
    }
  };
  install("server-ca.pem", false);
  std::optional<util::CaBundle> index = util::CaBundle::Index(bundle);
  ASSERT_TRUE(index);
  install("other-ca.pem", true);
  ASSERT_EQ(index->WithSubject(subject).size(), 1u);
  EXPECT_EQ(Der(index->WithSubject(subject)[0].get()), Der(ca[0].get()));

  install("server-ca.pem", false);
  index = util::CaBundle::Index(bundle);
  ASSERT_TRUE(index);
  install("other-ca.pem", false);  // in place
  EXPECT_TRUE(index->WithSubject(subject).empty());
}

}  // namespace
