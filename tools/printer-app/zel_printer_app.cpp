// SPDX-License-Identifier: Apache-2.0
// zel-printer-app: an IPP Everywhere printer that enhances every job and
// forwards it to the real printer. The program is PAPPL's main loop with its
// sub-commands; this file reads the server options and makes the system.
#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pappl/pappl.h>

#include "access.h"
#include "document_filters.h"
#include "printer_driver.h"
#include "upstream_device.h"
#include "web_ui.h"
#include "zel.h"

#ifndef ZEL_PRINTER_APP_VERSION
#define ZEL_PRINTER_APP_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kFooter =
    "zel-printer-app " ZEL_PRINTER_APP_VERSION ": every job enhanced, then sent to the real printer.";

pappl_pr_driver_t drivers[] = {
    {const_cast<char*>(zel_printer::kDriverName), const_cast<char*>("IPP printer, jobs enhanced by zel"), nullptr,
     nullptr},
};

std::string state_file;  // kept for the save callback

// PAPPL's main loop looks at a requested shutdown (the shutdown
// sub-command) only when it wakes: on a connection, or at its poll timeout of
// 30 seconds, or for a timer. A timer every second makes the server stop
// within a second or two of the request, once no job is active.
// The same timer keeps the local socket closed to others (access.cpp).
bool keep_awake(pappl_system_t* system, void* data) {
    (void)data;
    zel_printer::guard_local_socket(system);
    return true;  // keep the timer
}

// The state file: -o state-file=PATH, or the default for the user.
std::string default_state_file() {
    if (getuid() == 0) return "/var/lib/zel-printer-app/zel-printer-app.state";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/zel-printer-app.state";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/zel-printer-app.state";
}

bool parse_log_level(const char* value, pappl_loglevel_t* level) {
    // clang-format off
    static const struct {
        const char* name;
        pappl_loglevel_t level;
    } levels[] = {{"fatal", PAPPL_LOGLEVEL_FATAL}, {"error", PAPPL_LOGLEVEL_ERROR}, {"warn", PAPPL_LOGLEVEL_WARN},
                  {"info", PAPPL_LOGLEVEL_INFO},   {"debug", PAPPL_LOGLEVEL_DEBUG}};
    // clang-format on
    for (const auto& entry : levels)
        if (!std::strcmp(value, entry.name)) {
            *level = entry.level;
            return true;
        }
    return false;
}

// server-options: a comma-separated list of words.
bool parse_server_options(const char* value, pappl_soptions_t* options) {
    static const struct {
        const char* name;
        pappl_soptions_t set, clear;
    } words[] = {
        {"none", 0, ~(pappl_soptions_t)PAPPL_SOPTIONS_MULTI_QUEUE},
        {"dnssd-host", PAPPL_SOPTIONS_DNSSD_HOST, 0},
        {"no-multi-queue", 0, PAPPL_SOPTIONS_MULTI_QUEUE},
        {"raw-socket", PAPPL_SOPTIONS_RAW_SOCKET, 0},
        {"no-web-interface", 0, PAPPL_SOPTIONS_WEB_INTERFACE},
        {"web-log", PAPPL_SOPTIONS_WEB_LOG, 0},
        {"web-network", PAPPL_SOPTIONS_WEB_NETWORK, 0},
        {"web-remote", PAPPL_SOPTIONS_WEB_REMOTE, 0},
        {"web-security", PAPPL_SOPTIONS_WEB_SECURITY, 0},
        {"web-tls", PAPPL_SOPTIONS_WEB_TLS, 0},
        {"no-tls", PAPPL_SOPTIONS_NO_TLS, 0},
    };
    std::string list = value;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const auto& entry : words)
            if (word == entry.name) {
                *options = (*options & ~entry.clear) | entry.set;
                known = true;
            }
        if (!known) {
            std::fprintf(stderr, "zel-printer-app: unknown server option \"%s\"\n", word.c_str());
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

pappl_system_t* make_system(int num_options, cups_option_t* options, void* data) {
    (void)data;
    pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE;
    const char* value;
    if ((value = cupsGetOption("server-options", num_options, options)) && !parse_server_options(value, &soptions))
        return nullptr;
    pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
    if ((value = cupsGetOption("log-level", num_options, options)) && !parse_log_level(value, &level)) {
        std::fprintf(stderr, "zel-printer-app: log-level must be fatal, error, warn, info or debug, not \"%s\"\n", value);
        return nullptr;
    }
    int port = 0;
    if ((value = cupsGetOption("server-port", num_options, options))) {
        char* end = nullptr;
        const long number = std::strtol(value, &end, 10);
        if (end == value || *end || number < 0 || number > 65535) {
            std::fprintf(stderr, "zel-printer-app: server-port must be a port number, not \"%s\"\n", value);
            return nullptr;
        }
        port = (int)number;
    }
    if ((value = cupsGetOption("cups-job-options", num_options, options))) {
        if (strcasecmp(value, "yes") && strcasecmp(value, "no")) {
            std::fprintf(stderr, "zel-printer-app: cups-job-options must be yes or no, not \"%s\"\n", value);
            return nullptr;
        }
        zel_printer::cups_job_options = !strcasecmp(value, "yes");
    }
    const char* spool = cupsGetOption("spool-directory", num_options, options);
    const char* log = cupsGetOption("log-file", num_options, options);
    const char* state = cupsGetOption("state-file", num_options, options);
    state_file = state && *state ? state : default_state_file();

    pappl_system_t* system = papplSystemCreate(soptions, "zel-printer-app", port, "_print,_universal", spool,
                                               log ? log : "-", level, nullptr, false);
    if (!system) return nullptr;
    // A private server (started by a client sub-command) listens on its
    // socket alone. A server listens where listen-hostname says: on the
    // machine itself (localhost) unless told otherwise, on every address of
    // the machine with listen-hostname=*, the choice that lets the network
    // print to it.
    if (!cupsGetOption("private-server", num_options, options)) {
        const char* listen = cupsGetOption("listen-hostname", num_options, options);
        if (!listen) listen = "localhost";
        if (!std::strcmp(listen, "*")) listen = nullptr;
        if (!papplSystemAddListeners(system, listen)) {
            std::fprintf(stderr, "zel-printer-app: unable to listen on the port asked for\n");
            papplSystemDelete(system);
            return nullptr;
        }
    }
    if ((value = cupsGetOption("server-hostname", num_options, options))) papplSystemSetHostName(system, value);
    papplSystemAddTimerCallback(system, 0, 1, keep_awake, nullptr);
    zel_printer::add_web_ui(system);
    papplSystemSetPrinterDrivers(system, (int)(sizeof drivers / sizeof *drivers), drivers, nullptr,
                                 zel_printer::create_printer, zel_printer::driver_callback, nullptr);
    // PAPPL's own picture decoders are not used (the app's filters read JPEG
    // and PNG); this bounds what reaches them should a format come in that
    // only they take.
    papplSystemSetMaxImageSize(system, 64u << 20, 8192, 8192);
    zel_printer::add_document_filters(system);
    papplSystemLoadState(system, state_file.c_str());
    // After the state, which may name an admin group of its own.
    zel_printer::setup_access(system, cupsGetOption("auth-service", num_options, options),
                              cupsGetOption("admin-group", num_options, options));
    papplSystemSetSaveCallback(system, reinterpret_cast<pappl_save_cb_t>(papplSystemSaveState),
                               const_cast<char*>(state_file.c_str()));
    return system;
}

void usage(void* data) {
    (void)data;
    std::puts(
        "Usage: zel-printer-app SUB-COMMAND [OPTIONS] [FILES]\n"
        "An IPP Everywhere printer that enhances every job with zel and forwards it to the real printer.\n"
        "Add the real printer: zel-printer-app add -d NAME -m zel_ipp -v ipp://HOST[:PORT]/PATH\n"
        "Server options (-o NAME=VALUE): server-port, listen-hostname (default localhost; * for every\n"
        "  address: the network prints to it), server-hostname, spool-directory,\n"
        "  log-file, log-level (fatal, error, warn, info, debug), server-options (no-tls, web-remote, ...),\n"
        "  state-file, auth-service (PAM service, default zel-printer-app), admin-group (default lpadmin),\n"
        "  cups-job-options (yes: CUPS queues send zel-enhance and print-scaling; see zel-printer-app(8)).\n"
        "Job option: -o zel-enhance=on|off. Printer default: zel-printer-app modify -d NAME "
        "-o zel-enhance=off\n"
        "Sub-commands: add, cancel, default, delete, devices, drivers, jobs, modify, options, printers,\n"
        "  server, shutdown, status, submit. See zel-printer-app(8).");
}

}  // namespace

int main(int argc, char* argv[]) {
    // A printer that drops its connection fails the write, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    zel_printer::add_upstream_schemes();
    return papplMainloop(argc, argv, ZEL_PRINTER_APP_VERSION, kFooter, (int)(sizeof drivers / sizeof *drivers),
                         drivers, nullptr, zel_printer::driver_callback, nullptr, nullptr, make_system, usage,
                         nullptr);
}
