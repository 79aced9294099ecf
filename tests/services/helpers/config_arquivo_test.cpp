// The settings file "SUPORTE.TXT": lines in memory, Windows-1252, CR LF.
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Builds a QString from a UTF-16 literal, so non-ASCII expectations are exact code points whatever
// encoding the source file uses.
QString U(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Each test gets its own temporary folder, and caminho is the settings file inside it, which does
// not exist until a test writes or saves it.
class ArquivoConfig : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString caminho;

    void SetUp() override
    {
        // Without a valid temporary folder every path below would be meaningless, so the test
        // stops here.
        ASSERT_TRUE(dir.isValid());
        caminho = dir.filePath("SUPORTE.TXT");
    }

    // Writes raw bytes with no text translation, so each test controls line endings and encoding
    // exactly.
    void escrever(const QByteArray &bytes)
    {
        QFile f(caminho);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Reads the file back as raw bytes, so the comparisons see CR LF and the encoding exactly as
    // saved; a failed open is recorded without stopping the test.
    QByteArray ler()
    {
        QFile f(caminho);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
};

// The first write creates the section header. Later writes to the same key replace its line in
// place, and a new key goes after the last line of the section, so ID stays before CNPJ although
// ID was written last.
TEST_F(ArquivoConfig, ArquivoAusenteGravaTresLinhasComCrLf)
{
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "ABCD1234");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "ABCD1234");
    CONFIG_Gravar("LOGIN", "USUARIO CNPJ", "11.222.333/0001-81");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "WXYZ0001");  // replaced in place
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "[LOGIN]\r\nUSUARIO ID=WXYZ0001\r\nUSUARIO CNPJ=11.222.333/0001-81\r\n");

    // Reopening reads the saved file back. An unknown key or section reads as empty, and a save
    // without changes writes the same bytes.
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "WXYZ0001");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO CNPJ"), "11.222.333/0001-81");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "OUTRA"), "");
    EXPECT_EQ(CONFIG_Ler("OUTRA", "USUARIO ID"), "");
    CONFIG_Salvar();  // written back unchanged
    EXPECT_EQ(ler(), "[LOGIN]\r\nUSUARIO ID=WXYZ0001\r\nUSUARIO CNPJ=11.222.333/0001-81\r\n");
}

// A new key is inserted at the end of LOGIN, before the [OUTRA] header, not at the end of the
// file.
TEST_F(ArquivoConfig, SegundaSecaoFicaNoLugar)
{
    escrever("[LOGIN]\r\nUSUARIO ID=A1\r\n[OUTRA]\r\nUSUARIO CNPJ=nao e daqui\r\nX=1\r\n");
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO CNPJ"), "");  // the next header ends the search
    EXPECT_EQ(CONFIG_Ler("OUTRA", "USUARIO CNPJ"), "nao e daqui");
    CONFIG_Gravar("LOGIN", "USUARIO CNPJ", "123.456.789-09");
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "[LOGIN]\r\nUSUARIO ID=A1\r\nUSUARIO CNPJ=123.456.789-09\r\n"
                     "[OUTRA]\r\nUSUARIO CNPJ=nao e daqui\r\nX=1\r\n");
}

TEST_F(ArquivoConfig, LinhasEstranhasESecaoAusenteNaoSePerdem)
{
    // Lines without "=", blank lines, comments and lines ending in a bare LF or CR are kept as
    // lines, and each is written back with CR LF, including the last one that had no ending. A
    // missing section is appended at the end, header first.
    escrever("lixo sem igual\nchave=solta\r\n\r\n; comentario\r[OUTRA]\r\nA=1");
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "chave"), "");
    EXPECT_EQ(CONFIG_Ler("", "chave"), "");  // "[]" occurs nowhere
    CONFIG_Gravar("LOGIN", "USUARIO ID", "ID1");
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "lixo sem igual\r\nchave=solta\r\n\r\n; comentario\r\n[OUTRA]\r\nA=1\r\n"
                     "[LOGIN]\r\nUSUARIO ID=ID1\r\n");
}

TEST_F(ArquivoConfig, BuscaPorTrechoComoOProgramaOriginal)
{
    // A header line is any line containing "[LOGIN]" and no "="; a key line
    // any line containing key + "=".
    escrever("  [LOGIN] antigo\r\nXUSUARIO ID=1\r\nUSUARIO ID=2\r\n");
    // The indented header with trailing text still counts as LOGIN. "XUSUARIO ID=1" matches
    // because the key is found as a substring, so that first line is both read and rewritten, and
    // the exact line below it is left alone.
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "1");
    EXPECT_EQ(CONFIG_Ler("login", "USUARIO ID"), "");  // case matters
    CONFIG_Gravar("LOGIN", "USUARIO ID", "9");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "9");
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "  [LOGIN] antigo\r\nUSUARIO ID=9\r\nUSUARIO ID=2\r\n");
}

TEST_F(ArquivoConfig, CabecalhoRepetidoEncerraABusca)
{
    // A second "[LOGIN]" ends the search like any other header, so the key under it is not found.
    // The new line goes just before that header, after the blank line.
    escrever("[LOGIN]\r\nA=1\r\n\r\n[LOGIN]\r\nUSUARIO ID=X\r\n");
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "A"), "1");
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "Y");  // inserted before the repeated header
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "[LOGIN]\r\nA=1\r\n\r\nUSUARIO ID=Y\r\n[LOGIN]\r\nUSUARIO ID=X\r\n");
}

TEST_F(ArquivoConfig, TextoWindows1252IdaEVolta)
{
    // "João €" as the Windows program writes it.
    escrever("[LOGIN]\r\nUSUARIO ID=Jo\xE3o \x80\r\n");
    // Bytes with no UTF-8 marker are read as Windows-1252, and on save each character goes back to
    // its single byte.
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), U(u"Jo\u00E3o \u20AC"));
    CONFIG_Gravar("LOGIN", "USUARIO CNPJ", U(u"\u00C7\u2122\u4E2D"));  // no 1252 byte for the last
    CONFIG_Salvar();
    // A character with no Windows-1252 byte is written as "?".
    EXPECT_EQ(ler(), QByteArray("[LOGIN]\r\nUSUARIO ID=Jo\xE3o \x80\r\nUSUARIO CNPJ=\xC7\x99?\r\n"));
}

TEST_F(ArquivoConfig, Utf8ComMarcaVoltaComoUtf8)
{
    // A file starting with the UTF-8 byte order mark is read as UTF-8. The mark and the encoding
    // are kept on save, so a character outside Windows-1252 survives.
    escrever("\xEF\xBB\xBF[LOGIN]\r\nUSUARIO ID=Jo\xC3\xA3o\r\n");
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), U(u"Jo\u00E3o"));
    CONFIG_Gravar("LOGIN", "USUARIO CNPJ", U(u"\u4E2D"));
    CONFIG_Salvar();
    EXPECT_EQ(ler(), QByteArray("\xEF\xBB\xBF[LOGIN]\r\nUSUARIO ID=Jo\xC3\xA3o\r\nUSUARIO CNPJ=\xE4\xB8\xAD\r\n"));
}

TEST_F(ArquivoConfig, ArquivoVazioECaminhoNovo)
{
    // An empty file reads as no lines, saves back as an empty file, and the save leaves the file
    // in place.
    escrever("");
    CONFIG_Abrir(caminho);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "");
    CONFIG_Salvar();
    EXPECT_EQ(ler(), "");
    EXPECT_TRUE(QFile::exists(caminho));
}

TEST_F(ArquivoConfig, FalhaAoGravarAvisaEGuardaAsLinhas)
{
    // A save into a folder that does not exist throws EArquivo, but the lines in memory stay as
    // written.
    const QString semPasta = dir.filePath("nao/existe/SUPORTE.TXT");
    CONFIG_Abrir(semPasta);
    CONFIG_Gravar("LOGIN", "USUARIO ID", "A");
    EXPECT_THROW(CONFIG_Salvar(), EArquivo);
    EXPECT_EQ(CONFIG_Ler("LOGIN", "USUARIO ID"), "A");  // nothing lost in memory

    // A "folder" that is a file fails for every user, root included.
    escrever("[LOGIN]\r\n");
    // A path under a regular file cannot be created, so the save throws and the existing file
    // keeps its bytes.
    CONFIG_Abrir(caminho + "/SUPORTE.TXT");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "B");
    EXPECT_THROW(CONFIG_Salvar(), EArquivo);
    EXPECT_EQ(ler(), "[LOGIN]\r\n");

    // A folder that cannot be written: the old file stays whole.
    if (geteuid() != 0) {
        escrever("[LOGIN]\r\nUSUARIO ID=VELHO\r\n");
        CONFIG_Abrir(caminho);
        CONFIG_Gravar("LOGIN", "USUARIO ID", "NOVO");
        // The owner keeps read and search rights but loses write, which root would ignore, hence
        // the geteuid check. Write is restored before reading back, so the fixture can delete the
        // folder.
        ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        EXPECT_THROW(CONFIG_Salvar(), EArquivo);
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(ler(), "[LOGIN]\r\nUSUARIO ID=VELHO\r\n");
        CONFIG_Salvar();  // the kept lines can still be saved
        EXPECT_EQ(ler(), "[LOGIN]\r\nUSUARIO ID=NOVO\r\n");
    }
}

TEST_F(ArquivoConfig, SalvarSemArquivoAbertoEArquivoIlegivel)
{
    // After a successful save the file is released, so a second save without reopening throws.
    CONFIG_Abrir(caminho);
    CONFIG_Salvar();
    EXPECT_THROW(CONFIG_Salvar(), EArquivo);  // already released

    // A path that exists but is no readable file must not read as empty: a
    // save would overwrite lines never read.
    EXPECT_THROW(CONFIG_Abrir(dir.path()), EArquivo);
    if (geteuid() != 0) {
        escrever("[LOGIN]\r\nUSUARIO ID=X\r\n");
        // A file with only write permission exists but cannot be read, so opening must throw
        // rather than start empty. Root can read it anyway, so the block is skipped for root.
        ASSERT_TRUE(QFile::setPermissions(caminho, QFile::WriteOwner));
        EXPECT_THROW(CONFIG_Abrir(caminho), EArquivo);
        QFile::setPermissions(caminho, QFile::ReadOwner | QFile::WriteOwner);
    }
}

} // namespace
