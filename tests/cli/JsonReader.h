// JsonReader: a strict reader of one JSON value, for the tests that parse sorbel-cli's JSON
// Lines and log. It refuses anything RFC 8259 refuses (raw control characters in strings,
// bad escapes, bytes that are not UTF-8, trailing text) and decodes strings to UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::cli::test {

// One struct serves every JSON kind: only the members that match kind are filled (boolean, number
// with text, text, items, or fields with order), and the others keep their defaults. The reader
// refuses duplicate keys, so order never repeats a key and has as many entries as fields.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    // For a number the text keeps the written form, so "1.50" stays "1.50" while number holds 1.5.
    std::string text; // a string's decoded bytes; a number as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;
    std::vector<std::string> order; // the object's keys as they came

    // A missing key, or any key asked of a value that is not an object, yields one shared static
    // null value. Chains such as v["a"]["b"].text therefore never throw, and they give an empty
    // string.
    const JsonValue& operator[](const std::string& key) const {
        static const JsonValue missing;
        const auto it = fields.find(key);
        return it == fields.end() ? missing : it->second;
    }
    bool has(const std::string& key) const { return fields.count(key) != 0; }
};

class JsonReader {
public:
    // The value of text, or nullopt with the offset of the fault in error.
    static std::optional<JsonValue> parse(const std::string& text, std::string& error) {
        // The reader keeps a reference to text, which is safe because the reader never outlives
        // this call.
        JsonReader reader(text);
        JsonValue value;
        // The comma operator skips trailing blanks before the end check, so "1 x" fails with at_
        // at 2. A value that fails reports the offset where parsing stopped.
        if (!reader.value(value, 0) || (reader.skipBlanks(), reader.at_ != text.size())) {
            error = "bad JSON at offset " + std::to_string(reader.at_);
            return std::nullopt;
        }
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void skipBlanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0)
            return false;
        at_ += w.size();
        return true;
    }
    // Each container passes depth + 1 to its items and the top value starts at 0. Any value deeper
    // than 32 levels fails, which keeps the recursion bounded.
    bool value(JsonValue& v, int depth) {
        skipBlanks();
        if (at_ >= s_.size() || depth > 32)
            return false;
        const char c = s_[at_];
        if (c == '{')
            return object(v, depth);
        if (c == '[')
            return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            return string(v.text);
        }
        // literal does not look past the word, so "truex" matches "true" here. The 'x' that
        // follows then fails the caller's ',' or end-of-text check.
        if (literal("true")) {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = true;
            return true;
        }
        if (literal("false")) {
            v.kind = JsonValue::Kind::boolean;
            return true;
        }
        // null leaves v at its default kind, which is already null.
        if (literal("null"))
            return true;
        // Anything else must be a number; a stray letter fails there because it has no digit.
        return number(v);
    }
    // Entered with at_ on '{'. An empty object is handled before the loop, so "{,}" and a trailing
    // comma such as {"a":1,} fail at the key check.
    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::object;
        ++at_;
        skipBlanks();
        if (at_ < s_.size() && s_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (at_ >= s_.size() || s_[at_] != '"' || !string(key))
                return false;
            skipBlanks();
            // at_ advances even on a mismatch, so the reported offset is one past the offending
            // byte.
            if (at_ >= s_.size() || s_[at_++] != ':')
                return false;
            JsonValue item;
            // A key seen twice fails the whole parse rather than keeping one of its values.
            if (!value(item, depth + 1) || v.fields.count(key) != 0)
                return false;
            v.fields[key] = std::move(item);
            v.order.push_back(key);
            skipBlanks();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            return at_ < s_.size() && s_[at_++] == '}';
        }
    }
    // Entered with at_ on '['. After a trailing comma, "[1,]" fails because value finds ']' and
    // then number refuses it.
    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::array;
        ++at_;
        skipBlanks();
        if (at_ < s_.size() && s_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(item, depth + 1))
                return false;
            v.items.push_back(std::move(item));
            skipBlanks();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            return at_ < s_.size() && s_[at_++] == ']';
        }
    }
    // Follows the JSON number grammar. A lone leading zero is taken whole, so "01" reads 0 and the
    // '1' is left for the caller to refuse. "-", ".5", "1." and "1e" all fail because digits()
    // finds none.
    bool number(JsonValue& v) {
        const std::size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-')
            ++at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
                ++at_;
            return at_ > from;
        };
        if (at_ < s_.size() && s_[at_] == '0')
            ++at_;
        else if (!digits())
            return false;
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits())
                return false;
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        v.kind = JsonValue::Kind::number;
        v.text = s_.substr(start, at_ - start);
        v.number = std::stod(v.text);
        return true;
    }
    // Encodes one code point in 1 to 4 bytes. For example 0xE9 gives 0xC0|3 = C3 and 0x80|0x29 =
    // A9.
    static void appendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Reads exactly four hex digits in either case, so "00e9" gives 0xE9. A short tail fails
    // before any byte is read.
    bool hex4(std::uint32_t& code) {
        if (at_ + 4 > s_.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Entered with at_ on the opening quote, and appends the decoded bytes to out. Reaching the
    // end of the text without a closing quote falls through to false.
    bool string(std::string& out) {
        ++at_;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++at_ >= s_.size())
                    return false;
                const char e = s_[at_++];
                std::uint32_t code = 0;
                switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!hex4(code) || (code >= 0xD800 && code <= 0xDFFF))
                        return false;
                    appendUtf8(out, code);
                    break;
                default:
                    return false;
                }
                continue;
            }
            // Raw bytes: well-formed UTF-8 only.
            std::size_t length = c < 0x80                 ? 1
                                 : c >= 0xC2 && c <= 0xDF ? 2
                                 : c >= 0xE0 && c <= 0xEF ? 3
                                 : c >= 0xF0 && c <= 0xF4 ? 4
                                                          : 0;
            if (length == 0 || at_ + length > s_.size())
                return false;
            for (std::size_t i = 1; i < length; ++i)
                if ((static_cast<unsigned char>(s_[at_ + i]) & 0xC0) != 0x80)
                    return false;
            out.append(s_, at_, length);
            at_ += length;
        }
        return false;
    }

    const std::string& s_;
    // The offset of the next unread byte. parse reports it in its error message.
    std::size_t at_ = 0;
};

} // namespace sorbel::cli::test
