/*
 * Decides with mbedTLS whether a certificate a server presented is trusted.
 * check_server_certificate parses the presented bytes into a chain, leaf first; a leaf equal to
 * one of the trusted certificates is pinned and only its dates are checked. Any other leaf goes to
 * check_through_authority, which verifies the chain against the trusted certificates as
 * authorities, records mbedTLS's per-certificate flags through keep_link, then checks dates, the
 * host, the application URI and revocation, in that order. The first failure becomes the verdict's
 * status with what was found; the expected host and URI are copied into every verdict.
 */
#include "server_trust.h"

#include <arpa/inet.h>
#include <mbedtls/x509.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mbedtls_owners.h"

namespace opcua {
namespace {

// One certificate of the chain that mbedTLS built, leaf first, and what it found wrong with it
// (the flags at a certificate also carry the verdict on its CA's revocation list).
struct chain_link {
  std::vector<unsigned char> subject_raw;
  std::string subject;
  std::uint32_t flags = 0;
};

// Called by mbedTLS for each certificate of the chain it built, depth 0 being the leaf; resizing
// lets depths arrive in any order. Returning 0 keeps verification going and leaves the flags as
// mbedTLS set them.
int keep_link(void* links, mbedtls_x509_crt* certificate, int depth, std::uint32_t* flags) {
  auto& chain = *static_cast<std::vector<chain_link>*>(links);
  if (chain.size() <= static_cast<std::size_t>(depth)) {
    chain.resize(static_cast<std::size_t>(depth) + 1);
  }
  chain_link& link = chain[static_cast<std::size_t>(depth)];
  link.subject_raw.assign(certificate->subject_raw.p,
                          certificate->subject_raw.p + certificate->subject_raw.len);
  // A subject longer than the buffer, or one mbedTLS cannot format, leaves link.subject empty.
  std::array<char, 1024> subject{};
  if (mbedtls_x509_dn_gets(subject.data(), subject.size(), &certificate->subject) > 0) {
    link.subject = subject.data();
  }
  link.flags = *flags;
  return 0;
}

trust_verdict refused(UA_StatusCode status, std::string found = {}) {
  trust_verdict verdict;
  verdict.status = status;
  verdict.found = std::move(found);
  return verdict;
}

// Used for a pinned leaf only: refused when now is past valid_to or before valid_from.
bool not_valid_now(const mbedtls_x509_crt& certificate) {
  return mbedtls_x509_time_is_past(&certificate.valid_to) != 0 ||
         mbedtls_x509_time_is_future(&certificate.valid_from) != 0;
}

constexpr std::uint32_t time_flags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
constexpr std::uint32_t revocation_list_flags =
    MBEDTLS_X509_BADCRL_NOT_TRUSTED | MBEDTLS_X509_BADCRL_EXPIRED | MBEDTLS_X509_BADCRL_FUTURE |
    MBEDTLS_X509_BADCRL_BAD_MD | MBEDTLS_X509_BADCRL_BAD_PK | MBEDTLS_X509_BADCRL_BAD_KEY;

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& item : texts) {
    text += (text.empty() ? "" : ", ") + item;
  }
  // {"a", "b"} gives "a, b"; an empty list gives "none".
  return text.empty() ? "none" : text;
}

// The address `text` stands for (4 or 16 bytes), or nothing when it is a name.
std::vector<unsigned char> address_bytes(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return {bytes.begin(), bytes.begin() + 4};
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    return {bytes.begin(), bytes.end()};
  }
  return {};
}

// A DNS name of a certificate matches the host exactly (letter case aside), or as a wildcard
// "*.example" standing for one label.
bool dns_name_matches(const std::string& name, const std::string& host) {
  // "*.example.org" against host "plc.example.org": the dot is at 3, and ".example.org" equals
  // ".example.org" ignoring case, a match. Host "a.b.example.org" compares ".b.example.org" and
  // fails, so the wildcard covers exactly one label; a host starting with "." fails.
  if (name.size() > 2 && name.compare(0, 2, "*.") == 0) {
    const std::size_t dot = host.find('.');
    return dot != std::string::npos && dot > 0 &&
           strcasecmp(name.c_str() + 1, host.c_str() + dot) == 0;
  }
  return strcasecmp(name.c_str(), host.c_str()) == 0;
}

// Whether the certificate names the host; `found` gets what it names instead.
bool names_host(const der_bytes& certificate, const std::string& host, std::string& found) {
  const host_names names = host_names_of(certificate);
  const std::vector<unsigned char> address = address_bytes(host);
  bool matches = false;
  // An address host is compared only with the certificate's IP addresses and a name only with its
  // DNS names, by bytes after parsing, so "::1" and "0:0::1" match.
  if (!address.empty()) {
    for (const std::string& named : names.addresses) {
      matches = matches || address_bytes(named) == address;
    }
  } else {
    for (const std::string& named : names.dns_names) {
      matches = matches || dns_name_matches(named, host);
    }
  }
  if (!matches) {
    std::vector<std::string> all = names.dns_names;
    all.insert(all.end(), names.addresses.begin(), names.addresses.end());
    found = joined(all);
  }
  return matches;
}

bool has_revocation_list_of(const x509_crl_list& lists, const chain_link& authority) {
  // Stops at an entry with no raw data, such as the head of a list nothing was parsed into. The
  // issuer's DER bytes must equal the authority's subject bytes exactly.
  for (const mbedtls_x509_crl* list = lists.get(); list != nullptr && list->raw.p != nullptr;
       list = list->next) {
    if (list->issuer_raw.len == authority.subject_raw.size() &&
        std::memcmp(list->issuer_raw.p, authority.subject_raw.data(), list->issuer_raw.len) == 0) {
      return true;
    }
  }
  return false;
}

// The verdict on revocation over the chain: each CA's list present and usable, no certificate
// revoked.
trust_verdict check_revocation(const std::vector<chain_link>& chain, const x509_crl_list& lists) {
  // The verdict on the list of the CA at depth d is carried by the flags at depth d-1, the
  // certificate it issued. Each CA, the root included, must have a list that mbedTLS accepted, or
  // revocation is unknown and the CA is named.
  for (std::size_t depth = 1; depth < chain.size(); ++depth) {
    const bool unusable = (chain[depth - 1].flags & revocation_list_flags) != 0;
    if (unusable || !has_revocation_list_of(lists, chain[depth])) {
      return refused(UA_STATUSCODE_BADCERTIFICATEREVOCATIONUNKNOWN, chain[depth].subject);
    }
  }
  // Revocation is looked at only once every list is usable: a revoked leaf and a revoked CA get
  // different statuses.
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    if ((chain[depth].flags & MBEDTLS_X509_BADCERT_REVOKED) != 0) {
      return refused(depth == 0 ? UA_STATUSCODE_BADCERTIFICATEREVOKED
                                : UA_STATUSCODE_BADCERTIFICATEISSUERREVOKED,
                     chain[depth].subject);
    }
  }
  return {};
}

trust_verdict check_through_authority(x509_chain& presented, const der_bytes& leaf,
                                      const trust_list& trusted, const expected_server& expected) {
  x509_chain authorities;
  for (const der_bytes& certificate : trusted.certificates) {
    add_certificate(authorities, certificate);
  }
  x509_crl_list lists;
  for (const der_bytes& list : trusted.revocation_lists) {
    // The parse result is not checked: a list that fails to parse is simply absent, and
    // check_revocation then finds no list for its CA.
    mbedtls_x509_crl_parse_der(lists.get(), list.data(), list.size());
  }
  std::vector<chain_link> chain;
  std::uint32_t flags = 0;
  // The return value is not used; the verdict rests on the overall flags and on the per-depth
  // flags keep_link recorded.
  mbedtls_x509_crt_verify_with_profile(presented.get(), authorities.get(), lists.get(),
                                       &mbedtls_x509_crt_profile_default, nullptr, &flags,
                                       keep_link, &chain);
  // A chain of fewer than two links means no authority stood above the leaf, which is refused as
  // untrusted even if mbedTLS set no such flag.
  if ((flags & (MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_BAD_MD |
                MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY)) != 0 ||
      chain.size() < 2) {
    return refused(UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
  }
  // The leaf's dates are checked before its issuers', so a leaf and a CA both expired gives the
  // leaf's status.
  if ((chain[0].flags & time_flags) != 0) {
    return refused(UA_STATUSCODE_BADCERTIFICATETIMEINVALID);
  }
  for (std::size_t depth = 1; depth < chain.size(); ++depth) {
    if ((chain[depth].flags & time_flags) != 0) {
      return refused(UA_STATUSCODE_BADCERTIFICATEISSUERTIMEINVALID, chain[depth].subject);
    }
  }
  trust_verdict verdict;
  if (!names_host(leaf, expected.host, verdict.found)) {
    verdict.status = UA_STATUSCODE_BADCERTIFICATEHOSTNAMEINVALID;
    return verdict;
  }
  const std::string uri = application_uri_of(leaf);
  // An empty expected URI always refuses, so a chain is accepted only when the server's
  // application URI is known; found gets the leaf's URI or "none".
  if (expected.application_uri.empty() || uri != expected.application_uri) {
    return refused(UA_STATUSCODE_BADCERTIFICATEURIINVALID, uri.empty() ? "none" : uri);
  }
  return check_revocation(chain, lists);
}

}  // namespace

der_bytes leaf_certificate(const der_bytes& presented) {
  std::vector<der_bytes> certificates =
      certificates_in(std::string(presented.begin(), presented.end()));
  // The first certificate in the presented bytes, or empty bytes when none parses.
  return certificates.empty() ? der_bytes{} : std::move(certificates.front());
}

trust_verdict check_server_certificate(const der_bytes& presented, const trust_list& trusted,
                                       const expected_server& expected) {
  const std::vector<der_bytes> certificates =
      certificates_in(std::string(presented.begin(), presented.end()));
  x509_chain chain;
  for (const der_bytes& certificate : certificates) {
    add_certificate(chain, certificate);
  }
  // The chain is built first, so chain.get() is filled for any non-empty list used below.
  if (certificates.empty()) {
    return refused(UA_STATUSCODE_BADCERTIFICATEINVALID);
  }
  const der_bytes& leaf = certificates.front();
  trust_verdict verdict;
  // Exact byte equality with a trusted certificate pins the leaf: host, application URI and
  // revocation are then not checked, only its dates.
  if (std::find(trusted.certificates.begin(), trusted.certificates.end(), leaf) !=
      trusted.certificates.end()) {
    verdict.pinned = true;
    if (not_valid_now(*chain.get())) {
      verdict.status = UA_STATUSCODE_BADCERTIFICATETIMEINVALID;
    }
  } else {
    verdict = check_through_authority(chain, leaf, trusted, expected);
  }
  verdict.expected_host = expected.host;
  verdict.expected_uri = expected.application_uri;
  return verdict;
}

}  // namespace opcua
