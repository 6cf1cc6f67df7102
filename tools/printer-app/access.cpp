// SPDX-License-Identifier: Apache-2.0
// The app's access rules on PAPPL 1.3. PAPPL asks the authorization
// callback about every request that does not come through the local socket
// (it answers 426 Upgrade Required first to a remote client without TLS);
// the callback tells printing from administration by the operation, not by
// the group PAPPL names, since PAPPL asks about Enable-Printer,
// Disable-Printer and Cancel-Current-Job with the printing group. PAPPL lets
// every client of the local socket through without asking: the socket is
// therefore made reachable by its owner and the admin group alone (the
// kernel checks the caller against the socket file's owner, group and mode
// on connect), as soon as PAPPL has made it world-writable.
#include "access.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel_printer {

namespace {

std::string pam_service_name = kDefaultPamService;

// The PAM conversation: the password for every hidden prompt, the user name
// for a visible one.
struct credentials {
    const char* user;
    const char* password;
};

int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const credentials* given = static_cast<const credentials*>(data);
    struct pam_response* replies = static_cast<struct pam_response*>(std::calloc((size_t)count, sizeof *replies));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = given->password;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = given->user;
        if (answer && !(replies[i].resp = strdup(answer))) {
            for (int j = 0; j < i; ++j) std::free(replies[j].resp);
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

bool password_is_right(pappl_client_t* client, const char* user, const char* password) {
    credentials given{user, password};
    struct pam_conv conversation = {converse, &given};
    pam_handle_t* pam = nullptr;
    int status = pam_start(pam_service_name.c_str(), user, &conversation, &pam);
    if (status == PAM_SUCCESS) status = pam_set_item(pam, PAM_RHOST, papplClientGetHostName(client));
    if (status == PAM_SUCCESS) status = pam_authenticate(pam, PAM_SILENT);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(pam, PAM_SILENT);
    if (status != PAM_SUCCESS)
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "PAM (service \"%s\") refused \"%s\": %s", pam_service_name.c_str(),
                       user, pam ? pam_strerror(pam, status) : "pam_start failed");
    if (pam) pam_end(pam, status);
    return status == PAM_SUCCESS;
}

// Root, or a member of the admin group.
bool is_administrator(pappl_client_t* client, const char* user) {
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) || !found) return false;
    if (found->pw_uid == 0) return true;
    char group[256];
    if (!papplSystemGetAdminGroup(papplClientGetSystem(client), group, sizeof group) || !group[0] ||
        !std::strcmp(group, "none"))
        return false;
    struct group group_entry, *group_found = nullptr;
    std::vector<char> group_buffer(65536);
    if (getgrnam_r(group, &group_entry, group_buffer.data(), group_buffer.size(), &group_found) || !group_found)
        return false;
    int count = 64;
    std::vector<gid_t> groups((size_t)count);
    if (getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize((size_t)count);
        if (getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[(size_t)i] == group_found->gr_gid) return true;
    return false;
}

// An administrator's credentials in the request: 401 without them or with a
// wrong password (the client asks for them), 403 for a user who is not an
// administrator, 100 Continue for an administrator.
http_status_t administrator(pappl_client_t* client) {
    const char* header = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
    if (!header || !*header) return HTTP_STATUS_UNAUTHORIZED;
    if (strncasecmp(header, "Basic ", 6)) {
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Authorization other than Basic refused.");
        return HTTP_STATUS_UNAUTHORIZED;
    }
    const char* encoded = header + 6;
    while (*encoded == ' ') ++encoded;
    if (std::strlen(encoded) > 1024) return HTTP_STATUS_BAD_REQUEST;
    char decoded[1024];
    int length = (int)sizeof decoded - 1;
    if (!httpDecode64_2(decoded, &length, encoded) || length <= 0) return HTTP_STATUS_BAD_REQUEST;
    decoded[length] = '\0';
    char* password = std::strchr(decoded, ':');
    if (!password) return HTTP_STATUS_BAD_REQUEST;
    *password++ = '\0';
    http_status_t result = HTTP_STATUS_UNAUTHORIZED;
    if (decoded[0] && password_is_right(client, decoded, password)) {
        if (is_administrator(client, decoded)) {
            papplClientSetUsername(client, decoded);
            papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Administrator \"%s\" authenticated.", decoded);
            result = HTTP_STATUS_CONTINUE;
        } else {
            papplLogClient(client, PAPPL_LOGLEVEL_WARN, "\"%s\" is neither root nor in the admin group.", decoded);
            result = HTTP_STATUS_FORBIDDEN;
        }
    }
    std::memset(decoded, 0, sizeof decoded);
    return result;
}

bool has_credentials(pappl_client_t* client) {
    const char* header = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
    return header && *header;
}

const char* requesting_user(ipp_t* request) {
    const char* user = ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
    return user && *user ? user : nullptr;
}

// Whether the request's sender owns the job it names: the job's owner is
// the requesting-user-name it was sent with (PAPPL's "guest" without one).
bool owns_job(pappl_client_t* client, ipp_t* request) {
    pappl_job_t* job = papplClientGetJob(client);
    if (!job) return false;
    const char* owner = papplJobGetUsername(job);
    const char* user = requesting_user(request);
    if (!user) user = "guest";
    return owner && !std::strcmp(owner, user);
}

void replace_keywords(ipp_t* request, const char* name, int count, const char* const* values) {
    ippDeleteAttribute(request, ippFindAttribute(request, name, IPP_TAG_ZERO));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, name, count, nullptr, values);
}

// Get-Jobs without an administrator's credentials lists the sender's own
// jobs: PAPPL's my-jobs filter, on the requesting-user-name.
void own_jobs_only(ipp_t* request) {
    ippDeleteAttribute(request, ippFindAttribute(request, "my-jobs", IPP_TAG_ZERO));
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    if (!requesting_user(request)) {
        ippDeleteAttribute(request, ippFindAttribute(request, "requesting-user-name", IPP_TAG_ZERO));
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "guest");
    }
}

// Get-Job-Attributes of another user's job answers what CUPS's default
// policy shows of it: its state and progress, not its name, owner or
// options. The attributes asked for are kept when they are among these.
void public_job_attributes_only(ipp_t* request) {
    static const char* const shown[] = {
        "job-id",           "job-uri",          "job-uuid",          "job-printer-uri",    "job-printer-up-time",
        "job-state",        "job-state-reasons", "job-state-message", "job-impressions",    "job-impressions-completed",
        "job-media-sheets", "job-media-sheets-completed",            "job-k-octets",       "time-at-creation",
        "time-at-processing", "time-at-completed", "date-time-at-creation", "date-time-at-processing",
        "date-time-at-completed"};
    constexpr int count = (int)(sizeof shown / sizeof *shown);
    std::vector<const char*> kept;
    ipp_attribute_t* asked = ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD);
    const bool everything = !asked || ippContainsString(asked, "all") || ippContainsString(asked, "job-description") ||
                            ippContainsString(asked, "job-status");
    for (int i = 0; i < count; ++i)
        if (everything || ippContainsString(asked, shown[i])) kept.push_back(shown[i]);
    if (kept.empty()) kept.push_back("job-id");
    replace_keywords(request, "requested-attributes", (int)kept.size(), kept.data());
}

http_status_t authorize(pappl_client_t* client, const char* group, gid_t group_id, void* data) {
    (void)group;
    (void)group_id;
    (void)data;
    ipp_t* request = papplClientGetRequest(client);
    if (!request) return administrator(client);  // the web interface's settings pages
    switch (ippGetOperation(request)) {
        case IPP_OP_PRINT_JOB:
        case IPP_OP_VALIDATE_JOB:
        case IPP_OP_CREATE_JOB: return HTTP_STATUS_CONTINUE;
        // A printer's subscriptions, which CUPS's ipp backend and phones make
        // to follow the printer and their jobs (PAPPL asks about them with the
        // printing group; the server's own subscriptions ask for the admin's).
        case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
        case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
        case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
        case IPP_OP_GET_SUBSCRIPTIONS:
        case IPP_OP_RENEW_SUBSCRIPTION:
        case IPP_OP_CANCEL_SUBSCRIPTION:
        case IPP_OP_GET_NOTIFICATIONS:
            if (papplClientGetPrinter(client)) return HTTP_STATUS_CONTINUE;
            return administrator(client);
        case IPP_OP_GET_JOBS:
            // An administrator who sends credentials sees every job.
            if (has_credentials(client) && administrator(client) == HTTP_STATUS_CONTINUE)
                return HTTP_STATUS_CONTINUE;
            own_jobs_only(request);
            return HTTP_STATUS_CONTINUE;
        case IPP_OP_GET_JOB_ATTRIBUTES:
            if (owns_job(client, request)) return HTTP_STATUS_CONTINUE;
            if (has_credentials(client)) return administrator(client);
            public_job_attributes_only(request);
            return HTTP_STATUS_CONTINUE;
        case IPP_OP_SEND_DOCUMENT:
        case IPP_OP_CLOSE_JOB:
        case IPP_OP_CANCEL_JOB:
        case IPP_OP_HOLD_JOB:
        case IPP_OP_RELEASE_JOB:
            if (owns_job(client, request)) return HTTP_STATUS_CONTINUE;
            return administrator(client);
        default: return administrator(client);
    }
}

// The local socket's path, as PAPPL's main loop names it. Kept in a plain
// array: the guarding thread may still run while the program exits, after
// the destructors of static objects.
const char* local_socket_path() {
    static char path[1024];
    static std::once_flag once;
    std::call_once(once, [] {
        const uid_t uid = getuid();
        const char* snap = std::getenv("SNAP_COMMON");
        if (uid)
            std::snprintf(path, sizeof path, "%s/zel-printer-app%d.sock", papplGetTempDir(), (int)uid);
        else if (snap)
            std::snprintf(path, sizeof path, "%s/zel-printer-app.sock", snap);
        else
            std::snprintf(path, sizeof path, "/run/zel-printer-app.sock");
    });
    return path;
}

gid_t socket_group = (gid_t)-1;  // the admin group's, when the server runs as root

}  // namespace

void guard_local_socket(pappl_system_t* system) {
    (void)system;
    const char* path = local_socket_path();
    struct stat info;
    if (lstat(path, &info) || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) return;
    const bool grouped = socket_group != (gid_t)-1;
    const mode_t wanted = grouped ? 0660 : 0600;
    if (grouped && info.st_gid != socket_group && chown(path, (uid_t)-1, socket_group))
        std::fprintf(stderr, "zel-printer-app: cannot give %s to the admin group: %s\n", path, std::strerror(errno));
    if ((info.st_mode & 07777) != wanted) chmod(path, wanted);
}

void setup_access(pappl_system_t* system, const char* pam_service, const char* admin_group) {
    if (pam_service && *pam_service) pam_service_name = pam_service;
    if (!admin_group || !*admin_group) admin_group = kDefaultAdminGroup;
    papplSystemSetAdminGroup(system, admin_group);
    socket_group = (gid_t)-1;
    if (geteuid() == 0 && std::strcmp(admin_group, "none")) {
        struct group entry, *found = nullptr;
        std::vector<char> buffer(65536);
        if (!getgrnam_r(admin_group, &entry, buffer.data(), buffer.size(), &found) && found) socket_group = found->gr_gid;
    }
    papplSystemSetAuthCallback(system, "Basic", authorize, nullptr);
    // PAPPL's main loop makes the socket once this returns, world-writable;
    // it is closed to others within milliseconds, then checked every second
    // by the app's timer.
    std::thread([system] {
        for (int i = 0; i < 5000; ++i) {
            guard_local_socket(system);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();
}

}  // namespace zel_printer
