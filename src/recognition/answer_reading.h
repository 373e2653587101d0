#pragma once

#include <expected>
#include <string>
#include <string_view>

// How a recognition failed.
struct RecognitionError {
    enum class Kind {
        nothing_recognised,  // the text is empty
        request_failed,      // "recognition request failed: ..." or "recognition connection failed: ..."
        other,
    };
    Kind kind;
    std::string text;
};

// The transcript in the body of the service's answer: the body must be UTF-8, then the first
// alternative of the first answer line whose "result" list is not empty is taken. Lines after that
// one are never parsed. A line nested too deeply for the program is read as a line that is not JSON.
std::expected<std::string, RecognitionError> read_answer(std::string_view body);
