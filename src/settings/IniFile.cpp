// IniFile: the INI reader and writer behind the settings store.
//
// The file is held as one text and walked line by line in place (each line a view of it,
// with its own line ending), so that reading costs the file's size once and a write changes
// exactly one line (or adds one or two) and hands every other byte back as it was.
//
// Reading rules:
//  - "[name]" starts a section; blanks inside the brackets and anything after ']' are
//    ignored. A line that begins with '[' but has no ']' still starts a section (its name is
//    the rest of the line), so keys below a broken header never slip into the section above.
//  - A line whose first non-blank character is ';' or '#' is a comment. A line without '='
//    is no key. Otherwise the key is the text before the first '=' and the value the text
//    after it, both without surrounding blanks; a ';' or '#' inside a value is part of it
//    (paths may hold them).
//  - When a key appears more than once, the first one counts, in the first section of that
//    name; writes change that same line.
//
// Writing: the whole file is rebuilt in a temporary file beside it, fsynced and renamed
// over the old one, then the folder is fsynced. Writers serialise on an flock of the
// settings file itself; as the rename swaps the inode under the lock, a writer that wins the
// lock re-checks that its descriptor still names the file at the path and starts again if not.
#include "settings/IniFile.h"

#include "system/Files.h"
#include "system/Utf8Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>

namespace sorbel {

namespace {

// A settings file larger than this is not one of ours: reading gives the defaults, writing
// refuses to rewrite it (rather than loading gigabytes into memory).
constexpr std::size_t profileFileLimit = 64 * 1024 * 1024;
// How long a writer waits for another copy of the program to finish its save.
constexpr auto profileLockWait = std::chrono::seconds(5);

constexpr const char* blanks = " \t\r\v\f";

// One line of the file's text: [begin, end) without its line ending; next is where the
// following line begins (the text's size after the last line).
struct LineSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;

    std::string_view text(const std::string& content) const {
        return std::string_view(content).substr(begin, end - begin);
    }
    std::string_view ending(const std::string& content) const {
        return std::string_view(content).substr(end, next - end);
    }
};

// The line that begins at start (start < content.size()).
LineSpan lineAt(const std::string& content, std::size_t start) {
    const auto newline = content.find('\n', start);
    if (newline == std::string::npos)
        return {start, content.size(), content.size()};
    const bool crlf = newline > start && content[newline - 1] == '\r';
    return {start, crlf ? newline - 1 : newline, newline + 1};
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The settings file's whole text; nullopt when it is absent, not a regular file, larger
// than the limit or unreadable.
std::optional<std::string> readSettingsText(const std::string& path) {
    files::ReadFault fault = files::ReadFault::none;
    std::string reason;
    return files::readWholeFile(path, profileFileLimit, fault, reason);
}

// Where the last line of a non-empty text begins (a final line ending ends the last line;
// it does not begin an empty one).
std::size_t lastLineStart(const std::string& content) {
    const std::size_t searchFrom = content.back() == '\n' ? content.size() - 1 : content.size();
    if (searchFrom == 0)
        return 0;
    const auto newline = content.rfind('\n', searchFrom - 1);
    return newline == std::string::npos ? 0 : newline + 1;
}

// What one line means to the reader.
struct LineMeaning {
    enum Kind { other, section, key } kind = other;
    std::string_view name;  // section or key name, trimmed
    std::string_view value; // key lines: the raw value, trimmed (quotes not yet removed)
};

LineMeaning parseLine(std::string_view text, bool firstLine) {
    if (firstLine && text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3); // UTF-8 byte order mark written by some editors
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    if (text.front() == ';' || text.front() == '#')
        return {};
    if (text.front() == '[') {
        const auto close = text.find(']');
        const auto inside = text.substr(1, close == std::string_view::npos ? text.npos : close - 1);
        return {LineMeaning::section, trim(inside), {}};
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return {};
    const auto name = trim(text.substr(0, equals));
    if (name.empty())
        return {};
    return {LineMeaning::key, name, trim(text.substr(equals + 1))};
}

// Where a key lives in the file, or where it should go.
struct KeyPlace {
    std::optional<LineSpan> keyLine;     // the line holding the key
    std::optional<LineSpan> sectionLine; // the first section of that name
    LineSpan insertAfter;                // last key (or header) line of that section
    std::string_view value;              // raw value of the key line
};

KeyPlace findKey(const std::string& content, const std::string& section, const std::string& key) {
    KeyPlace place;
    bool inSection = false;
    for (std::size_t start = 0; start < content.size();) {
        const LineSpan line = lineAt(content, start);
        const auto meaning = parseLine(line.text(content), start == 0);
        if (meaning.kind == LineMeaning::section) {
            if (place.sectionLine)
                break; // only the first section of that name counts
            inSection = sameName(meaning.name, section);
            if (inSection) {
                place.sectionLine = line;
                place.insertAfter = line;
            }
        } else if (meaning.kind == LineMeaning::key && inSection) {
            place.insertAfter = line;
            if (sameName(meaning.name, key)) {
                place.keyLine = line;
                place.value = meaning.value;
                break;
            }
        }
        start = line.next;
    }
    return place;
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A value as the reader hands it out: one pair of surrounding quotes removed, cut at a NUL
// byte, at most profileValueLimit characters.
std::string finishValue(std::string_view value) {
    if (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    value = value.substr(0, value.find('\0'));
    return std::string(value.substr(0, profileValueLimit));
}

// A value as the writer stores it. Values that the reader would change (surrounding blanks,
// a surrounding pair of quotes) are wrapped in double quotes so that they read back as
// written; every other value is stored as it stands.
std::string storedValue(const std::string& value) {
    const bool blankEdge =
        !value.empty() && (std::string_view(blanks).find(value.front()) != std::string_view::npos ||
                           std::string_view(blanks).find(value.back()) != std::string_view::npos);
    const bool quoted =
        value.size() >= 2 && isQuote(value.front()) && value.back() == value.front();
    return (blankEdge || quoted) ? "\"" + value + "\"" : value;
}

bool safeForLine(const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

} // namespace

std::string readProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& fallback) {
    auto content = readSettingsText(path);
    if (!content)
        return fallback;
    // A file that is not UTF-8 was saved in the system's ANSI code page (as Notepad and
    // Windows' own profile functions save it).
    if (!isUtf8(*content))
        content = files::fromAnsiCodePage(*content);
    const auto place = findKey(*content, section, key);
    if (!place.keyLine)
        return fallback;
    return finishValue(place.value);
}

ProfileFileCheck checkProfileFile(const std::string& path, const std::string& section) {
    const auto unusable = [](std::string fault) {
        return ProfileFileCheck{ProfileFileState::unusable, std::move(fault)};
    };
    files::ReadFault fault = files::ReadFault::none;
    std::string reason;
    const auto content = files::readWholeFile(path, profileFileLimit, fault, reason);
    if (!content) {
        switch (fault) {
        case files::ReadFault::absent:
            return {ProfileFileState::missing, "not found"};
        case files::ReadFault::tooLarge:
            return unusable("larger than " + std::to_string(profileFileLimit / (1024 * 1024)) +
                            " MB");
        case files::ReadFault::notRegular:
            if (std::string kind = files::fileFault(path); !kind.empty())
                return unusable(kind);
            break;
        case files::ReadFault::none:
        case files::ReadFault::other:
            break;
        }
        return unusable(reason.empty() ? "cannot be read" : reason);
    }
    if (!findKey(*content, section, {}).sectionLine)
        return {ProfileFileState::noSection, "has no [" + section + "] section"};
    return {};
}

std::string profileFileFault(const std::string& path, const std::string& section) {
    return checkProfileFile(path, section).fault;
}

namespace {

// A line break or NUL byte would split the line and plant other keys or sections; a name
// with '=' or ']' or blanks at its ends could not be read back as written.
bool writableEntry(const std::string& section, const std::string& key, const std::string& value) {
    return safeForLine(section) && safeForLine(key) && safeForLine(value) && !section.empty() &&
           !key.empty() && trim(section) == section && trim(key) == key &&
           section.find(']') == std::string::npos && key.find('=') == std::string::npos &&
           key.front() != '[' && key.front() != ';' && key.front() != '#';
}

// One key's change to a file's text: [from, to) is replaced by insert.
struct KeyEdit {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string insert;
};

KeyEdit editForKey(const std::string& text, const std::string& section, const std::string& key,
                   const std::string& value) {
    // New lines end as the file's first line does; in a new file, as the platform's do.
    const std::string ending = text.empty()
                                   ? std::string(files::newFileLineEnding())
                                   : (lineAt(text, 0).ending(text) == "\r\n" ? "\r\n" : "\n");
    // A last line without a line ending gets one before anything is added after it.
    const bool openLastLine = !text.empty() && text.back() != '\n';

    const auto place = findKey(text, section, key);
    const std::string stored = storedValue(value);
    KeyEdit edit{text.size(), text.size(), {}};
    if (place.keyLine) {
        // Keep the line's indentation and the key's spelling. (A key line is never the
        // first line: a section header comes before it.)
        const auto line = place.keyLine->text(text);
        const auto name = parseLine(line, false).name;
        edit.from = place.keyLine->begin;
        edit.to = place.keyLine->end;
        edit.insert = std::string(line.substr(0, line.find_first_not_of(blanks)));
        edit.insert.append(name).append("=").append(stored);
        return edit;
    }
    if (place.sectionLine) {
        edit.from = edit.to = place.insertAfter.next;
    } else if (!text.empty()) {
        // A blank line before the new section, unless the file ends in one.
        if (!trim(lineAt(text, lastLineStart(text)).text(text)).empty())
            edit.insert = ending;
    }
    if (edit.from == text.size() && openLastLine)
        edit.insert.insert(0, ending);
    if (!place.sectionLine)
        edit.insert.append("[").append(section).append("]").append(ending);
    edit.insert.append(key).append("=").append(stored).append(ending);
    return edit;
}

// Locks the file, reads it, lets change() build the new text's parts from the old text and
// replaces the file with them. False with the system's reason when the file could not be
// written, or with change()'s own when it refused.
template <class Change>
bool rewriteProfile(const std::string& path, std::string& reason, Change change) {
    const std::string target = files::writeTarget(path);
    files::WriteLock lock;
    if (!lock.lock(target, profileLockWait)) {
        reason = lock.reason();
        return false;
    }
    // A failed first write leaves no empty file behind (we still hold the lock).
    const auto fail = [&](std::string why) {
        reason = std::move(why);
        if (lock.created())
            files::removeFile(target);
        return false;
    };
    const auto content = readSettingsText(target);
    if (!content) // never rewrite a file we could not read: its keys would be lost
        return fail("the file cannot be read");
    std::string replaced;
    if (!change(
            *content,
            [&](std::initializer_list<std::string_view> parts) {
                return files::replaceFile(target, parts, lock, replaced);
            },
            replaced))
        return fail(replaced);
    reason.clear();
    return true;
}

} // namespace

bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, std::string& reason) {
    if (path.empty() || !writableEntry(section, key, value)) {
        reason = "the value cannot be stored in the file";
        return false;
    }
    return rewriteProfile(
        path, reason, [&](const std::string& text, const auto& replace, std::string& refused) {
            // A file in the ANSI code page stays in it: the new line is written in it too, and a
            // value it cannot hold is refused rather than stored with '?' in its place. A new
            // file, and one in UTF-8, is UTF-8.
            std::string ansiSection, ansiKey, ansiValue;
            const bool ansi = !isUtf8(text);
            if (ansi && !(files::toAnsiCodePage(section, ansiSection, refused) &&
                          files::toAnsiCodePage(key, ansiKey, refused) &&
                          files::toAnsiCodePage(value, ansiValue, refused)))
                return false;
            const KeyEdit edit = ansi ? editForKey(text, ansiSection, ansiKey, ansiValue)
                                      : editForKey(text, section, key, value);
            // Written straight from the old text, so a save holds the file once, not twice.
            const std::string_view old(text);
            return replace({old.substr(0, edit.from), edit.insert, old.substr(edit.to)});
        });
}

bool writeProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
    std::string reason;
    return writeProfileString(path, section, key, value, reason);
}

} // namespace sorbel
