#include "rd/rdCrypt.h"
#include "rd/rdInfo.h"

namespace {

inline uint32_t fold(uint32_t v)
{
    // Folded only once, and only while the signed value is above 16 bits.
    // Branch-free: whether it folds depends on the data and would mispredict.
    const uint32_t f = (v & 0xFFFF) + (v >> 16);
    const uint32_t m = 0u - uint32_t(int32_t(v) > 0xFFFF);
    return (f & m) | (v & ~m);
}

inline uint8_t codeOf(uint32_t v) { return uint8_t((v >> 8) ^ v); }

} // namespace

void TRdCrypt::Kill()
{
    FCryptKey.clear();
    FCryptCode.clear();
    CErr = CPos = CLen = CValue = 0;
    CCode = 0;
    CInit = false;
}

void TRdCrypt::Init()
{
    if (CInit)
        return;
    FCryptCode = FCryptKey;
    CValue = 0;
    CLen = int32_t(FCryptKey.size());
    if (CLen == 0)
        return;
    uint32_t v = 0;
    for (char c : FCryptCode)
        v += uint8_t(c);
    v = fold(v);
    CErr = int32_t(v + uint32_t(CLen));
    uint8_t code = codeOf(v);
    if (code == 0) {
        v += uint32_t(CErr);
        code = codeOf(v);
    }
    CValue = int32_t(v);
    CCode = code;
    CPos = 0;
    CInit = true;
}

// One loop for both directions: the state always advances with the plain
// byte, which is the input when encrypting and the output when decrypting.
template <bool Decrypt>
void TRdCrypt::run(uint8_t *data, size_t len)
{
    CInit = false;
    if (CLen <= 0 || len == 0)
        return;
    const uint8_t *key = reinterpret_cast<const uint8_t *>(FCryptCode.constData());
    const int32_t klen = CLen;
    const uint32_t err = uint32_t(CErr);
    uint32_t v = uint32_t(CValue);
    int32_t pos = CPos;
    uint8_t code = CCode;
    for (size_t i = 0; i < len; ++i) {
        const uint32_t p = Decrypt ? uint8_t(data[i] ^ code) : data[i];
        data[i] = Decrypt ? uint8_t(p) : uint8_t(p ^ code);
        pos = pos < klen ? pos + 1 : 1;
        // Both addends summed first keeps them off the dependency chain.
        const uint32_t add = (p & 0xF0) + key[pos - 1];
        v = fold(((p & 0x0F) + 1) * v + add);
        code = codeOf(v);
        if (code == 0) [[unlikely]] {
            v += err;
            code = codeOf(v);
        }
    }
    CValue = int32_t(v);
    CPos = pos;
    CCode = code;
}

void TRdCrypt::CryptEx(uint8_t *data, size_t len) { run<false>(data, len); }

void TRdCrypt::DeCryptEx(uint8_t *data, size_t len) { run<true>(data, len); }

void TRdCrypt::CryptEx(QByteArray &data)
{
    if (CLen <= 0) {
        CInit = false;
        return;
    }
    CryptEx(reinterpret_cast<uint8_t *>(data.data()), size_t(data.size()));
}

void TRdCrypt::DeCryptEx(QByteArray &data)
{
    if (CLen <= 0) {
        CInit = false;
        return;
    }
    DeCryptEx(reinterpret_cast<uint8_t *>(data.data()), size_t(data.size()));
}

void TRdCrypt::Crypt(QString &s)
{
    if (CLen <= 0) {
        CInit = false;
        return;
    }
    QByteArray bytes = rdcode::narrow(s);
    CryptEx(bytes);
    s = QString::fromLatin1(bytes);
}

QString TRdCrypt::Key() const
{
    return QString::fromLatin1(FCryptKey);
}

void TRdCrypt::setKey(const QString &key)
{
    setKeyEx(rdcode::narrow(key));
}

void TRdCrypt::setKeyEx(const QByteArray &key)
{
    FCryptKey = key;
    FCryptKey.detach();
    CInit = false;
    Init();
}
