// IniFile: reading and writing one key of an INI file, the profile way.
//
//  readProfileString(path, section, key, fallback): a key's value, or fallback
//  profileFileFault(path, section): "" for a usable file, or what is wrong with it
//  checkProfileFile(path, section): profileFileFault's answer with its kind
//  writeProfileString(path, section, key, value[, reason]): writes one key; false on a fault
//
// Any thread; no state kept between calls.
#pragma once

#include <cstddef>
#include <string>

namespace sorbel {

inline constexpr std::size_t profileValueLimit = 1023;

// The value with leading and trailing blanks and one pair of surrounding quotes removed, at
// most 1023 characters; fallback when the file, the section or the key is absent; "" for a key
// with an empty value. Section and key names match without regard to letter case.
std::string readProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& fallback);
// "" when path is a regular file that can be read, within the size the reader takes, with a
// section of that name; otherwise what is wrong with it ("not found", "Permission denied",
// "not a regular file (a folder)", "has no [Sorbel] section", ...), for a caller that must not
// go on with defaults.
std::string profileFileFault(const std::string& path, const std::string& section);

enum class ProfileFileState { usable, missing, noSection, unusable };
struct ProfileFileCheck {
    ProfileFileState state = ProfileFileState::usable;
    std::string fault; // "" when usable
};
// What profileFileFault tells, with its kind: usable, missing, noSection, or unusable for any
// other fault.
ProfileFileCheck checkProfileFile(const std::string& path, const std::string& section);

// Creates the file, the section and the key as needed, replaces an existing value, and keeps
// every other line as it was. The file is replaced atomically (temporary file, fsync, rename,
// fsync of the folder) under an advisory lock, so a crash never leaves a half-written file and
// two writers lose no key. Returns false when the file could not be written (nor locked within
// a few seconds, or is read-only: it is not replaced then), and writes nothing for a section,
// key or value holding a line break or a NUL byte, or a name that could not be read back as
// written. A value that reading would change (surrounding blanks, a surrounding pair of
// quotes) is stored inside double quotes. The form with reason also gives the system's reason
// when the file could not be written ("Permission denied", "No space left on device", ...), ""
// when it was.
bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);
bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, std::string& reason);

} // namespace sorbel
