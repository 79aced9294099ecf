// Computer name and folders.
#include "platform/System.h"
#include "services/F_Funcoes_Simples.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QString U(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Test double for platform::System, installed through setInstance, so Computador_Nome and
// Pasta_Temporaria read fixed values. The name is a public field, so a test can change it between
// calls.
class SistemaFixo : public platform::System
{
public:
    QString nome;
    QString computerName() const override { return nome; }
    QString temporaryFolder() const override { return "/tmp/fixo"; }
    QString programFolder() const override { return {}; }
};

TEST(ComputadorNome, NomeCurtoDoHost)
{
    // shortComputerName keeps the part before the first dot, upper-cased and cut to 15 characters:
    // "build01.example.com" gives BUILD01, and "." gives an empty name.
    const struct { QString host, esperado; } casos[] = {
        {"estacao-pc", "ESTACAO-PC"},
        {"build01.example.com", "BUILD01"},
        {"a-very-long-hostname-here", "A-VERY-LONG-HOS"},
        {"", ""},
        {".", ""},
    };
    for (const auto &c : casos)
        EXPECT_EQ(platform::shortComputerName(c.host), c.esperado) << c.host.toStdString();
}

TEST(ComputadorNome, NomeVemDoSistemaEPreparado)
{
    SistemaFixo fixo;
    fixo.nome = U(u"ESTA\u00C7\u00C3O-PC");
    // While the double is installed, the name comes back exactly as given, accents included. Only
    // the later preparation with Texto_SemEspeciais and Texto_OEM remaps the accented letters.
    platform::System::setInstance(&fixo);
    EXPECT_EQ(Computador_Nome(), U(u"ESTA\u00C7\u00C3O-PC"));
    EXPECT_EQ(Texto_OEM(Texto_SemEspeciais(Computador_Nome())), U(u"ESTA\u0080\u00C7O-PC"));
    EXPECT_EQ(Pasta_Temporaria(), "/tmp/fixo");
    fixo.nome.clear();
    EXPECT_EQ(Computador_Nome(), "");
    // Removing the instance returns to the real system. Only shape rules are checked below,
    // because the host name varies.
    platform::System::setInstance(nullptr);

    const QString real = Computador_Nome();
    EXPECT_LE(real.size(), 15);
    EXPECT_EQ(real, real.toUpper());
    EXPECT_FALSE(real.contains(u'.'));
    EXPECT_EQ(Pasta_Temporaria(), QDir::tempPath());
}

TEST(PastaBarra, Barra)
{
    // A path with slashes and no backslash gets "/", and any other text gets a backslash, even the
    // empty one. A final separator followed only by blanks counts as present, and the blanks stay.
    const struct { QString s, esperado; } casos[] = {
        {"", "\\"},
        {"C:\\TEMP", "C:\\TEMP\\"},
        {"C:\\TEMP\\", "C:\\TEMP\\"},
        {"C:\\TEMP\\  ", "C:\\TEMP\\  "},
        {"/tmp", "/tmp/"},
        {"/tmp/", "/tmp/"},
        {"/home/u/KUB\\x", "/home/u/KUB\\x\\"},
        {"TEMP", "TEMP\\"},
    };
    for (const auto &c : casos) {
        QString s = c.s;
        Pasta_Barra(s);
        EXPECT_EQ(s, c.esperado) << c.s.toStdString();
    }
}

// restantes lists every entry left in the folder, hidden ones included, sorted by name.
class PastaLimpar : public ::testing::Test
{
protected:
    QTemporaryDir dir;

    void criar(const QString &nome)
    {
        QFile f(dir.filePath(nome));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    QStringList restantes()
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                          QDir::Name);
    }
};

TEST_F(PastaLimpar, ApagaArquivosEDeixaPastas)
{
    criar("a.txt");
    criar("sem_ponto");
    criar(".oculto");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    criar("sub/dentro.txt");
    QString pasta = dir.path();
    Pasta_Barra(pasta);
    // "*.*" removes files with and without a dot, hidden ones too, but leaves subfolders and their
    // contents.
    Pasta_Limpar(pasta, "*.*");
    EXPECT_EQ(restantes(), QStringList{"sub"});
    EXPECT_TRUE(QFile::exists(dir.filePath("sub/dentro.txt")));
}

TEST_F(PastaLimpar, MascaraEscolheArquivos)
{
    criar("a.txt");
    criar("b.TXT");
    criar("c.log");
    // The mask matches without regard to case, so b.TXT goes with a.txt.
    Pasta_Limpar(dir.path() + "/", "*.txt");
    EXPECT_EQ(restantes(), QStringList{"c.log"});
}

TEST_F(PastaLimpar, PastaAusenteOuEmBrancoNaoFazNada)
{
    criar("fica.txt");
    // A missing folder is skipped. The current folder is moved into the test folder so that a
    // blank folder name, if taken as the current folder, would visibly delete fica.txt.
    Pasta_Limpar(dir.filePath("nao_existe/"), "*.*");
    const QString antes = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    Pasta_Limpar("", "*.*");
    Pasta_Limpar("  ", "*.*");
    QDir::setCurrent(antes);
    EXPECT_EQ(restantes(), QStringList{"fica.txt"});
}

} // namespace
