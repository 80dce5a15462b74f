// The IoT layer's diagnostics: each report one "ERROR: " or "WARN:  " line set (the function and
// line that report it, then the message), written to standard output unless the owner of the
// settings routes the reports elsewhere (config.ini's "diagnostics": cloud.log, or nowhere).
// Every layer may report this way; the application layers write cloud.log through Logger.
#pragma once

// Writes "ERROR: <function> L#<line> " followed by the formatted text and "\n" to standard
// output, as one unit (so lines of different threads do not mix), or hands it to the sink that
// iot_report_route set. level is "ERROR: " or "WARN:  ".
void iot_report(const char* level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Receives one report whole: error tells an "ERROR: " report from a "WARN:  " one; text is the
// prefix and the message (one or more lines) without the final "\n".
typedef void (*iot_report_sink)(bool error, const char* text);

// Where the reports go from now on: null (the default) is standard output, else the sink (the
// session's log, or one that drops them). The owner of the settings sets it; safe to call while
// other threads report.
void iot_report_route(iot_report_sink sink);

// Sinks for iot_report_route. To cloud.log: each line of a report a line of its own, an
// "ERROR: " report at the error level. Nowhere: the report is dropped.
void iot_report_to_log(bool error, const char* text);
void iot_report_nowhere(bool error, const char* text);

#define IOT_REPORT_ERROR(...) iot_report("ERROR: ", __func__, __LINE__, __VA_ARGS__)
#define IOT_REPORT_WARN(...) iot_report("WARN:  ", __func__, __LINE__, __VA_ARGS__)
