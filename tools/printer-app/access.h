// SPDX-License-Identifier: Apache-2.0
// Who may do what. Printing and reading the printer are open to anyone who
// reaches the server; a user sees, holds, releases and cancels only the jobs
// sent under their requesting-user-name; everything else (defaults, adding,
// modifying, pausing, disabling and deleting printers, cancelling other
// users' jobs, shutting down) is for administrators: root or a member of the
// admin group, through the local socket (which only they can open) or with
// their user name and password, checked by PAM, over the network.
#ifndef ZEL_TOOLS_PRINTER_APP_ACCESS_H
#define ZEL_TOOLS_PRINTER_APP_ACCESS_H

#include <pappl/pappl.h>

namespace zel_printer {

constexpr const char* kDefaultPamService = "zel-printer-app";
constexpr const char* kDefaultAdminGroup = "lpadmin";

// Installs the authorization callback with the PAM service that checks the
// administrators' passwords, sets the admin group ("none": root alone), and
// starts guarding the local socket. An admin group the machine does not
// have leaves root alone (PAPPL logs it).
void setup_access(pappl_system_t* system, const char* pam_service, const char* admin_group);

// Makes the server's local socket reachable by its owner and the admin
// group only, when it is not already; cheap enough for a timer.
void guard_local_socket(pappl_system_t* system);

}  // namespace zel_printer

#endif
