// The directory of named objects: where it is, how it is made, and when it
// is refused (a directory open to others or a symbolic link: see the sync
// tests).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.h"

namespace {

// Points XDG_RUNTIME_DIR elsewhere (null: unsets it) for one test.
struct RuntimeDirOverride {
    std::string saved;
    bool had;
    explicit RuntimeDirOverride(const char *value)
    {
        const char *old = std::getenv("XDG_RUNTIME_DIR");
        had = old != nullptr;
        if (had) saved = old;
        OsSetEnvironment("XDG_RUNTIME_DIR", value);
    }
    ~RuntimeDirOverride() { OsSetEnvironment("XDG_RUNTIME_DIR", had ? saved.c_str() : nullptr); }
};

bool CanCreateNamedEvent(const char *name)
{
    OsHandle event = OsCreateEvent(true, false, name);
    OsCloseHandle(event);
    return event != nullptr;
}

TEST(PlatformRuntimeDirPosix, CreatedPrivateAndRefusedWhenSomeoneElsesOrNamesAreBad)
{
    std::string base = test::NewDir("xdg");
    RuntimeDirOverride xdg(base.c_str());
    std::string dir = base + "/razova";

    ASSERT_TRUE(CanCreateNamedEvent("probe"));
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    EXPECT_FALSE(CanCreateNamedEvent("a/b"));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_NAME);
    EXPECT_FALSE(CanCreateNamedEvent(".."));

    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(CanCreateNamedEvent("probe")) << "owned by someone else";
        ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    }
}

TEST(PlatformRuntimeDirPosix, WithoutXdgRuntimeDirUsesDevShm)
{
    RuntimeDirOverride xdg(nullptr);
    std::string name = "razova-test-" + std::to_string(OsGetCurrentProcessId());
    OsHandle event = OsCreateEvent(true, false, name.c_str());
    ASSERT_NE(event, nullptr) << OsGetLastError();
    std::string path = "/dev/shm/razova-" + std::to_string(geteuid()) + "/" + name;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    OsCloseHandle(event);
    unlink(path.c_str());  // shared with every other run of this user
}

}  // namespace
