/*
 * Reads certificates, private keys and revocation lists from files in PEM or raw DER form, and
 * pulls facts out of certificates with a small DER walker. element_at and children_of parse one
 * level of tag, length and contents inside given bounds; signed_part, certificate_field and the
 * is_ checks build on them to recognise a structure by its shape alone, with no signature checked.
 * The file loaders read a whole file through read_file, cut PEM blocks out by label, decode their
 * base64, and keep only the candidates that pass a shape check. The extractors return an empty
 * string or empty dates when the certificate does not parse, while an unreadable file is a
 * std::filesystem::filesystem_error from read_file.
 */
#include "opcua_security.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

// SHA-256 from mbedtls, the library the OPC UA library encrypts with. Its headers are not part
// of the runtime we ship, so the one function is declared here (mbedtls 3.x).
extern "C" int mbedtls_sha256(const unsigned char* input, std::size_t length, unsigned char* output,
                              int is224);

namespace opcua {
namespace {

// One DER element inside `data`: its tag, where its contents begin and how long they are.
struct der_element {
  // The identifier byte as read; only one byte is taken, so the constants below compare against it
  // directly.
  unsigned char tag = 0;
  // Offset into the whole buffer, not into the parent element, so an element can be handed to any
  // helper with the same buffer.
  std::size_t contents = 0;
  std::size_t length = 0;
  std::size_t end() const { return contents + length; }
};

// The element at `offset`, when a whole one (definite length) fits before `limit`.
std::optional<der_element> element_at(const der_bytes& data, std::size_t offset,
                                      std::size_t limit) {
  // At least the tag and the first length byte must fit, so that the two reads below stay inside
  // the limit.
  if (offset + 2 > limit) {
    return std::nullopt;
  }
  der_element element;
  element.tag = data[offset];
  std::size_t position = offset + 1;
  const unsigned char first = data[position++];
  // Short form: the byte is the length itself. Long form: its low seven bits count the big-endian
  // length bytes that follow; 0x82 0x01 0x00 gives 256, with the contents four bytes after the
  // tag. A count of 0 is the indefinite form, which is refused.
  if (first < 0x80) {
    element.length = first;
  } else {
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > sizeof(std::size_t) || position + count > limit) {
      return std::nullopt;
    }
    for (std::size_t index = 0; index < count; ++index) {
      element.length = (element.length << 8) | data[position++];
    }
  }
  element.contents = position;
  // Compared against the room left rather than position + length, so a huge declared length cannot
  // wrap around and pass.
  if (element.length > limit - position) {
    return std::nullopt;
  }
  return element;
}

// The elements directly inside a constructed element.
std::vector<der_element> children_of(const der_bytes& data, const der_element& parent) {
  std::vector<der_element> children;
  std::size_t offset = parent.contents;
  // Siblings follow each other back to back, each bounded by the parent's end.
  while (offset < parent.end()) {
    const std::optional<der_element> child = element_at(data, offset, parent.end());
    // One malformed child empties the whole list, so callers see a damaged structure as having no
    // children and fall through to their own empty result.
    if (!child) {
      return {};
    }
    children.push_back(*child);
    offset = child->end();
  }
  return children;
}

constexpr unsigned char der_integer = 0x02;
constexpr unsigned char der_bit_string = 0x03;
constexpr unsigned char der_octet_string = 0x04;
constexpr unsigned char der_object_identifier = 0x06;
constexpr unsigned char der_sequence = 0x30;
constexpr unsigned char der_version_tag = 0xa0;     // [0]: a certificate's explicit version
constexpr unsigned char der_extensions_tag = 0xa3;  // [3]: a certificate's extensions
constexpr unsigned char der_uri_tag = 0x86;         // [6]: a GeneralName's URI

// The whole of `data` as one SEQUENCE; nothing when it is not exactly that.
std::optional<der_element> whole_sequence(const der_bytes& data) {
  const std::optional<der_element> outer = element_at(data, 0, data.size());
  // Trailing bytes after the outer SEQUENCE also refuse the data.
  if (!outer || outer->tag != der_sequence || outer->end() != data.size()) {
    return std::nullopt;
  }
  return outer;
}

// A signed structure (certificate or revocation list): a SEQUENCE of the signed part (a
// SEQUENCE), the signature algorithm (a SEQUENCE) and the signature (a BIT STRING).
std::optional<der_element> signed_part(const der_bytes& data) {
  const std::optional<der_element> outer = whole_sequence(data);
  if (!outer) {
    return std::nullopt;
  }
  const std::vector<der_element> parts = children_of(data, *outer);
  // Exactly three parts, so a key or other SEQUENCE with a different layout is not taken for a
  // signed structure.
  if (parts.size() != 3 || parts[0].tag != der_sequence || parts[1].tag != der_sequence ||
      parts[2].tag != der_bit_string) {
    return std::nullopt;
  }
  return parts[0];
}

// A certificate's signed field counted from the serial number (0), past the optional explicit
// version: signature 1, issuer 2, validity 3, subject 4; none unless it is a SEQUENCE.
std::optional<der_element> certificate_field(const der_bytes& certificate, std::size_t position) {
  const std::optional<der_element> signed_data = signed_part(certificate);
  if (!signed_data) {
    return std::nullopt;
  }
  const std::vector<der_element> fields = children_of(certificate, *signed_data);
  // The version [0] is optional, so every later field shifts by one when it is present: validity
  // (3) is fields[3] without a version and fields[4] with one.
  const std::size_t index =
      position + (!fields.empty() && fields[0].tag == der_version_tag ? 1 : 0);
  if (fields.size() <= index || fields[index].tag != der_sequence) {
    return std::nullopt;
  }
  return fields[index];
}

bool is_certificate(const der_bytes& data) {
  const std::optional<der_element> signed_data = signed_part(data);
  if (!signed_data) {
    return false;
  }
  const std::vector<der_element> fields = children_of(data, *signed_data);
  // version (v3) or serial number first; then signature, issuer, validity, subject, key.
  return fields.size() >= 6 && (fields[0].tag == der_version_tag || fields[0].tag == der_integer);
}

// PKCS#1 (RSAPrivateKey) and PKCS#8 (PrivateKeyInfo) both begin with version INTEGER 0; a
// certificate, which would also pass the library's own parse as "DER", does not.
bool is_private_key(const der_bytes& data) {
  const std::optional<der_element> outer = whole_sequence(data);
  if (!outer) {
    return false;
  }
  const std::vector<der_element> fields = children_of(data, *outer);
  // The version INTEGER must be one byte of value 0; a certificate's first field is the [0] tag or
  // a serial number, so it fails here.
  return fields.size() >= 3 && fields[0].tag == der_integer && fields[0].length == 1 &&
         data[fields[0].contents] == 0;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 text (whitespace ignored, "=" ends it) as bytes; nothing for any other character.
std::optional<der_bytes> base64_decoded(std::string_view text) {
  // Bits accumulate six per character and a byte is taken whenever eight are available: four
  // characters give three bytes, two characters give one byte and the four bits left over are
  // dropped.
  der_bytes bytes;
  unsigned int bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    }
    const int value = base64_value(c);
    if (value < 0) {
      return std::nullopt;
    }
    // Only the low bit_count bits are ever read, so the higher bits that pile up in the unsigned
    // value do not matter.
    bits = (bits << 6) | static_cast<unsigned int>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> bit_count) & 0xff));
    }
  }
  return bytes;
}

// The decoded contents of every PEM block with this label, in file order.
std::vector<der_bytes> pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<der_bytes> blocks;
  std::size_t position = 0;
  while ((position = text.find(begin, position)) != std::string_view::npos) {
    const std::size_t body = position + begin.size();
    // A BEGIN without a matching END ends the scan; blocks already found are kept.
    const std::size_t stop = text.find(end, body);
    if (stop == std::string_view::npos) {
      break;
    }
    // A block whose body is not base64 is skipped and the scan goes on to the next one.
    if (std::optional<der_bytes> decoded = base64_decoded(text.substr(body, stop - body))) {
      blocks.push_back(std::move(*decoded));
    }
    position = stop + end.size();
  }
  return blocks;
}

bool looks_like_pem(std::string_view text) { return text.find("-----BEGIN ") != text.npos; }

der_bytes as_bytes(const std::string& text) { return der_bytes(text.begin(), text.end()); }

// Every certificate in the text: the PEM blocks, or the text itself as DER.
std::vector<der_bytes> certificates_in(const std::string& text) {
  std::vector<der_bytes> found;
  // Any file containing a BEGIN line is treated as PEM only, so a DER file is never mixed with PEM
  // blocks; text that passes no check yields an empty list.
  std::vector<der_bytes> candidates = looks_like_pem(text) ? pem_blocks(text, "CERTIFICATE")
                                                           : std::vector<der_bytes>{as_bytes(text)};
  for (der_bytes& candidate : candidates) {
    if (is_certificate(candidate)) {
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

std::vector<der_bytes> revocation_lists_in(const std::string& text) {
  std::vector<der_bytes> found;
  std::vector<der_bytes> candidates =
      looks_like_pem(text) ? pem_blocks(text, "X509 CRL") : std::vector<der_bytes>{as_bytes(text)};
  for (der_bytes& candidate : candidates) {
    // A revocation list is accepted on the signed-structure shape alone, with no check of its
    // fields.
    if (signed_part(candidate)) {
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  // A folder opens as a file on Linux and then reads as nothing: refused as what it is.
  std::error_code status_error;
  // The error code is taken so that a path whose status cannot be read goes on to the open below
  // and fails there.
  if (std::filesystem::is_directory(path, status_error)) {
    throw std::filesystem::filesystem_error("cannot read the file", path,
                                            std::make_error_code(std::errc::is_a_directory));
  }
  // Cleared so that a failed open reports its own errno, and EIO when the stream set none.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error(
        "cannot read the file", path,
        std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // bad() means a read error; reaching the end of the file only sets eof and fail, which are
  // expected here.
  if (file.bad()) {
    throw std::filesystem::filesystem_error("cannot read the file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return text;
}

std::optional<der_bytes> certificate_from_file(const std::filesystem::path& path) {
  std::vector<der_bytes> certificates = certificates_in(read_file(path));
  if (certificates.empty()) {
    return std::nullopt;
  }
  // Only the first certificate in file order is returned; any others in the file are ignored.
  return std::move(certificates.front());
}

std::optional<der_bytes> private_key_from_file(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  std::vector<der_bytes> candidates;
  if (looks_like_pem(text)) {
    // PKCS#8 blocks are gathered before PKCS#1 ones, so with both present the PKCS#8 key is the
    // one returned.
    for (const char* label : {"PRIVATE KEY", "RSA PRIVATE KEY"}) {
      std::vector<der_bytes> blocks = pem_blocks(text, label);
      std::move(blocks.begin(), blocks.end(), std::back_inserter(candidates));
    }
  } else {
    candidates.push_back(as_bytes(text));
  }
  for (der_bytes& candidate : candidates) {
    if (is_private_key(candidate)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

trust_list trust_list_from_folder(const std::filesystem::path& folder) {
  trust_list trusted;
  std::vector<std::filesystem::path> files;
  // directory_iterator throws std::filesystem::filesystem_error when the folder cannot be opened,
  // and so does read_file for any file below; one bad file fails the whole list.
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  // In name order, so that the same folder always gives the same list.
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    const std::string text = read_file(file);
    // Files ending in .crl go to the revocation lists and every other regular file to the
    // certificates; contents that pass no shape check are dropped without an error.
    std::vector<der_bytes> found =
        file.extension() == ".crl" ? revocation_lists_in(text) : certificates_in(text);
    std::vector<der_bytes>& into =
        file.extension() == ".crl" ? trusted.revocation_lists : trusted.certificates;
    std::move(found.begin(), found.end(), std::back_inserter(into));
  }
  return trusted;
}

std::string sha256_thumbprint(const der_bytes& der) {
  std::array<unsigned char, 32> digest{};
  // The last argument 0 selects SHA-256 rather than SHA-224, and the 32-byte digest is formatted
  // below as 64 lowercase hex digits.
  mbedtls_sha256(der.data(), der.size(), digest.data(), 0);
  std::string hex;
  for (const unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    hex += pair;
  }
  return hex;
}

namespace {

// An ASN.1 UTCTime ("YYMMDDHHMMSSZ") or GeneralizedTime ("YYYYMMDDHHMMSSZ") as
// "YYYY-MM-DD HH:MM:SS UTC"; empty for anything else.
std::string time_text(const der_bytes& data, const der_element& time) {
  std::string digits(data.begin() + static_cast<std::ptrdiff_t>(time.contents),
                     data.begin() + static_cast<std::ptrdiff_t>(time.end()));
  // Tag 0x17 is UTCTime, with a two-digit year: 00 to 49 gets the prefix 20 and 50 to 99 gets 19.
  // Tag 0x18 is GeneralizedTime, already four digits.
  if (time.tag == 0x17 && digits.size() == 13) {
    digits = (digits.compare(0, 2, "50") < 0 ? "20" : "19") + digits;
  } else if (time.tag != 0x18 || digits.size() != 15) {
    return {};
  }
  // Only the form ending in Z is accepted, so fractional seconds and local offsets give an empty
  // string.
  if (digits.back() != 'Z' ||
      !std::all_of(digits.begin(), digits.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " +
         digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2) + " UTC";
}

}  // namespace

validity_dates validity_of(const der_bytes& certificate) {
  // Validity is a SEQUENCE of notBefore then notAfter, returned in that order.
  const std::optional<der_element> validity = certificate_field(certificate, 3);
  if (!validity) {
    return {};
  }
  const std::vector<der_element> times = children_of(certificate, *validity);
  if (times.size() != 2) {
    return {};
  }
  return {time_text(certificate, times[0]), time_text(certificate, times[1])};
}

namespace {

// The short name of a distinguished name's attribute type, or its OID in dotted form.
std::string attribute_name(const der_bytes& data, const der_element& oid) {
  static const std::vector<std::pair<der_bytes, const char*>> names{
      {{0x55, 0x04, 0x03}, "CN"},
      {{0x55, 0x04, 0x06}, "C"},
      {{0x55, 0x04, 0x07}, "L"},
      {{0x55, 0x04, 0x08}, "ST"},
      {{0x55, 0x04, 0x0a}, "O"},
      {{0x55, 0x04, 0x0b}, "OU"},
      {{0x09, 0x92, 0x26, 0x89, 0x93, 0xf2, 0x2c, 0x64, 0x01, 0x19}, "DC"}};
  const der_bytes value(data.begin() + static_cast<std::ptrdiff_t>(oid.contents),
                        data.begin() + static_cast<std::ptrdiff_t>(oid.end()));
  // A known attribute type returns its short name; any other is rendered as dotted numbers below.
  for (const auto& [encoded, name] : names) {
    if (encoded == value) {
      return name;
    }
  }
  std::string dotted;
  unsigned long arc = 0;
  for (std::size_t index = 0; index < value.size(); ++index) {
    // Each subidentifier is base-128 with the high bit marking continuation: 0x86 0x48 gives (6 <<
    // 7) | 0x48 = 840.
    arc = (arc << 7) | (value[index] & 0x7f);
    if ((value[index] & 0x80) != 0) {
      continue;
    }
    // The first subidentifier packs two arcs as 40 * first + second, with first at most 2: 42
    // gives 1.2, and 120 gives 2.40.
    dotted += dotted.empty() ? std::to_string(arc / 40 > 2 ? 2 : arc / 40) + "." +
                                   std::to_string(arc - 40 * (arc / 40 > 2 ? 2 : arc / 40))
                             : "." + std::to_string(arc);
    arc = 0;
  }
  return dotted;
}

}  // namespace

std::string subject_of(const der_bytes& certificate) {
  const std::optional<der_element> subject_name = certificate_field(certificate, 4);
  if (!subject_name) {
    return {};
  }
  std::string subject;
  // The name is a SEQUENCE of SETs, each holding attribute SEQUENCEs of an OID and a value; a
  // multi-valued SET adds one entry per attribute.
  for (const der_element& set : children_of(certificate, *subject_name)) {
    for (const der_element& attribute : children_of(certificate, set)) {
      const std::vector<der_element> parts = children_of(certificate, attribute);
      if (parts.size() != 2 || parts[0].tag != der_object_identifier) {
        continue;
      }
      // The value's contents are copied as raw bytes whatever string type they carry, and entries
      // are joined with ", " in certificate order.
      subject += (subject.empty() ? "" : ", ") + attribute_name(certificate, parts[0]) + "=" +
                 std::string(certificate.begin() + static_cast<std::ptrdiff_t>(parts[1].contents),
                             certificate.begin() + static_cast<std::ptrdiff_t>(parts[1].end()));
    }
  }
  return subject;
}

std::string application_uri_of(const der_bytes& certificate) {
  static const der_bytes subject_alt_name{0x55, 0x1d, 0x11};  // OID 2.5.29.17
  const std::optional<der_element> signed_data = signed_part(certificate);
  if (!signed_data) {
    return {};
  }
  for (const der_element& field : children_of(certificate, *signed_data)) {
    // Only the [3] extensions field is looked at; a certificate without it returns an empty
    // string.
    if (field.tag != der_extensions_tag) {
      continue;
    }
    const std::vector<der_element> wrapper = children_of(certificate, field);
    if (wrapper.size() != 1 || wrapper[0].tag != der_sequence) {
      return {};
    }
    for (const der_element& extension : children_of(certificate, wrapper[0])) {
      const std::vector<der_element> parts = children_of(certificate, extension);
      // An extension is an OID, an optional critical BOOLEAN, then an OCTET STRING value, so the
      // value is taken from the last part rather than a fixed index.
      if (parts.size() < 2 || parts[0].tag != der_object_identifier ||
          !std::equal(subject_alt_name.begin(), subject_alt_name.end(),
                      certificate.begin() + static_cast<std::ptrdiff_t>(parts[0].contents),
                      certificate.begin() + static_cast<std::ptrdiff_t>(parts[0].end())) ||
          parts.back().tag != der_octet_string) {
        continue;
      }
      // The OCTET STRING wraps a further DER structure, the GeneralNames SEQUENCE, parsed within
      // the string's own bounds.
      const std::optional<der_element> names =
          element_at(certificate, parts.back().contents, parts.back().end());
      if (!names || names->tag != der_sequence) {
        return {};
      }
      for (const der_element& name : children_of(certificate, *names)) {
        // The first URI entry is the result; DNS names and other entries are passed over.
        if (name.tag == der_uri_tag) {
          return std::string(certificate.begin() + static_cast<std::ptrdiff_t>(name.contents),
                             certificate.begin() + static_cast<std::ptrdiff_t>(name.end()));
        }
      }
    }
  }
  return {};
}

}  // namespace opcua
