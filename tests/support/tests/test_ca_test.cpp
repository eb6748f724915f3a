#include "quorvane/testing/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace quorvane::testing {
namespace {

struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, CertFree>;

Cert read_cert(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf_pem` against a store holding only `ca_pem`, with the host or IP check OpenSSL's TLS
// client would apply; returns the X509_V_* result.
int verify(const std::string& ca_pem, const std::string& leaf_pem, const std::string& host,
           const std::string& ip) {
    Cert ca = read_cert(ca_pem);
    Cert leaf = read_cert(leaf_pem);
    EXPECT_TRUE(ca && leaf);
    if (!ca || !leaf) return -1;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCa, VerifiesLeavesForTheirNamesOnly) {
    const TestCa& ca = TestCa::instance();
    const TestCertificate leaf = ca.issue({"localhost", "imap.test"}, {"127.0.0.1", "::1"});
    const TestCertificate other = TestCa::self_signed({"localhost"}, {"127.0.0.1"});
    const TestCertificate expired = ca.issue_expired({"localhost"}, {});
    const struct {
        const char* name;
        const std::string* leaf_pem;
        std::string host;
        std::string ip;
        int want;
    } cases[] = {
        {"first_dns_name", &leaf.certificate_pem, "localhost", "", X509_V_OK},
        {"second_dns_name", &leaf.certificate_pem, "imap.test", "", X509_V_OK},
        {"ipv4_literal", &leaf.certificate_pem, "", "127.0.0.1", X509_V_OK},
        {"ipv6_literal", &leaf.certificate_pem, "", "::1", X509_V_OK},
        {"other_host", &leaf.certificate_pem, "smtp.test", "", X509_V_ERR_HOSTNAME_MISMATCH},
        {"other_ip", &leaf.certificate_pem, "", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"self_signed", &other.certificate_pem, "localhost", "", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"expired", &expired.certificate_pem, "localhost", "", X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(ca.certificate_pem(), *c.leaf_pem, c.host, c.ip), c.want);
    }
}

TEST(TestCa, OneCaPerProcessAndFreshLeafKeys) {
    EXPECT_EQ(&TestCa::instance(), &TestCa::instance());
    const TestCertificate a = TestCa::instance().issue({"localhost"}, {});
    const TestCertificate b = TestCa::instance().issue({"localhost"}, {});
    EXPECT_NE(a.private_key_pem, b.private_key_pem);
    EXPECT_NE(a.certificate_pem, b.certificate_pem);
    EXPECT_TRUE(a.private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(TestCa::instance().certificate_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST(TestCa, CaCertificateIsAnAuthority) {
    Cert ca = read_cert(TestCa::instance().certificate_pem());
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    Cert leaf = read_cert(TestCa::instance().issue({"localhost"}, {}).certificate_pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
}

}  // namespace
}  // namespace quorvane::testing
