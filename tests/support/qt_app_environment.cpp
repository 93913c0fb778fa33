// One QApplication on the offscreen platform for the whole test program, and a
// home directory without a saved login.
#include <unistd.h>
#include <QApplication>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

namespace {
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A platform already chosen in the environment wins over offscreen.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The process id keeps test programs running at the same time out of each other's home.
        home_ = std::filesystem::temp_directory_path() / ("velmora-frame-home-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        // QApplication keeps references to argc and argv for its whole life, so they must outlive
        // SetUp().
        static int argc = 1;
        static char name[] = "frame_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

private:
    QApplication* app_ = nullptr;
    std::filesystem::path home_;
};

// Initialising this variable registers the environment before main() runs the tests; GoogleTest
// then owns and deletes it.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);
}  // namespace
