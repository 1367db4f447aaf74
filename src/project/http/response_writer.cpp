/*
 * The first WriteHeader or Write settles the status, as both set written_.
 */
#include "project/http/response_writer.h"

#include <stdexcept>
#include <string>

namespace project::http {

void ResponseWriter::WriteHeader(int status) {
  // Checked before written_, so a bad code throws even on a call that would be ignored.
  if (status < 200 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (written_) return;
  written_ = true;
  status_ = status;
}

std::size_t ResponseWriter::Write(std::string_view bytes) {
  written_ = true;
  body_.append(bytes);
  return bytes.size();
}

}  // namespace project::http
