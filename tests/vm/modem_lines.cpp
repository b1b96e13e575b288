// sorbel-vm-lines PID DEVICE: prints the modem control lines of DEVICE as the process PID
// holds it open, as "dtr=1 rts=0", for the virtual-machine test bed.
//
// A second open() of a tty raises DTR and RTS itself, so the helper never opens the device:
// it takes a copy of PID's own descriptor (pidfd_getfd) and asks the driver (TIOCMGET) on
// that. Exit status 0, or 1 with a message on standard error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> does not declare them for C++.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdGetfd(int pidfd, int fd) {
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

int fail(const std::string& what) {
    std::fprintf(stderr, "sorbel-vm-lines: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// The number of pid's descriptor on device; -1 when it has none.
int descriptorOf(const std::string& pid, const std::string& device) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        char target[PATH_MAX] = {};
        const std::string link = folder + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && device == target) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sorbel-vm-lines PID DEVICE\n");
        return 1;
    }
    const int theirs = descriptorOf(argv[1], argv[2]);
    if (theirs < 0) {
        std::fprintf(stderr, "sorbel-vm-lines: process %s does not hold %s\n", argv[1], argv[2]);
        return 1;
    }
    const int process = pidfdOpen(std::atoi(argv[1]));
    if (process < 0) {
        return fail("pidfd_open");
    }
    const int fd = pidfdGetfd(process, theirs);
    if (fd < 0) {
        return fail("pidfd_getfd");
    }
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) {
        return fail(std::string(argv[2]) + ": TIOCMGET");
    }
    std::printf("dtr=%d rts=%d\n", (lines & TIOCM_DTR) != 0 ? 1 : 0,
                (lines & TIOCM_RTS) != 0 ? 1 : 0);
    return 0;
}
