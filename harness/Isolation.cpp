/*
 * Moves the calling process into network and mount namespaces of its own, then prepares them. The
 * namespaces come first because the mounts and the interface flags apply to whichever ones the
 * process is in. The first failing step ends the sequence, and earlier steps are not undone.
 */
#include "Isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvane_harness {
namespace {

bool write_file(const char* path, const std::string& content) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // Added to the flags just read, so the others keep their values.
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

bool enter_namespaces() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
        return true;
    }
    // Not root: an unprivileged user namespace gives the same, mapped to our own ids.
    const uid_t uid = ::getuid();
    // Both ids are read before unshare: in a new, still unmapped user namespace they would read as
    // the overflow id.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return false;
    }
    // Without privilege the kernel refuses the gid_map write until setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    // For uid 1000 this writes "0 1000 1": id 0 inside is 1000 outside, for one id.
    return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

}  // namespace

bool isolate_process() {
    if (!enter_namespaces()) {
        std::fprintf(stderr, "isolation: cannot enter namespaces (%s); run as root or allow user namespaces\n",
                     std::strerror(errno));
        return false;
    }
    // Private propagation first, or the tmpfs could also appear in the namespace the process left.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        std::fprintf(stderr, "isolation: cannot mount a private /tmp (%s)\n", std::strerror(errno));
        return false;
    }
    if (!bring_loopback_up()) {
        std::fprintf(stderr, "isolation: cannot bring up loopback (%s)\n", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace korvane_harness
