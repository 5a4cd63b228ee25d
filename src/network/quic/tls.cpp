// The server's in-memory certificate.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gnutls/crypto.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "network/quic/quic.h"

namespace zembra::quic {
namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Owns a buffer that a GnuTLS export call allocates into `d`, so it is released with gnutls_free
// on every return path. str() copies by size because DER data can contain zero bytes.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

}  // namespace

// Makes a P-256 key and a version 3 certificate for `dns_name`, signs the certificate with that
// same key and returns both as DER bytes. Nothing is written to disk here.
Result<Certificate> make_self_signed(std::string_view dns_name) {
  gnutls_x509_privkey_t key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&key); rv < 0) return fail(gnutls_text(rv));
  std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key_guard(key,
                                                                                           gnutls_x509_privkey_deinit);
  if (int rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0) {
    return fail(gnutls_text(rv));
  }
  gnutls_x509_crt_t crt = nullptr;
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return fail(gnutls_text(rv));
  std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> crt_guard(crt, gnutls_x509_crt_deinit);

  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed, so a set top bit would read as negative: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;  // a positive number
  const std::time_t now = std::time(nullptr);
  // The first failing call leaves its code in `rv`, which skips the later steps and reaches the
  // single check after the signing.
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Starting a day in the past lets a peer whose clock runs behind accept the certificate.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 3650LL * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                              static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET);
  }
  // Subject and issuer are the same certificate. Signing comes last because the signature covers
  // the fields set above.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail(gnutls_text(rv));

  Datum cert_der, key_der;
  if (rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der.d); rv < 0) return fail(gnutls_text(rv));
  if (rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d); rv < 0) {
    return fail(gnutls_text(rv));
  }
  return Certificate{cert_der.str(), key_der.str()};
}

}  // namespace zembra::quic
