// Owners of mbedTLS's parsed values: each initialised on construction and freed on every way
// out of its scope.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>

#include "certificates.h"

namespace opcua {

template <typename T, void (*init)(T*), void (*release)(T*)>
struct mbedtls_owner {
  T value;
  mbedtls_owner() { init(&value); }
  mbedtls_owner(const mbedtls_owner&) = delete;
  mbedtls_owner& operator=(const mbedtls_owner&) = delete;
  ~mbedtls_owner() { release(&value); }
  T* get() { return &value; }
  const T* get() const { return &value; }
};

// A certificate chain: the first certificate parsed, then each one added.
using x509_chain = mbedtls_owner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using x509_crl_list = mbedtls_owner<mbedtls_x509_crl, mbedtls_x509_crl_init, mbedtls_x509_crl_free>;
using pk_key = mbedtls_owner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// Adds one DER certificate to the chain; false when it does not parse.
inline bool add_certificate(x509_chain& chain, const der_bytes& der) {
  return mbedtls_x509_crt_parse_der(chain.get(), der.data(), der.size()) == 0;
}

// The random numbers mbedTLS asks for (key checks blind their RSA operations with them).
int system_random(void* unused, unsigned char* output, std::size_t length);

}  // namespace opcua
