// SPDX-License-Identifier: MIT
#include "WorkerHarness.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace oskel::testing {
namespace {

/// A self-signed certificate for the name "localhost" only, written as PEM files.
void writeCertificate(const fs::path& certificate, const fs::path& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x509 = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from a minute ago until an hour from now, so a run starting within the same second is
    // already inside the period.
    X509_gmtime_adj(X509_getm_notBefore(x509), -60);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    // This pointer belongs to the certificate: entries added through it change the subject in
    // place, and it is not freed separately.
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // The certificate takes its own copy, so the extension is freed here on each pass; -1
        // appends it.
        X509_add_ext(x509, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field set above. The call returns the
    // signature's length, or 0 on failure.
    ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
    FILE* out = std::fopen(certificate.c_str(), "w");
    PEM_write_X509(out, x509);
    std::fclose(out);
    out = std::fopen(key.c_str(), "w");
    // With no cipher given, the key is written unencrypted, so the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

TEST(WorkerTlsTest, NothingGoesToAServerWhoseCertificateFailsAndNoCredentialToOneWithoutTheKey) {
    ScratchFolder scratch;
    const auto certificate = scratch.root() / "server.crt";
    const auto key = scratch.root() / "server.key";
    writeCertificate(certificate, key);

    // A TLS server that records what reached it, and answers what no coordinator would.
    httplib::SSLServer server(certificate.c_str(), key.c_str());
    // Atomic because the handler runs on the server's threads while the test thread reads the
    // counts.
    std::atomic<int> requestsSeen{0};
    std::atomic<int> credentialsSeen{0};
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        ++requestsSeen;
        if (request.has_header("Authorization"))
            ++credentialsSeen;
        response.set_content("hello", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string byName = "https://localhost:" + std::to_string(port);
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(port);

    const struct {
        const char* name;
        std::string url;
        bool trusted; ///< Whether the certificate is among the trusted ones.
        const char* hint;
        // The count is never reset between cases, so their order matters: a case added after the
        // last one starts from 1, not 0.
        int requests; ///< Requests seen by the server after this case.
    } cases[] = {
        {"an untrusted certificate", byName, false, "certificate", 0},
        {"a trusted certificate for another name", byAddress, true, "certificate", 0},
        // Past the certificate, the server must still prove that it holds the coordinator's key.
        {"a trusted certificate for this name", byName, true, "does not understand", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither "none" path is ever created, so OpenSSL's default lookup finds no system
        // certificates and only the test's own can be trusted.
        std::map<std::string, std::string> environment = {
            {"SSL_CERT_DIR", (scratch.root() / "none").string()}};
        environment["SSL_CERT_FILE"] =
            c.trusted ? certificate.string() : (scratch.root() / "none.pem").string();
        const auto result = runWorker(scratch.root() / c.name, c.url, environment);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.json().value("message", "").find(c.hint), std::string::npos) << result.output;
        EXPECT_EQ(requestsSeen, c.requests);
        EXPECT_EQ(credentialsSeen, 0);
    }
    // Stopping makes the listen call return; joining first would block forever.
    server.stop();
    serving.join();
}

} // namespace
} // namespace oskel::testing
