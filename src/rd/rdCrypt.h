#pragma once
// Payload cipher of the remote-call bodies: a self-synchronising autokey
// stream cipher. The keystream byte depends on the key and on every plaintext
// byte before it, so both ends must feed exactly the same bytes in the same
// order; the state runs on from one call to the next until the key is set
// again (or Init is called after an operation).
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

class TRdCrypt {
public:
    TRdCrypt() = default;
    ~TRdCrypt() = default;
    TRdCrypt(const TRdCrypt &) = default;
    TRdCrypt &operator=(const TRdCrypt &) = default;

    // Forgets the key: the cipher is off afterwards.
    void Kill();
    // Returns to the freshly keyed state (no-op while already there).
    void Init();

    // Encrypts an 8-bit string in place. Code units of 256 or more are first
    // narrowed by the Windows-1252 rule; the result holds code units 0-255.
    void Crypt(QString &s);
    // Same on an 8-bit string held as bytes.
    void Crypt(QByteArray &s) { CryptEx(s); }
    void CryptEx(QByteArray &data);
    void DeCryptEx(QByteArray &data);
    // Raw forms for callers that hold their own buffers.
    void CryptEx(uint8_t *data, size_t len);
    void DeCryptEx(uint8_t *data, size_t len);

    // The key as an 8-bit string (code units 0-255); setting narrows by the
    // Windows-1252 rule, stores the key and starts from the initial state.
    QString Key() const;
    void setKey(const QString &key);
    const QByteArray &KeyEx() const { return FCryptKey; }
    void setKeyEx(const QByteArray &key);

    bool isActive() const { return CLen > 0; }

private:
    template <bool Decrypt>
    void run(uint8_t *data, size_t len);

    QByteArray FCryptKey;
    QByteArray FCryptCode;
    int32_t CErr = 0;
    int32_t CPos = 0;
    int32_t CLen = 0;
    uint8_t CCode = 0;
    int32_t CValue = 0;
    bool CInit = false;
};
