/*
 * Exercises the recognizer end to end against a local HTTP server: the exact request it puts on
 * the wire, how it reads line-separated JSON answers, the single line it prints on each kind of
 * failure, how it treats settings records, concurrent use and configuration from the environment.
 * Each test gives a LoopbackHttpServer a handler that turns a ReceivedRequest into a Reply and
 * points a RedezaRecognizer at that server's host. It then calls transcribe_audio with standard
 * output and error captured, and checks the result, the printed lines and the requests the server
 * recorded. A global environment runs recognition_global_init once before any test.
 */
#include "redeza_recognizer.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "flac_decoding.h"
#include "loopback_http_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HttpLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { recognition_global_init(); }
};
// googletest takes ownership of the environment and runs its SetUp before the first test; the
// pointer is kept only so that registration happens during static initialization.
[[maybe_unused]] auto* const http_library = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment);

// 39 characters, like a real key, and unlike anything else in a request or an error text.
const std::string KEY = "SeCrEt-kEy_0123456789abcdefghijklmnopqrs";

// The connect timeout is 2 s and the stall timeout 1 s, so the SilentServer case fails after about
// one second. The key defaults to KEY so that every test can check that it never leaks into
// output.
ServiceConfig service_at(const std::string& host, std::string key = KEY) {
    return ServiceConfig{.host = host, .key = std::move(key), .connect_timeout = 2s, .stall_timeout = 1s};
}

// The language is passed as JSON rather than as a string so that tests can also hand in numbers,
// null or arrays.
SettingsRecord settings_with_language(ordered_json language) {
    return make_settings_record(ordered_json{{"language", std::move(language)}, {"input_device_index", 0}});
}

// The cue callback is ignored by every test here.
void no_cue(const std::string&) {}

struct Outcome {
    // An error is returned to the caller for a bad settings record. A value of nullopt means a
    // failure that was printed as a line. A string is the transcript.
    std::expected<std::optional<std::string>, std::string> result;
    std::string out;
    std::string err;
};

// Capture starts before the call and is collected right after it, so out and err hold only what
// transcribe_audio printed.
Outcome transcribe(RedezaRecognizer& recognizer, const AudioBlockList& audio) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = recognizer.transcribe_audio(audio);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
}

// Full-scale noise: its FLAC form is about as large as the samples.
AudioBlockList noise(std::size_t blocks) {
    // Each block is 2048 bytes, which is 1024 16-bit samples.
    AudioBlockList recording(blocks, AudioBlock(2048));
    // The fixed seed makes every run produce the same recording.
    std::uint32_t state = 7;
    for (auto& block : recording) {
        for (auto& byte : block) {
            state = state * 1664525u + 1013904223u;
            // Only the top 8 bits of the linear congruential state are kept, because its low bits
            // repeat with short periods.
            byte = static_cast<std::uint8_t>(state >> 24);
        }
    }
    return recording;
}

// Takes the text between the first '?' and the last space, which precedes the protocol. For
// example, "POST /p?a=1&b=2 HTTP/1.1" gives "a=1&b=2". With no '?', find returns npos and start +
// 1 wraps to 0.
std::string query_of(const ReceivedRequest& request) {
    const auto start = request.request_line.find('?');
    const auto end = request.request_line.rfind(' ');
    return request.request_line.substr(start + 1, end - start - 1);
}

std::string query_value(const ReceivedRequest& request, const std::string& name) {
    // Wrapping the query in '&' lets the first and last parameters match like the middle ones.
    // Searching for "&name=" keeps "key" from matching inside another parameter's name.
    const std::string query = "&" + query_of(request) + "&";
    const auto start = query.find("&" + name + "=");
    if (start == std::string::npos) return "";
    // This skips the leading '&', the name and the '='; for "lang", the value starts 6 characters
    // after the match. The value comes back still form-encoded, and a missing name gives "".
    const auto value = start + name.size() + 2;
    return query.substr(value, query.find('&', value) - value);
}

std::string transcript_answer(const std::string& transcript) {
    // Builds one answer line: a single final result whose only alternative carries the transcript,
    // followed by the newline that separates answer lines.
    return ordered_json{
               {"result",
                {{{"alternative", {{{"transcript", transcript}, {"confidence", 0.9}}}}, {"final", true}}}},
               {"result_index", 0}}
               .dump() +
           "\n";
}

// ---- The request on the wire ----

struct RecordingCase {
    const char* name;
    AudioBlockList audio;
};
void PrintTo(const RecordingCase& test, std::ostream* out) {
    *out << test.name;
}

class RecognitionRequest : public ::testing::TestWithParam<RecordingCase> {};

// The request line, including the order of its query parameters, and the full header list, in
// order, are compared exactly. The body must be a FLAC stream whose STREAMINFO, MD5 and samples
// match the recording.
TEST_P(RecognitionRequest, GoesOnTheWireExactlyAndItsBodyDecodesToTheSamples) {
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return Reply::answer(transcript_answer("hello")); });
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(server.host()));

    const Outcome outcome = transcribe(recognizer, GetParam().audio);
    EXPECT_EQ(outcome.out, "Transcription:  hello\n");
    ASSERT_TRUE(outcome.result && *outcome.result);

    // Exactly one connection shows that nothing was retried or opened a second time.
    ASSERT_EQ(server.connection_count(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests.front();
    EXPECT_EQ(request.request_line,
              "POST /redeza-api/v2/recognize?client=chromium&lang=en-US&key=" + KEY + "&pFilter=0 HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> expected_headers = {
        {"Host", server.host()},
        {"Content-Type", "audio/x-flac; rate=44100"},
        {"Content-Length", std::to_string(request.body.size())},
        {"Connection", "close"},
        {"Accept-Encoding", "identity"},
        {"User-Agent", std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version},
    };
    // The raw head is printed when this fails, so a header with unexpected spelling or order can
    // be seen.
    EXPECT_EQ(request.headers, expected_headers) << request.head;

    const DecodedFlac decoded = decode_flac(request.body);
    EXPECT_TRUE(decoded.ok);
    EXPECT_TRUE(decoded.md5_matches);
    EXPECT_EQ(decoded.sample_rate, 44100u);
    EXPECT_EQ(decoded.channels, 1u);
    EXPECT_EQ(decoded.bits_per_sample, 16u);
    // A total that matches the decoded count shows the encoder wrote the real total into
    // STREAMINFO.
    EXPECT_EQ(decoded.total_samples, decoded.samples.size());
    EXPECT_EQ(decoded.samples, samples_of(GetParam().audio));
}

// The noise case has 646 × 2048 = 1,323,008 bytes of samples, above 1 MiB (1,048,576 bytes). Noise
// barely compresses, so the body stays above that size.
INSTANTIATE_TEST_SUITE_P(Recordings, RecognitionRequest,
                         ::testing::Values(RecordingCase{"Empty", {}},
                                           RecordingCase{"OneBlock", make_recording(1)},
                                           RecordingCase{"TwoSeconds", make_recording(87)},
                                           // Over 1 MiB of body, where libcurl would otherwise add "Expect".
                                           RecordingCase{"FifteenSecondsOfNoise", noise(646)}),
                         [](const auto& test) { return std::string(test.param.name); });

struct QueryCase {
    const char* name;
    std::string language;
    std::string key;
    // lang_value and key_value are the form-encoded forms expected in the query, while language
    // and key are given raw.
    std::string lang_value;
    std::string key_value;
};
void PrintTo(const QueryCase& test, std::ostream* out) {
    *out << test.name;
}

class QueryEncoding : public ::testing::TestWithParam<QueryCase> {};

// The answer does not matter here; only the query string of the one request is checked.
TEST_P(QueryEncoding, FormEncodesLanguageAndKeyInTheirPlaces) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return Reply::answer(transcript_answer("x")); });
    RedezaRecognizer recognizer(settings_with_language(GetParam().language), no_cue,
                                service_at(server.host(), GetParam().key));
    transcribe(recognizer, make_recording(1));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(query_of(requests[0]), "client=chromium&lang=" + GetParam().lang_value +
                                         "&key=" + GetParam().key_value + "&pFilter=0");
}

// In "a b&é", the blank becomes '+', '&' becomes %26 and the two UTF-8 bytes of é become %C3%A9.
// Letters, digits and _.-~ pass unchanged, which is why KEY appears unescaped in the request line.
// Other bytes, including the control bytes tab, line feed and DEL, are escaped with upper-case
// hex.
INSTANTIATE_TEST_SUITE_P(Values, QueryEncoding,
                         ::testing::Values(QueryCase{"BlankAmpersandAccent", "a b&\xC3\xA9", "k y&\xC3\xA9",
                                                     "a+b%26%C3%A9", "k+y%26%C3%A9"},
                                           QueryCase{"UnreservedStay", "Az09_.-~", "Az09_.-~", "Az09_.-~",
                                                     "Az09_.-~"},
                                           QueryCase{"ReservedEscapedUpperCase", "/?#=+%", "\t\n\x7F",
                                                     "%2F%3F%23%3D%2B%25", "%09%0A%7F"},
                                           // Not a tag of the language table: sent unchanged all the same.
                                           QueryCase{"UnknownTag", "xx-YY", KEY, "xx-YY", KEY}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- The answer ----

struct AnswerCase {
    const char* name;
    std::string body;
    // The trailing comment is already there; nullopt here pairs with a line that starts with
    // NOTHING.
    std::optional<std::string> transcript;  // none: the recognizer reports a failure
    // The expected line is given without its newline, which the test appends.
    std::string line;                       // on standard output
};
void PrintTo(const AnswerCase& test, std::ostream* out) {
    *out << test.name;
}

// Takes the expected text from the JSON library's own exception for the same input, so the case
// follows that library's wording. The "(parsed ...)" form can only appear if the text unexpectedly
// parses.
std::string json_reader_message(const std::string& text) {
    try {
        const auto parsed = nlohmann::json::parse(text);
        return "(parsed " + parsed.dump() + ")";
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
}

// A line whose result list is empty decides nothing, and reading moves on to the next line.
const std::string EMPTY_RESULT = "{\"result\":[]}\n";
// The first alternative has the lower confidence of the two, so a transcript of "one two three"
// shows that the first is taken regardless of confidence.
const std::string TWO_ALTERNATIVES =
    R"({"result":[{"alternative":[{"transcript":"one two three","confidence":0.42899391},)"
    R"({"transcript":"1 2","confidence":0.49585345}],"final":true}],"result_index":0})"
    "\n";

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, GivesTheTranscriptOrTheFailureLine) {
    const std::string body = GetParam().body;
    LoopbackHttpServer server([&body](const ReceivedRequest&) { return Reply::answer(body); });
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(server.host()));

    const Outcome outcome = transcribe(recognizer, make_recording(2));
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(*outcome.result, GetParam().transcript);
    EXPECT_EQ(outcome.out, GetParam().line + "\n");
}

// When a failure has no message, the printed line is this prefix alone, trailing blank included.
const std::string NOTHING = "Error during transcription: ";

// Blank lines and empty results are skipped, and the first non-empty result decides; carriage
// returns count as white space. A deciding result with no usable first alternative fails with an
// empty message, and later lines are never read. UTF-8 offsets count from the start of the body:
// the 0xFF follows the 14-byte EMPTY_RESULT line, so it sits at offset 14. In the truncated case,
// 'c' of "caf" is at 42, so 0xC3 is at 45 and is followed by a quote, not a continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answer,
    ::testing::Values(
        AnswerCase{"Hello", transcript_answer("hello"), "hello", "Transcription:  hello"},
        AnswerCase{"EmptyTranscript", transcript_answer(""), "", "Transcription:  "},
        AnswerCase{"NonAscii", transcript_answer("gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80"),
                   "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80",
                   "Transcription:  gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80"},
        AnswerCase{"FirstAlternativeWhateverItsConfidence", EMPTY_RESULT + TWO_ALTERNATIVES, "one two three",
                   "Transcription:  one two three"},
        AnswerCase{"CarriageReturnsAreWhiteSpace", "{\"result\":[]}\r\n" + transcript_answer("hi") + "\r\n",
                   "hi", "Transcription:  hi"},
        AnswerCase{"NoLineFeedAtTheEnd", "\n\n{\"result\":[{\"alternative\":[{\"transcript\":\"a\"}]}]}", "a",
                   "Transcription:  a"},
        AnswerCase{"EmptyBody", "", std::nullopt, NOTHING},
        AnswerCase{"OnlyEmptyLines", "\n\n\n", std::nullopt, NOTHING},
        AnswerCase{"LineFeedThenEmptyResult", "\n" + EMPTY_RESULT, std::nullopt, NOTHING},
        AnswerCase{"DecidingResultWithoutAlternative",
                   EMPTY_RESULT + "{\"result\":[{\"final\":true}]}\n" + transcript_answer("later"),
                   std::nullopt, NOTHING},
        AnswerCase{"DecidingResultWithEmptyAlternatives",
                   "{\"result\":[{\"alternative\":[]}]}\n" + transcript_answer("later"), std::nullopt,
                   NOTHING},
        AnswerCase{"FirstAlternativeWithoutTranscript",
                   "{\"result\":[{\"alternative\":[{\"confidence\":0.5},{\"transcript\":\"b\"}]}]}\n",
                   std::nullopt, NOTHING},
        AnswerCase{"NotJsonBeforeTheDecidingLine", EMPTY_RESULT + "not json\n" + transcript_answer("hello"),
                   std::nullopt, NOTHING + json_reader_message("not json")},
        AnswerCase{"NotJsonAfterTheDecidingLineIsNeverRead", transcript_answer("hello") + "not json\n",
                   "hello", "Transcription:  hello"},
        AnswerCase{"LineWithoutResult", EMPTY_RESULT + "{\"results\":[]}\n" + transcript_answer("hello"),
                   std::nullopt, NOTHING + "'result'"},
        AnswerCase{"InvalidUtf8", EMPTY_RESULT + "\xFF\n", std::nullopt,
                   NOTHING + "the answer is not valid UTF-8: byte 0xFF at offset 14: invalid start byte"},
        AnswerCase{
            "TruncatedUtf8", "{\"result\":[{\"alternative\":[{\"transcript\":\"caf\xC3\"}]}]}\n",
            std::nullopt,
            NOTHING + "the answer is not valid UTF-8: byte 0xC3 at offset 45: invalid continuation byte"}),
    [](const auto& test) { return std::string(test.param.name); });

// Headers that end mid-line still give a value of nullopt, not an error, and a failure line with
// no message.
TEST(AnswerStatus, AResponseCutInsideItsHeadersIsAnEmptyAnswer) {
    LoopbackHttpServer server(
        [](const ReceivedRequest&) { return Reply::with("HTTP/1.1 200 OK\r\nContent-Type: applica"); });
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(server.host()));
    const Outcome outcome = transcribe(recognizer, make_recording(1));
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, std::nullopt);
    EXPECT_EQ(outcome.out, NOTHING + "\n");
}

// ---- Failures to reach or hear the service ----

enum class Service { answering, closing_during_upload, refusing, unresolvable };

struct FailureCase {
    const char* name;
    // The service kind decides what the host name points to. The reply is used only by the two
    // kinds that start a server.
    Service service;
    Reply reply;
    // This is the number of 2048-byte noise blocks in the recording.
    std::size_t blocks;
    ::testing::Matcher<const std::string&> line;
    // Whether the server should have recorded one full request, as opposed to none.
    bool request_arrives;
};
void PrintTo(const FailureCase& test, std::ostream* out) {
    *out << test.name;
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsOneLineOnStandardOutputWithoutTheKey) {
    const FailureCase& test = GetParam();
    std::optional<LoopbackHttpServer> server;
    std::optional<RefusingPort> refusing;
    // The .invalid top-level name is reserved and never resolves, so the unresolvable case needs
    // no server at all.
    std::string host = "no-such-host.invalid";
    if (test.service == Service::answering || test.service == Service::closing_during_upload) {
        const Reply reply = test.reply;
        // Only the upload case gives the server a close-after limit, here 1000.
        const auto close_after =
            test.service == Service::closing_during_upload ? std::optional<std::size_t>(1000) : std::nullopt;
        server.emplace([reply](const ReceivedRequest&) { return reply; }, close_after);
        host = server->host();
    } else if (test.service == Service::refusing) {
        refusing.emplace();
        host = refusing->host();
    }
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(host));

    const Outcome outcome = transcribe(recognizer, noise(test.blocks));
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, std::nullopt);
    ASSERT_THAT(outcome.out, ::testing::EndsWith("\n"));
    // The first line feed is also the last character, so the output is exactly one line.
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "one line";
    EXPECT_THAT(outcome.out.substr(0, outcome.out.size() - 1), test.line);
    EXPECT_THAT(outcome.out, Not(HasSubstr(KEY)));
    EXPECT_THAT(outcome.err, Not(HasSubstr(KEY)));
    // Refused and unresolvable cases have no server, so only the other kinds can check that a
    // single connection was made and the request did or did not arrive.
    if (server) {
        EXPECT_EQ(server->requests().size(), test.request_arrives ? 1u : 0u);
        EXPECT_EQ(server->connection_count(), 1) << "no retry, no redirect followed";
    }
}

std::string refused_pattern() {
    // The port and the elapsed milliseconds differ from run to run, so both match any digits; the
    // dots are escaped for the regex.
    return "Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server";
}

// An HTTP failure prints only the reason phrase after "recognition request failed:". The 302 shows
// that redirects are reported, not followed. Connect and send errors carry "recognition connection
// failed:", while transfer errors print the library message alone. The cut answer body declares
// Content-Length 200 but sends 14 + 5 = 19 bytes, leaving 181. The upload case sends 1300 × 2048 =
// 2,662,400 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{
            "Forbidden", Service::answering,
            Reply::with("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nForbidden"),
            1, "Error during transcription: recognition request failed: Forbidden", true},
        FailureCase{"ReasonPhraseOfSeveralWords", Service::answering,
                    Reply::with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"), 1,
                    "Error during transcription: recognition request failed: Service Unavailable", true},
        FailureCase{"RedirectIsNotFollowed", Service::answering,
                    Reply::with("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"), 1,
                    "Error during transcription: recognition request failed: Found", true},
        FailureCase{"Refused",
                    Service::refusing,
                    {},
                    1,
                    ::testing::MatchesRegex("Error during transcription: recognition connection failed: " +
                                            refused_pattern()),
                    false},
        FailureCase{"UnresolvableHost",
                    Service::unresolvable,
                    {},
                    1,
                    "Error during transcription: recognition connection failed: Could not resolve host: "
                    "no-such-host.invalid",
                    false},
        // The body (2.6 MB of noise) cannot all be sent before the server walks away from it.
        FailureCase{"ClosedWhileTheRequestIsSent",
                    Service::closing_during_upload,
                    {},
                    1300,
                    AllOf(StartsWith("Error during transcription: recognition connection failed: "),
                          HasSubstr("Connection reset by peer")),
                    true},
        FailureCase{"ClosedWithoutAnswer", Service::answering, Reply::close_connection(), 1,
                    "Error during transcription: Empty reply from server", true},
        FailureCase{"ClosedInsideTheAnswerBody", Service::answering,
                    Reply::with("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"result\":[]}\n{\"res"), 1,
                    "Error during transcription: transfer closed with 181 bytes remaining to read", true},
        // The stall limit is 1 s here (30 s in the program).
        FailureCase{
            "SilentServer", Service::answering, Reply::stay_silent(), 1,
            "Error during transcription: Operation too slow. Less than 1 bytes/sec transferred the last 1 "
            "seconds",
            true}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- The settings record ----

TEST(Settings, ARecordWithoutLanguageGoesBackToTheCallerBeforeAnythingIsSent) {
    // Each of these records is rejected by returning an error to the caller. Nothing is printed
    // and no connection is made.
    LoopbackHttpServer server([](const ReceivedRequest&) { return Reply::answer(transcript_answer("x")); });
    for (const auto& [record, text] :
         {std::pair{ordered_json{{"input_device_index", 0}}, "'language'"},
          std::pair{ordered_json::array({"en-US"}), "the settings record is not an object"},
          std::pair{ordered_json("en-US"), "the settings record is not an object"}}) {
        RedezaRecognizer recognizer(make_settings_record(record), no_cue, service_at(server.host()));
        const Outcome outcome = transcribe(recognizer, make_recording(1));
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), text);
        EXPECT_EQ(outcome.out, "");
    }
    // Zero connections across all three records shows the check runs before any network work.
    EXPECT_EQ(server.connection_count(), 0);
}

// A language that is present but not a string is handled differently from a missing one: it is
// printed as a failure line and the result is nullopt, not an error.
TEST(Settings, ALanguageThatIsNotTextIsReportedAndNothingIsSent) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return Reply::answer(transcript_answer("x")); });
    for (const ordered_json& language :
         {ordered_json(7), ordered_json(nullptr), ordered_json::array({"en-US"})}) {
        RedezaRecognizer recognizer(settings_with_language(language), no_cue, service_at(server.host()));
        const Outcome outcome = transcribe(recognizer, make_recording(1));
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(*outcome.result, std::nullopt);
        EXPECT_EQ(outcome.out, "Error during transcription: ``language`` must be a string\n");
    }
    EXPECT_EQ(server.connection_count(), 0);
}

std::string lang_of(const ReceivedRequest& request) {
    return query_value(request, "lang");
}

TEST(Settings, ANewRecordAppliesFromTheNextTranscriptionNotTheRunningOne) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler echoes the lang parameter as the transcript, so each answer shows which language
    // the request carried.
    LoopbackHttpServer server([released](const ReceivedRequest& request) {
        // Holds the first request open until release, giving the test time to change settings
        // mid-transcription. The 10 s bound keeps a failed test from blocking the server forever.
        released.wait_for(10s);
        return Reply::answer(transcript_answer(lang_of(request)));
    });
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(server.host()));

    ::testing::internal::CaptureStdout();
    auto running =
        std::async(std::launch::async, [&] { return recognizer.transcribe_audio(make_recording(1)); });
    // Polls for up to 500 × 10 ms = 5 s until the first request reaches the server.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
    recognizer.update_settings(settings_with_language("de-DE"));
    release.set_value();
    const bool finished = running.wait_for(10s) == std::future_status::ready;
    // The captured output is collected before the ASSERT below, so capture always ends even if the
    // transcription never finished.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), finished ? "Transcription:  en-US\n" : "");
    ASSERT_TRUE(finished);
    const auto first = running.get();
    ASSERT_TRUE(first && *first);
    // The running transcription keeps en-US, because its request was sent before update_settings.
    EXPECT_EQ(**first, "en-US");

    const Outcome next = transcribe(recognizer, make_recording(1));
    ASSERT_TRUE(next.result && *next.result);
    EXPECT_EQ(**next.result, "de-DE");
    ASSERT_EQ(server.requests().size(), 2u);
    // The second request uses de-DE, so the new record applied from that transcription on.
    EXPECT_EQ(lang_of(server.requests()[1]), "de-DE");
}

// Each transcription has its own connection: several at once each get the answer to their own recording.
TEST(Concurrency, TranscriptionsRunningAtOnceEachGetTheirOwnAnswer) {
    LoopbackHttpServer server([](const ReceivedRequest& request) {
        // The answer is the decoded sample count, or 0 if the MD5 does not match, so each caller
        // can tell whether it got the answer to its own body.
        const DecodedFlac decoded = decode_flac(request.body);
        return Reply::answer(
            transcript_answer(std::to_string(decoded.md5_matches ? decoded.samples.size() : 0)));
    });
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue, service_at(server.host()));
    constexpr int COUNT = 6;
    ::testing::internal::CaptureStdout();
    std::vector<std::future<std::expected<std::optional<std::string>, std::string>>> results;
    for (int i = 0; i < COUNT; ++i) {
        results.push_back(std::async(std::launch::async, [&recognizer, i] {
            // Each recording has a different length and seed. Transcription i has (10 + 7i) × 1024
            // samples, for example 10,240 for i = 0 and 46,080 for i = 5.
            return recognizer.transcribe_audio(make_recording(static_cast<std::size_t>(10 + 7 * i), i));
        }));
    }
    std::vector<std::string> expected_lines;
    for (int i = 0; i < COUNT; ++i) {
        const auto result = results[static_cast<std::size_t>(i)].get();
        const std::string samples = std::to_string((10 + 7 * i) * 1024);
        EXPECT_TRUE(result && *result && **result == samples) << "transcription " << i;
        expected_lines.push_back("Transcription:  " + samples);
    }
    // Whole lines, never interleaved, in whatever order the transcriptions ended.
    std::vector<std::string> lines;
    std::istringstream out(::testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(expected_lines));
    // COUNT connections means no connection was shared between transcriptions.
    EXPECT_EQ(server.connection_count(), COUNT);
}

// ---- Configuration from the environment ----

class EnvironmentConfiguration : public ::testing::Test {
protected:
    // Both variables are cleared after each test, so later tests in the process never see them.
    void TearDown() override {
        ::unsetenv("REDEZA_API_HOST");
        ::unsetenv("REDEZA_API_KEY");
    }
    // A null pointer unsets the variable, which lets the cases tell a missing variable from an
    // empty one.
    static void set(const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
};

TEST_F(EnvironmentConfiguration, ServiceFromTheEnvironmentCarriesItsKey) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return Reply::answer(transcript_answer("ok")); });
    set("REDEZA_API_HOST", server.host().c_str());
    set("REDEZA_API_KEY", KEY.c_str());
    // With no ServiceConfig given, the recognizer takes its host and key from the two variables.
    RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue);
    const Outcome outcome = transcribe(recognizer, make_recording(1));
    EXPECT_EQ(outcome.out, "Transcription:  ok\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(query_value(requests[0], "key"), KEY);
    EXPECT_EQ(requests[0].header("Host"), server.host());
}

// Missing and empty values are named the same way, and when both are missing one line names both.
// A host with a path, with user information or with a port above 65535 is quoted back as invalid.
// In every case no connection is made and the key is never printed.
TEST_F(EnvironmentConfiguration, MissingOrInvalidValuesAreNamedAndNothingIsSent) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return Reply::answer(transcript_answer("x")); });
    const std::string good_host = server.host();
    struct Case {
        const char* host;
        const char* key;
        std::string line;
    };
    const std::string no_key =
        "Error during transcription: the speech service is not configured: set REDEZA_API_KEY to its API key";
    const std::string no_host =
        "Error during transcription: the speech service is not configured: set REDEZA_API_HOST to its "
        "host name or host:port";
    const Case cases[] = {
        {good_host.c_str(), nullptr, no_key},
        {good_host.c_str(), "", no_key},
        {nullptr, KEY.c_str(), no_host},
        {"", KEY.c_str(), no_host},
        {nullptr, nullptr,
         "Error during transcription: the speech service is not configured: set REDEZA_API_HOST to its "
         "host name or host:port and REDEZA_API_KEY to its API key"},
        {"127.0.0.1/evil?x=", KEY.c_str(),
         "Error during transcription: REDEZA_API_HOST must be a host name or host:port, not "
         "\"127.0.0.1/evil?x=\""},
        {"user@127.0.0.1", KEY.c_str(),
         "Error during transcription: REDEZA_API_HOST must be a host name or host:port, not "
         "\"user@127.0.0.1\""},
        {"127.0.0.1:99999", KEY.c_str(),
         "Error during transcription: REDEZA_API_HOST must be a host name or host:port, not "
         "\"127.0.0.1:99999\""},
    };
    for (const Case& test : cases) {
        set("REDEZA_API_HOST", test.host);
        set("REDEZA_API_KEY", test.key);
        RedezaRecognizer recognizer(settings_with_language("en-US"), no_cue);
        const Outcome outcome = transcribe(recognizer, make_recording(1));
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(*outcome.result, std::nullopt);
        EXPECT_EQ(outcome.out, test.line + "\n");
        EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr(KEY)));
    }
    EXPECT_EQ(server.connection_count(), 0);
}

TEST(HostAndPort, AcceptedForms) {
    for (const char* host :
         {"speech.example.com", "speech.example.com:8080", "127.0.0.1:80", "[::1]:8080", "[::1]"}) {
        ::setenv("REDEZA_API_HOST", host, 1);
        ::setenv("REDEZA_API_KEY", "k", 1);
        // Host names, IPv4 with a port, and bracketed IPv6 with or without a port all give a
        // configuration.
        EXPECT_TRUE(ServiceConfig::from_environment()) << host;
    }
    ::unsetenv("REDEZA_API_HOST");
    ::unsetenv("REDEZA_API_KEY");
}

}  // namespace
