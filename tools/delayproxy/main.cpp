// delayproxy: a far link on loopback, from a shell.
//
//   delayproxy --target HOST:PORT [--listen PORT] [--rtt MS] [--hold BYTES] [--control PORT]
//
// Forwards 127.0.0.1:PORT (a free port without --listen) to the target, each direction held for
// half the round trip. The first line on standard output is "listening PORT". Commands come one
// per line on standard input and, with --control, on any connection to 127.0.0.1:PORT; each
// gets one answer line:
//   rtt MS            a new round trip for what is read from now on
//   reset             every connection reset (RST to both peers)
//   blackhole S       nothing forwarded for S seconds (fractions allowed), nothing closed
//   refuse S          new connections refused for S seconds
//   close             every connection closed in order (FIN to both peers)
//   stats             connections and bytes so far
//   quit              ends the program (so do SIGINT, SIGTERM and, without --control, the end
//                     of standard input)
//
//   $ delayproxy --target 127.0.0.1:1883 --rtt 100
//   listening 40313
//   blackhole 30
//   ok blackhole 30000 ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delay_proxy.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage() {
    std::fprintf(stderr,
                 "usage: delayproxy --target HOST:PORT [--listen PORT] [--rtt MS] "
                 "[--hold BYTES] [--control PORT]\n");
}

bool ParsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// A command source: standard input or one control connection, with what it sent so far.
struct Source {
    int fd;
    std::string pending;
};

// Reads what the source has and answers every whole line; false once it ended.
bool Serve(delayproxy::DelayProxy* proxy, Source* source, bool* quit) {
    char buffer[4096];
    ssize_t got = ::read(source->fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    source->pending.append(buffer, static_cast<size_t>(got));
    if (source->pending.size() > 65536) {
        return false;  // no command is that long
    }
    size_t end;
    while ((end = source->pending.find('\n')) != std::string::npos) {
        std::string line = source->pending.substr(0, end);
        source->pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string answer = delayproxy::ApplyCommand(proxy, line, quit) + "\n";
        int out = source->fd == 0 ? 1 : source->fd;
        if (::write(out, answer.data(), answer.size()) < 0) {
            return false;
        }
    }
    return true;
}

int ListenControl(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "delayproxy: control port %u: %s\n", port, std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    delayproxy::DelayProxy::Options options;
    bool have_target = false;
    bool have_control = false;
    uint16_t control_port = 0;
    for (int index = 1; index < argc; ++index) {
        std::string name = argv[index];
        if (index + 1 >= argc) {
            Usage();
            return 2;
        }
        const char* value = argv[++index];
        bool good = true;
        if (name == "--target") {
            std::string target = value;
            size_t colon = target.rfind(':');
            good = colon != std::string::npos && colon > 0 &&
                   ParsePort(target.c_str() + colon + 1, &options.target_port);
            options.target_host = target.substr(0, colon);
            have_target = good;
        } else if (name == "--listen") {
            good = ParsePort(value, &options.listen_port);
        } else if (name == "--control") {
            good = ParsePort(value, &control_port);
            have_control = good;
        } else if (name == "--rtt") {
            char* end = nullptr;
            options.rtt_ms = static_cast<uint32_t>(std::strtoul(value, &end, 10));
            good = *value != '\0' && *end == '\0';
        } else if (name == "--hold") {
            char* end = nullptr;
            options.hold_limit = std::strtoul(value, &end, 10);
            good = *value != '\0' && *end == '\0' && options.hold_limit > 0;
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "delayproxy: bad option %s %s\n", name.c_str(), value);
            Usage();
            return 2;
        }
    }
    if (!have_target) {
        Usage();
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;  // no SA_RESTART: poll returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int control_fd = -1;
    if (have_control && (control_fd = ListenControl(control_port)) < 0) {
        return 1;
    }
    delayproxy::DelayProxy proxy(options);
    if (!proxy.Start()) {
        std::fprintf(stderr, "delayproxy: %s\n", proxy.error().c_str());
        return 1;
    }
    std::printf("listening %u\n", proxy.port());
    std::fflush(stdout);

    std::vector<Source> sources{{0, {}}};
    bool quit = false;
    while (!quit && g_stop == 0) {
        std::vector<pollfd> polled;
        for (const Source& source : sources) {
            polled.push_back({source.fd, POLLIN, 0});
        }
        if (control_fd >= 0) {
            polled.push_back({control_fd, POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            continue;  // a signal
        }
        if (control_fd >= 0 && polled.back().revents != 0) {
            int connection = ::accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                sources.push_back({connection, {}});
            }
        }
        for (size_t index = sources.size(); index-- > 0;) {
            if (index >= polled.size() || polled[index].revents == 0 ||
                Serve(&proxy, &sources[index], &quit)) {
                continue;
            }
            if (sources[index].fd == 0) {
                // Standard input ended: the end of the program unless a control port remains.
                quit = quit || control_fd < 0;
                sources[index].fd = -1;  // poll skips it from now on
                continue;
            }
            ::close(sources[index].fd);
            sources.erase(sources.begin() + static_cast<long>(index));
        }
    }
    proxy.Stop();
    for (const Source& source : sources) {
        if (source.fd > 0) {
            ::close(source.fd);
        }
    }
    if (control_fd >= 0) {
        ::close(control_fd);
    }
    return 0;
}
