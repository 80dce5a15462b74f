// The IoT layer's diagnostics: each report one "ERROR: " or "WARN:  " line set (the function and
// line that report it, then the message), handed to the reporter of the connection (or of its
// owner) that it concerns. A reporter belongs to whoever owns the connection: Communication
// makes one from config.ini's "diagnostics" (standard output, cloud.log, or nowhere) and hands
// it to every request, transport and MQTT client it makes, so that two sessions in one process
// (tests make several) each keep their own. Every layer may report this way; the application
// layers write cloud.log through Logger.
#pragma once

// Receives one report whole: error tells an "ERROR: " report from a "WARN:  " one; text is the
// prefix and the message (one or more lines) without the final "\n". context is the reporter's.
typedef void (*iot_report_sink)(void* context, bool error, const char* text);

// Where one connection's reports go: sink (with its context), or standard output when the
// reporter or its sink is null. Borrowed by every record that carries it: it must outlive them.
typedef struct iot_reporter {
    iot_report_sink sink;
    void* context;
} iot_reporter;

// Writes "ERROR: <function> L#<line> " followed by the formatted text (cut at 1,023 characters
// in all) to reporter's sink, or with "\n" to standard output as one unit (so lines of
// different threads do not mix) when reporter is null or has no sink. level is "ERROR: " or
// "WARN:  ".
void iot_report_to(const iot_reporter* reporter, const char* level, const char* function, int line,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));

// Sinks for a reporter. To cloud.log: each line of a report a line of its own, an "ERROR: "
// report at the error level (context unused). Nowhere: the report is dropped.
void iot_report_to_log(void* context, bool error, const char* text);
void iot_report_nowhere(void* context, bool error, const char* text);

#define IOT_REPORT_ERROR_TO(reporter, ...) \
    iot_report_to((reporter), "ERROR: ", __func__, __LINE__, __VA_ARGS__)
#define IOT_REPORT_WARN_TO(reporter, ...) \
    iot_report_to((reporter), "WARN:  ", __func__, __LINE__, __VA_ARGS__)
