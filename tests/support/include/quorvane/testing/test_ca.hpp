#pragma once
// A certificate authority made at test time, so that TLS tests verify real chains without any key
// material in the repository. Keys are EC P-256; certificates are valid from a day ago for a year.

#include <string>
#include <vector>

namespace quorvane::testing {

struct TestCertificate {
    std::string certificate_pem;  // the leaf certificate alone (the CA is not appended)
    std::string private_key_pem;  // PKCS#8, unencrypted
};

class TestCa {
  public:
    // The CA of this test process, generated on first use; thread-safe.
    [[nodiscard]] static const TestCa& instance();

    // The CA certificate in PEM form, to be trusted by clients (tls::TrustAnchors::only).
    [[nodiscard]] const std::string& certificate_pem() const;

    // A server certificate signed by this CA for the given DNS names and IP addresses
    // (subjectAltName entries), e.g. issue({"localhost", "imap.test"}, {"127.0.0.1"}).
    [[nodiscard]] TestCertificate issue(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) const;

    // Like issue(), but its validity ended yesterday: for telling an expired certificate apart.
    [[nodiscard]] TestCertificate issue_expired(const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) const;

    // A certificate for the same names signed by its own key, which no client trusts.
    [[nodiscard]] static TestCertificate self_signed(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses);

  private:
    TestCa();
    std::string certificate_pem_;
    std::string private_key_pem_;
};

}  // namespace quorvane::testing
