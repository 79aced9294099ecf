// Self-update: version check, download with progress, unpacking and the
// signed updater's start.

#include "app/F_Principal.h"

#include "log/Log.h"
#include "services/Atualizacao.h"
#include "services/ClientConfig.h"
#include "services/F_Api.h"
#include "services/F_Funcoes_Simples.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <openssl/evp.h>
#include <zip.h>

#include <memory>

namespace {

const QString kUpdater = QString::fromLatin1(kAtualizacaoUpdater);

// An entry name as a path inside the destination, or empty when it would
// land outside it (absolute, drive-qualified, or climbing with "..").
QString caminhoSeguro(const QString &pasta, QString nome)
{
    // Backslashes become slashes first, so "bin\a.exe" and "bin/a.exe" are checked alike; any
    // colon refuses the name, which covers drive letters such as "C:x".
    nome.replace('\\', '/');
    if (nome.isEmpty() || nome.startsWith('/') || nome.contains(':'))
        return QString();
    const QStringList partes = nome.split('/', Qt::SkipEmptyParts);
    // A ".." segment refuses the name even when the cleaned path would stay inside, as with
    // "a/../b".
    for (const QString &p : partes)
        if (p == "..")
            return QString();
    const QString base = QDir::cleanPath(pasta);
    const QString alvo = QDir::cleanPath(base + "/" + nome);
    // The trailing "/" in the prefix keeps a sibling folder out: with base "/opt/x", "/opt/xy/f"
    // does not start with "/opt/x/". For example, name "bin/a.exe" gives "/opt/x/bin/a.exe".
    if (!alvo.startsWith(base + "/"))
        return QString();
    return alvo;
}

// Checks an Ed25519 signature over all of dados against a raw 32-byte public key given in Base64.
// A malformed key, signature or OpenSSL context yields false, never an exception.
bool assinaturaValida(const QByteArray &dados, QByteArray assinatura, const QString &chaveBase64)
{
    const QByteArray chave = QByteArray::fromBase64(chaveBase64.trimmed().toLatin1());
    if (chave.size() != 32)
        return false;
    // The signature file may hold the 64 raw bytes or their Base64 text. Only when the raw size
    // does not match is it decoded as Base64.
    if (assinatura.size() != 64)
        assinatura = QByteArray::fromBase64(assinatura.trimmed());
    if (assinatura.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(chave.constData()),
                                    static_cast<size_t>(chave.size())),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest type is null and the check is the one-shot
    // EVP_DigestVerify over the whole buffer.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(assinatura.constData()),
                            static_cast<size_t>(assinatura.size()),
                            reinterpret_cast<const unsigned char *>(dados.constData()),
                            static_cast<size_t>(dados.size()))
        == 1;
}

} // namespace

void TfrmPrincipal::UPDATE_Verificar()
{
    Fluxo([this] { UPDATE_Fluxo(); });
}

void TfrmPrincipal::UPDATE_Fluxo()
{
    struct R
    {
        bool ok = false;
        QString resposta;
    };
    QString versao;
    // The same flag goes to the version request here and to the download in UPDATE_BaixarArquivo.
    const std::atomic<bool> *encerrando = Cancelamento();
    try {
        const R r = Executar_Fora([encerrando] {
            R res;
            res.ok = API_Enviar(ClientConfig::instance().apiBaseUrl(), "index.php/api/info_versao",
                                {"id=Pypsj6", "cnpj=Xtpfk9", "sistema=quimo_2024"}, res.resposta, 0, encerrando);
            return res;
        });
        // Two refusals share one error screen. A transport failure shows the reply text as it is
        // and logs its first 200 characters. A reply of type "ERRO" shows its message.
        if (!r.ok) {
            qCWarning(lcUpdate).noquote() << "version check refused:" << r.resposta.left(200);
            Tela_Erro("Erro na atualização !!!", "Não foi possível comunicar com Servidor NV: " + r.resposta, "LOGIN",
                      "Voltar", true);
            return;
        }
        if (API_Tipo(r.resposta) == "ERRO") {
            qCWarning(lcUpdate).noquote() << "version check refused:" << API_Mensagem(r.resposta);
            Tela_Erro("Erro na atualização !!!",
                      "Não foi possível comunicar com Servidor NV: " + API_Mensagem(r.resposta), "LOGIN",
                      "Voltar", true);
            return;
        }
        // Only the "versao" field of the reply's data is kept; it is compared with FVersion below.
        versao = API_Dados(r.resposta).Texto("versao");
    } catch (const std::exception &e) {
        // No connection or an unreadable reply: the same screen, with the
        // error's own message.
        qCWarning(lcUpdate).noquote() << "version check failed:" << e.what();
        Tela_Erro("Erro na atualização !!!", "Não foi possível comunicar com Servidor NV: " + QString::fromUtf8(e.what()),
                  "LOGIN", "Voltar", true);
        return;
    }

    // When Versao_Atual accepts the offered version against FVersion, normal start-up resumes
    // through Inicializar and nothing is downloaded.
    if (Versao_Atual(versao, FVersion)) {
        qCInfo(lcUpdate).noquote() << QStringLiteral("version %1 is current (offered: %2)").arg(FVersion, versao);
        Inicializar();
        return;
    }
    qCInfo(lcUpdate).noquote() << "updating from version" << FVersion << "to" << versao;

    // The update screen opens with an empty bar and FBarraMaxima at zero before the download
    // starts.
    Tela_Exibir("ATUALIZAR");
    shpAtualizar->resize(0, shpAtualizar->height());
    FBarraMaxima = 0;
    Botoes_Titulo(false);
    repaint();

    if (!UPDATE_BaixarArquivo("suvento.zip")) {
        qCWarning(lcUpdate) << "the update archive did not arrive whole";
        Tela_Erro("Erro na atualização !!!",
                  "Não foi possível fazer o download do arquivo de atualização. Entre em contato com o suporte e "
                  "passe esse erro.",
                  "LOGIN", "Voltar", true);
        return;
    }

    // The bar is emptied again after the download, because unpacking reports no progress.
    FProgresso = 0;
    shpAtualizar->resize(0, shpAtualizar->height());
    repaint();

    QString updater;
    // UPDATE_Iniciar runs only when UPDATE_Desempacotar succeeded and filled updater. Only a
    // started updater ends this program.
    if (UPDATE_Desempacotar(updater) && UPDATE_Iniciar(updater)) {
        qCInfo(lcUpdate).noquote() << "started the updater" << updater;
        Programa_Encerrar();
        return;
    }
    // A damaged archive or an updater that does not verify leaves the
    // installed version running.
    qCWarning(lcUpdate) << "the update was not started; the installed version goes on";
    Inicializar();
}

bool TfrmPrincipal::UPDATE_BaixarArquivo(const QString &strArquivoBaixar)
{
    bool resultado = false;
    FProgresso = 0;
    shpAtualizar->resize(0, shpAtualizar->height());
    shpAtualizar->show();
    repaint();

    // The QPointer lets each queued progress call below check that the window still exists when it
    // runs.
    QPointer<TfrmPrincipal> eu(this);
    const QString url = API_ArquivoURL(ClientConfig::instance().apiBaseUrl(), strArquivoBaixar);
    QByteArray dados;
    const std::atomic<bool> *encerrando = Cancelamento();
    // HEAD for the announced length, then GET; complete only when both agree.
    const bool completo = Executar_Fora([&] {
        // The progress callback reaches the window only through a queued call to HttpWork. It
        // passes a total of 0 for chunked replies and returns true every time.
        return API_BaixarCompleto(url, dados, [eu](qint64 recebido, qint64 tamanho, bool chunked) {
            // A chunked reply or one without a length moves no bar.
            const qint64 total = chunked ? 0 : tamanho;
            QMetaObject::invokeMethod(
                eu.data(),
                [eu, recebido, total] {
                    if (eu)
                        eu->HttpWork(recebido, total);
                },
                Qt::QueuedConnection);
            return true;
        }, encerrando);
    });
    // Progress reports still queued belong to this download.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    // Only a complete download is written, and any old file at FWorkFolder + name is removed
    // first. Success needs the open, a write of every byte and the flush.
    if (completo) {
        const QString caminho = FWorkFolder + strArquivoBaixar;
        QFile::remove(caminho);
        QFile arquivo(caminho);
        if (arquivo.open(QIODevice::WriteOnly) && arquivo.write(dados) == dados.size() && arquivo.flush())
            resultado = true;
        arquivo.close();
    }

    shpAtualizar->hide();
    repaint();
    return resultado;
}

void TfrmPrincipal::HttpWork(qint64 intContagem, qint64 intTamanho)
{
    // A total of 0 or below (chunked or unknown length) leaves the bar as it is.
    if (intTamanho <= 0)
        return;
    // The integer percent is scaled at 3.4 pixels per percent, so a full bar is 340 wide. For
    // example, 512 of 2048 bytes gives 25 and a width of 85. FBarraMaxima keeps the widest width
    // reached.
    const qint64 porcento = intContagem * 100 / intTamanho;
    const int largura = static_cast<int>(porcento * 3.4);
    shpAtualizar->resize(largura, shpAtualizar->height());
    FBarraMaxima = qMax(FBarraMaxima, largura);
    FProgresso = static_cast<int>(porcento);
    repaint();
}

bool TfrmPrincipal::UPDATE_Desempacotar(QString &strUpdater)
{
    strUpdater.clear();
    const QString arquivo = FWorkFolder + "suvento.zip";
    int erro = 0;
    // ZIP_CHECKCONS asks libzip for consistency checks on open. The guard closes with zip_discard,
    // which writes nothing back to the archive.
    zip_t *z = zip_open(QFile::encodeName(arquivo).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &erro);
    if (!z) {
        qCWarning(lcUpdate).noquote() << QStringLiteral("the update archive cannot be opened (libzip error %1)").arg(erro);
        return false;
    }
    std::unique_ptr<zip_t, decltype(&zip_discard)> zipGuard(z, &zip_discard);

    const zip_int64_t n = zip_get_num_entries(z, 0);
    // Every name is checked before anything is written: one entry aimed
    // outside the folder refuses the whole archive.
    QList<QPair<zip_uint64_t, QString>> entradas;
    for (zip_int64_t i = 0; i < n; ++i) {
        const char *nome = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        // A name libzip cannot give ends the unpacking before anything is written.
        if (!nome)
            return false;
        const QString texto = QString::fromUtf8(nome);
        const QString alvo = caminhoSeguro(FFilesFolder, texto);
        if (alvo.isEmpty()) {
            qCWarning(lcUpdate).noquote() << "the update archive is refused: the entry" << texto
                                          << "would land outside" << FFilesFolder;
            return false;
        }
        // Names ending in a slash or backslash are folders. They pass the same check but keep an
        // empty target, so the writing loop skips them.
        entradas.append({static_cast<zip_uint64_t>(i), texto.endsWith('/') || texto.endsWith('\\') ? QString() : alvo});
    }

    for (const auto &[indice, alvo] : entradas) {
        if (alvo.isEmpty())
            continue;  // a folder entry
        // Parent folders are created as needed, since the archive need not list folder entries.
        QDir().mkpath(QFileInfo(alvo).absolutePath());
        zip_file_t *f = zip_fopen_index(z, indice, 0);
        if (!f)
            return false;
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fGuard(f, &zip_fclose);
        // An existing file at the target is removed before it is rewritten.
        QFile::remove(alvo);
        QFile saida(alvo);
        if (!saida.open(QIODevice::WriteOnly))
            return false;
        char bloco[65536];
        // The entry is copied in 64 KiB blocks. A read error or a short write fails the whole
        // unpacking, and a read of 0 ends the entry.
        for (;;) {
            const zip_int64_t lidos = zip_fread(f, bloco, sizeof bloco);
            if (lidos < 0)
                return false;
            if (lidos == 0)
                break;
            if (saida.write(bloco, lidos) != lidos)
                return false;
        }
    }
    // The updater path is set only after every entry has been written.
    strUpdater = FFilesFolder + kUpdater;
    return true;
}

bool TfrmPrincipal::UPDATE_Iniciar(const QString &strUpdater)
{
    // The updater and its signature (updater + ".sig") are read whole into memory. Either one
    // missing fails the start.
    QFile programa(strUpdater);
    QFile assinatura(strUpdater + ".sig");
    if (!programa.open(QIODevice::ReadOnly) || !assinatura.open(QIODevice::ReadOnly))
        return false;
    const QByteArray dados = programa.readAll();
    const QByteArray sig = assinatura.readAll();
    // The public key comes from ClientConfig; if the signature does not verify, the updater is not
    // started.
    if (!assinaturaValida(dados, sig, ClientConfig::instance().updatePublicKey())) {
        qCWarning(lcUpdate).noquote() << "the updater's signature does not verify:" << strUpdater;
        return false;
    }

    // Owner read and execute permissions are added to whatever permissions the written file
    // already has.
    QFile::setPermissions(strUpdater, QFile::permissions(strUpdater) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    // The updater is started detached, with no arguments and FFilesFolder as its working folder.
    // FUpdaterIniciado records it only after the start succeeded.
    if (!QProcess::startDetached(strUpdater, {}, FFilesFolder))
        return false;
    FUpdaterIniciado = strUpdater;
    return true;
}
