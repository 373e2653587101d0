/*
 * Turns the body of the service's answer into a transcript. read_answer first checks the whole
 * body as UTF-8, so a fault anywhere, even after the deciding line, fails with its offset.
 * pick_transcript then walks the body line by line and checks each line's nesting depth before
 * parsing it. Malformed lines give kind other, while an answer with no usable first alternative
 * gives nothing_recognised.
 */
#include "answer_reading.h"

#include <nlohmann/json.hpp>

#include "json_nesting.h"
#include "utf8.h"

namespace {

std::unexpected<RecognitionError> failure(std::string text) {
    return std::unexpected(RecognitionError{RecognitionError::Kind::other, std::move(text)});
}

std::unexpected<RecognitionError> nothing_recognised() {
    return std::unexpected(RecognitionError{RecognitionError::Kind::nothing_recognised, ""});
}

// `answer` is known to be UTF-8.
std::expected<std::string, RecognitionError> pick_transcript(std::string_view answer) {
    using nlohmann::json;
    std::size_t start = 0;
    // Using <= also reads the text after the last line feed. An empty body or a trailing line feed
    // ends with an empty piece, which is skipped.
    while (start <= answer.size()) {
        auto end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view piece = answer.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;

        if (json_nesting_exceeds(piece)) {
            return failure("an answer line nests arrays and objects deeper than " +
                           std::to_string(JSON_NESTING_LIMIT) + " levels");
        }
        json line;
        try {
            line = json::parse(piece);
        } catch (const json::exception& error) {
            return failure(error.what());
        }
        if (!line.is_object() || !line.contains("result")) return failure("'result'");
        const json& results = line["result"];
        if (!results.is_array()) return failure("unexpected answer: \"result\" is not a list");
        // An empty list does not decide, so the next line is read: {"result":[]} followed by a
        // line whose first alternative has transcript "hi" gives "hi".
        if (results.empty()) continue;

        // This line decides; nothing after it is parsed.
        const json& result = results.front();
        // From here on, a missing or empty part means no speech was found, not that the answer is
        // malformed.
        if (!result.is_object() || !result.contains("alternative")) return nothing_recognised();
        const json& alternatives = result["alternative"];
        if (!alternatives.is_array() || alternatives.empty()) return nothing_recognised();
        // The first alternative, whatever the confidences say.
        const json& chosen = alternatives.front();
        if (!chosen.is_object() || !chosen.contains("transcript")) return nothing_recognised();
        const json& transcript = chosen["transcript"];
        if (!transcript.is_string()) return failure("unexpected answer: \"transcript\" is not a text");
        return transcript.get<std::string>();
    }
    return nothing_recognised();
}

}  // namespace

std::expected<std::string, RecognitionError> read_answer(std::string_view body) {
    if (auto fault = read_utf8(body))
        return failure("the answer is not valid UTF-8: " + describe_utf8_fault(*fault));
    return pick_transcript(body);
}
