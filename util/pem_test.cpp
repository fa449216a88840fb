#include "util/pem.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeBase64, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9v\r\nYmFy", std::string("foobar")},
      {" Zm 9v\t", std::string("foo")},
      {"Zm9", std::nullopt},       // not a multiple of four
      {"Zm=v", std::nullopt},      // data after padding
      {"Zg==Zg==", std::nullopt},  // padding before the end
      {"Zm9*", std::nullopt},      // not in the alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(util::DecodeBase64(c.in), c.out) << c.in;
}

TEST(PemBlocks, BlocksInOrderWithTextAroundSkipped) {
  const std::string text =
      "Bag Attributes\n"
      "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"
      "between\r\n"
      "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: x\r\n\r\nYmFy\r\n"
      "-----END RSA PRIVATE KEY-----\r\n"
      "trailing";
  const std::vector<util::PemBlock> blocks = util::PemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].bytes, "foo");
  EXPECT_EQ(blocks[1].type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[1].bytes, "bar");
}

TEST(PemBlocks, MalformedBlocksAreSkipped) {
  const std::string text =
      "-----BEGIN CERTIFICATE-----\nZm9v\n-----END PRIVATE KEY-----\n"  // END does not match
      "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"
      "x -----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"  // not at a line start
      "-----BEGIN CERTIFICATE-----\nZm9v\n";                              // no END
  EXPECT_TRUE(util::PemBlocks(text).empty());
  EXPECT_TRUE(util::PemBlocks("").empty());
}

TEST(PemBlocks, AMalformedBlockDoesNotHideTheNextOne) {
  const std::string text =
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n";
  const std::vector<util::PemBlock> blocks = util::PemBlocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, "foo");
}

}  // namespace
