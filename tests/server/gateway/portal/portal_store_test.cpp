// Account store and stored parameters of the gateway.
#include "PortalStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

using gateway::portal::PortalStore;

namespace {

// Account names match without regard to case while passwords match exactly: "ATENDENTE1" finds the
// account, but "S3GREDO!" and the empty password do not. An unknown name is answered with false
// rather than an error.
TEST(PortalStore, AccountsCheckPasswordsWithoutRegardToNameCase)
{
    PortalStore s(":memory:");
    s.setDefaultIterations(1000);
    s.setAccount("Atendente1", "s3gredo!", 1000);
    EXPECT_TRUE(s.checkPassword("Atendente1", "s3gredo!"));
    EXPECT_TRUE(s.checkPassword("ATENDENTE1", "s3gredo!"));
    EXPECT_FALSE(s.checkPassword("Atendente1", "S3GREDO!"));
    EXPECT_FALSE(s.checkPassword("Atendente1", ""));
    EXPECT_FALSE(s.checkPassword("Outro", "s3gredo!"));

    // Replacing the password invalidates the old one.
    s.setAccount("atendente1", "novo", 1000);
    EXPECT_FALSE(s.checkPassword("Atendente1", "s3gredo!"));
    EXPECT_TRUE(s.checkPassword("Atendente1", "novo"));
    // The list still shows the name as first written, "Atendente1", not the spelling of the later
    // call.
    EXPECT_EQ(s.accounts(), QStringList{"Atendente1"});

    EXPECT_TRUE(s.removeAccount("ATENDENTE1"));
    // removeAccount reports whether anything went, so removing the same name a second time gives
    // false.
    EXPECT_FALSE(s.removeAccount("ATENDENTE1"));
    EXPECT_FALSE(s.checkPassword("Atendente1", "novo"));
    // A name made only of spaces is refused with StoreError.
    EXPECT_THROW(s.setAccount("  ", "x", 1000), gateway::portal::StoreError);
}

TEST(PortalStore, KeepsOnlySaltedHashesOnDisk)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("gw.db");
    {
        PortalStore s(path);
        s.setAccount("a", "MinhaSenhaClara", 1000);
        s.setAccount("b", "MinhaSenhaClara", 1000);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT salt, hash FROM accounts", -1, &st, nullptr), SQLITE_OK);
    std::vector<QByteArray> hashes;
    while (sqlite3_step(st) == SQLITE_ROW) {
        QByteArray salt(static_cast<const char *>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        QByteArray hash(static_cast<const char *>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
        EXPECT_FALSE(hash.contains("MinhaSenhaClara"));
        EXPECT_GE(salt.size(), 16);
        hashes.push_back(hash);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    // The same password stored under two accounts yields two different hashes, which shows that
    // each account has its own salt.
    EXPECT_NE(hashes[0], hashes[1]);  // same password, different salts
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Scanning the whole file also covers bytes outside the rows read above.
    EXPECT_FALSE(f.readAll().contains("MinhaSenhaClara"));
}

TEST(PortalStore, ParametersKeepOrderAndTreatNamesAsData)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("gw.db");
    // The name carries a quote and SQL text. It must come back unchanged, and the params table
    // must survive reopening.
    const QString evil = "x'); DROP TABLE params; --";
    {
        PortalStore s(path);
        s.setParam("U1", "B", "I=1;");
        s.setParam("U1", evil, "I=2;");
        s.setParam("U1", "A", "I=3;");
        s.setParam("U1", "b", "I=4;");  // same name in other case: replaced in place
        s.setParam("U2", "A", "I=9;");
    }
    PortalStore s(path);
    auto p = s.params("U1");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].first, "B");
    // "B" keeps its first position and its first spelling but takes the value written through "b".
    EXPECT_EQ(p[0].second, "I=4;");
    EXPECT_EQ(p[1].first, evil);
    EXPECT_EQ(p[2].first, "A");
    // Parameters are kept per user, so "A" under U2 is separate from "A" under U1.
    EXPECT_EQ(s.paramCount("U2"), 1);
    // Removal also ignores case: "a" removes "A".
    s.removeParam("U1", "a");
    EXPECT_EQ(s.paramCount("U1"), 2);
    bool found = true;
    // A missing parameter gives an empty value and sets found to false.
    EXPECT_TRUE(s.param("U1", "A", &found).isEmpty());
    EXPECT_FALSE(found);
}

}
