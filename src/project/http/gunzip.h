// Gunzip: inflates a gzip body (RFC 1952; concatenated members too) with a cap on the size
// it produces, so that a small compressed bomb costs no more than the cap.
//
// Errors: kTooLarge as soon as the output would pass limit (out is then incomplete);
// kCorrupt for input that is not gzip, is cut short or has bytes after the last member.
// Empty input inflates to empty output.
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace project::http {

enum class GunzipResult { kOk, kTooLarge, kCorrupt };

GunzipResult Gunzip(std::string_view compressed, std::size_t limit, std::string& out);

}  // namespace project::http
