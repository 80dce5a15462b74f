// The session's four requests to the cloud service, formed alike: login, device list and logout
// to the REST service, and the credential request to the credential endpoint.
#pragma once

#include "cloud/settings.h"
#include "iot/iot_http.h"

enum class ServiceEndpoint {
    kRest,         // rest_host:rest_port, over config.ini's protocol
    kCredentials,  // mqtt_host:mqtt_port, always over TLS, whatever protocol says
};

// A request to endpoint as the server settings and config.ini name it, with config.ini's CA
// file for TLS, reporting to reporter (the session's). Every text it points to (server's host,
// config's texts, path, cookie) and the reporter must outlive the exchange.
iot_http_request ServiceRequest(ServiceEndpoint endpoint, const ServerSettings& server,
                                const ConfigSettings& config, const iot_reporter* reporter,
                                const char* path, const char* cookie,
                                iot_http_body_callback on_body, void* user_data);

// Wipes what a reply left in request that may be a secret, its Set-Cookie (a login reply's
// carries the session token), once the exchange is over.
void WipeReplyCookie(iot_http_request* request);
