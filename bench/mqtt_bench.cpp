// MQTT client throughput through a local mosquitto:
//  1. receive: a publisher client floods one topic at QoS 0; our client (yielded back to back)
//     and mosquitto's own mosquitto_sub receive the same stream in the same run; each one's
//     messages per second from the first publish to its last message, and their ratio;
//  2. QoS 1 publishes per second: each waiting for its PUBACK, and with 16 and 64 in flight
//     (started, then settled by the yield that never waits), beside the one that waits and
//     mosquitto_pub -q 1 with as many in flight (-M) in the same run.
// Run: build/bench/mqtt_bench [messages] [payload bytes] [qos1 publishes]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "../tests/iot/mqtt_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using mqtt_test::ClientPtr;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Returns a connected client or ends the process, so callers do not test the result. Client ids
// must differ between clients alive at once, because an MQTT broker drops the older session when
// an id connects again.
ClientPtr ConnectedClient(uint16_t port, const char* client_id) {
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    // With reconnecting off, a lost connection is not quietly repaired in the middle of a
    // measurement.
    params.auto_reconnect = 0;
    params.packet_timeout_ms = 15000;
    params.command_timeout_ms = 3000;
    params.network_timeout_ms = 10;  // as the cloud session sets it
    ClientPtr client = mqtt_test::MakeClient(port, params);
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = client_id;
    options.client_id_len = static_cast<uint16_t>(std::strlen(client_id));
    options.username = Mosquitto::kUser;
    options.username_len = static_cast<uint16_t>(std::strlen(Mosquitto::kUser));
    options.password = Mosquitto::kPassword;
    options.password_len = static_cast<uint16_t>(std::strlen(Mosquitto::kPassword));
    // The null test comes first, so a client that could not be made never reaches the connect
    // call.
    if (client == nullptr || tarn_iot_mqtt_connect(client.get(), &options) != IOT_OK) {
        std::fprintf(stderr, "connect of %s failed\n", client_id);
        std::exit(1);
    }
    return client;
}

// What the message callback gathers for one subscription. The fields are not atomic, so the
// callback has to run inside the yields of the thread that reads them.
struct Counter {
    uint64_t count = 0;
    uint64_t bytes = 0;
    Clock::time_point last;
};

void CountMessage(tarn_iot_mqtt_client*, const char*, uint16_t, tarn_iot_mqtt_message* message,
                  void* data) {
    Counter* counter = static_cast<Counter*>(data);
    ++counter->count;
    counter->bytes += message->payload_len;
    // Stamped on each message, so after the run it holds the arrival of the last one. The clock
    // read is part of the client's measured cost.
    counter->last = Clock::now();
}

// Runs mosquitto_sub as a child that exits by itself after `messages` messages (-C), which lets
// its exit time stand for its last message. The parent gets the pid and must wait for it.
pid_t StartMosquittoSub(uint16_t port, uint64_t messages) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Payloads go to /dev/null so that terminal output does not slow the reference receiver;
        // its error output stays visible.
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        std::string port_text = std::to_string(port);
        std::string count_text = std::to_string(messages);
        ::execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", port_text.c_str(), "-u",
                 Mosquitto::kUser, "-P", Mosquitto::kPassword, "-i", "bench-mosquitto-sub", "-t",
                 "bench/stream", "-C", count_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// live: both receivers read while the publisher runs (the publisher's pace may bound both).
// backlog: mosquitto_sub is stopped (SIGSTOP) and our client does not read while the publisher
// runs; both are let go at once and drain what the broker queued, so the figures are the
// receivers' own pace.
void ReceiveRun(uint16_t port, uint64_t messages, size_t payload_size, bool backlog) {
    ClientPtr subscriber = ConnectedClient(port, "bench-subscriber");
    ClientPtr publisher = ConnectedClient(port, "bench-publisher");
    Counter counter;
    static const char kTopic[] = "bench/stream";
    // Subscribing comes before any publish, since a message sent earlier would not be delivered
    // and the count would stay short. The callback keeps writing to the local counter, so it must
    // live as long as messages are read.
    if (tarn_iot_mqtt_subscribe(subscriber.get(), kTopic, sizeof(kTopic) - 1, 0, CountMessage,
                                &counter) != IOT_OK) {
        std::fprintf(stderr, "subscribe failed\n");
        std::exit(1);
    }
    pid_t sub_pid = StartMosquittoSub(port, messages);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it subscribe
    // The stop comes after the half second above, when the child should be subscribed. Stopped any
    // earlier, the broker would have no subscription to queue for.
    if (backlog) {
        ::kill(sub_pid, SIGSTOP);
    }

    std::atomic<bool> sub_done{false};
    // sub_end and sub_status are plain variables written by the waiter thread; they may be read
    // only after sub_waiter.join().
    Clock::time_point sub_end;
    int sub_status = 0;
    // A thread of its own blocks in waitpid, so the child's exit is stamped when it happens while
    // this thread is busy yielding.
    std::thread sub_waiter([&] {
        ::waitpid(sub_pid, &sub_status, 0);
        sub_end = Clock::now();
        sub_done = true;
    });

    std::string payload(payload_size, 'p');
    Clock::time_point start = Clock::now();
    std::atomic<bool> published{false};
    // The publisher has its own client and thread, so sending and receiving do not share a client.
    // The lambda captures locals by reference, which is why it must be joined before the function
    // returns.
    std::thread publisher_thread([&] {
        tarn_iot_mqtt_message message{};
        message.qos = 0;
        message.payload = reinterpret_cast<const unsigned char*>(payload.data());
        message.payload_len = static_cast<uint32_t>(payload.size());
        for (uint64_t index = 0; index < messages; ++index) {
            if (tarn_iot_mqtt_publish(publisher.get(), kTopic, sizeof(kTopic) - 1, &message) !=
                IOT_OK) {
                std::fprintf(stderr, "publish %llu failed\n",
                             static_cast<unsigned long long>(index));
                // Stops at the first failure rather than skipping a message; the client's count
                // then stays below the target.
                break;
            }
        }
        published = true;
    });

    Clock::time_point publish_end;
    if (backlog) {
        publisher_thread.join();
        publish_end = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // broker queues it all
        // The clock restarts just before the child is resumed, so neither the publishing nor the
        // half second of waiting counts towards the drain time.
        start = Clock::now();
        ::kill(sub_pid, SIGCONT);
    }
    // QoS 0 gives no delivery guarantee, so the count may never reach its target; our client stops
    // trying after 120 seconds. The limit is tested between yields.
    Clock::time_point give_up = start + std::chrono::seconds(120);
    while (counter.count < messages && Clock::now() < give_up) {
        tarn_iot_mqtt_yield_once(subscriber.get());
    }
    // In the live run the publisher is joined only now, since joining before the loop would have
    // turned it into a backlog run.
    if (!backlog) {
        publisher_thread.join();
        publish_end = Clock::now();
    }
    sub_waiter.join();

    // Measured to the last message and not to the end of the loop, so time spent waiting for lost
    // messages does not lower the rate.
    double client_seconds = Seconds(start, counter.last);
    double sub_seconds = Seconds(start, sub_end);
    double client_rate = static_cast<double>(counter.count) / client_seconds;
    // The child is credited with the full count, which holds when it exits with 0. For example,
    // 200000 messages in 2 seconds give 100000 per second. Its time also includes its own
    // shutdown.
    double sub_rate = static_cast<double>(messages) / sub_seconds;
    std::printf("receive (%s), %llu messages of %zu bytes at QoS 0\n",
                backlog ? "backlog drained from the broker" : "live stream",
                static_cast<unsigned long long>(messages), payload_size);
    std::printf("  tarn client    : %llu received in %.3f s = %10.0f msg/s\n",
                static_cast<unsigned long long>(counter.count), client_seconds, client_rate);
    // A child ended by a signal prints -1, and 127 means mosquitto_sub could not be run; the rate
    // beside either says nothing.
    std::printf("  mosquitto_sub  : exit %d after %.3f s     = %10.0f msg/s\n",
                WIFEXITED(sub_status) ? WEXITSTATUS(sub_status) : -1, sub_seconds, sub_rate);
    // Above 1 our client was the faster receiver.
    std::printf("  ratio client / mosquitto_sub = %.2f\n", client_rate / sub_rate);
}

// QoS 1 publishes kept window in flight on one thread: started while fewer are in flight, settled
// by the yield that never waits after the reading thread's wait. Returns publishes per second.
double Qos1WindowRun(uint16_t port, uint64_t publishes, size_t payload_size, uint32_t window) {
    ClientPtr publisher = ConnectedClient(port, "bench-window");
    tarn_iot_mqtt_client* client = publisher.get();
    std::string payload(payload_size, 'w');
    static const char kTopic[] = "bench/window";
    std::deque<uint16_t> tickets;
    uint64_t started = 0;
    uint64_t acknowledged = 0;
    Clock::time_point start = Clock::now();
    while (acknowledged < publishes) {
        while (started < publishes && tarn_iot_mqtt_in_flight_count(client) < window) {
            tarn_iot_mqtt_message message{};
            message.qos = 1;
            message.payload = reinterpret_cast<const unsigned char*>(payload.data());
            message.payload_len = static_cast<uint32_t>(payload.size());
            uint16_t ticket = 0;
            if (tarn_iot_mqtt_publish_start(client, kTopic, sizeof(kTopic) - 1, &message,
                                            &ticket) != IOT_OK) {
                std::fprintf(stderr, "QoS 1 publish start %llu failed\n",
                             static_cast<unsigned long long>(started));
                return 0;
            }
            tickets.push_back(ticket);
            ++started;
        }
        tarn_iot_mqtt_wait_readable(client, 10);
        if (tarn_iot_mqtt_yield_ready(client, nullptr) != IOT_OK) {
            std::fprintf(stderr, "yield failed with %llu acknowledged\n",
                         static_cast<unsigned long long>(acknowledged));
            return 0;
        }
        // PUBACKs come in order from one broker: the oldest settle first.
        while (!tickets.empty()) {
            iot_status status =
                tarn_iot_mqtt_ticket_status(client, tickets.front(), nullptr, 0, nullptr);
            if (status == IOT_ST_IN_FLIGHT) {
                break;
            }
            if (status != IOT_OK) {
                std::fprintf(stderr, "QoS 1 publish not confirmed: %d\n", status);
                return 0;
            }
            tarn_iot_mqtt_release_ticket(client, tickets.front());
            tickets.pop_front();
            ++acknowledged;
        }
    }
    double seconds = Seconds(start, Clock::now());
    double rate = static_cast<double>(acknowledged) / seconds;
    std::printf(
        "QoS 1 publish, %zu-byte payload, %u in flight: %llu in %.3f s = %10.0f "
        "publishes/s\n",
        payload_size, window, static_cast<unsigned long long>(acknowledged), seconds, rate);
    return rate;
}

// mosquitto_pub publishing the same at QoS 1 with window in flight (its -M), process start and
// connect included. Returns publishes per second, 0 when it failed.
double MosquittoPubRun(uint16_t port, uint64_t publishes, size_t payload_size, uint32_t window) {
    std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -u " +
                          Mosquitto::kUser + " -P " + Mosquitto::kPassword + " -q 1 -M " +
                          std::to_string(window) + " --repeat " + std::to_string(publishes) +
                          " -t bench/reference -m " + std::string(payload_size, 'm');
    Clock::time_point start = Clock::now();
    int status = std::system(command.c_str());
    double seconds = Seconds(start, Clock::now());
    if (status != 0) {
        std::fprintf(stderr, "mosquitto_pub failed: %d\n", status);
        return 0;
    }
    double rate = static_cast<double>(publishes) / seconds;
    std::printf("  mosquitto_pub -q 1 -M %u: %llu in %.3f s = %10.0f publishes/s\n", window,
                static_cast<unsigned long long>(publishes), seconds, rate);
    return rate;
}

double Qos1PublishRun(uint16_t port, uint64_t publishes, size_t payload_size) {
    ClientPtr publisher = ConnectedClient(port, "bench-qos1");
    std::string payload(payload_size, 'q');
    tarn_iot_mqtt_message message{};
    message.qos = 1;
    message.payload = reinterpret_cast<const unsigned char*>(payload.data());
    message.payload_len = static_cast<uint32_t>(payload.size());
    static const char kTopic[] = "bench/qos1";
    Clock::time_point start = Clock::now();
    uint64_t done = 0;
    for (; done < publishes; ++done) {
        if (tarn_iot_mqtt_publish(publisher.get(), kTopic, sizeof(kTopic) - 1, &message) !=
            IOT_OK) {
            std::fprintf(stderr, "QoS 1 publish %llu failed\n",
                         static_cast<unsigned long long>(done));
            break;
        }
    }
    double seconds = Seconds(start, Clock::now());
    std::printf("QoS 1 publish, %zu-byte payload: %llu in %.3f s = %10.0f publishes/s\n",
                payload_size, static_cast<unsigned long long>(done), seconds,
                static_cast<double>(done) / seconds);
    return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    size_t payload_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    uint64_t qos1_publishes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
    Mosquitto broker(Mosquitto::kWithUser);
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    ReceiveRun(broker.port(), messages, payload_size, false);
    ReceiveRun(broker.port(), messages, payload_size, true);
    double lockstep = Qos1PublishRun(broker.port(), qos1_publishes, payload_size);
    for (uint32_t window : {16u, 64u}) {
        double rate = Qos1WindowRun(broker.port(), qos1_publishes, payload_size, window);
        double reference = MosquittoPubRun(broker.port(), qos1_publishes, payload_size, window);
        std::printf("  ratio %u in flight / each waiting = %.2f, / mosquitto_pub = %.2f\n", window,
                    rate / lockstep, reference > 0 ? rate / reference : 0.0);
    }
    return 0;
}
