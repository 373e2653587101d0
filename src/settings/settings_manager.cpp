/*
 * Loads the settings record from its file and writes it back in one fixed, ASCII-only form.
 * Loading first checks that the file exists, then reads the whole file in binary and converts it
 * from the system's text encoding to UTF-8. A byte-order mark, nesting that is too deep, or text
 * that does not parse gives the defaults record; only lookup, open, read and decoding failures are
 * errors. Saving renders the record with the writers in the anonymous namespace: append_value
 * recurses over objects and arrays, and append_string escapes each code point. The resulting text
 * goes to replace_file_contents.
 */
#include "settings_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "json_nesting.h"
#include "replace_file.h"
#include "system_text.h"
#include "utf8.h"

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// Every I/O error of load_settings takes this shape: "settings file 'NAME' WHAT: " followed by the
// system's message for the errno value.
std::string describe(const std::string& file, const std::string& what, int error) {
    return "settings file '" + file + "' " + what + ": " + errno_text(error);
}

void append_escaped_code_unit(std::string& out, unsigned unit) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// The whole text is decoded before its opening quote is written, so invalid UTF-8 appends nothing
// for this string. It can still fail a serialization that has already written earlier members.
std::expected<void, std::string> append_string(std::string& out, std::string_view text) {
    const auto code_points = utf8_code_points(text);
    if (!code_points) return std::unexpected(std::string("a text in the settings is not valid UTF-8"));
    out += '"';
    for (const char32_t code : *code_points) {
        switch (code) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (code < 0x20) {
                    append_escaped_code_unit(out, code);
                } else if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code >= 0x10000) {
                    // Above the basic plane a code point is written as a UTF-16 surrogate pair.
                    // For U+1D11E, reduced is 0xD11E, the high unit is 0xD800 + 0x34 = 0xD834 and
                    // the low unit is 0xDC00 + 0x11E = 0xDD1E.
                    const char32_t reduced = code - 0x10000;
                    append_escaped_code_unit(out, 0xD800 + (reduced >> 10));
                    append_escaped_code_unit(out, 0xDC00 + (reduced & 0x3FF));
                } else {
                    // Code points from 0x80 to 0xFFFF fit in one unit and are escaped, so the
                    // output stays ASCII.
                    append_escaped_code_unit(out, code);
                }
        }
    }
    out += '"';
    return {};
}

// Members are written in the ordered_json's insertion order. The first string that fails ends the
// walk, and its error is returned unchanged.
std::expected<void, std::string> append_value(std::string& out, const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            if (auto written = append_string(out, key); !written) return written;
            out += ": ";
            if (auto written = append_value(out, member); !written) return written;
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            if (auto written = append_value(out, element); !written) return written;
        }
        out += ']';
    } else if (value.is_string()) {
        return append_string(out, value.get_ref<const std::string&>());
    } else {
        // Numbers, booleans and null hold no text, so the library's compact dump already has the
        // file's form.
        out += value.dump();
    }
    return {};
}

}  // namespace

SettingsManager::SettingsManager(std::string settings_file) : settings_file_(std::move(settings_file)) {}

SettingsRecord SettingsManager::defaults() {
    return make_settings_record(nlohmann::ordered_json{{"language", "en-US"}, {"input_device_index", 0}});
}

std::expected<SettingsRecord, std::string> SettingsManager::load_settings() const {
    std::error_code error;
    const bool exists = std::filesystem::exists(settings_file_, error);
    // A failed lookup is reported as an error; only a definite absence falls back to the defaults.
    if (error) return std::unexpected(describe(settings_file_, "cannot be looked up", error.value()));
    if (!exists) return defaults();

    std::FILE* file = std::fopen(settings_file_.c_str(), "rb");
    // errno is read right after the failed fopen, before any other call can change it.
    if (file == nullptr) return std::unexpected(describe(settings_file_, "cannot be opened", errno));
    std::string text;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    // errno is captured before fclose, which could overwrite it.
    const int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error != 0) return std::unexpected(describe(settings_file_, "cannot be read", read_error));

    auto decoded = utf8_from_system_text(text);
    if (!decoded)
        return std::unexpected("settings file '" + settings_file_ + "' cannot be read: " + decoded.error());
    // The JSON reader would skip a byte-order mark silently; the file's rules count it as not JSON.
    if (decoded->starts_with("\xEF\xBB\xBF")) return defaults();
    // Too deep a document is not JSON to the program: built, it would overflow the stack.
    if (json_nesting_exceeds(*decoded)) return defaults();
    // With exceptions disabled, text that does not parse yields a discarded value instead of a
    // throw.
    auto parsed = nlohmann::ordered_json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return defaults();
    // Any value that parses becomes the record, including one that is not an object.
    return make_settings_record(std::move(parsed));
}

std::expected<std::string, std::string> SettingsManager::serialize(const nlohmann::ordered_json& value) {
    std::string out;
    if (auto written = append_value(out, value); !written) return std::unexpected(written.error());
    return out;
}

std::expected<void, std::string> SettingsManager::save_settings(const SettingsRecord& settings) const {
    // The file is left untouched when serialization fails, because nothing is written until the
    // text is complete.
    auto text = serialize(*settings);
    if (!text) return std::unexpected("settings not saved: " + text.error());

    if (auto replaced = replace_file_contents(settings_file_, *text); !replaced) {
        return std::unexpected("settings file '" + settings_file_ +
                               "' cannot be written: " + replaced.error());
    }
    return {};
}
