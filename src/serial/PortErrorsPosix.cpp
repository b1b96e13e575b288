// The reasons a port will not open, as the operator reads them; the contract is in
// PortErrors.h. The lookups use the reentrant database calls: the worker thread asks.
#include "serial/PortErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorbel {

namespace {

// Calls lookup with a buffer that grows until the entry fits; false when there is none.
template <class Entry, class Lookup>
bool lookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    // The buffer starts at 1024 bytes and doubles on each ERANGE (1024, 2048, … 1048576). Once it
    // has reached 1 MiB, another ERANGE ends the loop as a failed lookup, so a huge entry cannot
    // grow it without bound.
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero return with found left null means the database has no entry for the id; any other
        // error also counts as no entry.
        return error == 0 && found != nullptr;
    }
}

// The effective group is checked apart from the list, because getgroups() need not include it.
bool processHasGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    // A size of 0 asks only for the number of supplementary groups, so the vector can be sized
    // before the second call fills it.
    int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

// A group that a user can be added to: one the group database names, other than root's.
bool joinable(const DeviceGroup& group) {
    return group.gid != 0 && !group.name.empty();
}

// With no passwd entry for the uid, the number itself is returned, e.g. "1000", so a message
// always has an owner to show.
std::string ownerName(uid_t uid) {
    std::vector<char> buffer;
    struct passwd entry {};
    if (lookUp(entry, buffer,
               [uid](struct passwd* e, char* b, std::size_t n, struct passwd** f) {
                   return ::getpwuid_r(uid, e, b, n, f);
               }) &&
        entry.pw_name != nullptr)
        return entry.pw_name;
    return std::to_string(uid);
}

} // namespace

// The fields are filled in stages and the function returns at the first failure, leaving the rest
// at their defaults. A failed stat leaves known false. A failed group lookup leaves name empty,
// which makes the group not joinable. A failed user lookup leaves userIsListed false.
DeviceGroup deviceGroup(const std::string& path) {
    DeviceGroup result;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return result;
    }
    result.known = true;
    result.gid = info.st_gid;
    result.path = path;
    result.owner = ownerName(info.st_uid);
    // Masks off the file-type bits and keeps the setuid, setgid and sticky bits with the
    // permissions; a character device with st_mode 020660 gives 0660.
    result.mode = info.st_mode & 07777;
    result.processHasIt = processHasGroup(info.st_gid);

    std::vector<char> groupBuffer;
    struct group entry {};
    if (!lookUp(entry, groupBuffer, [&](struct group* e, char* b, std::size_t n, struct group** f) {
            return ::getgrgid_r(info.st_gid, e, b, n, f);
        })) {
        return result;
    }
    result.name = entry.gr_name != nullptr ? entry.gr_name : "";

    std::vector<char> userBuffer;
    struct passwd user {};
    if (!lookUp(user, userBuffer, [](struct passwd* e, char* b, std::size_t n, struct passwd** f) {
            return ::getpwuid_r(::geteuid(), e, b, n, f);
        })) {
        return result;
    }
    // A user's primary group counts as membership; gr_mem lists only the users named in the group
    // entry.
    if (user.pw_gid == info.st_gid) {
        result.userIsListed = true;
    }
    // gr_mem is an array ended by a null pointer; a null array is treated as having no members.
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (user.pw_name != nullptr && std::string(*member) == user.pw_name) {
            result.userIsListed = true;
        }
    }
    return result;
}

// The cases are tried in order: device not examined, group not joinable, process already has the
// group, user listed but the session is older, and otherwise advice to join.
std::string permissionReason(const std::string& label, const DeviceGroup& group) {
    const std::string start = label + ": Permission denied";
    // Without a stat result nothing is known of the group, so the text advises the dialout group.
    if (!group.known) {
        return start + " (the user may need to join the dialout group: sudo usermod -aG "
                       "dialout $USER, then log out and in again)";
    }
    if (!joinable(group)) {
        char mode[8];
        // "%04o" always prints at least four octal digits, e.g. 0600 -> "0600" and 04755 ->
        // "4755"; eight bytes hold them and the terminator.
        std::snprintf(mode, sizeof mode, "%04o", group.mode & 07777u);
        return start + ": ask an administrator for access to " + group.path + " (owner " +
               group.owner + ", mode " + mode + ")";
    }
    const std::string& name = group.name;
    // The process already holds the group and is still refused, so the group's permission bits
    // deny access and logging in again would not help; this case is therefore checked before
    // userIsListed.
    if (group.processHasIt) {
        return start + ", although this program runs with the device's group " + name +
               ": the device's permissions refuse that group";
    }
    if (group.userIsListed) {
        return start + ": the user has joined the device's group " + name +
               ", but this login session started before that; log out and in again";
    }
    return start + ": the device belongs to group " + name +
           ", which the user is not in; join it with: sudo usermod -aG " + name +
           " $USER, then log out and in again";
}

std::string busyReason(const std::string& label) {
    return label + " is in use by another program; close that program and try again";
}

std::string absentReason(const std::string& label, const std::string& systemText,
                         const std::vector<PortInfo>& found) {
    std::string text = label + ": " + systemText + ": the port is absent. ";
    if (found.empty()) {
        return text + "No serial ports were found.";
    }
    text += "Serial ports found: ";
    for (std::size_t i = 0; i < found.size(); ++i) {
        text += (i == 0 ? "" : ", ") + found[i].summary();
    }
    return text + ".";
}

bool isAbsentError(int error) {
    return error == ENOENT || error == ENODEV || error == ENXIO;
}

} // namespace sorbel
