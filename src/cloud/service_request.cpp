/*
 * Builds a cloud request in one structure, choosing scheme, host and port by endpoint, and wipes
 * the reply's cookie from it afterwards. The request comes back by value but only borrows its
 * texts.
 */
#include "cloud/service_request.h"

#include <cstring>

#include "platform/platform.h"

iot_http_request ServiceRequest(ServiceEndpoint endpoint, const ServerSettings& server,
                                const ConfigSettings& config, const iot_reporter* reporter,
                                const char* path, const char* cookie,
                                iot_http_body_callback on_body, void* user_data) {
    const bool rest = endpoint == ServiceEndpoint::kRest;
    iot_http_request request;
    // Fields not set below start at zero; callers then set extras such as stop or timeout_ms
    // before sending.
    std::memset(&request, 0, sizeof request);
    request.scheme = rest ? config.protocol.c_str() : "https";
    request.ca_file = config.ca_file.c_str();
    request.host = rest ? server.rest_host.c_str() : server.mqtt_host.c_str();
    request.port = rest ? server.rest_port : server.mqtt_port;
    request.path = path;
    request.cookie = cookie;
    request.on_body = on_body;
    request.user_data = user_data;
    request.reporter = reporter;
    return request;
}

void WipeReplyCookie(iot_http_request* request) {
    // The whole array is wiped, whatever the cookie's length.
    platform::WipeMemory(request->set_cookie, sizeof request->set_cookie);
}
