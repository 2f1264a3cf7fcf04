#pragma once

#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

// A tmpfs of the given size mounted for the scope, so that writes run out of
// space; not mounted when the process may not mount.
class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& point, const std::string& size) : point_(point) {
        std::filesystem::create_directories(point);
        const std::string options = "size=" + size;
        mounted_ =
            geteuid() == 0 && mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(point_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path point_;
    bool mounted_ = false;
};
