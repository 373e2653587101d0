// Any UTF-8 text as the service's answer: picking the transcript gives a text or a failure with a kind,
// never a crash, a leak or a hang. The recognizer hands the picker only answers that are valid UTF-8,
// so other inputs are left out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recognition_client.h"

namespace {

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t extra = byte < 0x80 ? 0 : (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2
                                               : (byte & 0xF8) == 0xF0 ? 3 : 4;
        if (extra == 4 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
        char32_t code = extra == 0 ? byte : byte & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (!is_utf8(answer)) return -1;  // not kept in the corpus
    auto transcript = pick_transcript(answer);
    if (transcript) {
        // The transcript is a piece of the answer's JSON, so it cannot be longer than the answer.
        if (transcript->size() > answer.size()) std::abort();
    } else if (transcript.error().kind == RecognitionError::Kind::nothing_recognised) {
        if (!transcript.error().text.empty()) std::abort();
    } else if (transcript.error().text.empty()) {
        std::abort();  // every other failure says what went wrong
    }
    return 0;
}
