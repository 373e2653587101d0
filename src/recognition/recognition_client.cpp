/*
 * Sends a recording to the speech service and returns its transcript.
 * ServiceConfig::from_environment reads the host and key from two environment variables and checks
 * the host. RecognitionClient keeps that result, so a missing configuration surfaces on each
 * recognize call. recognize checks the language, builds a plain-HTTP URL with the form-encoded
 * language and key, encodes the audio as FLAC, sends it with post and hands the body to
 * read_answer. post drives one libcurl easy exchange whose callbacks fill a Response, and it sorts
 * failures into connection, request and other kinds.
 */
#include "recognition_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "flac_encoding.h"

namespace {

// Both must be set and non-empty; the host must also pass is_host_and_port, while the key is only
// form-encoded into the query.
constexpr const char* HOST_VARIABLE = "REDEZA_API_HOST";
constexpr const char* KEY_VARIABLE = "REDEZA_API_KEY";

bool is_alphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A host name, an IPv4 address or a bracketed IPv6 address, then an optional port: anything else could
// change the meaning of the URL that is built around it.
bool is_host_and_port(std::string_view text) {
    // Examples: "srv-1:8080" passes as host and port, "[::1]:443" passes with only the port
    // checked after the brackets, "a:b:c" fails because the port "b:c" is not digits, and "name:"
    // fails on its empty port.
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // A text with no closing bracket, or with nothing between the brackets as in "[]", is
        // refused; inside the brackets only letters, digits, colons and dots may appear.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : text.substr(1, close - 1)) {
            if (!is_alphanumeric(c) && c != ':' && c != '.') return false;
        }
        host = {};
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host) {
            if (!is_alphanumeric(c) && c != '.' && c != '-') return false;
        }
    }
    // Allowing at most five digits keeps the number within int for atoi, so "99999" reaches the
    // range check and fails there while "65535" passes.
    if (port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return port.empty() || std::atoi(std::string(port).c_str()) <= 65535;
}

std::unexpected<RecognitionError> failure(RecognitionError::Kind kind, std::string text) {
    return std::unexpected(RecognitionError{kind, std::move(text)});
}

// What came back from one exchange.
struct Response {
    std::string body;
    std::string reason_phrase;  // of the last status line (a 100 Continue line may come first)
};

// Appends each piece of the body as libcurl delivers it; a body may arrive over several calls.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    try {
        response.body.append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return size * count;
}

// libcurl calls this for every header line, status lines included. Each status line overwrites the
// reason phrase, so after a 100 Continue the final line's phrase remains; other header lines are
// passed over.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 403 Forbidden\r\n": the reason phrase follows the version and the code.
        std::string_view reason;
        // A status line of "HTTP/1.1 200" followed by CR LF has no space after the code, so the
        // reason stays empty.
        const auto after_version = line.find(' ');
        if (after_version != std::string_view::npos) {
            const auto after_code = line.find(' ', after_version + 1);
            if (after_code != std::string_view::npos) reason = line.substr(after_code + 1);
        }
        constexpr std::string_view blanks = " \t\r\n";
        const auto first = reason.find_first_not_of(blanks);
        reason = first == std::string_view::npos
                     ? std::string_view{}
                     : reason.substr(first, reason.find_last_not_of(blanks) - first + 1);
        try {
            response.reason_phrase.assign(reason);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string user_agent() {
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// Exactly the headers the service is sent, in this order after "Host"; the empty ones remove
// libcurl's defaults.
std::expected<std::unique_ptr<curl_slist, HeaderListDeleter>, std::string> request_headers(
    std::size_t body_size) {
    const std::string lines[] = {
        "Content-Type: audio/x-flac; rate=" + std::to_string(RECORDING_FORMAT.sample_rate),
        "Content-Length: " + std::to_string(body_size),
        "Connection: close",
        "Accept-Encoding: identity",
        "User-Agent: " + user_agent(),
        "Accept:",
        "Expect:",
    };
    std::unique_ptr<curl_slist, HeaderListDeleter> list;
    for (const auto& line : lines) {
        curl_slist* longer = curl_slist_append(list.get(), line.c_str());
        if (longer == nullptr) return std::unexpected(std::string("out of memory for the request headers"));
        // Once a list exists, curl_slist_append returns the same head, and releasing first keeps
        // reset from freeing the list it is handed back.
        list.release();
        list.reset(longer);
    }
    return list;
}

// One POST with the body whole and its length known. The failure kinds follow how far the exchange
// got: not connected or not all of the request sent is a connection failure; after that, libcurl's
// own text.
std::expected<Response, RecognitionError> post(const ServiceConfig& config, const std::string& url,
                                               const std::vector<std::uint8_t>& body) {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return failure(RecognitionError::Kind::other, "could not create an HTTP client handle");
    auto headers = request_headers(body.size());
    if (!headers) return failure(RecognitionError::Kind::other, headers.error());

    Response response;
    char error_text[CURL_ERROR_SIZE] = "";
    CURL* const exchange = handle.get();
    // data() of an empty vector may be null, so a static empty string gives libcurl a valid
    // pointer with a size of zero.
    static const char empty_body[] = "";
    // The braced list runs every setopt in order before any result is checked, and the loop below
    // reports the first one that failed. Only plain HTTP/1.1 is allowed, redirects are not
    // followed (a 3xx then fails as a non-2xx status), the connection is never reused, and a
    // transfer slower than 1 byte per second for as many seconds as stall_timeout counts is
    // aborted.
    const CURLcode setup[] = {
        curl_easy_setopt(exchange, CURLOPT_URL, url.c_str()),
        curl_easy_setopt(exchange, CURLOPT_PROTOCOLS_STR, "http"),
        curl_easy_setopt(exchange, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
        curl_easy_setopt(exchange, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(exchange, CURLOPT_FORBID_REUSE, 1L),
        curl_easy_setopt(exchange, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(exchange, CURLOPT_POST, 1L),
        curl_easy_setopt(exchange, CURLOPT_POSTFIELDS,
                         body.empty() ? empty_body : reinterpret_cast<const char*>(body.data())),
        curl_easy_setopt(exchange, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
        curl_easy_setopt(exchange, CURLOPT_HTTPHEADER, headers->get()),
        curl_easy_setopt(exchange, CURLOPT_WRITEFUNCTION, collect_body),
        curl_easy_setopt(exchange, CURLOPT_WRITEDATA, &response),
        curl_easy_setopt(exchange, CURLOPT_HEADERFUNCTION, collect_header),
        curl_easy_setopt(exchange, CURLOPT_HEADERDATA, &response),
        curl_easy_setopt(exchange, CURLOPT_ERRORBUFFER, error_text),
        curl_easy_setopt(exchange, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(config.connect_timeout.count())),
        curl_easy_setopt(exchange, CURLOPT_LOW_SPEED_LIMIT, 1L),
        curl_easy_setopt(exchange, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_timeout.count())),
    };
    for (const CURLcode code : setup) {
        if (code != CURLE_OK) return failure(RecognitionError::Kind::other, curl_easy_strerror(code));
    }

    const CURLcode result = curl_easy_perform(exchange);
    if (result != CURLE_OK) {
        // The error buffer holds the more specific text; libcurl's generic text for the code is
        // the fallback when the buffer stayed empty.
        const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        long header_bytes = 0;
        curl_off_t body_bytes = 0;
        curl_easy_getinfo(exchange, CURLINFO_REQUEST_SIZE, &header_bytes);
        curl_easy_getinfo(exchange, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
        // The request counts as sent only if headers went out and every body byte was uploaded, so
        // a 50000-byte body cut off after 30000 is still a connection failure, even though the
        // host was reached.
        const bool request_sent = header_bytes > 0 && body_bytes == static_cast<curl_off_t>(body.size());
        const bool unreachable = result == CURLE_COULDNT_RESOLVE_HOST ||
                                 result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT;
        // Otherwise the service received the whole request, as when a stall timeout hits while
        // waiting for the answer, and libcurl's text is returned with kind other.
        if (unreachable || !request_sent) {
            return failure(RecognitionError::Kind::request_failed, "recognition connection failed: " + text);
        }
        return failure(RecognitionError::Kind::other, text);
    }
    long status = 0;
    curl_easy_getinfo(exchange, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports a response cut inside its headers as a success with an empty body: it is read
    // like any empty answer.
    if (status != 0 && (status < 200 || status > 299)) {
        // A status line of "HTTP/1.1 403 Forbidden" gives "recognition request failed: Forbidden";
        // the body of such an answer is not read.
        return failure(RecognitionError::Kind::request_failed,
                       "recognition request failed: " + response.reason_phrase);
    }
    return response;
}

}  // namespace

// An empty variable counts as unset. If both are missing, one message names both: "set
// REDEZA_API_HOST to its host name or host:port and REDEZA_API_KEY to its API key".
std::expected<ServiceConfig, std::string> ServiceConfig::from_environment() {
    const char* host = std::getenv(HOST_VARIABLE);
    const char* key = std::getenv(KEY_VARIABLE);
    const bool no_host = host == nullptr || *host == '\0';
    const bool no_key = key == nullptr || *key == '\0';
    if (no_host || no_key) {
        const std::string set_host = std::string(HOST_VARIABLE) + " to its host name or host:port";
        const std::string set_key = std::string(KEY_VARIABLE) + " to its API key";
        return std::unexpected("the speech service is not configured: set " +
                               (no_host && no_key ? set_host + " and " + set_key
                                : no_host         ? set_host
                                                  : set_key));
    }
    if (!is_host_and_port(host)) {
        return std::unexpected(std::string(HOST_VARIABLE) + " must be a host name or host:port, not \"" +
                               host + "\"");
    }
    return ServiceConfig{.host = host, .key = key};
}

// A configuration error is kept rather than raised, so the client can always be built and each
// recognize call reports the error.
RecognitionClient::RecognitionClient(std::expected<ServiceConfig, std::string> config)
    : config_(std::move(config)) {}

// Keeps letters, digits and _ . - ~, turns a space into +, and writes every other byte as %XX in
// upper-case hex: "a b/c" becomes "a+b%2Fc".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        if (is_alphanumeric(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            const auto code = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += hex[code >> 4];
            encoded += hex[code & 0xF];
        }
    }
    return encoded;
}

std::expected<std::string, RecognitionError> RecognitionClient::recognize(
    const AudioBlockList& audio, const nlohmann::ordered_json& language) const {
    // The language is checked before the configuration, and this check also makes get_ref below
    // valid.
    if (!language.is_string()) return failure(RecognitionError::Kind::other, "``language`` must be a string");
    if (!config_) return failure(RecognitionError::Kind::other, config_.error());

    const std::string url = "http://" + config_->host + std::string(PATH) +
                            "?client=chromium&lang=" + form_encode(language.get_ref<const std::string&>()) +
                            "&key=" + form_encode(config_->key) + "&pFilter=0";

    auto body = encode_flac(audio, RECORDING_FORMAT.sample_rate);
    if (!body) return failure(RecognitionError::Kind::other, body.error());

    auto response = post(*config_, url, *body);
    if (!response) return std::unexpected(std::move(response.error()));
    // The FLAC bytes are no longer needed once the exchange is over, so freeing them here leaves
    // only the answer in memory while it is parsed; shrink_to_fit is a request the library may
    // ignore.
    body->clear();
    body->shrink_to_fit();

    return read_answer(response->body);
}
