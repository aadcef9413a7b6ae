/*
 * Turns the JSON parser's stopping point and message into a sentence a script writer can act on,
 * and finds where a repeated key sits in the raw text. json_syntax_error first sets aside blank
 * text, then sorts the parser's message by the words it contains and puts the place in front,
 * which line_and_column works out by counting bytes. key_offset works on the bytes as written, so
 * it needs no second parse to find the nth plain spelling of a key.
 */
#include "host/script/script_error.h"

#include <algorithm>

#include "host/base/printable.h"

namespace gaugehost {

namespace {

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The parser's name for a token, as a script writer would say it.
std::string token_words(std::string token) {
    // Tokens not listed here pass through in the parser's own words.
    if (token == "string literal") {
        return "a string in double quotes";
    }
    if (token == "number literal") {
        return "a number";
    }
    if (token == "'[', '{', or a literal") {
        return "a value";
    }
    return token;
}

// The words after `marker` in the message, up to the next ';'.
std::string part_after(const std::string& message, const std::string& marker) {
    const size_t at = message.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = at + marker.size();
    // Where no ';' follows, find gives npos, and npos - from as a length makes substr take the
    // rest of the message.
    return message.substr(from, message.find(';', from) - from);
}

} // namespace

std::string json_syntax_error(const std::vector<uint8_t>& text, size_t byte,
                              const std::string& message) {

    // Text of nothing but whitespace, zero bytes included, gets no position, since every place in
    // it would be misleading.
    const bool blank = std::all_of(text.begin(), text.end(), [](uint8_t c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    if (blank) {
        return "the script is empty";
    }
    // The parser's position is 1-based, so byte - 1 is the 0-based offset of the character it
    // stopped at; 0 is kept as 0 so that it cannot wrap round.
    const std::string where = line_and_column(text, byte > 0 ? byte - 1 : 0);
    std::string what;
    // This test must come first: "unexpected end of input" also contains "expected end of input",
    // and a truncated script would otherwise be called one with text after its end.
    if (has(message, "unexpected end of input")) {
        what = "the script ends before its JSON is complete (a bracket or quote left open?)";
    } else if (has(message, "expected end of input")) {
        what = "more text after the script's JSON has ended";
    } else if (has(message, "control character")) {
        what = "a control character inside a string (write it escaped, such as \\n)";
    } else if (has(message, "UTF-8")) {
        what = "a byte that is not UTF-8 inside a string";
    } else if (has(message, "invalid literal")) {
        what = "this is no JSON value: strings and keys need double quotes, and true, false and "
               "null are written in lower case";
    } else if (const std::string found = part_after(message, "unexpected "); !found.empty()) {
        what = "found " + token_words(found);
        if (const std::string wanted = part_after(message, "; expected "); !wanted.empty()) {
            what += " where " + token_words(wanted) + " belongs";
        }
    } else {
        what = "this is not valid JSON";
    }
    return where + ": " + what;
}

std::string line_and_column(const std::vector<uint8_t>& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<size_t> key_offset(const std::vector<uint8_t>& text, const std::string& key,
                                 size_t nth) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            continue;
        }
        // A string: its raw bytes up to the closing quote, escapes kept as written.
        const size_t start = i;
        std::string raw;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            // A backslash keeps the byte after it too, so an escaped quote does not end the
            // string; a backslash as the text's last byte is kept alone.
            if (text[i] == '\\' && i + 1 < text.size()) {
                raw.push_back(char(text[i++]));
            }
            raw.push_back(char(text[i]));
        }
        // Any string, value or key, is skipped past its closing quote here, and only one followed
        // by optional whitespace and a colon counts as a key.
        size_t after = i + 1;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t' ||
                                       text[after] == '\r' || text[after] == '\n')) {
            ++after;
        }
        // A key as written plainly; one spelled with escapes is not found, and the message
        // then goes without its place.
        if (after < text.size() && text[after] == ':' && raw == key && ++seen == nth) {
            return start;
        }
    }
    return std::nullopt;
}

} // namespace gaugehost
