/*
 * Builds a P-256 certificate authority in memory with OpenSSL and hands out server certificates,
 * each with a new key, as PEM text. make_certificate does the work for the CA itself and for
 * issued, expired and self-signed leaves; its arguments choose signer, extensions and dates. The
 * constructor stores the CA as two PEM strings, which issue and issue_expired parse again on every
 * call, while self_signed needs neither. Failures that reach fail become exceptions.
 */
#include "quorvane/testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {
namespace {

// The interface returns plain values, and a CA that cannot be made leaves nothing to test; an
// exception lets GoogleTest report the OpenSSL reason against the test that asked for it.
[[noreturn]] void fail(const char* what) {
    std::string text = std::string("test CA: ") + what;
    // Takes the oldest queued error, usually the root cause; a zero code means OpenSSL queued
    // nothing, and the text stays without a reason.
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    // Drops the remaining entries, or a later failure on this thread would report a stale reason.
    ERR_clear_error();
    throw std::runtime_error(text);
}

// These deleters let unique_ptr release OpenSSL handles on every exit, including when fail throws
// halfway through a function.
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// In seconds, 86400, the unit X509_gmtime_adj expects.
constexpr long one_day = 24L * 60 * 60;

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation");
    return key;
}

// The BIO keeps ownership of the bytes behind data, so they are copied into a string while it is
// still alive. The explicit size matters because the buffer is not null-terminated.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing a certificate");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY") in OpenSSL 3.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("writing a private key");
    }
    return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so pem must outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) fail("reading the CA key");
    return key;
}

Cert read_cert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("reading the CA certificate");
    return cert;
}

// Turns OpenSSL configuration text such as "critical,CA:FALSE" into an extension. The context
// supplies the certificates from which "hash" and "keyid" values are computed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("building a certificate extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed here, before the result is checked and fail
    // can throw.
    X509_EXTENSION_free(ext);
    if (added != 1) fail("adding a certificate extension");
}

// Random serials: two certificates of the same issuer with one serial confuse OpenSSL's caches.
void set_random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("random serial");
    // Clearing the top bit also keeps the DER form within 16 bytes, with no leading zero byte: a
    // first byte of 0xC3 becomes 0x43.
    bytes[0] &= 0x7f;  // positive, as RFC 5280 section 4.1.2.2 requires
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) fail("serial");
    BN_free(bn);
}

std::string subject_alt_names(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
    std::string san;
    for (const auto& name : dns_names)
        san += (san.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ip_addresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    return san;
}

// A certificate for `key`, signed by `issuer_key` with `issuer` as issuer name (the certificate
// itself when `issuer` is null: self-signed).
// Validity runs from `not_before` to `not_after` seconds from now.
struct Validity {
    // Starting a day back keeps a new certificate valid for a peer whose clock runs slightly
    // behind.
    long not_before = -one_day;
    long not_after = 365 * one_day;
};

// issuer_key must belong to issuer, or be key itself when issuer is null; signing does not check
// this, and a mismatch shows up only at verification.
Cert make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca, const std::string& san, Validity validity = {}) {
    Cert cert(X509_new());
    if (!cert) fail("allocating a certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    set_random_serial(cert.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Quorvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // Copies the name as it stands, so in the self-signed case both subject entries must already
    // be in place.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (X509_set_pubkey(cert.get(), key) != 1) fail("setting the public key");

    X509* signer = issuer != nullptr ? issuer : cert.get();
    // The order matters: "hash" needs the public key set above, and "keyid:always" copies the
    // signer's subject key identifier, which for a self-signed certificate is the one added here.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        // pathlen:0 lets this CA sign leaves but no intermediate CA beneath it.
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        // ECDHE-ECDSA and TLS 1.3 sign with the leaf key; nothing is encrypted to it.
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature length, so failure is 0 and success is not 1.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("signing a certificate");
    return cert;
}

// Prefers the first DNS name, then the first address; the fixed text serves a leaf requested
// without names.
std::string leaf_common_name(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) {
    if (!dns_names.empty()) return dns_names.front();
    if (!ip_addresses.empty()) return ip_addresses.front();
    return "Quorvane test server";
}

}  // namespace

// One key is both subject and signer, which makes the root self-signed.
TestCa::TestCa() {
    Key key = make_key();
    Cert cert = make_certificate("Quorvane test CA", key.get(), nullptr, key.get(), true, "");
    certificate_pem_ = cert_pem(cert.get());
    private_key_pem_ = key_pem(key.get());
}

// If the constructor throws, the static stays uninitialised and the next call tries again.
const TestCa& TestCa::instance() {
    // A function-local static: initialised once, thread-safe since C++11.
    static const TestCa ca;
    return ca;
}

const std::string& TestCa::certificate_pem() const {
    return certificate_pem_;
}

// Reads the stored PEM without changing the CA, so issued leaves share nothing but their issuer.
TestCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const {
    Key ca_key = read_key(private_key_pem_);
    Cert ca_cert = read_cert(certificate_pem_);
    Key key = make_key();
    Cert cert = make_certificate(leaf_common_name(dns_names, ip_addresses), key.get(), ca_cert.get(),
                                 ca_key.get(), false, subject_alt_names(dns_names, ip_addresses));
    return TestCertificate{.certificate_pem = cert_pem(cert.get()), .private_key_pem = key_pem(key.get())};
}

// Differs from issue in its dates alone: validity ran from 30 days ago to one day ago, so the
// signature still chains to the CA but the period has passed.
TestCertificate TestCa::issue_expired(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) const {
    Key ca_key = read_key(private_key_pem_);
    Cert ca_cert = read_cert(certificate_pem_);
    Key key = make_key();
    Cert cert = make_certificate(leaf_common_name(dns_names, ip_addresses), key.get(), ca_cert.get(),
                                 ca_key.get(), false, subject_alt_names(dns_names, ip_addresses),
                                 Validity{.not_before = -30 * one_day, .not_after = -one_day});
    return TestCertificate{.certificate_pem = cert_pem(cert.get()), .private_key_pem = key_pem(key.get())};
}

// The leaf's own key signs it, so trusting the CA does not make it verify. It still carries
// CA:FALSE and the requested names.
TestCertificate TestCa::self_signed(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses) {
    Key key = make_key();
    Cert cert = make_certificate(leaf_common_name(dns_names, ip_addresses), key.get(), nullptr, key.get(),
                                 false, subject_alt_names(dns_names, ip_addresses));
    return TestCertificate{.certificate_pem = cert_pem(cert.get()), .private_key_pem = key_pem(key.get())};
}

}  // namespace quorvane::testing
