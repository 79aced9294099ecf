/*
 * Builds signed update zips with libzip and handles Ed25519 keys with OpenSSL. buildUpdateArchive
 * reads the updater and signs its bytes with the PEM private key. It then writes the updater, its
 * raw signature as a separate entry and each extra file into a truncated zip. Entries are staged
 * in memory and written only at zip_close, and a failure while adding them discards the archive
 * handle. Every key goes through loadKey, which accepts only Ed25519.
 */
#include "UpdateArchive.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <zip.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace devstack {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("update archive: " + what);
}

// Fails both on an unopenable file and on a key that parses but is of any other type.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loadKey(const QString &keyFile)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(QFile::encodeName(keyFile).constData(), "rb"),
                                                    &std::fclose);
    if (!f)
        fail("cannot open key " + keyFile.toStdString());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        fail("not an Ed25519 private key: " + keyFile.toStdString());
    return key;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read " + path.toStdString());
    return f.readAll();
}

// Allocates at least one byte, so an empty file still gets a non-null buffer. The freep flag 1
// makes libzip free the copy.
void addEntry(zip_t *za, const QString &name, const QByteArray &data, bool executable)
{
    // The buffer must outlive zip_close: libzip reads it then, so copy into
    // memory libzip frees itself.
    void *copy = std::malloc(std::max<qsizetype>(data.size(), 1));
    if (!copy)
        fail("out of memory");
    std::memcpy(copy, data.constData(), size_t(data.size()));
    zip_source_t *src = zip_source_buffer(za, copy, zip_uint64_t(data.size()), 1);
    if (!src) {
        std::free(copy);
        fail("cannot add " + name.toStdString());
    }
    // Names are converted to Latin-1 and flagged CP437, so only ASCII names come through
    // unchanged. With ZIP_FL_OVERWRITE, a later entry with an equal name replaces an earlier one;
    // for example, two extra files with the same base name from different folders leave only the
    // last.
    const QByteArray n = name.toLatin1();
    const zip_int64_t idx = zip_file_add(za, n.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_CP437);
    if (idx < 0) {
        // After a failed add the source still belongs to the caller, so it is freed here, which
        // also frees the copied buffer.
        zip_source_free(src);
        fail("cannot add " + name.toStdString() + ": " + zip_strerror(za));
    }
    // The Unix file type and permissions go in the top 16 bits of the external attributes: 0100755
    // is a regular file with rwxr-xr-x, and 0100644 is one with rw-r--r--.
    const zip_uint32_t mode = executable ? 0100755 : 0100644;
    zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
}

}  // namespace

// Ed25519 signs the whole message in one pass, so no digest is named at init and EVP_DigestSign is
// called once on all the data. The buffer is sized for the 64-byte signature and then shrunk to
// the length OpenSSL reports.
QByteArray signEd25519(const QString &keyFile, const QByteArray &data)
{
    auto key = loadKey(keyFile);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 64;
    QByteArray sig(64, '\0');
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) != 1)
        fail("signing failed");
    sig.resize(qsizetype(len));
    return sig;
}

QString publicKeyBase64(const QString &keyFile)
{
    auto key = loadKey(keyFile);
    unsigned char raw[32];
    size_t len = sizeof raw;
    // An Ed25519 public key is 32 raw bytes, and any other reported length fails.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32)
        fail("cannot read the public key");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(raw), 32).toBase64());
}

void generateSigningKey(const QString &keyFile)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    if (!key)
        fail("key generation failed");
    // A umask of 077 around fopen makes a newly created key file owner-only. The old mask is
    // restored before the write result is checked.
    const mode_t old = ::umask(077);
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(QFile::encodeName(keyFile).constData(), "wb"),
                                                    &std::fclose);
    ::umask(old);
    if (!f || !PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write " + keyFile.toStdString());
}

void buildUpdateArchive(const UpdateArchiveOrder &order)
{
    // updaterName is not checked because it has a default.
    if (order.output.isEmpty() || order.updater.isEmpty() || order.signingKey.isEmpty())
        fail("output, updater and signing key are required");
    const QByteArray updater = readFile(order.updater);
    const QByteArray signature = signEd25519(order.signingKey, updater);

    int err = 0;
    const QByteArray out = QFile::encodeName(order.output);
    // ZIP_TRUNCATE empties an existing archive at this path, so entries from an earlier build do
    // not remain.
    zip_t *za = zip_open(out.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        fail("cannot create " + order.output.toStdString());
    try {
        addEntry(za, order.updaterName, updater, true);
        // The signature is stored under the updater name plus ".sig" and is never marked
        // executable.
        addEntry(za, order.updaterName + ".sig", signature, false);
        for (const QString &path : order.files) {
            const QFileInfo fi(path);
            // Each extra file is stored under its bare file name and keeps the executable bit of
            // the source file.
            addEntry(za, fi.fileName(), readFile(path), fi.isExecutable());
        }
    } catch (...) {
        // zip_discard closes the handle without writing anything, and the original exception then
        // continues.
        zip_discard(za);
        throw;
    }
    // Only now does libzip read the staged buffers and write the file. On failure the error text
    // is copied first, because zip_discard frees the handle that owns it.
    if (zip_close(za) != 0) {
        const std::string msg = zip_strerror(za);
        zip_discard(za);
        fail("cannot write " + order.output.toStdString() + ": " + msg);
    }
}

}  // namespace devstack
