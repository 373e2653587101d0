// Any bytes as the body of the service's answer: reading it gives a text or a failure with a kind, never a
// crash, a leak or a hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "answer_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto transcript = read_answer(body);
    if (transcript) {
        // The transcript is a piece of the answer's JSON, so it cannot be longer than the answer.
        if (transcript->size() > body.size()) std::abort();
    } else if (transcript.error().kind == RecognitionError::Kind::nothing_recognised) {
        if (!transcript.error().text.empty()) std::abort();
    } else if (transcript.error().kind == RecognitionError::Kind::request_failed) {
        std::abort();  // only the exchange itself fails a request
    } else if (transcript.error().text.empty()) {
        std::abort();  // every other failure says what went wrong
    }
    return 0;
}
