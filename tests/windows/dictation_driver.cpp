// The Windows side of the whole-program test (program_under_wine.sh): a stand-in speech service on
// 127.0.0.1 and a focused window with an EDIT control that the dictated text must reach.
//
//   dictation_driver.exe STATE_DIR
//
// 1. Listens on 127.0.0.1 and writes its port to STATE_DIR\port.
// 2. Shows its window and waits for STATE_DIR\program-ready (the script makes it once the program's
//    tray icon is up), then takes the keyboard focus.
// 3. Presses Ctrl+Win+H, lets the program record for a moment, presses it again.
// 4. Takes the recognition request, checks it (target, content type, a FLAC body) and answers with
//    kTranscript.
// 5. Waits until the EDIT control holds kTranscript exactly.
// Each step is bounded; the exit status is 0 only if all of them passed.

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "wine_desktop.h"

namespace {

const std::string kTranscript = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93";

void say(const std::string& line) {
    std::cout << ("driver: " + line + "\n") << std::flush;
}

[[noreturn]] void fail(const std::string& line) {
    say("FAIL: " + line);
    std::exit(1);
}

void press_hotkey() {
    for (WORD vk : {WORD{VK_LCONTROL}, WORD{VK_LWIN}, WORD{'H'}}) inject_key(vk, true);
    for (WORD vk : {WORD{'H'}, WORD{VK_LWIN}, WORD{VK_LCONTROL}}) inject_key(vk, false);
}

bool wait_readable(SOCKET socket, std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{static_cast<long>(limit.count() / 1000),
                    static_cast<long>((limit.count() % 1000) * 1000)};
    return select(0, &readable, nullptr, nullptr, &timeout) == 1;
}

// Reads one HTTP request whole: head up to the blank line, then Content-Length bytes of body.
bool read_request(SOCKET client, std::string& head, std::string& body) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(client, left)) return false;
        int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            auto at = data.find("Content-Length: ");
            if (at == std::string::npos || at > head_end) return false;
            length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        }
    }
    head = data.substr(0, head_end);
    body = data.substr(head_end + 4, length);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: dictation_driver.exe STATE_DIR");
    const std::filesystem::path state(argv[1]);

    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) fail("WSAStartup failed");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int address_length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
        fail("cannot listen on 127.0.0.1");
    }
    std::ofstream(state / "port.tmp") << ntohs(address.sin_port) << "\n";
    std::filesystem::rename(state / "port.tmp", state / "port");
    say("service on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    EditWindow window;
    if (!pump_until([&] { return std::filesystem::exists(state / "program-ready"); },
                    std::chrono::seconds(40))) {
        fail("the program never became ready");
    }
    if (!window.focus()) fail("the target window did not get the keyboard focus");
    say("target window focused");

    press_hotkey();
    pump_until([] { return false; }, std::chrono::milliseconds(1500));
    press_hotkey();
    say("hotkey pressed twice");

    if (!wait_readable(listener, std::chrono::seconds(20))) fail("no recognition request came");
    SOCKET client = accept(listener, nullptr, nullptr);
    std::string head, body;
    if (client == INVALID_SOCKET || !read_request(client, head, body)) fail("the request could not be read");
    const char* key = std::getenv("REDEZA_API_KEY");
    std::string target = "POST /redeza-api/v2/recognize?client=chromium&lang=en-US&key=" +
                         std::string(key != nullptr ? key : "") + "&pFilter=0 HTTP/1.1\r\n";
    if (head.rfind(target, 0) != 0) fail("unexpected request line: " + head.substr(0, head.find("\r\n")));
    if (head.find("\r\nContent-Type: audio/x-flac; rate=44100\r\n") == std::string::npos)
        fail("no FLAC content type");
    if (body.rfind("fLaC", 0) != 0) fail("the body is no FLAC stream");
    say("request received: " + std::to_string(body.size()) + " bytes of FLAC");

    std::string answer = "{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"" + kTranscript +
                         "\",\"confidence\":0.9}],\"final\":true}],\"result_index\":0}\n";
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(client, SD_SEND);
    closesocket(client);

    bool typed = window.wait_for_text(wide(kTranscript)) ||
                 pump_until([&] { return window.text() == wide(kTranscript); }, std::chrono::seconds(15));
    say("the target window holds \"" + utf8(window.text()) + "\"");
    if (!typed) fail("the transcript was not typed exactly");
    closesocket(listener);
    WSACleanup();
    say("PASS");
    return 0;
}
