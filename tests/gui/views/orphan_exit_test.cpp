#include <QProcess>
#include <QProcessEnvironment>

#include "window_fixture.h"

namespace velmora::test {
namespace {

class LauncherExit : public WindowFixture {};

// The worker is held in the version check for the whole test, so the close
// wait runs out; the launcher must still end at once, with status 0 and
// without Qt's abort for a thread destroyed while running.
TEST_F(LauncherExit, EndsCleanlyWhileTheWorkerIsStillBusy) {
    install_main_program();
    serve_manifest(true);
    const fs::path flag = root / "close-now";

    QProcess launcher;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_SERVER_URL", QString::fromStdString(server.origin()));
    env.insert("VELMORA_TEST_CLOSE_FLAG", QString::fromStdString(flag.u8string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(QStringLiteral(VELMORA_ORPHAN_HELPER), QStringList());
    ASSERT_TRUE(launcher.waitForStarted());

    ASSERT_TRUE(wait_for([&] { return gate.arrived() > 0; }));
    write_file(flag, "");
    ASSERT_TRUE(launcher.waitForFinished(60000)) << launcher.readAll().toStdString();

    const std::string output = launcher.readAll().toStdString();
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(launcher.exitCode(), 0) << output;
    EXPECT_EQ(output.find("Destroyed while thread"), std::string::npos) << output;
    EXPECT_EQ(gate.arrived(), 1);  // still held: nobody waited for the worker
    EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace velmora::test
