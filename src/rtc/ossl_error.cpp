/*
 * Drains OpenSSL's error queue into one error value, putting each queued reason after the caller's
 * text.
 */
#include "rtc/ossl_error.h"

#include <openssl/err.h>

#include <string>

namespace qmh::rtc {

core::Error OpensslError(std::string_view what) {
  std::string text(what);
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // The first reason follows a colon and later ones a semicolon, as "what: A; B"; an empty queue
    // leaves just `what`.
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return core::Error::New(std::move(text));
}

}  // namespace qmh::rtc
