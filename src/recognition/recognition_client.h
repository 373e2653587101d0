#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "answer_reading.h"
#include "audio_block.h"
#include "recording_format.h"

// Where the speech service is and how long to wait for it.
struct ServiceConfig {
    std::string host;  // a host name or address, optionally with ":port"
    std::string key;   // secret: goes only into the request's query
    // Connecting, name resolution included.
    std::chrono::milliseconds connect_timeout{10'000};
    // An exchange in which no byte moves for this long is given up. There is no overall cap, which
    // would cut a long upload on a slow link.
    std::chrono::seconds stall_timeout{30};

    // From REDEZA_API_HOST and REDEZA_API_KEY; a clear text naming what to set when one is missing.
    static std::expected<ServiceConfig, std::string> from_environment();
};

// Sends one recording to the speech service and picks the transcript out of its answer. One HTTP
// request and one connection per recognition, so several recognitions may run at once on one client.
class RecognitionClient {
public:
    // A configuration error is kept and reported by every recognition, which then sends nothing.
    explicit RecognitionClient(std::expected<ServiceConfig, std::string> config);

    static constexpr std::string_view PATH = "/redeza-api/v2/recognize";

    // The recording is in RECORDING_FORMAT; `language` is the settings value.
    std::expected<std::string, RecognitionError> recognize(const AudioBlockList& audio,
                                                           const nlohmann::ordered_json& language) const;

private:
    std::expected<ServiceConfig, std::string> config_;
};

// Form encoding of a query name or value: letters, digits and "_.-~" stay, a blank becomes "+", every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);
