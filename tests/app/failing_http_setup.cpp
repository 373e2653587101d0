// Linked into a build of the program in place of the HTTP library's own set-up, which then fails as
// it does when the library cannot initialise (no memory, a TLS back end that cannot start).
#include <curl/curl.h>

extern "C" CURLcode curl_global_init(long) {
    return CURLE_FAILED_INIT;
}
