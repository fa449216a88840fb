// PEM decoding: the blocks of a PEM text ("-----BEGIN TYPE-----", optional
// "Key: value" headers, base64 data, "-----END TYPE-----"), in file order.
// Text outside blocks and malformed blocks are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

struct PemBlock {
  std::string type;   // the label, e.g. "CERTIFICATE" or "RSA PRIVATE KEY"
  std::string bytes;  // the decoded data
};

// The first well-formed block at or after `*pos`; `*pos` moves past it.
std::optional<PemBlock> NextPemBlock(std::string_view text, size_t* pos);

// Every well-formed block of `text`, in order.
std::vector<PemBlock> PemBlocks(std::string_view text);

// Standard base64 with padding; white space is ignored. Empty on bad input.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace util
