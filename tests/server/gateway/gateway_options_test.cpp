// Settings of the gateway program: file, options that win over it, paths
// relative to the file, and refused values.
#include "GatewayOptions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using gateway::portal::GatewayOptions;
using gateway::portal::parseGatewayOptions;

namespace {

// Writes the text into a new file in the temporary directory and returns its full path, so a test
// can pass it straight to "--config" or list it among the arguments.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return f.fileName();
}

// Values come from the file, and options given on the command line override them: the file sets
// port 9000, but "--port=0" leaves 0.
TEST(GatewayOptions, FileThenOptions)
{
    QTemporaryDir dir;
    // The key file is named relative to the config file, and the value read from it is expected
    // without its trailing newline.
    writeFile(dir, "key.txt", "segredo-da-api\n");
    const QString cfg = writeFile(dir, "gw.ini",
                                  "; comment\n[gateway]\nport = 9000\npassword_separator = -#-\n"
                                  "data_key_file = key.txt\ndata_dir = dados\nget_hold_ms = 500\n");
    GatewayOptions o;
    QString err;
    ASSERT_TRUE(parseGatewayOptions({"--config", cfg, "--port=0", "--encryption", "required"}, o, err))
        << err.toStdString();
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.passwordSeparator, "-#-");
    EXPECT_EQ(o.dataKey, "segredo-da-api");
    // A relative data_dir such as "dados" is expected to resolve against the config file's
    // directory, not against the working directory.
    EXPECT_EQ(o.dataDir, QDir(dir.path()).filePath("dados"));
    EXPECT_EQ(o.getHoldMs, 500);
    EXPECT_EQ(o.encryption, "required");
    EXPECT_TRUE(o.command.isEmpty());

    GatewayOptions a;
    // Words that are not options are collected into command in their order, and "--data-dir" with
    // its value is taken out of them.
    ASSERT_TRUE(parseGatewayOptions({"account", "add", "Ana", "--data-dir", dir.path()}, a, err));
    EXPECT_EQ(a.command, (QStringList{"account", "add", "Ana"}));
    GatewayOptions h;
    ASSERT_TRUE(parseGatewayOptions({"--help"}, h, err));
    EXPECT_TRUE(h.help);
}

// Each case must fail, and its error text must contain the fragment given; it does not have to
// equal it.
TEST(GatewayOptions, RefusesBadInput)
{
    QTemporaryDir dir;
    struct Case
    {
        QStringList args;
        const char *error;
    } cases[] = {
        {{"--port", "70000"}, "invalid value for port"},
        {{"--port", "x"}, "invalid value for port"},
        {{"--threads", "0"}, "invalid value for threads"},
        {{"--encryption", "maybe"}, "invalid value for encryption"},
        {{"--what", "1"}, "unknown option --what"},
        {{"--port"}, "--port needs a value"},
        {{"--cert", "a.pem"}, "TLS needs both"},
        {{"--config", writeFile(dir, "bad.ini", "port 80\n")}, "expected key = value"},
        {{"--config", writeFile(dir, "unk.ini", "colour = blue\n")}, "unknown setting colour"},
        {{"--data-key-file", dir.filePath("missing")}, "cannot read the data key file"},
    };
    for (const Case &c : cases) {
        // Fresh options and error text for each case, so one case's partial result cannot carry
        // into the next.
        GatewayOptions o;
        QString err;
        EXPECT_FALSE(parseGatewayOptions(c.args, o, err)) << c.args.join(' ').toStdString();
        EXPECT_TRUE(err.contains(c.error)) << err.toStdString();
    }
}

}
