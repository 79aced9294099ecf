// Ctrl+Alt+Del from the viewer. A host service is any other process started
// from an executable of this program's file name, so this program holds a
// single test: under a parallel run no other process of it can be mistaken
// for one. The service is a forked copy of this process.
#include "desktop/rdScrCapture.h"
#include "platform/FakeDesktop.h"
#include "platform/Session.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A stand-in host service for as long as it lives.
struct ForkedService {
    pid_t pid = fork();
    ForkedService()
    {
        if (pid == 0) {
            for (;;)
                pause();
        }
    }
    ~ForkedService()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(CtrlAltDel, EmulatedOrRefusedWithoutAServiceAndHandedToOneThatRuns)
{
    platform::FakeDesktop desk{640, 480};
    TRdScreenCapture scr{desk};
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    scr.setWorkFolder(work.path());
    auto take = [&desk]() {
        QStringList l = desk.inputLog();
        desk.clearInputLog();
        return l;
    };

    ASSERT_EQ(platform::hostServicePid(), 0) << "another process of this test program runs";
    QString done = scr.SpecialKey("CAD");
    if (platform::runningAsSystem()) {
        // Only a host service could act here: nothing is pressed, nothing written.
        EXPECT_TRUE(take().isEmpty());
        EXPECT_TRUE(done.contains("no host service")) << done.toStdString();
        EXPECT_TRUE(QDir(work.path()).isEmpty());
    } else {
        EXPECT_EQ(take(), (QStringList{"key 17 down", "key 18 down", "key 27 down", "key 27 up", "key 18 up",
                                       "key 17 up"}));
        EXPECT_TRUE(done.startsWith("Ctrl+Alt+Escape")) << done.toStdString();
    }

    const QString request = platform::cadRequestPath(work.path());
    {
        QFile old(request);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old request");
    }
    ForkedService service;
    ASSERT_GT(service.pid, 0);
    EXPECT_EQ(platform::hostServicePid(), service.pid);
    done = scr.SpecialKey("CAD");
    EXPECT_TRUE(take().isEmpty());
    EXPECT_TRUE(done.startsWith("Ctrl+Alt+Del request written")) << done.toStdString();
    // The file is made anew and empty, named after this program.
    EXPECT_EQ(QFileInfo(request).fileName(), QStringLiteral("desktop_cad_test.cad"));
    EXPECT_TRUE(QFileInfo::exists(request));
    EXPECT_EQ(QFileInfo(request).size(), 0);
}

} // namespace
