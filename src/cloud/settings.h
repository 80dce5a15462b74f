// The settings of a session: what the host sets, and what config.ini sets, read once: the registry
// reads the file in the library's files folder when it is made and hands the record to
// Communication, which hands the parts on to the requests and the MQTT transport. Nothing else
// opens config.ini.
//
//   [TarnCloud]
//   protocol=https            the REST requests' scheme: https or http (any case), nothing else
//   mqtt_tls=1                the MQTT session over TLS to the credential reply's sslport
//   cafile=/etc/ca.pem        the CAs that TLS trusts, for REST, credentials and MQTT alike
//   diagnostics=log           where the IoT layer's reports go: stdout, log or none
//   log=session               how much cloud.log keeps: traffic (every line), session, errors
//   transmit=queued           a transmit returns once its packages are in line (default: once
//                             they are acknowledged)
//   mqtt_client_id=unique     the MQTT client id gets a random part of this library load's, so
//                             that several programs can share one account
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/report.h"
#include "tarncloud.h"

// The four server settings (TCLOUD_SetServerInfo), read at each request: the REST service and
// the credential endpoint, whose reply names the broker. One host serves both until the host
// names another: the default (tarncloud.h names it for hosts), where the cloud emulator of
// tools/emulator serves both on this machine.
struct ServerSettings {
    std::string rest_host = TARN_DEFAULT_SERVICE_HOST;
    uint16_t rest_port = TARN_DEFAULT_REST_PORT;
    std::string mqtt_host = TARN_DEFAULT_SERVICE_HOST;
    uint16_t mqtt_port = TARN_DEFAULT_CREDENTIAL_PORT;
};

// When a transmit call returns: once its packages are acknowledged (or not), or once they are
// handed to the session, which keeps a window of them in flight.
enum class TransmitMode { kAwaitAcknowledgements, kQueued };

struct ConfigSettings {
    // The REST requests' scheme, "https" or "http": config.ini's protocol in any case, blanks
    // around it ignored; https without the key.
    std::string protocol = "https";
    // A protocol value that is neither (an empty one too): every connect then fails before
    // anything is sent (result 2, a local cause), since a slip of the pen ("tls", "htps") must
    // not send the password over plain TCP. refused_protocol holds the value as written.
    bool protocol_refused = false;
    std::string refused_protocol;
    // Off unless the file switches it on; a value that is not plainly off ("0", "false", "no",
    // "off", empty) counts as on, so that a slip of the pen never sends the MQTT password in the
    // clear.
    bool mqtt_tls = false;
    // The PEM file of the trusted CAs: cafile as written when absolute, else from the files
    // folder. Empty: the system's own authorities.
    std::string ca_file;
    // The sink of the session's reporter: null (standard output), iot_report_to_log or
    // iot_report_nowhere.
    iot_report_sink diagnostics = nullptr;
    // How much cloud.log keeps (log=: every line, all but the per-message and per-package ones,
    // or the errors alone), and where the log says it refused its file: with the diagnostics,
    // on standard error when they go to the log.
    Logger::Options log;
    // What the file held that could not be used, each an error line for cloud.log, which the
    // session's owner writes once the log is set up (reading the file writes nothing).
    std::vector<std::string> complaints;
    TransmitMode transmit = TransmitMode::kAwaitAcknowledgements;
    // The MQTT client id: "appuser:" + the account name, and with this set, ":" and eight random
    // lowercase hex digits chosen once per library load.
    bool unique_client_id = false;
};

// Reads section "TarnCloud" of folder + "config.ini" (folder ends in its separator, as
// platform::FilesFolder gives it). A missing file or key gives the defaults above. With an
// empty folder (none known) the file is the bare name config.ini (on POSIX in the working
// folder), and it names no CA file. A protocol other than https and http is kept in
// refused_protocol (protocol stays https). A diagnostics or log value it does not know keeps the
// default and leaves a complaint (so do unknown transmit and mqtt_client_id values).
// A config.ini that exists but cannot be read as text gives the defaults and a complaint that
// names it and why.
ConfigSettings ReadConfigSettings(const std::string& folder);

// Why folder + "config.ini" cannot be read as a settings file ("is a folder", "is a symbolic
// link", "holds a byte that is no text (0x00 at offset 3)"), or empty when it can or when there
// is none.
std::string ConfigFileFault(const std::string& folder);
