// SPDX-License-Identifier: MIT
// Types keys into a Qt program running on the vnc platform plugin: the tool
// takes no command line, and a headless window takes input only this way.
// A minimal RFB client: handshake without authentication, then key events.
//
//   e2e-vnc-keys PORT KEY...     KEY: tab, space, or a keysym in hex (0xff09)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool ReadAll(int fd, void* buf, size_t len)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
        const ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t len)
{
    return write(fd, buf, len) == static_cast<ssize_t>(len);
}

uint32_t Be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int Die(const char* what)
{
    std::fprintf(stderr, "e2e-vnc-keys: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Die("usage: e2e-vnc-keys PORT KEY...");
    std::vector<uint32_t> keys;
    for (int i = 2; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "tab")
            keys.push_back(0xff09);
        else if (k == "space")
            keys.push_back(0x0020);
        else
            keys.push_back(static_cast<uint32_t>(std::strtoul(k.c_str(), nullptr, 16)));
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server comes up with the window; retry for a while, bounded.
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!connected)
        return Die("cannot connect to the VNC server");

    char version[13] = {};
    if (!ReadAll(fd, version, 12))
        return Die("no protocol version from the server");
    const bool v33 = std::strncmp(version, "RFB 003.003", 11) == 0;
    std::string shown(version, 11);
    // Answer with the server's own version; both 3.3 and 3.8 are handled below.
    if (!WriteAll(fd, version, 12))
        return Die("cannot send the protocol version");
    if (v33) {
        uint8_t type[4];
        if (!ReadAll(fd, type, 4) || Be32(type) != 1)
            return Die("the server wants authentication");
    } else {
        uint8_t count = 0;
        if (!ReadAll(fd, &count, 1) || count == 0)
            return Die("the server offers no security type");
        std::vector<uint8_t> types(count);
        if (!ReadAll(fd, types.data(), count))
            return Die("short security type list");
        const uint8_t none = 1;
        if (!WriteAll(fd, &none, 1))
            return Die("cannot choose a security type");
        uint8_t result[4];
        if (!ReadAll(fd, result, 4) || Be32(result) != 0)
            return Die("the server refused the connection");
    }
    const uint8_t shared = 1;
    uint8_t init[24];
    if (!WriteAll(fd, &shared, 1) || !ReadAll(fd, init, 24))
        return Die("no server init");
    std::vector<char> name(Be32(init + 20));
    if (!ReadAll(fd, name.data(), name.size()))
        return Die("short desktop name");
    std::printf("connected: %s, %ux%u\n", shown.c_str(), (init[0] << 8) | init[1], (init[2] << 8) | init[3]);

    for (uint32_t key : keys) {
        for (uint8_t down : {1, 0}) {
            const uint8_t ev[8] = {4,
                                   down,
                                   0,
                                   0,
                                   static_cast<uint8_t>(key >> 24),
                                   static_cast<uint8_t>(key >> 16),
                                   static_cast<uint8_t>(key >> 8),
                                   static_cast<uint8_t>(key)};
            if (!WriteAll(fd, ev, sizeof ev))
                return Die("cannot send a key");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        std::printf("key 0x%x sent\n", key);
    }
    // Leave the connection up long enough for the window to handle the last key.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(fd);
    return 0;
}
