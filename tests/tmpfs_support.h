// File systems of known size for tests that need exact free space: a tmpfs
// mounted with size= reports exactly that many MiB free, and sparse files in
// it occupy nothing. Mounting needs root; the tests skip without it.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace test {

// Why no tmpfs of known size can be mounted here; empty when one can.
inline std::string TmpfsUnavailable()
{
    if (geteuid() != 0) return "mounting a tmpfs of known size needs root";
    std::string probe = NewDir("probe");
    if (mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=1m") != 0)
        return std::string("mount -t tmpfs refused: ") + std::strerror(errno);
    umount2(probe.c_str(), MNT_DETACH);
    return "";
}

// The mounts of one test, undone when it ends.
class TmpfsMounts {
public:
    ~TmpfsMounts()
    {
        for (const std::string &dir : mounted_)
            if (umount2(dir.c_str(), 0) != 0) umount2(dir.c_str(), MNT_DETACH);
    }

    // A fresh tmpfs of sizeMB MiB.
    std::string Mount(int64_t sizeMB)
    {
        std::string dir = NewDir("tmpfs");
        std::string options = "size=" + std::to_string(sizeMB) + "m";
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "mount " << options << ": " << std::strerror(errno);
            return dir;
        }
        mounted_.push_back(dir);
        return dir;
    }

private:
    std::vector<std::string> mounted_;
};

}  // namespace test
