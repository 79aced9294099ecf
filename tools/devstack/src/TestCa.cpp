/*
 * Creates and maintains a local test CA and a server certificate under the data directory's tls
 * folder, using OpenSSL. ensureTestCa reuses existing PEM files only when both parts exist and
 * more than a day of validity is left; otherwise it generates a fresh P-256 key and certificate. A
 * new CA always forces a new server certificate. An existing server certificate is also replaced
 * when it is near expiry or was not issued by the current CA. OpenSSL and file failures become
 * std::runtime_error through fail, and OpenSSL objects and FILE handles are released by unique_ptr
 * with the shared Deleter.
 */
#include "TestCa.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace devstack {

namespace {

// A single deleter type whose overloads pick the matching free function by pointer type, so Key,
// Cert and File can all use it.
struct Deleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(FILE *p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using File = std::unique_ptr<FILE, Deleter>;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("test CA: " + what);
}

Key newKey()
{
    Key k(EVP_EC_gen("P-256"));
    if (!k)
        fail("key generation failed");
    return k;
}

// With secret set, the umask is narrowed to 077 around fopen, so a newly created file gets
// owner-only permissions. The previous mask is restored before any error is thrown. An existing
// file keeps its mode, because the umask applies only at creation.
File openFile(const QString &path, const char *mode, bool secret)
{
    if (secret) {
        // Create the key file without group or world access from the start.
        const mode_t old = ::umask(077);
        File f(std::fopen(QFile::encodeName(path).constData(), mode));
        ::umask(old);
        if (!f)
            fail("cannot write " + path.toStdString());
        return f;
    }
    File f(std::fopen(QFile::encodeName(path).constData(), mode));
    if (!f)
        fail("cannot open " + path.toStdString());
    return f;
}

void writeKey(const QString &path, EVP_PKEY *key)
{
    File f = openFile(path, "wb", true);
    // Written with no cipher and no passphrase, so readKey can load it without a password
    // callback.
    if (!PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write key " + path.toStdString());
}

void writeCert(const QString &path, X509 *cert)
{
    File f = openFile(path, "wb", false);
    if (!PEM_write_X509(f.get(), cert))
        fail("cannot write certificate " + path.toStdString());
}

Key readKey(const QString &path)
{
    File f = openFile(path, "rb", false);
    Key k(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!k)
        fail("cannot read key " + path.toStdString());
    return k;
}

Cert readCert(const QString &path)
{
    File f = openFile(path, "rb", false);
    Cert c(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!c)
        fail("cannot read certificate " + path.toStdString());
    return c;
}

// The context carries both issuer and subject, which the key-identifier extensions need.
// X509_add_ext stores its own copy, so the local extension is freed afterwards.
void addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY *subjectKey, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, long days, bool ca)
{
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    // The serial is 128 random bits. Clearing the top bit of the first byte keeps the encoded
    // integer positive.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // notBefore is set one hour in the past, so a verifier whose clock runs slightly behind still
    // accepts the certificate. notAfter is days from now; for example, 825 days is 71,280,000
    // seconds.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
    X509_set_pubkey(c.get(), subjectKey);
    X509_NAME *name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Suvento devstack"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *iss = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
    // The CA may sign leaf certificates but no further CAs (pathlen 0). The server certificate is
    // a TLS server-auth leaf valid for the loopback IP and localhost, and its authority key
    // identifier links it to the CA's subject key identifier.
    if (ca) {
        addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(c.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
        addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExt(c.get(), iss, NID_subject_key_identifier, "hash");
        addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    }
    if (!X509_sign(c.get(), issuerKey, EVP_sha256()))
        fail("signing failed");
    return c;
}

// Example: a certificate that ends 12 hours from now compares below now plus 24 hours, so it
// counts as not valid and is replaced.
bool stillValid(X509 *cert)
{
    // Renewed when less than a day is left.
    return ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), time(nullptr) + 24 * 3600) > 0;
}

}  // namespace

CaFiles ensureTestCa(const QString &dataDir)
{
    QDir dir(dataDir);
    if (!dir.mkpath(QStringLiteral("tls")))
        fail("cannot create " + dataDir.toStdString());
    CaFiles f;
    f.caCert = dir.absoluteFilePath(QStringLiteral("tls/ca.pem"));
    f.caKey = dir.absoluteFilePath(QStringLiteral("tls/ca.key"));
    f.serverCert = dir.absoluteFilePath(QStringLiteral("tls/server.pem"));
    f.serverKey = dir.absoluteFilePath(QStringLiteral("tls/server.key"));

    Key caKey;
    Cert caCert;
    bool newCa = false;
    // A pair is reused only when both files exist; a lone certificate or key is regenerated
    // together with its partner.
    if (QFile::exists(f.caCert) && QFile::exists(f.caKey)) {
        caKey = readKey(f.caKey);
        caCert = readCert(f.caCert);
        // An expiring CA gets a new key as well, not just a new signature, because the branch
        // below always calls newKey.
        if (!stillValid(caCert.get()))
            caCert.reset();
    }
    if (!caCert) {
        caKey = newKey();
        caCert = makeCert(caKey.get(), "Suvento Devstack Test CA", nullptr, caKey.get(), 3650, true);
        writeKey(f.caKey, caKey.get());
        writeCert(f.caCert, caCert.get());
        newCa = true;
    }

    // A new CA invalidates any existing server certificate, because that certificate was signed by
    // the previous CA key.
    bool needServer = newCa || !QFile::exists(f.serverCert) || !QFile::exists(f.serverKey);
    if (!needServer) {
        Cert server = readCert(f.serverCert);
        // Only the certificate is examined here; the server key file is not compared against it.
        needServer = !stillValid(server.get()) || X509_check_issued(caCert.get(), server.get()) != X509_V_OK;
    }
    if (needServer) {
        Key serverKey = newKey();
        // An 825-day leaf certificate with a fresh key, signed by the CA key.
        Cert server = makeCert(serverKey.get(), "localhost", caCert.get(), caKey.get(), 825, false);
        writeKey(f.serverKey, serverKey.get());
        writeCert(f.serverCert, server.get());
    }
    return f;
}

}  // namespace devstack
