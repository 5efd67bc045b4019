// The shared file-system helpers against the real file system.
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.hpp"

namespace cfs = jorv::common::fs;

namespace {

struct Sandbox : ::testing::Test {
    jorv::tests::Sandbox box;
    // Initialised from box, so box has to stay declared above it.
    std::filesystem::path dir = box.path();
};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

bool is_open(int fd) {
    // F_GETFD fails with EBADF on a closed number; the answer holds as long as that number has not
    // been reused.
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST_F(Sandbox, PrivateFilesAndFoldersAreTheUsersOnlyWhateverTheUmask) {
    // With no umask, the modes seen below come from the helpers alone. It is process-wide, so it
    // is restored before the first ASSERT, which could leave the test early.
    mode_t old = ::umask(0);
    auto file = cfs::open_private(dir / "secret", O_WRONLY | O_CREAT | O_EXCL);
    int made = cfs::make_private_dir(dir / "inner");
    int again = cfs::make_private_dir(dir / "inner");
    ::umask(old);
    ASSERT_TRUE(file);
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);
    EXPECT_TRUE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(mode_of(dir / "inner"), 0700u);
    // The parent is not created, and the error comes back as the return value, while open_private
    // reports through errno.
    EXPECT_EQ(cfs::make_private_dir(dir / "missing" / "child"), ENOENT);

    auto refused = cfs::open_private(dir / "secret", O_WRONLY | O_CREAT | O_EXCL);
    EXPECT_FALSE(refused);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(Sandbox, WriteAllAndTheDescriptorClosedOnce) {
    std::string text(3 << 20, 'x');  // more than a pipe or one write takes
    // Kept outside the blocks to ask about the number after its owner is gone.
    int raw = -1;
    {
        auto fd = cfs::open_private(dir / "big", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(fd);
        EXPECT_EQ(cfs::write_all(fd.get(), text), 0);
        cfs::Fd moved = std::move(fd);
        // Moving empties the source, so only one object closes the descriptor.
        EXPECT_FALSE(fd);
        raw = moved.get();
        EXPECT_TRUE(is_open(raw));
        EXPECT_EQ(moved.close(), 0);
        EXPECT_FALSE(is_open(raw));
        EXPECT_EQ(moved.close(), 0);  // nothing left to close
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), text.size());

    {
        cfs::Fd held(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
        raw = held.get();
        ASSERT_TRUE(is_open(raw));
        EXPECT_EQ(cfs::write_all(held.get(), "no"), EBADF);  // opened for reading
    }
    // Closed by held's destructor, as nothing here called close().
    EXPECT_FALSE(is_open(raw));
}

TEST(Fs, RetryRepeatsOnlyInterruptedCalls) {
    int calls = 0;
    auto interrupted_twice = [&] {
        ++calls;
        // Calls 1 and 2 fail with EINTR and the third gives 7, so retry makes exactly three.
        errno = calls <= 2 ? EINTR : 0;
        return calls <= 2 ? -1 : 7;
    };
    EXPECT_EQ(cfs::retry(interrupted_twice), 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    auto failing = [&] {
        ++calls;
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(cfs::retry(failing), -1);
    EXPECT_EQ(calls, 1);
}

TEST(Fs, ErrorTextsAndClock) {
    EXPECT_EQ(cfs::error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(cfs::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // In milliseconds: a clock in seconds would fall far below this bound.
    EXPECT_GT(cfs::now_ms(), 1577836800000LL);  // after 2020
}
