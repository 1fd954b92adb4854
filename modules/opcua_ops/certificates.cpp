/*
 * Finds certificates, revocation lists and private keys in file contents, whether PEM text or raw
 * DER, and reads facts out of a single certificate through mbedtls. Each finder chooses PEM when a
 * BEGIN marker appears, gathers candidate DER blobs (matching PEM blocks, back-to-back DER
 * sequences, or the whole data), then keeps only those mbedtls parses. Most certificate queries
 * parse the DER afresh into their own x509_chain and give an empty, zero or negative answer when
 * it does not parse, so they share no state and can be called in any order. system_random feeds
 * randomness to the mbedtls calls that want it.
 */
#include "certificates.h"

#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "mbedtls_owners.h"

namespace opcua {

// An mbedtls random callback: the context is ignored, and it returns 0 only once every requested
// byte is filled, or -1 on any getrandom failure other than EINTR.
int system_random(void*, unsigned char* output, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    // getrandom may return fewer bytes than asked, so the next call continues from `filled` rather
    // than starting over.
    const ssize_t count = getrandom(output + filled, length - filled, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    filled += static_cast<std::size_t>(count);
  }
  return 0;
}

namespace {

// Owns what one PEM block decoded into.
using pem_block = mbedtls_owner<mbedtls_pem_context, mbedtls_pem_init, mbedtls_pem_free>;

// One marker anywhere makes the whole data count as PEM, whatever its label.
bool looks_like_pem(std::string_view text) { return text.find("-----BEGIN ") != text.npos; }

// The decoded contents of every PEM block with this label, in file order; a block that does not
// decode is passed over.
std::vector<der_bytes> pem_blocks(const std::string& text, const std::string& label) {
  const std::string header = "-----BEGIN " + label + "-----";
  const std::string footer = "-----END " + label + "-----";
  std::vector<der_bytes> blocks;
  std::size_t position = 0;
  while ((position = text.find(header, position)) != std::string::npos) {
    pem_block block;
    std::size_t used = 0;
    // The text is read up to its null byte: std::string always ends with one.
    const int status = mbedtls_pem_read_buffer(
        block.get(), header.c_str(), footer.c_str(),
        reinterpret_cast<const unsigned char*>(text.c_str() + position), nullptr, 0, &used);
    if (status == 0) {
      std::size_t length = 0;
      const unsigned char* decoded = mbedtls_pem_get_buffer(block.get(), &length);
      blocks.emplace_back(decoded, decoded + length);
    }
    // When mbedtls consumed nothing, stepping past the header still moves the search forward, so a
    // malformed block cannot make the loop find the same header forever.
    position += used > 0 ? used : header.size();
  }
  return blocks;
}

der_bytes as_bytes(std::string_view text) { return der_bytes(text.begin(), text.end()); }

// DER elements one after another, each a whole SEQUENCE (a chain of certificates as servers send
// it); stops at the first that is not.
std::vector<der_bytes> der_sequences(const std::string& data) {
  std::vector<der_bytes> found;
  // The tag reader takes a non-const pointer and advances it; the bytes themselves are only read.
  auto* position = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  const unsigned char* end = position + data.size();
  while (position < end) {
    unsigned char* start = position;
    std::size_t length = 0;
    // On success `position` has moved past the tag and length bytes and `length` holds the
    // contents length, so adding it lands on the next element; for 30 03 02 01 05 the element kept
    // is all five bytes.
    if (mbedtls_asn1_get_tag(&position, end, &length,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
      break;
    }
    position += length;
    found.emplace_back(start, position);
  }
  return found;
}

bool is_certificate(const der_bytes& der) {
  x509_chain chain;
  // The parsed certificate must span the candidate exactly, so a candidate with bytes beyond its
  // certificate is refused.
  return add_certificate(chain, der) && chain.get()->raw.len == der.size();
}

bool is_revocation_list(const der_bytes& der) {
  x509_crl_list list;
  return mbedtls_x509_crl_parse_der(list.get(), der.data(), der.size()) == 0;
}

// No password is passed, so an encrypted key never parses here.
bool parse_private_key(pk_key& key, const der_bytes& der) {
  return mbedtls_pk_parse_key(key.get(), der.data(), der.size(), nullptr, 0, system_random,
                              nullptr) == 0;
}

// Two lowercase hex digits per byte; 0x0a becomes "0a", and `pair` holds both digits plus the
// terminating null.
std::string hex_of(const unsigned char* digest, std::size_t length) {
  std::string hex;
  hex.reserve(2 * length);
  for (std::size_t index = 0; index < length; ++index) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", digest[index]);
    hex += pair;
  }
  return hex;
}

// Fields are printed as mbedtls holds them, giving for example "2030-01-31 23:59:59 UTC".
std::string time_text(const mbedtls_x509_time& time) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d UTC", time.year, time.mon,
                time.day, time.hour, time.min, time.sec);
  return text;
}

// The GeneralName tags of a subjectAltName entry (context-specific, primitive).
constexpr unsigned char san_dns_name = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
constexpr unsigned char san_uri = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 6;
constexpr unsigned char san_ip_address = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

// Calls `take(tag, contents)` for every entry of the certificate's subjectAltName.
template <typename Take>
void for_each_alt_name(const der_bytes& certificate, Take take) {
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return;
  }
  // The list head is stored inside the certificate, so a null buffer marks a certificate without
  // subjectAltName entries.
  for (const mbedtls_x509_sequence* name = &chain.get()->subject_alt_names;
       name != nullptr && name->buf.p != nullptr; name = name->next) {
    take(static_cast<unsigned char>(name->buf.tag),
         std::string_view(reinterpret_cast<const char*>(name->buf.p), name->buf.len));
  }
}

std::string address_text(std::string_view raw) {
  char text[INET6_ADDRSTRLEN] = {};
  // Only 4-byte (IPv4) and 16-byte (IPv6) addresses convert; any other length gives an empty
  // string, which host_names_of drops.
  const int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC || inet_ntop(family, raw.data(), text, sizeof(text)) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace

// Empty data or data with no parseable certificate gives an empty vector; the order of the input
// is kept.
std::vector<der_bytes> certificates_in(const std::string& data) {
  std::vector<der_bytes> candidates =
      looks_like_pem(data) ? pem_blocks(data, "CERTIFICATE") : der_sequences(data);
  std::vector<der_bytes> found;
  for (der_bytes& candidate : candidates) {
    if (is_certificate(candidate)) {
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

std::vector<der_bytes> revocation_lists_in(const std::string& data) {
  std::vector<der_bytes> candidates =
      looks_like_pem(data) ? pem_blocks(data, "X509 CRL") : std::vector<der_bytes>{as_bytes(data)};
  std::vector<der_bytes> found;
  for (der_bytes& candidate : candidates) {
    if (is_revocation_list(candidate)) {
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

std::optional<der_bytes> private_key_in(const std::string& data) {
  std::vector<der_bytes> candidates;
  if (looks_like_pem(data)) {
    // Candidates are tried label by label in this order, so a "PRIVATE KEY" block is returned
    // before any "RSA PRIVATE KEY" or "EC PRIVATE KEY" block; the result is the candidate's DER,
    // not a parsed key.
    for (const char* label : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
      for (der_bytes& block : pem_blocks(data, label)) {
        candidates.push_back(std::move(block));
      }
    }
  } else {
    candidates.push_back(as_bytes(data));
  }
  for (der_bytes& candidate : candidates) {
    pk_key key;
    // A certificate is no key, and an encrypted key does not parse without its password.
    if (parse_private_key(key, candidate)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

key_kind key_kind_of_certificate(const der_bytes& certificate) {
  x509_chain chain;
  // A certificate that does not parse also counts as other.
  return add_certificate(chain, certificate) &&
                 mbedtls_pk_get_type(&chain.get()->pk) == MBEDTLS_PK_RSA
             ? key_kind::rsa
             : key_kind::other;
}

key_kind key_kind_of_private_key(const der_bytes& private_key) {
  pk_key key;
  return parse_private_key(key, private_key) && mbedtls_pk_get_type(key.get()) == MBEDTLS_PK_RSA
             ? key_kind::rsa
             : key_kind::other;
}

bool key_matches_certificate(const der_bytes& private_key, const der_bytes& certificate) {
  x509_chain chain;
  pk_key key;
  // False when either side fails to parse, as well as when the certificate's public key does not
  // pair with the private key.
  return add_certificate(chain, certificate) && parse_private_key(key, private_key) &&
         mbedtls_pk_check_pair(&chain.get()->pk, key.get(), system_random, nullptr) == 0;
}

// Hashes exactly the bytes given, without parsing them; the result is 40 hex characters, and 64
// for SHA-256.
std::string sha1_thumbprint(const der_bytes& der) {
  std::array<unsigned char, 20> digest{};
  mbedtls_sha1(der.data(), der.size(), digest.data());
  return hex_of(digest.data(), digest.size());
}

std::string sha256_thumbprint(const der_bytes& der) {
  std::array<unsigned char, 32> digest{};
  mbedtls_sha256(der.data(), der.size(), digest.data(), 0);
  return hex_of(digest.data(), digest.size());
}

// Reads "SHA-1 <40 hex>, SHA-256 <64 hex>".
std::string thumbprints_of(const der_bytes& der) {
  return "SHA-1 " + sha1_thumbprint(der) + ", SHA-256 " + sha256_thumbprint(der);
}

validity_dates validity_of(const der_bytes& certificate) {
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return {};
  }
  return {time_text(chain.get()->valid_from), time_text(chain.get()->valid_to)};
}

// The same end date as validity_of, in ISO 8601 with a Z suffix, such as "2030-01-31T23:59:59Z".
std::string not_after_iso8601(const der_bytes& certificate) {
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return {};
  }
  const mbedtls_x509_time& time = chain.get()->valid_to;
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.mon, time.day,
                time.hour, time.min, time.sec);
  return text;
}

std::string subject_of(const der_bytes& certificate) {
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return {};
  }
  std::array<char, 1024> text{};
  // A negative result, such as when the name does not fit the 1024 bytes, gives an empty string,
  // as does an empty name.
  const int length = mbedtls_x509_dn_gets(text.data(), text.size(), &chain.get()->subject);
  return length > 0 ? std::string(text.data(), static_cast<std::size_t>(length)) : std::string();
}

subject_names subject_names_of(const der_bytes& certificate) {
  subject_names names;
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return names;
  }
  for (const mbedtls_x509_name* name = &chain.get()->subject; name != nullptr; name = name->next) {
    const std::string value(reinterpret_cast<const char*>(name->val.p), name->val.len);
    // Only the first common name and first organization are kept; values are the attribute's raw
    // bytes, not decoded.
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0 && names.common_name.empty()) {
      names.common_name = value;
    } else if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_ORGANIZATION, &name->oid) == 0 &&
               names.organization.empty()) {
      names.organization = value;
    }
  }
  return names;
}

bool is_valid_now(const der_bytes& certificate) {
  x509_chain chain;
  // The certificate must have neither expired nor be not yet valid, both judged by the current
  // clock.
  return add_certificate(chain, certificate) &&
         mbedtls_x509_time_is_past(&chain.get()->valid_to) == 0 &&
         mbedtls_x509_time_is_future(&chain.get()->valid_from) == 0;
}

long days_left(const der_bytes& certificate) {
  x509_chain chain;
  if (!add_certificate(chain, certificate)) {
    return 0;
  }
  const mbedtls_x509_time& end = chain.get()->valid_to;
  std::tm until{};
  until.tm_year = end.year - 1900;
  until.tm_mon = end.mon - 1;
  until.tm_mday = end.day;
  until.tm_hour = end.hour;
  until.tm_min = end.min;
  until.tm_sec = end.sec;
  // timegm reads the fields as UTC, matching certificate times.
  const double seconds = std::difftime(timegm(&until), std::time(nullptr));
  // floor rounds toward the past: 36 hours left gives 1, and one hour past expiry gives -1; an
  // unparseable certificate gives 0, the same as expiring within a day.
  return static_cast<long>(std::floor(seconds / 86400.0));
}

std::string application_uri_of(const der_bytes& certificate) {
  std::string uri;
  for_each_alt_name(certificate, [&](unsigned char tag, std::string_view contents) {
    // The first URI entry wins; later ones are ignored.
    if (tag == san_uri && uri.empty()) {
      uri = contents;
    }
  });
  return uri;
}

host_names host_names_of(const der_bytes& certificate) {
  host_names names;
  for_each_alt_name(certificate, [&](unsigned char tag, std::string_view contents) {
    // Every DNS entry is kept, in certificate order.
    if (tag == san_dns_name) {
      names.dns_names.emplace_back(contents);
    } else if (tag == san_ip_address) {
      if (std::string address = address_text(contents); !address.empty()) {
        names.addresses.push_back(std::move(address));
      }
    }
  });
  return names;
}

}  // namespace opcua
