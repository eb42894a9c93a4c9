// A random source that fails, for tests of the callers that must notice it: OpenSSL's process-wide
// method is replaced while the object lives and given back after.
#pragma once

#include <openssl/rand.h>

namespace halvarine::testutil {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class failingRandom {
 public:
  failingRandom() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&method_); }
  ~failingRandom() { RAND_set_rand_method(saved_); }
  failingRandom(const failingRandom&) = delete;
  failingRandom& operator=(const failingRandom&) = delete;

 private:
  static int fail(unsigned char*, int) { return 0; }
  static int status() { return 0; }
  RAND_METHOD method_{nullptr, fail, nullptr, nullptr, fail, status};
  const RAND_METHOD* saved_;
};
#pragma GCC diagnostic pop

}  // namespace halvarine::testutil
